// Submitting and collecting 100000 trivial tasks in submission order: the
// background task pool with 4 workers (ours) beside std::async with
// std::launch::async, the futures read in order with at most 256 of them
// outstanding (async).
#include "KyrVltBackgroundTasks.h"
#include "KyrVltSR.h"

#include <benchmark/benchmark.h>

#include <deque>
#include <future>
#include <vector>

namespace {

constexpr int kTasks = 100000;

class Trivial final : public KyrVltBackgroundTask
{
public:
    explicit Trivial(int v) : KyrVltBackgroundTask(kUntracked), m_value(v) {}
    HRESULT RunTask(int64_t* out) override
    {
        m_value *= 3;
        *out = m_value;
        return S_OK;
    }
    int m_value;
};

void Ours(benchmark::State& state)
{
    KyrVltSR<KyrIVltBackgroundTasks> pool(KyrIVltBackgroundTasks::Create(), vlt_steal);
    pool->SetMaxJobs(4, false);
    for (auto _ : state) {
        for (int i = 0; i < kTasks; ++i) {
            Trivial* task = new Trivial(i);
            pool->Submit(task, nullptr);
            task->Release();
        }
        long sum = 0;
        KyrVltSharable* done;
        while (pool->GetNextResult(-1, VLTBT_NEXTTASK, &done, nullptr) == S_OK) {
            sum += static_cast<Trivial*>(done)->m_value;
            done->Release();
        }
        benchmark::DoNotOptimize(sum);
    }
}

void Async(benchmark::State& state)
{
    // Each unread future keeps its finished thread: at most kWindow are
    // outstanding, the oldest read before the next is launched.
    constexpr size_t kWindow = 256;
    for (auto _ : state) {
        std::deque<std::future<int>> futures;
        long sum = 0;
        for (int i = 0; i < kTasks; ++i) {
            if (futures.size() == kWindow) {
                sum += futures.front().get();
                futures.pop_front();
            }
            futures.push_back(std::async(std::launch::async, [i] { return i * 3; }));
        }
        for (std::future<int>& f : futures)
            sum += f.get();
        benchmark::DoNotOptimize(sum);
    }
}

} // namespace

BENCHMARK(Ours)
    ->Name("submit_collect_100k/ours")
    ->UseRealTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Async)
    ->Name("submit_collect_100k/async")
    ->UseRealTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
