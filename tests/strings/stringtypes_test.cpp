// The interface data types of the String and CString implementations: their records and registration, the value
// operations (equality, natural order with its code-point tie-break, text, hashes, new instances), Data values
// held through a reference type to them, and the registration unit of the string implementations.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zelvo/datatype.h"
#include "zelvo/objectsystem.h"
#include "zelvo/refcount.h"
#include "zelvo/registration.h"
#include "zelvo/string.h"
#include "zelvo/unicodeutils.h"
#include "zelvo_test/outputcapture.h"
#include "zelvo_test/startedobjectsystem.h"
#include "zelvo_test/stringtext.h"

using namespace zelvo;
using zelvotest::CodePoints;
using zelvotest::CompareResultName;
using zelvotest::Reversed;
using zelvotest::Started;

namespace
{

using Text32 = std::u32string;

// A string of the characters, stored at least at width.
String Make(const Text32& text, Int width = 1)
{
    String s;
    if (!text.empty())
    {
        EXPECT_TRUE(s.Append(text.data(), Int(text.size())));
    }
    if (s.GetCharacterWidth() < width)
    {
        // A wide character widens the record; erasing it again keeps the width.
        EXPECT_TRUE(s.Append(width == 4 ? U'\U0001F600' : U'\u0100'));
        EXPECT_TRUE(s.Erase(-2, -2));
    }
    EXPECT_GE(s.GetCharacterWidth(), width);
    return s;
}

CString MakeC(const std::string& bytes)
{
    Result<CString> made = CString::FromBytes(bytes.data(), Int(bytes.size()));
    EXPECT_TRUE(made);
    return made ? std::move(made).GetValue() : CString();
}

std::string Utf8(const Text32& text)
{
    std::string bytes;
    for (char32_t c : text)
    {
        if (c < 0x80)
            bytes += char(c);
        else if (c < 0x800)
        {
            bytes += char(0xC0 | (c >> 6));
            bytes += char(0x80 | (c & 0x3F));
        }
        else
        {
            bytes += char(0xE0 | (c >> 12));
            bytes += char(0x80 | ((c >> 6) & 0x3F));
            bytes += char(0x80 | (c & 0x3F));
        }
    }
    return bytes;
}

const DataTypeImpl* StringType()
{
    return static_cast<const DataTypeImpl*>(g_xstringImplementation._staticDataType);
}

const DataTypeImpl* CStringType()
{
    return static_cast<const DataTypeImpl*>(g_cstringImplementation._staticDataType);
}

// The value of an interface type is the implementation block itself.
const void* ValueOf(const String& s)
{
    return s.GetHeldImpl();
}

const void* ValueOf(const CString& s)
{
    return s.GetHeldImpl();
}

template <typename Handle> Bool IsEqual(const DataTypeImpl* type, const Handle& a, const Handle& b)
{
    return type->_isEqual(type, ValueOf(a), ValueOf(b), EQUALITY::SHALLOW);
}

template <typename Handle> COMPARERESULT Compare(const DataTypeImpl* type, const Handle& a, const Handle& b)
{
    return type->_compare(type, ValueOf(a), ValueOf(b));
}

class StringTypes : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(_started.Ok()); }
    Started _started;
};

// A handle type whose values are String or CString handles; its operations are those of the interface type the
// handles point at, as a reference type's are.
template <typename Handle> struct ReferenceType
{
    static inline const DataTypeImpl* element = nullptr;

    static const void* Target(const void* value) { return static_cast<const Handle*>(value)->GetHeldImpl(); }

    static DataTypeImpl Make(const DataTypeImpl* interfaceType)
    {
        element = interfaceType;
        DataTypeImpl record = MakeNativeDataType<Handle>(Id::FromLiteral("zelvotest.stringreference"));
        record._valueKind = record._valueKind | VALUEKIND::ORDERED;
        record._elementType = DataType(interfaceType);
        record._isEqual = [](const DataTypeImpl*, const void* a, const void* b, EQUALITY equality) -> Bool
        { return element->_isEqual(element, Target(a), Target(b), equality); };
        record._compare = [](const DataTypeImpl*, const void* a, const void* b) -> COMPARERESULT
        { return element->_compare(element, Target(a), Target(b)); };
        record._getHashCode = [](const DataTypeImpl*, const void* value) -> UInt
        { return element->_getHashCode(element, Target(value)); };
        record._getUniqueHashCode = [](const DataTypeImpl*, const void* value) -> UniqueHash
        { return element->_getUniqueHashCode(element, Target(value)); };
        record._toString = [](const DataTypeImpl*, const void* value, const FormatStatement* format) -> String
        { return element->_toString(element, Target(value), format); };
        return record;
    }
};

UInt HashOf(const Data& data)
{
    const DataTypeImpl* type = data.GetType().GetPointer();
    return type->_getHashCode(type, data.GetValueAddress());
}

} // namespace

// Before the object system starts, the static records read "uninitialized" and the makers are wired in.
TEST(StringTypeRecords, UninitializedBeforeTheFirstStart)
{
    ASSERT_NE(StringType(), nullptr);
    ASSERT_NE(CStringType(), nullptr);
    EXPECT_NE(g_xstringImplementation._makeDataType, nullptr);
    EXPECT_NE(g_cstringImplementation._makeDataType, nullptr);
    if (GetObjectSystemState() == Int32(OBJECT_SYSTEM_STATE::STOPPED) && StringType()->_size == 0)
    {
        EXPECT_STREQ(StringType()->_id.GetText(), "uninitialized");
        EXPECT_STREQ(CStringType()->_id.GetText(), "uninitialized");
        EXPECT_EQ(UInt64(StringType()->_valueKind), 0u);
    }
}

// The makers fill both records and enter them under the interface ids; a second start enters them again.
TEST(StringTypeRecords, FilledAndRegisteredAtEachStart)
{
    for (int round = 0; round < 2; ++round)
    {
        Started started;
        ASSERT_TRUE(started.Ok()) << "round " << round;
        struct Row
        {
            const DataTypeImpl* type;
            const char* id;
        };
        const Row rows[] = {{StringType(), "net.zelvo.interface.string"},
                            {CStringType(), "net.zelvo.interface.cstring"}};
        for (const Row& row : rows)
        {
            SCOPED_TRACE(row.id);
            const DataTypeImpl& type = *row.type;
            EXPECT_STREQ(type._id.GetText(), row.id);
            EXPECT_EQ(type._size, 1);
            EXPECT_EQ(type._alignment, 1);
            EXPECT_EQ(UInt64(type._valueKind), 0x2001400000800u);
            EXPECT_TRUE(type.IsStatic());
            EXPECT_EQ(type._typeArgs, nullptr);
            EXPECT_EQ(type._defaultValue, nullptr);
            EXPECT_TRUE(type._underlyingType.IsNull());
            EXPECT_TRUE(type._elementType.IsNull());
            EXPECT_EQ(type._conversions._count, 0);
            EXPECT_EQ(type._construct, &DataTypeImpl::UnimplementedConstruct);
            EXPECT_EQ(type._copyFrom, &DataTypeImpl::UnimplementedCopyFrom);
            EXPECT_EQ(type._addInstanceReference, &DataTypeImpl::DefaultAddInstanceReference);
            EXPECT_EQ(type._initData, &DataTypeImpl::DefaultInitData);
            EXPECT_TRUE(type._describeIO(&type, nullptr));

            Id id;
            ASSERT_TRUE(Id::Init(id, row.id, false));
            Result<DataType> found = GetDataType(id);
            ASSERT_TRUE(found);
            EXPECT_EQ(found.GetValue().GetPointer(), &type) << "round " << round;
        }
    }
}

// The table: natural order for «item2» and «item10», case-sensitive equality, two empty strings (null and
// an empty record) equal.
TEST_F(StringTypes, StringOrderAndEquality)
{
    const DataTypeImpl* type = StringType();
    struct Row
    {
        Text32 a;
        Text32 b;
        COMPARERESULT order;
        bool equal;
    };
    const Row rows[] = {
        {U"item2", U"item10", COMPARERESULT::LESS, false},
        {U"item10", U"item2", COMPARERESULT::GREATER, false},
        {U"a", U"A", COMPARERESULT::GREATER, false},
        {U"a", U"a", COMPARERESULT::EQUAL, true},
        {U"abc", U"abd", COMPARERESULT::LESS, false},
        {U"a7", U"a10", COMPARERESULT::LESS, false}, // numbers first, although '7' > '1'
        {U"x\u00e9y", U"x\u00e9y", COMPARERESULT::EQUAL, true},
    };
    for (const Row& row : rows)
    {
        String a = Make(row.a);
        String b = Make(row.b);
        std::string trace = Utf8(row.a) + " / " + Utf8(row.b);
        EXPECT_EQ(CompareResultName(Compare(type, a, b)), std::string(CompareResultName(row.order))) << trace;
        EXPECT_EQ(IsEqual(type, a, b), row.equal) << trace;
    }

    String null;
    String emptyRecord = Make(U"x");
    ASSERT_TRUE(emptyRecord.Erase(0, -2));
    ASSERT_NE(emptyRecord.GetHeldImpl(), nullptr);
    EXPECT_TRUE(IsEqual(type, null, emptyRecord));
    EXPECT_TRUE(IsEqual(type, null, null));
    EXPECT_EQ(Compare(type, null, emptyRecord), COMPARERESULT::EQUAL);
    EXPECT_EQ(Compare(type, null, Make(U"a")), COMPARERESULT::LESS);
}

// The natural order calls these pairs equal although they differ; the type's Compare breaks the tie by code
// points, so that it is EQUAL exactly when IsEqual holds, and stays antisymmetric. Equal characters stored at
// different widths are equal in both.
TEST_F(StringTypes, CompareIsEqualExactlyWhenIsEqualHolds)
{
    const DataTypeImpl* type = StringType();
    struct Row
    {
        Text32 a;
        Int aWidth;
        Text32 b;
        Int bWidth;
        COMPARERESULT order;
    };
    const Row rows[] = {
        {U"a007", 1, U"a7", 1, COMPARERESULT::LESS},             // '0' < '7'
        {U"a07b", 1, U"a7b", 1, COMPARERESULT::LESS},            //
        {U"\u00e9", 1, U"e\u0301", 2, COMPARERESULT::GREATER},   // U+00E9 > 'e'
        {U"x\u00e9", 1, U"xe\u0301", 2, COMPARERESULT::GREATER}, //
        {U"a\u00e9b", 1, U"a\u00e9b", 2, COMPARERESULT::EQUAL},  // widths 1 and 2
        {U"a\u00e9b", 2, U"a\u00e9b", 4, COMPARERESULT::EQUAL},  // widths 2 and 4
        {U"item10", 4, U"item10", 1, COMPARERESULT::EQUAL},      //
    };
    for (const Row& row : rows)
    {
        String a = Make(row.a, row.aWidth);
        String b = Make(row.b, row.bWidth);
        std::string trace = Utf8(row.a) + " / " + Utf8(row.b);
        if (row.order != COMPARERESULT::EQUAL)
        {
            EXPECT_EQ(CompareResultName(a.ComparePart(b, CompareMode::CHARACTERS_NUMBERS)), std::string("EQUAL"))
                << trace << ": the natural order alone does not tell them apart";
        }
        COMPARERESULT order = Compare(type, a, b);
        EXPECT_EQ(CompareResultName(order), std::string(CompareResultName(row.order))) << trace;
        EXPECT_EQ(CompareResultName(Compare(type, b, a)), std::string(CompareResultName(Reversed(row.order)))) << trace;
        EXPECT_EQ(IsEqual(type, a, b), order == COMPARERESULT::EQUAL) << trace;
        if (order == COMPARERESULT::EQUAL)
        {
            EXPECT_EQ(type->_getHashCode(type, ValueOf(a)), type->_getHashCode(type, ValueOf(b))) << trace;
            EXPECT_EQ(type->_getUniqueHashCode(type, ValueOf(a)), type->_getUniqueHashCode(type, ValueOf(b))) << trace;
        }
    }
}

// CString keeps its own rule: byte-wise equality, natural order of the bytes.
TEST_F(StringTypes, CStringOrderAndEquality)
{
    const DataTypeImpl* type = CStringType();
    struct Row
    {
        std::string a;
        std::string b;
        COMPARERESULT order;
        bool equal;
    };
    const Row rows[] = {
        {"item2", "item10", COMPARERESULT::LESS, false},
        {"a", "A", COMPARERESULT::GREATER, false},
        {"a007", "a7", COMPARERESULT::GREATER, false},
        {"abc", "abc", COMPARERESULT::EQUAL, true},
        {"", "", COMPARERESULT::EQUAL, true},
    };
    for (const Row& row : rows)
    {
        CString a = MakeC(row.a);
        CString b = MakeC(row.b);
        EXPECT_EQ(CompareResultName(Compare(type, a, b)), std::string(CompareResultName(row.order)))
            << row.a << " / " << row.b;
        EXPECT_EQ(IsEqual(type, a, b), row.equal) << row.a << " / " << row.b;
    }
    CString x = MakeC("xyz");
    CString y = MakeC("xyz");
    EXPECT_EQ(type->_getHashCode(type, ValueOf(x)), type->_getHashCode(type, ValueOf(y)));
    EXPECT_EQ(type->_getUniqueHashCode(type, ValueOf(x)), type->_getUniqueHashCode(type, ValueOf(y)));
    EXPECT_EQ(type->_getHashCode(type, ValueOf(x)), x.GetHashCode());
}

// The text of a String value is that string (one more reference to the same record); of a CString value the
// String decoded from its bytes as UTF-8.
TEST_F(StringTypes, ToString)
{
    String text = Make(U"item10");
    const XStringImpl* record = text.GetHeldImpl();
    UInt64 before = ReferenceCountWord(record);
    {
        String same = StringType()->_toString(StringType(), record, nullptr);
        EXPECT_EQ(same.GetHeldImpl(), record);
        EXPECT_EQ(ReferenceCountWord(record), before + REFERENCE_ONE);
    }
    EXPECT_EQ(ReferenceCountWord(record), before);
    EXPECT_EQ(StringType()->_toString(StringType(), nullptr, nullptr).GetLength(), 0);

    CString bytes = MakeC("\xC3\xA9");
    String decoded = CStringType()->_toString(CStringType(), ValueOf(bytes), nullptr);
    EXPECT_EQ(CodePoints(decoded), U"\u00e9");
    EXPECT_EQ(CodePoints(CStringType()->_toString(CStringType(), ValueOf(MakeC("ab")), nullptr)), U"ab");
}

// After the start hook a null CString is the empty string to every operation, the type's included.
TEST_F(StringTypes, ANullCStringIsTheEmptyString)
{
    const DataTypeImpl* type = CStringType();
    const CStringImpl* empty = CStringImpl::GetEmpty();
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(CStringImpl::OrEmpty(nullptr), empty);
    EXPECT_GE(ReferenceCountWord(empty), REFERENCE_ONE) << "the registration holds a reference";
    EXPECT_EQ(CStringInterface::GetLength(nullptr), 0);
    EXPECT_EQ(CStringInterface::GetInternalData(nullptr).GetCount(), 0);

    CString null;
    CString emptyBytes = MakeC("");
    CString abc = MakeC("abc");
    EXPECT_TRUE(IsEqual(type, null, emptyBytes));
    EXPECT_EQ(Compare(type, null, emptyBytes), COMPARERESULT::EQUAL);
    EXPECT_EQ(Compare(type, null, abc), COMPARERESULT::LESS);
    EXPECT_EQ(Compare(type, abc, null), COMPARERESULT::GREATER);
    EXPECT_EQ(type->_getHashCode(type, nullptr), type->_getHashCode(type, ValueOf(emptyBytes)));
    EXPECT_EQ(type->_toString(type, nullptr, nullptr).GetLength(), 0);
}

// NewInstance makes an empty block with one reference; ReleaseInstance frees it with the last one.
TEST_F(StringTypes, NewAndReleasedInstances)
{
    for (const DataTypeImpl* type : {StringType(), CStringType()})
    {
        SCOPED_TRACE(type->_id.GetText());
        Result<void*> made = type->_newInstance(type);
        ASSERT_TRUE(made);
        void* instance = made.GetValue();
        ASSERT_NE(instance, nullptr);
        EXPECT_EQ(ReferenceCountWord(instance), REFERENCE_ONE);
        type->_addInstanceReference(type, instance);
        EXPECT_EQ(ReferenceCountWord(instance), 2 * REFERENCE_ONE);
        type->_releaseInstance(type, instance);
        EXPECT_EQ(ReferenceCountWord(instance), REFERENCE_ONE);
        type->_releaseInstance(type, instance); // frees it: the sanitizer builds see a leak or a double free
    }
    String s = StringType()->_toString(StringType(), nullptr, nullptr);
    EXPECT_EQ(s.GetLength(), 0);
}

// An interface type is abstract: no Data holds one of its own values.
TEST_F(StringTypes, NoDataOfTheInterfaceTypeItself)
{
    Data data;
    Result<void> made = Data::Init(data, DataType(StringType()));
    EXPECT_FALSE(made);
    EXPECT_TRUE(data.IsEmpty());
}

// Data values held through a reference type to the interface types: copies share the record, compare and equal
// through the interface type, hash as the interface does; releasing the values gives the references back.
TEST_F(StringTypes, DataValuesThroughAReferenceType)
{
    const DataTypeImpl stringReference = ReferenceType<String>::Make(StringType());
    struct Row
    {
        Text32 a;
        Text32 b;
        COMPARERESULT order;
    };
    const Row rows[] = {
        {U"item2", U"item10", COMPARERESULT::LESS},
        {U"a007", U"a7", COMPARERESULT::LESS},
        {U"\u00e9", U"e\u0301", COMPARERESULT::GREATER},
        {U"same", U"same", COMPARERESULT::EQUAL},
    };
    for (const Row& row : rows)
    {
        std::string trace = Utf8(row.a) + " / " + Utf8(row.b);
        String a = Make(row.a);
        String b = Make(row.b);
        UInt64 countBefore = ReferenceCountWord(a.GetHeldImpl());
        {
            Data first;
            Data second;
            ASSERT_TRUE(first.SetValue(stringReference, a)) << trace;
            ASSERT_TRUE(second.SetValue(stringReference, b)) << trace;
            EXPECT_EQ(ReferenceCountWord(a.GetHeldImpl()), countBefore + REFERENCE_ONE) << trace;

            Data copy;
            ASSERT_TRUE(Data::CopyFrom(copy, first)) << trace;
            EXPECT_EQ(static_cast<const String*>(copy.GetValueAddress())->GetHeldImpl(), a.GetHeldImpl()) << trace;
            EXPECT_EQ(ReferenceCountWord(a.GetHeldImpl()), countBefore + 2 * REFERENCE_ONE) << trace;
            EXPECT_TRUE(Data::IsEqual(copy, first)) << trace;
            EXPECT_EQ(Data::Compare(copy, first), COMPARERESULT::EQUAL) << trace;

            EXPECT_EQ(CompareResultName(Data::Compare(first, second)), std::string(CompareResultName(row.order)))
                << trace;
            EXPECT_EQ(CompareResultName(Data::Compare(second, first)),
                      std::string(CompareResultName(Reversed(row.order))))
                << trace;
            EXPECT_EQ(Data::IsEqual(first, second), row.order == COMPARERESULT::EQUAL) << trace;
            EXPECT_EQ(HashOf(first), a.GetHashCode()) << trace;
            EXPECT_EQ(HashOf(copy), HashOf(first)) << trace;
            if (row.order == COMPARERESULT::EQUAL)
            {
                EXPECT_EQ(HashOf(first), HashOf(second)) << trace;
            }
            EXPECT_EQ(CodePoints(Data::ToString(first)), row.a) << trace;
        }
        EXPECT_EQ(ReferenceCountWord(a.GetHeldImpl()), countBefore) << trace;
    }

    const DataTypeImpl cstringReference = ReferenceType<CString>::Make(CStringType());
    Data bytes;
    Data other;
    ASSERT_TRUE(bytes.SetValue(cstringReference, MakeC("\xC3\xA9")));
    ASSERT_TRUE(other.SetValue(cstringReference, MakeC("item10")));
    EXPECT_EQ(CodePoints(Data::ToString(bytes)), U"\u00e9");
    Data copy;
    ASSERT_TRUE(Data::CopyFrom(copy, other));
    EXPECT_TRUE(Data::IsEqual(copy, other));
    EXPECT_FALSE(Data::IsEqual(copy, bytes));
    EXPECT_EQ(HashOf(copy), MakeC("item10").GetHashCode());
    Data item2;
    ASSERT_TRUE(item2.SetValue(cstringReference, MakeC("item2")));
    EXPECT_EQ(Data::Compare(item2, other), COMPARERESULT::LESS);
}

// The unit: it uses the string interfaces and ".configuration" but, in the end, not the Unicode utilities, and
// carries the initialization record "xstring_impl" without a free function.
TEST(StringRegistrationUnit, UsesAndInitializationRecord)
{
    Started started;
    ASSERT_TRUE(started.Ok());
    ASSERT_NE(g_xstringImplementation._owner, nullptr);
    ASSERT_EQ(g_xstringImplementation._owner->_kind, EntityBase::TYPE::TRANSLATION_UNIT);
    const auto& unit = *static_cast<const TranslationUnit*>(g_xstringImplementation._owner);
    EXPECT_EQ(unit.GetModule(), &g_kernelModule);

    std::vector<std::string> texts;
    bool usesString = false;
    bool usesUnicode = false;
    for (const EntityBase* use = unit._dependencyHead; use; use = use->_next)
    {
        EXPECT_EQ(use->_kind, EntityBase::TYPE::DEPENDENCY);
        texts.push_back(use->_id.GetText() ? use->_id.GetText() : "");
        usesString = usesString || use->_firstLink == &StringInterface::_record;
        usesUnicode = usesUnicode || use->_firstLink == &UnicodeUtilsInterface::_record;
    }
    EXPECT_TRUE(usesString);
    EXPECT_FALSE(usesUnicode);
    EXPECT_NE(std::find(texts.begin(), texts.end(), ".configuration"), texts.end());
    EXPECT_EQ(std::find(texts.begin(), texts.end(), "zelvo/unicodeutils.h"), texts.end());

    const InitializationRecord* initialization = nullptr;
    for (const EntityBase* record = unit._definitionHead; record; record = record->_next)
    {
        if (record->_kind == EntityBase::TYPE::INITIALIZATION)
            initialization = static_cast<const InitializationRecord*>(record);
    }
    ASSERT_NE(initialization, nullptr);
    EXPECT_STREQ(initialization->_id.GetText(), "xstring_impl");
    EXPECT_EQ(initialization->_free, nullptr);
    ASSERT_NE(initialization->_init, nullptr);
    EXPECT_TRUE(initialization->_init());
}
