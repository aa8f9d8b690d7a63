// Typed pointers beside those of zelvo/datatype.h: zelvo::TrivialDataPtr (type and value, neither counted nor
// owned) and zelvo::ConstData (a counted type, the value pointer and a Data that may own the value pointed at), with
// the helpers that move and set such holders.
#pragma once

#include "zelvo/datatype.h"

namespace zelvo
{

struct TrivialDataPtr
{
    const DataTypeImpl* _type = nullptr;
    const void* _value = nullptr;
};
static_assert(sizeof(TrivialDataPtr) == 16, "a trivial typed pointer is two words");

// A value to read with its type: _value points at a value elsewhere or at the value _data holds.
struct ConstData
{
    DataType _type;
    const void* _value = nullptr;
    Data _data;

    ConstData() = default;
    ConstData(const ConstData&) = delete;
    ConstData& operator=(const ConstData&) = delete;

    Bool OwnsValue() const { return !_data.IsEmpty() && _value == _data.GetValueAddress(); }
    ConstDataPtr AsPtr() const { return ConstDataPtr{_type.GetPointer(), _value}; }
};
static_assert(sizeof(ConstData) == 32, "a typed value holder is type, pointer and a Data");

// Move-constructs destination (raw storage) from source, which is left without type, pointer or value. A pointer
// at source's own value follows the value into destination.
void PrivateMoveConstructTypedValue(ConstData* destination, ConstData& source);
// Move-assigns: destination's old type and value are released first; nothing when both are the same holder.
void PrivateMoveAssignTypedValue(ConstData& destination, ConstData& source);
// Copies the value source points at into destination's own Data (Data::SetFromPtr) and points destination at
// it; a source without type or value leaves destination empty. The copy's error, with destination empty.
[[nodiscard]] Result<void> PrivateSetFromTypedPointer(ConstData& destination, const ConstDataPtr& source);

} // namespace zelvo
