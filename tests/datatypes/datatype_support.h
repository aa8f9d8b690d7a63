// What the data type tests share: the text of a String, the common integer types, records made by hand (static or
// counted on the heap), a value type that counts what is done to its values, and a guard that puts the type hooks back.
#pragma once

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zelvo/basearray.h"
#include "zelvo/corehooks.h"
#include "zelvo/datatype.h"
#include "zelvo/refcount.h"
#include "zelvo_test/failingallocator.h"
#include "zelvo_test/outputcapture.h"
#include "zelvo_test/stringtext.h"

namespace datatypetest
{

using zelvotest::OutputCapture;

using zelvotest::Utf8;

// The kernel's integer types the tests use most.
inline const zelvo::DataTypeImpl& Int32Type()
{
    return zelvo::GetIntegerDataType(zelvo::INTEGER_TYPE::INT32);
}
inline const zelvo::DataTypeImpl& Int64Type()
{
    return zelvo::GetIntegerDataType(zelvo::INTEGER_TYPE::INT64);
}
inline const zelvo::DataTypeImpl& CharType()
{
    return zelvo::GetIntegerDataType(zelvo::INTEGER_TYPE::CHAR);
}

inline std::string ErrorMessage(const zelvo::Error& error)
{
    const char* message = zelvo::GetErrorMessage(error);
    return message ? message : "";
}

inline std::string ErrorText(const zelvo::Error& error)
{
    char text[2048];
    zelvo::GetErrorText(error, text, zelvo::Int(sizeof(text)));
    return text;
}

// The count word of a record (the 8 bytes before it).
inline zelvo::UInt64 CountWord(const zelvo::DataTypeImpl* record)
{
    return zelvo::ReferenceCountWord(record);
}

// A record of size bytes whose values are plain bytes (zero-filled, copied), under id, static unless said.
inline zelvo::DataTypeImpl PlainRecord(const char* id, zelvo::Int size, zelvo::VALUEKIND kind = zelvo::VALUEKIND::NONE)
{
    using namespace zelvo;
    DataTypeImpl record{};
    EXPECT_TRUE(Id::Init(record._id, id, false));
    record._size = size;
    record._alignment = 1;
    record._valueKind = kind;
    record._flags = DataTypeImpl::FLAG_STATIC;
    record._construct = [](const DataTypeImpl* type, void* destination, Int stride, Int count)
    {
        for (Int i = 0; i < count; ++i)
            std::memset(static_cast<char*>(destination) + stride * i, 0, size_t(type->_size));
    };
    record._destruct = [](const DataTypeImpl*, void*, Int, Int) {};
    record._moveConstruct = [](const DataTypeImpl* type, void* destination, Int destinationStride, void* source,
                               Int sourceStride, Int count)
    {
        for (Int i = 0; i < count; ++i)
            std::memmove(static_cast<char*>(destination) + destinationStride * i,
                         static_cast<char*>(source) + sourceStride * i, size_t(type->_size));
    };
    record._copyFrom = [](const DataTypeImpl* type, void* destination, Int destinationStride, const void* source,
                          Int sourceStride, Int count) -> Result<void>
    {
        for (Int i = 0; i < count; ++i)
            std::memmove(static_cast<char*>(destination) + destinationStride * i,
                         static_cast<const char*>(source) + sourceStride * i, size_t(type->_size));
        return OK;
    };
    record._isEqual = [](const DataTypeImpl* type, const void* a, const void* b, EQUALITY) -> Bool
    { return std::memcmp(a, b, size_t(type->_size)) == 0; };
    record._compare = [](const DataTypeImpl* type, const void* a, const void* b) -> COMPARERESULT
    {
        int order = std::memcmp(a, b, size_t(type->_size));
        return order < 0 ? COMPARERESULT::LESS : (order > 0 ? COMPARERESULT::GREATER : COMPARERESULT::EQUAL);
    };
    DataTypeImpl::FillDefaultOperations(record);
    return record;
}

// A record with the header words of a counted block in front of it, so that handles may test and count it wherever
// it lives: Held name = Hold(PlainRecord(...)); DataTypeImpl& type = name._type;
using Held = zelvo::StaticDataTypeStorage;
inline Held Hold(zelvo::DataTypeImpl record)
{
    return Held{{0, 0}, std::move(record), "", nullptr};
}

// A held record that lives as long as the process: the kernel's parametric sets key their instances by the
// arguments' addresses and hold the arguments until the object system shuts down, after a test's locals are gone.
inline Held& Kept(zelvo::DataTypeImpl record)
{
    static std::mutex mutex;
    static auto* kept = new std::vector<Held*>(); // never destroyed, so the records stay reachable
    std::lock_guard<std::mutex> lock(mutex);
    kept->push_back(new Held(Hold(std::move(record))));
    return *kept->back();
}

// A counted copy of a record in a block of the allocation hook, holding one reference (the caller's); freed with
// FreeHeapRecord.
inline zelvo::DataTypeImpl* NewHeapRecord(const zelvo::DataTypeImpl& pattern)
{
    using namespace zelvo;
    void* block = HookAlloc(Int(sizeof(DataTypeImpl)), true, nullptr);
    auto* record = new (block) DataTypeImpl{};
    record->_id = pattern._id;
    record->_size = pattern._size;
    record->_alignment = pattern._alignment;
    record->_valueKind = pattern._valueKind;
    record->_flags = pattern._flags & ~DataTypeImpl::FLAG_STATIC;
    std::memcpy(static_cast<void*>(&record->_construct), static_cast<const void*>(&pattern._construct),
                sizeof(DataTypeImpl) - offsetof(DataTypeImpl, _construct));
    SetReferenceCountWord(record, REFERENCE_ONE);
    return record;
}

inline void FreeHeapRecord(zelvo::DataTypeImpl* record)
{
    zelvo::DataTypeImpl::Reset(*record);
    record->~DataTypeImpl();
    zelvo::HookFree(record);
}

// Puts every type hook back as it was when it dies.
class TypeHooksGuard
{
public:
    TypeHooksGuard()
    {
        using zelvo::g_dataTypeHooks;
        _getDataType = g_dataTypeHooks.getDataType.load();
        _isBaseOfOrSame = g_dataTypeHooks.isBaseOfOrSame.load();
        _handleUnreferenced = g_dataTypeHooks.handleUnreferencedType.load();
        _getDataTypeName = g_dataTypeHooks.getDataTypeName.load();
        _wantsFullName = g_dataTypeHooks.wantsFullName.load();
        _findImplementation = g_dataTypeHooks.findImplementationEntry.load();
        _describeElement = g_dataTypeHooks.describeElement.load();
        _offsets = g_dataTypeHooks.getTupleMemberOffsets.load();
    }
    ~TypeHooksGuard()
    {
        using zelvo::g_dataTypeHooks;
        g_dataTypeHooks.getDataType.store(_getDataType);
        g_dataTypeHooks.isBaseOfOrSame.store(_isBaseOfOrSame);
        g_dataTypeHooks.handleUnreferencedType.store(_handleUnreferenced);
        g_dataTypeHooks.getDataTypeName.store(_getDataTypeName);
        g_dataTypeHooks.wantsFullName.store(_wantsFullName);
        g_dataTypeHooks.findImplementationEntry.store(_findImplementation);
        g_dataTypeHooks.describeElement.store(_describeElement);
        g_dataTypeHooks.getTupleMemberOffsets.store(_offsets);
    }
    TypeHooksGuard(const TypeHooksGuard&) = delete;
    TypeHooksGuard& operator=(const TypeHooksGuard&) = delete;

private:
    zelvo::DataTypeHooks::GetDataTypeFn _getDataType;
    zelvo::DataTypeHooks::IsBaseOfOrSameFn _isBaseOfOrSame;
    zelvo::DataTypeHooks::HandleUnreferencedTypeFn _handleUnreferenced;
    zelvo::DataTypeHooks::GetDataTypeNameFn _getDataTypeName;
    zelvo::DataTypeHooks::WantsFullNameFn _wantsFullName;
    zelvo::DataTypeHooks::FindImplementationEntryFn _findImplementation;
    zelvo::DataTypeHooks::DescribeElementFn _describeElement;
    zelvo::DataTypeHooks::GetTupleMemberOffsetsFn _offsets;
};

using zelvotest::FailingAllocation;

// A value that owns a heap int (a counted payload in small): counts the live ints, poisons on destruction.
struct Owned
{
    static inline std::atomic<int> live{0};
    int* p = nullptr;

    Owned() = default;
    explicit Owned(int v) : p(new int(v)) { ++live; }
    Owned(Owned&& other) noexcept : p(other.p) { other.p = nullptr; }
    Owned& operator=(const Owned& other)
    {
        if (this != &other)
        {
            Drop();
            if (other.p)
            {
                p = new int(*other.p);
                ++live;
            }
        }
        return *this;
    }
    ~Owned() { Drop(); }
    void Drop()
    {
        if (p)
        {
            delete p;
            --live;
        }
        p = nullptr;
    }
    int Value() const { return p ? *p : -1; }
};

} // namespace datatypetest
