// KyrVltQuickSort beside glibc qsort and std::sort, all three calling an
// out-of-line comparator of the same body, on the same data.
//   random_u64_1M    one million random 8-byte keys
//   record24_1M      one million 24-byte records sorted by an 8-byte key
// Our sort moves items only through its swap callback: the 8-byte case passes
// a word exchange (as the vector sort does), the records KyrVltMemSwap.
#include "KyrVltAssert.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr size_t kCount = 1000000;

struct Record
{
    uint64_t key;
    uint64_t a;
    uint64_t b;
};
static_assert(sizeof(Record) == 24);

__attribute__((noinline)) int CompareKeys(const void* a, const void* b)
{
    uint64_t x, y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    return (x > y) - (x < y);
}
__attribute__((noinline)) int CompareKeysWithContext(void*, const void* a, const void* b)
{
    uint64_t x, y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    return (x > y) - (x < y);
}
__attribute__((noinline)) bool KeyLess(const uint64_t& a, const uint64_t& b)
{
    return a < b;
}
__attribute__((noinline)) bool RecordLess(const Record& a, const Record& b)
{
    return a.key < b.key;
}

__attribute__((noinline)) void SwapWords(void*, void* a, void* b)
{
    uint64_t x, y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    std::memcpy(a, &y, 8);
    std::memcpy(b, &x, 8);
}
void SwapBlocks(void* size, void* a, void* b)
{
    KyrVltMemSwap(a, b, *static_cast<unsigned int*>(size));
}

const std::vector<uint64_t>& RandomKeys()
{
    static const std::vector<uint64_t> keys = [] {
        std::mt19937_64 rng(20240601);
        std::vector<uint64_t> v(kCount);
        for (uint64_t& k : v)
            k = rng();
        return v;
    }();
    return keys;
}

const std::vector<Record>& RandomRecords()
{
    static const std::vector<Record> records = [] {
        std::mt19937_64 rng(20240602);
        std::vector<Record> v(kCount);
        for (size_t i = 0; i < v.size(); ++i)
            v[i] = {rng(), i, ~i};
        return v;
    }();
    return records;
}

// Runs sort on a fresh copy of the input in every iteration; the copy is not timed.
template <class T, class Sort> void Run(benchmark::State& state, const std::vector<T>& input, Sort sort)
{
    std::vector<T> data(input.size());
    for (auto _ : state) {
        state.PauseTiming();
        std::copy(input.begin(), input.end(), data.begin());
        state.ResumeTiming();
        sort(data);
        benchmark::DoNotOptimize(data.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(input.size()));
    // Every item starts with its 8-byte key.
    for (size_t i = 1; i < data.size(); ++i) {
        if (CompareKeys(&data[i - 1], &data[i]) > 0) {
            state.SkipWithError("not sorted");
            break;
        }
    }
}

void KeysOurs(benchmark::State& state)
{
    Run(state, RandomKeys(), [](std::vector<uint64_t>& v) {
        KyrVltQuickSort(v.data(), static_cast<int>(v.size()), 8, nullptr, &SwapWords, nullptr,
                        &CompareKeysWithContext);
    });
}
void KeysQsort(benchmark::State& state)
{
    Run(state, RandomKeys(),
        [](std::vector<uint64_t>& v) { std::qsort(v.data(), v.size(), 8, &CompareKeys); });
}
void KeysStdSort(benchmark::State& state)
{
    Run(state, RandomKeys(), [](std::vector<uint64_t>& v) { std::sort(v.begin(), v.end(), &KeyLess); });
}

void RecordsOurs(benchmark::State& state)
{
    Run(state, RandomRecords(), [](std::vector<Record>& v) {
        unsigned int size = sizeof(Record);
        KyrVltQuickSort(v.data(), static_cast<int>(v.size()), sizeof(Record), &size, &SwapBlocks, nullptr,
                        &CompareKeysWithContext);
    });
}
void RecordsQsort(benchmark::State& state)
{
    Run(state, RandomRecords(),
        [](std::vector<Record>& v) { std::qsort(v.data(), v.size(), sizeof(Record), &CompareKeys); });
}
void RecordsStdSort(benchmark::State& state)
{
    Run(state, RandomRecords(), [](std::vector<Record>& v) { std::sort(v.begin(), v.end(), &RecordLess); });
}

} // namespace

BENCHMARK(KeysOurs)->Name("random_u64_1M/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(KeysQsort)->Name("random_u64_1M/qsort")->Unit(benchmark::kMillisecond);
BENCHMARK(KeysStdSort)->Name("random_u64_1M/std_sort")->Unit(benchmark::kMillisecond);
BENCHMARK(RecordsOurs)->Name("record24_1M/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(RecordsQsort)->Name("record24_1M/qsort")->Unit(benchmark::kMillisecond);
BENCHMARK(RecordsStdSort)->Name("record24_1M/std_sort")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
