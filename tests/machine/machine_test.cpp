// Machines: the local machine and its state word with the notifications on the main thread, the text form, the
// remote-machine list, and the implementation objects the registered factories make.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zelvo/datatype.h"
#include "zelvo/errortypes.h"
#include "zelvo/jobqueue.h"
#include "zelvo/machine.h"
#include "zelvo/objectsystem.h"
#include "zelvo/registrybase.h"
#include "zelvo/streamconversion.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/formatstatement.h"
#include "zelvo_test/outputcapture.h"
#include "zelvo_test/racingthreads.h"
#include "zelvo_test/stringtext.h"
#include "zelvo_test/testmachine.h"

using namespace zelvo;

namespace
{

// The object system is started once for the suite, so the tests share the main thread's queue, the
// machine hooks and the registry. SetUp and TearDown keep what one test leaves behind from
// reaching the next.
class MachineTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(StartObjectSystem()); }
    static void TearDownTestSuite() { ShutdownObjectSystem(); }
    // State notifications still queued by earlier code would otherwise be delivered to an observer
    // that this test connects.
    void SetUp() override { RunMainThreadJobs(); }
    void TearDown() override
    {
        // The queue is emptied before the hook is put back. Doing both here covers a test that
        // replaced the hook and then left early on a failed ASSERT.
        RunMainThreadJobs();
        g_machineHooks.getMachineInfo.store(&MachineHookDefaults::GetMachineInfo);
    }

    // Queued notifications are delivered on the calling thread, and only when something runs the
    // queue: this helper or StateChanges::WaitFor.
    static void RunMainThreadJobs() { JobQueue::ExecuteJobs(JobQueue::GetMainThreadQueue(), 0.0); }
};

// A new machine object of the local machine's class (not the local machine).
MachineRef NewMachineObject()
{
    // Tests that change state bits use such an object, because the local machine is shared by the
    // whole process and is expected to keep its state 0xA.
    Result<ObjectRef> made = ClassImpl::Create(FindRegisteredClass(LOCAL_MACHINE_CLASS_ID));
    EXPECT_TRUE(made);
    return made ? MachineRef(std::move(made.GetValue())) : MachineRef();
}

// Collects the state notifications while it lives.
struct StateChanges
{
    struct Change
    {
        // Kept only to be compared with a machine's address. It holds no reference, so recording a
        // change does not prolong the machine's life.
        void* machine;
        UInt32 oldState;
        UInt32 newState;
    };
    // Guards changes, which the observer appends to and WaitFor reads.
    std::mutex mutex;
    std::vector<Change> changes;
    // Requested with true, so it exists before the constructor body connects to it. The reference
    // is kept because the destructor disconnects through it.
    ObservableRef observable = Machines::ObservableMachineStateChanged(true);
    Int connection = 0;

    StateChanges()
    {
        // The observer captures this, so the object must stay where it is for as long as it is
        // connected.
        Result<Int> connected = observable.ConnectTyped<MachineStateChange>(
            [this](const MachineStateChange& change) -> Result<void>
            {
                std::lock_guard<std::mutex> lock(mutex);
                changes.push_back({change.machine.GetPointer(), change.oldState, change.newState});
                return OK;
            });
        EXPECT_TRUE(connected);
        connection = connected ? connected.GetValue() : 0;
    }
    // The destructor body runs before the members are destroyed, so the observer is disconnected
    // while mutex and changes still exist.
    ~StateChanges() { observable.Disconnect(connection); }

    // The notifications once count of them arrived (the main thread's jobs run meanwhile), or after 60 s.
    std::vector<Change> WaitFor(size_t count)
    {
        // The steady clock does not jump when the system time is set, so the limit stays 60 s of
        // waiting.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;)
        {
            {
                // The lock ends with this inner block, before the queue runs. The observer is
                // called from ExecuteJobs on this same thread and takes the same mutex, which is
                // not recursive: holding it there would deadlock.
                std::lock_guard<std::mutex> lock(mutex);
                // The result may hold more than count entries, or fewer once the deadline has
                // passed. Callers therefore compare the size before they index.
                if (changes.size() >= count || std::chrono::steady_clock::now() > deadline)
                    return changes;
            }
            JobQueue::ExecuteJobs(JobQueue::GetMainThreadQueue(), 0.01);
        }
    }
};

// A null name gives a dictionary without the computer name key, which is how a test gets the "<<
// unknown >>" text. Any failure on the way is handed on as the result's error.
Result<DataDictionary> InfoWithName(const char* name)
{
    DataDictionary info;
    if (name)
    {
        Result<Data> key = MakeComputerNameKey();
        if (!key)
            return key.GetError();
        Data value;
        if (Result<void> set = SetDataValue<String>(value, StringFromCString(name)); !set)
            return set.GetError();
        if (Result<void> stored = info.SetData(key.GetValue(), value); !stored)
            return stored.GetError();
    }
    return info;
}

} // namespace

TEST_F(MachineTest, TheLocalMachineIsOneObjectWithState0xA)
{
    MachineRef local = Machines::GetLocal();
    ASSERT_TRUE(local);
    EXPECT_EQ(local, Machines::GetLocal());
    EXPECT_EQ(GetLocalMachine().GetPointer(), local.GetPointer()) << "the error objects' local machine";
    // 0xA is the bits 0x8 and 0x2 together.
    EXPECT_EQ(local.GetState(), 0xAu);
    // The same class that NewMachineObject creates from, so what the other tests show about its
    // objects holds for the local machine's class too.
    EXPECT_EQ(GetObjectClassInfo(local.GetPointer())->_class, FindRegisteredClass(LOCAL_MACHINE_CLASS_ID));
}

TEST_F(MachineTest, AStateChangeIsAnnouncedOnceOnTheMainThread)
{
    MachineRef machine = NewMachineObject();
    // Brings the state to 0x2. Its notification is run off before the observer connects, so the
    // first change recorded below is the one from 0x2 to 0x6.
    ASSERT_TRUE(machine.SetState(0x2, 0x2));
    RunMainThreadJobs();
    StateChanges seen;
    // The first argument is the mask of bits to change, the second their new values: 0x2 with bit
    // 0x4 set becomes 0x6.
    EXPECT_TRUE(machine.SetState(0x4, 0x4));
    EXPECT_EQ(machine.GetState(), 0x6u);
    std::vector<StateChanges::Change> changes = seen.WaitFor(1);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].machine, machine.GetPointer());
    EXPECT_EQ(changes[0].oldState, 0x2u);
    EXPECT_EQ(changes[0].newState, 0x6u);
    // The current value again: true, and nothing is enqueued.
    EXPECT_TRUE(machine.SetState(0x4, 0x4));
    // The mask covers all eight low bits, but the resulting value 0x6 is the current one, so this
    // is no change either.
    EXPECT_TRUE(machine.SetState(0xFF, 0x6));
    // A change after them is the next notification.
    EXPECT_TRUE(machine.SetState(0x2, 0x0));
    changes = seen.WaitFor(2);
    // Had one of the two calls without a change been enqueued, there would be a third entry, or
    // the second would not go from 0x6 to 0x4.
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[1].oldState, 0x6u);
    EXPECT_EQ(changes[1].newState, 0x4u);
    EXPECT_TRUE(machine.SetState(0x2, 0x2));
    // The mask keeps the other bits.
    EXPECT_TRUE(machine.SetState(0x3, 0x1));
    // Before the call the state is 0x6. The mask 0x3 clears the low two bits, leaving 0x4, and the
    // value adds 0x1, which gives 0x5.
    EXPECT_EQ(machine.GetState(), 0x5u);
    // Lets all four changes arrive (0x2 to 0x6, 0x6 to 0x4, 0x4 to 0x6, 0x6 to 0x5) while the
    // observer is connected, so none stays queued.
    seen.WaitFor(4);
}

TEST_F(MachineTest, TwoThreadsSettingTheirOwnBitsLoseNone)
{
    MachineRef machine = NewMachineObject();
    constexpr int ROUNDS = 10000;
    StateChanges seen;
    // Atomic because both threads count into it. EXPECT failures are gathered like this and
    // checked once after the threads are done.
    std::atomic<int> refused{0};
    zelvotest::RunTogether(2,
                           [&](int t)
                           {
                               // Each thread owns one bit. If SetState read and wrote the word in
                               // separate steps, one thread could write back an old value of the
                               // other's bit and undo its change.
                               const UInt32 bit = t == 0 ? 0x10 : 0x20;
                               for (int i = 0; i < ROUNDS; ++i)
                                   if (!machine.SetState(bit, (i & 1) ? 0 : bit))
                                       ++refused;
                           });
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(machine.GetState(), 0u) << "every bit set was cleared again";
    // Every change took effect and was announced once, each flipping one bit.
    std::vector<StateChanges::Change> changes = seen.WaitFor(2u * ROUNDS);
    // Even rounds set the bit and odd rounds clear it, so each call is a real change: 10000 per
    // thread, 20000 in all. ROUNDS must stay even for both bits to end cleared.
    ASSERT_EQ(changes.size(), 2u * ROUNDS);
    UInt32 state = 0;
    for (const auto& change : changes)
    {
        // A difference of 0x30 would mean that a notification mixed the changes of both threads
        // into one pair of old and new state.
        const UInt32 flipped = change.oldState ^ change.newState;
        EXPECT_TRUE(flipped == 0x10 || flipped == 0x20);
        // XOR gives the same result in any order, so the test does not depend on the order in
        // which the two threads' notifications arrive. An even number of flips per bit ends at 0.
        state ^= flipped;
    }
    EXPECT_EQ(state, 0u);
}

TEST_F(MachineTest, TheTextIsTheIdAndTheComputerName)
{
    MachineRef machine = NewMachineObject();
    // The hook supplies the machine's information, so a fixed name replaces that of the computer
    // the test runs on. The lambda captures nothing, so it can be stored in the same hook as the
    // default function.
    g_machineHooks.getMachineInfo.store([] { return InfoWithName("box"); });
    // The statement N asks for the name alone. L, like no statement at all, gives the id, a colon
    // and the name; the id is empty here, which leaves ": box".
    zelvotest::Statement nameOnly("machine:N");
    zelvotest::Statement other("machine:L");
    EXPECT_EQ(zelvotest::Utf8(machine.ToString(nameOnly.Get())), "box");
    EXPECT_EQ(zelvotest::Utf8(machine.ToString(other.Get())), ": box") << "an id not loaded prints as empty";
    EXPECT_EQ(zelvotest::Utf8(machine.ToString()), ": box");
    // Here the information is obtained successfully but has no name in it, and the text falls back
    // to a placeholder.
    g_machineHooks.getMachineInfo.store([] { return InfoWithName(nullptr); });
    EXPECT_EQ(zelvotest::Utf8(machine.ToString(nameOnly.Get())), "<< unknown >>");
    g_machineHooks.getMachineInfo.store(&MachineHookDefaults::GetMachineInfo);
    // Zero-filled and passed with one byte less than its size, so the text is terminated even if
    // the host name is cut off.
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
    EXPECT_EQ(zelvotest::Utf8(machine.ToString(nameOnly.Get())), host) << "the default: the host name";
    // An empty reference can be asked for its text too.
    EXPECT_EQ(zelvotest::Utf8(MachineRef().ToString()), "nullptr");
}

TEST_F(MachineTest, RemoteMachinesAreFoundAddedUpdatedAndRemoved)
{
    int creates = 0;
    int updates = 0;
    // Both delegates count their calls through references to the locals above. The counters tell
    // whether a request took the path for a new name or the one for a known name.
    MachineCreateDelegate create(
        [&](const String&) -> Result<MachineRef>
        {
            ++creates;
            return zelvotest::MakeTestMachine();
        });
    MachineUpdateDelegate update(
        [&](const MachineRef&) -> Result<void>
        {
            ++updates;
            return OK;
        });
    // Each value has a bit outside 0x2 and 0x4; 3 contains the permitted 0x2 as well and is still
    // refused.
    for (UInt32 bad : {1u, 3u, 8u})
    {
        ExpectError(Machines::FindOrAddRPCMachine(zelvotest::Str("a"), bad, create, update),
                    CORE_ERROR::ILLEGAL_ARGUMENT, nullptr);
    }
    // The state is checked before the create delegate is called, and the lookup after this shows
    // that no entry for "a" was left.
    EXPECT_EQ(creates, 0);
    ExpectError(Machines::FindRPCMachine(zelvotest::Str("a")), CORE_ERROR::ILLEGAL_ARGUMENT, "Machine not found: a");

    Result<MachineRef> added = Machines::FindOrAddRPCMachine(zelvotest::Str("a"), MACHINE_STATE_REMOTE, create, update);
    ASSERT_TRUE(added);
    EXPECT_EQ(creates, 1);
    EXPECT_EQ(updates, 0);
    EXPECT_EQ(added.GetValue().GetState(), MACHINE_STATE_REMOTE);
    // The name is known now, so the update delegate runs in place of create, and the same machine
    // comes back with the new bit added to those it had.
    Result<MachineRef> again = Machines::FindOrAddRPCMachine(zelvotest::Str("a"), MACHINE_STATE_RPC, create, update);
    ASSERT_TRUE(again);
    EXPECT_EQ(again.GetValue(), added.GetValue());
    EXPECT_EQ(creates, 1);
    EXPECT_EQ(updates, 1);
    EXPECT_EQ(added.GetValue().GetState(), MACHINE_STATE_REMOTE | MACHINE_STATE_RPC) << "the bit is set again";
    Result<MachineRef> found = Machines::FindRPCMachine(zelvotest::Str("a"));
    ASSERT_TRUE(found);
    EXPECT_EQ(found.GetValue(), added.GetValue());

    // A failing create leaves no entry; a failing update answers its error.
    MachineCreateDelegate failing([](const String&) -> Result<MachineRef>
                                  { return CreateIllegalStateError(ZELVO_SOURCE_LOCATION, "no"); });
    ExpectError(Machines::FindOrAddRPCMachine(zelvotest::Str("b"), 0, failing, update), CORE_ERROR::ILLEGAL_STATE,
                "no");
    ExpectError(Machines::FindRPCMachine(zelvotest::Str("b")), CORE_ERROR::ILLEGAL_ARGUMENT, "Machine not found: b");
    MachineUpdateDelegate refusing([](const MachineRef&) -> Result<void>
                                   { return CreateIllegalStateError(ZELVO_SOURCE_LOCATION, "stale"); });
    // The entry for "a" survives a failing update: it is still in the list that is read next.
    ExpectError(Machines::FindOrAddRPCMachine(zelvotest::Str("a"), 0, create, refusing), CORE_ERROR::ILLEGAL_STATE,
                "stale");

    BaseArray<MachineRef> machines;
    // Put in beforehand to show that GetRPCMachines replaces the contents of the array: the count
    // is 2 and not 3.
    ASSERT_TRUE(machines.Append(MachineRef()));
    ASSERT_TRUE(Machines::GetRPCMachines(machines));
    ASSERT_EQ(machines.GetCount(), 2);
    EXPECT_EQ(machines[0], Machines::GetLocal()) << "the local machine first";
    EXPECT_EQ(machines[1], added.GetValue());

    ASSERT_TRUE(Machines::RemoveRPCMachine(added.GetValue()));
    // added still holds a reference, so the machine can be asked after it has left the list. Both
    // of its bits are gone.
    EXPECT_EQ(added.GetValue().GetState(), 0u);
    ExpectError(Machines::FindRPCMachine(zelvotest::Str("a")), CORE_ERROR::ILLEGAL_ARGUMENT, "Machine not found: a");
    ExpectError(Machines::FindRPCMachine(String()), CORE_ERROR::ILLEGAL_ARGUMENT, "Machine not found: ");

    // Never added: an error, and still the bits 0x2 and 0x4 cleared.
    Result<MachineRef> stranger = zelvotest::MakeTestMachine();
    ASSERT_TRUE(stranger);
    // 0x1E is 0x18 and 0x6 together. The failing removal below takes away 0x6 and leaves 0x18, so
    // bits that do not belong to the list are not touched.
    ASSERT_TRUE(stranger.GetValue().SetState(0xFF, 0x1E));
    ExpectError(Machines::RemoveRPCMachine(stranger.GetValue()), CORE_ERROR::ILLEGAL_ARGUMENT, nullptr);
    EXPECT_EQ(stranger.GetValue().GetState(), 0x18u);
    ASSERT_TRUE(Machines::GetRPCMachines(machines));
    // Only the local machine is left: the failed removal added nothing, and neither did the failed
    // create for "b".
    EXPECT_EQ(machines.GetCount(), 1);
}

// ---- Implementation objects.

namespace
{

// Atomic because in the test with eight threads the factory runs on one of them, not on the thread
// that reads the counter.
std::atomic<int> g_factoryCalls{0};
std::atomic<int> g_nullFactoryCalls{0};

constexpr Id WIDGET_ID = Id::FromLiteral("net.zelvo.interface.test.widget");
constexpr Id NOTHING_ID = Id::FromLiteral("net.zelvo.interface.test.nothing");
constexpr Id OUTER_ID = Id::FromLiteral("net.zelvo.interface.test.outer");
constexpr Id SELF_ID = Id::FromLiteral("net.zelvo.interface.test.self");

// A factory is called without arguments, so those that ask their machine for another interface
// find it here.
MachineRef g_factoryMachine;
// What the nested request inside the SELF_ID factory was answered, kept for the test to check
// after the outer request is over.
std::string g_innerText;

// The function is stored as data of the registered factory type. Several tests register WIDGET_ID
// in turn, each holding its handle in a local while it asks for the interface.
RegistrationHandle RegisterFactory(const Id& id, CreateObjectRefFunc function)
{
    Result<RegistrationHandle> made =
        RegistryImpl::Register(RegistryImpl::Find(MACHINE_IMPLEMENTATION_FACTORIES_ID), id,
                               ForwardingDataPtr::Move(GetCreateObjectRefFuncDataType(), function));
    // The error may be read only when there is one, hence the condition inside the message.
    EXPECT_TRUE(made) << (made ? "" : zelvotest::Utf8(ErrorToString(made.GetError())));
    return made ? std::move(made.GetValue()) : RegistrationHandle();
}

} // namespace

TEST_F(MachineTest, AFactoryMakesTheInterfaceOnce)
{
    MachineRef machine = NewMachineObject();
    RegistrationHandle widget = RegisterFactory(WIDGET_ID, CreateObjectRefFunc(
                                                               []
                                                               {
                                                                   ++g_factoryCalls;
                                                                   Result<ObjectRef> made = CreateObserverObject();
                                                                   return made ? made.GetValue() : ObjectRef();
                                                               }));
    RegistrationHandle nothing = RegisterFactory(NOTHING_ID, CreateObjectRefFunc(
                                                                 []
                                                                 {
                                                                     ++g_nullFactoryCalls;
                                                                     return ObjectRef();
                                                                 }));
    Result<ObjectRef> first = machine.GetInterface(WIDGET_ID);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first.GetValue());
    Result<ObjectRef> second = machine.GetInterface(WIDGET_ID);
    ASSERT_TRUE(second);
    // The machine keeps what the factory made: the second request gives the same object, and the
    // counter stays at 1.
    EXPECT_EQ(second.GetValue().GetPointer(), first.GetValue().GetPointer());
    EXPECT_EQ(g_factoryCalls.load(), 1);
    // Another machine has objects of its own.
    MachineRef other = NewMachineObject();
    Result<ObjectRef> third = other.GetInterface(WIDGET_ID);
    ASSERT_TRUE(third);
    EXPECT_NE(third.GetValue().GetPointer(), first.GetValue().GetPointer());
    EXPECT_EQ(g_factoryCalls.load(), 2);

    // Two different failures: an id without a factory is ILLEGAL_STATE and names the id, while a
    // factory that returns an empty reference is NULLPTR.
    ExpectError(machine.GetInterface(Id::FromLiteral("net.zelvo.interface.x")), CORE_ERROR::ILLEGAL_STATE,
                "Error resolving interface 'net.zelvo.interface.x'.");
    ExpectError(machine.GetInterface(NOTHING_ID), CORE_ERROR::NULLPTR, "Error creating interface");
    ExpectError(machine.GetInterface(NOTHING_ID), CORE_ERROR::NULLPTR, "Error creating interface");
    EXPECT_EQ(g_nullFactoryCalls.load(), 1) << "a failed entry does not call its factory again";
}

TEST_F(MachineTest, AFactoryMayAskItsMachineForAnotherInterfaceButNotForItsOwn)
{
    g_factoryMachine = NewMachineObject();
    // The counter is shared with other tests, so this one starts from 0.
    g_factoryCalls = 0;
    RegistrationHandle widget = RegisterFactory(WIDGET_ID, CreateObjectRefFunc(
                                                               []
                                                               {
                                                                   ++g_factoryCalls;
                                                                   Result<ObjectRef> made = CreateObserverObject();
                                                                   return made ? made.GetValue() : ObjectRef();
                                                               }));
    RegistrationHandle outer =
        RegisterFactory(OUTER_ID, CreateObjectRefFunc(
                                      []
                                      {
                                          // Runs while the machine is still busy with OUTER_ID. A
                                          // lock held over all interfaces of the machine during a
                                          // factory call would block here.
                                          Result<ObjectRef> inner = g_factoryMachine.GetInterface(WIDGET_ID);
                                          return inner ? inner.GetValue() : ObjectRef();
                                      }));
    RegistrationHandle self =
        RegisterFactory(SELF_ID, CreateObjectRefFunc(
                                     []
                                     {
                                         // Asks for the very entry whose factory is running.
                                         // Waiting for that entry to be finished would never end,
                                         // so the request has to be refused.
                                         Result<ObjectRef> inner = g_factoryMachine.GetInterface(SELF_ID);
                                         g_innerText = inner ? "made" : GetErrorMessage(inner.GetError());
                                         return inner ? inner.GetValue() : ObjectRef();
                                     }));
    Result<ObjectRef> made = g_factoryMachine.GetInterface(OUTER_ID);
    ASSERT_TRUE(made);
    Result<ObjectRef> widgetObject = g_factoryMachine.GetInterface(WIDGET_ID);
    ASSERT_TRUE(widgetObject);
    // The outer factory returned the widget itself, so both ids lead to one object, and the direct
    // request afterwards did not call the widget factory a second time.
    EXPECT_EQ(made.GetValue().GetPointer(), widgetObject.GetValue().GetPointer());
    EXPECT_EQ(g_factoryCalls.load(), 1);
    // The refused inner request makes the factory return an empty reference, which in turn fails
    // the outer request with the same message.
    ExpectError(g_factoryMachine.GetInterface(SELF_ID), CORE_ERROR::NULLPTR, "Error creating interface");
    EXPECT_EQ(g_innerText, "Error creating interface") << "the call from inside its own factory fails at once";
    // Without this the global would hold the machine until the program's static objects are
    // destroyed, after TearDownTestSuite has shut the object system down.
    g_factoryMachine.Reset();
}

TEST_F(MachineTest, ThreadsAskingForOneInterfaceShareOneObject)
{
    MachineRef machine = NewMachineObject();
    g_factoryCalls = 0;
    RegistrationHandle widget = RegisterFactory(WIDGET_ID, CreateObjectRefFunc(
                                                               []
                                                               {
                                                                   ++g_factoryCalls;
                                                                   Result<ObjectRef> made = CreateObserverObject();
                                                                   return made ? made.GetValue() : ObjectRef();
                                                               }));
    // Each thread writes only its own element, so the array needs no lock, and it is read after
    // the threads are done.
    void* objects[8] = {};
    zelvotest::RunTogether(8,
                           [&](int t)
                           {
                               Result<ObjectRef> got = machine.GetInterface(WIDGET_ID);
                               objects[t] = got ? got.GetValue().GetPointer() : nullptr;
                           });
    EXPECT_EQ(g_factoryCalls.load(), 1);
    for (void* object : objects)
        EXPECT_EQ(object, objects[0]);
    // A failed request leaves a null in its slot. All slots equal the first and the first is not
    // null, so all eight threads got the object.
    EXPECT_NE(objects[0], nullptr);
}

TEST_F(MachineTest, TheObservablesAreMadeOnRequest)
{
    MachineRef machine = NewMachineObject();
    // With false nothing is made: a new machine answers with an empty reference.
    EXPECT_FALSE(machine.ObservableActivationChanged(false));
    EXPECT_FALSE(machine.ObservablePrivateSplashMessageReceived(false));
    ObservableRef activation = machine.ObservableActivationChanged(true);
    ASSERT_TRUE(activation);
    EXPECT_FALSE(activation.GetOwner()) << "an owner would keep the machine alive through its own slot";
    EXPECT_EQ(activation.GetName(), Id::FromLiteral("ObservableActivationChanged"));
    // Once made, the observable is also found with false, and it is the same record, not a second
    // one.
    EXPECT_EQ(machine.ObservableActivationChanged(false).GetRecord(), activation.GetRecord());
    ObservableRef splash = machine.ObservablePrivateSplashMessageReceived(true);
    ASSERT_TRUE(splash);
    EXPECT_EQ(splash.GetName(), Id::FromLiteral("ObservablePrivateSplashMessageReceived"));
    EXPECT_EQ(Machines::ObservableMachineStateChanged(true).GetName(), Id::FromLiteral("ObservableMachineStateChanged"));
}

TEST_F(MachineTest, AMachineObjectCannotBeCloned)
{
    MachineRef machine = NewMachineObject();
    // The second reference makes the object shared, so MakeWritable cannot simply hand out the
    // original and has to try a clone.
    ObjectRef shared = machine.GetObject();
    // The message is looked for in the output, so the capture must be in place before the attempt.
    zelvotest::OutputCapture capture;
    ExpectError(ObjectRef::MakeWritable(shared), CORE_ERROR::FUNCTION_NOT_IMPLEMENTED, nullptr);
    const std::string message = "Component net.zelvo.class.localmachine has members, but CopyFrom is not implemented!";
    // Counted rather than just found, because the message must be printed exactly once and as
    // critical.
    int lines = 0;
    for (const zelvotest::OutputCapture::Line& line : zelvotest::OutputCapture::Entries())
        if (line.text.find(message) != std::string::npos && HasAny(line.flags, OUTPUT::CRITICAL))
            ++lines;
    EXPECT_EQ(lines, 1);
}

TEST_F(MachineTest, TheFactoriesDataTypeIsRegistered)
{
    Result<DataType> type = GetDataType(CREATE_OBJECT_REF_FUNC_TYPE_ID);
    ASSERT_TRUE(type);
    // Compared by address: the id must lead to the same type object that RegisterFactory stores
    // its functions with, not to an equal one.
    EXPECT_EQ(type.GetValue().GetPointer(), &GetCreateObjectRefFuncDataType());
}
