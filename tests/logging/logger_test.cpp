// Loggers: the routing of a write by audience, the results of empty, disabled and failing loggers, the debug
// line, the entries (add, remove, remove by class, copies), the notify observables and the announcement of new
// loggers.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <thread>

#include "loggertest_support.h"
#include "zelvo/datetime.h"
#include "zelvo/errorhelpers.h"
#include "zelvo/errortypes.h"
#include "zelvo/registrybase.h"
#include "zelvo/string.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/startedobjectsystem.h"

using namespace zelvo;
using loggertest::LinesOf;
using loggertest::Written;

namespace
{

// Builds loggers from recording types, writes to them and compares what each entry received, its
// text and its meta flags, with tables of expected rows. The recordings are shared by the whole
// process and keyed by object address, so the fixture clears them before each test and sets the
// debug switch and clock hook back afterwards. Tests of the debug line also replace the worker
// index hook and restore it themselves. The fixed location here gives those lines their
// "logger_impl.cpp:L693", the path cut down to the file name.
const SourceLocation HERE{"/src/kernel/logger_impl.cpp", 693, nullptr};

String Str(const char* text)
{
    return StringFromCString(text);
}

// 2026-12-12 17:18:12 local time, whatever the zone: the local fields made into seconds by mktime.
Int64 FixedNow()
{
    // tm counts years from 1900 and months from 0, so 2026 is stored as 126 and December as 11.
    // The -1 in tm_isdst lets mktime work out whether daylight saving applies; a fixed value could
    // shift the hour in some zones.
    std::tm local{};
    local.tm_year = 2026 - 1900;
    local.tm_mon = 11;
    local.tm_mday = 12;
    local.tm_hour = 17;
    local.tm_min = 18;
    local.tm_sec = 12;
    local.tm_isdst = -1;
    return Int64(std::mktime(&local));
}

// Replaces the worker index hook, and shows up as "T3" in the expected debug lines.
Int WorkerThree()
{
    return 3;
}

// Fixture whose loggers write into the shared recordings. An entry's index is its place in the
// audience list given to MakeLogger, which is how the tests address entries through TypeAt.
class LoggerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_started.Ok());
        std::lock_guard<std::mutex> guard(loggertest::GetRecordings().mutex);
        // Failures are cleared along with the lines: both maps use object addresses as keys, and a
        // later object at the same address would otherwise inherit the error.
        loggertest::GetRecordings().lines.clear();
        loggertest::GetRecordings().failures.clear();
    }
    void TearDown() override
    {
        // Runs even when an assertion ends a test early, so a later test does not get debug lines
        // or the fixed clock.
        g_debugLogger = false;
        g_timeNowHook.store(nullptr);
    }

    // A new logger with recording entries of the audiences given, in order.
    LoggerRef MakeLogger(std::initializer_list<TARGETAUDIENCE> audiences)
    {
        Result<LoggerRef> made = LoggerRef::Create();
        // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile
        // in a function that returns one.
        EXPECT_TRUE(made);
        LoggerRef logger = made.GetValue();
        for (TARGETAUDIENCE audience : audiences)
            EXPECT_TRUE(logger.AddLoggerType(audience, loggertest::RecorderClass()));
        // A new object may take the place of one an earlier logger freed.
        std::lock_guard<std::mutex> guard(loggertest::GetRecordings().mutex);
        for (const LoggerEntry& entry : logger.GetLoggerTypes())
            loggertest::GetRecordings().lines.erase(entry.type.GetPointer());
        return logger;
    }
    static LoggerTypeRef TypeAt(const LoggerRef& logger, Int index) { return logger.GetLoggerTypes()[index].type; }
    // Makes each later write to this type return the error and record nothing, until SetUp clears
    // the map. The key is the object's address, the same one RecorderWrite looks up.
    static void Fail(const LoggerTypeRef& type, const Error& error)
    {
        std::lock_guard<std::mutex> guard(loggertest::GetRecordings().mutex);
        loggertest::GetRecordings().failures[type.GetPointer()] = error;
    }

    zelvotest::Started _started;
};

TEST_F(LoggerTest, AWriteReachesTheEntriesOfItsAudience)
{
    // Entry 3 combines two audiences, and one in common with the write is enough: the DEBUGGER
    // write reaches entries 0, 1 and 3, the USERS write entries 0 and 2, and the ALL write all
    // four.
    LoggerRef logger = MakeLogger({TARGETAUDIENCE::ALL, TARGETAUDIENCE::DEBUGGER, TARGETAUDIENCE::USERS,
                                   TARGETAUDIENCE::DEVELOPERS | TARGETAUDIENCE::DEBUGGER});
    EXPECT_EQ(logger.GetName().GetLength(), Int(std::strlen("<Unnamed Logger>")));
    EXPECT_TRUE(logger.IsEnabled());
    ASSERT_TRUE(logger.Write(TARGETAUDIENCE::DEBUGGER, Str("d"), HERE));
    ASSERT_TRUE(logger.Write(TARGETAUDIENCE::USERS, Str("u"), HERE, WRITEMETA::WARNING));
    ASSERT_TRUE(logger.Write(TARGETAUDIENCE::ALL, Str("a"), HERE, WRITEMETA::NONEWLINE));
    struct Row
    {
        // The texts are in the order of the writes. "d" and "u" gain a line break, while "a" was
        // written with NONEWLINE and stays bare.
        Int entry;
        std::vector<std::string> texts;
    } rows[] = {{0, {"d\n", "u\n", "a"}}, {1, {"d\n", "a"}}, {2, {"u\n", "a"}}, {3, {"d\n", "a"}}};
    for (const Row& row : rows)
    {
        std::vector<std::string> texts;
        for (const Written& line : LinesOf(TypeAt(logger, row.entry)))
            texts.push_back(line.text);
        EXPECT_EQ(texts, row.texts) << "entry " << row.entry;
    }
    EXPECT_EQ(LinesOf(TypeAt(logger, 2))[0].meta, WRITEMETA::WARNING);
}

TEST_F(LoggerTest, EmptyDisabledAndFailingLoggersAnswerErrors)
{
    LoggerRef empty = MakeLogger({});
    ExpectError(empty.Write(TARGETAUDIENCE::ALL, Str("x"), HERE), CORE_ERROR::UNKNOWN,
                "no logger outputs available added");
    // The lack of entries is reported ahead of the disabled state, so disabling an empty logger
    // leaves its message unchanged.
    empty.Enable(false);
    EXPECT_FALSE(empty.IsEnabled());
    ExpectError(empty.Write(TARGETAUDIENCE::ALL, Str("x"), HERE), CORE_ERROR::UNKNOWN,
                "no logger outputs available added");
    LoggerRef disabled = MakeLogger({TARGETAUDIENCE::ALL});
    disabled.Enable(false);
    ExpectError(disabled.Write(TARGETAUDIENCE::ALL, Str("x"), HERE), CORE_ERROR::UNKNOWN, "logger is disabled");
    EXPECT_TRUE(LinesOf(TypeAt(disabled, 0)).empty());

    // Entries 0 and 2 fail and entry 1 between them does not, which shows that a failure does not
    // end the walk over the entries.
    LoggerRef failing = MakeLogger({TARGETAUDIENCE::ALL, TARGETAUDIENCE::ALL, TARGETAUDIENCE::ALL});
    Error first = IllegalArgumentErrorWithMessage(HERE, "first");
    Error second = IllegalArgumentErrorWithMessage(HERE, "second");
    Fail(TypeAt(failing, 0), first);
    Fail(TypeAt(failing, 2), second);
    Result<void> written = failing.Write(TARGETAUDIENCE::ALL, Str("x"), HERE);
    ASSERT_FALSE(written);
    const Error& aggregated = written.GetError();
    ASSERT_EQ(AggregatedError::GetCount(aggregated), 2);
    // Comparing the error objects, not their texts, shows that the original errors are kept, in
    // entry order.
    EXPECT_EQ(AggregatedError::GetError(aggregated, 0).GetObject(), first.GetObject());
    EXPECT_EQ(AggregatedError::GetError(aggregated, 1).GetObject(), second.GetObject());
    // The entry between the failing ones still received its line.
    EXPECT_EQ(LinesOf(TypeAt(failing, 1)).size(), 1u);
}

TEST_F(LoggerTest, AddLoggerTypeRefusesBadClassesAndFailedInits)
{
    LoggerRef logger = MakeLogger({});
    ExpectError(logger.AddLoggerType(TARGETAUDIENCE::ALL, nullptr), CORE_ERROR::NULLPTR, nullptr);
    ExpectError(logger.AddLoggerType(TARGETAUDIENCE::ALL, loggertest::NotALoggerTypeClass()),
                CORE_ERROR::ILLEGAL_ARGUMENT, "Object doesn't implement net.zelvo.interface.loggertype.");
    Error refused = IllegalArgumentErrorWithMessage(HERE, "init refused");
    // Captures refused by reference, which is fine as long as init is used only while this test's
    // locals live.
    LoggerTypeInitFunction init([&](const LoggerTypeRef&) -> Result<void> { return refused; });
    Result<void> added = logger.AddLoggerType(TARGETAUDIENCE::ALL, loggertest::RecorderClass(), init);
    ASSERT_FALSE(added);
    // The init function's error comes back as the same object, not wrapped in another, and the
    // type it refused is not listed.
    EXPECT_EQ(added.GetError().GetObject(), refused.GetObject());
    EXPECT_EQ(logger.GetLoggerTypes().GetCount(), 0);
    // The init function configures the new type before it is added.
    LoggerTypeInitFunction configure([](const LoggerTypeRef& type) -> Result<void>
                                     { return SetLoggerTypeSetting(type, LOGGERTYPEFLAGS_MAXLINEBUFFER, Int32(7)); });
    ASSERT_TRUE(logger.AddLoggerType(TARGETAUDIENCE::ALL, loggertest::RecorderClass(), configure));
    // The default of 1000 differs from the stored 7, so the result can only come from the setting.
    EXPECT_EQ(GetLoggerTypeSetting(TypeAt(logger, 0), LOGGERTYPEFLAGS_MAXLINEBUFFER, Int32(1000)), 7);
}

TEST_F(LoggerTest, SettingsGiveTheirDefaultsWhenMissingOrOfAnotherType)
{
    LoggerRef logger = MakeLogger({TARGETAUDIENCE::ALL});
    LoggerTypeRef type = TypeAt(logger, 0);
    // The defaults mix true and false, so a getter that ignored its default and answered a
    // constant would fail on some row.
    struct Row
    {
        const char* name;
        TypedAttribute<Bool> setting;
        Bool defaultValue;
    } rows[] = {{"alwaysflush", LOGGERTYPEFLAGS_ALWAYSFLUSH, true},
                {"reusestream", LOGGERTYPEFLAGS_REUSESTREAM, false},
                {"enqueuewrite", LOGGERTYPEFLAGS_ENQUEUEWRITE, true},
                {"debug", LOGGERTYPEFLAGS_DEBUG, false}};
    for (const Row& row : rows)
        EXPECT_EQ(GetLoggerTypeSetting(type, row.setting, row.defaultValue), row.defaultValue) << row.name;
    EXPECT_EQ(GetLoggerTypeSetting(type, LOGGERTYPEFLAGS_MAXFILEBUFFER, Int32(4)), 4);
    // A value of another data type under the line count's key is no Int32: the default.
    Result<Data> key = MakeAttributeKey(g_loggerTypeFlagMaxLineBuffer);
    ASSERT_TRUE(key);
    Data other;
    // Puts a SourceLocation under a key that is read as Int32 below. The getter has to notice the
    // data type and fall back to 1000 instead of misreading the value.
    ASSERT_TRUE(SetDataValue<SourceLocation>(other, HERE));
    ASSERT_TRUE(type.GetSettings().SetData(key.GetValue(), other));
    EXPECT_EQ(GetLoggerTypeSetting(type, LOGGERTYPEFLAGS_MAXLINEBUFFER, Int32(1000)), 1000);
    // A typed set replaces the value of the wrong type, after which the getter gives 2 and no
    // longer the default.
    ASSERT_TRUE(SetLoggerTypeSetting(type, LOGGERTYPEFLAGS_MAXLINEBUFFER, Int32(2)));
    EXPECT_EQ(GetLoggerTypeSetting(type, LOGGERTYPEFLAGS_MAXLINEBUFFER, Int32(1000)), 2);
}

TEST_F(LoggerTest, TheDebugLineShowsPlaceThreadTimeAndLineBreaks)
{
    g_timeNowHook.store(&FixedNow);
    // exchange returns the hook that was set before, which is put back at the end; TearDown does
    // not touch this one.
    auto previous = g_loggerHooks.workerThreadIndex.exchange(&WorkerThree);
    struct Row
    {
        const char* name;
        const char* text;
        WRITEMETA meta;
        // Each line break in the text is shown as a mark and then made: "a\nb" becomes "a<LF>\nb",
        // and the break added for DEFAULT gives the last "<LF>\n". A carriage return is replaced
        // by its mark, so "x\r\n" ends in "<CR><LF>\n". An empty text with NONEWLINE ends right
        // after the three spaces.
        const char* line;
    } rows[] = {
        {"two lines", "a\nb", WRITEMETA::DEFAULT, "logger_impl.cpp:L693:T3:(2026-12-12 17:18:12):   a<LF>\nb<LF>\n"},
        {"CR LF, no newline", "x\r\n", WRITEMETA::NONEWLINE,
         "logger_impl.cpp:L693:T3:(2026-12-12 17:18:12):   x<CR><LF>\n"},
        {"empty, no newline", "", WRITEMETA::NONEWLINE, "logger_impl.cpp:L693:T3:(2026-12-12 17:18:12):   "},
        {"empty", "", WRITEMETA::DEFAULT, "logger_impl.cpp:L693:T3:(2026-12-12 17:18:12):   <LF>\n"},
    };
    // The global switch turns the debug form on for every entry, without a setting on the type.
    g_debugLogger = true;
    for (const Row& row : rows)
    {
        LoggerRef logger = MakeLogger({TARGETAUDIENCE::ALL});
        ASSERT_TRUE(logger.Write(TARGETAUDIENCE::ALL, Str(row.text), HERE, row.meta)) << row.name;
        std::vector<Written> lines = LinesOf(TypeAt(logger, 0));
        ASSERT_EQ(lines.size(), 1u) << row.name;
        EXPECT_EQ(lines[0].text, row.line) << row.name;
        // The flag is removed in debug form, also for the two rows that were written with it.
        EXPECT_FALSE(HasAny(lines[0].meta, WRITEMETA::NONEWLINE)) << row.name;
    }
    g_debugLogger = false;
    g_loggerHooks.workerThreadIndex.store(previous);
}

TEST_F(LoggerTest, TheDebugSettingOfOneEntryChangesItsLineAndTheMetaOfTheLaterOnes)
{
    g_timeNowHook.store(&FixedNow);
    auto previous = g_loggerHooks.workerThreadIndex.exchange(&WorkerThree);
    LoggerRef logger = MakeLogger({TARGETAUDIENCE::ALL, TARGETAUDIENCE::ALL, TARGETAUDIENCE::ALL});
    // Only the middle entry has the setting, so the rows show what it does to the entry before it,
    // to itself and to the one after it.
    ASSERT_TRUE(SetLoggerTypeSetting(TypeAt(logger, 1), LOGGERTYPEFLAGS_DEBUG, true));
    ASSERT_TRUE(logger.Write(TARGETAUDIENCE::ALL, Str("t"), HERE, WRITEMETA::NONEWLINE | WRITEMETA::WARNING));
    struct Row
    {
        Int entry;
        const char* text;
        // Entry 0 is written before the flag is dropped and sees both flags. Entry 1 drops
        // NONEWLINE, and entry 2 gets the reduced meta but still the plain text "t". The debug
        // line of entry 1 ends in a real line break with no <LF> mark, because the text itself has
        // none.
        WRITEMETA meta;
    } rows[] = {{0, "t", WRITEMETA::NONEWLINE | WRITEMETA::WARNING},
                {1, "logger_impl.cpp:L693:T3:(2026-12-12 17:18:12):   t\n", WRITEMETA::WARNING},
                {2, "t", WRITEMETA::WARNING}};
    for (const Row& row : rows)
    {
        std::vector<Written> lines = LinesOf(TypeAt(logger, row.entry));
        ASSERT_EQ(lines.size(), 1u) << "entry " << row.entry;
        EXPECT_EQ(lines[0].text, row.text) << "entry " << row.entry;
        EXPECT_EQ(lines[0].meta, row.meta) << "entry " << row.entry;
    }
    g_loggerHooks.workerThreadIndex.store(previous);
}

TEST_F(LoggerTest, EntriesAreRemovedByObjectAndByClass)
{
    LoggerRef logger = MakeLogger({TARGETAUDIENCE::ALL, TARGETAUDIENCE::USERS});
    // These handles keep the objects reachable after their entries are removed, so the later
    // checks can still use them.
    LoggerTypeRef first = TypeAt(logger, 0);
    LoggerTypeRef second = TypeAt(logger, 1);
    // The same type added again at the end.
    ASSERT_TRUE(logger.AddLoggerType(TARGETAUDIENCE::DEBUGGER, loggertest::RecorderClass()));
    LoggerTypeRef third = TypeAt(logger, 2);
    ASSERT_TRUE(SetLoggerTypeSetting(first, LOGGERTYPEFLAGS_DEBUG, true));
    // A copy is passed because RemoveLoggerType empties the handle it is given, and first is
    // needed again below.
    LoggerTypeRef removed = first;
    ASSERT_TRUE(logger.RemoveLoggerType(removed));
    EXPECT_FALSE(removed);
    // The type was reset: its settings are gone.
    EXPECT_FALSE(GetLoggerTypeSetting(first, LOGGERTYPEFLAGS_DEBUG, false));
    BaseArray<LoggerEntry> entries = logger.GetLoggerTypes();
    ASSERT_EQ(entries.GetCount(), 2);
    // The remaining entries move up and keep their order: second goes from index 1 to 0, third
    // from 2 to 1.
    EXPECT_TRUE(entries[0].type == second);
    EXPECT_EQ(entries[0].audience, TARGETAUDIENCE::USERS);
    EXPECT_TRUE(entries[1].type == third);
    // A type that is not listed is still reset and released.
    LoggerTypeRef stranger = first;
    ASSERT_TRUE(logger.RemoveLoggerType(stranger));
    EXPECT_FALSE(stranger);
    EXPECT_EQ(logger.GetLoggerTypes().GetCount(), 2);
    // By class: every instance of exactly the class goes.
    ASSERT_TRUE(logger.RemoveLoggerTypes(loggertest::NotALoggerTypeClass()));
    EXPECT_EQ(logger.GetLoggerTypes().GetCount(), 2);
    ASSERT_TRUE(logger.RemoveLoggerTypes(loggertest::RecorderClass()));
    EXPECT_EQ(logger.GetLoggerTypes().GetCount(), 0);
}

TEST_F(LoggerTest, RemovingATypeAddedTwiceRemovesTheFirstEntryOnly)
{
    LoggerRef logger = MakeLogger({TARGETAUDIENCE::ALL});
    LoggerTypeRef type = TypeAt(logger, 0);
    ASSERT_TRUE(logger.AddLoggerType(TARGETAUDIENCE::USERS, loggertest::RecorderClass(),
                                     LoggerTypeInitFunction([](const LoggerTypeRef&) -> Result<void> { return OK; })));
    // The second entry holds the same object as the first.
    LoggerImpl* record = logger.GetPointer();
    // AddLoggerType takes a class, not an object, so two entries with one object are put into the
    // record by hand. The record's lock is held while its entry array is exchanged.
    record->lock.Lock();
    BaseArray<LoggerEntry> twice;
    ASSERT_TRUE(twice.Append(LoggerEntry{type, TARGETAUDIENCE::ALL}));
    ASSERT_TRUE(twice.Append(LoggerEntry{type, TARGETAUDIENCE::USERS}));
    Result<CowArrayRef<LoggerEntry>> replaced = CowArrayRef<LoggerEntry>::Create(std::move(twice));
    ASSERT_TRUE(replaced);
    // After the swap, replaced holds the former entries and releases them when the test ends.
    std::swap(record->entries, replaced.GetValue());
    record->lock.Unlock();
    LoggerTypeRef handle = type;
    ASSERT_TRUE(logger.RemoveLoggerType(handle));
    BaseArray<LoggerEntry> entries = logger.GetLoggerTypes();
    ASSERT_EQ(entries.GetCount(), 1);
    EXPECT_TRUE(entries[0].type == type);
    // The audiences tell the two entries apart: USERS is left, so the first one, with ALL, was
    // removed.
    EXPECT_EQ(entries[0].audience, TARGETAUDIENCE::USERS);
}

TEST_F(LoggerTest, NotifyObservablesAreMadeOnDemandAndSeeEveryLine)
{
    LoggerRef logger = MakeLogger({TARGETAUDIENCE::ALL});
    LoggerTypeRef type = TypeAt(logger, 0);
    // With false the call only looks and does not create, so a type nobody has observed answers an
    // empty reference.
    EXPECT_FALSE(type.ObservableLoggerNotify(false));
    ObservableRef made = type.ObservableLoggerNotify(true);
    ASSERT_TRUE(made);
    // Both forms now give the same record, so the observable is created once per type.
    EXPECT_EQ(type.ObservableLoggerNotify(false).GetRecord(), made.GetRecord());
    EXPECT_EQ(type.ObservableLoggerNotify(true).GetRecord(), made.GetRecord());
    std::vector<std::string> seen;
    ASSERT_TRUE(made.ConnectTyped<LoggerNotification>(
        [&](const LoggerNotification& notification) -> Result<void>
        {
            BaseArray<Char> bytes;
            (void)notification.text->GetCString(bytes);
            // The array is taken in full, with no terminator to drop. Text, meta and audience are
            // joined by slashes into one comparable string.
            seen.push_back(std::string(bytes.GetFirst(), size_t(bytes.GetCount())) + "/" +
                           std::to_string(int(notification.meta)) + "/" + std::to_string(int(notification.audience)));
            return OK;
        }));
    ASSERT_TRUE(logger.Write(TARGETAUDIENCE::USERS, Str("n"), HERE, WRITEMETA::CRITICAL));
    // The line arrives with its break added: "n\n", then 4 for CRITICAL and 8 for USERS.
    EXPECT_EQ(seen, std::vector<std::string>{"n\n/4/8"});
    // The observer refers to seen, which is destroyed before made and type, so it is disconnected
    // first.
    made.PrivateDisconnectAll();
}

TEST_F(LoggerTest, NewLoggersAreAnnouncedOnTheMainThreadAndOnlyOnce)
{
    // This observable belongs to the interface, not to one logger, and outlives this test's
    // locals.
    ObservableRef observable = LoggerInterface::ObservableLoggerNew(true);
    ASSERT_TRUE(observable);
    EXPECT_EQ(LoggerInterface::ObservableLoggerNew(false).GetRecord(), observable.GetRecord());
    std::vector<LoggerImpl*> told;
    ASSERT_TRUE(observable.ConnectTyped<LoggerRef>(
        [&](const LoggerRef& logger) -> Result<void>
        {
            told.push_back(logger.GetPointer());
            return OK;
        }));
    // Creating a logger announces nothing: told holds a single pointer after AddNewLogger, though
    // it was connected before this line.
    LoggerRef logger = MakeLogger({TARGETAUDIENCE::ALL});
    const Id id = Id::FromLiteral("net.zelvo.test.logger");
    Result<void> added = LoggerInterface::AddNewLogger(id, logger, nullptr);
    // The error's text is fetched only for the message of the assertion, so that a failure says
    // why.
    Char text[512] = {};
    if (!added)
        (void)GetErrorText(added.GetError(), text, Int(sizeof(text)));
    ASSERT_TRUE(added) << text;
    EXPECT_EQ(told, std::vector<LoggerImpl*>{logger.GetPointer()});
    // The registry holds a LoggerRef under the id; the cast relies on the data type passed to the
    // lookup.
    auto* stored = static_cast<const LoggerRef*>(RegistryImpl::FindEntryValue(
        RegistryImpl::Find(Id::FromLiteral("net.zelvo.core.registry.loggers")), id, &GetLoggerRefDataType()));
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->GetPointer(), logger.GetPointer());
    LoggerRef other = MakeLogger({});
    ExpectError(LoggerInterface::AddNewLogger(id, other, nullptr), CORE_ERROR::ILLEGAL_ARGUMENT,
                "There already exists a registry entry with identifier net.zelvo.test.logger.");
    // A refused id is not announced, so the count stays 1 for the duplicate and for the empty id
    // below.
    EXPECT_EQ(told.size(), 1u);
    Result<void> empty = LoggerInterface::AddNewLogger(Id(), other, nullptr);
    EXPECT_FALSE(empty);
    EXPECT_EQ(told.size(), 1u);
    (void)RegistryImpl::EraseEntry(RegistryImpl::Find(Id::FromLiteral("net.zelvo.core.registry.loggers")), id);
    // The observer refers to told, a local, so it must be gone before the test returns.
    observable.PrivateDisconnectAll();
}

} // namespace
