// The operation sets of reference, pointer, counted-reference and block instances (parametric_operations_p.h). The
// slots these kinds do not change keep the data type core's defaults, which already do their job through the
// operations set here (Data payloads, instances on the heap, abstract types refused).
#include "implementation/parametric_operations_p.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "zelvo/datatypelib.h"
#include "zelvo/errorbase.h"
#include "zelvo/errortypes.h"
#include "zelvo/hashmap.h"
#include "zelvo/objectbase.h"
#include "zelvo/parametric_type.h"
#include "zelvo/stringconversion.h"
#include "zelvo/uniquehash.h"

namespace zelvo
{

namespace
{

// Every element operation below is reached through this type and called with the element's own
// record as its first argument, because a slot reads size, kind and nested element from the record
// it is given. The pointer is borrowed from the type.
const DataTypeImpl* ElementOf(const DataTypeImpl* type)
{
    return type->_elementType.GetPointer();
}

// ---------------------------------------------------------------------------------------------------------
// Walks over values
// ---------------------------------------------------------------------------------------------------------

using detail::ForEachPair;

// A range copied or moved onto itself: nothing to do.
Bool IsSameRange(const void* destination, Int destinationStride, const void* source, Int sourceStride)
{
    // The start alone does not decide it: with the same start but strides 16 and 8, value 1 still
    // has to go from byte 8 to byte 16. Only when both agree is every value already in its place.
    return destination == source && destinationStride == sourceStride;
}

// Construct of pointers and blocks: every value zero (a null pointer, an empty block with stride 0).
void ZeroValues(const DataTypeImpl* type, void* destination, Int stride, Int count)
{
    detail::ZeroStridedBytes(destination, stride, count, type->_size);
}

// Copies whole values byte by byte (the source is left as it was): CopyFrom of pointers and blocks, the moves of
// blocks.
void CopyValues(const DataTypeImpl* type, void* destination, Int destinationStride, const void* source,
                Int sourceStride, Int count)
{
    if (count <= 0 || IsSameRange(destination, destinationStride, source, sourceStride))
        return;
    detail::MoveStridedBytes(destination, destinationStride, source, sourceStride, count, type->_size);
}

// For byte values a move is a copy: the source keeps its bytes, where MovePointers would leave
// null. A moved-from block therefore still names the same elements, which does no harm because a
// block owns none of them.
void MoveValues(const DataTypeImpl* type, void* destination, Int destinationStride, void* source, Int sourceStride,
                Int count)
{
    CopyValues(type, destination, destinationStride, source, sourceStride, count);
}

// Gives the byte copy the signature of the copy slot. Copying bytes has no way to fail, so the
// answer is OK for an empty range and for a range onto itself as well.
Result<void> CopyValuesFrom(const DataTypeImpl* type, void* destination, Int destinationStride, const void* source,
                            Int sourceStride, Int count)
{
    CopyValues(type, destination, destinationStride, source, sourceStride, count);
    return OK;
}

// ---------------------------------------------------------------------------------------------------------
// Pointer values: references, pointers and counted references
// ---------------------------------------------------------------------------------------------------------

void** SlotAt(void* base, Int stride, Int index)
{
    // The address of the slot, not the pointer in it, so that callers can exchange its content in
    // place.
    return detail::At<void*>(base, stride, index);
}

// Takes the address of a pointer value and reads the pointer stored there. The address must be
// valid; the pointer that comes back may be null.
const void* PointerIn(const void* value)
{
    return *static_cast<const void* const*>(value);
}

// Gives back the pointer a destination held: nothing for the uncounted kinds, whose values own nothing.
void KeepPointer(const DataTypeImpl*, void*) {}

// Moves every pointer and leaves its source null: MoveConstruct of every pointer kind, MoveFrom of each kind with its
// own release. Every slot is written before the object it held is released: the release may run destructors that
// reach the ranges being moved (an object that owns the source, for instance).
template <void (*RELEASE)(const DataTypeImpl* type, void* object)>
void MovePointers(const DataTypeImpl* type, void* destination, Int destinationStride, void* source, Int sourceStride,
                  Int count)
{
    // A negative or zero count ends here, before any address is formed. Ranges with the same start
    // and different strides go on, and the test in the loop deals with the slots they share.
    if (count <= 0 || IsSameRange(destination, destinationStride, source, sourceStride))
        return;
    // The pairs are visited in an order chosen from how the ranges lie, so that in overlapping
    // ranges no source slot is overwritten before it has been read.
    ForEachPair(destination, destinationStride, source, count,
                [&](Int i)
                {
                    void** target = SlotAt(destination, destinationStride, i);
                    void** from = SlotAt(source, sourceStride, i);
                    // Happens for value 0 of two ranges with the same start and different strides.
                    // The slot already holds its result, so nothing is taken from it or released.
                    if (target == from)
                        return;
                    // The inner exchange runs first: it empties the source slot and yields its
                    // pointer, which the outer one stores in the target while handing back the old
                    // one. With target A and source B the slots are B and null by the time A is
                    // released.
                    if (void* old = std::exchange(*target, std::exchange(*from, nullptr)))
                        RELEASE(type, old);
                });
}

// What a pointer stands for when the referenced value counts: the value it points at; for null, the element's
// default value when the element is a non-virtual interface type that has one; otherwise nothing (null).
const void* Referenced(const DataTypeImpl* element, const void* pointer)
{
    if (pointer || !element->HasKind(VALUEKIND::NONVIRTUAL_INTERFACE))
        return pointer;
    // The default value may itself be null, so callers test the result again before they call an
    // element operation with it.
    return element->_defaultValue;
}

// The copy-on-write kinds compare and hash the referenced values; every other pointer kind its pointers.
Bool ComparesValues(const DataTypeImpl* type)
{
    // Equality, order and both hashes all ask this one question and have to stay in step: if
    // equality looked at values and the hash at addresses, two equal references could get
    // different hashes and be missed in a hash map.
    return type->HasKind(VALUEKIND::COW_MASK);
}

// Shows the referenced value for every pointer kind, including those that compare by address. A
// null reference shows the element's default value where Referenced finds one, and "nullptr" only
// where it does not.
String ReferenceToString(const DataTypeImpl* type, const void* value, const FormatStatement* format)
{
    const DataTypeImpl* element = ElementOf(type);
    const void* referenced = Referenced(element, PointerIn(value));
    if (!referenced)
        return StringFromCString("nullptr");
    return element->_toString(element, referenced, format);
}

// Goes from the cheapest test to the dearest: the same value, the same pointer, then the
// referenced values. The last step is taken for the copy-on-write kinds, and for the other kinds
// only when DEEP equality is asked for.
Bool PointerIsEqual(const DataTypeImpl* type, const void* a, const void* b, EQUALITY equality)
{
    // These are the addresses of the two pointer values, not yet the pointers they hold.
    if (a == b)
        return true;
    const void* x = PointerIn(a);
    const void* y = PointerIn(b);
    if (x == y)
        return true;
    // Two plain pointers to separate objects with the same content are unequal here, and equal
    // only under DEEP.
    if (equality != EQUALITY::DEEP && !ComparesValues(type))
        return false;
    const DataTypeImpl* element = ElementOf(type);
    // A null side is replaced by the element's default value if there is one, so a null
    // copy-on-write reference equals a reference to an object that equals that default.
    x = Referenced(element, x);
    y = Referenced(element, y);
    // At most one side can be null here, since two null pointers were found equal above. A missing
    // value never equals a present one.
    if (!x || !y)
        return false;
    return element->_isEqual(element, x, y, equality);
}

// Orders the copy-on-write kinds by their referenced values and the other kinds by address. There
// is no equality mode here, so plain pointers are never followed.
COMPARERESULT PointerCompare(const DataTypeImpl* type, const void* a, const void* b)
{
    if (a == b)
        return COMPARERESULT::EQUAL;
    const void* x = PointerIn(a);
    const void* y = PointerIn(b);
    if (x == y)
        return COMPARERESULT::EQUAL;
    // Equal addresses have already returned, so only two answers remain. The addresses are
    // compared as unsigned integers, which gives an order for pointers into unrelated objects too,
    // where comparing the pointers with < would not be defined to.
    if (!ComparesValues(type))
        return UIntPtr(x) < UIntPtr(y) ? COMPARERESULT::LESS : COMPARERESULT::GREATER;
    const DataTypeImpl* element = ElementOf(type);
    x = Referenced(element, x);
    y = Referenced(element, y);
    // Only one side can be null at this point, and it sorts first: null before any value, any
    // value after null. Answering here also keeps the element's compare from receiving a null
    // pointer.
    if (!x)
        return COMPARERESULT::LESS;
    if (!y)
        return COMPARERESULT::GREATER;
    return element->_compare(element, x, y);
}

// Follows the shallow form of PointerIsEqual: address for address, value for value. A null
// copy-on-write reference hashes like the element's default value, because the two count as equal.
UInt PointerHashCode(const DataTypeImpl* type, const void* value)
{
    const void* pointer = PointerIn(value);
    if (!ComparesValues(type))
        return UInt(PointerHash(pointer));
    const DataTypeImpl* element = ElementOf(type);
    const void* referenced = Referenced(element, pointer);
    // A null reference without a default value hashes to 0; the element's hash function is not
    // called for it.
    return referenced ? element->_getHashCode(element, referenced) : 0;
}

// The same choice as in PointerHashCode with the wide hash, so both hashes tell apart addresses
// for the plain kinds and contents for the copy-on-write kinds.
UniqueHash PointerUniqueHashCode(const DataTypeImpl* type, const void* value)
{
    const void* pointer = PointerIn(value);
    if (!ComparesValues(type))
        return GetPointerUniqueHashCode(UInt64(reinterpret_cast<UIntPtr>(pointer)));
    const DataTypeImpl* element = ElementOf(type);
    const void* referenced = Referenced(element, pointer);
    return referenced ? element->_getUniqueHashCode(element, referenced) : UniqueHash{0, 0};
}

// Hands the describer straight to the element, so a reference is described exactly as the value it
// refers to and adds no level of its own.
Result<void> DescribeElementIO(const DataTypeImpl* type, void* describer)
{
    const DataTypeImpl* element = ElementOf(type);
    return element->_describeIO(element, describer);
}

// The slots that every pointer kind shares; the rest starts from the defaults.
void SetPointerValueOperations(DataTypeImpl& record)
{
    // Has to come first: it fills the record, and calling it later would undo the slots set below.
    DataTypeImpl::SetDefaultOperations(record);
    record._construct = &ZeroValues;
    // Uses KeepPointer for the counted kinds as well. A move construction writes into raw memory,
    // and whatever bytes the slot happens to hold there must not be released as if they were an
    // object.
    record._moveConstruct = &MovePointers<&KeepPointer>;
    record._toString = &ReferenceToString;
    record._isEqual = &PointerIsEqual;
    record._compare = &PointerCompare;
    record._getHashCode = &PointerHashCode;
    record._getUniqueHashCode = &PointerUniqueHashCode;
    record._describeIO = &DescribeElementIO;
}

// How a counted reference counts its object.
template <Bool INLINE> void AddCount(const DataTypeImpl* type, void* object)
{
    // Chosen when the record is set up, not per call. With INLINE the object is counted directly;
    // without it the element type's own slots count, so the element decides how its instances are
    // kept alive.
    if constexpr (INLINE)
        ObjectReferences::AddReference(object);
    else
    {
        const DataTypeImpl* element = ElementOf(type);
        element->_addInstanceReference(element, object);
    }
}

// The counterpart of AddCount. Both must be used with the same INLINE for one type, or a reference
// added one way would be taken back another way. The signature is that of the RELEASE parameter of
// MovePointers, which takes this function as its argument.
template <Bool INLINE> void ReleaseCount(const DataTypeImpl* type, void* object)
{
    if constexpr (INLINE)
        PrivateReleaseObject(object);
    else
    {
        const DataTypeImpl* element = ElementOf(type);
        element->_releaseInstance(element, object);
    }
}

// Destruct of the counted kinds: each slot gives back the one reference it holds, and null slots
// hold none.
template <Bool INLINE> void ReleaseReferences(const DataTypeImpl* type, void* destination, Int stride, Int count)
{
    for (Int i = 0; i < count; ++i)
    {
        // The slot is emptied before the release. A destructor run by the release that reaches
        // this slot finds null, and destructing the same slot again does nothing.
        if (void* object = std::exchange(*SlotAt(destination, stride, i), nullptr))
            ReleaseCount<INLINE>(type, object);
    }
}

// Copies references, not objects: source and destination share the object afterwards and its count
// goes up by one per slot. This cannot fail, so the result is OK throughout.
template <Bool INLINE>
Result<void> CopyReferences(const DataTypeImpl* type, void* destination, Int destinationStride, const void* source,
                            Int sourceStride, Int count)
{
    if (count <= 0 || IsSameRange(destination, destinationStride, source, sourceStride))
        return OK;
    ForEachPair(destination, destinationStride, source, count,
                [&](Int i)
                {
                    void** target = SlotAt(destination, destinationStride, i);
                    // The source slot stays as it is, but the object behind it gets a higher
                    // count, hence the cast.
                    void* object = const_cast<void*>(PointerIn(detail::At<void*>(source, sourceStride, i)));
                    // Covers two slots on the same object and two null slots. The count would go
                    // up and down again, so both steps are left out.
                    if (*target == object)
                        return;
                    // The new reference first: the old object may hold the only reference to the new one, and the
                    // source slot may lie inside the old object.
                    if (object)
                        AddCount<INLINE>(type, object);
                    // The target is written before the old object goes, so destructors that run in
                    // the release already see the new value in the slot.
                    if (void* old = std::exchange(*target, object))
                        ReleaseCount<INLINE>(type, old);
                });
    return OK;
}

// Sets the three slots that have to count, all with the same INLINE. Move construction is not
// among them: it passes on the source's reference and has no old one to release, so the shared
// version serves.
template <Bool INLINE> void SetCounting(DataTypeImpl& record)
{
    record._destruct = &ReleaseReferences<INLINE>;
    record._moveFrom = &MovePointers<&ReleaseCount<INLINE>>;
    record._copyFrom = &CopyReferences<INLINE>;
}

// ---------------------------------------------------------------------------------------------------------
// Blocks
// ---------------------------------------------------------------------------------------------------------

// A block value read through its type: the first element, the count (0 for a negative one) and the step.
struct BlockView
{
    // A character pointer, so that the step below counts in bytes.
    const char* data;
    Int count;
    // Distance in bytes from one element to the next; in a strided block it comes from the value
    // and need not equal the element's size.
    Int step;

    // With a step of 16, element 3 lies 48 bytes after the first. A step of 0 gives the same
    // element for every index, and a negative one walks down in memory.
    const void* At(Int index) const { return data + step * index; }
};

// Decodes the raw words of a block value so that one set of operations serves dense and strided
// blocks. The view borrows the elements and is valid only as long as they are.
BlockView ViewOf(const DataTypeImpl* type, const void* value)
{
    const auto* words = static_cast<const UInt64*>(value);
    // A stored count of -5 becomes 0, so the loops over the view run zero times and the element
    // counts can be compared directly.
    BlockView view{reinterpret_cast<const char*>(static_cast<UIntPtr>(words[0])), std::max<Int>(Int(words[1]), 0), 0};
    // Only a strided block has its step read from the third word; a dense block takes the
    // element's size, so its elements follow one another without gaps.
    view.step = type->HasKind(VALUEKIND::STRIDED_BLOCK) ? Int(words[2]) : ElementOf(type)->_size;
    return view;
}

String BlockToString(const DataTypeImpl* type, const void* value, const FormatStatement* format)
{
    // JoinTexts takes a plain function and an untyped pointer, so the lambda cannot capture
    // anything. What it needs travels in this struct, which lives on the stack until the joined
    // text is complete.
    struct Context
    {
        const DataTypeImpl* element;
        BlockView view;
        const FormatStatement* format;
    } context{ElementOf(type), ViewOf(type, value), format};
    return GenericBaseArray::JoinTexts(
        "{", "}", context.view.count,
        [](const void* c, Int i)
        {
            const auto& at = *static_cast<const Context*>(c);
            return at.element->_toString(at.element, at.view.At(i), at.format);
        },
        &context);
}

// Compares contents, not addresses: blocks over different memory are equal when their elements
// are. Each side uses its own step, since two values of the same strided type may have different
// ones.
Bool BlockIsEqual(const DataTypeImpl* type, const void* a, const void* b, EQUALITY equality)
{
    if (a == b)
        return true;
    const DataTypeImpl* element = ElementOf(type);
    BlockView x = ViewOf(type, a);
    BlockView y = ViewOf(type, b);
    // Different counts settle the answer and also keep the loop from reading past the shorter
    // block. Two empty blocks are equal whatever address they hold.
    if (x.count != y.count)
        return false;
    for (Int i = 0; i < x.count; ++i)
    {
        if (!element->_isEqual(element, x.At(i), y.At(i), equality))
            return false;
    }
    return true;
}

// Element by element; when the shorter block is a prefix of the longer one, the shorter is LESS.
COMPARERESULT BlockCompare(const DataTypeImpl* type, const void* a, const void* b)
{
    if (a == b)
        return COMPARERESULT::EQUAL;
    const DataTypeImpl* element = ElementOf(type);
    BlockView x = ViewOf(type, a);
    BlockView y = ViewOf(type, b);
    // Only indices present in both blocks are compared. {1, 2} against {1, 2, 3} finds two equal
    // pairs and then 2 < 3, so LESS; {1, 9} against {1, 2, 3} is decided at index 1 as GREATER.
    Int common = std::min(x.count, y.count);
    for (Int i = 0; i < common; ++i)
    {
        COMPARERESULT order = element->_compare(element, x.At(i), y.At(i));
        // Every answer other than EQUAL ends the walk, INCOMPARABLE included, so later elements
        // cannot cover up a pair that has no order.
        if (order != COMPARERESULT::EQUAL)
            return order;
    }
    if (x.count == y.count)
        return COMPARERESULT::EQUAL;
    return x.count < y.count ? COMPARERESULT::LESS : COMPARERESULT::GREATER;
}

// Chains the element hashes from the seed 0, which is also the hash of an empty block. Address and
// step do not enter, so blocks that BlockIsEqual calls equal get the same hash, given that equal
// elements do.
UInt BlockHashCode(const DataTypeImpl* type, const void* value)
{
    const DataTypeImpl* element = ElementOf(type);
    BlockView view = ViewOf(type, value);
    UInt64 hash = 0;
    for (Int i = 0; i < view.count; ++i)
        hash = CombineHash(hash, UInt64(element->_getHashCode(element, view.At(i))));
    return UInt(hash);
}

// A dense block of trivially hashable elements is one run of bytes; anything else goes element by element through
// the streaming hasher, which gives the same hash for the same bytes.
UniqueHash BlockUniqueHashCode(const DataTypeImpl* type, const void* value)
{
    const DataTypeImpl* element = ElementOf(type);
    BlockView view = ViewOf(type, value);
    Bool trivial = element->HasKind(VALUEKIND::TRIVIALLY_HASHABLE);
    // Tests the step and not the kind of block, so a strided block whose step happens to be the
    // element's size takes the short way too.
    if (trivial && view.step == element->_size)
        return ComputeUniqueHash(view.data, view.count * element->_size);
    UniqueHasherState state;
    PrivateHasherInitialize(state);
    for (Int i = 0; i < view.count; ++i)
    {
        // Feeds the element's own bytes only and jumps over the gaps between elements, so a
        // strided block hashes like a dense block with the same elements.
        if (trivial)
            PrivateHasherCombine(state, view.At(i), element->_size);
        else
            PrivateHasherCombine(state, element->_getUniqueHashCode(element, view.At(i)));
    }
    return PrivateHasherFinalize(state);
}

Result<void> BlockDescribeIO(const DataTypeImpl*, void*)
{
    return CreateFunctionNotImplementedError(ZELVO_SOURCE_LOCATION);
}

// ---------------------------------------------------------------------------------------------------------
// Optionals and results
// ---------------------------------------------------------------------------------------------------------

// The error a stored result of this thread points at: the slot the thread's current error is kept in when a
// result is written.
thread_local Error t_resultError;

// An optional holds its flag byte at 0 and the element at the element's alignment, but at least 1: an element of
// alignment 0 (generic arithmetic) would otherwise share the flag's byte.
Int OptionalValueOffset(const DataTypeImpl* element)
{
    // An element aligned to 8 starts at byte 8, one aligned to 1 at byte 1. All optional
    // operations take the offset from here, so they agree on where the element lies.
    return std::max<Int>(1, element->_alignment);
}

// Reads the flag byte only; any value other than 0 counts as present.
Bool IsPresent(const void* optional)
{
    return *static_cast<const UChar*>(optional) != 0;
}

// Changes the flag and nothing else. Whoever calls it has to construct or destruct the element to
// match, because every other operation trusts the flag to tell whether an element is alive.
void SetPresent(void* optional, Bool present)
{
    *static_cast<UChar*>(optional) = present ? 1 : 0;
}

// The element of an optional or result value; the offset is the caller's.
void* ValueAt(void* value, Int offset)
{
    return static_cast<Char*>(value) + offset;
}

const void* ValueAt(const void* value, Int offset)
{
    return static_cast<const Char*>(value) + offset;
}

// Writes only the flags. The bytes of the element stay uninitialised, which is why no operation
// may touch an element before it has looked at the flag.
void OptionalConstruct(const DataTypeImpl*, void* destination, Int stride, Int count)
{
    for (Int i = 0; i < count; ++i)
        SetPresent(detail::At<char>(destination, stride, i), false);
}

// The flag stays: the caller decides what the bytes hold afterwards.
void OptionalDestruct(const DataTypeImpl* type, void* destination, Int stride, Int count)
{
    const DataTypeImpl* element = ElementOf(type);
    Int offset = OptionalValueOffset(element);
    for (Int i = 0; i < count; ++i)
    {
        char* value = detail::At<char>(destination, stride, i);
        // Values are handled one at a time because each has its own flag. The element operation
        // gets a count of 1, for which the stride of 0 has no meaning.
        if (IsPresent(value))
            element->_destruct(element, ValueAt(value, offset), 0, 1);
    }
}

// The destination is raw memory, so its old flag is not looked at; it is simply written. The
// source keeps its flag and a moved-from element, and so still has to be destructed by its owner.
void OptionalMoveConstruct(const DataTypeImpl* type, void* destination, Int destinationStride, void* source,
                           Int sourceStride, Int count)
{
    const DataTypeImpl* element = ElementOf(type);
    Int offset = OptionalValueOffset(element);
    for (Int i = 0; i < count; ++i)
    {
        char* target = detail::At<char>(destination, destinationStride, i);
        char* from = detail::At<char>(source, sourceStride, i);
        Bool present = IsPresent(from);
        SetPresent(target, present);
        if (present)
            element->_moveConstruct(element, ValueAt(target, offset), 0, ValueAt(from, offset), 0, 1);
    }
}

// Calls step(target, source) for every pair of whole values, in the order that reads each source value before a
// destination value overwrites it; nothing for a range onto itself.
template <typename STEP>
void ForEachValuePair(void* destination, Int destinationStride, const void* source, Int sourceStride, Int count,
                      STEP step)
{
    if (count <= 0 || destination == source)
        return;
    ForEachPair(destination, destinationStride, source, count,
                [&](Int i)
                {
                    // The step gets a writable source because moves change it; the copies go
                    // through CopyEachValuePair, whose step takes it as const again.
                    step(detail::At<char>(destination, destinationStride, i),
                         const_cast<char*>(detail::At<const char>(source, sourceStride, i)));
                });
}

// The same for copies: the first error stops them and is the answer.
template <typename STEP>
Result<void> CopyEachValuePair(void* destination, Int destinationStride, const void* source, Int sourceStride,
                               Int count, STEP step)
{
    Result<void> copied = OK;
    ForEachValuePair(destination, destinationStride, source, sourceStride, count,
                     [&](char* target, const char* from)
                     {
                         // The walk itself cannot be left early, so after an error the remaining
                         // pairs are visited without doing anything. With an error at the second
                         // of four pairs, the first stays copied and the last two keep their old
                         // values.
                         if (copied)
                             copied = step(target, from);
                     });
    return copied;
}

// The source keeps its flag and its (moved-from) element.
void OptionalMoveFrom(const DataTypeImpl* type, void* destination, Int destinationStride, void* source,
                      Int sourceStride, Int count)
{
    const DataTypeImpl* element = ElementOf(type);
    Int offset = OptionalValueOffset(element);
    // Four cases per pair: both present moves the element over the old one, only the source
    // present constructs a new element, only the target present destructs it, and with both empty
    // nothing happens.
    ForEachValuePair(destination, destinationStride, source, sourceStride, count,
                     [&](char* target, char* from)
                     {
                         if (IsPresent(from))
                         {
                             if (IsPresent(target))
                                 element->_moveFrom(element, ValueAt(target, offset), 0, ValueAt(from, offset), 0, 1);
                             else
                             {
                                 // The target's bytes are raw while its flag is 0, so the element
                                 // has to be constructed there; a move assignment would treat
                                 // those bytes as a live object.
                                 SetPresent(target, true);
                                 element->_moveConstruct(element, ValueAt(target, offset), 0, ValueAt(from, offset), 0,
                                                         1);
                             }
                         }
                         else if (IsPresent(target))
                         {
                             // The flag goes first, so code reached from the element's destructor
                             // already finds the target empty.
                             SetPresent(target, false);
                             element->_destruct(element, ValueAt(target, offset), 0, 1);
                         }
                     });
}

// The same four cases as the move, except that the element's copy may fail and that the source
// stays untouched.
Result<void> OptionalCopyFrom(const DataTypeImpl* type, void* destination, Int destinationStride, const void* source,
                              Int sourceStride, Int count)
{
    const DataTypeImpl* element = ElementOf(type);
    Int offset = OptionalValueOffset(element);
    return CopyEachValuePair(destination, destinationStride, source, sourceStride, count,
                             [&](char* target, const char* from) -> Result<void>
                             {
                                 if (IsPresent(from))
                                 {
                                     if (!IsPresent(target))
                                     {
                                         // The copy slot needs a live element as its target, so an
                                         // empty target first gets a default one. If the copy then
                                         // fails, the target stays present with that element, and
                                         // flag and element still match for a later destruct.
                                         SetPresent(target, true);
                                         element->_construct(element, ValueAt(target, offset), 0, 1);
                                     }
                                     return element->_copyFrom(element, ValueAt(target, offset), 0,
                                                               ValueAt(from, offset), 0, 1);
                                 }
                                 if (IsPresent(target))
                                 {
                                     SetPresent(target, false);
                                     element->_destruct(element, ValueAt(target, offset), 0, 1);
                                 }
                                 return OK;
                             });
}

// Shows the element as if there were no optional around it; only an empty one has a text of its
// own.
String OptionalToString(const DataTypeImpl* type, const void* value, const FormatStatement* format)
{
    if (!IsPresent(value))
        return StringFromCString("(no value)");
    const DataTypeImpl* element = ElementOf(type);
    return element->_toString(element, ValueAt(value, OptionalValueOffset(element)), format);
}

// An inline optional moved out of a Data payload: its element is destructed, and its flag cleared so that the
// payload's own DestructData does not destruct it a second time.
void ClearMovedOptional(const DataTypeImpl* type, UInt64* source)
{
    if (!IsPresent(source))
        return;
    const DataTypeImpl* element = ElementOf(type);
    element->_destruct(element, ValueAt(source, OptionalValueOffset(element)), 0, 1);
    SetPresent(source, false);
}

// Moves between two Data payloads. Afterwards the source is an empty optional, so destructing its
// payload later does not touch the element again.
void OptionalMoveFromData(const DataTypeImpl* type, UInt64* destination, UInt64* source)
{
    // Needed for more than speed: the move of a range onto itself does nothing, and
    // ClearMovedOptional would then destruct the only copy of the element.
    if (destination == source)
        return;
    // Only an inline type keeps its value in the payload words themselves. For the others those
    // words are not an optional whose flag could be read, so the default takes over.
    if (!type->IsInline())
        return DataTypeImpl::DefaultMoveFromData(type, destination, source);
    type->_moveFrom(type, destination, 0, source, 0, 1);
    ClearMovedOptional(type, source);
}

// Like OptionalMoveFromData, but the destination payload holds no value yet, so the element is
// constructed there and nothing old is destructed.
void OptionalMoveConstructData(const DataTypeImpl* type, UInt64* destination, UInt64* source)
{
    if (!type->IsInline())
        return DataTypeImpl::DefaultMoveConstructData(type, destination, source);
    type->_moveConstruct(type, destination, 0, source, 0, 1);
    ClearMovedOptional(type, source);
}

// A result holds the error word at 0 and the element at 8, or at the element's alignment when that is wider.
Int ResultValueOffset(const DataTypeImpl* element)
{
    // An element aligned to 4 starts at byte 8, one aligned to 16 at byte 16, so the error word
    // before it is never overlapped.
    return std::max<Int>(8, element->_alignment);
}

// Copies the pointer, not the error: both results then point at the same thread's slot. No count
// changes, since the word owns nothing.
void CopyErrorWord(void* destination, const void* source)
{
    std::memcpy(destination, source, sizeof(void*));
}

// Makes successful results: a zero word means no error. Unlike an optional, a result has a live
// element from here on whether or not it carries an error, so the other operations need no test
// before using it.
void ResultConstruct(const DataTypeImpl* type, void* destination, Int stride, Int count)
{
    if (count <= 0)
        return;
    const DataTypeImpl* element = ElementOf(type);
    for (Int i = 0; i < count; ++i)
        std::memset(detail::At<char>(destination, stride, i), 0, sizeof(void*));
    // One call serves the whole range, because the elements lie as far apart as the results do.
    // With a stride of 24 and an offset of 8 they are at bytes 8, 32 and 56.
    element->_construct(element, ValueAt(destination, ResultValueOffset(element)), stride, count);
}

// The error word is not the result's: it is left as it is.
void ResultDestruct(const DataTypeImpl* type, void* destination, Int stride, Int count)
{
    if (count <= 0)
        return;
    const DataTypeImpl* element = ElementOf(type);
    // The element is destructed even when the word holds an error, as ResultConstruct made it in
    // any case.
    element->_destruct(element, ValueAt(destination, ResultValueOffset(element)), stride, count);
}

// Constructs the element in raw memory and copies the word beside it. The source keeps its error
// word and a moved-from element, which still has to be destructed.
void ResultMoveConstruct(const DataTypeImpl* type, void* destination, Int destinationStride, void* source,
                         Int sourceStride, Int count)
{
    const DataTypeImpl* element = ElementOf(type);
    Int offset = ResultValueOffset(element);
    for (Int i = 0; i < count; ++i)
    {
        char* target = detail::At<char>(destination, destinationStride, i);
        char* from = detail::At<char>(source, sourceStride, i);
        CopyErrorWord(target, from);
        element->_moveConstruct(element, ValueAt(target, offset), 0, ValueAt(from, offset), 0, 1);
    }
}

// The element moves along even when the source holds an error, since both sides always have a live
// one.
void ResultMoveFrom(const DataTypeImpl* type, void* destination, Int destinationStride, void* source, Int sourceStride,
                    Int count)
{
    const DataTypeImpl* element = ElementOf(type);
    Int offset = ResultValueOffset(element);
    ForEachValuePair(destination, destinationStride, source, sourceStride, count,
                     [&](char* target, char* from)
                     {
                         CopyErrorWord(target, from);
                         element->_moveFrom(element, ValueAt(target, offset), 0, ValueAt(from, offset), 0, 1);
                     });
}

Result<void> ResultCopyFrom(const DataTypeImpl* type, void* destination, Int destinationStride, const void* source,
                            Int sourceStride, Int count)
{
    const DataTypeImpl* element = ElementOf(type);
    Int offset = ResultValueOffset(element);
    return CopyEachValuePair(destination, destinationStride, source, sourceStride, count,
                             [&](char* target, const char* from)
                             {
                                 // The word is copied before the element, so the target carries
                                 // the source's word even if the element's copy then fails; that
                                 // failure is reported through the returned result only.
                                 CopyErrorWord(target, from);
                                 return element->_copyFrom(element, ValueAt(target, offset), 0, ValueAt(from, offset),
                                                           0, 1);
                             });
}

// The error's text when the word is this thread's own error slot. Any other word may point at the slot of a thread
// that has moved on to another error or has ended, so it is shown as the address it is.
String ErrorWordToString(const void* result, const FormatStatement* format)
{
    const Error* word = ResultErrorOf(result);
    // Compares the address only. The word is not followed, because the memory of an ended thread's
    // slot may be gone.
    if (!IsOwnResultErrorWord(word))
        return PointerToString(word);
    // The slot can be empty although the word still points at it, namely after ResetResultError;
    // the text is then empty.
    if (!t_resultError)
        return String();
    return ErrorToString(t_resultError, format);
}

// The word decides which part counts: with an error the element is ignored, without one the
// element's text is shown on its own.
String ResultToString(const DataTypeImpl* type, const void* value, const FormatStatement* format)
{
    if (ResultErrorOf(value))
        return ErrorWordToString(value, format);
    const DataTypeImpl* element = ElementOf(type);
    return element->_toString(element, ValueAt(value, ResultValueOffset(element)), format);
}

// The void result is its error word alone: words copied as they are, nothing counted or owned.
String VoidResultToString(const DataTypeImpl*, const void* value, const FormatStatement*)
{
    return PointerToString(ResultErrorOf(value));
}

// ---------------------------------------------------------------------------------------------------------
// Tuple-structured values
// ---------------------------------------------------------------------------------------------------------

constexpr UInt64 TUPLE_HASH_FACTOR = 0xbf58476d1ce4e5b9;

// The members and offsets of the called type's defining tuple.
struct TupleLayout
{
    // The type that defines the members, which may lie several steps below the called type; null
    // when there is none.
    const DataTypeImpl* tuple = nullptr;
    // Runs parallel to the offsets: entry i of both describes the same member. Both arrays belong
    // to the type and are only borrowed.
    const Member* members = nullptr;
    const Int64* offsets = nullptr;
    // Stays 0 until both arrays are known. Loops over the members then do nothing, so callers need
    // no test for a type without a layout.
    Int count = 0;

    const DataTypeImpl* TypeAt(Int i) const { return members[i].type.GetPointer(); }
    // Offsets are bytes from the start of the value: a member at offset 8 of a value at address
    // 1000 lies at 1008.
    char* At(void* value, Int i) const { return static_cast<char*>(value) + offsets[i]; }
    const char* At(const void* value, Int i) const { return static_cast<const char*>(value) + offsets[i]; }
};

// Finds the tuple behind const and derived types by following the underlying types. A type without
// one yields an empty layout and no error.
TupleLayout LayoutOf(const DataTypeImpl* type)
{
    // The const wrappers are taken off first, so that the second loop does not stop at a const
    // type that carries a tuple kind itself.
    while (type && type->HasKind(VALUEKIND::CONST_QUALIFIED))
        type = type->_underlyingType.GetPointer();
    while (type && !type->HasKind(VALUEKIND::TUPLE_MASK))
        type = type->_underlyingType.GetPointer();
    TupleLayout layout;
    if (!type)
        return layout;
    layout.tuple = type;
    const TypeArguments* arguments = type->GetTypeArguments();
    const TupleMemberArray& offsets = TupleRecord::MembersOf(*type);
    if (!arguments)
        return layout;
    layout.members = arguments->GetMembers();
    layout.offsets = offsets._data;
    // The smaller count keeps every index valid in both arrays: three members with two offsets
    // give a layout of two.
    layout.count = std::min(arguments->_count, offsets._count);
    return layout;
}

// Applies step(member type, member index, value index) to every member of every value, value after value.
template <typename STEP> void ForEachMember(const TupleLayout& layout, Int count, Bool backwards, STEP step)
{
    for (Int k = 0; k < count; ++k)
    {
        // With four values, backwards visits 3, 2, 1, 0. Only the order of the values turns round;
        // the members within a value go from first to last either way.
        Int v = backwards ? count - 1 - k : k;
        for (Int i = 0; i < layout.count; ++i)
            step(layout.TypeAt(i), i, v);
    }
}

// Where the kind says that zero bytes are a valid initial value, whole values are zeroed;
// otherwise each member's own construct runs, with a count of 1 because the next member generally
// has another type.
void TupleConstruct(const DataTypeImpl* type, void* destination, Int stride, Int count)
{
    if (type->HasKind(VALUEKIND::ZERO_INITIALIZED))
    {
        ZeroValues(type, destination, stride, count);
        return;
    }
    TupleLayout layout = LayoutOf(type);
    ForEachMember(layout, count, false,
                  [&](const DataTypeImpl* member, Int i, Int v)
                  { member->_construct(member, layout.At(detail::At<char>(destination, stride, v), i), 0, 1); });
}

void TupleDestruct(const DataTypeImpl* type, void* destination, Int stride, Int count)
{
    // No member has anything to give back, so even the search for the layout is saved.
    if (type->HasKind(VALUEKIND::TRIVIALLY_DESTRUCTIBLE))
        return;
    TupleLayout layout = LayoutOf(type);
    ForEachMember(layout, count, false,
                  [&](const DataTypeImpl* member, Int i, Int v)
                  { member->_destruct(member, layout.At(detail::At<char>(destination, stride, v), i), 0, 1); });
}

void TupleMoveConstruct(const DataTypeImpl* type, void* destination, Int destinationStride, void* source,
                        Int sourceStride, Int count)
{
    // Such a value can be taken over as bytes in one go, without a call per member.
    if (type->HasKind(VALUEKIND::TRIVIALLY_COPYABLE))
    {
        CopyValues(type, destination, destinationStride, source, sourceStride, count);
        return;
    }
    TupleLayout layout = LayoutOf(type);
    ForEachMember(layout, count, false,
                  [&](const DataTypeImpl* member, Int i, Int v)
                  {
                      member->_moveConstruct(member, layout.At(detail::At<char>(destination, destinationStride, v), i),
                                             0, layout.At(detail::At<char>(source, sourceStride, v), i), 0, 1);
                  });
}

void TupleMoveFrom(const DataTypeImpl* type, void* destination, Int destinationStride, void* source, Int sourceStride,
                   Int count)
{
    if (count <= 0 || destination == source)
        return;
    if (type->HasKind(VALUEKIND::TRIVIALLY_COPYABLE))
    {
        CopyValues(type, destination, destinationStride, source, sourceStride, count);
        return;
    }
    TupleLayout layout = LayoutOf(type);
    // When the ranges overlap with the destination higher up, going forwards would overwrite
    // source values still to be moved. Going backwards moves the last value first, and each value
    // is moved with all its members before the next one.
    ForEachMember(layout, count, detail::CopyBackwards(destination, destinationStride, source),
                  [&](const DataTypeImpl* member, Int i, Int v)
                  {
                      member->_moveFrom(member, layout.At(detail::At<char>(destination, destinationStride, v), i), 0,
                                        layout.At(detail::At<char>(source, sourceStride, v), i), 0, 1);
                  });
}

// Copies member by member and stops at the first error. There is no rollback: values and members
// copied before it keep their new content, and the rest keep the old one.
Result<void> TupleCopyFrom(const DataTypeImpl* type, void* destination, Int destinationStride, const void* source,
                           Int sourceStride, Int count)
{
    if (count <= 0 || destination == source)
        return OK;
    if (type->HasKind(VALUEKIND::TRIVIALLY_COPYABLE))
    {
        CopyValues(type, destination, destinationStride, source, sourceStride, count);
        return OK;
    }
    TupleLayout layout = LayoutOf(type);
    for (Int v = 0; v < count; ++v)
    {
        char* target = detail::At<char>(destination, destinationStride, v);
        const char* from = detail::At<char>(source, sourceStride, v);
        for (Int i = 0; i < layout.count; ++i)
        {
            const DataTypeImpl* member = layout.TypeAt(i);
            Result<void> copied = member->_copyFrom(member, layout.At(target, i), 0, layout.At(from, i), 0, 1);
            if (!copied)
                return copied;
        }
    }
    return OK;
}

String TupleToString(const DataTypeImpl* type, const void* value, const FormatStatement* format)
{
    // Carries layout, value and format to the captureless lambda, as in BlockToString; here every
    // index has its own type, so the member is looked up for each text.
    struct Context
    {
        TupleLayout layout;
        const void* value;
        const FormatStatement* format;
    } context{LayoutOf(type), value, format};
    return GenericBaseArray::JoinTexts(
        "(", ")", context.layout.count,
        [](const void* c, Int i)
        {
            const auto& at = *static_cast<const Context*>(c);
            const DataTypeImpl* member = at.layout.TypeAt(i);
            return member->_toString(member, at.layout.At(at.value, i), at.format);
        },
        &context);
}

Bool TupleIsEqual(const DataTypeImpl* type, const void* a, const void* b, EQUALITY equality)
{
    if (a == b)
        return true;
    // Comparing bytes is right only because this kind promises that equal values have equal bytes,
    // padding included. The equality mode has no influence on this path.
    if (type->HasKind(VALUEKIND::TRIVIALLY_EQUATABLE))
        return std::memcmp(a, b, size_t(type->_size)) == 0;
    TupleLayout layout = LayoutOf(type);
    for (Int i = 0; i < layout.count; ++i)
    {
        const DataTypeImpl* member = layout.TypeAt(i);
        if (!member->_isEqual(member, layout.At(a, i), layout.At(b, i), equality))
            return false;
    }
    return true;
}

// The first member that differs decides: (1, 5) against (2, 0) is LESS at member 0, and the second
// members are not looked at. Tuples without members are equal.
COMPARERESULT TupleCompare(const DataTypeImpl* type, const void* a, const void* b)
{
    if (a == b)
        return COMPARERESULT::EQUAL;
    TupleLayout layout = LayoutOf(type);
    for (Int i = 0; i < layout.count; ++i)
    {
        const DataTypeImpl* member = layout.TypeAt(i);
        COMPARERESULT order = member->_compare(member, layout.At(a, i), layout.At(b, i));
        if (order != COMPARERESULT::EQUAL)
            return order;
    }
    return COMPARERESULT::EQUAL;
}

// The first member's hash is the start value, so a tuple of one member hashes like that member.
// The arithmetic is unsigned and wraps around.
UInt TupleHashCode(const DataTypeImpl* type, const void* value)
{
    TupleLayout layout = LayoutOf(type);
    if (layout.count == 0)
        return 0;
    const DataTypeImpl* first = layout.TypeAt(0);
    UInt64 hash = UInt64(first->_getHashCode(first, layout.At(value, 0)));
    for (Int i = 1; i < layout.count; ++i)
    {
        const DataTypeImpl* member = layout.TypeAt(i);
        // Multiplying before adding makes the position count, so swapped members generally give
        // another hash. The 1 lets members that hash to 0 leave a mark: one such member gives 0,
        // two give 0 * factor + 0 + 1 = 1.
        hash = hash * TUPLE_HASH_FACTOR + UInt64(member->_getHashCode(member, layout.At(value, i))) + 1;
    }
    return UInt(hash);
}

UniqueHash TupleUniqueHashCode(const DataTypeImpl* type, const void* value)
{
    TupleLayout layout = LayoutOf(type);
    if (layout.count == 0)
        return UniqueHash{};
    // One run over all bytes, possible only when the kind vouches for the whole value, padding
    // between members included.
    if (type->HasKind(VALUEKIND::TRIVIALLY_HASHABLE))
        return ComputeUniqueHash(value, type->_size);
    UniqueHasherState state;
    PrivateHasherInitialize(state);
    for (Int i = 0; i < layout.count; ++i)
    {
        const DataTypeImpl* member = layout.TypeAt(i);
        // Members that allow it go in as bytes, the others as their own unique hash, always in
        // member order; changing either choice changes the hash of every such tuple.
        if (member->HasKind(VALUEKIND::TRIVIALLY_HASHABLE))
            PrivateHasherCombine(state, layout.At(value, i), member->_size);
        else
            PrivateHasherCombine(state, member->_getUniqueHashCode(member, layout.At(value, i)));
    }
    return PrivateHasherFinalize(state);
}

// Unit members hold nothing to describe; the others keep the number of their position either way.
Result<void> TupleDescribeIO(const DataTypeImpl* type, void* describer)
{
    TupleLayout layout = LayoutOf(type);
    // The describer is reached through a hook that is installed elsewhere and called here without
    // a test, so it has to be in place first. The acquire load makes visible what was written
    // before the hook was published.
    auto describe = g_dataTypeHooks.describeElement.load(std::memory_order_acquire);
    // Asks the defining tuple, not the called type, because the members and their names come from
    // there.
    Bool named = layout.tuple && layout.tuple->HasKind(VALUEKIND::NAMED);
    for (Int i = 0; i < layout.count; ++i)
    {
        const DataTypeImpl* member = layout.TypeAt(i);
        // Const is taken off only for the comparison with the unit type; the member is described
        // with its declared type.
        const DataTypeImpl* plain = member;
        while (plain && plain->HasKind(VALUEKIND::CONST_QUALIFIED))
            plain = plain->_underlyingType.GetPointer();
        if (plain && plain == PrivateGetUnitType())
            continue;
        // Without names the id comes from the position in the tuple, not from a count of described
        // members: in (A, unit, B) the member B keeps index 2.
        const Char* name = named ? layout.members[i].name.GetText() : DataTypeLib::GetNumberedId(i).GetText();
        Result<void> described = describe(describer, name, layout.members[i].type, Int(layout.offsets[i]), 0);
        if (!described)
            return described;
    }
    return OK;
}

// ---------------------------------------------------------------------------------------------------------
// Base arrays
// ---------------------------------------------------------------------------------------------------------

GenericBaseArray& ArrayAt(void* base, Int stride, Int index)
{
    return *detail::At<GenericBaseArray>(base, stride, index);
}
const GenericBaseArray& ArrayOf(const void* value)
{
    return *static_cast<const GenericBaseArray*>(value);
}

// Zero bytes would not do, because an empty array refers to its own address. Every record is
// therefore initialised where it lies.
void BaseArrayConstruct(const DataTypeImpl*, void* destination, Int stride, Int count)
{
    for (Int i = 0; i < count; ++i)
        ArrayAt(destination, stride, i).InitEmpty();
}

// The generic record does not know what it stores, so the element type goes along for the
// destruction of the elements.
void BaseArrayDestruct(const DataTypeImpl* type, void* destination, Int stride, Int count)
{
    for (Int i = 0; i < count; ++i)
        GenericBaseArray::Reset(ArrayAt(destination, stride, i), ElementOf(type));
}

// The target takes the source's storage; an empty one points at its own address, never at the source's.
void TakeOver(GenericBaseArray& target, GenericBaseArray& source)
{
    // A capacity above 0 means there is separate storage, and copying the record hands it over.
    // Without storage the record refers to itself, and a plain copy would leave the target
    // referring to the source.
    if (source._capacity > 0)
        target = source;
    else
        target.InitEmpty();
    // The source is emptied, not reset: its storage now belongs to the target, and freeing it here
    // would destroy what was just handed over.
    source.InitEmpty();
}

// The destination is raw memory, so unlike in BaseArrayMoveFrom there is no old content to reset
// first.
void BaseArrayMoveConstruct(const DataTypeImpl*, void* destination, Int destinationStride, void* source,
                            Int sourceStride, Int count)
{
    for (Int i = 0; i < count; ++i)
        TakeOver(ArrayAt(destination, destinationStride, i), ArrayAt(source, sourceStride, i));
}

// A pair that is the same record is left alone: destructing its elements while count and storage stay would
// destruct them again later.
void BaseArrayMoveFrom(const DataTypeImpl* type, void* destination, Int destinationStride, void* source,
                       Int sourceStride, Int count)
{
    if (count <= 0 || destination == source)
        return;
    ForEachPair(destination, destinationStride, source, count,
                [&](Int i)
                {
                    GenericBaseArray& target = ArrayAt(destination, destinationStride, i);
                    GenericBaseArray& from = ArrayAt(source, sourceStride, i);
                    if (&target == &from)
                        return;
                    // The target's own elements have to go before TakeOver overwrites the record,
                    // or nothing would refer to their storage any more.
                    GenericBaseArray::Reset(target, ElementOf(type));
                    TakeOver(target, from);
                });
}

// Copies the elements of each array, which may fail. The first error ends the loop, and arrays
// copied before it keep their new content.
Result<void> BaseArrayCopyFrom(const DataTypeImpl* type, void* destination, Int destinationStride, const void* source,
                               Int sourceStride, Int count)
{
    if (count <= 0 || destination == source)
        return OK;
    for (Int i = 0; i < count; ++i)
    {
        Result<void> copied = GenericBaseArray::CopyFrom(ArrayAt(destination, destinationStride, i), ElementOf(type),
                                                         *detail::At<GenericBaseArray>(source, sourceStride, i));
        if (!copied)
            return copied;
    }
    return OK;
}

String BaseArrayToString(const DataTypeImpl* type, const void* value, const FormatStatement* format)
{
    return GenericBaseArray::ToString(ArrayOf(value), ElementOf(type), format);
}

Bool BaseArrayIsEqual(const DataTypeImpl* type, const void* a, const void* b, EQUALITY equality)
{
    return GenericBaseArray::IsEqual(ArrayOf(a), ElementOf(type), ArrayOf(b), equality);
}

COMPARERESULT BaseArrayCompare(const DataTypeImpl* type, const void* a, const void* b)
{
    return GenericBaseArray::Compare(ArrayOf(a), ElementOf(type), ArrayOf(b));
}

UInt BaseArrayHashCode(const DataTypeImpl* type, const void* value)
{
    return UInt(GenericBaseArray::GetHashCode(ArrayOf(value), ElementOf(type)));
}

UniqueHash BaseArrayUniqueHashCode(const DataTypeImpl* type, const void* value)
{
    return GenericBaseArray::GetUniqueHashCode(ArrayOf(value), ElementOf(type));
}

} // namespace

// For the kinds that do not keep their object alive: nothing is destructed and a copy duplicates
// the address. A move still leaves the source null, unlike the byte move of a block.
void SetReferenceOperations(DataTypeImpl& record)
{
    SetPointerValueOperations(record);
    record._destruct = &NoOperations::Range;
    record._moveFrom = &MovePointers<&KeepPointer>;
    record._copyFrom = &CopyValuesFrom;
}

// Turns the run-time flag into a template argument once, at set-up, so that the operations need no
// test per value.
void SetCountedReferenceOperations(DataTypeImpl& record, Bool inlineCounting)
{
    SetPointerValueOperations(record);
    if (inlineCounting)
        SetCounting<true>(record);
    else
        SetCounting<false>(record);
}

void SetUniqueReferenceOperations(DataTypeImpl& record)
{
    DataTypeImpl::SetDefaultOperations(record);
}

// Values that are plain bytes: made as zeros, moved and copied as bytes, nothing to destruct.
void SetByteValueOperations(DataTypeImpl& record)
{
    // Fills every slot first; the lines below and the callers of this function then replace what
    // differs.
    DataTypeImpl::SetDefaultOperations(record);
    record._construct = &ZeroValues;
    record._destruct = &NoOperations::Range;
    record._moveConstruct = &MoveValues;
    record._moveFrom = &MoveValues;
    record._copyFrom = &CopyValuesFrom;
}

void SetBlockOperations(DataTypeImpl& record)
{
    // Must precede the other lines, because it resets the whole record to the defaults on its way.
    SetByteValueOperations(record);
    record._toString = &BlockToString;
    record._isEqual = &BlockIsEqual;
    record._compare = &BlockCompare;
    record._getHashCode = &BlockHashCode;
    record._getUniqueHashCode = &BlockUniqueHashCode;
    record._describeIO = &BlockDescribeIO;
}

// Equality, order and hashes are not replaced here and stay with the defaults.
void SetOptionalOperations(DataTypeImpl& record)
{
    DataTypeImpl::SetDefaultOperations(record);
    record._construct = &OptionalConstruct;
    record._destruct = &OptionalDestruct;
    record._moveConstruct = &OptionalMoveConstruct;
    record._moveFrom = &OptionalMoveFrom;
    record._copyFrom = &OptionalCopyFrom;
    record._toString = &OptionalToString;
    // The Data slots are replaced as well, because an inline optional that has been moved from
    // still has its flag set and a live element, which have to be cleared in the payload.
    record._moveFromData = &OptionalMoveFromData;
    record._moveConstructData = &OptionalMoveConstructData;
}

void SetResultOperations(DataTypeImpl& record)
{
    DataTypeImpl::SetDefaultOperations(record);
    record._construct = &ResultConstruct;
    record._destruct = &ResultDestruct;
    record._moveConstruct = &ResultMoveConstruct;
    record._moveFrom = &ResultMoveFrom;
    record._copyFrom = &ResultCopyFrom;
    record._toString = &ResultToString;
}

void SetVoidResultOperations(DataTypeImpl& record)
{
    // The error word is plain bytes: constructing makes it 0, which means success, and copies
    // share the pointer.
    SetByteValueOperations(record);
    record._toString = &VoidResultToString;
    record._isEqual = &UndefinedHandleIsEqual;
    record._compare = &UndefinedHandleCompare;
    record._getHashCode = &UndefinedHandleHashCode;
    record._getUniqueHashCode = &UndefinedHandleUniqueHashCode;
    record._describeIO = &UndefinedHandleDescribeIO;
}

// Null means success. Any other word may belong to another thread, so it must be checked with
// IsOwnResultErrorWord before it is followed.
const Error* ResultErrorOf(const void* result)
{
    const Error* error;
    std::memcpy(&error, result, sizeof(error));
    return error;
}

// Depends on the calling thread, as each thread has its own slot: the same word is accepted on the
// thread that wrote it and refused on the others. Null is refused everywhere.
Bool IsOwnResultErrorWord(const Error* word)
{
    return word == &t_resultError;
}

// Writes the word only; the element beside it stays as it is. A thread has one slot for all its
// results: after E1 goes into one result and E2 into another, both words are the same address and
// both show E2.
void SetResultError(void* result, const Error& error)
{
    const Error* word = nullptr;
    // Without an error the word becomes null and the slot is left alone, so results that already
    // point at it keep their text.
    if (error)
    {
        t_resultError = SetCurrentError(error);
        word = &t_resultError;
    }
    std::memcpy(result, &word, sizeof(word));
}

// Lets go of the error this thread holds. Results that point at the slot still count as failed, as
// their word stays non-null, but their text becomes empty.
void ResetResultError()
{
    t_resultError = Error();
}

void SetTupleOperations(DataTypeImpl& record)
{
    DataTypeImpl::SetDefaultOperations(record);
    record._construct = &TupleConstruct;
    record._destruct = &TupleDestruct;
    record._moveConstruct = &TupleMoveConstruct;
    record._moveFrom = &TupleMoveFrom;
    record._copyFrom = &TupleCopyFrom;
    record._toString = &TupleToString;
    record._isEqual = &TupleIsEqual;
    record._compare = &TupleCompare;
    record._getHashCode = &TupleHashCode;
    record._getUniqueHashCode = &TupleUniqueHashCode;
    record._describeIO = &TupleDescribeIO;
}

// Every slot that reads or writes elements passes the element type on to GenericBaseArray, so one
// set of functions serves arrays of all element types.
void SetBaseArrayOperations(DataTypeImpl& record)
{
    DataTypeImpl::SetDefaultOperations(record);
    record._construct = &BaseArrayConstruct;
    record._destruct = &BaseArrayDestruct;
    record._moveConstruct = &BaseArrayMoveConstruct;
    record._moveFrom = &BaseArrayMoveFrom;
    record._copyFrom = &BaseArrayCopyFrom;
    record._toString = &BaseArrayToString;
    record._isEqual = &BaseArrayIsEqual;
    record._compare = &BaseArrayCompare;
    record._getHashCode = &BaseArrayHashCode;
    record._getUniqueHashCode = &BaseArrayUniqueHashCode;
}

// ---------------------------------------------------------------------------------------------------------
// Container values and array objects
// ---------------------------------------------------------------------------------------------------------

namespace
{

// The entry of one object-interface method in the class of a container value, or null.
const MethodEntry* ObjectEntry(const void* object, Int index)
{
    if (!object)
        return nullptr;
    const MethodEntry* entry = GetObjectMethodEntry(object, ObjectInterface::_declaration, index);
    // An entry without a function is treated like a missing one, so a caller that gets an entry
    // may call it without another test.
    return entry && entry->function ? entry : nullptr;
}

// A method may expect a pointer to a part inside the object; the entry's adjustment is the
// distance to it in bytes. Every call through an entry has to pass the adjusted pointer.
const void* Adjusted(const void* object, const MethodEntry& entry)
{
    return static_cast<const Char*>(object) + entry.adjustment;
}

// The slot takes a const pointer, but giving back a reference changes the count and may end the
// object, hence the cast. Array objects use this function too.
void ContainerReleaseInstance(const DataTypeImpl*, const void* instance)
{
    PrivateReleaseObject(const_cast<void*>(instance));
}

// Here the value is the object itself, not a slot that holds a pointer as in the reference
// operations, and it may be null.
String ContainerToString(const DataTypeImpl* type, const void* value, const FormatStatement* format)
{
    if (!value)
        return StringFromCString("nullptr");
    if (const MethodEntry* entry = ObjectEntry(value, ObjectInterface::ToString))
        return MethodFunction<ObjectInterface::ToStringFn>(*entry)(Adjusted(value, *entry), format);
    return DataTypeImpl::DefaultToString(type, value, format);
}

// Identity comes first, then the class of the first object is asked. The second one is handed over
// as it is, without adjustment, so the method gets the plain object pointer.
Bool ContainerIsEqual(const DataTypeImpl*, const void* a, const void* b, EQUALITY equality)
{
    if (a == b)
        return true;
    if (!a || !b)
        return false;
    if (const MethodEntry* entry = ObjectEntry(a, ObjectInterface::IsEqual))
        return MethodFunction<ObjectInterface::IsEqualFn>(*entry)(Adjusted(a, *entry), b, equality);
    // Without a method of its own an object equals only itself, which matches the address hash
    // that such objects get below.
    return false;
}

// ObjectEntry returns nothing for null, so a null value also ends at the address hash and is never
// called through.
UInt ContainerHashCode(const DataTypeImpl*, const void* value)
{
    if (const MethodEntry* entry = ObjectEntry(value, ObjectInterface::GetHashCodeImpl))
        return MethodFunction<ObjectInterface::GetHashCodeImplFn>(*entry)(Adjusted(value, *entry));
    return UInt(PointerHash(value));
}

UniqueHash ContainerUniqueHashCode(const DataTypeImpl*, const void* value)
{
    if (const MethodEntry* entry = ObjectEntry(value, ObjectInterface::GetUniqueHashCodeImpl))
        return MethodFunction<ObjectInterface::GetUniqueHashCodeImplFn>(*entry)(Adjusted(value, *entry));
    return GetPointerUniqueHashCode(UInt64(reinterpret_cast<UIntPtr>(value)));
}

// The array functions are installed through a hook, and the table may still be absent. Callers
// test both the table and the function they need.
const GenericArrayOperations* ArrayTable()
{
    return g_dataTypeLibHooks.arrays.load(std::memory_order_acquire);
}

// An absent object counts as an empty array.
Int ArrayCount(const GenericArrayOperations* arrays, const void* array)
{
    if (!array)
        return 0;
    // The -1 stands for an unknown count. It differs from 0 on purpose here: ArrayIsEqual asks for
    // 0, so an array that cannot be counted is not mistaken for an empty one.
    return arrays && arrays->getCount ? arrays->getCount(array) : -1;
}

String ArrayToString(const DataTypeImpl* type, const void* array, const FormatStatement* format)
{
    if (!array)
        return StringFromCString("nullptr");
    const GenericArrayOperations* arrays = ArrayTable();
    if (arrays && arrays->toString)
        return arrays->toString(array, format);
    return DataTypeImpl::DefaultToString(type, array, format);
}

// A null object on either side equals a null object or an empty one; it is never called through.
Bool ArrayIsEqual(const DataTypeImpl*, const void* a, const void* b, EQUALITY equality)
{
    if (a == b)
        return true;
    const GenericArrayOperations* arrays = ArrayTable();
    // Exactly one side is null, as two nulls were equal above. The other one is counted: 0
    // elements gives true, 3 elements or an unknown count gives false.
    if (!a || !b)
        return ArrayCount(arrays, a ? a : b) == 0;
    return arrays && arrays->isEqual && arrays->isEqual(a, b, equality);
}

COMPARERESULT ArrayCompare(const DataTypeImpl*, const void*, const void*)
{
    ZELVO_STOP("Not implemented.");
    return COMPARERESULT::INCOMPARABLE;
}

UInt ArrayHashCode(const DataTypeImpl*, const void* array)
{
    const GenericArrayOperations* arrays = ArrayTable();
    return array && arrays && arrays->getHashCode ? arrays->getHashCode(array) : 0;
}

UniqueHash ArrayUniqueHashCode(const DataTypeImpl*, const void* array)
{
    const GenericArrayOperations* arrays = ArrayTable();
    return array && arrays && arrays->getUniqueHashCode ? arrays->getUniqueHashCode(array) : UniqueHash{0, 0};
}

// The elements are described as one sequence.
constexpr Int ARRAY_CONTENT_FLAGS = 2048;

Result<void> ArrayDescribeIO(const DataTypeImpl* type, void* describer)
{
    auto describe = g_dataTypeHooks.describeElement.load(std::memory_order_acquire);
    // Reports the whole array to the describer as a single entry at offset 0 with the element's
    // type; the flag tells it that this is a sequence.
    return describe(describer, "_content", type->_elementType, 0, ARRAY_CONTENT_FLAGS);
}

// A fresh object from the factory, handed out without a counted reference: the factory's own is given back.
Result<void*> ArrayNewInstance(const DataTypeImpl* type)
{
    const GenericArrayOperations* arrays = ArrayTable();
    if (!arrays || !arrays->newBaseArray)
        return CreateFunctionNotImplementedError(SourceLocation{__FILE__, __LINE__, nullptr});
    void* reference = nullptr;
    Result<void> made = arrays->newBaseArray(type->_elementType, &reference);
    if (!made)
    {
        // The factory may have stored an object before it failed, so that reference is given back
        // before the error is passed on.
        PrivateReleaseObject(reference);
        return made.GetError();
    }
    // A factory may succeed without an object. Returning here keeps the count below from being
    // sought at a null address.
    if (!reference)
        return reference;
    // Lowers the count directly, because the normal release would destroy the object along with
    // its last reference. A fresh object thus comes out alive but uncounted, and the caller's
    // first reference is the one that owns it. The previous count then shows whether anyone else
    // held it.
    UInt64 previous = std::atomic_ref<UInt64>(*ReferenceCountWordAddress(reference))
                          .fetch_sub(REFERENCE_ONE, std::memory_order_acq_rel);
    // Somebody else holds the object too: it is not fresh.
    return previous >= REFERENCE_LAST_LIMIT ? nullptr : reference;
}

} // namespace

// The order and the IO description are not replaced and stay with the defaults.
void SetContainerOperations(DataTypeImpl& record)
{
    DataTypeImpl::SetDefaultOperations(record);
    record._releaseInstance = &ContainerReleaseInstance;
    record._toString = &ContainerToString;
    record._isEqual = &ContainerIsEqual;
    record._getHashCode = &ContainerHashCode;
    record._getUniqueHashCode = &ContainerUniqueHashCode;
}

void SetArrayOperations(DataTypeImpl& record)
{
    DataTypeImpl::SetDefaultOperations(record);
    // Instances are released like containers; text, equality and hashes go through the array table
    // instead of the object's own methods.
    record._releaseInstance = &ContainerReleaseInstance;
    record._toString = &ArrayToString;
    record._isEqual = &ArrayIsEqual;
    record._compare = &ArrayCompare;
    record._getHashCode = &ArrayHashCode;
    record._getUniqueHashCode = &ArrayUniqueHashCode;
    record._describeIO = &ArrayDescribeIO;
    record._newInstance = &ArrayNewInstance;
}

} // namespace zelvo
