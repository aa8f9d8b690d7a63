// Fuzz target of the processor clock readers: the input's first line is read as cpufreq's cpuinfo_max_freq (kHz)
// and the rest as /proc/cpuinfo; each is also read alone. Besides the sanitizers' findings it aborts when an answer
// breaks what callers rely on:
// - a clock is 0 (none) or a positive multiple of 10 MHz, never beyond 2^32 MHz rounded up;
// - a cpufreq reading of at least 1 MHz gives that clock rounded up to 10 MHz, whatever the other text says;
// - without a cpufreq text, a text without a "cpu MHz" line at a line start gives 0.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzzsupport.h"
#include "sys_posix/zelvo/posix_machineinfo.h"

using namespace zelvo;

namespace
{

const std::uint8_t* g_input = nullptr;
std::size_t g_size = 0;

[[noreturn]] void Fail(const char* property, const std::string& detail = std::string())
{
    zelvofuzz::FailProperty("cpuinfo", property, detail.c_str(), g_input, g_size);
}

void CheckClock(Float64 clock)
{
    if (!(clock >= 0.0) || clock > 4294967300.0)
        Fail("a clock is 0 or positive and bounded", std::to_string(clock));
    const UInt64 whole = UInt64(clock);
    if (Float64(whole) != clock || whole % 10 != 0)
        Fail("a clock is a multiple of 10 MHz", std::to_string(clock));
}

// The kHz number at the start of a cpufreq text as a reader must take it (blanks skipped, digits only, saturated),
// or 0.
UInt64 CpufreqKilohertz(const std::string& text)
{
    size_t at = text.find_first_not_of(" \t");
    if (at == std::string::npos || text[at] < '0' || text[at] > '9')
        return 0;
    UInt64 value = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at)
    {
        const UInt64 digit = UInt64(text[at] - '0');
        if (value > (~UInt64(0) - digit) / 10)
            return ~UInt64(0);
        value = value * 10 + digit;
    }
    return value;
}

Bool HasCpuMhzLine(const std::string& text)
{
    return text.compare(0, 7, "cpu MHz") == 0 || text.find("\ncpu MHz") != std::string::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    g_input = data;
    g_size = size;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const size_t lineEnd = text.find('\n');
    const std::string maxFrequency = text.substr(0, lineEnd == std::string::npos ? text.size() : lineEnd + 1);
    const std::string cpuinfo = lineEnd == std::string::npos ? std::string() : text.substr(lineEnd + 1);

    const Float64 both = ProcessorFrequencyOfTexts(&maxFrequency, &cpuinfo);
    CheckClock(both);
    const UInt64 megahertz = CpufreqKilohertz(maxFrequency.substr(0, maxFrequency.find('\0'))) / 1000;
    if (megahertz > 0 && megahertz <= 0xFFFFFFFFull)
    {
        if (both < Float64(megahertz) || both >= Float64(megahertz) + 10.0)
            Fail("a cpufreq reading gives its clock rounded up to 10 MHz",
                 std::to_string(megahertz) + " MHz read as " + std::to_string(both));
    }
    CheckClock(ProcessorFrequencyOfTexts(&maxFrequency, nullptr));
    const Float64 fromCpuinfo = ProcessorFrequencyOfTexts(nullptr, &text);
    CheckClock(fromCpuinfo);
    if (fromCpuinfo != 0.0 && !HasCpuMhzLine(text))
        Fail("a text without a cpu MHz line gives no clock", std::to_string(fromCpuinfo));
    return 0;
}
