// The error log's cheap paths: a record of a hot call site that the rate
// limit holds back, and a record dropped by its identifier's options, both
// beside the same work done with standard-library parts (a mutex and a hash
// map of counts; a reader-writer lock and a hash map of options).
#include "KyrPlatformTest.h"
#include "KyrVltLogError.h"
#include "KyrVltTextStream.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace {

const char kSource[] = "KyrVltKernel.m/src/KyrVltBench";

int g_written = 0;

void Writer(KyrVltTextStream& s)
{
    ++g_written;
    s << "not written";
}

// The same rate limit from standard parts: count per (id, source, line),
// report at powers of two.
struct StdRateLimit
{
    struct Key
    {
        const char* id;
        const char* source;
        int line;
        bool operator==(const Key& o) const { return id == o.id && source == o.source && line == o.line; }
    };
    struct Hash
    {
        size_t operator()(const Key& k) const
        {
            return std::hash<const void*>()(k.id) ^ std::hash<const void*>()(k.source) ^
                   std::hash<int>()(k.line);
        }
    };
    std::recursive_mutex lock;
    std::unordered_map<Key, uint64_t, Hash> counts;

    bool Report(const char* id, const char* source, int line)
    {
        std::lock_guard<std::recursive_mutex> hold(lock);
        const uint64_t count = ++counts[Key{id, source, line}];
        return (count & (count - 1)) == 0;
    }
};

// Past the first reports of the site, every record is held back.
void WarmUp()
{
    _KyrVltLogErrorReset();
    for (int i = 0; i < 1000; ++i)
        KyrVlt::LogError(KyrVlt::SevError, kSource, 10, "VLT-BENCH", &Writer);
}

void RateLimitedOurs(benchmark::State& state)
{
    KyrTestSetErrLogCapture(0);
    unsetenv("VLT_LOG_ERROR_OPTIONS");
    WarmUp();
    for (auto _ : state)
        KyrVlt::LogError(KyrVlt::SevError, kSource, 10, "VLT-BENCH", &Writer);
    benchmark::DoNotOptimize(g_written);
}
BENCHMARK(RateLimitedOurs)->Name("rate_limited/ours");

void RateLimitedStd(benchmark::State& state)
{
    StdRateLimit limit;
    for (int i = 0; i < 1000; ++i)
        limit.Report("VLT-BENCH", kSource, 10);
    for (auto _ : state)
        if (limit.Report("VLT-BENCH", kSource, 10)) ++g_written;
    benchmark::DoNotOptimize(g_written);
}
BENCHMARK(RateLimitedStd)->Name("rate_limited/std");

void HiddenOurs(benchmark::State& state)
{
    setenv("VLT_LOG_ERROR_OPTIONS", "VLT-BENCH:hide, VLT-OTHER:verbose", 1);
    WarmUp();
    for (auto _ : state)
        KyrVlt::LogError(KyrVlt::SevError, kSource, 10, "VLT-BENCH", &Writer);
    unsetenv("VLT_LOG_ERROR_OPTIONS");
    _KyrVltLogErrorReset();
    benchmark::DoNotOptimize(g_written);
}
BENCHMARK(HiddenOurs)->Name("hidden/ours");

void HiddenStd(benchmark::State& state)
{
    struct TextHash
    {
        using is_transparent = void;
        size_t operator()(std::string_view t) const { return std::hash<std::string_view>()(t); }
    };
    std::shared_mutex lock;
    std::unordered_map<std::string, uint32_t, TextHash, std::equal_to<>> options{{"VLT-BENCH", 2},
                                                                                 {"VLT-OTHER", 1}};
    for (auto _ : state) {
        std::shared_lock<std::shared_mutex> hold(lock);
        auto it = options.find(std::string_view("VLT-BENCH"));
        if (it == options.end() || (it->second & 2) == 0) ++g_written;
    }
    benchmark::DoNotOptimize(g_written);
}
BENCHMARK(HiddenStd)->Name("hidden/std");

} // namespace

BENCHMARK_MAIN();
