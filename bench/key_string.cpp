// Key strings against the standard library: interning a known text (a hit)
// against a lookup in std::unordered_set<std::string>, interning new texts
// against insertions into it, and hashing and comparing keys against
// hashing and comparing std::string.
#include "KyrVltKeyNS.h"
#include "KyrVltKeyString.h"

#include <benchmark/benchmark.h>

#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

// Names, Keys and Copies each hold this many entries, and the timed loops wrap their index with
// it.
constexpr size_t kKeys = 1024;

// Names of 4 to 36 bytes, the size of attribute and identifier names.
std::vector<std::string> MakeTexts(size_t count, size_t extra, const char* prefix)
{
    std::vector<std::string> texts;
    texts.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        // Multiples of 7919 differ for each i and are followed only by letters, so no two texts
        // are equal. For i = 3 and the prefix k_ this gives k_23757 and then 39 % 25 = 14 times
        // the letter d, 21 bytes in all. extra lengthens the run of letters by a fixed amount.
        std::string t = prefix + std::to_string(i * 7919);
        t.append((i * 13) % 25 + extra, static_cast<char>('a' + i % 26));
        texts.push_back(std::move(t));
    }
    return texts;
}

const std::vector<std::string>& Names()
{
    // Built on first use and then shared, so both sides of a comparison work on the same texts.
    static const std::vector<std::string> names = MakeTexts(kKeys, 0, "k_");
    return names;
}

const std::vector<std::string>& LongNames()
{
    static const std::vector<std::string> names = MakeTexts(kKeys, 1000, "long_");
    return names;
}

// ---- hits ----------------------------------------------------------------------------------

void HitOurs(benchmark::State& state, const std::vector<std::string>& texts, size_t cycle = kKeys)
{
    // Interns every text once before timing; the temporary keys are dropped at once. The timed
    // loop then asks only for texts that have been interned before.
    for (const std::string& t : texts)
        KyrVltKeyString(t.data(), static_cast<int>(t.size()));
    size_t i = 0;
    for (auto _ : state) {
        // cycle limits how many texts are asked for, not how many are interned: the hot case asks
        // for 16 while all 1024 are in the table. It must be above zero and no larger than
        // texts.size().
        const std::string& t = texts[i++ % cycle];
        KyrVltKeyString key(t.data(), static_cast<int>(t.size()));
        benchmark::DoNotOptimize(key);
    }
}

void HitStd(benchmark::State& state, const std::vector<std::string>& texts, size_t cycle = kKeys)
{
    // The set holds its own copies, so a successful find compares the bytes of two separate
    // strings, even though the texts come from the same vector.
    std::unordered_set<std::string> set(texts.begin(), texts.end());
    size_t i = 0;
    for (auto _ : state) {
        auto it = set.find(texts[i++ % cycle]);
        benchmark::DoNotOptimize(it);
    }
}

void KeyHitOurs(benchmark::State& state)
{
    HitOurs(state, Names());
}
BENCHMARK(KeyHitOurs)->Name("KeyHit/ours");

void KeyHitStd(benchmark::State& state)
{
    HitStd(state, Names());
}
BENCHMARK(KeyHitStd)->Name("KeyHit/std_unordered_set");

// A few names asked again and again, as the attribute names of a loop.
constexpr size_t kHotKeys = 16;

void KeyHitHotOurs(benchmark::State& state)
{
    HitOurs(state, Names(), kHotKeys);
}
BENCHMARK(KeyHitHotOurs)->Name("KeyHitHot/ours");

void KeyHitHotStd(benchmark::State& state)
{
    HitStd(state, Names(), kHotKeys);
}
BENCHMARK(KeyHitHotStd)->Name("KeyHitHot/std_unordered_set");

void KeyHitLongOurs(benchmark::State& state)
{
    // The names have at least 1000 letters each, so the cost that grows with the text length,
    // hashing and comparing, outweighs the rest.
    HitOurs(state, LongNames());
}
BENCHMARK(KeyHitLongOurs)->Name("KeyHitLong/ours");

void KeyHitLongStd(benchmark::State& state)
{
    HitStd(state, LongNames());
}
BENCHMARK(KeyHitLongStd)->Name("KeyHitLong/std_unordered_set");

// ---- new texts -----------------------------------------------------------------------------

constexpr size_t kBatch = 1 << 15;

const std::vector<std::string>& NewNames()
{
    // 32,768 distinct names, as many as one batch takes, so a text does not come twice within a
    // batch.
    static const std::vector<std::string> names = MakeTexts(kBatch, 0, "new_");
    return names;
}

// Each batch of texts goes into a fresh namespace, made and destroyed
// outside the timing.
void KeyNewOurs(benchmark::State& state)
{
    const std::vector<std::string>& texts = NewNames();
    // The namespace is owned here and handed to the keys as a plain pointer. Each key ends with
    // its own iteration, so none is left when the namespace is replaced.
    auto ns = std::make_unique<KyrVltKeyNS>();
    size_t i = 0;
    for (auto _ : state) {
        // Tested before the text is fetched, so i stays below the size of texts. Resetting i
        // together with the namespace makes every text new again; without the fresh namespace the
        // second batch would measure hits.
        if (i == kBatch) {
            state.PauseTiming();
            ns = std::make_unique<KyrVltKeyNS>();
            i = 0;
            state.ResumeTiming();
        }
        const std::string& t = texts[i++];
        KyrVltKeyString key(ns.get(), t.data(), static_cast<int>(t.size()));
        benchmark::DoNotOptimize(key);
    }
}
BENCHMARK(KeyNewOurs)->Name("KeyNew/ours");

void KeyNewStd(benchmark::State& state)
{
    const std::vector<std::string>& texts = NewNames();
    auto set = std::make_unique<std::unordered_set<std::string>>();
    size_t i = 0;
    for (auto _ : state) {
        if (i == kBatch) {
            state.PauseTiming();
            // The new set starts empty and without reserved space, so each batch pays for growth
            // and rehashing again.
            set = std::make_unique<std::unordered_set<std::string>>();
            i = 0;
            state.ResumeTiming();
        }
        // The text is passed as an lvalue, so the set copies it and texts stays intact for the
        // next batch.
        auto inserted = set->insert(texts[i++]);
        benchmark::DoNotOptimize(inserted);
    }
}
BENCHMARK(KeyNewStd)->Name("KeyNew/std_unordered_set");

// ---- hashing and comparing -----------------------------------------------------------------

std::vector<KyrVltKeyString> Keys()
{
    // Each call makes new key objects from the same texts, which gives KeyEqualOurs two separate
    // vectors with equal contents.
    std::vector<KyrVltKeyString> keys;
    for (const std::string& t : Names())
        keys.emplace_back(t.data(), static_cast<int>(t.size()));
    return keys;
}

// Separate copies of the texts, so that equal strings are not one object.
std::vector<std::string> Copies()
{
    std::vector<std::string> copies;
    // Building from pointer and length copies the bytes into a string of its own.
    for (const std::string& t : Names())
        copies.push_back(std::string(t.data(), t.size()));
    return copies;
}

void KeyHashOurs(benchmark::State& state)
{
    const std::vector<KyrVltKeyString> keys = Keys();
    size_t i = 0;
    for (auto _ : state) {
        unsigned int h = keys[i++ % kKeys].Hash();
        benchmark::DoNotOptimize(h);
    }
}
BENCHMARK(KeyHashOurs)->Name("KeyHash/ours");

void KeyHashStd(benchmark::State& state)
{
    const std::vector<std::string>& texts = Names();
    const std::hash<std::string> hasher;
    size_t i = 0;
    for (auto _ : state) {
        size_t h = hasher(texts[i++ % kKeys]);
        benchmark::DoNotOptimize(h);
    }
}
BENCHMARK(KeyHashStd)->Name("KeyHash/std_string");

// Equal texts: the key compares one word, the string every byte.
void KeyEqualOurs(benchmark::State& state)
{
    const std::vector<KyrVltKeyString> a = Keys(), b = Keys();
    size_t i = 0;
    for (auto _ : state) {
        // One index for both sides, so every comparison is between equal texts, the case in which
        // a string comparison cannot stop early.
        const size_t k = i++ % kKeys;
        bool equal = a[k] == b[k];
        benchmark::DoNotOptimize(equal);
    }
}
BENCHMARK(KeyEqualOurs)->Name("KeyEqual/ours");

void KeyEqualStd(benchmark::State& state)
{
    const std::vector<std::string>& a = Names();
    const std::vector<std::string> b = Copies();
    size_t i = 0;
    for (auto _ : state) {
        const size_t k = i++ % kKeys;
        bool equal = a[k] == b[k];
        benchmark::DoNotOptimize(equal);
    }
}
BENCHMARK(KeyEqualStd)->Name("KeyEqual/std_string");

// Text order of neighbouring names (they differ early).
void KeyStrCompareOurs(benchmark::State& state)
{
    const std::vector<KyrVltKeyString> keys = Keys();
    size_t i = 0;
    for (auto _ : state) {
        const size_t k = i++ % kKeys;
        // The neighbour's index wraps too: entry 1023 is compared with entry 0.
        int order = KyrVltKeyString::StrCompare(keys[k], keys[(k + 1) % kKeys]);
        benchmark::DoNotOptimize(order);
    }
}
BENCHMARK(KeyStrCompareOurs)->Name("KeyStrCompare/ours");

void KeyStrCompareStd(benchmark::State& state)
{
    const std::vector<std::string>& texts = Names();
    size_t i = 0;
    for (auto _ : state) {
        const size_t k = i++ % kKeys;
        int order = texts[k].compare(texts[(k + 1) % kKeys]);
        benchmark::DoNotOptimize(order);
    }
}
BENCHMARK(KeyStrCompareStd)->Name("KeyStrCompare/std_string");

} // namespace

BENCHMARK_MAIN();
