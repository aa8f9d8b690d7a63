// The enumerators of a registered enum type, read back for the checks of C++ enums against the kernel's types.
#pragma once

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "zelvo/datatype.h"
#include "zelvo/datatypelib.h"
#include "zelvo/madetypes.h"

namespace zelvotest
{

// The names and values of the enum type registered under id, in their order (values sign-extended from 32 bits);
// false when no type has that id.
inline bool RegisteredEnumerators(const char* id, std::vector<std::pair<std::string, zelvo::Int64>>& enumerators)
{
    enumerators.clear();
    zelvo::Result<zelvo::DataType> type =
        zelvo::GetDataType(zelvo::Id{id, zelvo::Id::MakeWord(id, zelvo::Int(std::strlen(id)))});
    if (!type)
        return false;
    for (const zelvo::IdDataPair& entry : zelvo::DataTypeLib::GetEnumerators(type.GetValue()))
    {
        zelvo::Int64 value = 0;
        const zelvo::DataTypeImpl* valueType = entry.value.GetType().GetPointer();
        std::memcpy(&value, entry.value.GetValueAddress(), size_t(valueType->_size));
        if (valueType->_size == 4)
            value = zelvo::Int64(zelvo::Int32(value));
        enumerators.emplace_back(std::string(entry.name.GetText(), size_t(entry.name.GetLength())), value);
    }
    return true;
}

} // namespace zelvotest
