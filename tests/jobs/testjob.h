// A job class for the tests: a counted block with the job head, counting its Invoke and Destruct calls and
// running an optional action on Invoke.
#pragma once

#include <atomic>
#include <functional>
#include <new>

#include "zelvo/corehooks.h"
#include "zelvo/corejob.h"

namespace zelvotest
{

struct TestJob
{
    zelvo::JobBlockHead head;
    std::atomic<int> invokes{0};
    std::atomic<int>* destructs = nullptr;
    std::function<void(TestJob*)> action;
    zelvo::UInt32 options = 0;
    const void* key = nullptr; // what GetKey answers (keyed jobs only)

    zelvo::JobInterfacePart* Part() { return &head.part; }

    static void* Destruct(void* block)
    {
        auto* job = static_cast<TestJob*>(block);
        if (job->destructs)
            job->destructs->fetch_add(1);
        job->~TestJob();
        return block;
    }
    static zelvo::ErrorObject* Invoke(void* block, void*)
    {
        auto* job = static_cast<TestJob*>(block);
        job->invokes.fetch_add(1);
        if (job->action)
            job->action(job);
        return nullptr;
    }
    static const void* GetInfo(const void* block, zelvo::Int kind, zelvo::Int)
    {
        if (kind == zelvo::JOB_INFO_NAME)
            return "TestJob";
        return reinterpret_cast<const void*>(zelvo::UIntPtr(static_cast<const TestJob*>(block)->options));
    }
    static const void* GetKey(const void* block, const void*, const void*, const void*)
    {
        return static_cast<const TestJob*>(block)->key;
    }
    static constexpr zelvo::JobInterface INTERFACE{&Destruct, &Invoke, &GetInfo, nullptr};
    static constexpr zelvo::JobInterface KEYED_INTERFACE{&Destruct, &Invoke, &GetInfo, &GetKey};

    // A new job held by the returned reference.
    static zelvo::JobRef Make(std::atomic<int>* destructs = nullptr, std::function<void(TestJob*)> action = {})
    {
        void* memory = zelvo::HookAlloc(sizeof(TestJob), true, nullptr);
        auto* job = new (memory) TestJob();
        job->head.part.jumpTable = &INTERFACE;
        job->destructs = destructs;
        job->action = std::move(action);
        zelvo::AddReference(job);
        return zelvo::JobRef::Adopt(job);
    }
    // A job whose GetKey answers key.
    static zelvo::JobRef MakeKeyed(const void* key, std::function<void(TestJob*)> action = {})
    {
        zelvo::JobRef ref = Make(nullptr, std::move(action));
        Of(ref)->head.part.jumpTable = &KEYED_INTERFACE;
        Of(ref)->key = key;
        return ref;
    }
    static TestJob* Of(const zelvo::JobRef& ref) { return static_cast<TestJob*>(ref.Get()); }
};

} // namespace zelvotest
