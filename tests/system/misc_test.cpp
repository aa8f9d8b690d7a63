// Small services: the preferred interface languages from the locale environment, the floating-point checks
// (a division by zero ending in SIGFPE), and the back-trace capture with its seam.
#include <gtest/gtest.h>

#include <cfloat>
#include <csignal>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <vector>
#include <xmmintrin.h>

#include "zelvo/floatingpoint.h"
#include "zelvo_test/environmentvalue.h"

using namespace zelvo;
using zelvotest::EnvironmentValue;

// Outside the anonymous namespace, so that the test binary exports it and dladdr can name it.
__attribute__((noinline)) UInt16 MiscTestCaptureHere(void** frames, Int count)
{
    UInt16 captured = PrivateCaptureStackBackTrace(0, Block<void*>(frames, count));
    asm volatile("" ::: "memory");
    return captured;
}

namespace
{

std::vector<std::string> Texts(const BaseArray<Id>& ids)
{
    std::vector<std::string> texts;
    for (const Id& id : ids)
        texts.push_back(std::string(id.GetText(), size_t(id.GetLength())));
    return texts;
}

TEST(PreferredLanguages, FollowTheEnvironment)
{
    struct Row
    {
        const char* language;
        const char* all;
        const char* messages;
        const char* lang;
        std::vector<std::string> expected;
    };
    const Row rows[] = {
        {nullptr, nullptr, nullptr, nullptr, {"en-US"}},
        {nullptr, nullptr, nullptr, "de_DE.UTF-8", {"de-DE"}},
        {"fr_FR:de_DE@euro:fr_FR", nullptr, nullptr, "en_GB.UTF-8", {"fr-FR", "de-DE", "en-GB"}},
        {"", "C", "POSIX", "C.UTF-8", {"en-US"}},
        {nullptr, "it_IT", "es_ES", "pt_BR", {"it-IT", "es-ES", "pt-BR"}},
        {"::", nullptr, nullptr, "nl", {"nl"}},
        {"de_DE:en", nullptr, nullptr, nullptr, {"de-DE", "en"}},
        {"POSIX:C", "", "", "", {"en-US"}},
    };
    for (const Row& row : rows)
    {
        EnvironmentValue language("LANGUAGE", row.language);
        EnvironmentValue all("LC_ALL", row.all);
        EnvironmentValue messages("LC_MESSAGES", row.messages);
        EnvironmentValue lang("LANG", row.lang);
        Result<BaseArray<Id>> languages = GetPreferredUiLanguages();
        ASSERT_TRUE(languages);
        EXPECT_EQ(Texts(languages.GetValue()), row.expected)
            << (row.language ? row.language : "-") << " / " << (row.lang ? row.lang : "-");
        ReleaseLanguageIds(languages.GetValue());
        EXPECT_TRUE(languages.GetValue().IsEmpty());
    }
}

TEST(PreferredLanguages, TheFallbackIsOneStaticId)
{
    EnvironmentValue language("LANGUAGE", nullptr);
    EnvironmentValue all("LC_ALL", "C");
    EnvironmentValue messages("LC_MESSAGES", nullptr);
    EnvironmentValue lang("LANG", nullptr);
    Result<BaseArray<Id>> languages = GetPreferredUiLanguages();
    ASSERT_TRUE(languages);
    ASSERT_EQ(languages.GetValue().GetCount(), 1);
    const Id& fallback = languages.GetValue()[0];
    EXPECT_FALSE(fallback.IsOwned());
    EXPECT_EQ(std::string(fallback.GetText(), size_t(fallback.GetLength())), "en-US");
    // Releasing the array frees nothing of it, and a second call gives the same text.
    const Char* text = fallback.GetText();
    ReleaseLanguageIds(languages.GetValue());
    Result<BaseArray<Id>> again = GetPreferredUiLanguages();
    ASSERT_TRUE(again);
    EXPECT_EQ(again.GetValue()[0].GetText(), text);
    ReleaseLanguageIds(again.GetValue());
}

TEST(PreferredLanguages, ALongListGivesEveryName)
{
    // Far more than 1,024 characters, with names longer than any small buffer.
    std::string list;
    std::vector<std::string> expected;
    for (int i = 0; i < 150; ++i)
    {
        const std::string name = "x" + std::to_string(i) + "_" + std::string(size_t(i % 90), 'Q');
        list += (i ? ":" : "") + name + ".UTF-8";
        std::string shown = name;
        shown[shown.find('_')] = '-';
        expected.push_back(shown);
    }
    ASSERT_GT(list.size(), 1024u);
    EnvironmentValue language("LANGUAGE", list.c_str());
    EnvironmentValue all("LC_ALL", nullptr);
    EnvironmentValue messages("LC_MESSAGES", nullptr);
    EnvironmentValue lang("LANG", nullptr);
    Result<BaseArray<Id>> languages = GetPreferredUiLanguages();
    ASSERT_TRUE(languages);
    EXPECT_EQ(Texts(languages.GetValue()), expected);
    ReleaseLanguageIds(languages.GetValue());
}

// The calling thread's floating-point state, put back when the scope ends.
class FloatingPointScope
{
public:
    FloatingPointScope() : _csr(_mm_getcsr()), _zero(g_checkFloatZeroDivide), _invalid(g_checkFloatInvalid),
                           _overflow(g_checkFloatOverflow)
    {
        asm volatile("fnstcw %0" : "=m"(_control));
    }
    ~FloatingPointScope()
    {
        g_checkFloatZeroDivide = _zero;
        g_checkFloatInvalid = _invalid;
        g_checkFloatOverflow = _overflow;
        asm volatile("fnclex");
        asm volatile("fldcw %0" : : "m"(_control));
        _mm_setcsr(_csr & ~0x3Fu);
    }

private:
    UInt32 _csr;
    UInt16 _control = 0;
    Bool _zero;
    Bool _invalid;
    Bool _overflow;
};

UInt16 X87Control()
{
    UInt16 control = 0;
    asm volatile("fnstcw %0" : "=m"(control));
    return control;
}

// The child's SIGFPE ends it with a code of its own, so that a sanitizer's handler does not stand in between.
[[noreturn]] void ExitOnSigfpe(int)
{
    std::_Exit(77);
}

TEST(FloatingPointChecksDeathTest, ADivisionByZeroEndsInSigfpe)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            struct sigaction action = {};
            action.sa_handler = &ExitOnSigfpe;
            sigaction(SIGFPE, &action, nullptr);
            g_checkFloatZeroDivide = true;
            g_checkFloatInvalid = false;
            g_checkFloatOverflow = false;
            _mm_setcsr(_mm_getcsr() | 0x1F80);
            if (SetFloatingPointChecks(true))
                std::_Exit(1); // the default masks had the checks off
            volatile Float64 big = DBL_MAX;
            volatile Float64 two = 2.0;
            volatile Float64 overflowed = big * two;
            if (overflowed != overflowed * 2) // infinity, not a trap
                std::_Exit(2);
            volatile Float64 one = 1.0;
            volatile Float64 zero = 0.0;
            volatile Float64 quotient = one / zero;
            (void)quotient;
            std::_Exit(3);
        },
        ::testing::ExitedWithCode(77), "");
}

TEST(FloatingPointChecks, MasksFollowTheVariables)
{
    FloatingPointScope scope;
    _mm_setcsr(_mm_getcsr() | 0x1F80);
    // A pending flag from a masked division is cleared.
    volatile Float64 one = 1.0;
    volatile Float64 zero = 0.0;
    volatile Float64 quotient = one / zero;
    (void)quotient;
    ASSERT_NE(_mm_getcsr() & 0x4u, 0u);
    g_checkFloatZeroDivide = false;
    g_checkFloatInvalid = false;
    g_checkFloatOverflow = false;
    EXPECT_FALSE(SetFloatingPointChecks(true));
    EXPECT_EQ(_mm_getcsr() & 0x3Fu, 0u);
    EXPECT_EQ(_mm_getcsr() & 0x1F80u, 0x1F80u); // nothing unmasked
    EXPECT_EQ(X87Control() & 0x3F, 0x3F);
    // All three on: their masks cleared in both words, the other masks kept.
    g_checkFloatZeroDivide = true;
    g_checkFloatInvalid = true;
    g_checkFloatOverflow = true;
    EXPECT_FALSE(SetFloatingPointChecks(true));
    EXPECT_EQ(_mm_getcsr() & 0x1F80u, 0x1F80u & ~0x680u);
    EXPECT_EQ(X87Control() & 0x3F, 0x3F & ~0xD);
    // Off again: true (all three were on), the three masked again.
    EXPECT_TRUE(SetFloatingPointChecks(false));
    EXPECT_EQ(_mm_getcsr() & 0x1F80u, 0x1F80u);
    EXPECT_EQ(X87Control() & 0x3F, 0x3F);
    EXPECT_FALSE(SetFloatingPointChecks(false));
    // Through the interface.
    EXPECT_FALSE(Misc::SetFloatingPointChecks(false));
}

Int g_givenCount = 0;
Int g_givenSkip = 0;

Int FiveFrames(Int skip, Block<void*> buffer)
{
    g_givenSkip = skip;
    g_givenCount = buffer.GetCount();
    Int count = buffer.GetCount() < 5 ? buffer.GetCount() : 5;
    for (Int i = 0; i < count; ++i)
        buffer[i] = reinterpret_cast<void*>(UIntPtr(0x1000 + i));
    return count;
}

TEST(BackTraces, FewerFramesThanSlotsEndWithZero)
{
    auto previous = g_captureFramesHook.exchange(&FiveFrames);
    void* frames[8];
    for (void*& frame : frames)
        frame = reinterpret_cast<void*>(UIntPtr(0xEE));
    EXPECT_EQ(PrivateCaptureStackBackTrace(0, Block<void*>(frames)), 5);
    EXPECT_EQ(g_givenSkip, 1); // its own frame
    EXPECT_EQ(frames[4], reinterpret_cast<void*>(UIntPtr(0x1004)));
    EXPECT_EQ(frames[5], nullptr);
    EXPECT_EQ(frames[6], reinterpret_cast<void*>(UIntPtr(0xEE)));
    // Exactly as many frames as slots: no terminator written past them.
    void* five[5];
    EXPECT_EQ(PrivateCaptureStackBackTrace(2, Block<void*>(five)), 5);
    EXPECT_EQ(g_givenSkip, 3);
    // The count is capped at 65535.
    std::vector<void*> many(70000);
    EXPECT_EQ(PrivateCaptureStackBackTrace(0, Block<void*>(many.data(), Int(many.size()))), 5);
    EXPECT_EQ(g_givenCount, 65535);
    EXPECT_EQ(PrivateCaptureStackBackTrace(0, Block<void*>()), 0);
    EXPECT_EQ(PrivateCaptureStackBackTrace(-1, Block<void*>(frames)), 0);
    g_captureFramesHook.store(previous);
}

TEST(BackTraces, TheFirstAddressLiesInTheCaller)
{
    void* frames[16] = {};
    const UInt16 captured = MiscTestCaptureHere(frames, 16);
    ASSERT_GE(captured, 2);
    Dl_info info{};
    ASSERT_NE(dladdr(static_cast<char*>(frames[0]) - 1, &info), 0);
    EXPECT_EQ(info.dli_saddr, reinterpret_cast<void*>(&MiscTestCaptureHere))
        << (info.dli_sname ? info.dli_sname : "(no name)");
}

} // namespace
