// The parametric type objects of the kernel: their registration and class tables, the instance caches, the
// qualified and atomic types, references and pointers, counted references and blocks, as made by the real objects.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "zelvo/configinit.h"
#include "zelvo/datatypelib.h"
#include "zelvo/errortypes.h"
#include "zelvo/genericfunction.h"
#include "zelvo/madetypes.h"
#include "zelvo/parametric_type.h"
#include "zelvo/refcount.h"
#include "zelvo/registration.h"
#include "zelvo/registrybase.h"
#include "zelvo/stringconversion.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/failingallocator.h"
#include "zelvo_test/outputcapture.h"
#include "zelvo_test/startedobjectsystem.h"
#include "zelvo_test/stringtext.h"

#include "parametric_support.h"
#include "zelvo_test/consolecapture.h"

namespace
{

using namespace zelvo;
using zelvotest::Started;
using namespace parametrictest;

// ---- Objects, class tables and registration

// First in the file: the object system's first start sized the sets, and no reset has emptied them yet.
TEST_F(Parametric, SetsAreSizedByTheirRoom)
{
    // Instances made before the checks show that instantiating leaves the table size alone. The
    // checks rest on no stop of the object system having run before them in the process: a reset
    // takes the table away, and the next one starts with 16 buckets.
    DataType constInt = Make(g_constTypeDeclaration, Int32Type());
    DataType atomicInt = Make(g_atomicTypeDeclaration, Int32Type());
    // A mask is the bucket count minus one, so 1023 stands for 1024 buckets and 15 for 16. The
    // const and pointer sets get the large first table, the atomic set the small one.
    EXPECT_EQ(GetInstanceMap(Object(g_constTypeDeclaration)).GetMask(), 1023);
    EXPECT_EQ(GetInstanceMap(Object(g_atomicTypeDeclaration)).GetMask(), 15);
    EXPECT_EQ(GetInstanceMap(Object(g_pointerTypeDeclaration)).GetMask(), 1023);

    // The lazily made type of function references, made at this first start: a strong reference to the const
    // interface type.
    Result<DataType> functionRef = GetDataTypeOfFunctionRef();
    ASSERT_TRUE(functionRef);
    // The id grows from the inside out: the interface id in angle brackets, then c for const, then
    // R for the strong reference. No dash is put in, because the brackets already keep the
    // suffixes apart from the name.
    EXPECT_EQ(IdOf(functionRef.GetValue()), "<net.zelvo.interface.function>cR");
    EXPECT_TRUE(functionRef.GetValue()->HasKind(VALUEKIND::STRONG_REFERENCE | VALUEKIND::OBJECT_REF));
    ASSERT_TRUE(functionRef.GetValue()->_elementType);
    EXPECT_TRUE(
        functionRef.GetValue()->_elementType->HasKind(VALUEKIND::CONST_QUALIFIED | VALUEKIND::VIRTUAL_INTERFACE));
}

// The unit makes its parametric types class by class, each class's types in the order of the kernel's table: the
// tuple-structured classes before the simple ones, and among the simple ones the arrays and the range after the
// strided block, the optional and the result. The definitions' list of the unit keeps the order they were made in.
TEST_F(Parametric, DefinitionsAreMadeInTheClassOrder)
{
    // The full sequence of 30 names. The walk below lets names be absent, so this table fixes the
    // order of what is made and does not demand that each entry exists. A new parametric type
    // needs its name here, at the place where its class makes it.
    const char* const order[] = {
        "const",
        "atomic",
        "tuple",
        "bundle",
        "recursivecontainer",
        "container",
        "lvreference",
        "rvreference",
        "pointer",
        "strongreference",
        "cowreference",
        "acowreference",
        "uniquereference",
        "block",
        "stridedblock",
        "optional",
        "result",
        "basearray",
        "array",
        "range",
        "vec",
        "col",
        "sqmat",
        "mat",
        "integralconstant",
        "simd",
        "function",
        "genericinstantiation",
        "intersection",
        "union",
    };
    // The unit is reached through a bound declaration: its first link is the definition, and the
    // definition's owner is the translation unit whose list is walked next.
    const EntityBase* definition = g_tupleParametricTypeDeclaration._firstLink;
    ASSERT_NE(definition, nullptr) << "the tuple declaration is bound";
    const auto* unit = static_cast<const TranslationUnit*>(definition->GetOwner());
    ASSERT_NE(unit, nullptr);
    const std::string prefix = "net.zelvo.parametrictype.";
    std::vector<std::string> made;
    for (const EntityBase* record = unit->_definitionHead; record; record = record->_next)
    {
        const std::string id(record->_id.GetText(), size_t(record->_id.GetLength()));
        // The unit's list holds other definitions too, so a record counts only if it is of the
        // declaration kind and its id starts with the prefix. The part after the prefix is what
        // the table above lists.
        if (record->_kind == EntityBase::TYPE::DECLARATION && id.compare(0, prefix.size(), prefix) == 0)
            made.push_back(id.substr(prefix.size()));
    }
    // Each one made comes at its place, and no unknown one is made.
    std::string text;
    for (const std::string& id : made)
        text += (text.empty() ? "" : ",") + id;
    // One forward pass checks the order. With "const" and "tuple" made, const matches at 0 and
    // place becomes 1; tuple skips "atomic", matches at 2 and place becomes 3. A name that is
    // unknown, made twice or made too early finds no match from place onwards, so at runs to 30
    // and the assertion stops the test.
    size_t place = 0;
    for (const std::string& id : made)
    {
        size_t at = place;
        while (at < std::size(order) && id != order[at])
            ++at;
        ASSERT_LT(at, std::size(order)) << id << " out of place in " << text;
        place = at + 1;
    }
    // The walk above accepts gaps, even an empty list, so these names are required explicitly.
    for (const char* id : {"const", "tuple", "bundle", "stridedblock", "basearray", "range", "function", "union"})
        EXPECT_NE(std::find(made.begin(), made.end(), id), made.end()) << id << " in " << text;
}

TEST_F(Parametric, RegistryValueIsTheObjectAndTheSlotsLieBeforeTheClassRecord)
{
    RegistryImpl* registry = RegistryImpl::Find(PARAMETRIC_TYPE_REGISTRY_ID);
    ASSERT_NE(registry, nullptr);
    const void* value = RegistryImpl::FindEntryValue(registry, Id::FromLiteral("net.zelvo.parametrictype.pointer"),
                                                     DataTypeLib::GetParametricTypeType().GetPointer());
    ASSERT_NE(value, nullptr);
    // The registry hands out the address of a slot that holds the object's pointer, not the object
    // itself, hence the extra level of indirection.
    const ParametricType* object = *static_cast<const ParametricType* const*>(value);
    EXPECT_EQ(object, GetParametricType(g_pointerTypeDeclaration));
    EXPECT_STREQ(object->_id.GetText(), "net.zelvo.parametrictype.pointer");

    using InstantiateFn = ParametricTypeInterface::InstantiateFn;
    using GetInstanceDataFn = ParametricTypeInterface::GetInstanceDataFn;
    // The function slots lie directly below the address that _class holds, so they are reached
    // with negative word indices: -6 is instantiate and -1 is getInstanceData. Adding, removing or
    // moving a slot of the interface shifts these indices, and the casts below would then call the
    // wrong function.
    const void* const* words = reinterpret_cast<const void* const*>(object->_class);
    auto instantiate = reinterpret_cast<InstantiateFn>(const_cast<void*>(words[-6]));
    auto instanceData = reinterpret_cast<GetInstanceDataFn>(const_cast<void*>(words[-1]));
    const Member member{DataType(&Int32Type()), InternedId()};
    Result<DataType> raw = instantiate(*object, Block<const Member>(&member, 1), {});
    ASSERT_TRUE(raw);
    // The raw slot and the wrapper get the same key, so the cache must answer with the very same
    // record, which makes comparing the two types enough.
    EXPECT_EQ(raw.GetValue(), object->Instantiate(Block<const Member>(&member, 1)).GetValue());
    EXPECT_EQ(instanceData(*object, *raw.GetValue()), object->GetInterface().getInstanceData(*object, *raw.GetValue()));
    // Instance data starts right behind the common record, at an offset of sizeof(DataTypeImpl)
    // bytes. Code that allocates or casts instance records depends on this layout.
    EXPECT_EQ(instanceData(*object, *raw.GetValue()),
              reinterpret_cast<const Char*>(raw.GetValue().GetPointer()) + sizeof(DataTypeImpl));
}

TEST_F(Parametric, TheLazyRecordsHoldTheParametricTypeType)
{
    for (LazyDataTypeRecord& record : g_parametricTypeTypeRecords)
    {
        EXPECT_TRUE(record.IsMade());
        EXPECT_EQ(record._type, DataTypeLib::GetParametricTypeType());
    }
}

TEST_F(Parametric, ClassRecordsNameTheirClass)
{
    struct Row
    {
        EntityReference* declaration;
        const char* name;
    };
    const Row rows[] = {{&g_constTypeDeclaration, "zelvo::QualifiedTypeImpl"},
                        {&g_atomicTypeDeclaration, "zelvo::AtomicTypeImpl"},
                        {&g_blockTypeDeclaration, "zelvo::SimpleParametricTypeImpl"}};
    for (const Row& row : rows)
    {
        const ParametricTypeClassRecord& record = *Object(*row.declaration)._class;
        // The record stores the name with an explicit length, so the text is built from both. The
        // strlen check after it makes sure that the length leaves out the terminating zero.
        EXPECT_EQ(std::string(record._typeName, size_t(record._typeNameLength)), row.name);
        EXPECT_EQ(record._typeNameLength, Int(std::strlen(row.name)));
        EXPECT_NE(record._free, nullptr);
    }
}

TEST_F(Parametric, SharedDefaultOperations)
{
    DataType constInt = Make(g_constTypeDeclaration, Int32Type());
    const ParametricType& object = Object(g_constTypeDeclaration);
    Int32 value = 3;
    Int32 target = 0;
    // The const object brings no conversion of its own, so the shared default answers. Its message
    // names the target type, int32-c, not the source type int32.
    Result<void> converted =
        object.GetInterface().convertFrom(object, DataPtr{constInt, &target}, ConstDataPtr{&Int32Type(), &value}, 0);
    ExpectError(converted, CORE_ERROR::FUNCTION_NOT_IMPLEMENTED, "Type int32-c doesn't support conversions.");
    ParsedDataType parsed = object.GetInterface().parseArguments(object, "int32>", 0);
    EXPECT_TRUE(zelvotest::ErrorMatches(parsed.error, CORE_ERROR::FUNCTION_NOT_IMPLEMENTED, nullptr));
    // This error carries a code without a text, so its message pointer is null. Code that prints
    // such errors has to allow for that, as MessageOf does.
    EXPECT_EQ(GetErrorMessage(parsed.error), nullptr) << "no message";
    EXPECT_EQ(&object.GetInterface().getId(object), &object._id);

    // The default InitInstance on a record of its own: the common part goes, the cache words stay.
    auto* record =
        static_cast<DataTypeImpl::Instantiated*>(HookAlloc(sizeof(DataTypeImpl::Instantiated), true, nullptr));
    // The memory comes raw from HookAlloc, so the record is constructed in place and later given
    // back with HookFree. It never enters an instance map.
    new (record) DataTypeImpl::Instantiated{};
    // Fills the common part with values that differ from the empty state, so that the checks after
    // initInstance can tell cleared fields from fields that were never set.
    DataTypeImpl::InitFromUnderlying(*record, Int32Type(), Id::FromLiteral("test.copy"), VALUEKIND::CONST_QUALIFIED,
                                     &object, VALUEKIND::NONE, true, nullptr);
    // Marker values for the map's link words. The pointer is compared and never followed, which is
    // fine because the record is in no bucket chain.
    record->_cacheLink = HashMapLink{reinterpret_cast<void*>(0x40), 0x1234};
    object.GetInterface().initInstance(object, *record);
    EXPECT_STREQ(record->_id.GetText(), "uninitialized");
    EXPECT_EQ(record->_size, 0);
    EXPECT_EQ(record->_alignment, 0);
    EXPECT_EQ(record->_valueKind, VALUEKIND::NONE);
    EXPECT_FALSE(record->_underlyingType);
    EXPECT_EQ(record->_construct, nullptr);
    EXPECT_EQ(record->_isEqualData, nullptr);
    EXPECT_EQ(record->_cacheLink._next, reinterpret_cast<void*>(0x40));
    EXPECT_EQ(record->_cacheLink._hash, 0x1234u);
    HookFree(record);
}

TEST(ParametricConfiguration, SuppressErrorsIsDeclaredOnce)
{
    // The whole list is walked without stopping at the first match, so that a second entry with
    // the same key shows up as a count of 2.
    Int found = 0;
    for (Int i = 0; i < GetConfigInitCount(); ++i)
    {
        const ConfigInit* entry = GetConfigInit(i);
        if (std::strcmp(entry->key, "g_suppressParametricTypeErrors") != 0)
            continue;
        ++found;
        EXPECT_EQ(entry->type, 0) << "bool";
        EXPECT_EQ(entry->category, 1);
        EXPECT_STREQ(entry->help, "Suppress error messages of ParametricTypeInterface");
        EXPECT_TRUE(*static_cast<const Bool*>(entry->value));
    }
    EXPECT_EQ(found, 1);
}

TEST_F(Parametric, TheStringTypeIsTheCowReferenceOfTheStringInterface)
{
    Result<DataType> interfaceType = GetDataType(Id::FromLiteral("net.zelvo.interface.string"));
    ASSERT_TRUE(interfaceType);
    // The string type is not a separate kind of object: asking the library for a copy-on-write
    // reference to the string interface must yield the id with the -C suffix. The conversions
    // below then run through that instance in both directions, Int64 -7 to text and the text 42 to
    // Int32.
    Result<DataType> string = DataTypeLib::GetReferenceType(interfaceType.GetValue(), Int(REFERENCE_CODE::COW));
    ASSERT_TRUE(string);
    EXPECT_EQ(IdOf(string.GetValue()), "net.zelvo.interface.string-C");
    Data number;
    Int64 minusSeven = -7;
    ASSERT_TRUE(number.SetValue(GetIntegerDataType(INTEGER_TYPE::INT64), minusSeven));
    Result<Data> text = Data::Convert(number, string.GetValue());
    ASSERT_TRUE(text) << GetErrorMessage(text.GetError());
    EXPECT_EQ(zelvotest::Utf8(Data::ToString(text.GetValue())), "-7");

    Data fortyTwo;
    ASSERT_TRUE(fortyTwo.SetValue(*string.GetValue(), StringFromCString("42")));
    Result<Data> parsed = Data::Convert(fortyTwo, DataType(&Int32Type()));
    ASSERT_TRUE(parsed) << GetErrorMessage(parsed.GetError());
    EXPECT_EQ(*static_cast<const Int32*>(parsed.GetValue().GetValueAddress()), 42);
}

// ---- Caches

TEST(ParametricHashes, PointerHashRows)
{
    // The rows agree with a two-step fold: h ^= (h >> 20) ^ (h >> 12), then h ^ (h >> 7) ^ (h >>
    // 4). For 0x1000 the first step gives 0x1001 and the second adds 0x20 and 0x100, which makes
    // 0x1121. Values as small as 0 and 1 come out unchanged.
    const std::pair<UInt64, UInt64> rows[] = {{0x1000, 0x1121}, {0x12345678, 0x133249b7}, {1, 1}, {0, 0}};
    for (const auto& [value, hash] : rows)
        EXPECT_EQ(PointerHash(value), hash) << std::hex << value;
}

TEST_F(Parametric, OneRecordPerKey)
{
    const HashMapBase& map = GetInstanceMap(Object(g_constTypeDeclaration));
    DataTypeImpl& probe = Persistent("test.probe");
    // The maps belong to the process and may already hold records of other tests, so counts are
    // compared with a starting value. Persistent makes a new type on each call, which guarantees
    // that the first Make below is a miss.
    Int before = map.GetCount();
    DataType first = Make(g_constTypeDeclaration, probe);
    DataType second = Make(g_constTypeDeclaration, probe);
    EXPECT_EQ(first, second);
    EXPECT_EQ(map.GetCount(), before + 1);
}

TEST(ParametricIds, MakeInstanceIdRows)
{
    DataTypeImpl& pointerLike = Persistent("int32*");
    DataTypeImpl& constLike = Persistent("int32-c");
    DataTypeImpl unnamed = MakeNativeDataType<Int32>(Id{});
    struct Row
    {
        const DataTypeImpl* element;
        const char* suffix;
        const char* id;
    };
    // A dash goes before a letter suffix when the element id is a plain name or empty: int32 gives
    // int32-c, and the empty id gives -U. An id that already has a character such as * or - takes
    // the suffix directly, as in int32*R and int32-cU. Suffixes such as & and [A] never get a dash
    // here.
    const Row rows[] = {
        {&Int32Type(), "c", "int32-c"}, {&Int32Type(), "&", "int32&"}, {&Int32Type(), "[A]", "int32[A]"},
        {&pointerLike, "R", "int32*R"}, {&constLike, "&", "int32-c&"}, {&constLike, "U", "int32-cU"},
        {&unnamed, "U", "-U"}};
    for (const Row& row : rows)
    {
        Result<Id> id = MakeInstanceId(row.element, row.suffix);
        ASSERT_TRUE(id) << row.id;
        EXPECT_STREQ(id.GetValue().GetText(), row.id);
        // The id owns its text, so each one made here must be released by the caller. The same
        // holds for the ids made further down.
        EXPECT_TRUE(id.GetValue().IsOwned());
        Id::ReleaseText(id.GetValue());
    }
    // 199 text bytes and the zero fill the stack buffer exactly; one more needs the heap. Both give the same text.
    for (Int length : {Int(198), Int(199)})
    {
        // With the one-character suffix, 198 gives 199 text bytes plus the zero, 200 in all, and
        // 199 gives 201. The pair therefore covers both sides of the buffer's limit.
        std::string text(size_t(length), 'x');
        DataTypeImpl element = MakeNativeDataType<Int32>(Id::FromLiteral("x"));
        ASSERT_TRUE(Id::Init(element._id, text.c_str(), true));
        Result<Id> id = MakeInstanceId(&element, "&");
        ASSERT_TRUE(id);
        EXPECT_EQ(std::string(id.GetValue().GetText()), text + "&") << length;
        Id::ReleaseText(id.GetValue());
        Id::ReleaseText(element._id);
    }
    Result<Id> bracketed = MakeBracketedInstanceId("net.zelvo.parametrictype.range", &Int32Type());
    ASSERT_TRUE(bracketed);
    EXPECT_STREQ(bracketed.GetValue().GetText(), "net.zelvo.parametrictype.range<int32>");
    Id::ReleaseText(bracketed.GetValue());
}

TEST_F(Parametric, ResetHandsReferencedRecordsToTheLibraryAndStartsAgainSmall)
{
    ParametricType& object = const_cast<ParametricType&>(Object(g_atomicTypeDeclaration));
    DataTypeImpl& kept = Persistent("test.kept");
    DataTypeImpl& dropped = Persistent("test.dropped");
    // The two records differ in who holds them: this one is referenced by held as well as by the
    // set, while the result of the next Make is discarded, so just the set keeps that one.
    DataType held = Make(g_atomicTypeDeclaration, kept);
    Make(g_atomicTypeDeclaration, dropped);
    object._reset(object);
    EXPECT_EQ(GetInstanceMap(object).GetMask(), -1) << "no table after a reset";
    EXPECT_EQ(GetInstanceMap(object).GetCount(), 0);
    EXPECT_EQ(IdOf(held), "net.zelvo.parametrictype.atomic<test.kept>") << "the holder's record stays valid";
    // The reset forgot the key although the old record lives on, so the same argument now has two
    // records. Type comparison goes by record, which is why types held across a reset do not equal
    // newly made ones.
    DataType again = Make(g_atomicTypeDeclaration, kept);
    EXPECT_NE(again, held) << "a new record for the same key";
    EXPECT_EQ(GetInstanceMap(object).GetMask(), 15);
}

TEST_F(Parametric, ResetWithoutMemoryReportsAndKeepsEveryRecord)
{
    ParametricType& object = const_cast<ParametricType&>(Object(g_atomicTypeDeclaration));
    DataTypeImpl& kept = Persistent("test.kept.oom");
    DataType held = Make(g_atomicTypeDeclaration, kept);
    Int count = GetInstanceMap(object).GetCount();
    zelvotest::OutputCapture capture;
    {
        // The first allocation inside this scope fails, and reset is the sole call in it. The
        // scope closes before the checks, so that collecting and comparing the output can allocate
        // normally.
        zelvotest::FailingAllocation failing(1);
        object._reset(object);
    }
    EXPECT_EQ(GetInstanceMap(object).GetCount(), count);
    std::vector<std::string> lines = zelvotest::OutputCapture::LinesWith("ParametricTypeSet::Reset ");
    ASSERT_EQ(lines.size(), 1u);
    // Leaves out the first letter so that the text matches whether the message writes Memory or
    // memory.
    EXPECT_NE(lines[0].find("emory"), std::string::npos) << lines[0];
}

TEST_F(Parametric, ConcurrentFirstInstantiationsMakeOneRecord)
{
    // A type made just now cannot be in the set, so all 16 threads ask for a missing key. The
    // argument is made here and not in the threads because Persistent appends to a shared vector
    // without a lock.
    DataTypeImpl& element = Persistent("test.race");
    const HashMapBase& map = GetInstanceMap(Object(g_pointerTypeDeclaration));
    Int before = map.GetCount();
    std::vector<DataType> results(16);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i)
        threads.emplace_back(
            [&, i]
            {
                ready.fetch_add(1);
                // A spinning barrier: no thread goes on until all 16 have counted themselves in.
                // Without it the first thread could finish before the last one starts, and the
                // insertion would not be contended.
                while (ready.load() < 16)
                {
                }
                // Each thread writes its own element of a vector that was sized beforehand, so the
                // results need no lock and are read after the joins.
                results[size_t(i)] = Make(g_pointerTypeDeclaration, element);
            });
    for (std::thread& thread : threads)
        thread.join();
    for (const DataType& result : results)
        EXPECT_EQ(result, results[0]);
    EXPECT_EQ(map.GetCount(), before + 1);
}

TEST_F(Parametric, InstantiationsAfterAResetOnManyThreadsShareOneTable)
{
    ParametricType& object = const_cast<ParametricType&>(Object(g_rvReferenceTypeDeclaration));
    // Takes the table away, so the threads below compete to install a new one as well as to insert
    // records.
    object._reset(object);
    std::vector<DataTypeImpl*> elements;
    // The 32 types share one id text but have different addresses. As the address is the key, they
    // must give 32 separate records.
    for (int i = 0; i < 32; ++i)
        elements.push_back(&Persistent("test.after.reset"));
    std::vector<std::vector<DataType>> results(8, std::vector<DataType>(elements.size()));
    std::vector<std::thread> threads;
    for (size_t t = 0; t < 8; ++t)
        threads.emplace_back(
            [&, t]
            {
                for (size_t i = 0; i < elements.size(); ++i)
                    results[t][i] = Make(g_rvReferenceTypeDeclaration, *elements[i]);
            });
    for (std::thread& thread : threads)
        thread.join();
    for (size_t t = 1; t < 8; ++t)
        EXPECT_EQ(results[t], results[0]);
    // A table installed twice would lose records or make some of them twice, and either would
    // break the count or the equality of the rows above. The 32 records stay in 16 buckets, so an
    // average of two per bucket does not yet make the table grow.
    EXPECT_EQ(GetInstanceMap(object).GetCount(), Int(elements.size()));
    EXPECT_EQ(GetInstanceMap(object).GetMask(), 15);
}

TEST_F(Parametric, DistinctTypesAreMadeWhileOthersAreLookedUp)
{
    // 8 threads each make a chain of 1250 new pointer types (x*, x**, ...) while 8 others look up hits.
    constexpr int CHAIN = 1250;
    // The roots are made on the main thread, as Persistent is not guarded against concurrent
    // calls. The digit in each id lets a chain be recognized by its text later.
    std::vector<DataTypeImpl*> roots;
    for (int t = 0; t < 8; ++t)
        roots.push_back(&Persistent(("test.chain." + std::to_string(t)).c_str()));
    const HashMapBase& map = GetInstanceMap(Object(g_pointerTypeDeclaration));
    // Made before the starting count is taken, so the readers' key is already present and adds
    // nothing to the total.
    DataType hit = Make(g_pointerTypeDeclaration, Int32Type());
    Int before = map.GetCount();
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    std::vector<std::vector<DataType>> chains(8);
    for (size_t t = 0; t < 8; ++t)
        threads.emplace_back(
            [&, t]
            {
                DataType type(roots[t]);
                for (int i = 0; i < CHAIN; ++i)
                {
                    // Each new pointer type is the argument of the next step, so every step is a
                    // miss and the chain cannot be made out of order. The vector keeps a reference
                    // to each record for the checks after the joins.
                    type = Make(g_pointerTypeDeclaration, type);
                    chains[t].push_back(type);
                }
            });
    std::atomic<int> mismatches{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 8; ++r)
        readers.emplace_back(
            [&]
            {
                while (!done.load())
                {
                    if (!(Make(g_pointerTypeDeclaration, Int32Type()) == hit))
                        mismatches.fetch_add(1);
                }
            });
    for (std::thread& thread : threads)
        thread.join();
    // The readers are told to stop after the makers have been joined, so the lookups can go on for
    // as long as records are being inserted.
    done.store(true);
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(mismatches.load(), 0);
    // Eight chains of 1250 make exactly 10000 new records; a lost or doubled insertion changes the
    // sum.
    EXPECT_EQ(map.GetCount(), before + 8 * CHAIN);
    // Index i holds the type with i + 1 stars, so index 1 ends in two. For the same reason the
    // pointer to the type at index 10 must be the one at index 11.
    EXPECT_EQ(IdOf(chains[3][1]), "test.chain.3**");
    EXPECT_EQ(Make(g_pointerTypeDeclaration, chains[5][10]), chains[5][11]) << "found again afterwards";
}

TEST_F(Parametric, LaterSetGetterCallsMoveNothing)
{
    // Starting the object system again initializes the declarations again, which calls the getters again.
    const ParametricType& object = Object(g_constTypeDeclaration);
    Int mask = GetInstanceMap(object).GetMask();
    DataType constInt = Make(g_constTypeDeclaration, Int32Type());
    // Stops and restarts the object system inside the fixture's own member. The new object takes
    // the place of the old one, so the fixture's destructor later ends the second start and
    // nothing is stopped twice.
    _started.~Started();
    new (&_started) Started();
    ASSERT_TRUE(_started.Ok());
    EXPECT_EQ(GetParametricType(g_constTypeDeclaration), &object) << "one object for the process";
    // The stop's reset took the table; the second start's getter call sizes nothing, so at most the first table of
    // 16 buckets that an instantiation installs is there.
    EXPECT_LE(GetInstanceMap(object).GetMask(), 15) << "was " << mask;
}

TEST_F(Parametric, AFailingCreatorLeavesTheDefinitionWithoutValue)
{
    ParametricTypeDefinition definition{};
    definition._id = Id::FromLiteral("net.zelvo.parametrictype.test.failing");
    // The creator fails at once, so the initialization gets an error instead of an object. The
    // value slot, the value and the entry id must then all stay empty, because a later undo goes
    // by the entry id.
    definition._creator = [](const SourceLocation& location, const Id&) -> Result<ParametricType*>
    { return CreateOutOfMemoryError(location); };
    ExpectError(InitializeParametricTypeDefinition(definition), CORE_ERROR::OUT_OF_MEMORY, nullptr);
    EXPECT_TRUE(definition._valueSlot.IsEmpty());
    EXPECT_EQ(definition._value, 0u);
    EXPECT_TRUE(definition._entryId.IsEmpty()) << "nothing for the undo to erase";
}

TEST_F(Parametric, FailingAllocationsLeaveTheMapUnchanged)
{
    const ParametricType& object = Object(g_blockTypeDeclaration);
    DataTypeImpl& element = Persistent("test.failing.allocation");
    // Lets the first allocation fail, then the second, and so on, until the instantiation finishes
    // without reaching the failing one. That covers each allocation on the path without the test
    // knowing how many there are.
    for (int failing = 1;; ++failing)
    {
        Int before = GetInstanceMap(object).GetCount();
        Result<DataType> made = Result<DataType>(DataType());
        bool failed;
        {
            zelvotest::FailingAllocation fail(failing);
            made = InstantiateParametricType(&object, DataType(&element));
            // Must be read while the failing scope is still open. It separates a run that met the
            // failure from one that needed fewer allocations, and the latter ends the loop.
            failed = zelvotest::FailingAllocation::Failed();
        }
        if (!failed)
        {
            ASSERT_TRUE(made);
            EXPECT_EQ(GetInstanceMap(object).GetCount(), before + 1);
            break;
        }
        ExpectError(made, CORE_ERROR::OUT_OF_MEMORY, nullptr);
        EXPECT_EQ(GetInstanceMap(object).GetCount(), before) << failing;
    }
}

// ---- Const and atomic

TEST_F(Parametric, ConstSharesEverythingButItsIdAndQualifier)
{
    DataType constInt = Make(g_constTypeDeclaration, Int32Type());
    const DataTypeImpl& c = *constInt;
    EXPECT_EQ(IdOf(constInt), "int32-c");
    EXPECT_EQ(c._size, Int32Type()._size);
    EXPECT_EQ(c._alignment, Int32Type()._alignment);
    EXPECT_EQ(c._valueKind, Int32Type()._valueKind | VALUEKIND::CONST_QUALIFIED);
    EXPECT_EQ(c._defaultValue, Int32Type()._defaultValue);
    // The const record points to the default value of the underlying type, as the check above
    // shows. Without ownership, freeing the const record leaves that value to int32.
    EXPECT_FALSE(c.GetFlags() & DataTypeImpl::FLAG_OWNS_DEFAULT_VALUE);
    EXPECT_EQ(c._toString, Int32Type()._toString);
    EXPECT_EQ(c._underlyingType.GetPointer(), &Int32Type());
    EXPECT_EQ(Make(g_constTypeDeclaration, constInt), constInt) << "const of const is itself";
    DataType strong = Make(g_strongReferenceTypeDeclaration, Int32Type());
    // The element id int32-R already has a dash, so the c follows directly.
    EXPECT_EQ(IdOf(Make(g_constTypeDeclaration, strong)), "int32-Rc");
}

TEST_F(Parametric, AtomicNestsBrackets)
{
    DataType atomicInt = Make(g_atomicTypeDeclaration, Int32Type());
    EXPECT_EQ(IdOf(atomicInt), "net.zelvo.parametrictype.atomic<int32>");
    EXPECT_TRUE(atomicInt->HasKind(VALUEKIND::ELEMENT_TYPE_AS_ARG));
    EXPECT_EQ(atomicInt->_elementType.GetPointer(), &Int32Type());
    // Unlike const, atomic does not fold onto itself: the second application makes a new record
    // whose id nests the first one in another pair of brackets.
    DataType twice = Make(g_atomicTypeDeclaration, atomicInt);
    EXPECT_NE(twice, atomicInt);
    EXPECT_EQ(IdOf(twice), "net.zelvo.parametrictype.atomic<net.zelvo.parametrictype.atomic<int32>>");
}

TEST_F(Parametric, QualifierArgumentChecks)
{
    const DataType int32(&Int32Type());
    // The same array serves two cases: with a count of 2 there are too many types, and with a
    // count of 1 plus an integer argument the integer is what gets refused.
    const Member two[] = {{int32, InternedId()}, {int32, InternedId()}};
    const Int one = 1;
    const Member none{DataType(), InternedId()};
    for (EntityReference* declaration : {&g_constTypeDeclaration, &g_atomicTypeDeclaration})
    {
        const ParametricType& object = Object(*declaration);
        // The expected messages quote the condition as it is written in the implementation,
        // trailing space included. Rewording a condition there, even with the same meaning, breaks
        // these checks.
        ExpectError(object.Instantiate(Block<const Member>(two, 2)), CORE_ERROR::ILLEGAL_ARGUMENT,
                    "Illegal argument: Condition args.GetCount() == 1 && iargs.GetCount() == 0 not fulfilled. ");
        ExpectError(object.Instantiate(Block<const Member>(two, 1), Block<const Int>(&one, 1)),
                    CORE_ERROR::ILLEGAL_ARGUMENT,
                    "Illegal argument: Condition args.GetCount() == 1 && iargs.GetCount() == 0 not fulfilled. ");
        ExpectError(object.Instantiate(Block<const Member>(&none, 1)), CORE_ERROR::ILLEGAL_ARGUMENT,
                    "Illegal argument: Condition args[0].type not fulfilled. ");
    }
    // Pointer and block test for presence and a non-null type in one condition, so a null element
    // and an empty argument list end in the same message.
    const Member nullElement{DataType(), InternedId()};
    ExpectError(Object(g_pointerTypeDeclaration).Instantiate(Block<const Member>(&nullElement, 1)),
                CORE_ERROR::ILLEGAL_ARGUMENT,
                "Illegal argument: Condition args.IsPopulated() && args[0].type not fulfilled. ");
    ExpectError(Object(g_blockTypeDeclaration).Instantiate({}), CORE_ERROR::ILLEGAL_ARGUMENT,
                "Illegal argument: Condition args.IsPopulated() && args[0].type not fulfilled. ");
}

TEST_F(Parametric, TheConstInitializerRefusesAConstType)
{
    DataType constInt = Make(g_constTypeDeclaration, Int32Type());
    DataTypeImpl::Instantiated record{};
    // Gives the record the id of a fresh one, so that the last check can show that the refusal
    // comes before anything is written.
    record._id = UNINITIALIZED_TYPE_ID;
    // Called directly, because Instantiate returns a const type as it is and would not get here.
    // The qualifier bits of the argument must be lower than the qualifier being added; int32-c
    // already has the const bit, and const is not less than const.
    ExpectError(PrivateInitQualifiedInstance(Object(g_constTypeDeclaration), constInt.GetPointer(), record),
                CORE_ERROR::UNEXPECTED,
                "Assertion failed: Condition UnderlyingType<VALUEKIND>(args._type->GetValueKind() & "
                "VALUEKIND::QUALIFIER_MASK) < UnderlyingType<VALUEKIND>(_kind) not fulfilled. ");
    EXPECT_STREQ(record._id.GetText(), "uninitialized") << "the record stays fresh";
}

TEST_F(Parametric, QualifiedRelation)
{
    DataType constInt = Make(g_constTypeDeclaration, Int32Type());
    DataType atomicInt = Make(g_atomicTypeDeclaration, Int32Type());
    DataTypeImpl& other = Persistent("test.other");
    DataType constOther = Make(g_constTypeDeclaration, other);
    const ParametricType& object = Object(g_constTypeDeclaration);
    auto related = object.GetInterface().isBaseOfOrSameInstance;
    EXPECT_TRUE(related(object, constInt.GetPointer(), constInt.GetPointer(), 0));
    // Between two instances of the const object the answer is that of the underlying types, so it
    // is compared with that relation instead of a fixed value. The atomic instance below comes
    // from another object and is refused.
    EXPECT_EQ(related(object, constInt.GetPointer(), constOther.GetPointer(), 0),
              DataType::IsBaseOfOrSame(DataType(&Int32Type()), DataType(&other), 0));
    EXPECT_FALSE(related(object, constInt.GetPointer(), atomicInt.GetPointer(), 0));
}

// ---- References and pointers

TEST_F(Parametric, ReferenceRecords)
{
    DataType reference = Make(g_lvReferenceTypeDeclaration, Int32Type());
    EXPECT_EQ(IdOf(reference), "int32&");
    EXPECT_EQ(reference->_size, 8);
    EXPECT_EQ(reference->_alignment, 8);
    // A reference takes ORDERED from its element, whereas a pointer has it even for an element
    // without it, as the two checks on the unordered type show.
    EXPECT_EQ(reference->HasKind(VALUEKIND::ORDERED), Int32Type().HasKind(VALUEKIND::ORDERED));
    DataTypeImpl& unordered = Persistent("test.unordered", VALUEKIND::INT_SIZE_OR_LESS);
    EXPECT_FALSE(Make(g_lvReferenceTypeDeclaration, unordered)->HasKind(VALUEKIND::ORDERED));
    EXPECT_TRUE(Make(g_pointerTypeDeclaration, unordered)->HasKind(VALUEKIND::ORDERED)) << "a pointer is ORDERED";
    EXPECT_EQ(reference->_defaultValue, g_zelvo.GetZeroBlock());

    // A reference to a VALUE type is itself a VALUE just when the element is const. The same type
    // is therefore tried plain and const.
    DataTypeImpl& valued = Persistent("test.valued", NativeValueKind<Int32>() | VALUEKIND::VALUE);
    EXPECT_FALSE(Make(g_lvReferenceTypeDeclaration, valued)->HasKind(VALUEKIND::VALUE));
    DataType constValued = Make(g_constTypeDeclaration, valued);
    EXPECT_TRUE(Make(g_lvReferenceTypeDeclaration, constValued)->HasKind(VALUEKIND::VALUE));
}

TEST_F(Parametric, ReferenceCollapsing)
{
    // The results follow the collapsing rule of C++: an lvalue reference on either side wins, and
    // only && applied to && stays &&. The existing record is returned, so no id such as int32&&&
    // comes up. A pointer to a reference is not folded and gets an id of its own.
    DataType lv = Make(g_lvReferenceTypeDeclaration, Int32Type());
    DataType rv = Make(g_rvReferenceTypeDeclaration, Int32Type());
    EXPECT_EQ(IdOf(rv), "int32&&");
    EXPECT_EQ(Make(g_lvReferenceTypeDeclaration, lv), lv);
    EXPECT_EQ(Make(g_lvReferenceTypeDeclaration, rv), lv);
    EXPECT_EQ(Make(g_rvReferenceTypeDeclaration, lv), lv);
    EXPECT_EQ(Make(g_rvReferenceTypeDeclaration, rv), rv);
    EXPECT_EQ(IdOf(Make(g_pointerTypeDeclaration, lv)), "int32&*");
}

TEST_F(Parametric, PointerArgumentsEndAtTheirTerminator)
{
    const ParametricType& object = Object(g_pointerTypeDeclaration);
    const Char* text = "int32>";
    ParsedDataType parsed = object.GetInterface().parseArguments(object, text, 0);
    ASSERT_FALSE(parsed.error) << GetErrorMessage(parsed.error);
    EXPECT_EQ(IdOf(parsed.type), "int32*");
    // The end points at the closing bracket, five characters in, and not past it, so whoever
    // called the parser still has to consume the bracket.
    EXPECT_EQ(parsed.end, text + 5);
}

TEST_F(Parametric, SimpleRelationFollowsTheElements)
{
    DataType a = Make(g_pointerTypeDeclaration, Int32Type());
    DataType b = Make(g_blockTypeDeclaration, Int32Type());
    const ParametricType& object = Object(g_pointerTypeDeclaration);
    auto related = object.GetInterface().isBaseOfOrSameInstance;
    EXPECT_TRUE(related(object, a.GetPointer(), a.GetPointer(), 0));
    EXPECT_FALSE(related(object, a.GetPointer(), b.GetPointer(), 0)) << "made by different objects";
}

// ---- Counted references and blocks

TEST_F(Parametric, CountedReferenceRecords)
{
    struct Row
    {
        EntityReference* declaration;
        const char* id;
        VALUEKIND kind;
    };
    const VALUEKIND common = VALUEKIND::REF_OR_POINTER | VALUEKIND::INT_SIZE_OR_LESS | VALUEKIND::ZERO_INITIALIZED |
                             VALUEKIND::ELEMENT_TYPE_AS_ARG;
    // Taken from int32 instead of being written out, since the two copy-on-write references are
    // ordered just when their element is. The strong and unique rows name ORDERED outright, and
    // the unordered element at the end of the test confirms the difference.
    const VALUEKIND ordered = Int32Type()._valueKind & VALUEKIND::ORDERED;
    const Row rows[] = {
        {&g_strongReferenceTypeDeclaration, "int32-R",
         common | VALUEKIND::STRONG_REFERENCE | VALUEKIND::TRIVIALLY_EQUATABLE | VALUEKIND::TRIVIALLY_HASHABLE |
             VALUEKIND::ORDERED},
        {&g_cowReferenceTypeDeclaration, "int32-C", common | VALUEKIND::COW_REFERENCE | VALUEKIND::VALUE | ordered},
        {&g_acowReferenceTypeDeclaration, "int32-A", common | VALUEKIND::ACOW_REFERENCE | VALUEKIND::VALUE | ordered},
        {&g_uniqueReferenceTypeDeclaration, "int32-U",
         common | VALUEKIND::UNIQUE_REFERENCE | VALUEKIND::DEEP_CONSTNESS | VALUEKIND::ORDERED |
             VALUEKIND::TRIVIALLY_EQUATABLE | VALUEKIND::TRIVIALLY_HASHABLE},
    };
    for (const Row& row : rows)
    {
        DataType type = Make(*row.declaration, Int32Type());
        EXPECT_EQ(IdOf(type), row.id);
        // The whole kind is compared, so a bit too many fails as much as a missing one. The
        // hexadecimal output shows both values for finding the bit.
        EXPECT_EQ(type->_valueKind, row.kind)
            << row.id << std::hex << " " << UInt64(type->_valueKind) << " " << UInt64(row.kind);
        EXPECT_EQ(type->_size, 8);
        EXPECT_EQ(type->_elementType.GetPointer(), &Int32Type());
    }
    DataTypeImpl& unordered = Persistent("test.unordered.counted", VALUEKIND::INT_SIZE_OR_LESS);
    EXPECT_TRUE(Make(g_strongReferenceTypeDeclaration, unordered)->HasKind(VALUEKIND::ORDERED));
    EXPECT_FALSE(Make(g_cowReferenceTypeDeclaration, unordered)->HasKind(VALUEKIND::ORDERED));
    EXPECT_TRUE(Make(g_uniqueReferenceTypeDeclaration, unordered)->HasKind(VALUEKIND::ORDERED));
}

TEST_F(Parametric, BlockRecords)
{
    DataType block = Make(g_blockTypeDeclaration, Int32Type());
    DataType strided = Make(g_stridedBlockTypeDeclaration, Int32Type());
    EXPECT_EQ(IdOf(block), "int32-B");
    EXPECT_EQ(IdOf(strided), "int32-S");
    // A block is a pointer and a count, 8 bytes each. The strided block needs 8 bytes more, which
    // gives 24.
    EXPECT_EQ(block->_size, 16);
    EXPECT_EQ(strided->_size, 24);
    EXPECT_EQ(block->_valueKind, VALUEKIND::BLOCK | VALUEKIND::ELEMENT_TYPE_AS_ARG);
    EXPECT_EQ(strided->_valueKind, VALUEKIND::STRIDED_BLOCK | VALUEKIND::ELEMENT_TYPE_AS_ARG);
    Int32 values[] = {1, 2, 3};
    // Lays out the data pointer and the count as the block type expects them, since ValueToString
    // reads the value through its address and the type record alone. The order and the 16 bytes
    // must match.
    struct View
    {
        const Int32* data;
        Int count;
    } view{values, 3};
    EXPECT_EQ(zelvotest::Utf8(DataType::ValueToString(*block, &view, nullptr)), "{1,2,3}");
}

TEST_F(Parametric, ElementIdsWithoutDashCharacters)
{
    // Each of these characters is enough to drop the dash, wherever in the id it stands. The empty
    // id below does get one.
    for (const char* text : {"a#b", "f(x)", "a+b", "{x}"})
        EXPECT_EQ(IdOf(Make(g_strongReferenceTypeDeclaration, Persistent(text))), std::string(text) + "R");
    EXPECT_EQ(IdOf(Make(g_uniqueReferenceTypeDeclaration, Persistent(""))), "-U");
}

// Last in the file: what the exit handler does, with records left in a set after the object system stopped.
struct Report
{
    // Keeps what one diagnostics call was given. The signature is copied into a string, so the
    // report does not depend on the caller's text staying alive.
    Int count;
    Int mask;
    std::string signature;
};
// A global, because the function put into the slot below is a lambda turned into a plain function
// pointer, which cannot capture a local vector.
std::vector<Report> g_reports;

// Does not use the fixture, which would keep the object system running to the end of the test. A
// start of its own in an inner scope lets the stop happen before the sets are filled again.
TEST(ParametricExit, SetsWithRecordsReportAndLoseThem)
{
    const ParametricType* object;
    const ParametricType* pointer;
    {
        Started started;
        ASSERT_TRUE(started.Ok());
        // The pointers are fetched while the system runs and used after it has stopped. This works
        // because the parametric objects outlive the stop.
        object = GetParametricType(g_constTypeDeclaration);
        pointer = GetParametricType(g_pointerTypeDeclaration);
        ASSERT_NE(object, nullptr);
        ASSERT_NE(pointer, nullptr);
    }
    ASSERT_EQ(GetInstanceMap(*object).GetCount(), 0) << "the library's shut-down emptied the sets";
    DataTypeImpl& element = Persistent("test.left.at.exit");
    Result<DataType> made = InstantiateParametricType(object, DataType(&element));
    ASSERT_TRUE(made);
    Result<DataType> held = InstantiateParametricType(pointer, DataType(&element));
    ASSERT_TRUE(held);
    DataType kept = held.GetValue();
    // Drops the test's reference to the const record, so that the set is its last holder. The
    // pointer record stays referenced by kept and covers the other case.
    made = Result<DataType>(DataType());
    {
        // Replaces the diagnostics function for this scope alone, so the reports are collected
        // instead of shown and the former slot comes back before the checks.
        zelvotest::ScopedSlot report(System::_table.PrivateShowSynchronizedHashMapDiagnostics,
                                     +[](Int count, Int mask, const Char* signature)
                                     { g_reports.push_back(Report{count, mask, signature ? signature : ""}); });
        PrivateDestroyParametricTypeSets();
    }
    EXPECT_EQ(GetInstanceMap(*object).GetCount(), 0);
    bool constReported = false;
    for (const Report& report : g_reports)
    {
        // Other sets with records left, such as the one for pointers, may report as well, so the
        // const set is picked out by the key type in its signature.
        if (report.signature.find("ParametricTypeKey::Underlying") == std::string::npos)
            continue;
        constReported = true;
        EXPECT_EQ(report.count, 1);
        // The stop removed the large table, so the single record went into a newly installed one
        // of 16 buckets, which makes the mask 15.
        EXPECT_EQ(report.mask, 15);
        EXPECT_EQ(report.signature, ParametricTypeKey::Underlying::SIGNATURE);
    }
    EXPECT_TRUE(constReported);
    EXPECT_EQ(IdOf(kept), "test.left.at.exit*") << "a record still held stays with its holder";
}

} // namespace
