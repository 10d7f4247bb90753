// The pool of background task threads.
#include "KyrVltBackgroundTasks.h"

#include "KyrAbendInfo.h"
#include "KyrThreads.h"
#include "KyrVltAssert.h"
#include "KyrVltLogHook.h"
#include "KyrVltResult.h"
#include "KyrVltSync.h"

#include <atomic>
#include <exception>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

// Runs submitted tasks on worker threads and hands them back in the order of submission. Submit
// numbers a task and appends it to the pending list; a worker takes it, runs it and moves its node
// to the done list, from which GetNextResult files nodes by id until the next one due is there.
// The queue lock guards pending work and threads, the done lock guards finished work, and code
// that needs both takes the queue lock first. Results are for one collecting thread, since its map
// and next id have no lock.
static const char VLT_SOURCE_NAME[] = "KyrVltKernel.m/src/KyrVltBackgroundTasks";

namespace {

struct TaskNode
{
    KyrVltBackgroundTask* m_task; // one reference
    TaskNode* m_next;
    uint32_t m_id;
};

// A singly linked list of nodes, oldest first.
struct NodeList
{
    TaskNode* m_head = nullptr;
    TaskNode* m_tail = nullptr;
    uint32_t m_count = 0;

    // The node must come with m_next null, as it becomes the tail and lists are walked up to a
    // null link. The conditional yields the pointer itself, so an empty list gets its head from
    // the same assignment.
    void Append(TaskNode* node)
    {
        (m_head == nullptr ? m_head : m_tail->m_next) = node;
        m_tail = node;
        ++m_count;
    }
};

void FreeNode(TaskNode* node)
{
    if (node->m_task != nullptr) node->m_task->Release();
    delete node;
}

void FreeList(NodeList& list)
{
    while (TaskNode* node = list.m_head) {
        list.m_head = node->m_next;
        FreeNode(node);
    }
    list = NodeList();
}

class BackgroundTasks;
// The pool whose task the calling thread runs, if any.
thread_local const BackgroundTasks* t_workerOf = nullptr;

class BackgroundTasks final : public KyrIVltBackgroundTasks
{
public:
    BackgroundTasks() noexcept = default;
    ~BackgroundTasks() override;

    HRESULT Submit(KyrVltBackgroundTask* task, unsigned int* id) override;
    HRESULT GetNextResult(int64_t wait, int taskId, KyrVltSharable** task, unsigned int* id) override;
    HRESULT SetMaxJobs(int jobs, bool wait) override;
    HRESULT GetStatus(KyrVltBackgroundTasksStatus* status) override;

private:
    static int Worker(void* data);
    void RunWorker();
    // Under the queue lock.
    HRESULT StartThreads(int n);
    // Wakes every thread waiting on the done condition; they test again what
    // they wait for (a collector also waits for "paused and idle").
    void WakeDoneWaiters()
    {
        // The limit and the running count can change without the done lock. Taking it here means
        // that a collector has either yet to test or is already asleep, so the wake cannot fall
        // between its test and its wait.
        KyrVlt::unique_lock<KyrVlt::mutex> done(m_doneLock);
        m_doneCondition.notify_all();
    }

    std::vector<KyrThreads*> m_threads;
    KyrVlt::condition_variable m_workCondition;
    KyrVlt::condition_variable m_doneCondition;
    KyrVlt::mutex m_queueLock;
    KyrVlt::mutex m_doneLock;
    NodeList m_pending;
    NodeList m_done;
    // Touched by the collecting thread only; its size is mirrored for GetStatus.
    std::unordered_map<uint32_t, TaskNode*> m_completed;
    std::atomic<int32_t> m_completedCount{0};
    // -1 until SetMaxJobs sets a limit or the first Submit makes it 1; 0 means paused.
    std::atomic<int32_t> m_maxJobs{-1};
    std::atomic<int32_t> m_running{0};
    std::atomic<uint32_t> m_lastId{0};
    // Ids start at 1 and have no gaps, so the next result due is the last one collected plus one.
    uint32_t m_nextId = 1;
    bool m_shuttingDown = false;
};

BackgroundTasks::~BackgroundTasks()
{
    // Released from one of its own tasks, the pool would join the thread
    // that runs the destructor and free what that thread still uses.
    VLTASSERT_T(t_workerOf != this, "pool released by its own task");
    {
        KyrVlt::unique_lock<KyrVlt::mutex> lock(m_queueLock);
        // Pending tasks are dropped without being run. A worker tests for work before it tests the
        // flag, so the list must be empty for it to leave after its current task.
        FreeList(m_pending);
        m_shuttingDown = true;
        m_workCondition.notify_all();
    }
    for (auto it = m_threads.rbegin(); it != m_threads.rend(); ++it) {
        (*it)->Join();
        delete *it;
    }
    m_threads.clear();
    // This has to follow the joins: a task that was still running puts its node here when it ends.
    FreeList(m_done);
    for (auto& entry : m_completed)
        FreeNode(entry.second);
    m_completed.clear();
    VLTASSERT_TL(!m_pending.m_head && !m_pending.m_tail && !m_done.m_head && !m_done.m_tail,
                 "!m_head && !m_tail", 46);
}

// Adds up to n threads but stops at the maximum: with one thread, a maximum of 3 and n = 5, it
// starts two. S_OK therefore means that a thread exists or the limit left no room, not that n were
// started.
HRESULT BackgroundTasks::StartThreads(int n)
{
    if (static_cast<int>(m_threads.size()) + 1 > m_maxJobs.load(std::memory_order_relaxed)) return S_OK;
    while (n > 0) {
        --n;
        KyrThreads* thread = new (std::nothrow) KyrThreads(this, "KyrVltBackgroundTasks");
        if (!VLTASSERT_TL(thread != nullptr, "thread", 303)) return m_threads.empty() ? E_FAIL : S_OK;
        thread->SetFunction(&Worker);
        m_threads.push_back(thread);
        if (FAILED(thread->Run(0))) {
            KyrSysLogAbend("Failed to start thread");
            m_threads.pop_back();
            delete thread;
            // With no thread at all the maximum drops to 0 too, so that a
            // collector learns that nothing can finish; a later SetMaxJobs
            // tries again.
            m_maxJobs.store(static_cast<int32_t>(m_threads.size()), std::memory_order_relaxed);
            if (m_threads.empty()) {
                WakeDoneWaiters();
                return E_FAIL;
            }
        }
        // After a failed start the maximum equals the thread count, so this test ends the loop
        // then too.
        if (static_cast<int>(m_threads.size()) + 1 > m_maxJobs.load(std::memory_order_relaxed)) break;
    }
    return S_OK;
}

int BackgroundTasks::Worker(void* data)
{
    static_cast<BackgroundTasks*>(data)->RunWorker();
    return 1;
}

void BackgroundTasks::RunWorker()
{
    t_workerOf = this;
    KyrVlt::unique_lock<KyrVlt::mutex> lock(m_queueLock);
    for (;;) {
        // Counted before the test, so that lowering the maximum parks the
        // surplus workers after their current task.
        const int32_t running = m_running.fetch_add(1) + 1;
        // With a maximum of 1, a worker that counts itself as the second takes nothing, undoes its
        // count below and sleeps, even with tasks pending.
        if (running <= m_maxJobs.load(std::memory_order_relaxed) && m_pending.m_head != nullptr) {
            TaskNode* node = m_pending.m_head;
            m_pending.m_head = node->m_next;
            if (m_pending.m_head == nullptr) m_pending.m_tail = nullptr;
            --m_pending.m_count;
            node->m_next = nullptr;
            lock.unlock();
            // An exception is logged and the node still goes to the done list; otherwise the
            // collector, which goes by id, would be stuck at this one.
            try {
                int64_t ignored = 0;
                node->m_task->RunTask(&ignored);
            } catch (const std::exception& e) {
                KyrVltLog('E', "VLT-BGT", (std::string("background task failed: ") + e.what()).c_str());
            } catch (...) {
                KyrVltLog('E', "VLT-BGT", "background task failed: unknown exception");
            }
            {
                // The count drops and the node appears under one hold of the lock. Between the
                // two, a collector of a paused pool would find nothing running and nothing done,
                // and give up with VLT_E_NO_WORKER.
                KyrVlt::unique_lock<KyrVlt::mutex> done(m_doneLock);
                m_running.fetch_sub(1);
                VLTASSERT_TL(node && !node->m_next, "iNode && !iNode->m_next", 53);
                m_done.Append(node);
                // Both the collector and SetMaxJobs with wait sleep here.
                m_doneCondition.notify_all();
            }
            lock.lock();
            continue;
        }
        m_running.fetch_sub(1);
        // A paused pool that has just become idle must wake a collector
        // that saw this worker counted as running.
        if (m_maxJobs.load(std::memory_order_relaxed) == 0) WakeDoneWaiters();
        if (m_shuttingDown) break;
        m_workCondition.wait(lock);
    }
    t_workerOf = nullptr;
}

// E_FAIL means that no thread could be started, yet the task stays queued and has its id, so
// submitting it again would queue it twice. The earlier errors queue nothing. A paused pool
// accepts tasks without starting a thread.
HRESULT BackgroundTasks::Submit(KyrVltBackgroundTask* task, unsigned int* id)
{
    if (task == nullptr) return E_INVALIDARG;
    TaskNode* node = KyrVltCheckNew(new (std::nothrow) TaskNode{task, nullptr, 0});
    if (node == nullptr) return E_OUTOFMEMORY;
    task->AddRef();
    KyrVlt::unique_lock<KyrVlt::mutex> lock(m_queueLock);
    if (m_maxJobs.load(std::memory_order_relaxed) == -1) m_maxJobs.store(1, std::memory_order_relaxed);
    node->m_id = m_lastId.load(std::memory_order_relaxed) + 1;
    m_pending.Append(node);
    m_lastId.store(node->m_id, std::memory_order_release);
    const HRESULT hr = StartThreads(1);
    m_workCondition.notify_all();
    if (id != nullptr) *id = node->m_id;
    return hr;
}

// Delivers by id, not by finish. If task 2 ends before task 1, a poll moves 2 into the map, looks
// again, finds 1 in neither place and returns VLT_E_TASK_NOT_READY; once 1 is collected, the next
// call takes 2 straight from the map.
HRESULT BackgroundTasks::GetNextResult(int64_t wait, int taskId, KyrVltSharable** task, unsigned int* id)
{
    if (m_nextId > m_lastId.load(std::memory_order_acquire)) return VLT_E_NO_PENDING_TASK;
    if (!VLTASSERT_TL(taskId == VLTBT_NEXTTASK, "iTaskId == VLTBT_NEXTTASK", 221)) return E_INVALIDARG;
    if (wait < -1) return E_INVALIDARG;
    if (task == nullptr) return E_POINTER;
    const bool block = wait != 0;
    TaskNode* node = nullptr;
    for (;;) {
        auto found = m_completed.find(m_nextId);
        if (found != m_completed.end()) {
            node = found->second;
            m_completed.erase(found);
            m_completedCount.fetch_sub(1, std::memory_order_relaxed);
            break;
        }
        NodeList taken;
        {
            KyrVlt::unique_lock<KyrVlt::mutex> done(m_doneLock);
            while (m_done.m_head == nullptr) {
                if (!block) return VLT_E_TASK_NOT_READY;
                // Nothing could ever finish.
                if (m_maxJobs.load(std::memory_order_relaxed) == 0 && m_running.load() == 0)
                    return VLT_E_NO_WORKER;
                m_doneCondition.wait(done);
            }
            // The whole list is taken at once, so that filling the map does not hold up workers
            // that finish.
            taken = m_done;
            m_done = NodeList();
            // Counted as completed before the done lock goes, so that the
            // status never misses them.
            m_completedCount.fetch_add(static_cast<int32_t>(taken.m_count), std::memory_order_relaxed);
        }
        VLTASSERT_TL(taken.m_head, "workDoneHead", 255);
        for (TaskNode* n = taken.m_head; n != nullptr;) {
            TaskNode* following = n->m_next;
            n->m_next = nullptr;
            const bool old = !m_completed.emplace(n->m_id, n).second;
            if (!VLTASSERT_TL(!old, "!old", 259)) {
                m_completedCount.fetch_sub(1, std::memory_order_relaxed);
                FreeNode(n);
            }
            n = following;
        }
    }
    *task = node->m_task;
    // The pool's reference passes to the caller, who must release it; with the pointer cleared,
    // FreeNode leaves the task alone.
    node->m_task = nullptr;
    if (id != nullptr) *id = node->m_id;
    FreeNode(node);
    ++m_nextId;
    return S_OK;
}

// Zero pauses the pool: running tasks finish and pending ones stay queued. With wait, accepted
// just for zero, the call returns once nothing is running.
HRESULT BackgroundTasks::SetMaxJobs(int jobs, bool wait)
{
    if (!VLTASSERT_TL(jobs >= 0, "iJobs>=0", 273)) return E_INVALIDARG;
    if (!VLTASSERT_TL(!wait || jobs == 0, "!iWait || iJobs==0", 274)) return E_INVALIDARG;
    // A task that waited here would wait for its own count to drop.
    if (wait && t_workerOf == this) return E_UNEXPECTED;
    KyrVlt::unique_lock<KyrVlt::mutex> lock(m_queueLock);
    m_maxJobs.store(jobs, std::memory_order_relaxed);
    if (wait) {
        // The queue lock stays held, so that no worker takes new work while
        // the running ones finish.
        KyrVlt::unique_lock<KyrVlt::mutex> done(m_doneLock);
        // A finishing worker lowers the count under the done lock alone, so it gets through while
        // this thread holds the queue lock.
        while (m_running.load() != 0)
            m_doneCondition.wait(done);
        // If nothing was running, no worker wakes a sleeping collector, which must learn that the
        // pool is paused.
        m_doneCondition.notify_all();
        return S_OK;
    }
    if (jobs == 0) WakeDoneWaiters();
    HRESULT hr = S_OK;
    if (m_pending.m_count != 0) {
        hr = StartThreads(static_cast<int>(m_pending.m_count));
        m_workCondition.notify_all();
    }
    return hr;
}

// With both locks held no task can move from pending to running or on to done, so none is missed
// or counted twice. The brief count of an idle worker looking for work stays hidden too.
HRESULT BackgroundTasks::GetStatus(KyrVltBackgroundTasksStatus* status)
{
    if (status == nullptr) return E_POINTER;
    KyrVlt::unique_lock<KyrVlt::mutex> lock(m_queueLock);
    KyrVlt::unique_lock<KyrVlt::mutex> done(m_doneLock);
    status->m_maxJobs = m_maxJobs.load(std::memory_order_relaxed);
    status->m_running = m_running.load();
    status->m_finished =
        m_completedCount.load(std::memory_order_relaxed) + static_cast<int32_t>(m_done.m_count);
    status->m_pending = static_cast<int32_t>(m_pending.m_count);
    return S_OK;
}

} // namespace

KyrIVltBackgroundTasks* KyrIVltBackgroundTasks::Create(unsigned int)
{
    return KyrVltCheckNew(new BackgroundTasks());
}
