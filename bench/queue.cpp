// Producer and consumer throughput: p producer threads hand 200000 items in
// all to one consumer thread, through the synchronised list (ours) beside a
// std::mutex + std::condition_variable + std::deque<int> queue (deque).
// "producers_<p>": each item a node new from its producer and deleted by the
// consumer; "producers_<p>_owned_nodes": nodes the producers own, so that
// only the list is measured. Real time per 200000 items, threads started
// inside the timing for both.
#include "KyrVltQueue.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr int kItems = 200000;
constexpr int kNoLimit = 1 << 30;

struct ValueNode : KyrVltSQBaseList::BaseNode
{
    explicit ValueNode(int v) : value(v) {}
    int value;
};

class PlainQueue
{
public:
    void Push(int v)
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_items.push_back(v);
        }
        m_ready.notify_one();
    }
    int Pop()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        m_ready.wait(lock, [this] { return !m_items.empty(); });
        const int v = m_items.front();
        m_items.pop_front();
        return v;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_ready;
    std::deque<int> m_items;
};

template <class Put> void RunProducers(int producers, Put put)
{
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([=] {
            for (int i = p; i < kItems; i += producers)
                put(i);
        });
    for (std::thread& t : threads)
        t.join();
}

template <int kProducers> void OursHeapNodes(benchmark::State& state)
{
    KyrVltSQBaseList list;
    for (auto _ : state) {
        long sum = 0;
        std::thread consumer([&] {
            for (int i = 0; i < kItems; ++i) {
                KyrVltSQBaseList::BaseNode* node = list._Get(kNoLimit);
                sum += static_cast<ValueNode*>(node)->value;
                delete node;
            }
        });
        RunProducers(kProducers, [&](int v) { list._PutWait(new ValueNode(v), kNoLimit); });
        consumer.join();
        benchmark::DoNotOptimize(sum);
    }
}

// An intrusive list needs no allocation of its own: the nodes are made once
// and handed through the list again at each run.
template <int kProducers> void OursOwnedNodes(benchmark::State& state)
{
    KyrVltSQBaseList list;
    std::vector<ValueNode> nodes;
    nodes.reserve(kItems);
    for (int i = 0; i < kItems; ++i)
        nodes.emplace_back(i);
    for (auto _ : state) {
        long sum = 0;
        std::thread consumer([&] {
            for (int i = 0; i < kItems; ++i)
                sum += static_cast<ValueNode*>(list._Get(kNoLimit))->value;
        });
        RunProducers(kProducers, [&](int v) { list._PutWait(&nodes[v], kNoLimit); });
        consumer.join();
        benchmark::DoNotOptimize(sum);
    }
}

template <int kProducers> void Deque(benchmark::State& state)
{
    PlainQueue queue;
    for (auto _ : state) {
        long sum = 0;
        std::thread consumer([&] {
            for (int i = 0; i < kItems; ++i)
                sum += queue.Pop();
        });
        RunProducers(kProducers, [&](int v) { queue.Push(v); });
        consumer.join();
        benchmark::DoNotOptimize(sum);
    }
}

} // namespace

#define KYR_QUEUE_CASES(p)                                                                                   \
    BENCHMARK(OursHeapNodes<p>)                                                                              \
        ->Name("producers_" #p "/ours")                                                                      \
        ->UseRealTime()                                                                                      \
        ->Unit(benchmark::kMillisecond);                                                                     \
    BENCHMARK(Deque<p>)->Name("producers_" #p "/deque")->UseRealTime()->Unit(benchmark::kMillisecond);       \
    BENCHMARK(OursOwnedNodes<p>)                                                                             \
        ->Name("producers_" #p "_owned_nodes/ours")                                                          \
        ->UseRealTime()                                                                                      \
        ->Unit(benchmark::kMillisecond);                                                                     \
    BENCHMARK(Deque<p>)                                                                                      \
        ->Name("producers_" #p "_owned_nodes/deque")                                                         \
        ->UseRealTime()                                                                                      \
        ->Unit(benchmark::kMillisecond)

KYR_QUEUE_CASES(1);
KYR_QUEUE_CASES(4);
KYR_QUEUE_CASES(8);

BENCHMARK_MAIN();
