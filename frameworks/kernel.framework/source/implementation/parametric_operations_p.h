// The value operations of the single-argument parametric instances whose values are pointers or views: references
// and pointers (one pointer, owning nothing), counted references (one pointer that owns a count of its object) and
// blocks (a view of elements that lie elsewhere). An instance maker fills the common part of the record first (Id,
// size, alignment, value kind, the element type, which must be set) and then puts one of these sets into the 22
// operation slots. The operations read the element through _elementType and what kind of instance they serve through
// _valueKind, so one set serves every kind that shares it.
#pragma once

#include "zelvo/datatype.h"

namespace zelvo
{

// lvreference, rvreference and pointer instances: 8-byte pointer values, copied as words. A shallow comparison looks
// at the pointers only; a deep one at the values they point at.
void SetReferenceOperations(DataTypeImpl& record);

// strongreference, cowreference and acowreference instances. Each non-null value owns one count of its object:
// counted inline (the object's count word; its class frees it at the last release) when inlineCounting is set,
// which the makers choose for an element with VIRTUAL_INTERFACE or any CONTAINER_MASK bit, otherwise through the
// element type's AddInstanceReference and ReleaseInstance. COW_REFERENCE or ACOW_REFERENCE in the record's value kind
// makes equality, order and hashes look at the referenced values instead of the pointers.
void SetCountedReferenceOperations(DataTypeImpl& record, Bool inlineCounting);

// uniquereference instances: the default operations, which report every value operation they cannot do.
void SetUniqueReferenceOperations(DataTypeImpl& record);

// block (16 bytes: data, count) and stridedblock (24 bytes: data, count, stride) instances. STRIDED_BLOCK in the
// record's value kind makes a value's own stride its element step; otherwise the step is the element type's size.
void SetBlockOperations(DataTypeImpl& record);

// Values laid out as a tuple: tuple instances, ranges and every type whose defining tuple (found past const
// qualifiers, then down the underlying types to the first TUPLE or NAMED_TUPLE record) gives the members and their
// offsets. Plain data takes the byte paths its value kind allows (zero fill, byte copies and comparisons, one hash
// over the bytes); everything else goes member by member. The Data, instance and reference slots keep the library's
// defaults, which work through these.
void SetTupleOperations(DataTypeImpl& record);

// basearray instances: the value is a GenericBaseArray of the record's element type, 24 bytes held inline. An empty
// array points at itself, so a move re-points an empty target at its own address.
void SetBaseArrayOperations(DataTypeImpl& record);

// optional instances ("O") of element types that are not references: a flag byte (1 when a value is present), then
// the element at max(1, the element's alignment). Element operations run one value at a time, and only on present
// values. Comparison, hashing and DescribeIO keep the defaults, which report that they are not implemented.
void SetOptionalOperations(DataTypeImpl& record);

// result instances ("?") of element types other than void: the error word, then the element at 8 (at the element's
// alignment when that is wider). The word is carried along uncounted by every copy and move.
void SetResultOperations(DataTypeImpl& record);

// The result of void: the error word alone, copied as it is.
void SetVoidResultOperations(DataTypeImpl& record);

// The error word of a result value: null for a value, otherwise the address of the slot its producing thread keeps
// the error in.
const Error* ResultErrorOf(const void* result);
// Whether word is the calling thread's own slot, the only one this thread may read: another thread's slot changes
// with that thread's next error and goes with the thread.
Bool IsOwnResultErrorWord(const Error* word);
// Writes the error word: null for no error; otherwise the error becomes the thread's current error and the word
// points at the thread's own slot, which the next error written on this thread replaces.
void SetResultError(void* result, const Error& error);
// Drops the error this thread's results point at.
void ResetResultError();

// container instances: abstract types whose values are objects of the class model. Text, equality and hashes come
// from the object's own object-interface methods; the last release destroys it.
void SetContainerOperations(DataTypeImpl& record);

// array instances: the value is an array object (its operations word and a base array, 32 bytes), reached through the
// array table of the library's hooks. A null object counts as an empty array.
void SetArrayOperations(DataTypeImpl& record);

} // namespace zelvo
