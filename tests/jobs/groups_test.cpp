// Job groups: building a group in its static buffer and from single jobs, arrays and child groups, the
// partition rule of the enqueue, the refusals, waiting (time-outs, early cancellation, the enqueuer rule,
// several helping waiters), cancelling from the root, the collected errors, the early finish, the finished
// observers, the single-job group of an exclusive resource, and an enqueue without memory for its partitions.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <string>
#include <thread>
#include <vector>

#include "corejobgroup.h"
#include "groups_support.h"
#include "jobtest_support.h"
#include "zelvo/errorhelpers.h"
#include "zelvo/errortypes.h"
#include "zelvo/jobqueue.h"
#include "zelvo/objectsystem.h"
#include "zelvo/threadservices.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/failingallocator.h"
#include "zelvo_test/outputcapture.h"

using namespace zelvo;
using namespace zelvotest;

namespace
{

// Drives job groups from creation to their last release and checks run counters, partition tables,
// result errors and captured output lines. Tests on the plain fixture call StartLayer with the
// worker count they need; those on the second fixture get a started object system and four workers
// from SetUp, because they read aggregated errors. Groups are built by hand or through
// StaticGroup, which drops its group reference at the end of its scope. Job actions capture locals
// of the test by reference, so a test lets its jobs end, mostly by waiting for the group, before
// those locals go.
class Groups : public GroupLayerTest
{
};

// The object system up (so that a group's errors are aggregated), then the job layer; at the end the layer goes
// first (its workers hold the last errors they made), then the object system.
class GroupsWithObjects : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A failed ASSERT_TRUE leaves SetUp at once, and GoogleTest then skips the test body but
        // still calls TearDown. _queue stays null in that case.
        ASSERT_TRUE(StartObjectSystem());
        ASSERT_TRUE(InitCoreThreads(4, true));
        _queue = GetDefaultCoreQueue();
    }
    void TearDown() override
    {
        StopCoreThreads();
        FreeCoreThreads();
        ShutdownObjectSystem();
        // Freeing the object system's job queues after the layer made a record for this thread: it goes too.
        if (CoreThread* left = PeekCurrentCoreThread();
            left && left != GetDummyCoreThread(0) && left != GetDummyCoreThread(1))
        {
            // The thread must stop naming the record before its reference is given back, or a
            // later lookup of the current record could reach one that is gone.
            SetCurrentCoreThread(nullptr);
            ReleaseCoreThreadRef(&left);
        }
        ReleaseDeadCoreThreads(true);
    }
    CoreJobQueue* _queue = nullptr;
};

// The messages of a group's result: the entries of its aggregated error, or the one error kept when none could
// be made.
std::vector<std::string> ResultMessages(const Result<void>& result)
{
    std::vector<std::string> messages;
    if (result)
        return messages;
    Error error = result.GetError();
    // No list means the error is a plain one: its own message becomes the single entry.
    if (!AggregatedError::GetList(error))
    {
        messages.push_back(GetErrorMessage(error));
        return messages;
    }
    for (Int64 i = 0; i < AggregatedError::GetCount(error); ++i)
        messages.push_back(GetErrorMessage(AggregatedError::GetError(error, i)));
    // Partitions finish in no fixed order, so the messages are sorted and callers must write their
    // expected lists in alphabetical order ("first" before "second").
    std::sort(messages.begin(), messages.end());
    return messages;
}

// Jobs of the static buffer ran once each (the batch of a test), and the group's result.
TEST_F(Groups, StaticBufferBatchRunsEveryJobOnce)
{
    StartLayer(8);
    // The counter covers the whole process and may hold counts from earlier tests, so only the
    // difference to this start value is compared.
    int destructs = GroupTestJob::Destructs().load();
    // Flags of 0 drop the helper's default of keeping the jobs until the group's destruction.
    // After the wait the test therefore reads only the run counters, which lie outside the job
    // buffer.
    StaticGroup made(100, 0);
    ASSERT_NE(made.group, nullptr);
    Int room = 0;
    EXPECT_EQ(GetStaticJobBuffer(made.group, &room), made.group->StaticJobBuffer());
    EXPECT_EQ(room, 100);
    Result<void> result = EnqueueGroupAndWait(made.group, _queue);
    EXPECT_TRUE(result);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(made.runs[i].load(), 1) << "job " << i;
    // The group's end destructs its jobs once.
    EXPECT_TRUE(WaitFor([&] { return GroupTestJob::Destructs().load() - destructs == 100; }));
}

// The same through the registered thread services table, on the calling thread's default queue of 8 workers.
TEST_F(Groups, StaticBufferBatchThroughTheServicesTable)
{
    StartLayer(8);
    using TS = ThreadServicesInterface;
    CoreJobGroup* group = TS::CreateGroup(100, sizeof(GroupTestJob), 0);
    ASSERT_NE(group, nullptr);
    Int room = 0;
    auto* buffer = static_cast<GroupTestJob*>(TS::GetStaticJobBuffer(group, &room));
    ASSERT_EQ(room, 100);
    // The jobs keep pointers to these elements, so the vector gets its full size here and never
    // grows.
    std::vector<std::atomic<int>> runs(100);
    for (int i = 0; i < 100; ++i)
        new (buffer + i) GroupTestJob(&runs[size_t(i)]);
    ASSERT_TRUE(TS::GroupBatchAdd(group, buffer[0].Part(), buffer, 100, sizeof(GroupTestJob)));
    EXPECT_TRUE(TS::EnqueueGroupAndWait(group, JOBQUEUE_CURRENT));
    // JOBQUEUE_CURRENT is resolved when the group is enqueued; on this thread it has to end up as
    // the default queue.
    EXPECT_EQ(group->queue.load(), _queue);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(runs[size_t(i)].load(), 1) << "job " << i;
    TS::RemoveGroupReference(group);
}

// (jobs, workers) -> the partition shares in partition order; the jobs of a partition are consecutive.
TEST_F(Groups, PartitionRuleOnQueuesOfThatManyWorkers)
{
    StartLayer(32);
    struct Row
    {
        Int jobs;
        Int32 workers;
        // Expected partition sizes, which add up to the job count. What does not divide evenly
        // goes one job each to the first partitions: 100 jobs in 8 partitions are 12 each with 4
        // over, so four partitions hold 13 and four hold 12.
        std::vector<Int64> shares;
    };
    const Row rows[] = {
        {10, 8, {4, 3, 3}},        {100, 8, {13, 13, 13, 13, 12, 12, 12, 12}}, {3, 2, {2, 1}}, {5, 1, {5}},
        {40, 32, {8, 8, 8, 8, 8}},
    };
    for (const Row& row : rows)
    {
        // Declared before the group, so that the group is released first and its queue is still
        // there at that moment.
        OwnQueue queue(row.workers);
        // The default flag keeps the jobs in the buffer after the group's end. Shares() needs
        // that, because it reads the state pointer of each job to tell the partitions apart.
        StaticGroup made(row.jobs);
        ASSERT_NE(made.group, nullptr);
        EXPECT_TRUE(EnqueueGroupAndWait(made.group, queue.Get()));
        EXPECT_EQ(made.group->partitionTable.load()->inUse, Int32(row.shares.size()))
            << row.jobs << " jobs on " << row.workers;
        EXPECT_EQ(made.Shares(), row.shares) << row.jobs << " jobs on " << row.workers;
        for (Int i = 0; i < row.jobs; ++i)
            EXPECT_EQ(made.runs[i].load(), 1) << "job " << i << " of row " << row.jobs;
    }
    // No jobs, no open partition, no children: finished by the enqueue itself.
    OwnQueue queue(8);
    CoreJobGroup* empty = CreateGroup(0, 0, 0);
    ASSERT_NE(empty, nullptr);
    EnqueueGroup(empty, queue.Get(), nullptr);
    EXPECT_TRUE(empty->IsFinished());
    EXPECT_TRUE(CoreJobGroup::Wait(empty, 0.0, 0));
    RemoveGroupReference(empty);
}

// The count is passed by address and rewritten by the call. A 0 becomes the queue's 8 workers,
// while at a nesting depth of 8 a negative count becomes 1.
TEST_F(Groups, CreateGroupForQueueSettlesTheCount)
{
    StartLayer(8);
    Int count = 0;
    CoreJobGroup* group = CreateGroupForQueue(_queue, &count, 64, 0);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(count, 8);
    EXPECT_EQ(group->preallocatedCount, 8);
    RemoveGroupReference(group);

    CoreThread* self = GetCurrentCoreThread();
    Int32 depth = self->nestingDepth.load();
    // The depth is set by hand on the test thread's own record and put back right after the call,
    // before an assertion could leave the test with the wrong value.
    self->nestingDepth.store(8);
    count = -3;
    group = CreateGroupForQueue(_queue, &count, 64, 0);
    self->nestingDepth.store(depth);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(count, 1);
    RemoveGroupReference(group);

    count = 0;
    {
        // The scope holds just the one call, so that the checks after it can allocate again.
        NoMemory none;
        group = CreateGroupForQueue(_queue, &count, 64, 0);
    }
    EXPECT_EQ(group, nullptr);
    // The count is settled to 1 even though no group came back, so a caller that goes on without a
    // group still has a usable number.
    EXPECT_EQ(count, 1);

    // Sizes that cannot be: nothing is made.
    EXPECT_EQ(CreateGroup(-1, 8, 0), nullptr);
    EXPECT_EQ(CreateGroup(8, -1, 0), nullptr);
    // 2^40 jobs of 2^40 bytes need 2^80 bytes. In 64 bits that product wraps to 0 and would look
    // like a group without a buffer, so the size has to be refused before it is used.
    EXPECT_EQ(CreateGroup(Int(1) << 40, Int(1) << 40, 0), nullptr);
}

// First the refusals met by the building thread, then those met by a foreign thread once the group
// is enqueued. Who keeps a refused object differs: a single job and a child group stay with the
// caller, whereas arrays are consumed by the refused call.
TEST_F(Groups, RefusalsOfBuildingCalls)
{
    StartLayer(4);
    std::atomic<int> destructs{0};
    // Open for the test thread, so it stays enqueued and unfinished while other threads try their calls.
    StaticGroup made(4, JOBGROUP_OPEN_FIRST_PARTITION);
    // Five jobs are offered to a group preallocated for four, and the count alone is enough for
    // the refusal.
    ExpectError(GroupBatchAdd(made.group, made.JobAt(0), made.group->StaticJobBuffer(), 5, sizeof(GroupTestJob)),
                CORE_ERROR::JOB, "Array contains more jobs than preallocation");
    JobRef stated = MakeStateJob();
    ExpectError(AddJob(made.group, PartOf(stated), 0), CORE_ERROR::JOB, "Job is already enqueued");
    ExpectError(AddGroup(made.group, nullptr), CORE_ERROR::NULLPTR, nullptr);
    EnqueueGroup(made.group, _queue, nullptr);
    // The enqueuing thread itself is refused here, with a message of its own. The same call from
    // the other thread below gets the text about the group's own jobs instead.
    ExpectError(GroupBatchAdd(made.group, made.JobAt(0), made.group->StaticJobBuffer(), 4, sizeof(GroupTestJob)),
                CORE_ERROR::JOB, "Group is already enqueued");

    int batchDestructs = GroupTestJob::Destructs().load();
    // Job counter, list length and the child's reference count are noted before the foreign calls,
    // so that a refusal that left half of its work behind would show as a difference.
    Int64 counter = made.group->jobCounter.load();
    Int32 entries = made.group->jobList.length.load();
    JobRef outsider = TestJob::Make(&destructs);
    void* outsiderBlock = outsider.Get();
    CoreJobGroup* subgroup = CreateGroup(0, 0, 0);
    UInt64 subgroupCount = ReferenceCountWord(subgroup);
    std::thread other(
        [&]
        {
            const char* refused = "Once a group has been enqueued only its jobs can add further jobs.";
            ExpectError(AddJob(made.group, PartOf(outsider), 0), CORE_ERROR::JOB, refused);
            // The array comes from the allocation hook because the refused AddJobs disposes of it
            // together with its jobs; nothing here frees it afterwards.
            void** blocks = static_cast<void**>(HookAlloc(2 * Int(sizeof(void*)), false, nullptr));
            // Disconnect gives the reference to the array. With a JobRef still holding it, the job
            // would be released twice.
            blocks[0] = TestJob::Make(&destructs).Disconnect();
            blocks[1] = TestJob::Make(&destructs).Disconnect();
            ExpectError(AddJobs(made.group, blocks, 2, 0, 0), CORE_ERROR::JOB, refused);
            auto* batch = static_cast<GroupTestJob*>(HookAlloc(2 * Int(sizeof(GroupTestJob)), true, nullptr));
            // Counters on this thread's stack are enough, since the batch is destroyed inside the
            // refused call and its jobs never run.
            std::atomic<int> batchRuns[2]{};
            for (int i = 0; i < 2; ++i)
                new (batch + i) GroupTestJob(&batchRuns[i]);
            ExpectError(GroupBatchAdd(made.group, batch[0].Part(), batch, 2, sizeof(GroupTestJob)), CORE_ERROR::JOB,
                        refused);
            ExpectError(AddGroup(made.group, subgroup), CORE_ERROR::JOB,
                        "Once a group has been enqueued only its jobs can add further groups.");
        });
    other.join();
    // The refused job is its caller's again; the refused arrays were destroyed once each; nothing was counted.
    EXPECT_EQ(PartOf(outsider)->state.load(), nullptr);
    EXPECT_EQ(outsider.Get(), outsiderBlock);
    // Just the two jobs of the refused pointer array; the outsider is still held by its JobRef and
    // raises the count to 3 after its Reset below.
    EXPECT_EQ(destructs.load(), 2);
    EXPECT_EQ(GroupTestJob::Destructs().load() - batchDestructs, 2);
    EXPECT_EQ(made.group->jobCounter.load(), counter);
    EXPECT_EQ(made.group->jobList.length.load(), entries);
    EXPECT_EQ(made.group->childCount, 0);
    EXPECT_EQ(subgroup->parent.load(), nullptr);
    EXPECT_EQ(ReferenceCountWord(subgroup), subgroupCount);
    RemoveGroupReference(subgroup);
    // A wait by the enqueuing thread closes the open first partition. Without it the group could
    // not finish.
    EXPECT_TRUE(CoreJobGroup::Wait(made.group, DBL_MAX, 0));
    outsider.Reset();
    EXPECT_EQ(destructs.load(), 3);
}

// An open first partition belongs to the enqueuing thread: it may still add jobs there after the
// enqueue, and its own wait closes the partition and lets the jobs in it run.
TEST_F(Groups, TimeOutZeroAndTheOpenFirstPartition)
{
    StartLayer(4);
    StaticGroup made(3, JOBGROUP_OPEN_FIRST_PARTITION);
    EnqueueGroup(made.group, _queue, nullptr);
    // Partition 0 waits for the enqueuer: another thread sees it unfinished at once.
    std::thread([&] { EXPECT_FALSE(CoreJobGroup::Wait(made.group, 0.0, 0)); }).join();
    std::atomic<int> lateRuns{0};
    JobRef late = TestJob::Make(nullptr, [&](TestJob*) { lateRuns.fetch_add(1); });
    PartitionTable* table = made.group->partitionTable.load();
    ASSERT_TRUE(AddJob(made.group, PartOf(late), 0));
    // The job takes the first record of the table as its state, which is how membership in
    // partition 0 shows.
    EXPECT_EQ(PartOf(late)->state.load(), table->records);
    late.Disconnect(); // the group's now
    EXPECT_TRUE(CoreJobGroup::Wait(made.group, DBL_MAX, 0));
    EXPECT_EQ(lateRuns.load(), 1);
    // On a finished group a time-out of 0 answers true, and waiting again does no harm.
    EXPECT_TRUE(CoreJobGroup::Wait(made.group, 0.0, 0));
}

// A group cancelled before its enqueue counts as finished without having run. Its result stays
// clean unless a job asks for cancellation to be an error.
TEST_F(GroupsWithObjects, CancelledBeforeTheEnqueue)
{
    for (UInt32 options : {UInt32(0), JOB_OPTION_CANCEL_IS_ERROR})
    {
        StaticGroup made(3);
        // Only the middle job gets the other jump table, and before the cancel, because the cancel
        // is what asks for the option. One job out of three then accounts for the single message
        // expected below.
        made.JobAt(1)->jumpTable = options ? &GroupTestJob::CANCEL_IS_ERROR_INTERFACE : &GroupTestJob::INTERFACE;
        CoreJobGroup::Cancel(made.group, true);
        EXPECT_EQ(made.group->cancelByte.load(), GROUP_CANCELLED_BEFORE_START);
        EXPECT_TRUE(CoreJobGroup::Wait(made.group, DBL_MAX, 0)) << options;
        Result<void> result = GetGroupResult(made.group);
        if (!options)
        {
            EXPECT_TRUE(result);
            continue;
        }
        EXPECT_EQ(ResultMessages(result), std::vector<std::string>{"Early job cancellation."});
        // Even a single error arrives inside an aggregated one while the object system is up.
        ASSERT_TRUE(AggregatedError::GetList(result.GetError()));
        ExpectError(Result<void>(Error(AggregatedError::GetError(result.GetError(), 0))), CORE_ERROR::JOB,
                    "Early job cancellation.");
        // A later enqueue runs nothing and ends the group as usual.
        EnqueueGroup(made.group, _queue, nullptr);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(made.runs[i].load(), 0);
        // The message must still be there once: the enqueue after the cancel adds no second copy.
        EXPECT_EQ(ResultMessages(GetGroupResult(made.group)), std::vector<std::string>{"Early job cancellation."});
    }
}

// The test thread enqueued the group and keeps its first partition open, so the group stays
// unfinished while the worker asks. Both answers are 0, but for different reasons: the first wait
// is refused, the second is allowed and runs out at once.
TEST_F(Groups, OnlyTheEnqueuerWaitsOnAWorkerUnlessAnyThreadMay)
{
    StartLayer(4);
    StaticGroup made(1, JOBGROUP_OPEN_FIRST_PARTITION);
    EnqueueGroup(made.group, _queue, nullptr);
    // A value of -1 means that the worker has not answered yet, which keeps a job that never ran
    // apart from a real 0.
    std::atomic<int> answers{-1};
    std::atomic<int> anyAnswer{-1};
    OutputCapture capture;
    JobRef waiter = MakeStateJob(
        [&](TestJob*)
        {
            answers.store(CoreJobGroup::Wait(made.group, 0.5, 0) ? 1 : 0);
            anyAnswer.store(CoreJobGroup::Wait(made.group, 0.0, GROUP_WAIT_ANY_THREAD) ? 1 : 0);
        });
    EnqueueJobOnCoreQueue(PartOf(waiter), _queue, nullptr);
    ASSERT_TRUE(WaitForJob(PartOf(waiter)->state.load(), PartOf(waiter), 10.0, 0));
    EXPECT_EQ(answers.load(), 0);
    EXPECT_EQ(anyAnswer.load(), 0);
    auto lines = OutputCapture::LinesWith("Only the enqueuing job is allowed to wait.");
    // One line for two waits: the call with the any-thread flag must not report anything.
    ASSERT_EQ(lines.size(), 1u);
    // A find from the back that starts at position 0 can match only there, so this tests the
    // beginning of the line.
    EXPECT_EQ(lines[0].rfind("CRITICAL: Only the enqueuing job is allowed to wait.", 0), 0u) << lines[0];
    EXPECT_TRUE(CoreJobGroup::Wait(made.group, DBL_MAX, 0));
}

// Three jobs on workers wait for one group at the same time. The group has no jobs, and only its
// open first partition keeps it unfinished until the test thread closes it.
TEST_F(Groups, SeveralHelpingWaitersAllReturn)
{
    StartLayer(4);
    CoreJobGroup* group = CreateGroup(0, 0, JOBGROUP_OPEN_FIRST_PARTITION);
    EnqueueGroup(group, _queue, nullptr);
    std::atomic<int> waiting{0};
    std::atomic<int> returned{0};
    std::vector<JobRef> waiters;
    // Only the addresses matter as keys. They are static so that they stay valid and distinct for
    // as long as a job may be compared by them.
    static int keys[3];
    for (Int32 i = 0; i < 3; ++i)
    {
        waiters.push_back(MakeStateJob(
            [&](TestJob*)
            {
                waiting.fetch_add(1);
                if (CoreJobGroup::Wait(group, DBL_MAX, GROUP_WAIT_ANY_THREAD))
                    returned.fetch_add(1);
            }));
        // Keys of their own: a shared key would park the other waiters behind the first one's wait.
        TestJob::Of(waiters.back())->head.part.jumpTable = &TestJob::KEYED_INTERFACE;
        // The key has to be set before the enqueue, since a worker may pick the job up at once.
        TestJob::Of(waiters.back())->key = &keys[i];
        CoreJobQueue::Enqueue(_queue, nullptr, PartOf(waiters.back()), i);
    }
    // Each job counts itself just before it calls Wait, so 3 tells that they are about to wait,
    // not that they already sleep.
    ASSERT_TRUE(WaitFor([&] { return waiting.load() == 3; }));
    // Let every waiter reach its registration, then close the group.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(CoreJobGroup::Wait(group, DBL_MAX, 0));
    for (JobRef& waiter : waiters)
        EXPECT_TRUE(WaitForJob(PartOf(waiter)->state.load(), PartOf(waiter), 10.0, 0));
    EXPECT_EQ(returned.load(), 3);
    RemoveGroupReference(group);
}

// The tree is top with child and sibling, and grandchild under child. The sibling is neither above
// nor below the cancelled grandchild, so its cancel byte proves that the cancel went up to the
// root and down again.
TEST_F(Groups, CancellingAChildFromTheRootCancelsTheWholeTree)
{
    StartLayer(2);
    CoreJobGroup* top = CreateGroup(0, 0, 0);
    CoreJobGroup* child = CreateGroup(0, 0, 0);
    CoreJobGroup* grandchild = CreateGroup(0, 0, 0);
    CoreJobGroup* sibling = CreateGroup(0, 0, 0);
    ASSERT_TRUE(AddGroup(top, child));
    ASSERT_TRUE(AddGroup(child, grandchild));
    ASSERT_TRUE(AddGroup(top, sibling));
    CoreJobGroup::Cancel(grandchild, true);
    for (CoreJobGroup* group : {top, child, grandchild, sibling})
        EXPECT_EQ(group->cancelByte.load(), GROUP_CANCELLED_BEFORE_START);
    for (CoreJobGroup* group : {child, grandchild, sibling})
        RemoveGroupReference(group);
    // Nothing was ever enqueued, yet the wait returns, because a group cancelled before its start
    // counts as ended.
    EXPECT_TRUE(CoreJobGroup::Wait(top, DBL_MAX, 0));
    RemoveGroupReference(top);
}

// Eight jobs on four workers make four partitions of two. Jobs 0 and 7 lie in the first and the
// last one, so their errors come from different partitions and have to be merged.
TEST_F(GroupsWithObjects, ErrorsOfTwoPartitionsAreCollected)
{
    StaticGroup made(8);
    made.Job(0)->fails = "first";
    made.Job(7)->fails = "second";
    Result<void> result = EnqueueGroupAndWait(made.group, _queue);
    ASSERT_EQ(made.Shares(), (std::vector<Int64>{2, 2, 2, 2}));
    EXPECT_EQ(ResultMessages(result), (std::vector<std::string>{"first", "second"}));
    ASSERT_TRUE(AggregatedError::GetList(result.GetError()));
}

// An early finish releases the waiters while the job is still running, whereas finished observers
// run only at the real end.
TEST_F(Groups, EarlyFinishOnceAndWaitersReturn)
{
    StartLayer(2);
    std::atomic<bool> release{false};
    StaticGroup made(1);
    // The action holds the job back until the test sets the flag, so the group cannot end by
    // itself before the early mark.
    made.Job(0)->action = [&] { (void)WaitFor([&] { return release.load(); }); };
    EnqueueGroup(made.group, _queue, nullptr);
    std::atomic<bool> returned{false};
    std::thread waiter(
        [&]
        {
            EXPECT_TRUE(CoreJobGroup::Wait(made.group, DBL_MAX, 0));
            returned.store(true);
        });
    OutputCapture capture;
    GroupMarkAsFinished(made.group);
    waiter.join();
    EXPECT_TRUE(returned.load());
    // Work is still pending after the waiter came back, so it was the mark that woke it and not
    // the end of the group.
    EXPECT_GT(made.group->pending.counter.load(), 0);
    EXPECT_TRUE(OutputCapture::LinesWith("EarlyFinishNotification").empty());
    GroupMarkAsFinished(made.group);
    auto lines = OutputCapture::LinesWith("EarlyFinishNotification");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("CRITICAL: Stop: EarlyFinishNotification must only be called once.", 0), 0u) << lines[0];
    // The observers still wait for the real end.
    std::atomic<int> observed{0};
    JobRef observer = TestJob::Make(nullptr, [&](TestJob*) { observed.fetch_add(1); });
    ASSERT_TRUE(AddGroupFinishedObserver(made.group, PartOf(observer), nullptr));
    EXPECT_EQ(observed.load(), 0);
    release.store(true);
    ASSERT_TRUE(WaitFor([&] { return observed.load() == 1; }));
    EXPECT_EQ(made.runs[0].load(), 1);
    // After the end an observer runs at once.
    JobRef late = TestJob::Make(nullptr, [&](TestJob*) { observed.fetch_add(1); });
    ASSERT_TRUE(AddGroupFinishedObserver(made.group, PartOf(late), nullptr));
    // Checked without a wait, as the observer of an ended group runs inside the call that adds it.
    EXPECT_EQ(observed.load(), 2);
}

// The top group has no jobs of its own. Enqueueing it starts its children, and it is finished only
// when the held job of the last child is done.
TEST_F(Groups, AGroupOfChildGroupsEndsWithItsLastChild)
{
    StartLayer(4);
    CoreJobGroup* top = CreateGroup(0, 0, 0);
    std::atomic<bool> release{false};
    StaticGroup first(2);
    StaticGroup last(1);
    last.Job(0)->action = [&] { (void)WaitFor([&] { return release.load(); }); };
    ASSERT_TRUE(AddGroup(top, first.group));
    ASSERT_TRUE(AddGroup(top, last.group));
    EnqueueGroup(top, _queue, nullptr);
    ASSERT_TRUE(CoreJobGroup::Wait(first.group, DBL_MAX, GROUP_WAIT_ANY_THREAD));
    EXPECT_FALSE(CoreJobGroup::Wait(top, 0.0, 0));
    release.store(true);
    EXPECT_TRUE(CoreJobGroup::Wait(top, DBL_MAX, 0));
    EXPECT_EQ(last.runs[0].load(), 1);
    RemoveGroupReference(top);
}

// Jobs of a running group may add to it, which a foreign thread may not. Four jobs add one job
// each, and job 0 also adds a whole child group.
TEST_F(Groups, JobsOfARunningGroupAddJobsAndGroups)
{
    StartLayer(4);
    std::atomic<int> added{0};
    StaticGroup made(4);
    StaticGroup child(3);
    for (int i = 0; i < 4; ++i)
        made.Job(i)->action = [&, i]
        {
            JobRef extra = TestJob::Make(nullptr, [&](TestJob*) { added.fetch_add(1); });
            // The partition index alternates 0, 1, 0, 1, so two additions share an index.
            EXPECT_TRUE(AddJob(made.group, PartOf(extra), i % 2));
            extra.Disconnect();
            if (i == 0)
            {
                // The child is added from inside a job that still counts as pending, so the group
                // cannot end before the child is part of it. The wait below therefore covers the
                // child too.
                EXPECT_TRUE(AddGroup(made.group, child.group));
            }
        };
    EXPECT_TRUE(EnqueueGroupAndWait(made.group, _queue));
    EXPECT_EQ(added.load(), 4);
    EXPECT_TRUE(child.group->IsFinished());
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(child.runs[i].load(), 1);
}

// Once added, a job belongs to the group, and a stray release of its last reference must not
// destroy it.
TEST_F(Groups, LastReleaseOfAGroupsJobOnlyWarns)
{
    StartLayer(2);
    std::atomic<int> destructs{0};
    CoreJobGroup* group = CreateGroup(0, 0, JOBGROUP_DESTRUCT_JOBS_LAST);
    JobRef job = TestJob::Make(&destructs);
    void* block = job.Get();
    ASSERT_TRUE(AddJob(group, PartOf(job), 0));
    job.Disconnect();
    EXPECT_TRUE(EnqueueGroupAndWait(group, _queue));
    OutputCapture capture;
    // Adopt takes over a reference that this test already gave to the group. The Reset is thus one
    // release too many, which writes a warning and leaves the job alive.
    JobRef::Adopt(block).Reset();
    auto lines = OutputCapture::LinesWith("Job is owned by a group, do not reference it @");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("WARNING: Job is owned by a group, do not reference it @", 0), 0u) << lines[0];
    EXPECT_EQ(destructs.load(), 0);
    RemoveGroupReference(group);
    // The flag for late destruction kept the job until here; the group's last reference takes it
    // along.
    EXPECT_EQ(destructs.load(), 1);
}

// A job enqueued by a thread that holds an exclusive resource is wrapped in a group of one, and
// runs with that resource set.
TEST_F(Groups, ExclusiveResourceMakesASingleJobGroup)
{
    StartLayer(4);
    static const int token = 0;
    std::atomic<int> destructs{0};
    std::atomic<const void*> seen{nullptr};
    JobRef job =
        TestJob::Make(&destructs, [&](TestJob*) { seen.store(GetCurrentCoreThread()->exclusiveResource.load()); });
    CoreThread* self = GetCurrentCoreThread();
    const void* saved = self->exclusiveResource.exchange(&token);
    ASSERT_TRUE(EnqueueSingleJobGroup(CreateGroup(0, 0, 0), PartOf(job), _queue, nullptr));
    // Put back before the job is waited for. That the job still sees the token shows that it was
    // recorded at the enqueue and not read from this thread later.
    self->exclusiveResource.store(saved);
    CoreJobState* state = PartOf(job)->state.load();
    ASSERT_NE(state, nullptr);
    EXPECT_TRUE(state->jobFlags & SINGLE_JOB_GROUP);
    // A grouped job without a key function answers its group as key; this one must not.
    EXPECT_NE(GetJobKey(PartOf(job)), state->group.load());
    EXPECT_TRUE(WaitForJob(state, PartOf(job), 10.0, 0));
    EXPECT_EQ(seen.load(), &token);
    EXPECT_EQ(destructs.load(), 0);
    // The last of the two releases (ours, the finished step's) releases the group, which destroys the job.
    job.Reset();
    EXPECT_TRUE(WaitFor([&] { return destructs.load() == 1; }));
}

// No memory for a partition table (within the bounded retry): the jobs run on the calling thread and the group
// ends.
TEST_F(Groups, NoPartitionTableRunsTheGroupOnTheCaller)
{
    StartLayer(4);
    // Tables kept for reuse would satisfy the enqueue without an allocation, so they are removed
    // first.
    PrivateDrainPartitionTables();
    // A short retry time, so that the enqueue gives up after about 0.05 instead of the usual 1.0.
    PrivateSetPartitionTableRetryTime(0.05);
    StaticGroup made(6);
    StaticGroup child(2);
    ASSERT_TRUE(AddGroup(made.group, child.group));
    made.Job(3)->fails = "kept";
    std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> elsewhere{0};
    for (int i = 0; i < 6; ++i)
        made.Job(i)->action = [&]
        {
            if (std::this_thread::get_id() != caller)
                elsewhere.fetch_add(1);
        };
    {
        CallerAllocationsFail failing;
        EnqueueGroup(made.group, _queue, nullptr);
    }
    PrivateSetPartitionTableRetryTime(1.0);
    // Read straight after the enqueue, with no wait between: the jobs have already run inside that
    // call.
    EXPECT_EQ(elsewhere.load(), 0);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(made.runs[i].load(), 1) << "job " << i;
    EXPECT_TRUE(CoreJobGroup::Wait(made.group, 10.0, 0));
    EXPECT_TRUE(child.group->IsFinished());
    // Without the object system no aggregated error can be made: the error itself is kept.
    EXPECT_EQ(ResultMessages(GetGroupResult(made.group)), std::vector<std::string>{"kept"});
}

// A queue without workers: every job runs on the caller.
TEST_F(Groups, AQueueWithoutWorkersRunsOnTheCaller)
{
    StartLayer(2);
    StaticGroup made(5);
    std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> elsewhere{0};
    for (int i = 0; i < 5; ++i)
        made.Job(i)->action = [&]
        {
            if (std::this_thread::get_id() != caller)
                elsewhere.fetch_add(1);
        };
    // A null queue offers no workers. Two idle workers exist in the layer, so a job that strayed
    // to them would be counted.
    EXPECT_TRUE(EnqueueGroupAndWait(made.group, nullptr));
    EXPECT_EQ(elsewhere.load(), 0);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(made.runs[i].load(), 1);
}

} // namespace
