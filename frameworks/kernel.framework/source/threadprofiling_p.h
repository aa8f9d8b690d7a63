// What the profiling units share and callers outside them do not use: the maker of the profile types' records.
#pragma once

#include "zelvo/datatype.h"

namespace zelvo
{

// A record whose copies go through T's CopyFrom, so that a failed allocation is reported, and whose equality,
// order and hashes are undefined.
template <typename T> constexpr DataTypeImpl MakeProfileType(Id id, VALUEKIND kind, DataTypeImpl::DescribeIOFn describe)
{
    DataTypeImpl record = MakeNativeDataType<T, true>(id, kind);
    if constexpr (requires(T & a, const T& b) { a.CopyFrom(b); })
        record._copyFrom = [](const DataTypeImpl*, void* destination, Int destinationStride, const void* source,
                              Int sourceStride, Int count) -> Result<void>
        {
            for (Int i = 0; i < count; ++i)
            {
                Result<void> copied =
                    detail::At<T>(destination, destinationStride, i)->CopyFrom(*detail::At<T>(source, sourceStride, i));
                if (!copied)
                    return copied;
            }
            return OK;
        };
    record._isEqual = &UndefinedHandleIsEqual;
    record._compare = &UndefinedHandleCompare;
    record._getHashCode = &UndefinedHandleHashCode;
    record._getUniqueHashCode = &UndefinedHandleUniqueHashCode;
    // The member lists of the profile files (threadprofiling_files.cpp).
    record._describeIO = describe;
    return record;
}

} // namespace zelvo
