// What the fuzz targets share: the report of a broken property, and the object system running for the whole
// program.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "zelvo/corehooks.h"
#include "zelvo/objectsystem.h"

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

// Drops every diagnostic line from now on: for targets whose readers write a message on each input they refuse.
inline void SilenceOutput()
{
    zelvo::g_coreHooks.write.store([](const zelvo::Char*, zelvo::Int, const zelvo::Char*, zelvo::Int, zelvo::OUTPUT) {},
                                   std::memory_order_release);
}

} // namespace zelvofuzz
