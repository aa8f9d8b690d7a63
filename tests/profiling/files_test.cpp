// Profile files: the round trip of a profile document, the save flags and their errors, the symbol document, the
// repairs of a loaded profile (processor counts, event order, time range, overlong names and traces), damaged and
// mutated files, and a session collected on another thread saved and loaded.
#include <gtest/gtest.h>
#include <link.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../jobs/jobtest_support.h"
#include "sys_posix/zelvo/posix_fileio.h"
#include "zelvo/ioerror.h"
#include "zelvo/crashhandler.h"
#include "zelvo/earlyserialize.h"
#include "zelvo/registrybase.h"
#include "zelvo/threadprofilingfiles.h"
#include "zelvo/threadprofilingsession.h"
#include "zelvo_test/fileurl.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/outputcapture.h"
#include "zelvo_test/startedobjectsystem.h"
#include "zelvo_test/temporaryfolder.h"

namespace
{

using namespace zelvo;
namespace EV = THREAD_PROFILE_EVENT;
using Scopes = ThreadProfilingWithScopesImpl;

// A folder of its own per test, removed afterwards.
class ProfileFiles : public ::testing::Test
{
protected:
    // The object system starts before anything else, since the tests build Urls, sessions and
    // files on top of it. A failed ASSERT here makes GoogleTest skip the test body, while TearDown
    // still runs.
    void SetUp() override
    {
        _started = std::make_unique<zelvotest::Started>();
        ASSERT_TRUE(_started->Ok());
        // In memory where the system offers it: the robustness test writes thousands of files.
        _temporary = std::make_unique<zelvotest::TemporaryFolder>(
            "zelvo_profile", std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp");
        ASSERT_TRUE(_temporary->Ok());
        _dir = _temporary->Root();
    }
    // Undone in the reverse order of SetUp: the folder goes while the object system is still
    // running.
    void TearDown() override
    {
        _temporary.reset();
        _started.reset();
    }

    std::string Path(const char* name) const { return _dir + "/" + name; }
    // A path that gives no Url records a failure and returns an empty Url, so the calling test
    // continues and reports its own error as well.
    Url At(const char* name) const
    {
        Result<Url> url = zelvotest::FileUrl(Path(name).c_str());
        EXPECT_TRUE(url);
        return url ? url.GetValue() : Url();
    }
    bool Exists(const char* name) const { return std::filesystem::exists(Path(name)); }
    // Directory iteration has no defined order, so the names are sorted to be comparable with a
    // literal list.
    std::vector<std::string> Files() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(_dir))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // A file that cannot be opened reads as an empty vector, not as an error.
    std::vector<unsigned char> Bytes(const char* name) const
    {
        std::ifstream file(Path(name), std::ios::binary);
        return std::vector<unsigned char>(std::istreambuf_iterator<char>(file), {});
    }
    // An existing file is replaced completely. The stream closes when the function returns, so the
    // bytes are written out before the test loads the file.
    void Store(const char* name, const std::vector<unsigned char>& bytes) const
    {
        std::ofstream file(Path(name), std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }

    std::unique_ptr<zelvotest::Started> _started;
    std::unique_ptr<zelvotest::TemporaryFolder> _temporary;
    std::string _dir;
};

// A session over data the test keeps (not owned; the data counts as stopped and expanded).
ThreadProfilingSessionRef SessionOver(QueueProfileData& data)
{
    ThreadProfilingSessionRef session = ThreadProfilingSessionRef::Create();
    EXPECT_TRUE(session);
    // The session works on the caller's object itself: a save that removes threads changes the
    // test's data. The object must therefore outlive the session.
    ThreadProfilingSessionInterface::SetData(session.Get(), &data, false);
    return session;
}

// Success and an error without a text both give an empty string.
template <typename R> std::string Message(const R& result)
{
    const Char* text = result ? nullptr : GetErrorMessage(result.GetError());
    return text ? text : "";
}

// Scope events refer to their name by the address of the String's shared object, not by its text.
// Two Strings made separately from the same text may give different values, and the String must
// stay alive while events refer to it.
UInt64 RecordOf(const String& text)
{
    return UInt64(UIntPtr(text.GetHeldImpl()));
}

String Text(const char* text)
{
    return StringFromCString(text);
}

// The profile of the round trip: three threads (names of 1 and of 63 characters), events of every code family,
// class-9 events named by a section, a function, a text, no name and a name the tables do not hold, traces of 3
// and 30 addresses, both scope tables, the header's counts and flags.
struct SampleProfile
{
    QueueProfileData data;
    String section = Text("Frame");
    String function = Text("void __cdecl ns::Foo::Bar_(int)");
    String textScope = Text("text scope");
    // This String is put into neither scope table, so an event that points at it has a name the
    // file cannot resolve.
    String stranger = Text("not in any table");
    // 63 characters and the closing zero are the longest name that is kept whole.
    std::string longName = std::string(63, 'n');
    // An event can also refer to a name by the address of a plain C string. This one has the same
    // text as textScope, whose table entry is what the loader can find by hash.
    static constexpr const char* TEXT_NAME = "text scope";

    SampleProfile()
    {
        // The values differ from field to field so that two fields exchanged in the file would
        // show. The extra flag bit 0x40 checks that flags are stored whole, not reduced to the
        // expanded flag.
        data.timerFrequency = 3000000000;
        data.startTime = 100;
        data.endTime = 100000;
        data.cpuPerformanceCoreCount = 8;
        data.cpuVirtualCoreCount = 4;
        data.cpuEfficiencyCoreCount = 2;
        data.cpuThreads = 12;
        data.flags = QueueProfileData::FLAG_EXPANDED | 0x40;
        // Both tables are keyed by the hash of the full name. Whether an entry was created is not
        // needed here.
        Bool created = false;
        data.scopes.sections.InsertEntry(section.GetHashCode(), created)->GetValue().name = section;
        data.scopes.sections.InsertEntry(textScope.GetHashCode(), created)->GetValue().name = textScope;
        auto* fn = data.scopes.functions.InsertEntry(function.GetHashCode(), created);
        fn->GetValue().name = function;
        fn->GetValue().prettyName = Text("ns::Foo::Bar");

        const char* names[] = {"A", longName.c_str(), "Main Thread Queue #0"};
        for (Int t = 0; t < 3; ++t)
        {
            ThreadProfileData* thread = data.thread.Append();
            thread->SetName(names[t]);
            // The indexes are -1, 0 and 1, so a negative one makes the round trip too.
            thread->workerThreadIndex = t - 1;
            thread->lastEventIdx = 1000 + t;
            thread->pendingJobs = 7 * t;
            // These two addresses are only numbers to compare after loading; nothing stands behind
            // them and they must not be dereferenced.
            thread->context = reinterpret_cast<CoreJobQueue*>(UIntPtr(0x1000 * (t + 1)));
            thread->thread = reinterpret_cast<CoreThread*>(UIntPtr(0x2000 * (t + 1)));
        }
        const UInt16 codes[] = {EV::EVENTS_LOST, 0x102, 0x10D, 0x111, 0x112, 0x202, 0x2FF, 0x301, 0x501,
                                0x502,          0x503, 0x601, 0x603, 0x701, 0x703, 0x801, 0x804, 0x1FF};
        UInt64 time = 200;
        ThreadProfileData& first = data.thread[0];
        // The time rises before each use, so the first event is at 210, and it keeps rising into
        // the second thread. The events are thus already in order and loading has nothing to
        // rearrange. The other fields are computed from the code so that each event is distinct.
        for (UInt16 code : codes)
            Add(first, ThreadProfileEvent{time += 10, code, UInt16(code & 7), UInt32(code) * 3, 0xFFFF0000ull + code,
                                          0x123456789ABCDEFull, ~UInt64(code), 0});
        ThreadProfileData& second = data.thread[1];
        Add(second, ThreadProfileEvent{time += 10, 0x901, 0, 0, RecordOf(section), 5, 6, 0});
        Add(second, ThreadProfileEvent{time += 10, 0x921, 0, 0, RecordOf(function), 7, 8, 0});
        Add(second, ThreadProfileEvent{time += 10, 0x922, 0, 0, RecordOf(function), 7, 8, 0});
        // The 16-bit parameter 1 marks a name given as a C string address; the other events of
        // this thread carry 0 and a String's address, or no name at all.
        Add(second, ThreadProfileEvent{time += 10, 0x902, 1, 0, UInt64(UIntPtr(TEXT_NAME)), 9, 10, 0});
        Add(second, ThreadProfileEvent{time += 10, 0x902, 0, 0, 0, 11, 12, 0});
        Add(second, ThreadProfileEvent{time += 10, 0x906, 0, 0, RecordOf(stranger), 13, 14, 0});
        Add(second, ThreadProfileEvent{time += 10, 0x902, 0, 0, RecordOf(section), 15, 16, 0});
        ThreadProfileBacktrace shortTrace;
        shortTrace._time = 300;
        shortTrace._trace[0] = 0xA1;
        shortTrace._trace[1] = 0xA2;
        shortTrace._trace[2] = 0xA3;
        // The zero word ends a trace of fewer than 30 addresses. The words behind it are not set,
        // so nothing may compare them.
        shortTrace._trace[3] = 0;
        EXPECT_NE(second.backtrace.Append(shortTrace), nullptr);
        ThreadProfileBacktrace longTrace;
        longTrace._time = 400;
        for (Int i = 0; i < 30; ++i)
            longTrace._trace[i] = 0xB000 + UInt64(i);
        EXPECT_NE(second.backtrace.Append(longTrace), nullptr);
        // The third thread keeps no events.
    }

    static void Add(ThreadProfileData& thread, const ThreadProfileEvent& event)
    {
        EXPECT_NE(thread.event.Append(event), nullptr);
    }
};

// What a loaded class-9 event should point at: the loaded table entry of its name, or nothing.
UInt64 LoadedName(const QueueProfileData& loaded, UInt16 type, const char* text)
{
    if (!text)
        return 0;
    // Function scope events look their name up in the function table, all other types in the
    // section table, which is also where text names are kept. A hash without an entry gives 0, the
    // same value as no name.
    const UInt64 hash = Text(text).GetHashCode();
    if (IsFunctionScopeEvent(type))
    {
        const ThreadProfilingScopeFunction* entry = loaded.scopes.functions.FindValue(hash);
        return entry ? RecordOf(entry->name) : 0;
    }
    const ThreadProfilingScopeSection* entry = loaded.scopes.sections.FindValue(hash);
    return entry ? RecordOf(entry->name) : 0;
}

// An empty text and a failed conversion both give an empty string.
std::string Utf8(const String& text)
{
    BaseArray<Char> bytes;
    if (text.IsEmpty() || !text.GetCString(bytes))
        return std::string();
    return std::string(bytes.GetFirst());
}

TEST_F(ProfileFiles, RoundTripKeepsEverythingSerialized)
{
    SampleProfile sample;
    ThreadProfilingSessionRef session = SessionOver(sample.data);
    ASSERT_TRUE(Scopes::SaveProfilingData(session.Get(), At("p.prf"), PROFILE_SAVE_DOCUMENT));
    // The Url named p.prf, but the document is written beside it as p.dump: the save replaces the
    // suffix by one of its own for each output.
    EXPECT_EQ(Files(), std::vector<std::string>{"p.dump"});

    Result<ThreadProfilingSessionRef> loaded = Scopes::LoadProfilingData(At("p.dump"));
    ASSERT_TRUE(loaded) << Message(loaded);
    const QueueProfileData& data = *loaded.GetValue().GetData();
    const QueueProfileData& source = sample.data;
    EXPECT_EQ(data.timerFrequency, source.timerFrequency);
    EXPECT_EQ(data.startTime, source.startTime);
    EXPECT_EQ(data.endTime, source.endTime);
    EXPECT_EQ(data.cpuPerformanceCoreCount, 8);
    EXPECT_EQ(data.cpuVirtualCoreCount, 4);
    EXPECT_EQ(data.cpuEfficiencyCoreCount, 2);
    EXPECT_EQ(data.cpuThreads, 12);
    EXPECT_EQ(data.flags, source.flags);
    EXPECT_EQ(data.queues.GetCount(), 0);
    EXPECT_EQ(data.threads.GetCount(), 0);

    ASSERT_EQ(data.scopes.sections.GetCount(), 2);
    ASSERT_EQ(data.scopes.functions.GetCount(), 1);
    // Entries are matched by key, so the test does not depend on the order in which either table
    // iterates.
    for (const auto& entry : source.scopes.sections)
    {
        const ThreadProfilingScopeSection* found = data.scopes.sections.FindValue(entry.GetKey());
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(Utf8(found->name), Utf8(entry.GetValue().name));
    }
    const ThreadProfilingScopeFunction* function = data.scopes.functions.FindValue(sample.function.GetHashCode());
    ASSERT_NE(function, nullptr);
    EXPECT_EQ(Utf8(function->name), "void __cdecl ns::Foo::Bar_(int)");
    EXPECT_EQ(Utf8(function->prettyName), "ns::Foo::Bar");

    ASSERT_EQ(data.thread.GetCount(), 3);
    for (Int t = 0; t < 3; ++t)
    {
        const ThreadProfileData& a = source.thread[t];
        const ThreadProfileData& b = data.thread[t];
        EXPECT_STREQ(b.name, a.name) << t;
        EXPECT_EQ(b.workerThreadIndex, a.workerThreadIndex) << t;
        EXPECT_EQ(b.lastEventIdx, a.lastEventIdx) << t;
        EXPECT_EQ(b.pendingJobs, a.pendingJobs) << t;
        EXPECT_EQ(b.context, a.context) << t;
        EXPECT_EQ(b.thread, a.thread) << t;
        ASSERT_EQ(b.event.GetCount(), a.event.GetCount()) << t;
        ASSERT_EQ(b.backtrace.GetCount(), a.backtrace.GetCount()) << t;
        for (Int i = 0; i < a.event.GetCount(); ++i)
        {
            const ThreadProfileEvent& x = a.event[i];
            const ThreadProfileEvent& y = b.event[i];
            EXPECT_EQ(y._time, x._time) << t << "/" << i;
            EXPECT_EQ(y._type, x._type) << t << "/" << i;
            EXPECT_EQ(y._parameter32, x._parameter32) << t << "/" << i;
            EXPECT_EQ(y._job, x._job) << t << "/" << i;
            EXPECT_EQ(y._code, x._code) << t << "/" << i;
            // Class-9 events are left out here because loading rewrites their name pointer and
            // 16-bit parameter. The rows further down check those two fields.
            if (ThreadProfileEventClass(x._type) != 0x09)
            {
                EXPECT_EQ(y._parameter16, x._parameter16) << t << "/" << i;
                EXPECT_EQ(y._parameterPtr, x._parameterPtr) << t << "/" << i;
            }
        }
        for (Int i = 0; i < a.backtrace.GetCount(); ++i)
        {
            EXPECT_EQ(b.backtrace[i]._time, a.backtrace[i]._time);
            // The comparison includes the first zero word and stops there, since the short trace
            // of the sample leaves the words behind it unset.
            for (Int w = 0; w < 31; ++w)
            {
                EXPECT_EQ(b.backtrace[i]._trace[w], a.backtrace[i]._trace[w]) << i << "/" << w;
                if (a.backtrace[i]._trace[w] == 0)
                    break;
            }
            // The last word is zero in every loaded trace, so a reader that walks to the first
            // zero stops even after 30 addresses.
            EXPECT_EQ(b.backtrace[i]._trace[30], 0u);
        }
    }
    EXPECT_EQ(data.thread[1].backtrace[0]._trace[3], 0u) << "a 3-address trace reads back with a zero fourth word";
    // The class-9 events point at the loaded names (a text name by its String's hash), a null name and a name the
    // tables do not hold load as 0; each names a String now.
    struct Row
    {
        Int index;
        const char* name;
    };
    // The indexes are the positions of the seven class-9 events in the second thread. Row 3 is the
    // C string name, row 4 the null name and row 5 the name missing from the tables.
    const Row rows[] = {{0, "Frame"}, {1, "void __cdecl ns::Foo::Bar_(int)"}, {2, "void __cdecl ns::Foo::Bar_(int)"},
                        {3, "text scope"}, {4, nullptr}, {5, nullptr}, {6, "Frame"}};
    for (const Row& row : rows)
    {
        const ThreadProfileEvent& event = data.thread[1].event[row.index];
        EXPECT_EQ(event._parameterPtr, LoadedName(data, event._type, row.name)) << row.index;
        // The text event was saved with 1 in this field. It now points at a String like the
        // others, so a 1 left behind would make a reader take a String's address for characters.
        EXPECT_EQ(event._parameter16, 0) << row.index;
        if (row.name)
        {
            EXPECT_NE(event._parameterPtr, 0u) << row.index;
            // For a function begin event, such as 0x921 in row 1, GetScopeName gives the short
            // name Bar. For the matching 0x922 in row 2 it gives the whole stored name, and
            // section scopes give theirs unchanged.
            EXPECT_EQ(Utf8(GetScopeName(data.thread[1], row.index)),
                      IsFunctionScopeEvent(event._type) && (event._type & 3) == 1 ? std::string("Bar")
                                                                                   : std::string(row.name))
                << row.index;
        }
    }
}

// A small crash handler over the loaded objects of this program.
int AddModule(struct dl_phdr_info* info, size_t, void* context)
{
    auto& entries = *static_cast<CrashModuleEntryArray*>(context);
    CrashModuleEntry* entry = entries.Append();
    if (!entry || !entry->SetPath(info->dlpi_name && info->dlpi_name[0] ? info->dlpi_name : "/proc/self/exe"))
        return 1;
    entry->start = info->dlpi_addr;
    for (int i = 0; i < info->dlpi_phnum; ++i)
        if (info->dlpi_phdr[i].p_type == PT_LOAD)
            entry->size += Int64(info->dlpi_phdr[i].p_memsz);
    return 0;
}

// The test calls this directly for the expected list, and the save reaches it through the crash
// handler table, so both sides describe the same modules. The list is emptied first and can
// therefore be reused.
Result<void> TestProcessModules(BaseArray<CrashModuleEntry>& entries)
{
    entries.Flush();
    dl_iterate_phdr(&AddModule, &entries);
    return OK;
}

// Puts TestProcessModules into the crash handler table for the lifetime of the object and puts the
// former entry back afterwards. Objects of this class have to end in the reverse order of their
// creation, or a stale entry would be restored.
class BoundCrashHandler
{
public:
    BoundCrashHandler() : _previous(Slot().exchange(&TestProcessModules)) {}
    ~BoundCrashHandler() { Slot().store(_previous); }

private:
    using Fn = decltype(CrashHandlerInterface::_table.GetProcessModules);
    // The table entry is a plain function pointer. The atomic_ref makes the exchange and the
    // restoring store atomic without changing the type of the table.
    static std::atomic_ref<Fn> Slot() { return std::atomic_ref<Fn>(CrashHandlerInterface::_table.GetProcessModules); }
    Fn _previous;
};

// The report writer is a plain function that can carry no state of its own, so what it saw is left
// in these globals. The thread count of -1 means that it has not run.
int g_reportCalls = 0;
Int g_reportThreads = -1;
std::string g_reportPath;

// A Url that has no system path gives an empty string.
std::string SystemPath(const Url& url)
{
    BaseArray<Char> path;
    return PrivateToSystemPath(url, path) ? std::string(path.GetFirst()) : std::string();
}

// Only notes the call and writes no file, which separates what the save passes on from what the
// default writer does with it.
Result<void> RecordReports(QueueProfileData& data, const Url& url)
{
    ++g_reportCalls;
    g_reportThreads = data.thread.GetCount();
    g_reportPath = SystemPath(url);
    return OK;
}

TEST_F(ProfileFiles, SaveFlagsChooseTheOutputs)
{
    SampleProfile sample;
    ThreadProfilingSessionRef session = SessionOver(sample.data);
    // Nothing asked for, nothing written.
    ASSERT_TRUE(Scopes::SaveProfilingData(session.Get(), At("p.prf"), 0x2 | 0x10));
    EXPECT_TRUE(Files().empty());
    // The symbol document without a crash handler: its unresolved error; the profile document made before it stays.
    ExpectError(Scopes::SaveProfilingData(session.Get(), At("p.prf"), PROFILE_SAVE_SYMBOLS), CORE_ERROR::UNRESOLVED,
                nullptr);
    EXPECT_TRUE(Files().empty());
    // The document is written before the symbols are attempted, so a failure of the second step
    // does not take back the first.
    ExpectError(Scopes::SaveProfilingData(session.Get(), At("p.prf"), PROFILE_SAVE_DOCUMENT | PROFILE_SAVE_SYMBOLS),
                CORE_ERROR::UNRESOLVED, nullptr);
    EXPECT_EQ(Files(), std::vector<std::string>{"p.dump"});
    // Removed so that the next listing can contain only the symbol document.
    std::filesystem::remove(Path("p.dump"));
    {
        BoundCrashHandler handler;
        ASSERT_TRUE(Scopes::SaveProfilingData(session.Get(), At("p.prf"), PROFILE_SAVE_SYMBOLS));
        EXPECT_EQ(Files(), std::vector<std::string>{"p.symboldump"});
        CrashModuleEntryArray expected;
        ASSERT_TRUE(TestProcessModules(expected));
        // The file is read back in the three steps that any document needs: detect the format,
        // create a reader for it, then read the document under its expected id.
        Result<FileFormatHandler> format = DetectFileFormatHandler(At("p.symboldump"));
        ASSERT_TRUE(format);
        Result<DataFormatReaderRef> reader = CreateDataFormatReader(format.GetValue(), At("p.symboldump"));
        ASSERT_TRUE(reader);
        BacktraceSymbolData symbols;
        ASSERT_TRUE(reader.GetValue().ReadDocument(PROFILE_SYMBOLS_DOCUMENT_ID,
                                                   DataType(&GetBacktraceSymbolDataType()), &symbols));
        EXPECT_EQ(symbols.symbols.GetCount(), 0);
        ASSERT_EQ(symbols.modules.GetCount(), expected.GetCount());
        // Entries are compared by index, which holds because both lists come from the same walk
        // over the loaded objects and no object is loaded in between.
        for (Int i = 0; i < expected.GetCount(); ++i)
        {
            EXPECT_EQ(SystemPath(symbols.modules[i].moduleUrl), expected[i].GetPath()) << i;
            EXPECT_EQ(symbols.modules[i].moduleStart, expected[i].start) << i;
            EXPECT_EQ(symbols.modules[i].moduleSize, expected[i].size) << i;
        }
    }
    // The reports: the threads without events go first (the session's data changes), then the report writer.
    ProfileReportWriter previous = SetProfileReportWriter(&RecordReports);
    g_reportCalls = 0;
    ASSERT_TRUE(Scopes::SaveProfilingData(session.Get(), At("p.prf"), PROFILE_SAVE_REPORTS));
    SetProfileReportWriter(previous);
    EXPECT_EQ(g_reportCalls, 1);
    // The sample has three threads and the third keeps no events, so two reach the writer. The
    // sample itself shrinks to two as well, because the session does not hold a copy.
    EXPECT_EQ(g_reportThreads, 2);
    EXPECT_EQ(sample.data.thread.GetCount(), 2);
    // The writer receives the Url just as the caller gave it; choosing the names of the report
    // files is left to the writer.
    EXPECT_EQ(g_reportPath, Path("p.prf"));
    // The default writer puts the three reports beside the profile.
    ASSERT_TRUE(Scopes::SaveProfilingData(session.Get(), At("p.prf"), PROFILE_SAVE_REPORTS));
    EXPECT_TRUE(Exists("p_summary.txt"));
    EXPECT_TRUE(Exists("p_summary.csv"));
    EXPECT_TRUE(Exists("p_details.csv"));
}

TEST_F(ProfileFiles, SaveRefusesMissingSessionsDataAndFactory)
{
    // A null session and a session without data are refused with the same error kind, before any
    // file is created.
    ExpectError(Scopes::SaveProfilingData(nullptr, At("p.prf"), PROFILE_SAVE_DOCUMENT), CORE_ERROR::NULLPTR, nullptr);
    ThreadProfilingSessionRef empty = ThreadProfilingSessionRef::Create();
    ExpectError(Scopes::SaveProfilingData(empty.Get(), At("p.prf"), PROFILE_SAVE_DOCUMENT), CORE_ERROR::NULLPTR,
                nullptr);
    EXPECT_TRUE(Files().empty());

    SampleProfile sample;
    ThreadProfilingSessionRef session = SessionOver(sample.data);
    // A Url that cannot be opened: that error, nothing written.
    Result<Url> nowhere = zelvotest::FileUrl((Path("missing") + "/p.prf").c_str());
    ASSERT_TRUE(nowhere);
    ExpectErrorStart(Scopes::SaveProfilingData(session.Get(), nowhere.GetValue(), PROFILE_SAVE_DOCUMENT),
                     "Couldn't open file.");
    // Without the writer factory: "Factory is nullptr.".
    RegistryImpl* registry = RegistryImpl::Find(DATAFORMAT_WRITER_FACTORIES_ID);
    ASSERT_NE(registry, nullptr);
    const auto* entry = static_cast<const DataFormatFactory*>(
        RegistryImpl::FindEntryValue(registry, BINARY_WRITER_FACTORY_ID, &GetDataFormatFactoryType()));
    ASSERT_NE(entry, nullptr);
    // The entry points into the registry, so the factory is copied out before the erase below
    // removes what the pointer refers to.
    DataFormatFactory saved{entry->factory};
    ASSERT_TRUE(RegistryImpl::EraseEntry(registry, BINARY_WRITER_FACTORY_ID));
    ExpectError(Scopes::SaveProfilingData(session.Get(), At("p.prf"), PROFILE_SAVE_DOCUMENT), CORE_ERROR::NULLPTR,
                "Factory is nullptr.");
    EXPECT_TRUE(Files().empty());
    // The factory goes back under the same id. The registry is shared by the whole process, so
    // later saves would otherwise fail too, and the save that follows proves that the entry works
    // again.
    ASSERT_TRUE(RegistryImpl::InsertEntry(registry, BINARY_WRITER_FACTORY_ID,
                                          ForwardingDataPtr::Copy(GetDataFormatFactoryType(), saved), nullptr));
    ASSERT_TRUE(Scopes::SaveProfilingData(session.Get(), At("p.prf"), PROFILE_SAVE_DOCUMENT));
    EXPECT_TRUE(Exists("p.dump"));
}

TEST_F(ProfileFiles, LoadRefusesOtherFiles)
{
    struct Row
    {
        const char* name;
        std::vector<unsigned char> bytes;
    };
    const Row rows[] = {
        {"text.dump", {'h', 'e', 'l', 'l', 'o'}},
        {"empty.dump", {}},
        {"unknown.dump", {0xFF, 'Z', 'E', 'L', 'V', 'O', 3, 'a', '.', 'b', 'v', 2, 0xFF, 1, 0}},
    };
    // All three contents, the empty file among them, must end in the same error: an I/O error
    // whose message carries the Url of the file and not its system path.
    for (const Row& row : rows)
    {
        Store(row.name, row.bytes);
        Result<ThreadProfilingSessionRef> loaded = Scopes::LoadProfilingData(At(row.name));
        ASSERT_FALSE(loaded) << row.name;
        EXPECT_TRUE(ErrorImplements(loaded.GetError(), IoErrorInterface::_declaration)) << row.name;
        EXPECT_EQ(Utf8(GetErrorObjectMessage(loaded.GetError())),
                  "File could not be recognized (" + Utf8(At(row.name).GetUrl()) + ")")
            << row.name;
    }
    // A missing file: the detection's error.
    EXPECT_FALSE(Scopes::LoadProfilingData(At("missing.dump")));
    // A known document of another id: an error naming both.
    BacktraceSymbolData symbols;
    BaseArray<UChar> bytes;
    // This is a complete document that the detection accepts, so the load gets as far as comparing
    // ids. The message names the id that was found first and the wanted one second.
    ASSERT_TRUE(WriteBinaryDocument(bytes, PROFILE_SYMBOLS_DOCUMENT_ID, DataType(&GetBacktraceSymbolDataType()),
                                    &symbols));
    Store("symbols.dump", std::vector<unsigned char>(bytes.begin(), bytes.end()));
    ExpectError(Scopes::LoadProfilingData(At("symbols.dump")), CORE_ERROR::ILLEGAL_ARGUMENT,
                "The document is net.zelvo.threadprofilesymbols, not net.zelvo.threadprofile.");
}

TEST(ProfileRepairs, FillMissingCpuInfo)
{
    struct Row
    {
        Int64 frequency;
        Int16 threads, performance, virtualCores;
        Int64 largestIndex; // -2: no thread entry
        Int64 wantFrequency;
        Int16 wantThreads, wantPerformance, wantVirtual, wantEfficiency;
    };
    // In each row the performance, virtual and efficiency counts add up to the threads. Missing
    // threads come from the largest worker index plus one: 11 gives 12. Index 8 gives 9, which is
    // rounded up to 10 and split into 8 + 2. Without any worker the count is 1. An index of 2^40
    // is held at 32766, the largest even Int16. If threads and frequency are both missing, half
    // the threads count as virtual; if threads are known, as in the rows with 4, performance is
    // the threads minus the virtual cores.
    const Row rows[] = {
        {0, 0, 0, 0, 11, 1000000000, 12, 6, 6, 0},
        {10000000, 0, 0, 0, 11, 10000000, 12, 12, 0, 0},
        {10000000, 0, 0, 0, 9, 10000000, 10, 8, 0, 2},
        {10000000, 0, 0, 0, 7, 10000000, 8, 8, 0, 0},
        {10000000, 0, 0, 0, 8, 10000000, 10, 8, 0, 2},
        {10000000, 0, 0, 0, 19, 10000000, 20, 16, 0, 4},
        {10000000, 0, 0, 0, -2, 10000000, 1, 1, 0, 0},
        {10000000, 0, 0, 0, -1, 10000000, 1, 1, 0, 0},
        {0, 4, 0, 2, 3, 1000000000, 4, 2, 2, 0},
        {0, 4, 0, 0, 3, 1000000000, 4, 4, 0, 0},
        {10000000, 0, 0, 0, Int64(1) << 40, 10000000, 32766, 16, 0, 32750},
    };
    for (const Row& row : rows)
    {
        QueueProfileData data;
        data.timerFrequency = row.frequency;
        data.cpuThreads = row.threads;
        data.cpuPerformanceCoreCount = row.performance;
        data.cpuVirtualCoreCount = row.virtualCores;
        // A thread that is no worker, with index -1, comes first, so the function has to search
        // for the largest index instead of taking the first. With -2 the list stays empty.
        if (row.largestIndex != -2)
        {
            data.thread.Append()->workerThreadIndex = -1;
            data.thread.Append()->workerThreadIndex = row.largestIndex;
        }
        FillMissingCpuInfo(data);
        const std::string at = std::to_string(row.frequency) + "/" + std::to_string(row.largestIndex);
        EXPECT_EQ(data.timerFrequency, row.wantFrequency) << at;
        EXPECT_EQ(data.cpuThreads, row.wantThreads) << at;
        EXPECT_EQ(data.cpuPerformanceCoreCount, row.wantPerformance) << at;
        EXPECT_EQ(data.cpuVirtualCoreCount, row.wantVirtual) << at;
        EXPECT_EQ(data.cpuEfficiencyCoreCount, row.wantEfficiency) << at;
    }
}

// The insertion sort the order repair stands for, with its count of moved events.
Int64 InsertionSort(std::vector<ThreadProfileEvent>& events)
{
    Int64 moved = 0;
    for (size_t i = 1; i < events.size(); ++i)
    {
        if (events[i]._time >= events[i - 1]._time)
            continue;
        ThreadProfileEvent event = events[i];
        size_t j = i;
        // The comparison is strict, so an event stops behind others of the same time and equal
        // times keep their original order.
        while (j > 0 && events[j - 1]._time > event._time)
        {
            events[j] = events[j - 1];
            --j;
        }
        events[j] = event;
        ++moved;
    }
    return moved;
}

std::vector<ThreadProfileEvent> EventsOf(const ThreadProfileData& thread)
{
    std::vector<ThreadProfileEvent> events;
    for (Int i = 0; i < thread.event.GetCount(); ++i)
        events.push_back(thread.event[i]);
    return events;
}

// The generator has a constant seed, so each run sees the same 200 data sets and a failing round
// can be repeated. A thread may have no events at all, which has to work as well.
TEST(ProfileRepairs, FixEventOrderMatchesTheInsertionSort)
{
    std::mt19937_64 random(32);
    for (int round = 0; round < 200; ++round)
    {
        QueueProfileData data;
        std::vector<std::vector<ThreadProfileEvent>> expected;
        Int64 expectedMoved = 0;
        const int threads = 1 + int(random() % 3);
        for (int t = 0; t < threads; ++t)
        {
            ThreadProfileData* thread = data.thread.Append();
            std::vector<ThreadProfileEvent> events;
            const int count = int(random() % 60);
            for (int i = 0; i < count; ++i)
            {
                // Few distinct times, so that equal times must keep their order; every other round spread over
                // far more than 44 bits of time.
                const UInt64 time = (random() % 20) << (round % 2 ? 50 : 0);
                // The pointer field holds the original index, so two events of equal time that
                // changed places are still told apart.
                ThreadProfileEvent event{time, UInt16(0x100 + i), 0, 0, UInt64(i), 0, 0, 0};
                events.push_back(event);
                ASSERT_NE(thread->event.Append(event), nullptr);
            }
            // The data already holds the events in their random order; only the test's own copy is
            // sorted here. The counts are added up over the threads because FixEventOrder returns
            // one total for the whole profile.
            expectedMoved += InsertionSort(events);
            expected.push_back(events);
        }
        Result<Int64> moved = FixEventOrder(data);
        ASSERT_TRUE(moved);
        EXPECT_EQ(moved.GetValue(), expectedMoved) << round;
        for (int t = 0; t < threads; ++t)
        {
            std::vector<ThreadProfileEvent> got = EventsOf(data.thread[t]);
            ASSERT_EQ(got.size(), expected[t].size());
            for (size_t i = 0; i < got.size(); ++i)
            {
                EXPECT_EQ(got[i]._time, expected[t][i]._time) << round << "/" << t << "/" << i;
                EXPECT_EQ(got[i]._parameterPtr, expected[t][i]._parameterPtr) << round << "/" << t << "/" << i;
            }
        }
    }
}

TEST_F(ProfileFiles, LoadRepairsOrderAndTimeRange)
{
    struct Row
    {
        std::vector<UInt64> times;
        UInt64 startTime, endTime;
        std::vector<UInt64> wantTimes;
        UInt64 wantStart, wantEnd;
        const char* message; // null: no line
    };
    // The stored range grows where events lie outside it: 50 to 55 becomes 40 to 60. A range that
    // already covers the events, 10 to 100, is kept. A start of 0 gives way to the first event's
    // time, here 1. Without events the start becomes 0 and the end of 900 stays.
    const Row rows[] = {
        {{5, 3, 4, 1}, 0, 0, {1, 3, 4, 5}, 1, 5, "Fixed 3 events with wrong order"},
        {{}, 50, 900, {}, 0, 900, nullptr},
        {{40, 60}, 50, 55, {40, 60}, 40, 60, nullptr},
        {{40, 60}, 10, 100, {40, 60}, 10, 100, nullptr},
    };
    for (const Row& row : rows)
    {
        QueueProfileData data;
        // Frequency and processor counts are given, so only the order and the time range are left
        // to repair.
        data.timerFrequency = 1000;
        data.cpuThreads = 2;
        data.cpuPerformanceCoreCount = 2;
        data.startTime = row.startTime;
        data.endTime = row.endTime;
        data.flags = QueueProfileData::FLAG_EXPANDED;
        ThreadProfileData* thread = data.thread.Append();
        for (UInt64 time : row.times)
            ASSERT_NE(thread->event.Append(ThreadProfileEvent{time, 0x502, 0, 0, 0, 0, 0, 0}), nullptr);
        ThreadProfilingSessionRef session = SessionOver(data);
        ASSERT_TRUE(Scopes::SaveProfilingData(session.Get(), At("r.prf"), PROFILE_SAVE_DOCUMENT));
        // The capture has to exist before the load, which is when the line about moved events is
        // printed.
        zelvotest::OutputCapture capture;
        Result<ThreadProfilingSessionRef> loaded = Scopes::LoadProfilingData(At("r.dump"));
        ASSERT_TRUE(loaded);
        const QueueProfileData& got = *loaded.GetValue().GetData();
        std::vector<UInt64> times;
        for (const ThreadProfileEvent& event : EventsOf(got.thread[0]))
            times.push_back(event._time);
        EXPECT_EQ(times, row.wantTimes);
        EXPECT_EQ(got.startTime, row.wantStart);
        EXPECT_EQ(got.endTime, row.wantEnd);
        // Data that was in order must print nothing, so the absence of the line is checked as well
        // as its presence.
        EXPECT_EQ(zelvotest::OutputCapture::LinesWith("Fixed").size(), row.message ? 1u : 0u);
        if (row.message)
        {
            EXPECT_EQ(zelvotest::OutputCapture::LinesWith(row.message).size(), 1u);
        }
    }
}

// Fully reversed input is the worst case for an insertion sort: a million events would need about
// 5 * 10^11 single shifts. The load has to reach the same order and the same count by a quicker
// way.
TEST_F(ProfileFiles, AMillionReversedEventsLoad)
{
    constexpr Int COUNT = 1000000;
    QueueProfileData data;
    data.timerFrequency = 1000;
    data.endTime = COUNT + 1;
    data.flags = QueueProfileData::FLAG_EXPANDED;
    ThreadProfileData* thread = data.thread.Append();
    for (Int i = 0; i < COUNT; ++i)
        ASSERT_NE(thread->event.Append(ThreadProfileEvent{UInt64(COUNT - i), 0x502, 0, 0, 0, 0, 0, 0}), nullptr);
    ThreadProfilingSessionRef session = SessionOver(data);
    ASSERT_TRUE(Scopes::SaveProfilingData(session.Get(), At("big.prf"), PROFILE_SAVE_DOCUMENT));
    zelvotest::OutputCapture capture;
    Result<ThreadProfilingSessionRef> loaded = Scopes::LoadProfilingData(At("big.dump"));
    ASSERT_TRUE(loaded);
    const ThreadProfileEventArray& events = loaded.GetValue().GetData()->thread[0].event;
    ASSERT_EQ(events.GetCount(), COUNT);
    for (Int i = 0; i < COUNT; ++i)
        ASSERT_EQ(events[i]._time, UInt64(i + 1)) << i;
    // Every event except the first has a later one in front of it, so the count is one less than
    // the number of events.
    EXPECT_EQ(zelvotest::OutputCapture::LinesWith("Fixed 999999 events with wrong order").size(), 1u);
}

// Replaces the first occurrence of what by with in bytes.
bool Replace(std::vector<unsigned char>& bytes, const std::vector<unsigned char>& what,
             const std::vector<unsigned char>& with)
{
    auto at = std::search(bytes.begin(), bytes.end(), what.begin(), what.end());
    if (at == bytes.end())
        return false;
    at = bytes.erase(at, at + std::ptrdiff_t(what.size()));
    bytes.insert(at, with.begin(), with.end());
    return true;
}

// The stored form of a 64-bit value that needs all its bytes: a width byte of 8, then the bytes
// with the lowest first. For 0x4000 that gives 8, 0, 0x40 and six zeros.
std::vector<unsigned char> Word(UInt64 value)
{
    std::vector<unsigned char> bytes{8};
    for (int i = 0; i < 8; ++i)
        bytes.push_back(static_cast<unsigned char>(value >> (8 * i)));
    return bytes;
}

TEST_F(ProfileFiles, OverlongNamesAndTracesAreCut)
{
    QueueProfileData data;
    data.endTime = 10;
    data.flags = QueueProfileData::FLAG_EXPANDED;
    ThreadProfileData* thread = data.thread.Append();
    thread->SetName(std::string(63, 'x').c_str());
    ASSERT_NE(thread->event.Append(ThreadProfileEvent{5, 0x502, 0, 0, 0, 0, 0, 0}), nullptr);
    ThreadProfileBacktrace trace;
    trace._time = 1;
    // Each value fills all eight bytes, so its stored form has the width that Word writes and the
    // search pattern below matches.
    const UInt64 words[] = {0x1111111111111111ull, 0x2222222222222222ull, 0x3333333333333333ull};
    for (int i = 0; i < 3; ++i)
        trace._trace[i] = words[i];
    trace._trace[3] = 0;
    ASSERT_NE(thread->backtrace.Append(trace), nullptr);
    ThreadProfilingSessionRef session = SessionOver(data);
    ASSERT_TRUE(Scopes::SaveProfilingData(session.Get(), At("cut.prf"), PROFILE_SAVE_DOCUMENT));

    // The stored name becomes 200 bytes without a zero, the stored trace 40 words.
    std::vector<unsigned char> bytes = Bytes("cut.dump");
    // A count is stored as its width and its value: 1 and 64 stand for the 63 characters and the
    // closing zero. The new count of 200 still fits into one byte, so the prefix keeps its width
    // of 1.
    std::vector<unsigned char> name{1, 64};
    name.insert(name.end(), 63, 'x');
    name.push_back(0);
    std::vector<unsigned char> longName{1, 200};
    longName.insert(longName.end(), 200, 'y');
    ASSERT_TRUE(Replace(bytes, name, longName));
    std::vector<unsigned char> stored{1, 3};
    for (UInt64 word : words)
    {
        std::vector<unsigned char> w = Word(word);
        stored.insert(stored.end(), w.begin(), w.end());
    }
    // 40 addresses are 10 more than a trace can keep. Each has its index in the upper half, so the
    // check below can tell that the first 30 stay, in their order.
    std::vector<unsigned char> longTrace{1, 40};
    for (int i = 0; i < 40; ++i)
    {
        std::vector<unsigned char> w = Word(0x4000 + UInt64(i) * 0x100000000ull);
        longTrace.insert(longTrace.end(), w.begin(), w.end());
    }
    ASSERT_TRUE(Replace(bytes, stored, longTrace));
    Store("cut.dump", bytes);

    zelvotest::OutputCapture capture;
    Result<ThreadProfilingSessionRef> loaded = Scopes::LoadProfilingData(At("cut.dump"));
    ASSERT_TRUE(loaded);
    const ThreadProfileData& got = loaded.GetValue().GetData()->thread[0];
    // The stored name had no zero at all, so the loader must both cut it to 63 characters and end
    // it itself.
    EXPECT_EQ(std::string(got.name), std::string(63, 'y'));
    for (int i = 0; i < 30; ++i)
        EXPECT_EQ(got.backtrace[0]._trace[i], 0x4000 + UInt64(i) * 0x100000000ull) << i;
    EXPECT_EQ(got.backtrace[0]._trace[30], 0u);
    // Both cuts are reported in a single warning that names the file and gives a count for each
    // kind.
    std::vector<std::string> warnings = zelvotest::OutputCapture::LinesWith("WARNING");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(Path("cut.dump")), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find("1 thread names cut to 63 bytes, 1 backtraces cut to 30 addresses"),
              std::string::npos)
        << warnings[0];
}

// Seeded mutations of a valid profile: bytes flipped, the file cut, counts enlarged. Every load gives an error or a
// session, never a crash.
class ProfileLoadRobustness : public ProfileFiles
{
};

TEST_F(ProfileLoadRobustness, MutatedFiles)
{
    SampleProfile sample;
    ThreadProfilingSessionRef session = SessionOver(sample.data);
    ASSERT_TRUE(Scopes::SaveProfilingData(session.Get(), At("base.prf"), PROFILE_SAVE_DOCUMENT));
    const std::vector<unsigned char> base = Bytes("base.dump");
    ASSERT_GT(base.size(), 100u);
    // With a constant seed the sequence of mutated files is the same in each run. The time limit
    // can only end it earlier, so a failing round can be reached again.
    std::mt19937_64 random(0x5eed);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int loaded = 0, refused = 0;
    zelvotest::OutputCapture capture;
    for (int round = 0; round < 10000 && std::chrono::steady_clock::now() < deadline; ++round)
    {
        std::vector<unsigned char> bytes = base;
        // The kind of damage is chosen once per round and then applied one to four times at random
        // places.
        const int kind = int(random() % 4);
        const int edits = 1 + int(random() % 4);
        // A cut at offset 0 leaves no bytes, and the modulo below would then divide by zero, so
        // the edits end there.
        for (int e = 0; e < edits && !bytes.empty(); ++e)
        {
            const size_t at = size_t(random() % bytes.size());
            switch (kind)
            {
                case 0:
                    bytes[at] ^= static_cast<unsigned char>(1u << (random() % 8));
                    break;
                case 1:
                    bytes.resize(at);
                    break;
                case 2:
                    // A width byte turned into a large count.
                    bytes[at] = 8;
                    if (at + 8 < bytes.size())
                        bytes[at + 8] = 0x7F;
                    break;
                default:
                    bytes[at] = static_cast<unsigned char>(random());
                    break;
            }
        }
        Store("m.dump", bytes);
        Result<ThreadProfilingSessionRef> result = Scopes::LoadProfilingData(At("m.dump"));
        if (result)
        {
            ++loaded;
            // A load that reports success must deliver a session with data; damage may not lead to
            // an empty session.
            EXPECT_NE(result.GetValue().GetData(), nullptr);
        }
        else
            ++refused;
    }
    // Rounds that the time limit cuts off are not required, but at least one must have run, and
    // some damage must have been noticed.
    EXPECT_GT(loaded + refused, 0);
    EXPECT_GT(refused, 0);
}

// A loaded session recorded nothing: releasing it, loaded or failed, stops nothing and counts nothing, though its
// thread words are no records of this process.
TEST_F(ProfileFiles, ALoadedSessionHasNothingToStop)
{
    SampleProfile sample;
    ThreadProfilingSessionRef session = SessionOver(sample.data);
    ASSERT_TRUE(Scopes::SaveProfilingData(session.Get(), At("p.prf"), PROFILE_SAVE_DOCUMENT));
    // The count is taken before any load, so it can be compared after one load that succeeds and
    // one that fails.
    const Int64 active = PrivateGetActiveProfilingSessionCount();
    {
        Result<ThreadProfilingSessionRef> loaded = Scopes::LoadProfilingData(At("p.dump"));
        ASSERT_TRUE(loaded);
        // The thread word comes back as the number that was stored, here 0x2000. StopProfiling
        // succeeds on this session, so it cannot be following that word.
        EXPECT_EQ(loaded.GetValue().GetData()->thread[0].thread, sample.data.thread[0].thread);
        // The loaded session is released at the end of this block, before the count is compared.
        ASSERT_TRUE(ThreadProfilingServicesImpl::StopProfiling(loaded.GetValue().Get()));
    }
    Store("bad.dump", {0xFF, 'Z', 'E', 'L', 'V', 'O', 23});
    EXPECT_FALSE(Scopes::LoadProfilingData(At("bad.dump")));
    EXPECT_EQ(PrivateGetActiveProfilingSessionCount(), active);
}

// Stored counts below zero and a frequency below zero count as missing and are filled again.
TEST_F(ProfileFiles, NegativeCountsLoadAsMissing)
{
    QueueProfileData data;
    // Every count is negative in its own way, and the save stores them as they are; only the load
    // replaces them.
    data.timerFrequency = -5;
    data.cpuThreads = -4;
    data.cpuPerformanceCoreCount = -1;
    data.cpuVirtualCoreCount = -2;
    data.cpuEfficiencyCoreCount = -3;
    data.endTime = 10;
    data.flags = QueueProfileData::FLAG_EXPANDED;
    data.thread.Append()->workerThreadIndex = 3;
    ThreadProfilingSessionRef session = SessionOver(data);
    ASSERT_TRUE(Scopes::SaveProfilingData(session.Get(), At("n.prf"), PROFILE_SAVE_DOCUMENT));
    Result<ThreadProfilingSessionRef> loaded = Scopes::LoadProfilingData(At("n.dump"));
    ASSERT_TRUE(loaded);
    const QueueProfileData& got = *loaded.GetValue().GetData();
    EXPECT_EQ(got.timerFrequency, 1000000000);
    // The largest worker index 3 gives 4 threads. Since the frequency counts as missing too, half
    // of them are taken as virtual cores: 2 + 2, with nothing left for efficiency cores.
    EXPECT_EQ(got.cpuThreads, 4);
    EXPECT_EQ(got.cpuPerformanceCoreCount, 2);
    EXPECT_EQ(got.cpuVirtualCoreCount, 2);
    EXPECT_EQ(got.cpuEfficiencyCoreCount, 0);
}

TEST(CrashModuleEntries, ArrayTypeCopiesPrintsAndRefusesComparing)
{
    const DataTypeImpl& type = GetCrashModuleEntryArrayType();
    EXPECT_STREQ(type._id.GetText(), "net.zelvo.datatype.crashmoduleentryarray");
    CrashModuleEntryArray entries;
    ASSERT_TRUE(entries.Resize(2));
    ASSERT_TRUE(entries[0].SetPath("/lib/a.so"));
    entries[0].start = 4096;
    entries[0].size = 100;
    ASSERT_TRUE(entries[1].SetPath("/lib/c.so"));
    // The insertion at index 1 moves c.so to index 2, and the erase then removes it. What is left
    // is a.so and b.so, and b.so has no start set, which is why it prints as 0.
    CrashModuleEntry* inserted = entries.Insert(1);
    ASSERT_NE(inserted, nullptr);
    ASSERT_TRUE(inserted->SetPath("/lib/b.so"));
    inserted->size = 7;
    entries.Erase(2);
    ASSERT_EQ(entries.GetCount(), 2);

    CrashModuleEntryArray copy;
    // The copy goes through the function of the data type, as generic code would do it, and not
    // through the array's own members.
    ASSERT_TRUE(type._copyFrom(&type, &copy, 0, &entries, 0, 1));
    ASSERT_EQ(copy.GetCount(), 2);
    EXPECT_STREQ(copy[1].GetPath(), "/lib/b.so");
    // Each array must own its path texts. If both shared one buffer, changing or releasing either
    // array would affect the other.
    EXPECT_NE(copy[0].path.GetFirst(), entries[0].path.GetFirst()) << "the texts are copied";
    EXPECT_EQ(Utf8(type._toString(&type, &copy, nullptr)), "{/lib/a.so 4096 100, /lib/b.so 0 7}");

    zelvotest::OutputCapture capture;
    // The type defines no comparison. Asking for one prints a critical line and answers false even
    // though both arrays have equal contents, so the result must not be read as a difference.
    EXPECT_FALSE(type._isEqual(&type, &copy, &entries, EQUALITY::SHALLOW));
    std::vector<std::string> lines = zelvotest::OutputCapture::Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("CRITICAL: Stop: IsEqual not defined.", 0), 0u) << lines[0];
}

// A session collected on another thread, saved and loaded here.
TEST_F(ProfileFiles, ASessionCollectedOnAnotherThreadSavesAndLoads)
{
    // The other thread assigns this handle and this thread reads it only after the join, which
    // orders the two accesses without a lock.
    ThreadProfilingSessionRef session;
    std::thread other(
        [&]
        {
            for (int i = 0; i < 50; ++i)
                (void)ThreadProfilingServicesImpl::LogEvent(0x702, 0, UInt32(i), 0);
            ThreadProfilingScopeRecord record;
            Scopes::ScopeEnterUtf8("collected scope", 1, 0x902, record);
            Scopes::ScopeExit(record);
            // Collecting happens on the thread that logged the events, before it ends. If it fails
            // the handle stays empty, which the ASSERT after the join reports.
            Result<ThreadProfilingSessionRef> collected = ThreadProfilingServicesImpl::CollectAll();
            if (collected)
                session = std::move(collected).GetValue();
        });
    other.join();
    ASSERT_TRUE(session);
    ASSERT_TRUE(Scopes::SaveProfilingData(session.Get(), At("t.prf"), PROFILE_SAVE_DOCUMENT));
    Result<ThreadProfilingSessionRef> loaded = Scopes::LoadProfilingData(At("t.dump"));
    ASSERT_TRUE(loaded);
    const QueueProfileData& data = *loaded.GetValue().GetData();
    const QueueProfileData& source = *session.GetData();
    // The loaded data is compared with what the session holds after the save, not with what the
    // thread logged, because other threads of the process may have added to the collection.
    ASSERT_EQ(data.thread.GetCount(), source.thread.GetCount());
    Int events = 0;
    for (Int t = 0; t < data.thread.GetCount(); ++t)
    {
        EXPECT_STREQ(data.thread[t].name, source.thread[t].name);
        EXPECT_EQ(data.thread[t].event.GetCount(), source.thread[t].event.GetCount());
        events += data.thread[t].event.GetCount();
    }
    // The 50 logged events are a lower bound, as the scope and other threads can contribute more.
    EXPECT_GE(events, 50);
    // The test does not demand that the scope name was collected, only that the file agrees with
    // the session on whether it is there.
    EXPECT_EQ(data.scopes.sections.FindValue(Text("collected scope").GetHashCode()) != nullptr,
              source.scopes.sections.FindValue(Text("collected scope").GetHashCode()) != nullptr);
    // Both sessions are let go first, so that neither is still held when the records of ended
    // threads are released.
    session = ThreadProfilingSessionRef();
    loaded = Result<ThreadProfilingSessionRef>(ThreadProfilingSessionRef());
    ReleaseDeadCoreThreads(true);
}

} // namespace
