// Core errors: the fallback records of null returns, the standard errors by code and their current-error
// holder, makers that never answer null when memory runs out, messages, counting and freeing, the release of
// objects that are not core records, the text form and StopOnError.
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "zelvo/corehooks.h"
#include "zelvo/errorbase.h"
#include "zelvo/output.h"
#include "zelvo/refcount.h"

using namespace zelvo;

namespace
{

// Drives the core error functions with allocation, freeing and output rerouted through the global
// hook table, so that a test can count blocks, recognise the last one freed and make memory run
// out on demand. The fixture resets the shared counters and installs its two hooks before a test
// and puts the defaults back after it, which is why tests compare absolute counts and not
// differences. Two helpers turn an error into its class id or text for the tables. A test that
// swaps a further hook restores it in its own body.
std::atomic<Int> g_allocs{0};
std::atomic<Int> g_frees{0};
// Only compared as an address and never read through, because the block is already gone when a
// test looks at it.
std::atomic<const void*> g_lastFreed{nullptr};
std::atomic<Bool> g_failAlloc{false};
std::vector<std::string> g_lines;
std::vector<OUTPUT> g_lineFlags;

// The call is counted before the failure switch is read, so a refused request counts too. A
// g_allocs of 0 therefore means that nobody even asked for memory.
void* CountingAlloc(Int size, Bool clear, const SourceLocation* location)
{
    g_allocs.fetch_add(1);
    if (g_failAlloc.load())
        return nullptr;
    return CoreHookDefaults::Alloc(size, clear, location);
}

void CountingFree(void* block)
{
    g_frees.fetch_add(1);
    g_lastFreed.store(block);
    CoreHookDefaults::Free(block);
}

void CaptureWrite(const Char* line, Int length, const Char*, Int, OUTPUT flags)
{
    g_lines.emplace_back(line, size_t(length));
    g_lineFlags.push_back(flags);
}

Bool NotAttached()
{
    return false;
}

class CoreErrors : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_allocs = 0;
        g_frees = 0;
        g_lastFreed = nullptr;
        g_failAlloc = false;
        g_lines.clear();
        g_lineFlags.clear();
        g_coreHooks.alloc.store(&CountingAlloc);
        g_coreHooks.free.store(&CountingFree);
    }
    void TearDown() override
    {
        ClearCurrentError();
        g_coreHooks.alloc.store(&CoreHookDefaults::Alloc);
        g_coreHooks.free.store(&CoreHookDefaults::Free);
    }
};

std::string ClassOf(const Error& error)
{
    return GetErrorClassId(error).GetText();
}

std::string TextOf(const Error& error, Bool withLocation = true)
{
    // The first call has no buffer and only asks for the length, which leaves out the closing
    // zero. For "Out of memory [parser.cpp(12)]" that is 30, so the second call offers 31 and its
    // zero lands on the string's own terminator.
    Int length = GetErrorText(error, nullptr, 0, withLocation);
    std::string text(size_t(length), '\0');
    GetErrorText(error, text.data(), length + 1, withLocation);
    return text;
}

} // namespace

TEST_F(CoreErrors, NullReturnErrorsAreFallbacks)
{
    struct Row
    {
        Int reason;
        const char* kind;
    };
    // Reasons 0 and 1 share the null pointer record, and numbers outside the known ones, negative
    // included, end at the unknown record instead of an empty error.
    Row rows[] = {{0, "net.zelvo.error.nullptr"},    {1, "net.zelvo.error.nullptr"},
                  {2, "net.zelvo.error.unresolved"}, {3, "net.zelvo.error.functionnotimplemented"},
                  {9, "net.zelvo.error.unknown"},    {-1, "net.zelvo.error.unknown"}};
    for (const Row& row : rows)
    {
        Error error = PrivateGetNullReturnError(row.reason);
        ASSERT_TRUE(error) << "reason " << row.reason;
        EXPECT_EQ(ClassOf(error), row.kind) << "reason " << row.reason;
        EXPECT_TRUE(IsFallbackError(error)) << "reason " << row.reason;
        EXPECT_EQ(error.GetObject(), PrivateGetNullReturnError(row.reason).GetObject()) << "reason " << row.reason;
    }
    // Holds for the whole loop, so a null return can be reported even when no memory is left.
    EXPECT_EQ(g_allocs.load(), 0);
}

TEST_F(CoreErrors, ErrorsOfTypeBecomeCurrent)
{
    struct Row
    {
        Int code;
        const char* kind;
    };
    Row rows[] = {{0, "net.zelvo.error.outofmemory"},
                  {1, "net.zelvo.error.nullptr"},
                  {2, "net.zelvo.error.illegalargument"},
                  {3, "net.zelvo.error.illegalstate"},
                  {4, "net.zelvo.error.functionnotimplemented"},
                  {5, "net.zelvo.error.unresolved"},
                  {99, "net.zelvo.error.unknown"}};
    for (const Row& row : rows)
    {
        SourceLocation location{"dir/place.cpp", 100 + row.code, nullptr};
        Error error = PrivateSetCurrentErrorOfType(location, row.code);
        ASSERT_TRUE(error) << "code " << row.code;
        EXPECT_FALSE(IsFallbackError(error)) << "code " << row.code;
        EXPECT_EQ(ClassOf(error), row.kind) << "code " << row.code;
        // Compares the pointers, not the characters: the error keeps the caller's file pointer, so
        // that text has to outlive the error.
        EXPECT_EQ(GetErrorLocation(error).file, location.file) << "code " << row.code;
        EXPECT_EQ(GetErrorLocation(error).GetLine(), 100 + row.code) << "code " << row.code;
        // A core record keeps the code for the known kinds as well, not just for the unknown one.
        EXPECT_EQ(GetErrorCode(error), row.code) << "code " << row.code;
        EXPECT_EQ(GetCurrentError().GetObject(), error.GetObject()) << "code " << row.code;
        // One reference here, one in the thread's holder.
        EXPECT_EQ(ReferenceCountWord(error.GetObject()), 32u) << "code " << row.code;
    }
}

TEST_F(CoreErrors, MakersAnswerTheFallbackWhenMemoryRunsOut)
{
    SourceLocation here = ZELVO_SOURCE_LOCATION;
    struct Row
    {
        const char* name;
        Error (*make)(const SourceLocation&);
        const char* kind;
        // Tells whether the maker also stores its error in the thread's holder. Here only the
        // PrivateSetCurrentErrorOfType rows do, and they store a fallback just like a new error.
        Bool current;
    };
    Row rows[] = {
        {"CreateOutOfMemoryError", &CreateOutOfMemoryError, "net.zelvo.error.outofmemory", false},
        {"CreateNullptrError", &CreateNullptrError, "net.zelvo.error.nullptr", false},
        {"CreateIllegalArgumentError", &CreateIllegalArgumentError, "net.zelvo.error.illegalargument", false},
        {"CreateFunctionNotImplementedError", &CreateFunctionNotImplementedError,
         "net.zelvo.error.functionnotimplemented", false},
        {"CreateUnexpectedError", &CreateUnexpectedError, "net.zelvo.error.unexpected", false},
        {"illegal state", [](const SourceLocation& l) { return CreateStandardError(CORE_ERROR::ILLEGAL_STATE, l); },
         "net.zelvo.error.illegalstate", false},
        {"shutdown", [](const SourceLocation& l) { return CreateStandardError(CORE_ERROR::SHUTDOWN, l); },
         "net.zelvo.error.shutdown", false},
        {"IllegalArgumentErrorWithMessage",
         [](const SourceLocation& l) { return IllegalArgumentErrorWithMessage(l, "m"); },
         "net.zelvo.error.illegalargument", false},
        {"UnexpectedErrorWithMessage", [](const SourceLocation& l) { return UnexpectedErrorWithMessage(l, "m"); },
         "net.zelvo.error.unexpected", false},
        {"NullptrError::Create", [](const SourceLocation& l) { return NullptrError::Create(l, "m"); },
         "net.zelvo.error.nullptr", false},
        {"code 0", [](const SourceLocation& l) { return PrivateSetCurrentErrorOfType(l, 0); },
         "net.zelvo.error.outofmemory", true},
        {"code 3", [](const SourceLocation& l) { return PrivateSetCurrentErrorOfType(l, 3); },
         "net.zelvo.error.illegalstate", true},
        {"code 5", [](const SourceLocation& l) { return PrivateSetCurrentErrorOfType(l, 5); },
         "net.zelvo.error.unresolved", true},
        {"code 99", [](const SourceLocation& l) { return PrivateSetCurrentErrorOfType(l, 99); },
         "net.zelvo.error.unknown", true},
    };
    for (Bool failing : {false, true})
    {
        for (const Row& row : rows)
        {
            // Empties the holder so that the last check sees only what this row's maker did,
            // whatever an earlier row left there.
            ClearCurrentError();
            g_failAlloc = failing;
            Error error = row.make(here);
            g_failAlloc = false;
            ASSERT_TRUE(error) << row.name << (failing ? ", failing" : "");
            EXPECT_EQ(IsFallbackError(error), failing) << row.name;
            EXPECT_EQ(ClassOf(error), row.kind) << row.name << (failing ? ", failing" : "");
            EXPECT_EQ(GetCurrentError() == error, row.current) << row.name << (failing ? ", failing" : "");
        }
    }
}

TEST_F(CoreErrors, MessagesAreKeptByteForByte)
{
    const Char* message = "Illegal argument: Condition x > 0 not fulfilled. ";
    SourceLocation here = ZELVO_SOURCE_LOCATION;
    Error error = IllegalArgumentErrorWithMessage(here, message);
    ASSERT_NE(GetErrorMessage(error), nullptr);
    // Addresses are compared here, the characters on the next line. The caller's buffer may
    // therefore go away once the maker returns.
    EXPECT_NE(GetErrorMessage(error), message) << "the message is copied";
    EXPECT_EQ(std::string(GetErrorMessage(error)), message);
    EXPECT_EQ(GetErrorLocation(error).GetLine(), here.GetLine());
    // No message is reported as null, not as an empty text, and the same goes for a null message
    // passed in below.
    EXPECT_EQ(GetErrorMessage(CreateIllegalArgumentError(here)), nullptr);
    EXPECT_EQ(GetErrorMessage(NullptrError::Create(here, "parent is nullptr.")), std::string("parent is nullptr."));
    EXPECT_EQ(GetErrorMessage(NullptrError::Create(here, nullptr)), nullptr);
}

TEST_F(CoreErrors, LastReleaseFreesFallbacksSurvive)
{
    Error error = CreateIllegalArgumentError(ZELVO_SOURCE_LOCATION);
    ErrorObject* object = error.GetObject();
    Error copy = error;
    EXPECT_EQ(ReferenceCountWord(object), 32u);
    // The count word drops from 32 to 16 and the block stays; releasing copy takes the last 16 and
    // frees it.
    error = nullptr;
    EXPECT_EQ(g_frees.load(), 0);
    copy = nullptr;
    EXPECT_EQ(g_frees.load(), 1);
    EXPECT_EQ(g_lastFreed.load(), object);

    ErrorObject* fallback = GetFallbackError(CORE_ERROR::NULLPTR);
    // A million matched pairs, then a thousand releases with no reference behind them. An ordinary
    // count would reach zero on the first surplus release; the fallback's word stays fixed and
    // nothing is freed.
    for (int i = 0; i < 1000000; ++i)
    {
        PrivateAddErrorReference(fallback);
        PrivateReleaseErrorReference(fallback);
    }
    for (int i = 0; i < 1000; ++i)
        PrivateReleaseErrorReference(fallback);
    EXPECT_EQ(ReferenceCountWord(fallback), FALLBACK_ERROR_COUNT_WORD);
    Error again = PrivateGetNullReturnError(0);
    EXPECT_EQ(again.GetObject(), fallback);
    EXPECT_EQ(ClassOf(again), "net.zelvo.error.nullptr");
    EXPECT_EQ(g_frees.load(), 1);
}

namespace
{
std::atomic<int> g_foreignReleases{0};
void CountForeignRelease(ErrorObject* error)
{
    g_foreignReleases.fetch_add(1);
    ErrorHookDefaults::ReleaseObject(error);
}
} // namespace

TEST_F(CoreErrors, OtherObjectsGoThroughTheReleaseHook)
{
    // An object of a later error model: a counted block whose first word is its own (here: a class pointer).
    static const int someClass = 0;
    auto* block = static_cast<const void**>(HookAlloc(32, true, nullptr));
    block[0] = &someClass;
    // The block starts with one reference, which Adopt takes over without adding another. That is
    // why the later copy brings the word to 32 and not to 48.
    SetReferenceCountWord(block, REFERENCE_ONE);
    g_errorHooks.releaseObject.store(&CountForeignRelease);
    {
        Error error = Error::Adopt(reinterpret_cast<ErrorObject*>(block));
        // Without a core record the accessors answer null, COUNT and an empty id, which callers
        // have to expect for objects from elsewhere.
        EXPECT_EQ(GetCoreErrorRecord(error), nullptr);
        EXPECT_EQ(GetErrorKind(error), CORE_ERROR::COUNT);
        EXPECT_TRUE(GetErrorClassId(error).IsEmpty());
        Error copy = error;
        EXPECT_EQ(ReferenceCountWord(block), 32u);
    }
    // Put back only after the inner scope has ended, so both releases run through the counting
    // hook: it is called per release, not just for the last one.
    g_errorHooks.releaseObject.store(&ErrorHookDefaults::ReleaseObject);
    EXPECT_EQ(g_foreignReleases.load(), 2);
    EXPECT_EQ(g_lastFreed.load(), block);
}

TEST_F(CoreErrors, CurrentErrorHolderKeepsOneReference)
{
    Error first = CreateIllegalArgumentError(ZELVO_SOURCE_LOCATION);
    ErrorObject* firstObject = first.GetObject();
    (void)SetCurrentError(first);
    EXPECT_EQ(ReferenceCountWord(firstObject), 32u);
    first = nullptr;
    (void)SetCurrentError(CreateUnexpectedError(ZELVO_SOURCE_LOCATION));
    EXPECT_EQ(g_lastFreed.load(), firstObject) << "the holder released the previous error";
    EXPECT_EQ(ClassOf(GetCurrentError()), "net.zelvo.error.unexpected");

    // Another thread has a holder of its own.
    std::string other;
    std::thread thread(
        [&]
        {
            // Reads before it sets: the main thread's error is not visible here, and the one set
            // next leaves the main thread's holder alone.
            other = GetCurrentError() ? "set" : "none";
            (void)PrivateSetCurrentErrorOfType(ZELVO_SOURCE_LOCATION, 1);
        });
    thread.join();
    EXPECT_EQ(other, "none");
    EXPECT_EQ(ClassOf(GetCurrentError()), "net.zelvo.error.unexpected");
}

TEST_F(CoreErrors, TextForms)
{
    SourceLocation at{"src/dir/parser.cpp", 12, nullptr};
    struct Row
    {
        Error error;
        const char* text;
    };
    // A message that already begins with its kind is not given the prefix again, while the second
    // row does get it. The two spaces in the first row are the message's own trailing space and
    // the separator. Only the file name of the path is printed, and an empty location prints no
    // bracket.
    Row rows[] = {
        {IllegalArgumentErrorWithMessage(at, "Illegal argument: Condition x > 0 not fulfilled. "),
         "Illegal argument: Condition x > 0 not fulfilled.  [parser.cpp(12)]"},
        {IllegalArgumentErrorWithMessage(at, "Only one thread is supported."),
         "Illegal argument: Only one thread is supported. [parser.cpp(12)]"},
        {CreateOutOfMemoryError(at), "Out of memory [parser.cpp(12)]"},
        {NullptrError::Create(SourceLocation{}, "parent is nullptr."), "Null pointer: parent is nullptr."},
        {PrivateGetNullReturnError(2), "Unresolved entity"},
        {PrivateGetNullReturnError(3), "Function not implemented"},
        {Error(), ""},
    };
    for (const Row& row : rows)
        EXPECT_EQ(TextOf(row.error), row.text) << row.text;
    // A short buffer gets the start of the text and a zero.
    Char small[8];
    // The answer is the full length, 30, though only seven characters and the zero fit in the
    // eight; a caller can tell from it that the text was cut.
    EXPECT_EQ(GetErrorText(rows[2].error, small, 8), Int(std::strlen(rows[2].text)));
    EXPECT_STREQ(small, "Out of ");
}

TEST_F(CoreErrors, StopOnErrorWritesOneCriticalLine)
{
    g_coreHooks.write.store(&CaptureWrite);
    g_coreHooks.debuggerAttached.store(&NotAttached);
    // The debugger answer is remembered, so a changed hook counts only after this reset; the same
    // holds when the default returns below.
    PrivateResetDebuggerAttachedRecord();
    SourceLocation at{"src/dir/parser.cpp", 12, nullptr};
    StopOnError(IllegalArgumentErrorWithMessage(at, "Illegal argument: Condition x > 0 not fulfilled. "));
    StopOnError(Error());
    // These 3000 characters must arrive in one piece, so the line may not be cut at some fixed
    // buffer size.
    std::string longMessage(3000, 'm');
    StopOnError(UnexpectedErrorWithMessage(at, longMessage.c_str()));
    // The hooks go back before the first ASSERT, which would leave the test early and skip the
    // restoring.
    g_coreHooks.write.store(&CoreHookDefaults::Write);
    g_coreHooks.debuggerAttached.store(&CoreHookDefaults::DebuggerAttached);
    PrivateResetDebuggerAttachedRecord();
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_EQ(g_lines[0], "CRITICAL: Illegal argument: Condition x > 0 not fulfilled.  [parser.cpp(12)]\n");
    EXPECT_EQ(g_lineFlags[0], OUTPUT::CRITICAL | OUTPUT::HEADER);
    EXPECT_EQ(g_lines[1], "CRITICAL: Unexpected error: " + longMessage + " [parser.cpp(12)]\n");
}
