// The early dictionaries and observables: copy-on-write data dictionaries, dictionary objects, the interned-id
// keys, observables with their owner objects, and the bit-0-locked reference slots, also under threads.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "zelvo/datadictionary.h"
#include "zelvo/objectbase.h"
#include "zelvo/objectsystem.h"
#include "zelvo/refcount.h"
#include "zelvo/streamconversion.h"
#include "zelvo/system.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/objectsystemenvironment.h"

using namespace zelvo;

namespace
{

// Makes a new key from the text on every call, so a lookup with Key("a") finds an entry stored
// under another Key("a") by the interned text and not by the identity of the Data object. If a
// step fails the result is an empty Data, which SetData refuses, so the calling test fails too.
Data Key(const char* text)
{
    Id id = {};
    EXPECT_TRUE(Id::Init(id, text, -1, true));
    Result<Data> key = MakeInternedIdData(id);
    // The id is released by hand once the key exists, pairing the Init above. The key is used long
    // after this, so it must not depend on this id staying alive.
    Id::ReleaseText(id);
    EXPECT_TRUE(key);
    return key ? std::move(key.GetValue()) : Data();
}

Data Int32Data(Int32 value)
{
    Data data;
    EXPECT_TRUE(SetDataValue<Int32>(data, value));
    return data;
}

// Reads the value without checking its type, so it may only be given Data that holds an Int32. A
// null pointer gives -1, which no test here stores, so a missing entry cannot pass for a real
// value.
Int32 ValueOf(const Data* data)
{
    return data ? *static_cast<const Int32*>(data->GetValueAddress()) : -1;
}

} // namespace

TEST(DataDictionary, SetGetAndReplace)
{
    DataDictionary dictionary;
    EXPECT_TRUE(dictionary.IsEmpty());
    struct Row
    {
        const char* key;
        Int32 value;
        Int count;
    };
    // The third row sets "a" a second time: the count stays at 2 and only the value changes from 1
    // to 3. The entries left at the end are a=3, b=2 and c=4.
    const Row rows[] = {{"a", 1, 1}, {"b", 2, 2}, {"a", 3, 2}, {"c", 4, 3}};
    for (const Row& row : rows)
    {
        ASSERT_TRUE(dictionary.SetData(Key(row.key), Int32Data(row.value))) << row.key;
        EXPECT_EQ(dictionary.GetCount(), row.count) << row.key;
        EXPECT_EQ(ValueOf(dictionary.PrivateGetData(Key(row.key))), row.value) << row.key;
    }
    Result<Data> copy = dictionary.GetData(Key("b"));
    ASSERT_TRUE(copy);
    EXPECT_EQ(ValueOf(&copy.GetValue()), 2);
    // The two getters answer a missing key differently: GetData returns an error with a message,
    // PrivateGetData a null pointer.
    ExpectError(dictionary.GetData(Key("missing")), CORE_ERROR::ILLEGAL_ARGUMENT,
                "The dictionary has no entry for the key.");
    EXPECT_EQ(dictionary.PrivateGetData(Key("missing")), nullptr);
    // An empty Data is not a valid key, even when the value is good.
    ExpectError(dictionary.SetData(Data(), Int32Data(1)), CORE_ERROR::ILLEGAL_ARGUMENT, nullptr);

    Result<Bool> erased = dictionary.Erase(Key("a"));
    ASSERT_TRUE(erased);
    EXPECT_TRUE(erased.GetValue());
    // Erasing an absent key is a success whose value is false, so callers must read the value to
    // learn whether anything was removed.
    erased = dictionary.Erase(Key("a"));
    ASSERT_TRUE(erased);
    EXPECT_FALSE(erased.GetValue());
    EXPECT_EQ(dictionary.GetCount(), 2);

    Int visited = 0;
    // The callback has no captures, so its running total travels through the context pointer,
    // which must point to an Int.
    dictionary.ForEach([](const Data&, const Data& value, void* context)
                       { *static_cast<Int*>(context) += ValueOf(&value); },
                       &visited);
    EXPECT_EQ(visited, 2 + 4);
}

TEST(DataDictionary, CopiesShareUntilOneChanges)
{
    DataDictionary original;
    ASSERT_TRUE(original.SetData(Key("k"), Int32Data(1)));
    DataDictionary copy = original;
    EXPECT_TRUE(copy.IsSameRecord(original));
    EXPECT_TRUE(original.IsShared());
    // Setting the stored value again changes nothing and copies nothing.
    ASSERT_TRUE(copy.SetData(Key("k"), Int32Data(1)));
    EXPECT_TRUE(copy.IsSameRecord(original));
    // The first real change gives the copy a record of its own. That leaves the original as the
    // sole holder of the old one, which is why IsShared turns false for an object that was never
    // touched.
    ASSERT_TRUE(copy.SetData(Key("k"), Int32Data(2)));
    EXPECT_FALSE(copy.IsSameRecord(original));
    EXPECT_FALSE(original.IsShared());
    EXPECT_EQ(ValueOf(original.PrivateGetData(Key("k"))), 1);
    EXPECT_EQ(ValueOf(copy.PrivateGetData(Key("k"))), 2);

    // The kernel's empty dictionary stays empty whatever its copies do.
    DataDictionary fromEmpty = GetEmptyDataDictionary();
    ASSERT_TRUE(fromEmpty.SetData(Key("x"), Int32Data(5)));
    EXPECT_EQ(GetEmptyDataDictionary().GetCount(), 0);
    EXPECT_EQ(fromEmpty.GetCount(), 1);
    fromEmpty.Reset();
    EXPECT_TRUE(fromEmpty.IsEmpty());
}

// A dictionary stored as a value is shared and not deep-copied: after going into a Data, into the
// outer dictionary and back out, it still has the same record as inner.
TEST(DataDictionary, DictionariesAsValues)
{
    DataDictionary inner;
    ASSERT_TRUE(inner.SetData(Key("n"), Int32Data(7)));
    Data value;
    ASSERT_TRUE(value.SetValue(GetDataDictionaryDataType(), inner));
    DataDictionary outer;
    ASSERT_TRUE(outer.SetData(Key("inner"), value));
    const Data* stored = outer.PrivateGetData(Key("inner"));
    ASSERT_NE(stored, nullptr);
    EXPECT_TRUE(static_cast<const DataDictionary*>(stored->GetValueAddress())->IsSameRecord(inner));
}

TEST(DataDictionaryObject, SetAndReadThroughTheObject)
{
    Result<DataDictionaryObjectRef> object = DataDictionaryObjectRef::Create();
    ASSERT_TRUE(object);
    ASSERT_TRUE(object.GetValue().SetData(Key("a"), Int32Data(3)));
    Result<Data> read = object.GetValue().GetData(Key("a"));
    ASSERT_TRUE(read);
    EXPECT_EQ(ValueOf(&read.GetValue()), 3);
    // The snapshot shares the object's record until the next SetData, which must then write to a
    // separate record.
    DataDictionary snapshot = object.GetValue().GetDictionary();
    ASSERT_TRUE(object.GetValue().SetData(Key("a"), Int32Data(4)));
    EXPECT_EQ(ValueOf(snapshot.PrivateGetData(Key("a"))), 3) << "a snapshot keeps its values";
    // A null reference answers with an error instead of being dereferenced.
    ExpectError(DataDictionaryObjectRef().SetData(Key("a"), Int32Data(1)), CORE_ERROR::NULLPTR, nullptr);
}

TEST(Observable, NotifiesInOrderAndDisconnects)
{
    Result<ObjectRef> owner = CreateObserverObject();
    ASSERT_TRUE(owner) << GetErrorMessage(owner.GetError());
    Result<ObservableRef> made = ObservableRef::Create(owner.GetValue(), Id::FromLiteral("ObservableLanguageChanged"));
    ASSERT_TRUE(made);
    const ObservableRef& observable = made.GetValue();
    EXPECT_STREQ(observable.GetName().GetText(), "ObservableLanguageChanged");
    EXPECT_TRUE(observable.GetOwner() == owner.GetValue());

    std::string calls;
    // The returned number identifies the connection and is what Disconnect takes later.
    Result<Int> first = observable.ConnectTyped<Int32>(
        [&calls](const Int32& value) -> Result<void>
        {
            calls += "a" + std::to_string(value);
            return OK;
        });
    Result<Int> second = observable.ConnectTyped<Int32>(
        [&calls](const Int32& value) -> Result<void>
        {
            // The call is logged before the error is returned, so the log proves that the observer
            // ran although it refused.
            calls += "b" + std::to_string(value);
            return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, "b refuses");
        });
    Result<Int> third = observable.ConnectTyped<Int32>(
        [&calls](const Int32& value) -> Result<void>
        {
            calls += "c" + std::to_string(value);
            return OK;
        });
    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(observable.GetObserverCount(), 3);
    // Every observer is called, in order; the first error is the answer.
    ExpectError(observable.NotifyTyped(Int32(1)), CORE_ERROR::ILLEGAL_ARGUMENT, "b refuses");
    EXPECT_EQ(calls, "a1b1c1");
    // The first call removes the observer, the second finds nothing and returns false. The others
    // keep their order, so the next round logs "a2c2".
    EXPECT_TRUE(observable.Disconnect(second.GetValue()));
    EXPECT_FALSE(observable.Disconnect(second.GetValue()));
    calls.clear();
    EXPECT_TRUE(observable.NotifyTyped(Int32(2)));
    EXPECT_EQ(calls, "a2c2");
    observable.PrivateDisconnectAll();
    calls.clear();
    EXPECT_TRUE(observable.NotifyTyped(Int32(3)));
    EXPECT_EQ(calls, "");
    EXPECT_EQ(observable.GetObserverCount(), 0);
    // The error comes from the null observable and not from the null argument, which the next test
    // passes successfully.
    ExpectError(ObservableRef().Notify(nullptr), CORE_ERROR::NULLPTR, nullptr);
}

TEST(Observable, AnObserverMayDisconnectItselfWhileNotified)
{
    Result<ObservableRef> made = ObservableRef::Create(ObjectRef(), Id::FromLiteral("self"));
    ASSERT_TRUE(made);
    ObservableRef observable = made.GetValue();
    // Declared ahead of the observer because the lambda captures it by reference. The number is
    // only known after Connect returns, so it has to be filled in before the first Notify.
    Int connection = 0;
    Int calls = 0;
    Result<Int> connected = observable.Connect(ObservableRef::Observer(
        [&](const void*) -> Result<void>
        {
            ++calls;
            EXPECT_TRUE(observable.Disconnect(connection));
            return OK;
        }));
    ASSERT_TRUE(connected);
    connection = connected.GetValue();
    EXPECT_TRUE(observable.Notify(nullptr));
    EXPECT_TRUE(observable.Notify(nullptr));
    // The second Notify still succeeds, but finds no observer left to call.
    EXPECT_EQ(calls, 1);
}

TEST(DataDictionaryObject, ConcurrentWritersLoseNothing)
{
    Result<DataDictionaryObjectRef> made = DataDictionaryObjectRef::Create();
    ASSERT_TRUE(made);
    const DataDictionaryObjectRef& object = made.GetValue();
    constexpr int PER_THREAD = 200;
    std::vector<std::thread> writers;
    for (int t = 0; t < 3; ++t)
    {
        // The object is shared by reference while t is captured by value, because the loop
        // variable changes before the thread may read it.
        writers.emplace_back(
            [&object, t]
            {
                for (int i = 0; i < PER_THREAD; ++i)
                {
                    // The thread number in the key keeps the writers apart, for example "k0.5" and
                    // "k2.5", so a missing entry can only be a lost update.
                    const std::string key = "k" + std::to_string(t) + "." + std::to_string(i);
                    EXPECT_TRUE(object.SetData(Key(key.c_str()), Int32Data(i)));
                    // Taking the dictionary briefly shares its record, so other threads' writes
                    // can meet a shared record and have to copy it.
                    static_cast<void>(object.GetDictionary().GetCount());
                }
            });
    }
    for (std::thread& writer : writers)
        writer.join();
    // Three threads with 200 keys each must leave 600 entries. The count is read only after all
    // joins.
    EXPECT_EQ(object.GetDictionary().GetCount(), 3 * PER_THREAD);
}
