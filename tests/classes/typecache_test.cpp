// The interface types at the library's shut-down: the cache moves into the type cache, where only the static types
// stay until the object system's very end; the shut-down through the object system empties both.
#include <atomic>

#include "classes_support.h"
#include "zelvo/datatype.h"
#include "zelvo/datatypelib.h"
#include "zelvo/interfacetype.h"
#include "zelvo/refcount.h"

using namespace zelvo;
using namespace classesfixture;

namespace
{

Result<DataType> TypeOf(std::initializer_list<const EntityBase*> set)
{
    return GetDataTypeOfInterfacesImpl(Block<const EntityBase* const>(set.begin(), Int(set.size())));
}

TEST(TypeCache, OnlyStaticInterfaceTypesStayUntilTheEnd)
{
    Result<DataType> made = TypeOf({&TestK::_declaration});
    ASSERT_TRUE(made);
    auto* staticRecord = const_cast<DataTypeImpl*>(made.GetValue().GetPointer());
    DataType staticHandle;
    MakeStaticDataType(staticHandle, *staticRecord);
    // As if it had been static from the start: handles of a static type do not count, so the references of the
    // cache and of this result, taken before, are given back by hand; the static reference stays.
    static_cast<void>(made.GetValue().Disconnect());
    made = Error();
    std::atomic_ref<UInt64>(*ReferenceCountWordAddress(staticRecord)).fetch_sub(2 * REFERENCE_ONE);
    Result<DataType> held = TypeOf({&TestI::_declaration});
    ASSERT_TRUE(held);
    const DataTypeImpl* heldRecord = held.GetValue().GetPointer();
    ASSERT_GE(GetInterfaceTypeCount(), 2);

    MoveInterfaceTypesToTypeCache();
    EXPECT_EQ(GetInterfaceTypeCount(), 0);
    EXPECT_EQ(GetInterfaceTypeMapInfo(false).mask, -1) << "the cache gave its table away";
    EXPECT_EQ(GetDataTypeLibMapInfo(DATATYPELIB_MAP::TYPE_CACHE).count, 1) << "the static type alone";
    EXPECT_STREQ(staticRecord->_id.GetText(), "<net.zelvo.test.interface.k>");
    EXPECT_GE(ReferenceCountWord(heldRecord), REFERENCE_ONE) << "a type held outside lives on with its holder";
    EXPECT_STREQ(heldRecord->_id.GetText(), "<net.zelvo.test.interface.i>");

    // The static handle does not count; the type cache frees the record.
    static_cast<void>(staticHandle.Disconnect());
    FreeInterfaceTypeCache();
    DataTypeLibMapInfo typeCache = GetDataTypeLibMapInfo(DATATYPELIB_MAP::TYPE_CACHE);
    EXPECT_EQ(typeCache.count, 0);
    EXPECT_EQ(typeCache.mask, -1);
    held = Error();

    // A full stop and start: classes get their interface types again.
    ShutdownObjectSystem();
    ASSERT_TRUE(StartObjectSystem());
    Result<DataType> again = TypeOf({&TestK::_declaration});
    ASSERT_TRUE(again);
    EXPECT_GE(GetInterfaceTypeCount(), 1);
    ShutdownObjectSystem();
    EXPECT_EQ(GetInterfaceTypeCount(), 0);
    EXPECT_EQ(GetDataTypeLibMapInfo(DATATYPELIB_MAP::TYPE_CACHE).count, 0);
    ASSERT_TRUE(StartObjectSystem());
}

} // namespace
