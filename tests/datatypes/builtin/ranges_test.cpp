// Every built-in operation set through all 22 operations over ranges: counts 0, 1 and 3, strides equal to the size,
// twice the size and negative. The checks are that nothing reads or writes outside the values (under the sanitizers)
// and that copies come back equal where the type has equality.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "builtin_support.h"
#include "zelvo/builtinvalues.h"
#include "zelvo/objectbase.h"
#include "zelvo_test/outputcapture.h"

using namespace zelvo;
using namespace builtintest;
using datatypetest::Held;
using datatypetest::Hold;

namespace
{

// One operation set together with the record it is run on. The first five fields go to Builtin,
// which makes a static record of them; the last tells RunRange and RunData whether they may
// compare and hash.
struct Row
{
    const char* id;
    // May be 0 for types without values, such as void. The test then steps by 1 byte instead.
    Int size;
    Int alignment;
    void (*set)(DataTypeImpl&);
    // Also decides what RunRange expects of a copy: it must fail for kinds with ABSTRACT and
    // succeed for the others.
    VALUEKIND kind;
    // Whether equality and hashes are defined for default values.
    bool compares;
};

// Some sets appear under several ids, for example SetNullptrOperations for nullptr and invalid.
// The ids matter beyond messages: RunData picks out two handle types by name. A new operation set
// needs a row here to be covered.
const Row ROWS[] = {
    {"utf16char", 2, 2, &SetUtf16CharOperations, VALUEKIND::NONE, true},
    {"utf32char", 4, 4, &SetUtf32CharOperations, VALUEKIND::NONE, true},
    {"net.zelvo.ident_void", 1, 1, &SetIdentVoidOperations, VALUEKIND::NONE, true},
    {"byte", 1, 1, &SetByteOperations, VALUEKIND::NONE, true},
    {"net.zelvo.datatype.id", 16, 8, &SetIdOperations, VALUEKIND::NONE, true},
    {"net.zelvo.datatype.literalid", 16, 8, &SetLiteralIdOperations, VALUEKIND::NONE, true},
    {"net.zelvo.datatype.internedid", 8, 8, &SetInternedIdOperations, VALUEKIND::NONE, true},
    {"net.zelvo.datatype.data", 16, 8, &SetDataOperations, VALUEKIND::DATA, true},
    {"net.zelvo.datatype.constdataptr", 16, 8, &SetConstDataPtrOperations, VALUEKIND::NONE, true},
    {"net.zelvo.datatype.trivialdataptr", 16, 8, &SetTrivialDataPtrOperations, VALUEKIND::NONE, false},
    {"net.zelvo.datatype.dataptr", 16, 8, &SetDataPtrOperations, VALUEKIND::NONE, true},
    {"net.zelvo.datatype.movedataptr", 16, 8, &SetConstDataPtrOperations, VALUEKIND::NONE, true},
    {"net.zelvo.datatype.forwardingdataptr", 24, 8, &SetForwardingDataPtrOperations, VALUEKIND::NONE, false},
    {"net.zelvo.datatype.constdata", 32, 8, &SetConstDataOperations, VALUEKIND::NONE, true},
    {"float32", 4, 4, &SetFloat32Operations, VALUEKIND::NONE, true},
    {"float64", 8, 8, &SetFloat64Operations, VALUEKIND::NONE, true},
    {"net.zelvo.datatype.timevalue", 8, 8, &SetTimeValueOperations, VALUEKIND::NONE, true},
    {"net.zelvo.datatype.bytesvalue", 8, 8, &SetBytesValueOperations, VALUEKIND::NONE, true},
    {"bool", 1, 1, &SetBoolOperations, VALUEKIND::NONE, true},
    {"net.zelvo.datatype.delegatebase", 64, 8, &SetDelegateBaseOperations, VALUEKIND::NONE, false},
    {"net.zelvo.datatype.universaldatetime", 8, 8, &SetUniversalDateTimeOperations, VALUEKIND::NONE, true},
    {"net.zelvo.datatype.localdatetime", 12, 4, &SetLocalDateTimeOperations, VALUEKIND::NONE, true},
    {"net.zelvo.datatype.configinit", 56, 8, &SetConfigInitOperations, VALUEKIND::NONE, false},
    {"net.zelvo.datatype.job", 8, 8, &SetJobRefOperations, VALUEKIND::NONE, true},
    {"net.zelvo.datatype.bitset", 24, 8, &SetBitSetOperations, VALUEKIND::NONE, true},
    {"int", 8, 8, &SetAbstractNumberOperations, VALUEKIND::ABSTRACT, false},
    {"uint", 8, 8, &SetAbstractNumberOperations, VALUEKIND::ABSTRACT, false},
    {"float", 8, 8, &SetAbstractNumberOperations, VALUEKIND::ABSTRACT, false},
    {"net.zelvo.datatype.sourcelocation", 24, 8, &SetSourceLocationOperations, VALUEKIND::NONE, true},
    {"net.zelvo.datatype.member", 16, 8, &SetMemberOperations, VALUEKIND::NONE, true},
    {"net.zelvo.datatype.unittype", 1, 1, &SetUnitTypeOperations, VALUEKIND::NONE, true},
    {"net.zelvo.datatype.hash", 16, 8, &SetUniqueHashOperations, VALUEKIND::NONE, true},
    {"net.zelvo.datatype.datatype", 8, 8, &SetDataTypeOperations, VALUEKIND::NONE, true},
    {"net.zelvo.datatype.primarydatatype", 8, 8, &SetPrimaryDataTypeOperations, VALUEKIND::NONE, true},
    {"net.zelvo.datatype.parametrictype", 8, 8, &SetParametricTypeOperations, VALUEKIND::NONE, true},
    {"net.zelvo.datatype.componentdescriptor", Int(sizeof(ComponentDescriptor)), 8, &SetComponentDescriptorOperations,
     VALUEKIND::ABSTRACT, false},
    {"net.zelvo.datatype.generic", 0, 0, &SetGenericOperations, VALUEKIND::ABSTRACT, true},
    {"net.zelvo.datatype.genericarithmetic", 1, 0, &SetGenericOperations, VALUEKIND::ABSTRACT, true},
    {"...", 0, 0, &SetGenericOperations, VALUEKIND::ABSTRACT, true},
    {"void", 0, 0, &SetVoidOperations, VALUEKIND::VOID_TYPE, true},
    {"nullptr", 8, 8, &SetNullptrOperations, VALUEKIND::NONE, true},
    {"invalid", 8, 8, &SetNullptrOperations, VALUEKIND::NONE, true},
};

// Room for three values at the widest stride, aligned for any of them.
struct alignas(16) Buffer
{
    // Three values, at twice their size, of up to 512 bytes each, plus 64 spare. At size 512 and
    // stride 1024 the third value ends at 2048 + 512 = 2560 of 3136 bytes. A type that outgrows
    // 512 bytes needs a larger buffer.
    unsigned char bytes[3 * 2 * 512 + 64];
};

// The first value of a range of count values with stride inside the buffer.
void* Start(Buffer& buffer, Int stride, Int count)
{
    // With a negative stride the first value has the highest address. For 3 values at stride -16
    // the range starts at byte 32 and goes on to 16 and 0, so it stays inside the buffer.
    return stride < 0 ? buffer.bytes + (count - 1) * -stride : buffer.bytes;
}

// Takes two ranges through their whole life: construct both, copy x to y, move back, destruct y,
// move-construct it again from x, and destruct both at the end. The steps depend on each other, as
// constructing needs raw storage and the others need live values. For the overlapping move of 3
// values, 0 and 1 go to 1 and 2, so value 1 must be read before it is overwritten.
void RunRange(const DataTypeImpl& type, const Row& row, Int count, Int stride)
{
    Buffer a{}, b{};
    void* x = Start(a, stride, count);
    void* y = Start(b, stride, count);
    type._construct(&type, x, stride, count);
    type._construct(&type, y, stride, count);
    // The abstract types keep the library's unimplemented copy.
    Result<void> copied = type._copyFrom(&type, y, stride, x, stride, count);
    // Holds for a count of 0 too: an abstract type reports the error even when there is nothing to
    // copy. Both ranges stay constructed after a failed copy, so the steps below still apply.
    EXPECT_EQ(Bool(copied), !type.HasKind(VALUEKIND::ABSTRACT)) << row.id;
    type._moveFrom(&type, x, stride, y, stride, count);
    // A moved-from value is still a constructed one. It has to be destructed before _moveConstruct
    // may treat y as raw storage.
    type._destruct(&type, y, stride, count);
    type._moveConstruct(&type, y, stride, x, stride, count);
    // Overlapping moves within one buffer, by one value.
    if (count > 1 && stride > 0)
        type._moveFrom(&type, static_cast<char*>(y) + stride, stride, y, stride, count - 1);
    for (Int i = 0; i < count; ++i)
    {
        const void* value = static_cast<const char*>(y) + stride * i;
        static_cast<void>(type._toString(&type, value, nullptr));
        if (row.compares)
        {
            // Each value is compared with itself, so this holds whatever the moves left in it. The
            // order and the hashes are computed just to have their memory accesses checked, and
            // their results are dropped.
            EXPECT_TRUE(type._isEqual(&type, value, value, EQUALITY::SHALLOW)) << row.id;
            static_cast<void>(type._compare(&type, value, value));
            static_cast<void>(type._getHashCode(&type, value));
            static_cast<void>(type._getUniqueHashCode(&type, value));
        }
    }
    // x was the source of the move construction and still has to be destructed; moving out of a
    // range does not end the life of its values.
    type._destruct(&type, x, stride, count);
    type._destruct(&type, y, stride, count);
}

// Runs the operations on single instances and on Data payloads. A payload is one 64-bit word,
// whatever the size of the type.
void RunData(const DataTypeImpl& type, const Row& row)
{
    Result<void*> instance = type._newInstance(&type);
    if (instance)
    {
        // The handle types count no instances: their blocks go back by hand.
        bool handle = std::strcmp(row.id, "net.zelvo.datatype.datatype") == 0 ||
                      std::strcmp(row.id, "net.zelvo.datatype.primarydatatype") == 0;
        // The new instance already has one reference. This adds a second, the first release takes
        // that back, and the last release below gives up the instance. For the handle types both
        // calls do nothing, so the block needs HookFree.
        type._addInstanceReference(&type, instance.GetValue());
        type._releaseInstance(&type, instance.GetValue());
        if (handle)
            HookFree(instance.GetValue());
        else
            type._releaseInstance(&type, instance.GetValue());
    }
    UInt64 first = 0, second = 0, third = 0;
    // Types that can't be held in a Data, such as the abstract numbers, fail here. Nothing was set
    // up then, so there is nothing to destruct.
    if (!type._initData(&type, &first))
        return;
    if (type._copyConstructData(&type, &second, &first))
    {
        static_cast<void>(type._copyFromData(&type, &second, &first));
        if (row.compares)
        {
            EXPECT_TRUE(type._isEqualData(&type, &first, &second, EQUALITY::SHALLOW)) << row.id;
        }
        // The value travels from second back to first and on to third. After that first and third
        // are destructed; second has been moved from and is not touched again.
        type._moveFromData(&type, &first, &second);
        type._moveConstructData(&type, &third, &first);
        static_cast<void>(type._getDataPtr(&type, &third));
        type._destructData(&type, &third);
    }
    type._destructData(&type, &first);
}

TEST(BuiltinRanges, EveryOperationOfEverySet)
{
    zelvotest::OutputCapture capture;
    for (const Row& row : ROWS)
    {
        // A fresh record for each row, so nothing carries over from one operation set to the next.
        Held held = Builtin(row.id, row.size, row.alignment, row.set, row.kind);
        const DataTypeImpl& type = held._type;
        // A size of 0 would make every stride 0 and put all values at the same address.
        Int size = row.size > 0 ? row.size : 1;
        for (Int count : {0, 1, 3})
            for (Int stride : {size, 2 * size, -size, -2 * size})
                RunRange(type, row, count, stride);
        RunData(type, row);
        // The result is ignored because not every set can describe itself; the generic one, for
        // instance, answers that the function is not implemented.
        static_cast<void>(type._describeIO(&type, nullptr));
    }
}

} // namespace

// The byte mover of the value operations against a plain model (each value through a copy, in the reading order):
// every size up to 40 (the inline sizes and the library-call fallback), packed and strided, ranges apart and
// overlapping both ways, positive and negative strides.
TEST(BuiltinRanges, StridedByteMovesMatchValueByValueMoves)
{
    // Offsets are in bytes and stay the same for all sizes, while the strides are factors of the
    // size. One shape can therefore overlap at large sizes and be apart at small ones.
    struct Shape
    {
        Int destinationOffset;
        Int destinationStrideFactor;
        Int sourceOffset;
        Int sourceStrideFactor;
    };
    // The shape {3, 2, 0, 2} shifts values by 3 bytes, so source and destination overlap within a
    // value once it is larger than that. The last shape moves a range onto itself. The farthest
    // byte used is at size 40: 200 + 400 + 4 * 80 + 40 = 960, inside the 1024 bytes.
    const Shape shapes[] = {{0, 1, 400, 1},  {0, 2, 400, 2},  {0, 2, 40, 2},     {40, 2, 0, 2},
                            {3, 2, 0, 2},    {0, 2, 3, 2},    {0, 1, 5, 2},      {5, 2, 0, 1},
                            {380, -2, 0, 2}, {0, 2, 380, -2}, {200, -1, 200, 1}, {390, -2, 390, -2}};
    const Int count = 5;
    for (Int size = 1; size <= 40; ++size)
    {
        for (const Shape& shape : shapes)
        {
            std::vector<unsigned char> actual(1024), expected(1024);
            // Since 7 is odd, the pattern takes 256 different values before it repeats, so bytes
            // taken from a nearby wrong place show up.
            for (size_t i = 0; i < actual.size(); ++i)
                actual[i] = expected[i] = static_cast<unsigned char>(i * 7 + 1);
            Int destinationStride = shape.destinationStrideFactor * size;
            Int sourceStride = shape.sourceStrideFactor * size;
            unsigned char* base = expected.data() + 200;
            // The model takes the order of the pairs from the library's ForEachPair. What is
            // tested is therefore that the fast mover gives the same bytes as that order does, not
            // which order is chosen.
            detail::ForEachPair(base + shape.destinationOffset, destinationStride, base + shape.sourceOffset, count,
                                [&](Int i)
                                {
                                    unsigned char value[64];
                                    // The detour through a local copy makes an overlap of a value
                                    // with its own destination harmless. The 64 bytes must stay at
                                    // least as large as the largest size tested, 40.
                                    std::memcpy(value, base + shape.sourceOffset + sourceStride * i, size_t(size));
                                    std::memcpy(base + shape.destinationOffset + destinationStride * i, value,
                                                size_t(size));
                                });
            unsigned char* target = actual.data() + 200;
            detail::MoveStridedBytes(target + shape.destinationOffset, destinationStride, target + shape.sourceOffset,
                                     sourceStride, count, size);
            // Compares the whole buffers, so a write into the gaps between strided values or
            // beside the range fails as well.
            EXPECT_EQ(actual, expected) << "size " << size << ", destination " << shape.destinationOffset << " stride "
                                        << destinationStride << ", source " << shape.sourceOffset << " stride "
                                        << sourceStride;
        }
    }
}
