// What the fuzz targets share: the report of a broken property, and the object system running for the whole
// program.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "zelvo/corehooks.h"
#include "zelvo/basearray.h"
#include "zelvo/objectsystem.h"
#include "zelvo/string.h"

namespace zelvofuzz
{

// Prints "<target> property broken: <property>", the detail when given, and the input (printable ASCII as it is,
// every other byte as \xNN, at most 400 bytes), then aborts, so that libFuzzer keeps the input as a crash and the
// replay test fails.
[[noreturn]] inline void FailProperty(const char* target, const char* property, const char* detail,
                                      const unsigned char* input, std::size_t size)
{
    std::fprintf(stderr, "%s property broken: %s", target, property);
    if (detail && *detail)
        std::fprintf(stderr, " (%s)", detail);
    std::fprintf(stderr, "\n  input: \"");
    for (std::size_t i = 0; i < size && i < 400; ++i)
    {
        const unsigned char c = input[i];
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\')
            std::fputc(c, stderr);
        else
            std::fprintf(stderr, "\\x%02x", c);
    }
    std::fprintf(stderr, "\"\n");
    std::abort();
}

// The input being checked, kept by SetInput for the reports of FailOnInput.
struct CheckedInput
{
    const unsigned char* data = nullptr;
    std::size_t size = 0;
};
inline CheckedInput& TheInput()
{
    static CheckedInput input;
    return input;
}
inline void SetInput(const unsigned char* data, std::size_t size)
{
    TheInput() = CheckedInput{data, size};
}
// FailProperty with the input SetInput kept.
[[noreturn]] inline void FailOnInput(const char* target, const char* property, const std::string& detail)
{
    FailProperty(target, property, detail.c_str(), TheInput().data, TheInput().size);
}

// Starts the object system (aborting when it cannot) and stops it at exit.
inline void StartObjectSystemForTheRun()
{
    if (!zelvo::StartObjectSystem())
    {
        std::fprintf(stderr, "the object system could not be started\n");
        std::abort();
    }
    // Registered after the start, so that it runs before the destructors of what existed before it.
    std::atexit([] { zelvo::ShutdownObjectSystem(); });
}

// The UTF-8 bytes of a string ("<no text>" when they cannot be made), for comparisons and reports.
inline std::string Utf8Text(const zelvo::String& text)
{
    zelvo::BaseArray<zelvo::Char> bytes;
    if (!text.GetCString(bytes))
        return "<no text>";
    return std::string(bytes.GetFirst() ? bytes.GetFirst() : "", std::size_t(bytes.GetCount()));
}

// Whether the bytes are well-formed UTF-8: no overlong form, surrogate, value above U+10FFFF or cut sequence.
inline bool IsWellFormedUtf8(const unsigned char* text, std::size_t size)
{
    for (std::size_t i = 0; i < size;)
    {
        const unsigned char c = text[i];
        std::size_t length = 1;
        unsigned char low = 0x80, high = 0xBF;
        if (c < 0x80)
            length = 1;
        else if (c >= 0xC2 && c <= 0xDF)
            length = 2;
        else if (c >= 0xE0 && c <= 0xEF)
        {
            length = 3;
            low = c == 0xE0 ? 0xA0 : 0x80;
            high = c == 0xED ? 0x9F : 0xBF;
        }
        else if (c >= 0xF0 && c <= 0xF4)
        {
            length = 4;
            low = c == 0xF0 ? 0x90 : 0x80;
            high = c == 0xF4 ? 0x8F : 0xBF;
        }
        else
            return false;
        if (i + length > size)
            return false;
        if (length > 1 && (text[i + 1] < low || text[i + 1] > high))
            return false;
        for (std::size_t k = 2; k < length; ++k)
            if (text[i + k] < 0x80 || text[i + k] > 0xBF)
                return false;
        i += length;
    }
    return true;
}

// Drops every diagnostic line from now on: for targets whose readers write a message on each input they refuse.
inline void SilenceOutput()
{
    zelvo::g_coreHooks.write.store([](const zelvo::Char*, zelvo::Int, const zelvo::Char*, zelvo::Int, zelvo::OUTPUT) {},
                                   std::memory_order_release);
}

} // namespace zelvofuzz

// The LLVMFuzzerInitialize of a target that needs the object system and, given as the arguments, a few more
// statements of set-up.
#define ZELVO_FUZZ_INITIALIZE_WITH_OBJECT_SYSTEM(...)                                                                 \
    extern "C" int LLVMFuzzerInitialize(int*, char***)                                                                 \
    {                                                                                                                  \
        zelvofuzz::StartObjectSystemForTheRun();                                                                       \
        __VA_ARGS__;                                                                                                   \
        return 0;                                                                                                      \
    }
