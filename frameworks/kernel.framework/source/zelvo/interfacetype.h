// Interface data types: a reference to an object can be typed by the set of object interfaces the object
// implements. The data type library makes one data type per such set, on demand and once (GetDataTypeOfInterfaces,
// slot 22 of net.zelvo.interface.datatypelib). Since an interface implies its bases, a set is first reduced to the
// interfaces that are no base of another member (PrivateRemoveBaseInterfaces).
//
// The made types live in the interface-type cache, an insert-only synchronized hash map: lookups take no lock, an
// insertion publishes a finished node with one compare-exchange and the first equal set wins. The cache holds one
// reference to each type, so a type whose last outside reference goes is handed out again; the cache is emptied
// only when the library shuts down.
#pragma once

#include "zelvo/apibase.h"
#include "zelvo/basearray.h"
#include "zelvo/block.h"
#include "zelvo/datatype.h"
#include "zelvo/datatypelib.h"
#include "zelvo/registration.h"
#include "zelvo/result.h"

namespace zelvo
{

// One interface of a set: its record (an interface declaration or definition, kind INTERFACE) and a flag, which
// PrivateRemoveBaseInterfaces sets for the interfaces that are a base of another member of the set.
struct InterfaceEntry
{
    const EntityBase* interface = nullptr;
    Bool flag = false;
};
static_assert(sizeof(InterfaceEntry) == 16, "an entry is two words, searchable by FindEntityInSortedArray");

// A list of entries sorted by the text of the interfaces' ids (byte order), each interface once: records with the
// same id are the same interface.
using InterfaceList = BaseArray<InterfaceEntry>;

// Reduces a set of interfaces (count records read with the stride from first; null records are skipped): every
// interface and, depth first, all its bases are collected in one sorted list, the bases flagged. With an output
// list (not the result itself) that list receives the complete list, flags included. The result is the complete
// list when keepBases is set, otherwise the interfaces of the input that are no base of another member, in id
// order. The OutOfMemoryError when the lists cannot grow.
[[nodiscard]] Result<InterfaceList> PrivateRemoveBaseInterfaces(const void* first, Int stride, Int count,
                                                                Bool keepBases, InterfaceList* complete = nullptr);
[[nodiscard]] inline Result<InterfaceList> PrivateRemoveBaseInterfaces(Block<const EntityBase* const> interfaces,
                                                                       Bool keepBases,
                                                                       InterfaceList* complete = nullptr)
{
    return PrivateRemoveBaseInterfaces(interfaces.GetFirst(), Int(sizeof(const EntityBase*)), interfaces.GetCount(),
                                       keepBases, complete);
}

// The data type of a set of interfaces (the library's slot 22): the same counted type for every set with the same
// reduction, whatever the order. Its id is "<" and the names of the reduced interfaces in id order separated by
// "," and ">"; size 88, alignment 8, value kind ABSTRACT | VIRTUAL_INTERFACE. An empty set, or one whose
// reduction is empty, gives the null type without error. "Definition for @ is nullptr." (IllegalArgumentError)
// when an interface of the set or one of its bases has no definition yet; the OutOfMemoryError.
//
// A value of the type is an object: AddInstanceReference and ReleaseInstance count it, ToString, IsEqual,
// Compare, GetHashCode and GetUniqueHashCode call the object interface's methods of its class. The type's
// _typeArgs is a null-terminated list of the reduced interfaces' definitions followed by a null-terminated list
// of the definitions of the complete set.
[[nodiscard]] Result<DataType> GetDataTypeOfInterfacesImpl(Block<const EntityBase* const> interfaces);

// Whether the record was made by GetDataTypeOfInterfacesImpl.
Bool IsInterfaceDataType(const DataTypeImpl* type);
// The definitions of the reduced interfaces of an interface type; of the complete set. Empty for other types.
Block<const EntityBase* const> GetInterfaceTypeDefinitions(const DataTypeImpl* type);
Block<const EntityBase* const> GetInterfaceTypeCompleteSet(const DataTypeImpl* type);

// Empties the interface-type cache when the library shuts down, and stops classes from asking for types: the
// cache's reference to every type is dropped; a type nobody else holds is destroyed and freed here, one that is
// still referenced is handed to leaking when given (otherwise its last release goes through the unreferenced-type
// step, which frees interface types). Only while no other thread uses the cache.
void DrainInterfaceTypes(void (*leaking)(DataTypeImpl* type));

// The library's free function: the cache moves into the type cache; the cache's reference to every type that is
// not static goes (a type nobody else holds is destroyed and freed here, the others go with their last release),
// the static ones stay until FreeInterfaceTypeCache. Classes stop asking for types.
void MoveInterfaceTypesToTypeCache();
// The object system's last step (PrivateFreeTypeCache): the static types of the type cache are destroyed unless
// weak references keep them, and the type cache is left empty.
void FreeInterfaceTypeCache();
// The figures of the cache, or of the type cache.
DataTypeLibMapInfo GetInterfaceTypeMapInfo(Bool typeCache);

// The number of types in the cache.
Int GetInterfaceTypeCount();

} // namespace zelvo
