// Dynamic virtual tuples: records whose members ({type, name}) are chosen at run time, with every value in one data
// block at an aligned offset, and the static interface net.zelvo.interface.virtualtuplefactory that makes empty
// ones. Tuples of one layout share a counted layout block (the offsets, then the members); a tuple is a counted
// block whose first word is its class record, which holds the tuple operations, the object operations and the
// free function.
//
// A tuple is not synchronized: one whose count word says it is shared is made writable before it is changed. The
// layout block is only read once made, and its count changes atomically.
//
// The tuple operations take the tuple as const void* / void*, so that GetTupleMembers and GetMemberPointer serve
// directly as the operations of a FunctionResults.
#pragma once

#include <utility>

#include "zelvo/apibase.h"
#include "zelvo/basearray.h"
#include "zelvo/block.h"
#include "zelvo/datatype.h"
#include "zelvo/internedid.h"
#include "zelvo/refcount.h"
#include "zelvo/registration.h"
#include "zelvo/result.h"
#include "zelvo/sourcelocation.h"
#include "zelvo/string.h"
#include "zelvo/uniquehash.h"

namespace zelvo
{

class FormatStatement;
struct MemberMap;
struct DynamicVirtualTupleImpl;

// One entry GetMemberPointersByMap writes: the member's value address and the info word.
struct MemberPointerPair
{
    void* address;
    Int info;
};
inline constexpr Int MEMBER_POINTER_PAIR_INFO = Int(0xff00000000);

// The allocation record of a class: the allocator (null: the System allocator) and the location every
// allocation of the class is made with.
struct VirtualTupleAllocationRecord
{
    void* allocator;
    SourceLocation location;
};

// The tuple operations, in slot order.
struct VirtualTupleOperations
{
    // The member list and count.
    Block<const Member> (*getTupleMembers)(const void* tuple);
    // Entry i of out becomes the value address of requested member i: the fast path when the request is the
    // tuple's own member list, else a lookup by name (types not compared), null for an absent name. Writes as
    // many entries as both blocks have.
    void (*getMemberPointers)(const void* tuple, Block<void*> out, Block<const Member> requested);
    // The value address of the member with that name (compared by identity), or null.
    void* (*findMemberPointer)(const void* tuple, const InternedId& name);
    // Entry i of out becomes the value address of member i, for as many entries as out and the tuple have.
    void (*getAllMemberPointers)(const void* tuple, Block<void*> out);
    // The value address of member index; null for an index outside 0 .. count - 1.
    void* (*getMemberPointer)(const void* tuple, Int index);
    // Adds the requested members that are missing (in request order, each value constructed) and writes the
    // addresses of all requested members into out. One reallocation per call; on failure (out of memory, a
    // requested member without a type) the tuple is unchanged.
    Result<void> (*addMembers)(void* tuple, Block<void*> out, Block<const Member> requested);
};

// The object operations, in slot order. The reserved slots have no use on a tuple; each answers the fixed value
// its comment names.
struct VirtualTupleObjectOperations
{
    const VirtualTupleAllocationRecord* (*getAllocationRecord)(const void* tuple);
    // true
    Bool (*reserved1)(const void* tuple);
    // The tuple itself when its count word holds one reference; for a shared tuple a new one holding one
    // reference of its own (the caller drops its reference to the old one): empty unless copyValues and the
    // tuple has members, else sharing the layout block with copies of the values.
    Result<void*> (*makeWritable)(void* tuple, Bool copyValues);
    // "(" the members' texts separated by "," ")".
    String (*toString)(const void* tuple, const FormatStatement* format);
    // The fold of the members' hashes; 0 for an empty tuple.
    UInt (*getHashCode)(const void* tuple);
    // {GetHashCode, 0}.
    UniqueHash (*getUniqueHashCode)(const void* tuple);
    Bool (*isEqual)(const void* tuple, const void* other, EQUALITY equality);
    // The index of the member with that name, or -1.
    Int (*findMemberIndex)(const void* tuple, const InternedId& name);
    // Success with 1.
    Result<Int> (*reserved8)(const void* tuple);
    // 0
    Int (*reserved9)(const void* tuple);
    // Appends {value address of member map[i], MEMBER_POINTER_PAIR_INFO} for every index of the map in order (a
    // null address for an index the tuple lacks); success with 1, the out-of-memory error with out unchanged.
    Result<Int> (*getMemberPointersByMap)(const void* tuple, BaseArray<MemberPointerPair>& out, const MemberMap* map);
    // Success with -1.
    Result<Int> (*reserved11)(const void* tuple);
    // Nothing.
    void (*reserved12)(void* tuple);
    // The unsupported-operation error.
    Result<void> (*reserved13)(void* tuple);
    // Nothing.
    void (*reserved14)(void* tuple);
};

// The static class record of a tuple class.
struct VirtualTupleClass
{
    const VirtualTupleOperations* tupleOperations;
    const VirtualTupleObjectOperations* objectOperations;
    // Frees a tuple whose last reference went.
    void (*free)(void* tuple);
};

// A dynamic virtual tuple. Made by AllocDynamic (empty: all fields but the class zero).
struct DynamicVirtualTupleImpl
{
    const VirtualTupleClass* _class;
    // The counted layout block: _count Int offsets, then _count members; null for an empty tuple.
    void* _layout;
    Member* _members;
    Int _count;
    // The sum of the member sizes and of the gaps their alignments need.
    Int _dataSize;
    void* _data;

    // The class record of the dynamic tuples.
    static const VirtualTupleClass& GetClass();
    // The class's name, "zelvo::DynamicVirtualTupleImpl", from the compiler's type-name text.
    static Block<const Char> GetClassName();
    // Whether object is a dynamic virtual tuple (its class word is the class record); false for null.
    static Bool IsDynamicVirtualTuple(const void* object);

    // The offsets of the members, one per member.
    Block<const Int> GetOffsets() const
    {
        return Block<const Int>(static_cast<const Int*>(_layout), _layout ? _count : 0);
    }
    Block<const Member> GetMembers() const { return Block<const Member>(_members, _count); }

    // The tuple operations.
    static Block<const Member> GetTupleMembers(const void* tuple);
    static void GetMemberPointers(const void* tuple, Block<void*> out, Block<const Member> requested);
    static void* FindMemberPointer(const void* tuple, const InternedId& name);
    static void GetAllMemberPointers(const void* tuple, Block<void*> out);
    static void* GetMemberPointer(const void* tuple, Int index);
    [[nodiscard]] static Result<void> AddMembers(void* tuple, Block<void*> out, Block<const Member> requested);

    // The object operations.
    static const VirtualTupleAllocationRecord* GetAllocationRecord(const void* tuple);
    [[nodiscard]] static Result<void*> MakeWritable(void* tuple, Bool copyValues);
    static String ToString(const void* tuple, const FormatStatement* format);
    static UInt GetHashCode(const void* tuple);
    static UniqueHash GetUniqueHashCode(const void* tuple);
    static Bool IsEqual(const void* tuple, const void* other, EQUALITY equality);
    static Int FindMemberIndex(const void* tuple, const InternedId& name);
    [[nodiscard]] static Result<Int> GetMemberPointersByMap(const void* tuple, BaseArray<MemberPointerPair>& out,
                                                            const MemberMap* map);

    // The free function: destroys the content and frees the tuple through the System allocator.
    static void Free(void* tuple);
    // Destroys the content: every value, the data block and the tuple's reference to its layout block; the
    // tuple is empty afterwards.
    static void DestructContent(DynamicVirtualTupleImpl& tuple);
};

// Drops one reference to a tuple of any tuple class; the last one calls its class's free function. Null does
// nothing.
void ReleaseVirtualTuple(void* tuple);

#define ZELVO_VIRTUALTUPLEFACTORY_METHODS(METHOD)                                                                      \
    METHOD(AllocDynamic, 0, "", ::zelvo::DynamicVirtualTupleImpl*(const ::zelvo::SourceLocation&))

// "net.zelvo.interface.virtualtuplefactory": AllocDynamic (the caller's allocation location) answers a new empty
// tuple holding one reference, or null when memory runs out.
ZELVO_STATIC_INTERFACE(VirtualTupleFactory, ZELVO_VIRTUALTUPLEFACTORY_METHODS);

// The registration of the factory's implementation VirtualTupleFactoryImpl.
extern constinit ImplementationDefinition g_virtualTupleFactoryImplementation;

// Frees a tuple whose last reference went, through its class's free function.
void FreeVirtualTuple(DynamicVirtualTupleImpl* tuple);

// A counted handle on a dynamic virtual tuple.
class VirtualTupleRef : public CountedRef<DynamicVirtualTupleImpl, FreeOnLastRelease<DynamicVirtualTupleImpl, &FreeVirtualTuple>>
{
public:
    using CountedRef::CountedRef;

    // Takes over the reference the caller holds.
    static VirtualTupleRef Adopt(DynamicVirtualTupleImpl* tuple)
    {
        VirtualTupleRef handle;
        handle.PrivateAdopt(tuple);
        return handle;
    }
    // A new empty tuple from the factory (null when memory runs out).
    static VirtualTupleRef Create(const SourceLocation& location)
    {
        return Adopt(VirtualTupleFactory::AllocDynamic(location));
    }

    // Replaces the handle's tuple by a writable one (see makeWritable); the tuple the handle holds afterwards.
    [[nodiscard]] Result<DynamicVirtualTupleImpl*> MakeWritable(Bool copyValues = true);

    DynamicVirtualTupleImpl* operator->() const { return Get(); }
};

} // namespace zelvo
