// What the logger tests share: a logger type of the tests that records what it is written (and fails when told
// to), classes of it, and a clock and worker index the debug line reads.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "zelvo/logger.h"
#include "zelvo/module.h"

namespace loggertest
{

struct Written
{
    std::string text;
    zelvo::WRITEMETA meta;
};

// Every line each recording type object was written, and the objects told to fail.
struct Recordings
{
    std::mutex mutex;
    std::map<const void*, std::vector<Written>> lines;
    std::map<const void*, zelvo::Error> failures;
    std::map<const void*, int> resets;
};
Recordings& GetRecordings();
std::vector<Written> LinesOf(const zelvo::LoggerTypeRef& type);

// The recording type's class (base class components plus the recorder) and a class whose instances are no
// logger types.
zelvo::ClassImpl* RecorderClass();
zelvo::ClassImpl* NotALoggerTypeClass();

} // namespace loggertest
