// Records of the built-in operation sets for the tests (static, with count words in front), a recording describer,
// and the texts of Strings.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../datatype_support.h"
#include "builtintypes_p.h"
#include "zelvo/datatype.h"
#include "zelvo_test/stringtext.h"

namespace builtintest
{

// A static record under id with the layout given and the operations of set.
inline datatypetest::Held Builtin(const char* id, zelvo::Int size, zelvo::Int alignment,
                                  void (*set)(zelvo::DataTypeImpl&), zelvo::VALUEKIND kind = zelvo::VALUEKIND::NONE)
{
    using namespace zelvo;
    DataTypeImpl record{};
    EXPECT_TRUE(Id::Init(record._id, id, false));
    record._size = size;
    record._alignment = alignment;
    record._valueKind = kind;
    record._flags = DataTypeImpl::FLAG_STATIC;
    set(record);
    return datatypetest::Hold(std::move(record));
}

inline std::string Text(const zelvo::String& text)
{
    return zelvotest::Utf8(text);
}

inline std::string ValueText(const zelvo::DataTypeImpl& type, const void* value,
                             const zelvo::FormatStatement* format = nullptr)
{
    return Text(type._toString(&type, value, format));
}

// The members a DescribeIO reported, while it lives.
class RecordingDescriber
{
public:
    struct Element
    {
        std::string name;
        const zelvo::DataTypeImpl* type;
        zelvo::Int offset;
        zelvo::Int flags;
    };

    RecordingDescriber()
        : _previous(zelvo::g_dataTypeHooks.describeElement.exchange(&Describe, std::memory_order_acq_rel))
    {
        Elements().clear();
    }
    ~RecordingDescriber() { zelvo::g_dataTypeHooks.describeElement.store(_previous, std::memory_order_release); }
    RecordingDescriber(const RecordingDescriber&) = delete;
    RecordingDescriber& operator=(const RecordingDescriber&) = delete;

    static std::vector<Element>& Elements()
    {
        static std::vector<Element> elements;
        return elements;
    }

private:
    static zelvo::Result<void> Describe(void*, const zelvo::Char* name, const zelvo::DataType& type, zelvo::Int offset,
                                        zelvo::Int flags)
    {
        Elements().push_back(Element{name, type.GetPointer(), offset, flags});
        return zelvo::OK;
    }

    zelvo::DataTypeHooks::DescribeElementFn _previous;
};

} // namespace builtintest
