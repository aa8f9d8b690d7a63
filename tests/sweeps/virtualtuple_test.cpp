// Allocation-failure sweeps of dynamic virtual tuples: making one, adding members one by one and in a block, and
// making a shared one writable. A failed step leaves the tuple as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelvo/datatype.h"
#include "zelvo/dynamic_tuple.h"
#include "zelvo/internedid.h"
#include "zelvo/sourcelocation.h"
#include "zelvo_test/allocationsweep.h"

using namespace zelvo;
using zelvotest::SweepRun;

namespace
{

class VirtualTupleSweep : public zelvotest::AllocationSweepTest
{
protected:
    // Members named m0, m1, ... of Int32 and Int64 in turn; their names are interned before the sweep.
    void SetUp() override
    {
        zelvotest::AllocationSweepTest::SetUp();
        for (int i = 0; i < 12; ++i)
        {
            InternedId name;
            ASSERT_TRUE(InternedId::InitFromString(name, StringFromCString(("m" + std::to_string(i)).c_str())));
            const DataTypeImpl& type = GetIntegerDataType(i % 2 ? INTEGER_TYPE::INT64 : INTEGER_TYPE::INT32);
            _members.push_back(Member{DataType(&type), std::move(name)});
        }
    }
    void TearDown() override
    {
        _members.clear();
        zelvotest::AllocationSweepTest::TearDown();
    }

    Result<void> Add(const VirtualTupleRef& tuple, Int first, Int count, std::vector<void*>& places)
    {
        places.assign(size_t(count), nullptr);
        return tuple->_class->tupleOperations->addMembers(tuple.Get(), Block<void*>(places.data(), count),
                                                          Block<const Member>(_members.data() + first, count));
    }

    std::vector<Member> _members;
};

} // namespace

TEST_F(VirtualTupleSweep, MembersAndCopies)
{
    Sweep({
        {"members one by one", [this](SweepRun& run)
         {
             run.Start();
             VirtualTupleRef tuple = VirtualTupleRef::Create(ZELVO_SOURCE_LOCATION);
             if (!tuple)
             {
                 run.Outcome(false);
                 return;
             }
             Int added = 0;
             Result<void> last = OK;
             std::vector<void*> places;
             for (; added < 12; ++added)
             {
                 last = Add(tuple, added, 1, places);
                 if (!last)
                     break;
                 *static_cast<Int32*>(places[0]) = Int32(added);
             }
             run.Outcome(last);
             run.Check(tuple->_count == added, "count " + std::to_string(tuple->_count) + " after " +
                                                   std::to_string(added));
         }},
        {"members in a block", [this](SweepRun& run)
         {
             VirtualTupleRef tuple = VirtualTupleRef::Create(ZELVO_SOURCE_LOCATION);
             std::vector<void*> places;
             run.Check(bool(Add(tuple, 0, 2, places)), "the first members cannot be added");
             void* data = tuple->_data;
             run.Start();
             Result<void> added = Add(tuple, 2, 10, places);
             if (run.Outcome(added))
                 run.Check(tuple->_count == 12, "count " + std::to_string(tuple->_count));
             else
                 run.Check(tuple->_count == 2 && tuple->_data == data, "a failed add changed the tuple");
         }},
        {"MakeWritable", [this](SweepRun& run)
         {
             VirtualTupleRef original = VirtualTupleRef::Create(ZELVO_SOURCE_LOCATION);
             std::vector<void*> places;
             run.Check(bool(Add(original, 0, 6, places)), "the members cannot be added");
             *static_cast<Int32*>(places[0]) = 77;
             VirtualTupleRef copy = original;
             run.Start();
             Result<DynamicVirtualTupleImpl*> writable = copy.MakeWritable();
             if (run.Outcome(writable))
                 run.Check(copy.Get() != original.Get() && copy->_count == 6 &&
                               *static_cast<Int32*>(copy->_data) == 77,
                           "not a copy");
             else
                 run.Check(copy.Get() == original.Get(), "a failed MakeWritable changed the handle");
         }},
    });
}
