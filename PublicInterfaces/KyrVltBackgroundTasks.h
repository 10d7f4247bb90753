// Background tasks: a small pool of worker threads that runs submitted tasks
// in submission order and hands their results back strictly in submission
// order, whatever order they finish in.
//
//     KyrVltSR<KyrIVltBackgroundTasks> pool(KyrIVltBackgroundTasks::Create(), vlt_steal);
//     pool->SetMaxJobs(4, false);
//     for (MyTask* t : tasks)
//         pool->Submit(t, nullptr);          // the pool holds a reference
//     KyrVltSharable* done;
//     while (pool->GetNextResult(-1, VLTBT_NEXTTASK, &done, nullptr) == S_OK)
//         consume(static_cast<MyTask*>(done)), done->Release();
//
// Threads start lazily, at most one per submission, up to the maximum; a
// maximum of 0 pauses the pool. One thread at a time collects results. The
// last release of the pool drops what is still pending, lets running tasks
// finish and joins every worker thread.
#pragma once

#include "KyrPlatformTypes.h"
#include "KyrVltSharable.h"

#include <cstdint>

// The body of a background task: runs on a worker thread. out receives a
// value that the pool ignores. A task that throws counts as finished (the
// exception is logged as an error).
class KyrVltBackgroundTask : public KyrVltSharable
{
public:
    KyrVltBackgroundTask() noexcept = default;
    explicit KyrVltBackgroundTask(unsigned int flags) noexcept : KyrVltSharable(flags) {}
    virtual HRESULT RunTask(int64_t* out) = 0;
};

struct KyrVltBackgroundTasksStatus
{
    int32_t m_maxJobs;
    int32_t m_running;
    // Finished but not collected yet.
    int32_t m_finished;
    int32_t m_pending;
};

// The only task id GetNextResult accepts: the next one in submission order.
constexpr int VLTBT_NEXTTASK = -1;

class KyrIVltBackgroundTasks : public KyrVltSharable
{
public:
    // A new pool with no threads and maximum -1 (set to 1 by the first
    // Submit); the caller owns the one reference. The argument is reserved.
    static KyrIVltBackgroundTasks* Create(unsigned int reserved = 0);

    // Queues the task (one reference added) under the next id, stored
    // through id when not null. E_INVALIDARG for a null task; E_FAIL when no
    // worker thread could be started at all (the task stays queued).
    virtual HRESULT Submit(KyrVltBackgroundTask* task, unsigned int* id) = 0;
    // Hands the next task in submission order to the caller, who then owns
    // the reference in *task; its id through id when not null. wait: 0 does
    // not block, -1 (or any positive value) blocks as long as needed, other
    // negative values give E_INVALIDARG. Codes: VLT_E_NO_PENDING_TASK when
    // everything submitted was collected; VLT_E_TASK_NOT_READY without wait;
    // VLT_E_NO_WORKER when the pool is paused and nothing runs, so nothing
    // could finish. Nothing is lost by them.
    virtual HRESULT GetNextResult(int64_t wait, int taskId, KyrVltSharable** task, unsigned int* id) = 0;
    // Sets the maximum of tasks running at once (jobs >= 0) and starts
    // threads for what is pending. With wait (only with 0) returns once the
    // running tasks have finished; E_UNEXPECTED when called from one of the
    // pool's own tasks, which would wait for itself.
    virtual HRESULT SetMaxJobs(int jobs, bool wait) = 0;
    virtual HRESULT GetStatus(KyrVltBackgroundTasksStatus* status) = 0;

protected:
    KyrIVltBackgroundTasks() noexcept = default;
};
