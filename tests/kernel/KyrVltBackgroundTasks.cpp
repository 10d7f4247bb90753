// Background tasks: results in submission order, the result codes, thread
// growth, pause and resume, start failures, failing tasks, shutdown while
// tasks run, and a stress run against pausing.
#include "KyrVltBackgroundTasks.h"

#include "KyrTestSupport.h"
#include "KyrVltResult.h"
#include "KyrVltSR.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using Pool = KyrVltSR<KyrIVltBackgroundTasks>;

// vlt_steal makes the smart pointer take over the reference that Create returns instead of adding
// its own. Letting go of the returned Pool therefore ends the pool, which the shutdown test relies
// on.
Pool NewPool()
{
    return Pool(KyrIVltBackgroundTasks::Create(), vlt_steal);
}

// A gate tasks wait at until it is opened.
class Gate
{
public:
    void Open() { m_open = true; }
    void Pass() const
    {
        // Polling with a short sleep lets several workers wait at one gate without burning a core
        // each. One Open lets them all through.
        while (!m_open)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    }

private:
    // Atomic because the test thread or an opener thread writes it while workers poll it. It goes
    // from false to true once and is not reset, so a task arriving after Open passes at once.
    std::atomic<bool> m_open{false};
};

// Counts Task objects from constructor to destructor. It is shared by the tests of this process,
// so a final check against 0 holds only if earlier tests have released their tasks too.
std::atomic<int> g_liveTasks{0};

class Task : public KyrVltBackgroundTask
{
public:
    explicit Task(const Gate* gate = nullptr, int number = 0) : m_gate(gate), m_number(number)
    {
        ++g_liveTasks;
    }
    ~Task() override { --g_liveTasks; }
    // m_started is set before the gate, so a test can tell that a worker is inside a task that is
    // still held. A throwing task leaves early: *out stays unwritten and m_finished stays false,
    // although the pool still hands the task back as a result.
    HRESULT RunTask(int64_t* out) override
    {
        m_started = true;
        if (m_gate) m_gate->Pass();
        m_thread = std::this_thread::get_id();
        if (m_throw) throw std::runtime_error("broken input");
        // Asks the pool, from one of its own workers, to pause and wait for running tasks, of
        // which this is one. The code is kept in m_fromInside so that the test can check it after
        // collecting the task.
        if (m_pool) m_fromInside = m_pool->SetMaxJobs(0, true);
        *out = m_number;
        m_finished = true;
        return m_result;
    }

    const Gate* m_gate;
    int m_number;
    // This flag, m_result and m_pool are plain fields that the worker reads, so a test must set
    // them before it calls Submit.
    bool m_throw = false;
    HRESULT m_result = S_OK;
    // A raw pointer that holds no reference. The pool already holds its tasks, and a counted
    // pointer back would form a cycle.
    KyrIVltBackgroundTasks* m_pool = nullptr;
    HRESULT m_fromInside = S_OK;
    std::atomic<bool> m_started{false};
    std::atomic<bool> m_finished{false};
    // Not atomic: the test reads it after GetNextResult has handed the task back, when RunTask has
    // ended.
    std::thread::id m_thread;
};

// Submits a new task (the pool and the returned pointer each hold a reference).
KyrVltSR<Task> SubmitNew(const Pool& pool, const Gate* gate = nullptr, int number = 0,
                         HRESULT expected = S_OK)
{
    KyrVltSR<Task> task(new Task(gate, number), vlt_steal);
    // A failing Submit can still queue the task. With a failed thread start it returns E_FAIL and
    // the task counts as pending, so the caller keeps the returned pointer to recognise it later.
    EXPECT_EQ(pool->Submit(task.Get(), nullptr), expected);
    return task;
}

// Collects the next result; the task, or null with the code in *hr.
KyrVltSR<Task> Collect(const Pool& pool, int64_t wait, HRESULT* hr = nullptr, unsigned int* id = nullptr)
{
    // Stays null when no result is handed out, so the returned pointer tests false. The
    // EXPECT_FALSE(Collect(...)) checks depend on this.
    KyrVltSharable* done = nullptr;
    const HRESULT code = pool->GetNextResult(wait, VLTBT_NEXTTASK, &done, id);
    if (hr) *hr = code;
    // The cast holds because these tests submit nothing but Task objects. The reference that comes
    // with the result is taken over, not added to.
    return KyrVltSR<Task>(static_cast<Task*>(done), vlt_steal);
}

KyrVltBackgroundTasksStatus Status(const Pool& pool)
{
    KyrVltBackgroundTasksStatus s{};
    EXPECT_EQ(pool->GetStatus(&s), S_OK);
    return s;
}

void WaitFor(const std::function<bool()>& condition)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        // A fatal assertion leaves only the function it stands in. After a timeout WaitFor returns
        // and the calling test runs on, so its own checks may then fail as well.
        ASSERT_LT(std::chrono::steady_clock::now(), end) << "condition never reached";
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// Status is read once, so the four numbers belong to one moment. Being a macro, it reports
// failures at the line of the test that uses it, and the do/while form makes it a single
// statement.
#define EXPECT_STATUS(pool, maxJobs, running, finished, pending)                                             \
    do {                                                                                                     \
        const KyrVltBackgroundTasksStatus s_ = Status(pool);                                                 \
        EXPECT_EQ(s_.m_maxJobs, maxJobs);                                                                    \
        EXPECT_EQ(s_.m_running, running);                                                                    \
        EXPECT_EQ(s_.m_finished, finished);                                                                  \
        EXPECT_EQ(s_.m_pending, pending);                                                                    \
    } while (0)

TEST(KyrVltBackgroundTasks, NewPoolAnswersItsCodes)
{
    Pool pool = NewPool();
    // A maximum of -1 means that none has been set yet. The first accepted Submit turns it into 1;
    // the refused null task below leaves it at -1.
    EXPECT_STATUS(pool, -1, 0, 0, 0);
    EXPECT_EQ(pool->Submit(nullptr, nullptr), E_INVALIDARG);
    EXPECT_STATUS(pool, -1, 0, 0, 0);
    HRESULT hr;
    // A wait of -1 has no time limit, yet it returns at once here, because with nothing submitted
    // no result could ever arrive.
    EXPECT_FALSE(Collect(pool, -1, &hr));
    EXPECT_EQ(hr, VLT_E_NO_PENDING_TASK);

    kyrtest::RecordingHandlers handlers;
    EXPECT_EQ(pool->SetMaxJobs(-1, false), E_INVALIDARG);
    // Waiting is accepted only together with a maximum of 0, that is, when pausing. The recorder
    // lets the failed assertion return its code, so the test can go on.
    EXPECT_EQ(pool->SetMaxJobs(2, true), E_INVALIDARG);
    ASSERT_EQ(handlers.fatal().size(), 2u);
    EXPECT_EQ(handlers.fatal()[0].message, "AssertionFailed:iJobs>=0");
    EXPECT_EQ(handlers.fatal()[0].line, 273);
    EXPECT_EQ(handlers.fatal()[1].message, "AssertionFailed:!iWait || iJobs==0");
    EXPECT_EQ(handlers.fatal()[1].file, "KyrVltKernel.m/src/KyrVltBackgroundTasks");
    EXPECT_STATUS(pool, -1, 0, 0, 0);
}

TEST(KyrVltBackgroundTasks, HandsResultsBackInSubmissionOrder)
{
    Pool pool = NewPool();
    ASSERT_EQ(pool->SetMaxJobs(3, false), S_OK);
    Gate gates[3];
    KyrVltSR<Task> tasks[3];
    for (int i = 0; i < 3; ++i)
        tasks[i] = SubmitNew(pool, &gates[i], i + 1);
    // The three tasks must run at the same time. If one were still queued, opening the gates could
    // not force the finishing order 3, 1, 2.
    WaitFor([&] { return Status(pool).m_running == 3; });

    HRESULT hr;
    EXPECT_FALSE(Collect(pool, 0, &hr));
    EXPECT_EQ(hr, VLT_E_TASK_NOT_READY);
    // Of the negative waits, -1 is accepted as "no limit" but -7 is refused as an argument error,
    // even though tasks are running.
    EXPECT_FALSE(Collect(pool, -7, &hr));
    EXPECT_EQ(hr, E_INVALIDARG);
    {
        kyrtest::RecordingHandlers handlers;
        KyrVltSharable* done = nullptr;
        // Asks for task 2 by its number. The pool refuses, since results can be fetched only as
        // the next one in order.
        EXPECT_EQ(pool->GetNextResult(-1, 2, &done, nullptr), E_INVALIDARG);
        ASSERT_EQ(handlers.fatal().size(), 1u);
        EXPECT_EQ(handlers.fatal()[0].message, "AssertionFailed:iTaskId == VLTBT_NEXTTASK");
        EXPECT_EQ(handlers.fatal()[0].line, 221);
    }

    // Finish in the order 3, 1, 2.
    gates[2].Open();
    WaitFor([&] { return tasks[2]->m_finished.load(); });
    EXPECT_FALSE(Collect(pool, 0, &hr)) << "task 3 waits for 1 and 2";
    EXPECT_EQ(hr, VLT_E_TASK_NOT_READY);
    gates[0].Open();
    WaitFor([&] { return tasks[0]->m_finished.load(); });
    gates[1].Open();
    WaitFor([&] { return tasks[1]->m_finished.load(); });
    EXPECT_STATUS(pool, 3, 0, 2 + 1, 0);
    // Ids count from 1 in submission order, so id 2 must bring back tasks[1], although task 3
    // finished first.
    for (unsigned int expected = 1; expected <= 3; ++expected) {
        unsigned int id = 0;
        KyrVltSR<Task> done = Collect(pool, 1000, &hr, &id);
        EXPECT_EQ(hr, S_OK);
        EXPECT_EQ(id, expected);
        EXPECT_EQ(done.Get(), tasks[expected - 1].Get());
    }
    EXPECT_FALSE(Collect(pool, -1, &hr));
    EXPECT_EQ(hr, VLT_E_NO_PENDING_TASK);
}

TEST(KyrVltBackgroundTasks, GrowsThreadsUpToTheMaximum)
{
    Pool pool = NewPool();
    Gate gate;
    std::vector<KyrVltSR<Task>> tasks;
    tasks.push_back(SubmitNew(pool, &gate));
    EXPECT_EQ(Status(pool).m_maxJobs, 1) << "the first submission sets the maximum to 1";
    // Makes 11 tasks together with the first. Under a maximum of 1, one is held at the gate and 10
    // stay pending.
    for (int i = 0; i < 10; ++i)
        tasks.push_back(SubmitNew(pool, &gate));
    WaitFor([&] { return Status(pool).m_running == 1; });
    EXPECT_STATUS(pool, 1, 1, 0, 10);

    ASSERT_EQ(pool->SetMaxJobs(4, false), S_OK);
    // Raising the maximum starts more workers without a new submission: 4 tasks are now at the
    // gate and 11 - 4 = 7 are pending.
    WaitFor([&] { return Status(pool).m_running == 4; });
    EXPECT_STATUS(pool, 4, 4, 0, 7);
    gate.Open();
    // Four tasks were held at the gate at once, so at least four threads exist, and the maximum
    // rules out a fifth. The 11 tasks must therefore name exactly 4 thread ids.
    std::set<std::thread::id> threads;
    for (int i = 0; i < 11; ++i) {
        HRESULT hr;
        KyrVltSR<Task> done = Collect(pool, -1, &hr);
        ASSERT_EQ(hr, S_OK);
        threads.insert(done->m_thread);
    }
    EXPECT_EQ(threads.size(), 4u);
}

TEST(KyrVltBackgroundTasks, PausesAndResumes)
{
    Pool pool = NewPool();
    Gate gate;
    KyrVltSR<Task> first = SubmitNew(pool, &gate, 1);
    KyrVltSR<Task> second = SubmitNew(pool, nullptr, 2);
    WaitFor([&] { return first->m_started.load(); });

    // The gate opens from another thread because the pause below blocks this one until the first
    // task ends. The delay gives the pause time to begin waiting while the task still runs.
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        gate.Open();
    });
    ASSERT_EQ(pool->SetMaxJobs(0, true), S_OK) << "returns once the running task has finished";
    opener.join();
    EXPECT_TRUE(first->m_finished.load());
    EXPECT_FALSE(second->m_started.load());
    // The finished task is not collected yet, and the second stays queued: a pause discards
    // neither results nor waiting tasks.
    EXPECT_STATUS(pool, 0, 0, 1, 1);

    HRESULT hr;
    EXPECT_EQ(Collect(pool, -1, &hr).Get(), first.Get());
    EXPECT_FALSE(Collect(pool, -1, &hr)) << "a paused pool cannot finish the second task";
    EXPECT_EQ(hr, VLT_E_NO_WORKER);

    ASSERT_EQ(pool->SetMaxJobs(2, false), S_OK);
    EXPECT_EQ(Collect(pool, -1, &hr).Get(), second.Get());
    EXPECT_EQ(hr, S_OK);
}

TEST(KyrVltBackgroundTasks, ThreadStartFailureIsRecordedAndNothingHangs)
{
    kyrtest::AbendCapture abends;
    Pool pool = NewPool();
    KyrTestFailThreadStarts(1);
    KyrVltSR<Task> task = SubmitNew(pool, nullptr, 1, E_FAIL);
    ASSERT_EQ(abends.abends().size(), 1u);
    EXPECT_EQ(abends.abends()[0].text, "Failed to start thread");
    // The failed start sets the maximum to 0 but leaves the task queued. A collector is then told
    // that there is no worker instead of waiting forever.
    EXPECT_STATUS(pool, 0, 0, 0, 1);
    HRESULT hr;
    EXPECT_FALSE(Collect(pool, -1, &hr));
    EXPECT_EQ(hr, VLT_E_NO_WORKER);

    ASSERT_EQ(pool->SetMaxJobs(1, false), S_OK) << "tries again";
    EXPECT_EQ(Collect(pool, -1, &hr).Get(), task.Get());
}

TEST(KyrVltBackgroundTasks, FailingTasksCountAsFinished)
{
    kyrtest::LogerrRecorder log;
    Pool pool = NewPool();
    KyrVltSR<Task> throwing(new Task(), vlt_steal);
    throwing->m_throw = true;
    ASSERT_EQ(pool->Submit(throwing.Get(), nullptr), S_OK);
    KyrVltSR<Task> failing(new Task(), vlt_steal);
    failing->m_result = E_FAIL;
    ASSERT_EQ(pool->Submit(failing.Get(), nullptr), S_OK);
    KyrVltSR<Task> inside(new Task(), vlt_steal);
    inside->m_pool = pool.Get();
    ASSERT_EQ(pool->Submit(inside.Get(), nullptr), S_OK);

    HRESULT hr;
    EXPECT_EQ(Collect(pool, -1, &hr).Get(), throwing.Get());
    // The HRESULT a task returns does not change its place or hold back its successors: it comes
    // back as the next result like a successful one.
    EXPECT_EQ(Collect(pool, -1, &hr).Get(), failing.Get());
    EXPECT_EQ(Collect(pool, -1, &hr).Get(), inside.Get());
    EXPECT_EQ(inside->m_fromInside, E_UNEXPECTED) << "a task cannot wait for itself";
    const std::vector<std::string> lines = log.lines();
    // Only the exception is logged. Neither the E_FAIL that a task returns nor the refused
    // SetMaxJobs call writes a line.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "E|VLT-BGT|background task failed: broken input");
}

TEST(KyrVltBackgroundTasks, ShutdownWhileTasksRunReleasesEverything)
{
    Gate gate;
    // Held outside the block so that the task can still be inspected after the pool has gone. The
    // gate is declared outside too, because workers use it until they are joined.
    KyrVltSR<Task> running;
    {
        Pool pool = NewPool();
        ASSERT_EQ(pool->SetMaxJobs(2, false), S_OK);
        running = SubmitNew(pool, &gate);
        SubmitNew(pool);
        // The ungated task has to end first, which frees one of the two workers. Of the 20 gated
        // tasks below at most one can then start, so the shutdown meets running, queued and
        // finished but uncollected tasks.
        WaitFor([&] { return Status(pool).m_finished == 1; });
        for (int i = 0; i < 20; ++i)
            SubmitNew(pool, &gate);
        std::thread opener([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            gate.Open();
        });
        // This blocks until the held tasks end, which is why the gate is opened by a thread of its
        // own. Opening it after this line would come too late.
        pool = nullptr; // joins the workers once the running tasks end
        opener.join();
    }
    EXPECT_TRUE(running->m_finished.load());
    running = nullptr;
    // Reaching 0 shows that the pool also released the queued tasks and the result nobody
    // collected.
    EXPECT_EQ(g_liveTasks.load(), 0);
}

TEST(KyrVltBackgroundTasks, StressCollectingWhilePausingAndResuming)
{
    std::atomic<bool> finished{false};
    // Collect waits without a limit, so an assertion could not report a hang. After 1200 sleeps of
    // 100 ms, about two minutes, the process is aborted instead.
    std::thread watchdog([&] {
        for (int i = 0; i < 1200 && !finished; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!finished) {
            std::fprintf(stderr, "background task stress run hangs\n");
            std::abort();
        }
    });

    constexpr int kTasks = 3000;
    Pool pool = NewPool();
    std::atomic<bool> submitted{false};
    std::thread toggler([&] {
        int n = 0;
        while (!submitted || Status(pool).m_pending != 0) {
            // Every third turn pauses the pool; the others set 1 to 8 workers. For example n = 1
            // gives 2, n = 7 gives 8 and n = 8 gives 1.
            pool->SetMaxJobs((n % 3 == 0) ? 0 : 1 + n % 8, false);
            if (n % 5 == 0) pool->SetMaxJobs(0, true);
            ++n;
            std::this_thread::yield();
        }
        // The loop may end just after a pause, so a working maximum is set last.
        pool->SetMaxJobs(8, false);
    });
    std::thread submitter([&] {
        for (int i = 1; i <= kTasks; ++i)
            SubmitNew(pool, nullptr, i);
        submitted = true;
    });

    unsigned int expected = 1;
    while (expected <= kTasks) {
        HRESULT hr;
        unsigned int id = 0;
        KyrVltSR<Task> done = Collect(pool, -1, &hr, &id);
        // Both codes are passing states here: the pool is paused at the moment, or the collector
        // has caught up with the submitter. Trying again is correct, as the expected id has not
        // moved.
        if (hr == VLT_E_NO_WORKER || hr == VLT_E_NO_PENDING_TASK) {
            std::this_thread::yield();
            continue;
        }
        ASSERT_EQ(hr, S_OK);
        ASSERT_EQ(id, expected);
        ASSERT_EQ(done->m_number, static_cast<int>(expected));
        ++expected;
    }
    // Both threads use the pool through a captured reference, so they must end before the pool is
    // let go.
    submitter.join();
    toggler.join();
    pool = nullptr;
    // Set after the pool is gone, so the watchdog also covers a hang while the workers are joined.
    finished = true;
    watchdog.join();
    EXPECT_EQ(g_liveTasks.load(), 0);
}

} // namespace
