// What the class tests share: the object system running for the whole executable, a class handle made for one
// test, calls through a class's tables, and captured diagnostic lines.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "classes_fixture.h"
#include "zelvo/objectbase.h"
#include "zelvo/objectsystem.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/objectsystemenvironment.h"
#include "zelvo_test/outputcapture.h"

namespace classestest
{

using CapturedOutput = zelvotest::OutputCapture;

// A new class of the kind, released when the handle goes.
inline zelvo::Class NewClass(const char* id, zelvo::CLASS_KIND kind = zelvo::CLASS_KIND::NORMAL)
{
    zelvo::Id classId{};
    static_cast<void>(zelvo::Id::Init(classId, id, true));
    zelvo::Class cls = zelvo::Class::Adopt(zelvo::ClassImpl::Alloc(classId, zelvo::Int32(kind)));
    zelvo::Id::ReleaseText(classId);
    return cls;
}

// Adds the components in order; false at the first failure.
inline ::testing::AssertionResult AddAll(const zelvo::Class& cls,
                                         std::initializer_list<zelvo::ComponentDefinition*> list)
{
    for (zelvo::ComponentDefinition* component : list)
    {
        zelvo::Result<void> added = zelvo::ClassImpl::AddComponent(cls.GetPointer(), component);
        if (!added)
            return ::testing::AssertionFailure()
                   << component->_id.GetText() << ": " << zelvo::GetErrorMessage(added.GetError());
    }
    return ::testing::AssertionSuccess();
}

inline std::string MessageOf(const zelvo::Error& error)
{
    const char* message = zelvo::GetErrorMessage(error);
    return message ? message : "";
}

template <typename T> std::string MessageOf(const zelvo::Result<T>& result)
{
    return result ? std::string() : MessageOf(result.GetError());
}

// I.m through the object's class table.
inline zelvo::Int CallM(const void* object, zelvo::Int argument)
{
    const zelvo::MethodEntry* entry =
        zelvo::GetObjectMethodEntry(object, classesfixture::TestI::_declaration, classesfixture::TestI::m);
    return ::zelvo::MethodFunction<classesfixture::TestI::mFn>(*entry)(
        static_cast<const char*>(object) + entry->adjustment, argument);
}

inline std::string TextOf(const zelvo::String& text)
{
    zelvo::BaseArray<char> bytes;
    if (!text.GetCString(bytes))
        return "<no text>";
    return std::string(bytes.GetFirst(), size_t(bytes.GetCount()));
}

} // namespace classestest
