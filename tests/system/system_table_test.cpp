// The System table: its 40 slots in order, the epoch slot, the filler and the binding of a table by name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "zelvo/configinit.h"
#include "zelvo/rcu.h"
#include "zelvo/system.h"
#include "zelvo/timevalue.h"

using namespace zelvo;

namespace
{

// The position of a name in this list is the slot number it must have in the table. The tests
// below reach slots by number as well as by name, so inserting or moving a name here states a
// change of the table's layout, not just of its spelling.
const char* const SLOT_NAMES[] = {
    "_ConsoleOutput",
    "GetConsoleOutputType",
    "Alloc",
    "AllocClear",
    "Realloc",
    "Free",
    "AddEpochObserver",
    "GetAllocSize",
    "MemoryDiagnostics",
    "MemoryAddObserver",
    "SetMemoryAllocationThreshold",
    "GetCustomTimer",
    "GetConfigurationCount",
    "GetConfiguration",
    "ConfigurationRegister",
    "GetCriticalLog",
    "GetDefinitionCount",
    "GetVirtualInterfaceReference",
    "FindDefinition",
    "SetDebugErrorObserver",
    "ResetDebugErrorObserver",
    "SetCurrentError",
    "SetCurrentErrorMove",
    "GetLastError",
    "SetDebugError",
    "GetDebugError",
    "PrivateGetInternedId",
    "PrivateFreeInternedId",
    "PrivateShowSynchronizedHashMapDiagnostics",
    "GetPreferencesPathSuffix",
    "GetApplicationId",
    "SetApplicationType",
    "PrivateInitExternalDependency",
    "PrivateResetExternalDependency",
    "PrivateGetUniqueHashCode",
    "PrivateHasherInitialize",
    "PrivateHasherCombine",
    "PrivateHasherCombineHash",
    "PrivateHasherFinalize",
    "PrivateFreeWithDestructor",
};

} // namespace

TEST(SystemTable, FortySlotsInTheirOrder)
{
    // Both sizes are asserted before the loop, because the loop runs to METHOD_COUNT and indexes
    // SLOT_NAMES with it. With a shorter list it would read past the array's end.
    ASSERT_EQ(System::METHOD_COUNT, 40);
    ASSERT_EQ(std::size(SLOT_NAMES), 40u);
    for (Int i = 0; i < System::METHOD_COUNT; ++i)
        EXPECT_STREQ(System::_methodDescriptors[i].name, SLOT_NAMES[i]) << "slot " << i;
    // The descriptors have one entry beyond the 40 slots, and its null name marks the end of the
    // list.
    EXPECT_EQ(System::_methodDescriptors[40].name, nullptr);
}

TEST(SystemTable, TheEpochSlotIsTheRcuFunctionItself)
{
    // The pointer type is written out rather than deduced, so the test also stops compiling if the
    // slot's signature no longer fits an epoch observer's registration.
    void (*slot)(void*, RCUObserverCallback) = System::_table.AddEpochObserver;
    EXPECT_EQ(slot, &RCUImpl::AddObserver);
    EXPECT_EQ(RCUInterface::_table.AddObserver, slot) << "one function serves both interfaces";
}

TEST(SystemTable, TheFillerWritesTheKernelFunctions)
{
    // Starting from a zeroed table matters: a slot the filler skips stays null, and the loop at
    // the end then reports it by its number.
    System::MTable filled{};
    FillKernelSystemTable(filled);
    EXPECT_EQ(std::memcmp(&filled, &System::_table, sizeof(filled)), 0) << "the bound table is the kernel's";
    EXPECT_EQ(filled.Alloc, &SystemImpl::Alloc);
    EXPECT_EQ(filled.SetCurrentErrorMove, &SystemImpl::SetCurrentErrorMove);
    EXPECT_EQ(filled.PrivateHasherCombineHash, &SystemImpl::PrivateHasherCombineHash);
    // The table is read as a plain row of pointer-sized words, one for each slot, which lets the
    // loop check slots that are not named here.
    const void* const* words = reinterpret_cast<const void* const*>(&filled);
    for (Int i = 0; i < System::METHOD_COUNT; ++i)
        EXPECT_NE(words[i], nullptr) << "slot " << i;
}

// A module's table lists the names in another order: every name still finds the interface's slot of that name.
TEST(SystemTable, AShuffledNameListBindsByName)
{
    MethodName names[40];
    // The parsed names carry a length next to the text pointer, and the lookups and messages below
    // go by that length instead of expecting a terminator.
    ASSERT_EQ(ParseMethodNames(System::_record, names, 40).GetValue(), 40);
    MethodSlot sorted[40];
    // Sorting reorders the entries for the search, but a lookup still has to answer the index the
    // name had before the sort, which is its slot in the interface.
    SortMethodSlots(names, 40, sorted);

    std::vector<Int> order(40);
    // For i = 0, 1, 2, 3 this gives 5, 22, 39, 16, so neighbouring lookups land far apart while
    // each slot is still asked for once.
    for (Int i = 0; i < 40; ++i)
        order[size_t(i)] = (i * 17 + 5) % 40; // a fixed permutation (17 and 40 are coprime)
    for (Int i : order)
    {
        const MethodName& name = names[i];
        EXPECT_EQ(FindMethodSlot(sorted, 40, name.text, name.length), i) << std::string(name.text, size_t(name.length));
    }
    // These 18 characters are the start of "SetCurrentErrorMove" and extend "SetCurrentError".
    // Both are real slots, so a search that accepted a prefix in either direction would answer one
    // of them instead of -1.
    EXPECT_EQ(FindMethodSlot(sorted, 40, "SetCurrentErrorMov", 18), -1);
}

TEST(SystemTable, SmallSlots)
{
    EXPECT_STREQ(System::GetPreferencesPathSuffix(), "");
    EXPECT_EQ(System::GetApplicationId().GetLength(), 0) << "empty until the application sets it";
    SetApplicationId(Id::FromLiteral("net.zelvo.test.app"));
    EXPECT_TRUE(System::GetApplicationId() == Id::FromLiteral("net.zelvo.test.app"));
    // The id is set for the whole process, so it is emptied again; otherwise the check for length
    // 0 above would fail on a repeated run.
    SetApplicationId(Id{});
    System::SetApplicationType("beta");
    EXPECT_STREQ(GetApplicationType().text, "beta");
    // The name has 37 characters and the stored text keeps the first 31, ending in "thir".
    System::SetApplicationType("a-variant-name-longer-than-thirty-one");
    EXPECT_STREQ(GetApplicationType().text, "a-variant-name-longer-than-thir");
    System::SetApplicationType(nullptr);
    EXPECT_STREQ(GetApplicationType().text, "");
    Float64 first = System::GetCustomTimer();
    Float64 second = System::GetCustomTimer();
    // Two readings may fall on the same tick, so equal values are accepted; only going backwards
    // fails.
    EXPECT_GE(second, first);
    EXPECT_GE(TimeValue::GetCurrent()._value, second) << "the time value reads the timer slot";
    EXPECT_EQ(System::PrivateGetUniqueHashCode("", 0), (UniqueHash{0, 0}));
    EXPECT_EQ(ComputeUniqueHash("abc", 3), DefaultUniqueHash("abc", 3));
}

TEST(SystemTable, ConfigurationSlotsListTheTableSortedByKey)
{
    Int count = System::GetConfigurationCount();
    // Without a lower bound the order check below would pass on an empty table without comparing
    // anything.
    ASSERT_GT(count, 10);
    ConfigInit previous{};
    for (Int i = 0; i < count; ++i)
    {
        ConfigInit entry{};
        ASSERT_TRUE(System::GetConfiguration(i, entry));
        if (i > 0)
        {
            // Equal neighbours are allowed, so the order is by key but the keys are not required
            // to be unique here. The first entry is skipped because previous has no key yet.
            EXPECT_LE(std::strcmp(previous.key, entry.key), 0) << entry.key;
        }
        previous = entry;
    }
    ConfigInit entry{};
    // The valid indices are 0 to count - 1; the one just past the end and a negative one are both
    // refused.
    EXPECT_FALSE(System::GetConfiguration(count, entry));
    EXPECT_FALSE(System::GetConfiguration(-1, entry));

    // Static because the registered entry keeps this address and nothing here removes the entry,
    // so the variable has to outlive the test.
    static Bool value = false;
    ConfigInit added{};
    added.key = "g_systemTableTestAdded";
    added.help = "a test entry";
    added.value = &value;
    added.type = Int32(CONFIGURATION_TYPE::BOOL);
    ASSERT_TRUE(System::ConfigurationRegister(added));
    EXPECT_EQ(System::GetConfigurationCount(), count + 1);
    Bool found = false;
    // The table now has count + 1 entries, hence the inclusive bound. All are searched because the
    // new one need not be last, and comparing the value address as well as the key proves it is
    // this entry.
    for (Int i = 0; i <= count; ++i)
    {
        ASSERT_TRUE(System::GetConfiguration(i, entry));
        found = found || (std::strcmp(entry.key, "g_systemTableTestAdded") == 0 && entry.value == &value);
    }
    EXPECT_TRUE(found);
}

TEST(SystemTable, ConsoleVariablesWithTheirDefaults)
{
    struct Row
    {
        const char* key;
        Int32 type;
        Int32 category;
        const char* help; // null: not compared
    };
    const Row rows[] = {
        {"g_ctrlCTerminates", 0, 0, "Terminates the commandline application when ctrl-C is pressed"},
        {"g_showSynchronizedHashMapDiagnostics", 0, 1,
         "Shows diagnostics for synchronized hash maps during Reset() to detect overload."},
        {"g_consoleEncoding", 1, 1, "start python interactive console (only if no debugger is present)"},
        {"g_consoleWaitOnEnd", 0, 1, "Waits in the console if the program ends and no application mode was set."},
        {"g_checkFloatZeroDivide", 0, 1, "enable/disable checks for divide by zero"},
        {"g_checkFloatInvalid", 0, 1, "enable/disable checks for invalid floating point numbers"},
        {"g_checkFloatOverflow", 0, 1, "enable/disable checks for floating point overflows"},
        {"g_diagnostic", 0, 0, nullptr},
        {"g_warning", 0, 0, nullptr},
        {"g_critical", 0, 0, nullptr},
        {"g_disableConsoleOutput", 0, 0, "enable/disable all kind of console output"},
        {"g_console", 0, 0, "enable/disable console (Windows only and only if no debugger is present)"},
        {"g_consoleDebugger", 0, 0, "enable console even when debugger is present (Windows only)"},
    };
    for (const Row& row : rows)
    {
        const ConfigInit* found = nullptr;
        // The search stops at the first entry with the key. The assertion after it ends the test
        // before a missing entry could be dereferenced.
        for (Int i = 0; i < GetConfigInitCount() && !found; ++i)
        {
            if (std::strcmp(GetConfigInit(i)->key, row.key) == 0)
                found = GetConfigInit(i);
        }
        ASSERT_NE(found, nullptr) << row.key;
        EXPECT_EQ(found->type, row.type) << row.key;
        EXPECT_EQ(found->category, row.category) << row.key;
        if (row.help)
        {
            EXPECT_STREQ(found->help, row.help) << row.key;
        }
    }
    EXPECT_FALSE(g_ctrlCTerminates);
    EXPECT_FALSE(g_showSynchronizedHashMapDiagnostics);
    // The entry's minimum is 0, as checked at the end, yet the default is -1: the range is not
    // applied to the default value.
    EXPECT_EQ(g_consoleEncoding, -1) << "below its range, as given";
    EXPECT_TRUE(g_consoleWaitOnEnd);
    EXPECT_FALSE(g_disableConsoleOutput);
    EXPECT_TRUE(g_console);
    EXPECT_FALSE(g_consoleDebugger);
    EXPECT_FALSE(g_diagnostic);
    EXPECT_TRUE(g_warning);
    EXPECT_TRUE(g_critical);
    const ConfigInit* encoding = nullptr;
    for (Int i = 0; i < GetConfigInitCount(); ++i)
    {
        if (std::strcmp(GetConfigInit(i)->key, "g_consoleEncoding") == 0)
            encoding = GetConfigInit(i);
    }
    ASSERT_NE(encoding, nullptr);
    EXPECT_EQ(encoding->intMinimum, 0);
    EXPECT_EQ(encoding->intMaximum, 100000);
}
