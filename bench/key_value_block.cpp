// Key-value blocks against std::unordered_map of variant values: filling an empty
// container with N named values, reading them all back, and replacing them
// all, for N = 10 and 100. Keys are made before timing: interned key strings
// for the block, std::string texts for "std", and the interned texts'
// addresses for "std_ptr" (the same identity lookup a block does).
#include "KyrVltKeyValueBlock.h"

#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace {

// The peers hold the same variant value as the block.
using Variant = KyrVltAny;

// Three parallel views of the same n names: index i means attribute_i in each vector. The handles
// are the addresses of the interned texts, so keys has to live as long as the handles are used,
// which holding both in one object ensures.
struct Keys
{
    explicit Keys(int n)
    {
        for (int i = 0; i < n; ++i) {
            texts.push_back("attribute_" + std::to_string(i));
            keys.emplace_back(texts.back().c_str());
            handles.push_back(keys.back().asChar());
        }
    }
    std::vector<std::string> texts;
    std::vector<KyrVltKeyString> keys;
    std::vector<const char*> handles;
};

void SetOurs(benchmark::State& state, int n)
{
    const Keys k(n);
    for (auto _ : state) {
        // A new block per pass, so creating, growing and destroying it are part of the time.
        // SetStd does the same with its map.
        KyrVltKeyValueBlock b;
        for (size_t i = 0; i < k.keys.size(); ++i)
            b.SetValue(k.keys[i], KyrVltAny(static_cast<int>(i)));
        benchmark::DoNotOptimize(b);
    }
}

// Key picks the kind of lookup. With std::string the map hashes and compares the text. With const
// char* it hashes and compares the address only, so a key is found only through the very handle it
// was stored under.
template <class Key> void SetStd(benchmark::State& state, const std::vector<Key>& keys)
{
    for (auto _ : state) {
        std::unordered_map<Key, Variant> m;
        for (size_t i = 0; i < keys.size(); ++i)
            m[keys[i]] = KyrVltAny(static_cast<int>(i));
        benchmark::DoNotOptimize(m);
    }
}

void SetStdString(benchmark::State& state, int n)
{
    const Keys k(n);
    SetStd(state, k.texts);
}

void SetStdPtr(benchmark::State& state, int n)
{
    const Keys k(n);
    SetStd(state, k.handles);
}

void GetOurs(benchmark::State& state, int n)
{
    const Keys k(n);
    // Filled before the loop, so only the reads are timed.
    KyrVltKeyValueBlock b;
    for (size_t i = 0; i < k.keys.size(); ++i)
        b.SetValue(k.keys[i], KyrVltAny(static_cast<int>(i)));
    for (auto _ : state) {
        // Adding up the values makes every read count towards a result. With n = 10 the sum is 0 +
        // 1 + ... + 9 = 45. v is reused for all reads of a pass.
        int sum = 0;
        KyrVltAny v;
        for (const KyrVltKeyString& key : k.keys)
            if (b.GetValue(key, v) == S_OK) sum += static_cast<int>(v);
        benchmark::DoNotOptimize(sum);
    }
}

template <class Key> void GetStd(benchmark::State& state, const std::vector<Key>& keys)
{
    std::unordered_map<Key, Variant> m;
    for (size_t i = 0; i < keys.size(); ++i)
        m[keys[i]] = KyrVltAny(static_cast<int>(i));
    for (auto _ : state) {
        int sum = 0;
        Variant v;
        for (const Key& key : keys) {
            auto it = m.find(key);
            if (it != m.end()) {
                // Copied out and not just looked at, to match the block, whose GetValue fills a
                // variable of the caller.
                v = it->second;
                sum += v.GetInteger();
            }
        }
        benchmark::DoNotOptimize(sum);
    }
}

void GetStdString(benchmark::State& state, int n)
{
    const Keys k(n);
    GetStd(state, k.texts);
}

void GetStdPtr(benchmark::State& state, int n)
{
    const Keys k(n);
    GetStd(state, k.handles);
}

void ReplaceOurs(benchmark::State& state, int n)
{
    const Keys k(n);
    KyrVltKeyValueBlock b;
    for (size_t i = 0; i < k.keys.size(); ++i)
        b.SetValue(k.keys[i], KyrVltAny(0));
    // The blocks start with 0 and round is 1 in the first timed pass, so each pass stores a value
    // that differs from the one already there. All keys exist by then, so nothing is inserted.
    int round = 0;
    for (auto _ : state) {
        ++round;
        for (const KyrVltKeyString& key : k.keys)
            b.SetValue(key, KyrVltAny(round));
        benchmark::DoNotOptimize(b);
    }
}

template <class Key> void ReplaceStd(benchmark::State& state, const std::vector<Key>& keys)
{
    std::unordered_map<Key, Variant> m;
    // Inserts every key before timing, so m[key] in the loop finds an existing entry and only
    // assigns.
    for (const Key& key : keys)
        m[key] = 0;
    int round = 0;
    for (auto _ : state) {
        ++round;
        for (const Key& key : keys)
            m[key] = round;
        benchmark::DoNotOptimize(m);
    }
}

void ReplaceStdString(benchmark::State& state, int n)
{
    const Keys k(n);
    ReplaceStd(state, k.texts);
}

void ReplaceStdPtr(benchmark::State& state, int n)
{
    const Keys k(n);
    ReplaceStd(state, k.handles);
}

} // namespace

// Written out instead of BENCHMARK_MAIN because the cases are registered at run time from a table,
// which has to happen before the run starts.
int main(int argc, char** argv)
{
    // All cases share this plain function type. The templates take a vector of keys, so the small
    // wrappers above adapt them to it by making the keys from n.
    typedef void (*Case)(benchmark::State&, int);
    const struct
    {
        const char* name;
        Case ours, std, stdPtr;
    } cases[] = {
        {"set", &SetOurs, &SetStdString, &SetStdPtr},
        {"get", &GetOurs, &GetStdString, &GetStdPtr},
        {"replace", &ReplaceOurs, &ReplaceStdString, &ReplaceStdPtr},
    };
    for (const auto& c : cases) {
        // Three operations, two sizes and three containers make 18 benchmarks, with names such as
        // set/10/ours and replace/100/std_ptr.
        for (int n : {10, 100}) {
            const std::string base = std::string(c.name) + "/" + std::to_string(n) + "/";
            benchmark::RegisterBenchmark((base + "ours").c_str(), c.ours, n);
            benchmark::RegisterBenchmark((base + "std").c_str(), c.std, n);
            benchmark::RegisterBenchmark((base + "std_ptr").c_str(), c.stdPtr, n);
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
