// The operation sets of the built-in data types. Each setter puts one type's 22 operations into a record and
// touches nothing else: the record's maker sets Id, size, alignment, value kind, flags and default value (the
// operations read the size from the record where a set serves types of several sizes). The setters are plain
// functions, so a record in static storage starts with DataTypeImpl::SetDefaultOperations and its unit calls the
// setter before the record is published.
//
// Sets that several types share say so; every other set serves exactly the type it is named after.
#pragma once

#include "zelvo/datatype.h"

namespace zelvo
{

// Scalars: "utf16char", "utf32char", "byte", "bool", "float32", "float64".
void SetUtf16CharOperations(DataTypeImpl& record);
void SetUtf32CharOperations(DataTypeImpl& record);
void SetByteOperations(DataTypeImpl& record);
void SetBoolOperations(DataTypeImpl& record);
void SetFloat32Operations(DataTypeImpl& record);
void SetFloat64Operations(DataTypeImpl& record);

// Markers: "net.zelvo.ident_void" and "net.zelvo.datatype.unittype". The unit type's operations touch no byte: a
// tuple calls them at a unit member's offset, which may be the end of the tuple's value.
void SetIdentVoidOperations(DataTypeImpl& record);
void SetUnitTypeOperations(DataTypeImpl& record);

// Identifiers: "net.zelvo.datatype.id", ".literalid", ".internedid" and ".hash".
void SetIdOperations(DataTypeImpl& record);
void SetLiteralIdOperations(DataTypeImpl& record);
void SetInternedIdOperations(DataTypeImpl& record);
void SetUniqueHashOperations(DataTypeImpl& record);

// Times: ".timevalue", ".bytesvalue", ".universaldatetime", ".localdatetime".
void SetTimeValueOperations(DataTypeImpl& record);
void SetBytesValueOperations(DataTypeImpl& record);
void SetUniversalDateTimeOperations(DataTypeImpl& record);
void SetLocalDateTimeOperations(DataTypeImpl& record);

// Records: ".configinit" (56 plain bytes), ".sourcelocation", ".member".
void SetConfigInitOperations(DataTypeImpl& record);
void SetSourceLocationOperations(DataTypeImpl& record);
void SetMemberOperations(DataTypeImpl& record);

// Data and typed pointers: ".data"; ".constdataptr" and ".movedataptr" (their type word is copied, never
// counted); ".dataptr" (a counted type); ".trivialdataptr"; ".forwardingdataptr" (type not counted);
// ".constdata" (a counted type).
void SetDataOperations(DataTypeImpl& record);
void SetConstDataPtrOperations(DataTypeImpl& record);
void SetDataPtrOperations(DataTypeImpl& record);
void SetTrivialDataPtrOperations(DataTypeImpl& record);
void SetForwardingDataPtrOperations(DataTypeImpl& record);
void SetConstDataOperations(DataTypeImpl& record);

// References: ".job"; ".datatype"; ".primarydatatype" (its DestructData resets the held record); ".parametrictype";
// "nullptr" and "invalid" (one set); ".delegatebase"; ".bitset".
void SetJobRefOperations(DataTypeImpl& record);
// ".threadref": thread objects, counted through the thread services' job references.
void SetThreadRefOperations(DataTypeImpl& record);
void SetDataTypeOperations(DataTypeImpl& record);
void SetPrimaryDataTypeOperations(DataTypeImpl& record);
void SetParametricTypeOperations(DataTypeImpl& record);
void SetNullptrOperations(DataTypeImpl& record);
void SetDelegateBaseOperations(DataTypeImpl& record);
void SetBitSetOperations(DataTypeImpl& record);

// Abstract and special types: "int", "uint" and "float" (one set); ".componentdescriptor"; ".generic",
// ".genericarithmetic" and "..." (one set); "void".
void SetAbstractNumberOperations(DataTypeImpl& record);
void SetComponentDescriptorOperations(DataTypeImpl& record);
void SetGenericOperations(DataTypeImpl& record);
void SetVoidOperations(DataTypeImpl& record);

// The type "const char": char instantiated by "net.zelvo.parametrictype.const" with the zero block as argument
// data; the null-return error (reason 0) while the const type is not bound.
[[nodiscard]] Result<DataType> MakeConstCharType();

} // namespace zelvo
