// Moving and setting typed value holders. A holder's pointer may point at the value its own Data holds; such a
// pointer follows the value when the Data moves (an inline value moves with the payload word).
#include "zelvo/typedvalue.h"

#include <new>
#include <utility>

namespace zelvo
{

void PrivateMoveConstructTypedValue(ConstData* destination, ConstData& source)
{
    Bool owned = source.OwnsValue();
    auto* holder = new (destination) ConstData();
    holder->_type = std::move(source._type);
    holder->_value = std::exchange(source._value, nullptr);
    holder->_data = std::move(source._data);
    if (owned)
        holder->_value = holder->_data.GetValueAddress();
}

void PrivateMoveAssignTypedValue(ConstData& destination, ConstData& source)
{
    if (&destination == &source)
        return;
    Bool owned = source.OwnsValue();
    destination._data = std::move(source._data);
    destination._type = std::move(source._type);
    destination._value = std::exchange(source._value, nullptr);
    if (owned)
        destination._value = destination._data.GetValueAddress();
}

Result<void> PrivateSetFromTypedPointer(ConstData& destination, const ConstDataPtr& source)
{
    if (!source._type || !source._value)
    {
        Data::Reset(destination._data);
        destination._type = nullptr;
        destination._value = nullptr;
        return OK;
    }
    // The source may point into the destination's own value: the copy is made aside first.
    Data copy;
    Result<void> copied = Data::SetFromPtr(copy, source);
    if (!copied)
    {
        Data::Reset(destination._data);
        destination._type = nullptr;
        destination._value = nullptr;
        return copied;
    }
    destination._data = std::move(copy);
    destination._type = DataType(source._type);
    destination._value = destination._data.GetValueAddress();
    return OK;
}

} // namespace zelvo
