// The table of configuration variables: record layout, what each registration stores and returns, order,
// growth beyond the static part, and the null key.
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zelvo/configinit.h"
#include "zelvo/corehooks.h"

using namespace zelvo;

namespace
{

// Registers variables of several types in the process-wide configuration table and reads the
// records back by index. No test removes its entries, so the tests that check positions take
// GetConfigInitCount first and address their own entries relative to it. The registered variables
// are static because the table keeps their addresses after the test returns. CaptureWrite fills
// this list while it is installed as the write hook.
std::vector<std::string> g_lines;

void CaptureWrite(const Char* line, Int length, const Char*, Int, OUTPUT)
{
    // The text is copied by its length, so the copy does not depend on a terminating zero.
    g_lines.emplace_back(line, size_t(length));
}

} // namespace

TEST(ConfigInit, LayoutIsSevenWords)
{
    // Seven words of 8 bytes make 56. The 32-bit type sits at offset 32 and the next member at 40,
    // so it takes up a whole word too.
    EXPECT_EQ(sizeof(ConfigInit), 56u);
    EXPECT_EQ(offsetof(ConfigInit, key), 0u);
    EXPECT_EQ(offsetof(ConfigInit, help), 8u);
    EXPECT_EQ(offsetof(ConfigInit, category), 16u);
    EXPECT_EQ(offsetof(ConfigInit, value), 24u);
    EXPECT_EQ(offsetof(ConfigInit, type), 32u);
    EXPECT_EQ(offsetof(ConfigInit, firstRangeWord), 40u);
    EXPECT_EQ(offsetof(ConfigInit, secondRangeWord), 48u);
}

TEST(ConfigInit, EachTypeStoresReturnsAndAppends)
{
    Int before = GetConfigInitCount();

    // The variable starts as the opposite of its default, so the check below shows that the
    // registration really wrote to it.
    static Bool b = true;
    EXPECT_EQ(PrivateConfigInitBool("t_bool", &b, false, 1, "a bool"), false);
    EXPECT_FALSE(b);
    static Int i = 0;
    EXPECT_EQ(PrivateConfigInitInt("t_int", &i, 7, -3, 99, 2, "an int"), 7);
    EXPECT_EQ(i, 7);
    static Float f = 0;
    EXPECT_EQ(PrivateConfigInitFloat("t_float", &f, 0.5, -1.0, 2.0, 3, nullptr), 0.5);
    EXPECT_EQ(f, 0.5);
    static ConfigStringSlot s = nullptr;
    static const Char text8[] = "eight";
    static const Utf16Char text16[] = u"sixteen";
    // Unlike the numeric kinds, a string registration hands back null and leaves the slot null.
    // The default text is found only in the table record.
    EXPECT_EQ(PrivateConfigInitString("t_string", &s, text8, 4, "a string"), nullptr);
    EXPECT_EQ(s, nullptr);
    static ConfigStringSlot s16 = nullptr;
    // The type of the default text selects the overload: 8-bit text is recorded as type 3, UTF-16
    // text as type 4.
    EXPECT_EQ(PrivateConfigInitString("t_string16", &s16, text16, 0, "utf-16"), nullptr);
    EXPECT_EQ(s16, nullptr);

    ASSERT_EQ(GetConfigInitCount(), before + 5);
    struct Row
    {
        const char* key;
        void* value;
        Int32 type;
        Int32 category;
        const char* help;
    } rows[] = {
        {"t_bool", &b, 0, 1, "a bool"},        {"t_int", &i, 1, 2, "an int"},     {"t_float", &f, 2, 3, nullptr},
        {"t_string", &s, 3, 4, "a string"},    {"t_string16", &s16, 4, 0, "utf-16"},
    };
    for (Int n = 0; n < 5; ++n)
    {
        const ConfigInit* e = GetConfigInit(before + n);
        ASSERT_NE(e, nullptr) << rows[n].key;
        EXPECT_STREQ(e->key, rows[n].key);
        EXPECT_EQ(e->value, rows[n].value) << rows[n].key;
        EXPECT_EQ(e->type, rows[n].type) << rows[n].key;
        EXPECT_EQ(e->category, rows[n].category) << rows[n].key;
        if (rows[n].help)
            EXPECT_STREQ(e->help, rows[n].help);
        else
            EXPECT_EQ(e->help, nullptr);
    }
    // What follows the type depends on it: integer limits for type 1, floating-point limits for
    // type 2, and the default text for types 3 and 4. The texts are compared by address, so the
    // record must point at the caller's array.
    EXPECT_EQ(GetConfigInit(before + 1)->intMinimum, -3);
    EXPECT_EQ(GetConfigInit(before + 1)->intMaximum, 99);
    EXPECT_EQ(GetConfigInit(before + 2)->floatMinimum, -1.0);
    EXPECT_EQ(GetConfigInit(before + 2)->floatMaximum, 2.0);
    EXPECT_EQ(GetConfigInit(before + 3)->defaultText, text8);
    EXPECT_EQ(GetConfigInit(before + 4)->defaultTextUtf16, text16);
}

// More than the static part holds: nothing is lost and the order is kept.
TEST(ConfigInit, ThreeHundredRegistrationsKeptInOrder)
{
    static Int values[300];
    // The record keeps the key pointer itself, which is compared by address below. A fixed static
    // array never moves its strings; a growing vector could move them and leave earlier records
    // with stale pointers.
    static std::string keys[300];
    Int before = GetConfigInitCount();
    for (int n = 0; n < 300; ++n)
    {
        keys[n] = "t_many_" + std::to_string(n);
        // Each variable gets its own index as default, so a value stored in the wrong place would
        // show up.
        EXPECT_EQ(PrivateConfigInitInt(keys[n].c_str(), &values[n], n, 0, 1000, 1, "many"), n);
    }
    ASSERT_EQ(GetConfigInitCount(), before + 300);
    for (int n = 0; n < 300; ++n)
    {
        const ConfigInit* e = GetConfigInit(before + n);
        ASSERT_NE(e, nullptr) << n;
        EXPECT_EQ(e->key, keys[n].c_str()) << n;
        EXPECT_EQ(e->value, &values[n]) << n;
        EXPECT_EQ(values[n], n);
    }
    // Valid indices run from 0 to count - 1. The count itself and negative indices give null.
    EXPECT_EQ(GetConfigInit(GetConfigInitCount()), nullptr);
    EXPECT_EQ(GetConfigInit(-1), nullptr);
}

TEST(ConfigInit, SameKeyTwiceKeepsBoth)
{
    static Bool first = false, second = false;
    Int before = GetConfigInitCount();
    PrivateConfigInitBool("t_twice", &first, true, 0, "one");
    PrivateConfigInitBool("t_twice", &second, false, 0, "two");
    ASSERT_EQ(GetConfigInitCount(), before + 2);
    // Both records carry the same key, so only the variable's address tells them apart, and it
    // also proves their order.
    EXPECT_EQ(GetConfigInit(before)->value, &first);
    EXPECT_EQ(GetConfigInit(before + 1)->value, &second);
}

TEST(ConfigInit, NullKeyAssertsAndDoesNotAppend)
{
    // The hook is swapped so that the assertion's line lands in g_lines instead of on the console.
    auto previous = g_coreHooks.write.exchange(&CaptureWrite);
    g_lines.clear();
    static Int value = 0;
    Int before = GetConfigInitCount();
    // A null key stops only the append: the default is still stored and returned.
    EXPECT_EQ(PrivateConfigInitInt(nullptr, &value, 42, 0, 100, 1, "none"), 42);
    EXPECT_EQ(value, 42);
    // The hook is put back before the ASSERT below, which leaves the test at once on failure and
    // would otherwise leave CaptureWrite installed.
    g_coreHooks.write.store(previous);
    EXPECT_EQ(GetConfigInitCount(), before);
    ASSERT_EQ(g_lines.size(), 1u);
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // line is free to vary.
    EXPECT_EQ(g_lines[0].rfind("CRITICAL: Assertion failed: key", 0), 0u) << g_lines[0];
}

// A variable defined through the macro holds its default from static initialisation on.
ZELVO_CONFIG_INT(g_testMacroVariable, 17, 0, 100, 1, "defined by the macro");
TEST(ConfigInit, MacroDefinesAndRegisters)
{
    EXPECT_EQ(g_testMacroVariable, 17);
    Bool found = false;
    // The macro registers during static initialisation, so its position is not known and the whole
    // table is searched. Comparing the address as well rules out another variable with the same
    // key.
    for (Int n = 0; n < GetConfigInitCount(); ++n)
        found |= std::strcmp(GetConfigInit(n)->key, "g_testMacroVariable") == 0 &&
                 GetConfigInit(n)->value == &g_testMacroVariable;
    EXPECT_TRUE(found);
}
