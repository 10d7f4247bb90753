// The in-place sort and the block swap.
#include "KyrVltAssert.h"
#include "KyrVltReportHooks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

// Outside the sanitizers, this executable wraps malloc so that a test can see
// and fail the sort's growth of its range stack.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define KYR_TEST_WRAPS_MALLOC 1
extern "C" void* __libc_malloc(size_t size) noexcept;
namespace {
std::atomic<size_t> g_watchedSize{0};
std::atomic<int> g_watchedCount{0};
std::atomic<bool> g_failWatched{false};
} // namespace
extern "C" void* malloc(size_t size) noexcept
{
    if (size != 0 && size == g_watchedSize.load(std::memory_order_relaxed)) {
        g_watchedCount.fetch_add(1, std::memory_order_relaxed);
        if (g_failWatched.load(std::memory_order_relaxed)) return nullptr;
    }
    return __libc_malloc(size);
}
#endif

namespace {

// Items of `size` bytes: a key in the first bytes (one byte for size 1, else
// 4), the item's original index in the following bytes, so that the multiset
// check sees items that were torn apart.
struct Items
{
    int size = 0;
    int count = 0;
    std::vector<unsigned char> bytes;
};

uint32_t KeyOf(const void* item, int size)
{
    if (size == 1) return *static_cast<const unsigned char*>(item);
    uint32_t key;
    std::memcpy(&key, item, 4);
    return key;
}

Items MakeItems(const std::vector<uint32_t>& keys, int size)
{
    Items items;
    items.size = size;
    items.count = static_cast<int>(keys.size());
    items.bytes.resize(keys.size() * size);
    for (size_t i = 0; i < keys.size(); ++i) {
        unsigned char* item = &items.bytes[i * size];
        if (size == 1) {
            item[0] = static_cast<unsigned char>(keys[i]);
            continue;
        }
        std::memcpy(item, &keys[i], 4);
        for (int b = 4; b < size; ++b)
            item[b] = static_cast<unsigned char>((i >> (8 * ((b - 4) % 4))) + b);
    }
    return items;
}

// Counts the callbacks and checks that each receives whole items of the array.
struct Calls
{
    const unsigned char* base = nullptr;
    int count = 0;
    int size = 0;
    int64_t compares = 0;
    int64_t swaps = 0;
    int64_t strayCalls = 0;

    bool IsItem(const void* p) const
    {
        const auto* c = static_cast<const unsigned char*>(p);
        if (c < base || c >= base + static_cast<int64_t>(count) * size) return false;
        return (c - base) % size == 0;
    }
};

int CountingCompare(void* context, const void* a, const void* b)
{
    Calls* calls = static_cast<Calls*>(context);
    ++calls->compares;
    if (!calls->IsItem(a) || !calls->IsItem(b)) {
        ++calls->strayCalls;
        return 0;
    }
    const uint32_t x = KeyOf(a, calls->size), y = KeyOf(b, calls->size);
    return x < y ? -1 : (x > y ? 1 : 0);
}

void CountingSwap(void* context, void* a, void* b)
{
    Calls* calls = static_cast<Calls*>(context);
    ++calls->swaps;
    if (!calls->IsItem(a) || !calls->IsItem(b) || a == b) {
        ++calls->strayCalls;
        return;
    }
    KyrVltMemSwap(a, b, static_cast<unsigned int>(calls->size));
}

Calls Sort(Items& items)
{
    Calls calls;
    calls.base = items.bytes.data();
    calls.count = items.count;
    calls.size = items.size;
    KyrVltQuickSort(items.bytes.data(), items.count, items.size, &calls, &CountingSwap, &calls,
                    &CountingCompare);
    return calls;
}

std::vector<std::string> Multiset(const Items& items)
{
    std::vector<std::string> all;
    for (int i = 0; i < items.count; ++i)
        all.emplace_back(reinterpret_cast<const char*>(&items.bytes[static_cast<size_t>(i) * items.size]),
                         items.size);
    std::sort(all.begin(), all.end());
    return all;
}

bool IsSorted(const Items& items)
{
    for (int i = 1; i < items.count; ++i)
        if (KeyOf(&items.bytes[static_cast<size_t>(i - 1) * items.size], items.size) >
            KeyOf(&items.bytes[static_cast<size_t>(i) * items.size], items.size))
            return false;
    return true;
}

// Keys for which every partition leaves exactly two items left of the pivot
// and everything else right of it, so that pending ranges pile up, one per
// partition. The keys are chosen lazily while the sort runs over item ids: an
// id gets a key only when a comparison needs one, and each answer stays true
// of the keys given later (the usual way to build adversarial sort inputs).
// Group g of keys is 3g (lowest), 3g+1 (the second left item), 3g+2 (pivot).
class DeepInputOracle
{
public:
    explicit DeepInputOracle(int n) : m_key(n, -1), m_floor(n, -1) {}

    static int Compare(void* context, const void* a, const void* b)
    {
        DeepInputOracle* o = static_cast<DeepInputOracle*>(context);
        int32_t x, y;
        std::memcpy(&x, a, 4);
        std::memcpy(&y, b, 4);
        if (o->m_key[x] < 0 && o->m_key[y] < 0) {
            // The first gets a key; the second only learns it is above it.
            o->Freeze(x);
            o->m_floor[y] = std::max(o->m_floor[y], o->m_key[x]);
            return -1;
        }
        if (o->m_key[x] < 0) return o->Decide(x, o->m_key[y]);
        if (o->m_key[y] < 0) return -o->Decide(y, o->m_key[x]);
        return o->m_key[x] < o->m_key[y] ? -1 : (o->m_key[x] > o->m_key[y] ? 1 : 0);
    }
    static void Swap(void*, void* a, void* b) { KyrVltMemSwap(a, b, 4); }

    std::vector<uint32_t> Keys()
    {
        int64_t next = 3 * m_group + 3;
        std::vector<uint32_t> keys;
        for (int64_t& k : m_key) {
            if (k < 0) k = next++;
            keys.push_back(static_cast<uint32_t>(k));
        }
        return keys;
    }

private:
    void Freeze(int32_t id)
    {
        if (m_lowUsed && m_pivotUsed) {
            ++m_group;
            m_lowUsed = m_midUsed = m_pivotUsed = false;
        }
        if (!m_lowUsed) {
            m_key[id] = 3 * m_group;
            m_lowUsed = true;
        } else {
            m_key[id] = 3 * m_group + 2;
            m_pivotUsed = true;
        }
    }
    // Sign of (keyless item - key); the item becomes the group's second left
    // item when it meets the pivot first and no earlier answer forbids it.
    int Decide(int32_t id, int64_t key)
    {
        const int64_t mid = 3 * m_group + 1;
        if (m_pivotUsed && !m_midUsed && key == mid + 1 && m_floor[id] < mid) {
            m_key[id] = mid;
            m_midUsed = true;
            return -1;
        }
        m_floor[id] = std::max(m_floor[id], key);
        return 1;
    }

    std::vector<int64_t> m_key;
    std::vector<int64_t> m_floor; // the item's key must end above this
    int64_t m_group = 0;
    bool m_lowUsed = false, m_midUsed = false, m_pivotUsed = false;
};

std::vector<uint32_t> DeepKeys(int n)
{
    static std::map<int, std::vector<uint32_t>> cache;
    auto found = cache.find(n);
    if (found != cache.end()) return found->second;
    std::vector<int32_t> ids(n);
    for (int i = 0; i < n; ++i)
        ids[i] = i;
    DeepInputOracle oracle(n);
    KyrVltQuickSort(ids.data(), n, 4, nullptr, &DeepInputOracle::Swap, &oracle, &DeepInputOracle::Compare);
    return cache[n] = oracle.Keys();
}

enum class Pattern { Sorted, Reverse, AllEqual, FewDistinct, Random, OrganPipe, Deep };
const Pattern kPatterns[] = {Pattern::Sorted, Pattern::Reverse,   Pattern::AllEqual, Pattern::FewDistinct,
                             Pattern::Random, Pattern::OrganPipe, Pattern::Deep};
const char* Name(Pattern p)
{
    switch (p) {
    case Pattern::Sorted:
        return "sorted";
    case Pattern::Reverse:
        return "reverse";
    case Pattern::AllEqual:
        return "all equal";
    case Pattern::FewDistinct:
        return "few distinct";
    case Pattern::Random:
        return "random";
    case Pattern::OrganPipe:
        return "organ pipe";
    case Pattern::Deep:
        return "deep";
    }
    return "?";
}

std::vector<uint32_t> Keys(Pattern pattern, int n)
{
    std::mt19937 rng(12345u + static_cast<unsigned>(n));
    std::vector<uint32_t> keys(n);
    if (pattern == Pattern::Deep) return DeepKeys(n);
    for (int i = 0; i < n; ++i) {
        switch (pattern) {
        case Pattern::Sorted:
            keys[i] = i;
            break;
        case Pattern::Reverse:
            keys[i] = n - i;
            break;
        case Pattern::AllEqual:
            keys[i] = 7;
            break;
        case Pattern::FewDistinct:
            keys[i] = rng() % 4;
            break;
        case Pattern::Random:
            keys[i] = rng();
            break;
        case Pattern::OrganPipe:
            keys[i] = std::min(i, n - 1 - i);
            break;
        case Pattern::Deep:
            break;
        }
    }
    return keys;
}

class QuickSortTable : public ::testing::TestWithParam<int>
{
};

TEST_P(QuickSortTable, SortsEveryPatternAndKeepsTheItems)
{
    const int size = GetParam();
    for (int n : {0, 1, 2, 8, 9, 10, 100, 10000}) {
        for (Pattern pattern : kPatterns) {
            SCOPED_TRACE(std::string(Name(pattern)) + ", " + std::to_string(n) + " items of " +
                         std::to_string(size) + " bytes");
            Items items = MakeItems(Keys(pattern, n), size);
            const std::vector<std::string> before = Multiset(items);
            const Calls calls = Sort(items);
            EXPECT_EQ(calls.strayCalls, 0);
            EXPECT_TRUE(IsSorted(items));
            EXPECT_EQ(Multiset(items), before);
            if (n < 2) {
                EXPECT_EQ(calls.compares, 0);
                EXPECT_EQ(calls.swaps, 0);
            }
            if (n >= 2 && n <= 8 && pattern == Pattern::Sorted) {
                EXPECT_EQ(calls.compares, n - 1);
                EXPECT_EQ(calls.swaps, 0);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(ItemSizes, QuickSortTable, ::testing::Values(1, 4, 8, 12, 24),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "Size" + std::to_string(info.param);
                         });

TEST(QuickSort, SmallRangesUseTheBubblePassOnly)
{
    // Every order of 2 to 8 items: sorted, and never more exchanges than the
    // number of inversions, which a bubble pass makes exactly.
    for (int n = 2; n <= 8; ++n) {
        std::vector<uint32_t> keys(n);
        for (int i = 0; i < n; ++i)
            keys[i] = i;
        do {
            int64_t inversions = 0;
            for (int i = 0; i < n; ++i)
                for (int j = i + 1; j < n; ++j)
                    inversions += keys[i] > keys[j];
            Items items = MakeItems(keys, 4);
            const Calls calls = Sort(items);
            EXPECT_TRUE(IsSorted(items));
            EXPECT_EQ(calls.swaps, inversions);
        } while (std::next_permutation(keys.begin(), keys.end()));
    }
}

TEST(QuickSort, RunOfEqualItemsIsNotSortedAgain)
{
    // Without the skip over items equal to the pivot, all-equal items would
    // be partitioned over and over, at a cost that grows with n squared.
    const int n = 10000;
    Items items = MakeItems(std::vector<uint32_t>(n, 3), 8);
    const Calls calls = Sort(items);
    EXPECT_LT(calls.compares, 3 * n);
    EXPECT_LE(calls.swaps, n + 1);
}

TEST(QuickSort, NothingToSort)
{
    unsigned char bytes[16] = {3, 2, 1};
    Calls calls;
    calls.base = bytes;
    KyrVltQuickSort(bytes, -5, 1, &calls, &CountingSwap, &calls, &CountingCompare);
    KyrVltQuickSort(bytes, 3, 0, &calls, &CountingSwap, &calls, &CountingCompare);
    KyrVltQuickSort(nullptr, 3, 1, &calls, &CountingSwap, &calls, &CountingCompare);
    EXPECT_EQ(calls.compares + calls.swaps, 0);
    EXPECT_EQ(bytes[0], 3);
}

// Fails the test on any report of a formatted assertion, or records it.
class SortReports : public ::testing::Test
{
protected:
    static void Record(const char* message, const char*, const char*, const char*, const char*, int)
    {
        s_messages.push_back(message);
    }
    static void Quiet(int, const char*, int, const char*, const char*) {}
    void SetUp() override
    {
        s_messages.clear();
        m_prevHook = _KyrVltFatalError;
        _KyrVltFatalError = &Record;
        m_prevLog = KyrVltSetAssertLogFunction(&Quiet);
    }
    void TearDown() override
    {
        _KyrVltFatalError = m_prevHook;
        KyrVltSetAssertLogFunction(m_prevLog);
#ifdef KYR_TEST_WRAPS_MALLOC
        g_failWatched = false;
        g_watchedSize = 0;
#endif
    }
    static std::vector<std::string> s_messages;

private:
    KyrVltFatalErrorFunction m_prevHook = nullptr;
    KyrVltAssertLogFunction m_prevLog = nullptr;
};
std::vector<std::string> SortReports::s_messages;

TEST_F(SortReports, DeepInputMovesTheRangeStackToTheHeap)
{
#ifndef KYR_TEST_WRAPS_MALLOC
    GTEST_SKIP() << "malloc is not wrapped under a sanitizer";
#else
    // 100 items give about 30 pending ranges: the stack grows from 16 to 32
    // ranges (512 bytes) and then to 64.
    Items items = MakeItems(DeepKeys(100), 12);
    const std::vector<std::string> before = Multiset(items);
    g_watchedCount = 0;
    g_watchedSize = 32 * 16;
    const Calls calls = Sort(items);
    g_watchedSize = 0;
    EXPECT_EQ(g_watchedCount.load(), 1);
    EXPECT_EQ(calls.strayCalls, 0);
    EXPECT_TRUE(IsSorted(items));
    EXPECT_EQ(Multiset(items), before);
    EXPECT_TRUE(s_messages.empty());

    // Sorted input stays within the frame's 16 ranges.
    Items sorted = MakeItems(Keys(Pattern::Sorted, 10000), 4);
    g_watchedCount = 0;
    g_watchedSize = 32 * 16;
    Sort(sorted);
    g_watchedSize = 0;
    EXPECT_EQ(g_watchedCount.load(), 0);
#endif
}

TEST_F(SortReports, FailedStackGrowthStopsWithTheItemsIntact)
{
#ifndef KYR_TEST_WRAPS_MALLOC
    GTEST_SKIP() << "malloc is not wrapped under a sanitizer";
#else
    Items items = MakeItems(DeepKeys(100), 8);
    const std::vector<std::string> before = Multiset(items);
    g_watchedCount = 0;
    g_watchedSize = 32 * 16;
    g_failWatched = true;
    const Calls calls = Sort(items);
    g_failWatched = false;
    g_watchedSize = 0;
    EXPECT_EQ(g_watchedCount.load(), 1);
    ASSERT_EQ(s_messages.size(), 1u);
    EXPECT_EQ(s_messages[0], "AssertionFailed: allocation of 512 bytes failed");
    EXPECT_EQ(calls.strayCalls, 0);
    EXPECT_EQ(Multiset(items), before);
    EXPECT_FALSE(IsSorted(items));
#endif
}

TEST(MemSwap, ExchangesExactlyTheBlocks)
{
    // Sizes and offsets from an 8-aligned start: word exchange for aligned
    // multiples of 8, byte exchange otherwise; nothing around them changes.
    for (unsigned int size : {0u, 1u, 7u, 8u, 12u, 16u, 24u, 33u}) {
        for (int offsetA : {0, 1, 4, 8}) {
            for (int offsetB : {0, 3, 8}) {
                alignas(8) unsigned char area[2][64];
                for (int i = 0; i < 64; ++i) {
                    area[0][i] = static_cast<unsigned char>(i);
                    area[1][i] = static_cast<unsigned char>(200 - i);
                }
                unsigned char expected[2][64];
                std::memcpy(expected, area, sizeof(area));
                for (unsigned int i = 0; i < size; ++i)
                    std::swap(expected[0][offsetA + i], expected[1][offsetB + i]);
                KyrVltMemSwap(area[0] + offsetA, area[1] + offsetB, size);
                EXPECT_EQ(std::memcmp(area, expected, sizeof(area)), 0)
                    << "size " << size << ", offsets " << offsetA << " and " << offsetB;
            }
        }
    }
}

} // namespace
