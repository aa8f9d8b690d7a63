// Data and factory helpers of the application layer: a stream conversion run over a whole block of elements, the
// decimal text of 32-bit integers, and the typed Data setters that complete those of zelvo/streamconversion.h (a
// copied String, Int64, Float64, BytesValue, a moved object reference of a caller's lazily made type, and arrays
// of ids as copy-on-write array references).
//
// Every setter here resolves its type first and follows one rule when the type is not there: an empty Data gets
// an IllegalArgumentError, any other Data the unregistered-data-type error of the type's id and keeps its value;
// either error is made the thread's current error. A Data that holds the type already has its value replaced in
// place (a replaced reference is released), any other Data is replaced by a new Data of the type.
#pragma once

#include "zelvo/apibase.h"
#include "zelvo/arrayinterface.h"
#include "zelvo/basearray.h"
#include "zelvo/block.h"
#include "zelvo/datatype.h"
#include "zelvo/id.h"
#include "zelvo/objectbase.h"
#include "zelvo/result.h"
#include "zelvo/streamconversion.h"
#include "zelvo/string.h"
#include "zelvo/timevalue.h"

namespace zelvo
{

// ---------------------------------------------------------------------------------------------------------
// Whole-buffer conversion
// ---------------------------------------------------------------------------------------------------------

// Runs the conversion over count source elements (of the conversion's source element size) into destination:
// the whole source is handed over as the final part, a part that the conversion leaves unconsumed again as a copy
// of its own, and at the end empty final parts until the conversion reports itself finished; flags is handed to
// every step unchanged. A count that is no multiple of the block size gives the IllegalStateError "source size @
// must be a multiple of @." before any step; a final part that is neither consumed nor written from, and a flush
// that neither finishes nor writes, the IllegalStateError "conversion @ consumed and wrote nothing at the end of
// the input without finishing." (the conversion's class id). A step's error is answered at once; destination
// keeps what was written before it. The errors made here are made the thread's current error.
[[nodiscard]] Result<void> PrivateConvertWholeBuffer(const StreamConversionRef& conversion, const void* source,
                                                     Int count, ArrayInterface& destination, Int flags);
template <typename T>
[[nodiscard]] Result<void> PrivateConvertWholeBuffer(const StreamConversionRef& conversion, Block<const T> source,
                                                     ArrayInterface& destination, Int flags)
{
    return PrivateConvertWholeBuffer(conversion, source.GetFirst(), source.GetCount(), destination, flags);
}

// ---------------------------------------------------------------------------------------------------------
// Decimal texts
// ---------------------------------------------------------------------------------------------------------

// The decimal text of the value ("-2147483648", "4294967295"); the empty string when memory is short.
String PrivateStringFromUInt32(UInt32 value);
String PrivateStringFromInt32(Int32 value);

// ---------------------------------------------------------------------------------------------------------
// Arrays of ids
// ---------------------------------------------------------------------------------------------------------

// CowArrayRef<Id> and its data type are declared with the other array references (zelvo/streamconversion.h).

// A new array object holding copies of the ids (an owned text gains a reference per copy); OutOfMemoryError when
// short, nothing held then.
[[nodiscard]] Result<CowArrayRef<Id>> CopyIdArray(Block<const Id> ids);

// ---------------------------------------------------------------------------------------------------------
// Typed setters
// ---------------------------------------------------------------------------------------------------------

// Int64 ("int64", in the payload), Float64 ("float64") and BytesValue ("net.zelvo.datatype.bytesvalue"): the
// latter two declared types, resolved on first use.
template <> [[nodiscard]] Result<void> SetDataValue<Int64>(Data& data, Int64 value);
template <> [[nodiscard]] Result<void> SetDataValue<Float64>(Data& data, Float64 value);
template <> [[nodiscard]] Result<void> SetDataValue<BytesValue>(Data& data, BytesValue value);
// An array reference, moved in (value is null afterwards; a replaced one is released).
template <> [[nodiscard]] Result<void> SetDataValue<CowArrayRef<Id>>(Data& data, CowArrayRef<Id> value);

// A copy of the string (one reference more) in a Data of the String type.
[[nodiscard]] Result<void> SetDataValueCopy(Data& data, const String& value);
// The ids copied into a new array object (CopyIdArray), stored as a CowArrayRef<Id>.
[[nodiscard]] Result<void> SetDataValueCopy(Data& data, Block<const Id> ids);
inline Result<void> SetDataValueCopy(Data& data, const BaseArray<Id>& ids)
{
    return SetDataValueCopy(data, ids.GetBlock());
}

// The object reference moved into a Data of the caller's lazily made type (made here on first use; a type of one
// pointer word whose values are object references). On success object is null and a replaced object has been
// released through its own release; on failure object stays the caller's.
[[nodiscard]] Result<void> SetMovedObjectRef(Data& data, LazyDataTypeRecord& type, ObjectRef& object);

} // namespace zelvo
