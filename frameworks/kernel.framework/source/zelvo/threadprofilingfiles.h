// Profile files: the repairs of a loaded profile, the symbol document, the serialized forms of the profile types
// and the seam through which the reports are written.
#pragma once

#include "zelvo/apibase.h"
#include "zelvo/result.h"
#include "zelvo/threadprofiling.h"
#include "zelvo/url.h"

namespace zelvo
{

inline constexpr Id PROFILE_DOCUMENT_ID = Id::FromLiteral("net.zelvo.threadprofile");
inline constexpr Id PROFILE_SYMBOLS_DOCUMENT_ID = Id::FromLiteral("net.zelvo.threadprofilesymbols");

// A copy of url with its suffix set to suffix ("dump", "symboldump"): the one place where profile files are named.
[[nodiscard]] Result<Url> MakeProfileFileUrl(const Url& url, const Char* suffix);

// Deletes every thread entry without events; the others keep their order.
void RemoveThreadsWithoutEvents(QueueProfileData& data);
// Fills a missing timer frequency (1,000,000,000) and missing processor counts from the threads' worker indices.
void FillMissingCpuInfo(QueueProfileData& data);
// Orders every thread's events by time, stably; answers how many events came earlier than the latest time before
// them (the events an insertion sort would move). OutOfMemoryError, with the events unchanged, when the sort's
// buffer cannot be made.
[[nodiscard]] Result<Int64> FixEventOrder(QueueProfileData& data);

struct ProfileTimeRange
{
    UInt64 start;
    UInt64 end;
};
// The earliest first event and the latest last event over the threads that have events; {largest UInt64, 0} when
// none has.
ProfileTimeRange GetEventTimeRange(const QueueProfileData& data);

// Writes the symbol document ("net.zelvo.threadprofilesymbols") of the process's modules, as the crash handler
// lists them, to url. Without a crash handler its unresolved error.
[[nodiscard]] Result<void> WriteProfileSymbols(const Url& url);

// The writer of the three reports for a profile (named from the caller's Url); by default WriteProfileReports,
// a seam for tests (null puts the default back). Returns the previous writer.
using ProfileReportWriter = Result<void> (*)(QueueProfileData& data, const Url& url);
ProfileReportWriter SetProfileReportWriter(ProfileReportWriter writer);

// What the last load on this thread cut: thread names longer than 63 bytes and traces longer than 30 words.
struct ProfileLoadRepairs
{
    Int64 names = 0;
    Int64 traces = 0;
};
ProfileLoadRepairs PrivateGetLastProfileLoadRepairs();

// The DescribeIO operations of the profile types, in their member orders.
namespace ProfileDescribeIO
{
Result<void> Event(const DataTypeImpl* type, void* describer);
Result<void> Backtrace(const DataTypeImpl* type, void* describer);
Result<void> ThreadData(const DataTypeImpl* type, void* describer);
Result<void> QueueData(const DataTypeImpl* type, void* describer);
Result<void> AddressSymbolInfo(const DataTypeImpl* type, void* describer);
Result<void> ModuleInfo(const DataTypeImpl* type, void* describer);
Result<void> SymbolData(const DataTypeImpl* type, void* describer);
Result<void> ScopeSection(const DataTypeImpl* type, void* describer);
Result<void> ScopeFunction(const DataTypeImpl* type, void* describer);
Result<void> ScopeData(const DataTypeImpl* type, void* describer);
} // namespace ProfileDescribeIO

} // namespace zelvo
