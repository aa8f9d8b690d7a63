// What the registry tests share: captured diagnostic lines, an allocation hook that fails once on request, and a
// data type that counts what is done to its values.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "zelvo/corehooks.h"
#include "zelvo/datatype.h"
#include "zelvo/errorbase.h"
#include "zelvo/registrybase.h"
#include "zelvo_test/failingallocator.h"
#include "zelvo_test/outputcapture.h"

namespace registrytest
{

inline std::string TextOf(const zelvo::Id& id)
{
    return std::string(id.GetText(), size_t(id.GetLength()));
}

inline std::string ErrorText(const zelvo::Error& error, bool withLocation = false)
{
    char text[2048];
    zelvo::GetErrorText(error, text, zelvo::Int(sizeof(text)), withLocation);
    return text;
}

inline std::string MessageOf(const zelvo::Error& error)
{
    const char* message = zelvo::GetErrorMessage(error);
    return message ? message : "";
}

using CapturedOutput = zelvotest::OutputCapture;

using zelvotest::FailingAllocation;

// A value that counts its constructions, moves, copies and destructions; a moved-from value holds -1.
struct Tracked
{
    static inline std::atomic<int> constructs{0};
    static inline std::atomic<int> moves{0};
    static inline std::atomic<int> copies{0};
    static inline std::atomic<int> destructs{0};
    static void ResetCounts()
    {
        constructs = 0;
        moves = 0;
        copies = 0;
        destructs = 0;
    }

    zelvo::Int value = 0;

    Tracked() { ++constructs; }
    explicit Tracked(zelvo::Int v) : value(v) { ++constructs; }
    Tracked(Tracked&& other) noexcept : value(other.value)
    {
        other.value = -1;
        ++moves;
    }
    Tracked& operator=(const Tracked& other)
    {
        value = other.value;
        ++copies;
        return *this;
    }
    ~Tracked() { ++destructs; }
};

inline constinit zelvo::DataTypeImpl g_trackedType =
    zelvo::MakeNativeDataType<Tracked>(zelvo::Id::FromLiteral("net.zelvo.datatype.test.tracked"));
inline constinit zelvo::DataTypeImpl g_intType = zelvo::MakeNativeDataType<zelvo::Int>(zelvo::Id::FromLiteral("int64"));

} // namespace registrytest
