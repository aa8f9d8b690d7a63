// Types made on demand: GetEnumType and GetDelegateType hits with 10^3 and 10^5 made types in their sets (tables
// that grow; the longest probe is reported as the longest chain) against std::unordered_map under a std::mutex with the
// same keys, the Invoke of a constant function against a std::function returning the same value, and the lookups of
// a dynamic virtual tuple (FindMemberPointer by name, the fast path of GetMemberPointers) against a
// std::unordered_map from the interned name pointer to the member offset.
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "zelvo/datatypelib.h"
#include "zelvo/dynamic_tuple.h"
#include "zelvo/entityreference.h"
#include "zelvo/genericfunction.h"
#include "zelvo/hashmap.h"
#include "zelvo/madetypes.h"
#include "zelvo/parametric_type.h"
#include "zelvo/objectsystem.h"

using namespace zelvo;

namespace
{

const DataTypeImpl& Int32Type()
{
    return GetIntegerDataType(INTEGER_TYPE::INT32);
}

// Only its address is used. Building and lookup must pass the same one, so that a lookup describes
// the type that was made.
void NoInvoker(const void*, void*, Block<void* const>) {}

// ---- The peers' keys

struct EnumKey
{
    // Types are compared by address and enumerators in order, by name and value.
    const DataTypeImpl* underlying;
    std::vector<std::pair<std::string, Int64>> enumerators;
    friend bool operator==(const EnumKey&, const EnumKey&) = default;
};
struct EnumKeyHash
{
    size_t operator()(const EnumKey& key) const
    {
        // Mixes in the same fields that the defaulted == compares, so equal keys have equal
        // hashes, as unordered_map demands.
        UInt64 hash = PointerHash(key.underlying);
        for (const auto& [name, value] : key.enumerators)
            hash = CombineHash(CombineHash(hash, std::hash<std::string>()(name)), PointerHash(UInt64(value)));
        return size_t(hash);
    }
};

struct SignatureKey
{
    // Holds addresses of type records, so a key is valid only while those records stay where they
    // are.
    const DataTypeImpl* returned;
    std::vector<const DataTypeImpl*> parameters;
    friend bool operator==(const SignatureKey&, const SignatureKey&) = default;
};
struct SignatureKeyHash
{
    size_t operator()(const SignatureKey& key) const
    {
        UInt64 hash = PointerHash(key.returned);
        for (const DataTypeImpl* parameter : key.parameters)
            hash = CombineHash(hash, PointerHash(parameter));
        return size_t(hash);
    }
};

// ---- A fake tuple and function parametric type: one static record for every request

// Static records with the header words of counted blocks in front, as handles expect of a record.
StaticDataTypeStorage g_instance{{0, 0}, MakeNativeDataType<Int64>(Id::FromLiteral("bench.instance")), "", nullptr};
Result<DataType> FakeInstantiate(const ParametricType&, Block<const Member>, Block<const Int>)
{
    // Ignores the requested members and values: every request gets a handle to the same static
    // record.
    return DataType(&g_instance._type);
}
constexpr ParametricTypeClassTable FAKE_TABLE{{nullptr, &FakeInstantiate}, {}};
const ParametricType g_fakeType{&FAKE_TABLE._record, nullptr, nullptr,
                                Id::FromLiteral("net.zelvo.parametrictype.benchfake")};
// Bind is given the address of this pointer rather than of the type, so the pointer needs static
// storage of its own.
const ParametricType* g_fakeHolder = &g_fakeType;

// ---- The made types, built once per size

struct MadeTypes
{
    Int count = 0;
    // Enumerations: one value each, distinct by value.
    std::deque<IdDataPair> enumerators;
    std::vector<DataType> enumTypes;
    std::unordered_map<EnumKey, DataType, EnumKeyHash> enumPeer;
    // Delegates: int32(T) for a distinct T each.
    std::deque<StaticDataTypeStorage> parameterTypes;
    std::vector<DataType> delegateTypes;
    std::unordered_map<SignatureKey, DataType, SignatureKeyHash> delegatePeer;
    // Locked around each peer lookup. The benchmarks run on one thread, so the peer pays for an
    // uncontended lock only.
    std::mutex peerMutex;
    // Both chain lengths are taken right after this size was built, so the later growth of the
    // sets does not change what a benchmark of this size reports.
    Int enumChain = 0;
    Int delegateChain = 0;
};

StaticDataTypeStorage g_delegateBase{
    {0, 0}, MakeNativeDataType<UInt64>(Id::FromLiteral("net.zelvo.datatype.delegatebase")), "", nullptr};

Bool Started()
{
    // Runs once, and the outcome is kept: after a failed start every later caller gets false
    // without another try.
    static Bool started = []
    {
        if (!StartObjectSystem())
            return false;
        // The delegate base and the two parametric declarations must be in place before the first
        // delegate type is asked for, so GetMadeTypes calls Started before it makes anything.
        static_cast<void>(PrivateRegisterDataType(g_delegateBase._type));
        EntityReference::Bind(g_tupleParametricTypeDeclaration, &g_fakeHolder);
        EntityReference::Bind(g_functionParametricTypeDeclaration, &g_fakeHolder);
        return true;
    }();
    return started;
}

// The types of one size, made on first use (the sets keep them all, so a later size adds to the earlier ones).
MadeTypes& GetMadeTypes(Int count)
{
    // A deque, because callers keep references to its elements while later sizes are added, and
    // because the mutex makes MadeTypes impossible to move, as a growing vector would have to.
    static std::deque<MadeTypes> built;
    for (MadeTypes& types : built)
    {
        if (types.count == count)
            return types;
    }
    MadeTypes& types = built.emplace_back();
    types.count = count;
    if (!Started())
        return types;
    // Static, and a deque, so that each string keeps its address for the rest of the run. A
    // growing vector would move short strings and with them the characters that c_str() points to.
    static std::deque<std::string> names;
    DataType int32(&Int32Type());
    for (Int i = 0; i < count; ++i)
    {
        Int32 value = Int32(i);
        IdDataPair& entry = types.enumerators.emplace_back();
        names.push_back("e" + std::to_string(i));
        static_cast<void>(Id::Init(entry.name, names.back().c_str(), false));
        static_cast<void>(Data::SetFromPtr(entry.value, ConstDataPtr{&Int32Type(), &value}));
        Result<DataType> made = DataTypeLib::GetEnumType(int32, Block<const IdDataPair>(&entry, 1));
        if (made)
        {
            types.enumTypes.push_back(made.GetValue());
            // The key must match what the peer benchmark rebuilds from the index alone: for i = 7
            // the name "e7" with the value 7.
            types.enumPeer.emplace(EnumKey{&Int32Type(), {{names.back(), i}}}, made.GetValue());
        }

        // The count is part of the name, so the two sizes never share a parameter type: 1000 gives
        // bench.parameter.1000.0 and 100000 gives bench.parameter.100000.0. The enumerations carry
        // no count, so e0 to e999 are asked for again at the larger size.
        names.push_back("bench.parameter." + std::to_string(count) + "." + std::to_string(i));
        Id id;
        static_cast<void>(Id::Init(id, names.back().c_str(), false));
        types.parameterTypes.push_back(StaticDataTypeStorage{{0, 0}, MakeNativeDataType<Int32>(id), "", nullptr});
        // Handles and peer keys both hold the address of this record. Adding at the end of a deque
        // leaves the earlier elements in place, so these addresses stay good as the loop goes on.
        DataType parameter(&types.parameterTypes.back()._type);
        Result<DataType> signature = DataTypeLib::GetDelegateType(int32, Block<const DataType>(&parameter, 1),
                                                                  reinterpret_cast<const void*>(&NoInvoker), 0);
        if (signature)
        {
            types.delegateTypes.push_back(signature.GetValue());
            types.delegatePeer.emplace(SignatureKey{&Int32Type(), {&types.parameterTypes.back()._type}},
                                       signature.GetValue());
        }
    }
    types.enumChain = GetMadeTypeSetInfo(MADE_TYPE_SET::ENUM_TYPES).longestChain;
    types.delegateChain = GetMadeTypeSetInfo(MADE_TYPE_SET::DELEGATE_TYPES).longestChain;
    return types;
}

void BM_GetEnumType_Library(benchmark::State& state)
{
    // The first call for a size makes all its types here, before the timed loop; later calls,
    // including the library's repeated runs to settle the iteration count, find them ready.
    MadeTypes& types = GetMadeTypes(state.range(0));
    DataType int32(&Int32Type());
    Int i = 0;
    for (auto _ : state)
    {
        const IdDataPair& entry = types.enumerators[size_t(i)];
        Result<DataType> found = DataTypeLib::GetEnumType(int32, Block<const IdDataPair>(&entry, 1));
        benchmark::DoNotOptimize(found);
        // Visits every key in turn and wraps by comparison, which spares the timed loop a
        // division: with 1000 types, 999 is followed by 0.
        i = i + 1 == types.count ? 0 : i + 1;
    }
    state.counters["longest_chain"] = double(types.enumChain);
}

void BM_GetEnumType_UnorderedMapMutex(benchmark::State& state)
{
    MadeTypes& types = GetMadeTypes(state.range(0));
    // Keys are made before the loop, so string building stays out of the timing and each iteration
    // pays for the hash, the comparison, the lock and the handle copy.
    std::vector<EnumKey> keys;
    for (Int i = 0; i < types.count; ++i)
        keys.push_back(EnumKey{&Int32Type(), {{"e" + std::to_string(i), i}}});
    Int i = 0;
    for (auto _ : state)
    {
        DataType found;
        {
            // The inner scope ends the lock after the handle is copied, so the copy is covered by
            // the mutex while the handle's destruction is not.
            std::lock_guard<std::mutex> lock(types.peerMutex);
            auto at = types.enumPeer.find(keys[size_t(i)]);
            if (at != types.enumPeer.end())
                found = at->second;
        }
        benchmark::DoNotOptimize(found);
        i = i + 1 == types.count ? 0 : i + 1;
    }
}

void BM_GetDelegateType_Library(benchmark::State& state)
{
    MadeTypes& types = GetMadeTypes(state.range(0));
    DataType int32(&Int32Type());
    // Handles are prepared here so that the loop times the lookup and not the making of a
    // parameter handle.
    std::vector<DataType> parameters;
    for (const StaticDataTypeStorage& type : types.parameterTypes)
        parameters.emplace_back(&type._type);
    Int i = 0;
    for (auto _ : state)
    {
        // Return type, invoker and the final 0 must be the same as in GetMadeTypes, so that each
        // call finds a made type instead of making one.
        Result<DataType> found = DataTypeLib::GetDelegateType(int32, Block<const DataType>(&parameters[size_t(i)], 1),
                                                              reinterpret_cast<const void*>(&NoInvoker), 0);
        benchmark::DoNotOptimize(found);
        i = i + 1 == types.count ? 0 : i + 1;
    }
    state.counters["longest_chain"] = double(types.delegateChain);
}

void BM_GetDelegateType_UnorderedMapMutex(benchmark::State& state)
{
    MadeTypes& types = GetMadeTypes(state.range(0));
    std::vector<const DataTypeImpl*> parameters;
    for (const StaticDataTypeStorage& type : types.parameterTypes)
        parameters.push_back(&type._type);
    Int i = 0;
    for (auto _ : state)
    {
        DataType found;
        {
            // The peer builds its key per lookup, as the library reads the caller's block.
            SignatureKey key{&Int32Type(), {parameters[size_t(i)]}};
            // Taken after the key is built, so the key's vector allocation is timed but does not
            // lengthen the locked part.
            std::lock_guard<std::mutex> lock(types.peerMutex);
            auto at = types.delegatePeer.find(key);
            if (at != types.delegatePeer.end())
                found = at->second;
        }
        benchmark::DoNotOptimize(found);
        i = i + 1 == types.count ? 0 : i + 1;
    }
}

// The sets only grow: every measurement of 10^3 types runs before the 10^5 types are made.
BENCHMARK(BM_GetEnumType_Library)->Arg(1000);
BENCHMARK(BM_GetEnumType_UnorderedMapMutex)->Arg(1000);
BENCHMARK(BM_GetDelegateType_Library)->Arg(1000);
BENCHMARK(BM_GetDelegateType_UnorderedMapMutex)->Arg(1000);
// This is the first run at the larger size, so its setup makes the 100000 types that the three
// runs after it reuse.
BENCHMARK(BM_GetEnumType_Library)->Arg(100000);
BENCHMARK(BM_GetEnumType_UnorderedMapMutex)->Arg(100000);
BENCHMARK(BM_GetDelegateType_Library)->Arg(100000);
BENCHMARK(BM_GetDelegateType_UnorderedMapMutex)->Arg(100000);

// ---- Constant functions

struct OneResult
{
    // Describes the single result, an unnamed Int32, to the function being invoked; value is where
    // that result is written.
    Member member{DataType(&Int32Type()), InternedId()};
    Int32 value = 0;

    FunctionResults Get()
    {
        FunctionResults results;
        // The results point back at this object, so it must stay alive and unmoved for as long as
        // they are used.
        results.tuple = this;
        results.getTupleMembers = [](const void* tuple)
        { return Block<const Member>(&static_cast<const OneResult*>(tuple)->member, 1); };
        // The index is ignored because there is one member. The callback receives a const pointer,
        // so the const is cast away to hand out a writable address; the object itself must
        // therefore not be const.
        results.getMemberPointer = [](const void* tuple, Int) -> void*
        { return &const_cast<OneResult*>(static_cast<const OneResult*>(tuple))->value; };
        return results;
    }
};

void BM_ConstantFunctionInvoke_Library(benchmark::State& state)
{
    if (!Started())
    {
        state.SkipWithError("the object system did not start");
        return;
    }
    Int32 five = 5;
    Result<ObjectRef> function =
        FunctionLib::CreateConstantFunction(InternedId(), DataType(&Int32Type()), ConstDataPtr{&Int32Type(), &five});
    if (!function)
    {
        state.SkipWithError("no constant function");
        return;
    }
    // Made once and reused by every call, so the loop times the invocation and the writing of the
    // value, not the setup of the results.
    OneResult result;
    FunctionResults results = result.Get();
    for (auto _ : state)
    {
        Result<void> called = FunctionObject::Invoke(function.GetValue(), results, nullptr);
        benchmark::DoNotOptimize(called);
        // The stored value is consumed as well as the status, so that the compiler must treat the
        // written result as used.
        benchmark::DoNotOptimize(result.value);
    }
}
BENCHMARK(BM_ConstantFunctionInvoke_Library);

void BM_ConstantFunctionInvoke_StdFunction(benchmark::State& state)
{
    Int32 five = 5;
    std::function<Int32()> function = [five] { return five; };
    Int32 value = 0;
    for (auto _ : state)
    {
        value = function();
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_ConstantFunctionInvoke_StdFunction);

// ---- Dynamic virtual tuples

// A tuple of eight Int32 members m0..m7 and the peer's map from each interned name pointer to its offset.
struct TupleCase
{
    // members, names and the tuple's offsets share one index: entry i of each belongs to the
    // member named m followed by i.
    VirtualTupleRef tuple;
    std::vector<Member> members;
    std::vector<InternedId> names;
    // Interned names with the same text share one record, so its address can serve as the key and
    // no text is hashed or compared.
    std::unordered_map<const void*, Int> peer;
    // Storage of the tuple's data size for the peer to point into. Only addresses are formed in
    // it; no member is read or written.
    std::vector<Char> data;
};

constexpr Int TUPLE_MEMBERS = 8;

TupleCase* GetTupleCase()
{
    // Made once. A step that fails leaves a null here for good, and each tuple benchmark then
    // skips its run.
    static TupleCase* made = []() -> TupleCase*
    {
        if (!Started())
            return nullptr;
        static TupleCase tuple;
        tuple.tuple = VirtualTupleRef::Create(ZELVO_SOURCE_LOCATION);
        if (!tuple.tuple)
            return nullptr;
        static std::deque<std::string> texts;
        for (Int i = 0; i < TUPLE_MEMBERS; ++i)
        {
            texts.push_back("m" + std::to_string(i));
            InternedId name;
            if (!InternedId::InitFromCharPtr(name, texts.back().c_str(), true))
                return nullptr;
            tuple.names.push_back(name);
            tuple.members.push_back(Member{DataType(&Int32Type()), name});
        }
        std::vector<void*> out(static_cast<size_t>(TUPLE_MEMBERS));
        if (!DynamicVirtualTupleImpl::AddMembers(tuple.tuple.Get(), Block<void*>(out.data(), TUPLE_MEMBERS),
                                                 Block<const Member>(tuple.members.data(), TUPLE_MEMBERS)))
            return nullptr;
        // Offsets and data size can be read only now, after AddMembers has laid the members out.
        Block<const Int> offsets = tuple.tuple->GetOffsets();
        for (Int i = 0; i < TUPLE_MEMBERS; ++i)
            tuple.peer.emplace(tuple.names[size_t(i)].GetRecord(), offsets[i]);
        tuple.data.resize(size_t(tuple.tuple->_dataSize));
        return &tuple;
    }();
    return made;
}

// The tuple case, or null with the run skipped where it could not be made.
TupleCase* TupleOrSkip(benchmark::State& state)
{
    // On null the run is already marked as skipped, so the caller only has to return before it
    // touches the tuple.
    TupleCase* tuple = GetTupleCase();
    if (!tuple)
        state.SkipWithError("no tuple");
    return tuple;
}

// Looks the members up by name one after the other: find(name) gives the member's address.
template <typename FIND> void EachMemberInTurn(benchmark::State& state, const TupleCase& tuple, FIND find)
{
    // Library and peer run through this one loop, so the index handling costs both the same. The
    // callable's type is a template parameter, which lets its body be inlined and adds no indirect
    // call of its own.
    Int i = 0;
    for (auto _ : state)
    {
        void* found = find(tuple.names[size_t(i)]);
        benchmark::DoNotOptimize(found);
        i = i + 1 == TUPLE_MEMBERS ? 0 : i + 1;
    }
}

// Every member in turn, through the class's table as callers reach it.
void BM_VirtualTupleFindMemberPointer_Library(benchmark::State& state)
{
    TupleCase* tuple = TupleOrSkip(state);
    if (!tuple)
        return;
    // The table is fetched before the loop, so an iteration pays for the call through its function
    // pointer but not for the walk from tuple to class to table.
    const VirtualTupleOperations& ops = *tuple->tuple->_class->tupleOperations;
    EachMemberInTurn(state, *tuple, [&](const auto& name) { return ops.findMemberPointer(tuple->tuple.Get(), name); });
}
BENCHMARK(BM_VirtualTupleFindMemberPointer_Library);

void BM_VirtualTupleFindMemberPointer_UnorderedMap(benchmark::State& state)
{
    TupleCase* tuple = TupleOrSkip(state);
    if (!tuple)
        return;
    EachMemberInTurn(state, *tuple,
                     [&](const auto& name) -> void*
                     {
                         auto at = tuple->peer.find(name.GetRecord());
                         return at != tuple->peer.end() ? tuple->data.data() + at->second : nullptr;
                     });
}
BENCHMARK(BM_VirtualTupleFindMemberPointer_UnorderedMap);

// All eight addresses for the tuple's own member list (equal pairs in the caller's array).
void BM_VirtualTupleGetMemberPointersFastPath_Library(benchmark::State& state)
{
    TupleCase* tuple = TupleOrSkip(state);
    if (!tuple)
        return;
    const VirtualTupleOperations& ops = *tuple->tuple->_class->tupleOperations;
    void* out[TUPLE_MEMBERS];
    for (auto _ : state)
    {
        // One iteration fetches all eight addresses in a single call, so its time compares with
        // eight finds in the peer, not with one lookup of the benchmarks by name.
        ops.getMemberPointers(tuple->tuple.Get(), Block<void*>(out, TUPLE_MEMBERS),
                              Block<const Member>(tuple->members.data(), TUPLE_MEMBERS));
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_VirtualTupleGetMemberPointersFastPath_Library);

void BM_VirtualTupleGetMemberPointersFastPath_UnorderedMap(benchmark::State& state)
{
    TupleCase* tuple = TupleOrSkip(state);
    if (!tuple)
        return;
    void* out[TUPLE_MEMBERS];
    for (auto _ : state)
    {
        // The map has no bulk lookup, so the peer does one find per member and fills the same
        // number of slots per iteration as the library's call.
        for (Int i = 0; i < TUPLE_MEMBERS; ++i)
        {
            auto at = tuple->peer.find(tuple->members[size_t(i)].name.GetRecord());
            out[i] = at != tuple->peer.end() ? tuple->data.data() + at->second : nullptr;
        }
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_VirtualTupleGetMemberPointersFastPath_UnorderedMap);

} // namespace
