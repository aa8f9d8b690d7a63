// What the error object suites share: the object system running for a suite, texts of strings and errors, a
// fake stack-trace resolver, and the "Error" options of a format statement.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "zelvo/errortypes.h"
#include "zelvo/objectsystem.h"
#include "zelvo/stacktrace.h"
#include "zelvo/stringconversion.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/outputcapture.h"

namespace errortest
{

// A suite whose tests run with the object system started (once for the suite).
class ObjectSystemSuite : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(zelvo::StartObjectSystem()); }
    static void TearDownTestSuite() { zelvo::ShutdownObjectSystem(); }
    void TearDown() override
    {
        zelvo::ClearCurrentError();
        zelvo::PrivateClearDebugError();
    }
};

inline std::string Text(const zelvo::String& text)
{
    zelvo::BaseArray<char> bytes;
    if (!text.GetCString(bytes))
        return "<no text>";
    return std::string(bytes.GetFirst() ? bytes.GetFirst() : "", size_t(bytes.GetCount()));
}

inline zelvo::String Str(const char* text)
{
    return zelvo::StringFromCString(text);
}

inline std::string TextOf(const zelvo::Error& error, const zelvo::FormatStatement* format = nullptr)
{
    return Text(zelvo::ErrorToString(error, format));
}

// A statement with one entry (key null: the entry without a key).
class Options
{
public:
    Options(const char* key, const char* value) { EXPECT_TRUE(zelvo::FormatStatement::Set(_statement, key, value)); }
    const zelvo::FormatStatement* Get() const { return &_statement; }

private:
    zelvo::FormatStatement _statement;
};

// The stack-trace resolver of the tests: address -> (first text, second text, displacement); unknown addresses
// resolve to nothing.
struct FakeFrame
{
    std::string first;
    std::string second;
    zelvo::Int displacement;
};
inline std::map<zelvo::UInt64, FakeFrame>& FakeFrames()
{
    static std::map<zelvo::UInt64, FakeFrame> frames;
    return frames;
}
inline zelvo::Bool FakeFindSymbol(zelvo::UInt address, zelvo::Block<zelvo::Char> first, zelvo::Block<zelvo::Char> second,
                                  zelvo::Int& displacement)
{
    auto found = FakeFrames().find(address);
    if (found == FakeFrames().end())
        return false;
    snprintf(first.GetFirst(), size_t(first.GetCount()), "%s", found->second.first.c_str());
    snprintf(second.GetFirst(), size_t(second.GetCount()), "%s", found->second.second.c_str());
    displacement = found->second.displacement;
    return true;
}

// Puts the fake resolver into the stack-trace interface's slot while it lives.
class FakeResolver
{
public:
    FakeResolver() : _previous(zelvo::detail::LoadSlot(zelvo::StackTraceInterface::_table.FindSymbol))
    {
        __atomic_store_n(&zelvo::StackTraceInterface::_table.FindSymbol, &FakeFindSymbol, __ATOMIC_RELEASE);
    }
    ~FakeResolver() { __atomic_store_n(&zelvo::StackTraceInterface::_table.FindSymbol, _previous, __ATOMIC_RELEASE); }
    FakeResolver(const FakeResolver&) = delete;
    FakeResolver& operator=(const FakeResolver&) = delete;

private:
    decltype(zelvo::StackTraceInterface::_table.FindSymbol) _previous;
};

// An error object of a class made for the test from the error object component, under the given id.
inline zelvo::Error ErrorOfNewClass(const char* classId, const zelvo::SourceLocation& location)
{
    zelvo::Id id{};
    EXPECT_TRUE(zelvo::Id::Init(id, classId, true));
    zelvo::Class cls = zelvo::Class::Adopt(zelvo::ClassImpl::Alloc(id, 0));
    zelvo::Id::ReleaseText(id);
    EXPECT_TRUE(cls);
    EXPECT_TRUE(zelvo::ClassImpl::AddComponent(cls.GetPointer(), &zelvo::g_errorObjectComponent));
    zelvo::Result<zelvo::ObjectRef> made = zelvo::ClassImpl::Create(cls.GetPointer());
    EXPECT_TRUE(made);
    if (!made)
        return zelvo::Error();
    zelvo::Error error = zelvo::Error::Adopt(static_cast<zelvo::ErrorObject*>(made.GetValue().Disconnect()));
    EXPECT_TRUE(zelvo::SetErrorLocation(error, location));
    return error;
}

} // namespace errortest
