// Maps: the ordered map (AVL rules after every step, order, nearest keys,
// sharing and copy on write, iterators keeping their letter), the hash map of
// pair cells and the insertion-ordered map of couples, each against a
// standard container over random sequences; item lives counted to zero.
#include "KyrVltMap.h"

#include "KyrCollidingManager.h"
#include "KyrPoolCounters.h"
#include "KyrTestSupport.h"
#include "KyrTrackedManager.h"
#include "KyrVltKeyNS.h"
#include "KyrVltKeyString.h"
#include "KyrVltManagers.h"
#include "KyrVltOrderedOSet.h"
#include "KyrVltOrderedSet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace {

using IntMap = KyrVltOMap<int, int>;
using ComOMap = KyrVltOMap<int, IUnknown*, &KyrVltDefaultCollecManager<int>::manager, &com_manager>;
using ComHMap = KyrVltHMap<int, IUnknown*, &KyrVltDefaultCollecManager<int>::manager, &com_manager>;
using SharableOHMap =
    KyrVltOHMap<int, KyrVltSharable*, &KyrVltDefaultCollecManager<int>::manager, &sharable_manager>;
using kyrtest::TrackedItem;
using kyrtest::TrackedManager;

template <class M> std::vector<std::pair<int, int>> Pairs(const M& m)
{
    std::vector<std::pair<int, int>> out;
    // An iterator starts in front of the first entry, so Next() has to succeed before Key() or
    // Value() may be read. Entries come out in the map's own order; for the hash map the callers
    // sort them.
    auto it = m.Iterator();
    while (it.Next())
        out.emplace_back(*it.Key(), *it.Value());
    return out;
}

std::vector<std::pair<int, int>> Pairs(const std::map<int, int>& m)
{
    return {m.begin(), m.end()};
}

// --- ordered map ----------------------------------------------------------------

TEST(KyrVltOMap, AscendingKeysGiveAPerfectTree)
{
    IntMap m;
    for (int k = 1; k <= 7; ++k)
        EXPECT_EQ(m.Insert(k, 10 * k), 1);
    EXPECT_EQ(m.Size(), 7);
    // CheckTree gives the height of a valid tree, and 7 nodes fill exactly 3 levels (1 + 2 + 4).
    // Without rebalancing, ascending keys would form a chain of height 7. Other tests ask for a
    // result of at least 0, and an empty map gives 0.
    EXPECT_EQ(m.CheckTree(), 3);
    std::vector<std::pair<int, int>> expected;
    for (int k = 1; k <= 7; ++k)
        expected.emplace_back(k, 10 * k);
    EXPECT_EQ(Pairs(m), expected);
}

TEST(KyrVltOMap, InsertKeepsReplaceAssignsRequireDefaults)
{
    IntMap m;
    EXPECT_TRUE(m.IsEmpty());
    // The result tells whether an entry was added: Insert on a present key returns 0 and keeps 50,
    // while Replace also returns 0 there but stores the new value.
    EXPECT_EQ(m.Insert(5, 50), 1);
    EXPECT_EQ(m.Insert(5, 99), 0);
    EXPECT_EQ(*m.Find(5), 50);
    EXPECT_EQ(m.Replace(5, 77), 0);
    EXPECT_EQ(*m.Find(5), 77);
    EXPECT_EQ(m.Replace(6, 60), 1);
    EXPECT_EQ(m.Size(), 2);

    // Require adds a missing key with a zero value and returns the address of that value. For a
    // present key it returns the same address and changes nothing, so the 90 written through v is
    // still found.
    int* v = m.Require(9);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(*v, 0);
    EXPECT_EQ(m.Size(), 3);
    *v = 90;
    EXPECT_EQ(m.Require(9), v);
    EXPECT_EQ(*m.Find(9), 90);
    EXPECT_EQ(m.Size(), 3);

    EXPECT_EQ(m.Insert(1), 1);
    EXPECT_EQ(*m.Find(1), 0);
    EXPECT_EQ(m.Find(2), nullptr);
    EXPECT_EQ(m.Locate(2), nullptr);
    EXPECT_EQ(m.Remove(2), 0);
    EXPECT_EQ(m.Remove(5), 1);
    EXPECT_EQ(m.Remove(5), 0);
    // Keys 5, 6 and 9 made three entries, Insert(1) a fourth, and removing 5 brings the count back
    // to three.
    EXPECT_EQ(m.Size(), 3);
    EXPECT_GE(m.CheckTree(), 0);
}

TEST(KyrVltOMap, RemovingANodeWithTwoChildrenTakesItsPredecessor)
{
    IntMap m;
    // This order fills the tree level by level, so no rotation takes place and 4 stays at the root
    // with two children.
    for (int k : {4, 2, 6, 1, 3, 5, 7})
        m.Insert(k, k);
    // The key address is kept across the removal on purpose. The removed node is not the one
    // unlinked: its content is overwritten by the predecessor, so a pointer to key 4 reads 3
    // afterwards. Code that holds key pointers over a Remove has to expect that.
    const void* rootKey = m.GetLetter()->m_root->Key();
    EXPECT_EQ(*static_cast<const int*>(rootKey), 4);
    EXPECT_EQ(m.Remove(4), 1);
    // The root node stays; it now holds the predecessor 3.
    EXPECT_EQ(m.GetLetter()->m_root->Key(), rootKey);
    EXPECT_EQ(*static_cast<const int*>(rootKey), 3);
    EXPECT_EQ(*m.Find(3), 3);
    EXPECT_GE(m.CheckTree(), 0);
    EXPECT_EQ(Pairs(m), (std::vector<std::pair<int, int>>{{1, 1}, {2, 2}, {3, 3}, {5, 5}, {6, 6}, {7, 7}}));
}

TEST(KyrVltOMap, LocateNearest)
{
    // The keys are the odd numbers 1 to 9, so even probes fall into gaps and 0 and 10 lie outside
    // both ends. Since 0 is not a key, it can stand for "none" in the table.
    IntMap m;
    for (int k : {3, 5, 9, 1, 7})
        m.Insert(k, k);
    using namespace KyrVlt;
    struct Case
    {
        int key;
        int relation;
        int expected; // 0: none
    } cases[] = {
        {1, Less, 0},         {0, Less, 0},         {0, Less | Equal, 0},     {0, Greater, 1},
        {1, Less | Equal, 1}, {1, Greater, 3},      {3, Greater | Equal, 3},  {3, Greater, 5},
        {4, Less | Equal, 3}, {4, Less, 3},         {4, Greater | Equal, 5},  {4, Equal, 0},
        {5, Equal, 5},        {9, Greater, 0},      {10, Greater | Equal, 0}, {10, Less, 9},
        {9, Less, 7},         {9, Less | Equal, 9}, {100, Less | Equal, 9},   {6, Greater, 7},
    };
    for (const Case& c : cases) {
        // The relation is a set of flags. For the absent key 4, Less | Equal gives 3, Greater |
        // Equal gives 5 and Equal alone gives null; for the present key 9, Less steps down to 7.
        const int* k = m.LocateNearest(c.key, c.relation);
        if (c.expected == 0) {
            EXPECT_EQ(k, nullptr) << c.key << " " << c.relation;
        } else {
            ASSERT_NE(k, nullptr) << c.key << " " << c.relation;
            EXPECT_EQ(*k, c.expected) << c.key << " " << c.relation;
        }
    }
    IntMap empty;
    EXPECT_EQ(empty.LocateNearest(1, Less | Equal), nullptr);
}

TEST(KyrVltOMap, CopiesShareUntilTheFirstChange)
{
    IntMap a;
    for (int k = 0; k < 20; ++k)
        a.Insert(k, k);
    IntMap b(a);
    EXPECT_EQ(a.GetLetter(), b.GetLetter());
    EXPECT_TRUE(a == b);
    // A read does not copy; an absent key is no reason to copy either.
    EXPECT_EQ(*b.Find(3), 3);
    EXPECT_EQ(b.Remove(100), 0);
    EXPECT_EQ(a.GetLetter(), b.GetLetter());
    EXPECT_EQ(b.Locate(3, KyrVlt::LocateForRead), a.Locate(3, KyrVlt::LocateForRead));
    static_assert(std::is_same_v<decltype(b.Locate(3, KyrVlt::LocateForRead)), const int*>,
                  "the read form may point into the shared letter: read-only");

    *b.Locate(3) = 33;
    // Without a policy Locate returns a writable pointer, so it has to give b a letter of its own
    // before the caller can store 33. The value in a stays 3.
    EXPECT_NE(a.GetLetter(), b.GetLetter());
    EXPECT_EQ(*a.Find(3), 3);
    EXPECT_EQ(*b.Find(3), 33);
    EXPECT_FALSE(a == b);
    EXPECT_GE(b.CheckTree(), 0);

    IntMap c;
    // Clone makes a separate letter at once, although the contents are equal, whereas the
    // assignment below shares the letter as the copy constructor does.
    c.Clone(a);
    EXPECT_NE(c.GetLetter(), a.GetLetter());
    EXPECT_TRUE(c == a);
    c = b;
    EXPECT_EQ(c.GetLetter(), b.GetLetter());
    IntMap d(std::move(c));
    EXPECT_EQ(d.GetLetter(), b.GetLetter());
    // The move hands the letter over instead of counting it again, which leaves c with a null
    // letter.
    EXPECT_EQ(c.GetLetter(), nullptr);
}

TEST(KyrVltOMap, IteratorsKeepTheLetterOfTheirMoment)
{
    IntMap m;
    for (int k = 1; k <= 5; ++k)
        m.Insert(k, k);
    auto it = m.Iterator();
    const KyrVltBaseMapLetter* letter = m.GetLetter();
    // One reference belongs to the map and one to the iterator. The second counter says how many
    // of the references are iterators, which lets the map tell its own iterators from other maps.
    EXPECT_EQ(letter->RefCount(), 2u);
    EXPECT_EQ(letter->m_iterators.load(), 1u);

    // Policy 2 writes into the letter the map shares with its own iterator.
    *m.Locate(2) = 20;
    EXPECT_EQ(m.GetLetter(), letter);
    // Policy 1 copies whenever another reference exists.
    *m.Locate(2, KyrVlt::LocateExclusive) = 200;
    EXPECT_NE(m.GetLetter(), letter);

    m.Insert(0, 0);
    m.Remove(5);
    std::vector<int> seen;
    while (it.Next())
        seen.push_back(*it.Key() * 100 + *it.Value());
    // Each number is key * 100 + value. Key 2 shows 220: the iterator sees the 20 written into the
    // shared letter but not the later 200, and neither the new key 0 nor the removal of 5 reaches
    // it.
    EXPECT_EQ(seen, (std::vector<int>{101, 220, 303, 404, 505}));
    EXPECT_TRUE(it.IsEmpty());
    EXPECT_EQ(Pairs(m), (std::vector<std::pair<int, int>>{{0, 0}, {1, 1}, {2, 200}, {3, 3}, {4, 4}}));

    // Insertion while an iterator is alive copies the letter.
    auto it2 = m.Iterator();
    const KyrVltBaseMapLetter* before = m.GetLetter();
    m.Insert(50, 50);
    EXPECT_NE(m.GetLetter(), before);
    int count = 0;
    for (const int* k = it2.NextKey(); k != nullptr; k = it2.NextKey())
        ++count;
    // The map held keys 0 to 4 when it2 was made, so 50 must not be counted.
    EXPECT_EQ(count, 5);
}

TEST(KyrVltOMap, EqualityWalksBothMapsInOrder)
{
    IntMap a, b;
    EXPECT_TRUE(a == b);
    a.Insert(1, 1);
    a.Remove(1);
    EXPECT_TRUE(a == b); // an empty letter against none
    a.Insert(1, 1);
    b.Insert(2, 1);
    EXPECT_FALSE(a == b); // first keys differ
    b.Remove(2);
    b.Insert(1, 2);
    EXPECT_FALSE(a == b); // values differ
    b.Replace(1, 1);
    EXPECT_TRUE(a == b);
    // The first entries agree and b merely has one more, so a comparison that stopped at the end
    // of the shorter map would wrongly call them equal.
    b.Insert(3, 3);
    EXPECT_FALSE(a == b);
}

TEST(KyrVltOMap, RandomSequencesAgainstStdMap)
{
    std::mt19937 rng(1234);
    for (int round = 0; round < 6; ++round) {
        // The small range makes keys repeat often, which exercises replacing, removing and Require
        // on present keys; the large range lets the tree grow deeper.
        const int range = round < 3 ? 40 : 2000;
        IntMap m;
        std::map<int, int> model;
        IntMap snapshot;
        std::map<int, int> snapshotModel;
        for (int step = 0; step < 3000; ++step) {
            // Half the range is subtracted so that negative keys take part: with a range of 40 the
            // keys run from -20 to 19.
            const int k = static_cast<int>(rng() % range) - range / 2;
            const int v = static_cast<int>(rng());
            switch (rng() % 8) {
            case 0:
            case 1:
                EXPECT_EQ(m.Insert(k, v), model.emplace(k, v).second ? 1 : 0);
                break;
            case 2: {
                const bool absent = model.count(k) == 0;
                EXPECT_EQ(m.Replace(k, v), absent ? 1 : 0);
                model[k] = v;
                break;
            }
            case 3:
            case 4:
                EXPECT_EQ(m.Remove(k), static_cast<int>(model.erase(k)));
                break;
            case 5: {
                int* p = m.Require(k);
                ASSERT_NE(p, nullptr);
                // model[k] creates a missing entry with 0, just as Require does, so one comparison
                // serves present and absent keys and also keeps the model in step.
                EXPECT_EQ(*p, model[k]);
                *p = v;
                model[k] = v;
                break;
            }
            case 6: {
                auto found = model.find(k);
                const int* p = m.Find(k);
                EXPECT_EQ(p != nullptr, found != model.end());
                if (p && found != model.end()) {
                    EXPECT_EQ(*p, found->second);
                }
                // Nearest keys at both sides.
                auto ge = model.lower_bound(k);
                const int* q = m.LocateNearest(k, KyrVlt::Greater | KyrVlt::Equal);
                // INT32_MIN stands for "no such key" on both sides; it lies far outside the keys
                // used, which stay between -1000 and 999.
                EXPECT_EQ(q ? *q : INT32_MIN, ge == model.end() ? INT32_MIN : ge->first);
                auto lt = model.lower_bound(k);
                const int* r = m.LocateNearest(k, KyrVlt::Less);
                // lower_bound is the first key not less than k, so the entry before it is the
                // greatest key less than k. At begin() there is none, and std::prev must not be
                // called.
                EXPECT_EQ(r ? *r : INT32_MIN, lt == model.begin() ? INT32_MIN : std::prev(lt)->first);
                break;
            }
            default:
                // Keep a shared copy; later changes must not reach it.
                snapshot = m;
                snapshotModel = model;
                break;
            }
            // The tree is checked after each step, so a broken balance stops the test at the
            // operation that caused it, with the step number, and not at some later lookup.
            ASSERT_GE(m.CheckTree(), 0) << "step " << step;
            ASSERT_EQ(m.Size(), static_cast<int>(model.size()));
        }
        EXPECT_EQ(Pairs(m), Pairs(model));
        // The snapshot shared its letter with m when it was taken, so a write that failed to copy
        // first would show up as a difference here.
        EXPECT_EQ(Pairs(snapshot), Pairs(snapshotModel));
        EXPECT_GE(snapshot.CheckTree(), 0);
        // Empty it again by removal.
        for (auto& [k, v] : model)
            EXPECT_EQ(m.Remove(k), 1);
        EXPECT_TRUE(m.IsEmpty());
        EXPECT_EQ(m.CheckTree(), 0);
    }
}

// Values whose lives are counted: every node's value and key returns.
using TrackedMap = KyrVltOMap<TrackedItem, TrackedItem, &kyrtest::TrackedMovesManagerLocator,
                              &kyrtest::TrackedMovesManagerLocator>;

TEST(KyrVltOMap, TrackedItemsCountBackToZero)
{
    TrackedManager& t = kyrtest::tracked_moves_manager();
    // Declared before the inner block, so it spans the whole life of the maps, the iterator and
    // the scratch items.
    kyrtest::PoolBaseline pools;
    t.reset();
    {
        // Built in place: these items must never move.
        std::vector<TrackedItem> scratch(64);
        for (int i = 0; i < 64; ++i)
            t.Construct(&scratch[i], i);
        TrackedMap m;
        std::mt19937 rng(7);
        for (int step = 0; step < 600; ++step) {
            TrackedItem& k = scratch[rng() % 64];
            TrackedItem& v = scratch[rng() % 64];
            switch (rng() % 4) {
            case 0:
                m.Insert(k, v);
                break;
            case 1:
                m.Replace(k, v);
                break;
            case 2:
                m.Remove(k);
                break;
            default: {
                // The copy shares its letter with m until the Insert, which happens while an
                // iterator holds the old letter. The Remove on m then works on a letter that the
                // iterator still references.
                TrackedMap copy(m);
                auto it = copy.Iterator();
                copy.Insert(v, k);
                m.Remove(k);
                break;
            }
            }
        }
        EXPECT_GE(m.CheckTree(), 0);
        // The last holder is an iterator: it destroys the nodes.
        auto it = m.Iterator();
        m.RemoveAll();
        while (it.Next())
            EXPECT_EQ(t.ValueOf(it.Key()), t.ValueOf(it.Key()));
        // The scratch items were built by the manager and must be ended through it as well, or
        // live() would not return to 0.
        t.UnsetVect(scratch.data(), static_cast<unsigned int>(scratch.size()));
    }
    EXPECT_EQ(t.live(), 0);
    EXPECT_TRUE(t.clean()) << t.lifeFaults() << " " << t.rawMoves();
}

TEST(KyrVltOMap, CountedValuesAreReleased)
{
    kyrtest::PoolBaseline pools;
    const int liveBefore = kyrtest::LiveObjectCount();
    kyrtest::CountingUnknown* p = kyrtest::CountingUnknown::Create();
    {
        ComOMap m;
        for (int k = 0; k < 10; ++k)
            m.Insert(k, p);
        // One reference comes from Create and ten from the stored values.
        EXPECT_EQ(p->RefCount(), 11u);
        ComOMap copy(m);
        // The shared copy added no references. Removing from it duplicates the letter first, 11 +
        // 10 = 21, and then releases one value, which leaves 20.
        copy.Remove(3); // deep copy: every value counted once more, then one released
        EXPECT_EQ(p->RefCount(), 20u);
        copy.Clone(m);
        // Clone gives up the nine values of the old content and counts the ten of m: 20 - 9 + 10 =
        // 21. At the end of the block only the reference from Create is left.
        EXPECT_EQ(p->RefCount(), 21u);
    }
    EXPECT_EQ(p->RefCount(), 1u);
    p->Release();
    EXPECT_EQ(kyrtest::LiveObjectCount(), liveBefore);
}

TEST(KyrVltOMap, KeyStringKeys)
{
    KyrVltOMap<KyrVltKeyString, int> m;
    for (const char* s : {"delta", "alpha", "charlie", "bravo"})
        m.Insert(KyrVltKeyString(s), static_cast<int>(std::strlen(s)));
    std::vector<std::string> order;
    auto it = m.Iterator();
    while (it.Next())
        order.push_back(it.Key()->_Handle());
    // The keys went in as delta, alpha, charlie, bravo; they come out in the order of their text,
    // not in that of insertion.
    EXPECT_EQ(order, (std::vector<std::string>{"alpha", "bravo", "charlie", "delta"}));
    EXPECT_EQ(*m.Find(KyrVltKeyString("charlie")), 7);
}

TEST(KyrVltMaps, ValuesAfterNarrowKeysAre8Aligned)
{
    // The keys are 4, 1 and 2 bytes wide, so a double placed straight after them would start at an
    // unaligned address. The maps have to pad between key and value.
    auto aligned = [](const void* p) { return reinterpret_cast<uintptr_t>(p) % 8 == 0; };
    KyrVltOMap<int, double> o;
    KyrVltHMap<char, double> h;
    KyrVltOHMap<short, double> c;
    for (int k = 0; k < 20; ++k) {
        o.Insert(k, k);
        h.Insert(static_cast<char>('a' + k), k);
        c.Insert(static_cast<short>(k), k);
    }
    for (int k = 0; k < 20; ++k) {
        EXPECT_TRUE(aligned(o.Find(k)));
        EXPECT_TRUE(aligned(h.Find(static_cast<char>('a' + k))));
        EXPECT_TRUE(aligned(c.Find(static_cast<short>(k))));
        EXPECT_EQ(*h.Find(static_cast<char>('a' + k)), k);
    }
    EXPECT_EQ(h.Remove('b'), 1);
    EXPECT_FALSE(h.Contains('b'));
}

TEST(KyrVltOMap, CopiesOnManyThreads)
{
    IntMap m;
    for (int k = 0; k < 200; ++k)
        m.Insert(k, k);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([m, t]() mutable {
            for (int round = 0; round < 50; ++round) {
                IntMap mine(m);
                // The new key lies outside 0 to 199, so mine grows to 201 entries in its own
                // letter while the iterator over the shared one still counts 200.
                mine.Insert(1000 + t, t);
                auto it = m.Iterator();
                int n = 0;
                while (it.Next())
                    ++n;
                EXPECT_EQ(n, 200);
                EXPECT_EQ(mine.Size(), 201);
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(m.Size(), 200);
    // With the threads joined and their copies gone, one reference must be left. A lost or doubled
    // count would show here.
    EXPECT_EQ(m.GetLetter()->RefCount(), 1u);
}

TEST(KyrVltOMapDeathTest, BrokenInvariants)
{
    // In this style each death statement runs in a freshly started process, so the map of the test
    // itself is not touched by the failing calls. The number in parentheses is part of the
    // expected text and must match as well.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    IntMap m;
    m.Insert(1, 1);
    // Less and Greater exclude each other, and the call after this one passes no flag at all; both
    // are stopped by assertions before there could be an answer.
    EXPECT_DEATH(m.LocateNearest(1, KyrVlt::Less | KyrVlt::Greater),
                 "KyrVltBaseMap\\(681\\): AssertionFailed:!\\(relation & KyrVlt::Greater\\)");
    EXPECT_DEATH(m.LocateNearest(1, 0), "KyrVltBaseMap\\(685\\): AssertionFailed:relation & KyrVlt::Equal");
    // Require would hand out a raw writable slot, which the map refuses for values counted by
    // com_manager. Such values go in through Insert or Replace.
    EXPECT_DEATH(
        {
            ComOMap c;
            c.Require(1);
        },
        "KyrVltBaseMap\\(637\\): AssertionFailed:iCtx.ValueMgr != &com_manager\\(\\)");
    // The value size passed is 8, while the manager for int has a width of 4, so the assertion on
    // the value size fails.
    EXPECT_DEATH(
        {
            KyrVltBaseMap raw(&KyrVltDefaultCollecManager<int>::manager,
                              &KyrVltDefaultCollecManager<int>::manager, 4, 8);
        },
        "KyrVltBaseMap\\(590\\): AssertionFailed:iValueSize == iValueMgr\\(\\).m_width");
    // Both sizes are 4 here, so the size check of the case before is satisfied and a different
    // assertion reports.
    EXPECT_DEATH(
        {
            KyrVltBaseMap raw(&KyrVltDefaultCollecManager<int>::manager,
                              &KyrVltDefaultCollecManager<int>::manager, 4, 4);
            int k = 1;
            KyrVltMapContext ctx(&KyrVltDefaultCollecManager<int>::manager,
                                 &KyrVltDefaultCollecManager<int>::manager, 4, &k, &k);
            raw.Insert(ctx);
        },
        "KyrVltBaseMap\\(601\\): AssertionFailed:letter == NULL");
    EXPECT_DEATH(
        {
            auto it = m.Iterator();
            it.Value();
        },
        "KyrVltBaseMap\\(782\\): AssertionFailed:cur");
}

// --- hash map -------------------------------------------------------------------

using CollidingHMap = KyrVltHMap<int, int, &kyrtest::CollidingManagerLocator>;

// Five hash values for all keys force long collision chains: 7, 12 and 17 all give 2. The cast to
// unsigned keeps the remainder of a negative key between 0 and 4.
unsigned int FewBuckets(int32_t v)
{
    return static_cast<unsigned int>(v) % 5;
}

// The argument is taken by value, so sorting leaves the caller's vector alone. Hash maps promise
// no order, and two of them can be compared only after sorting.
std::vector<std::pair<int, int>> Sorted(std::vector<std::pair<int, int>> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

TEST(KyrVltHMap, RequireTwiceGivesTheSameValue)
{
    // The hash function is a setting of the shared colliding manager, not of the map, so each test
    // chooses its own before it fills a map.
    kyrtest::colliding_manager().SetHash(&FewBuckets);
    kyrtest::PoolBaseline pools;
    {
        CollidingHMap m;
        int* a = m.Require(7);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(*a, 0);
        *a = 70;
        EXPECT_EQ(m.Require(7), a);
        EXPECT_EQ(m.Size(), 1);
        for (int k = 0; k < 30; ++k)
            *m.Require(k) += k;
        EXPECT_EQ(m.Size(), 30);
        // Key 7 already held 70 and the loop adds 7, which shows that Require found the old value
        // and did not reset it.
        EXPECT_EQ(*m.Find(7), 77);
        int cells = 0;
        auto it = m.Iterator();
        std::vector<int> keys;
        while (it.Next())
            keys.push_back(*it.Key());
        std::sort(keys.begin(), keys.end());
        for (int k = 0; k < 30; ++k)
            EXPECT_EQ(keys[k], k);
        int sum = 0;
        for (const int& v : m.ValueIterator()) {
            sum += v;
            ++cells;
        }
        EXPECT_EQ(cells, 30);
        // The loop contributes 0 + 1 + ... + 29 = 435, and the 70 stored under key 7 comes on top.
        EXPECT_EQ(sum, 435 + 70);
        EXPECT_EQ(m.KeyIterator().Size(), 30);
    }
}

TEST(KyrVltHMap, SmallFormsAndCopies)
{
    kyrtest::colliding_manager().SetHash(nullptr, 3);
    kyrtest::PoolBaseline pools;
    CollidingHMap m;
    // A map that has had no entry must still give usable, empty iterators.
    EXPECT_TRUE(m.Iterator().IsEmpty());
    EXPECT_TRUE(m.KeyIterator().IsEmpty());
    EXPECT_EQ(m.Insert(1, 10), 1);
    // The map is checked with none, one and two entries before it grows further, because it keeps
    // small contents in other forms than a table.
    EXPECT_EQ(Pairs(m), (std::vector<std::pair<int, int>>{{1, 10}}));
    EXPECT_EQ(m.Insert(1, 11), 0);
    EXPECT_EQ(m.Replace(1, 12), 0);
    EXPECT_EQ(*m.Find(1), 12);
    EXPECT_EQ(m.Insert(2, 20), 1);
    EXPECT_EQ(Sorted(Pairs(m)), (std::vector<std::pair<int, int>>{{1, 12}, {2, 20}}));
    CollidingHMap copy(m);
    EXPECT_TRUE(copy == m);
    *copy.Locate(2) = 21;
    EXPECT_FALSE(copy == m);
    EXPECT_EQ(*m.Find(2), 20);
    for (int k = 3; k < 10; ++k)
        m.Insert(k, k);
    CollidingHMap shared(m);
    EXPECT_EQ(shared.GetTable(), m.GetTable());
    *shared.Require(3) = 300;
    // Key 3 is present, yet Require still has to copy the shared table, because the caller may
    // write through the pointer it returns.
    EXPECT_NE(shared.GetTable(), m.GetTable());
    EXPECT_EQ(*m.Find(3), 3);
    EXPECT_EQ(m.Remove(3), 1);
    EXPECT_EQ(m.Remove(3), 0);
    EXPECT_EQ(*shared.Find(3), 300);
    m.RemoveAll();
    copy.RemoveAll();
    shared.RemoveAll();
}

TEST(KyrVltHMap, RandomSequencesAgainstUnorderedMap)
{
    kyrtest::PoolBaseline pools;
    std::mt19937 rng(99);
    // The cast gives both elements of the list the same type, as the deduction of the loop's list
    // requires. The first pass uses the five crowded hash values, the second passes no function.
    for (auto hash : {&FewBuckets, static_cast<unsigned int (*)(int32_t)>(nullptr)}) {
        kyrtest::colliding_manager().SetHash(hash, 11);
        CollidingHMap m;
        std::unordered_map<int, int> model;
        CollidingHMap snapshot;
        std::unordered_map<int, int> snapshotModel;
        for (int step = 0; step < 2500; ++step) {
            const int k = static_cast<int>(rng() % 300);
            const int v = static_cast<int>(rng() % 1000);
            switch (rng() % 7) {
            case 0:
                EXPECT_EQ(m.Insert(k, v), model.emplace(k, v).second ? 1 : 0);
                break;
            case 1: {
                const bool absent = model.count(k) == 0;
                EXPECT_EQ(m.Replace(k, v), absent ? 1 : 0);
                model[k] = v;
                break;
            }
            case 2:
            case 3:
                EXPECT_EQ(m.Remove(k), static_cast<int>(model.erase(k)));
                break;
            case 4: {
                int* p = m.Require(k);
                ASSERT_NE(p, nullptr);
                // The += below works on what is already stored, so a Require that reset a present
                // value would soon make map and model differ.
                EXPECT_EQ(*p, model[k]);
                *p += v;
                model[k] += v;
                break;
            }
            case 5: {
                const int* p = m.Find(k);
                EXPECT_EQ(p != nullptr, model.count(k) == 1);
                if (p) {
                    EXPECT_EQ(*p, model[k]);
                }
                break;
            }
            default:
                snapshot = m;
                snapshotModel = model;
                break;
            }
            ASSERT_EQ(m.Size(), static_cast<int>(model.size()));
        }
        EXPECT_EQ(Sorted(Pairs(m)), Sorted({model.begin(), model.end()}));
        // The snapshot is compared last, after many changes to m, so any write into the shared
        // table would be visible.
        EXPECT_EQ(Sorted(Pairs(snapshot)), Sorted({snapshotModel.begin(), snapshotModel.end()}));
    }
}

TEST(KyrVltHMap, TrackedValuesAndSharedTablesOnThreads)
{
    TrackedManager& t = kyrtest::tracked_manager();
    t.reset();
    kyrtest::PoolBaseline pools;
    {
        KyrVltHMap<int, TrackedItem, &KyrVltDefaultCollecManager<int>::manager,
                   &kyrtest::TrackedManagerLocator>
            m;
        for (int k = 0; k < 100; ++k) {
            TrackedItem item;
            t.Construct(&item, k);
            // Require supplies a live value and SetVect assigns to it from item. The local item
            // then has to be ended by hand, since the manager counts its life.
            t.SetVect(m.Require(k), &item, 1);
            t.UnsetVect(&item, 1);
        }
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i)
            threads.emplace_back([&m, &t, i] {
                for (int round = 0; round < 20; ++round) {
                    // The threads do nothing with m but copy it, so the capture by reference is
                    // enough; all writing happens in copy.
                    auto copy = m;
                    auto it = copy.Iterator();
                    copy.Remove(i);
                    int n = 0;
                    while (it.Next()) {
                        EXPECT_EQ(t.ValueOf(it.Value()), *it.Key());
                        ++n;
                    }
                    // Remove(i) changes a table of copy's own, so the iterator taken before it
                    // must still deliver all 100 entries with unchanged values.
                    EXPECT_EQ(n, 100);
                }
            });
        for (auto& th : threads)
            th.join();
    }
    // This check stands outside the block because the map's own values have to be gone before the
    // count can be zero.
    EXPECT_EQ(t.live(), 0);
    EXPECT_TRUE(t.clean());
}

// The same refusal is checked for two map kinds and two counting managers: the hash map with
// com_manager and the insertion-ordered map with sharable_manager.
TEST(KyrVltHMapDeathTest, CountedValuesAreRefusedByRequire)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            ComHMap m;
            m.Require(1);
        },
        "AssertionFailed:&m_valueManager != &com_manager\\(\\)");
    EXPECT_DEATH(
        {
            SharableOHMap m;
            m.Require(1);
        },
        "AssertionFailed:&m_valueManager != &sharable_manager\\(\\)");
}

TEST(KyrVltHMapDeathTest, ReadingBeforeTheFirstNext)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    KyrVltHMap<int, int> m;
    m.Insert(1, 1);
    // An entry is present, so it is the missing Next() and not an empty map that triggers the
    // assertion.
    EXPECT_DEATH({ m.Iterator().Key(); }, "KyrVltHMap\\(62\\): AssertionFailed:cur");
    EXPECT_DEATH({ m.Iterator().Value(); }, "KyrVltHMap\\(56\\): AssertionFailed:cur");
}

TEST(KyrVltHMap, CountedValuesByInsert)
{
    kyrtest::CountingUnknown* p = kyrtest::CountingUnknown::Create();
    {
        ComHMap m;
        for (int k = 0; k < 6; ++k)
            EXPECT_EQ(m.Insert(k, p), 1);
        // One reference from Create and six from the map. Replacing the value by the same pointer
        // takes one and gives one back, so the count stays at 7.
        EXPECT_EQ(p->RefCount(), 7u);
        EXPECT_EQ(m.Replace(2, p), 0);
        EXPECT_EQ(p->RefCount(), 7u);
        m.Remove(0);
        EXPECT_EQ(p->RefCount(), 6u);
    }
    EXPECT_EQ(p->RefCount(), 1u);
    p->Release();
}

TEST(KyrVltHSetRequire, InsertsACopiedCell)
{
    kyrtest::PoolBaseline pools;
    const KyrVltCellCollecManager cells(KyrVltDefaultCollecManager<int>::manager());
    KyrVltBaseSet s;
    int k = 5;
    // Null means that the key was absent and its cell has been added; a pointer means that the
    // cell was there already.
    EXPECT_EQ(cells.HSetRequire(&k, 0, 0, s), nullptr);
    k = 6;
    EXPECT_EQ(cells.HSetRequire(&k, 0, 0, s), nullptr);
    void* present = cells.HSetRequire(&k, 0, 0, s);
    ASSERT_NE(present, nullptr);
    // The variable k was reused for the second key. Two separate entries in the set prove that the
    // cells hold copies and not the address of k.
    EXPECT_EQ(*static_cast<int*>(present), 6);
    EXPECT_EQ(s.Size(), 2);
    // The base set does not know its item manager, so the same cells manager has to be passed for
    // the clean-up.
    s.RemoveAll(cells);
}

// --- hash map lookups with inline keys ------------------------------------------

// Keys of the default managers are hashed and compared inline on lookup; the
// answer must be the cell that the pair manager itself finds, in every set
// form, in bucket vectors and for absent keys that land in occupied buckets.
// Distinct keys by index, and an absent key for a probe.
template <class K> struct KeyMaker;
template <> struct KeyMaker<int>
{
    // Below 2^30, so that k + buckets still selects k's bucket.
    static int Make(uint32_t i) { return static_cast<int>(i * 13u + 5u); }
    static int Shift(int k, unsigned int n) { return k + static_cast<int>(n); }
};
template <> struct KeyMaker<unsigned int>
{
    static unsigned int Make(uint32_t i) { return i * 11u + 3u; }
    static unsigned int Shift(unsigned int k, unsigned int n) { return k + n; }
};
template <> struct KeyMaker<long long>
{
    // The index appears both above bit 32 and in the low bits, so a hash or comparison that used
    // just one half of the word would not see the whole key.
    static long long Make(uint32_t i) { return static_cast<long long>((uint64_t(i) << 33) + i * 7u); }
    static long long Shift(long long k, unsigned int n) { return k + n; }
};
template <> struct KeyMaker<unsigned long>
{
    static unsigned long Make(uint32_t i) { return (uint64_t(i) << 29) + i; }
    static unsigned long Shift(unsigned long k, unsigned int n) { return k + n; }
};
template <> struct KeyMaker<void*>
{
    // The pointers serve as plain values spaced 16 apart. Nothing lies at these addresses, so they
    // may be hashed and compared but not followed.
    static void* Make(uint32_t i) { return reinterpret_cast<void*>((uintptr_t(i) << 4) | 0x7000000000ull); }
    static void* Shift(void* k, unsigned int n) { return static_cast<char*>(k) + n; }
};
template <> struct KeyMaker<KyrVltKeyString>
{
    static KyrVltKeyString Make(uint32_t i)
    {
        return KyrVltKeyString(("inline" + std::to_string(i)).c_str());
    }
    // Another text: hashing is by handle, so any absent key will do.
    static KyrVltKeyString Shift(const KyrVltKeyString& k, unsigned int n)
    {
        return KyrVltKeyString((std::string(k.asChar()) + "/" + std::to_string(n)).c_str());
    }
};

template <class K> class KyrVltHMapInlineKeys : public ::testing::Test
{
};
using InlineKeyTypes = ::testing::Types<int, unsigned int, long long, unsigned long, void*, KyrVltKeyString>;
TYPED_TEST_SUITE(KyrVltHMapInlineKeys, InlineKeyTypes);

template <class M, class K> void ExpectPairManagerAnswers(M& m, const std::vector<K>& probes)
{
    // The search through the pair manager is the reference. It yields the cell, and the value sits
    // at kValueOffset inside it, so the offset is added only when a cell was found; otherwise null
    // would turn into a bogus address.
    const KyrVltPairCollecManager& pm = M::PairManager();
    for (const K& k : probes) {
        const void* cell = m.LocateItem(pm, &k);
        const void* expected = cell ? static_cast<const char*>(cell) + M::kValueOffset : nullptr;
        EXPECT_EQ(static_cast<const void*>(m.Find(k)), expected);
        EXPECT_EQ(m.Contains(k), cell != nullptr);
        // The inline hash is the key manager's, bit for bit.
        EXPECT_EQ(KyrVltMapDetail::InlineKey<K>::Hash(&k), pm.KeyManager().Hash(&k));
    }
}

TYPED_TEST(KyrVltHMapInlineKeys, FindTheCellsThePairManagerFinds)
{
    using K = TypeParam;
    using Map = KyrVltHMap<K, int>;
    // The first assertion makes sure that the inline path is really taken for the tested key
    // types, since otherwise the test would compare the manager with itself. The second shows that
    // a manager of one's own, which may hash differently, switches it off.
    static_assert(KyrVltMapDetail::HasInlineKeys<K, &KyrVltDefaultCollecManager<K>::manager>());
    static_assert(!KyrVltMapDetail::HasInlineKeys<int, &kyrtest::CollidingManagerLocator>());
    KeyMaker<K>::Make(0); // a first key string makes the global namespace
    // The baseline is taken after the first key string, because the global namespace that string
    // creates lives on and would otherwise count as a difference.
    kyrtest::PoolBaseline pools;
    const KyrVltCollecManager& keyManager = Map::PairManager().KeyManager();
    // Sizes 1 and 2 are the small forms, from 3 on there is a table, and 3000 is the crowded case
    // with buckets that hold several cells.
    for (int size : {1, 2, 3, 40, 3000}) {
        Map m;
        const uint32_t base = static_cast<uint32_t>(size) * 100000u;
        std::vector<K> keys;
        if (size < 3000) {
            for (int i = 0; i < size; ++i)
                keys.push_back(KeyMaker<K>::Make(base + i));
        } else {
            // Buckets that hold vectors: a table too large to grow here, and
            // keys that share its buckets.
            m.Reserve(8000);
            const unsigned int n = m.GetTable()->BucketCount();
            std::map<unsigned int, std::vector<K>> byBucket;
            // Four candidates per bucket on average make sure that many buckets get more than one
            // key. The selection below skips buckets with a single candidate.
            for (uint32_t i = 0; i < 4 * n; ++i) {
                const K k = KeyMaker<K>::Make(base + i);
                byBucket[keyManager.Hash(&k) % n].push_back(k);
            }
            for (const auto& [bucket, group] : byBucket)
                for (size_t i = 0; group.size() > 1 && i < group.size() && keys.size() < size_t(size); ++i)
                    keys.push_back(group[i]);
        }
        for (size_t i = 0; i < keys.size(); ++i)
            EXPECT_EQ(m.Insert(keys[i], static_cast<int>(i)), 1);
        std::vector<K> probes = keys;
        // The small forms have no table, so a bucket count of 1 stands in and the shifted keys are
        // simply other keys.
        const unsigned int buckets = m.GetTable() ? m.GetTable()->BucketCount() : 1;
        for (const K& k : keys)
            probes.push_back(KeyMaker<K>::Shift(k, buckets));
        ExpectPairManagerAnswers(m, probes);
        if (size == 3000) {
            int crowded = 0;
            for (const K& k : keys) {
                // The cursor starts at 0 and is advanced by NextInBucket until it returns null.
                // Each key whose bucket holds more than one cell adds 1 to crowded.
                int cursor = 0, count = 0;
                while (m.NextInBucket(keyManager.Hash(&k), cursor) != nullptr)
                    ++count;
                crowded += count > 1;
            }
            // Without this check the test could pass while hardly any bucket held a vector, and
            // the case it was built for would go unnoticed.
            EXPECT_GT(crowded, 1000);
        }
        // Writing through a copy's table first makes the table its own.
        Map copy(m);
        for (const K& k : probes) {
            const int* before = m.Find(k);
            // The non-const Locate gives the copy its own table, so the values are compared by
            // content and not by address.
            const int* p = copy.Locate(k);
            ASSERT_EQ(p != nullptr, before != nullptr);
            if (p != nullptr) {
                EXPECT_EQ(*p, *before);
            }
        }
        // With one or two keys there may be no table on either side, so comparing the table
        // pointers would say nothing.
        if (size > 2) {
            EXPECT_NE(copy.GetTable(), m.GetTable());
        }
        *copy.Locate(keys[0]) = -7;
        // Stored values are indexes from 0 up, so -7 can come only from the write to copy.
        EXPECT_NE(*m.Find(keys[0]), -7);
        ExpectPairManagerAnswers(copy, probes);
        // Require finds what is present, through a shared table too.
        Map required(m);
        for (const K& k : keys) {
            const int* before = m.Find(k);
            int* p = required.Require(k);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(*p, *before);
            // Require and Find must give the same address, which shows that Require did not add a
            // second cell for a present key.
            EXPECT_EQ(required.Find(k), p);
        }
        EXPECT_EQ(required.Size(), m.Size());
        if (size > 2) {
            EXPECT_NE(required.GetTable(), m.GetTable());
        }
        // Holes in the small forms, shrunk vectors and tables.
        for (size_t i = 0; i < keys.size(); i += 2)
            m.Remove(keys[i]);
        // Half of the keys are now absent, and with size 1 the map is empty. The probes stay the
        // same, so former keys are asked for as well.
        ExpectPairManagerAnswers(m, probes);
    }
}

TEST(KyrVltHMapInlineKeys, KeysOfTwoNamespacesWithOneText)
{
    // The text order makes them equal; whether a table finds one by the other
    // depends on the buckets of their handles, as with the pair manager.
    KyrVltKeyString("twice"); // a first key string makes the global namespace
    kyrtest::PoolBaseline pools;
    // The namespace is declared before the probes that refer to it, so it is destroyed after them.
    KyrVltKeyNS root;
    using Map = KyrVltHMap<KyrVltKeyString, int>;
    std::vector<KyrVltKeyString> probes;
    // Each text yields two neighbours: the even index belongs to the global namespace and the odd
    // one to root. The maps below are filled from the even ones, so the odd ones test a search by
    // equal text.
    for (int i = 0; i < 200; ++i) {
        const std::string text = "twice" + std::to_string(i);
        probes.emplace_back(text.c_str());
        probes.emplace_back(&root, text.c_str());
    }
    for (size_t size : {size_t(1), size_t(2), size_t(200)}) {
        Map m;
        for (size_t i = 0; i < size; ++i)
            m.Insert(probes[2 * i], static_cast<int>(i));
        ExpectPairManagerAnswers(m, probes);
        // Up to two entries are compared directly without choosing a bucket, so the key of root
        // with the text "twice0" must find the entry of the global one.
        if (size <= 2) {
            EXPECT_NE(m.Find(probes[1]), nullptr);
        }
    }
}

// --- insertion-ordered map ------------------------------------------------------

using OrderedHMap = KyrVltOHMap<int, int>;

TEST(KyrVltOHMap, InsertionOrderAndRequire)
{
    kyrtest::PoolBaseline pools;
    OrderedHMap m;
    EXPECT_TRUE(m.Iterator().IsEmpty());
    for (int k : {5, 1, 9, 3})
        EXPECT_EQ(m.Insert(k, k * 10), 1);
    EXPECT_EQ(m.Insert(1, 0), 0);
    EXPECT_EQ(m.Replace(9, 99), 0);
    int* v = m.Require(7);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(*v, 0);
    *v = 70;
    EXPECT_EQ(m.Require(7), v);
    EXPECT_EQ(m.Remove(1), 1);
    // Replace leaves 9 in its place, Require puts the new key 7 at the end, and removing 1 closes
    // the gap without reordering the others.
    EXPECT_EQ(Pairs(m), (std::vector<std::pair<int, int>>{{5, 50}, {9, 99}, {3, 30}, {7, 70}}));
    std::vector<int> keys(m.KeyIterator().begin(), m.KeyIterator().end());
    EXPECT_EQ(keys, (std::vector<int>{5, 9, 3, 7}));
    OrderedHMap copy(m);
    auto it = copy.Iterator();
    *copy.Locate(5) = 500;
    EXPECT_EQ(*m.Find(5), 50);
    ASSERT_TRUE(it.Next());
    EXPECT_EQ(*it.Value(), 50); // the iterator keeps the table of its moment
    EXPECT_FALSE(copy == m);
    // Writing 50 back makes the maps equal again although they no longer share a table, so
    // equality goes by content.
    copy.Replace(5, 50);
    EXPECT_TRUE(copy == m);
}

TEST(KyrVltOHMap, RandomSequencesAgainstAModel)
{
    std::mt19937 rng(5);
    OrderedHMap m;
    std::vector<std::pair<int, int>> model; // in insertion order
    auto find = [&](int k) {
        return std::find_if(model.begin(), model.end(), [k](auto& p) { return p.first == k; });
    };
    for (int step = 0; step < 3000; ++step) {
        const int k = static_cast<int>(rng() % 150);
        const int v = static_cast<int>(rng() % 1000);
        // The position is looked up afresh in each step, because erase and emplace_back may
        // invalidate iterators of the vector.
        auto f = find(k);
        switch (rng() % 4) {
        case 0:
            EXPECT_EQ(m.Insert(k, v), f == model.end() ? 1 : 0);
            if (f == model.end()) model.emplace_back(k, v);
            break;
        case 1:
            EXPECT_EQ(m.Remove(k), f == model.end() ? 0 : 1);
            if (f != model.end()) model.erase(f);
            break;
        case 2: {
            int* p = m.Require(k);
            ASSERT_NE(p, nullptr);
            if (f == model.end()) {
                EXPECT_EQ(*p, 0);
                model.emplace_back(k, v);
            } else {
                EXPECT_EQ(*p, f->second);
                f->second = v;
            }
            *p = v;
            break;
        }
        default:
            // A present key keeps its position and gets a new value, an absent one goes to the
            // end. The model follows the same rule.
            EXPECT_EQ(m.Replace(k, v), f == model.end() ? 1 : 0);
            if (f == model.end())
                model.emplace_back(k, v);
            else
                f->second = v;
            break;
        }
        ASSERT_EQ(m.Size(), static_cast<int>(model.size()));
    }
    // The pairs are compared without sorting, so the order of insertion is verified along with the
    // contents.
    EXPECT_EQ(Pairs(m), model);
}

// --- ordered tables with inline keys ----------------------------------------------

// Ordered sets and insertion-ordered maps of the same key types look them up
// inline too: the answer must be the slot that the manager's own walk finds,
// in bucket chains that hold several keys, for absent keys in occupied
// buckets, after removals and through shared tables.
template <class K> class KyrVltOrderedInlineKeys : public ::testing::Test
{
};
TYPED_TEST_SUITE(KyrVltOrderedInlineKeys, InlineKeyTypes);

// Up to count keys that share their buckets among capacity buckets, under the
// manager's hash.
template <class K>
std::vector<K> CollidingKeys(const KyrVltCollecManager& m, uint32_t base, unsigned int capacity, size_t count)
{
    // The keys are collected bucket by bucket, so neighbours in the result mostly share a bucket.
    // Removing every second one later shortens chains instead of just emptying buckets. For a
    // capacity of 11 there are 44 candidates, about four per bucket.
    std::map<unsigned int, std::vector<K>> byBucket;
    for (uint32_t i = 0; i < 4 * capacity; ++i) {
        const K k = KeyMaker<K>::Make(base + i);
        byBucket[m.Hash(&k) % capacity].push_back(k);
    }
    std::vector<K> keys;
    for (const auto& [bucket, group] : byBucket)
        for (size_t i = 0; group.size() > 1 && i < group.size() && keys.size() < count; ++i)
            keys.push_back(group[i]);
    return keys;
}

// The keys and, for each, an absent key of the same bucket where the hash
// allows (an even step keeps pointers even).
template <class K> std::vector<K> ProbesOf(const std::vector<K>& keys, unsigned int capacity)
{
    // Adding a multiple of the capacity keeps the remainder: with capacity 11 the step is 22, and
    // key + 22 falls into the bucket of key if the hash is the number itself.
    std::vector<K> probes = keys;
    for (const K& k : keys)
        probes.push_back(KeyMaker<K>::Shift(k, 2 * capacity));
    return probes;
}

template <class K> void ExpectManagerAnswers(const KyrVltOrderedOSet<K>& s, const std::vector<K>& probes)
{
    const KyrVltCollecManager& m = KyrVltOrderedOSet<K>::Manager();
    for (const K& k : probes) {
        // The qualified name calls the search of the base class, which goes through the manager. A
        // plain call would pick the typed one and compare it with itself.
        const void* expected = s.KyrVltBaseOrderedOSet::LocateItem(m, &k);
        EXPECT_EQ(static_cast<const void*>(s.LocateItem(k)), expected);
        EXPECT_EQ(s.Contains(k), expected != nullptr);
        EXPECT_EQ(KyrVltMapDetail::InlineKey<K>::Hash(&k), m.Hash(&k));
    }
}

template <class K>
void ExpectCoupleManagerAnswers(const KyrVltOHMap<K, int>& map, const std::vector<K>& probes)
{
    using Map = KyrVltOHMap<K, int>;
    // As with the pair cells, the couple found through the manager is the reference, and the value
    // address is derived from it.
    const KyrVltCoupleCollecManager& cm = Map::CoupleManager();
    for (const K& k : probes) {
        const void* couple = map.LocateItem(cm, &k);
        const void* expected = couple ? static_cast<const char*>(couple) + Map::kValueOffset : nullptr;
        EXPECT_EQ(static_cast<const void*>(map.Find(k)), expected);
        EXPECT_EQ(map.Contains(k), couple != nullptr);
        EXPECT_EQ(KyrVltMapDetail::InlineKey<K>::Hash(&k), cm.Hash(&k));
    }
}

TYPED_TEST(KyrVltOrderedInlineKeys, SetsFindTheItemsTheManagerFinds)
{
    using K = TypeParam;
    using Set = KyrVltOrderedOSet<K>;
    KeyMaker<K>::Make(0); // a first key string makes the global namespace
    const KyrVltCollecManager& m = Set::Manager();
    // 1-byte and 4-byte index entries, each with crowded buckets.
    for (unsigned int capacity : {11u, 307u}) {
        const uint32_t base = capacity * 100000u;
        // One key fewer than the capacity keeps the table nearly full without making it grow: 10
        // keys for 11 slots, 306 for 307. A larger table would spread the chosen collisions.
        const std::vector<K> keys = CollidingKeys<K>(m, base, capacity, capacity - 1);
        // Guards the setup: too few colliding keys would leave the chains short and the test
        // without much to say.
        ASSERT_GT(keys.size(), capacity / 2);
        Set s(capacity);
        for (const K& k : keys)
            EXPECT_EQ(s.InsertItem(k), nullptr);
        // Confirms that the table kept its capacity, since the keys were chosen to collide for
        // just this number.
        ASSERT_EQ(s.GetTable()->m_size, capacity);
        const std::vector<K> probes = ProbesOf(keys, capacity);
        ExpectManagerAnswers(s, probes);
        // A shared table is copied before a write; the found items are the
        // copy's own.
        Set copy(s);
        ASSERT_EQ(copy.GetTable(), s.GetTable());
        for (const K& k : probes) {
            const K* before = s.LocateItem(k);
            K* p = copy.LocateItemForWrite(k);
            ASSERT_EQ(p != nullptr, before != nullptr);
            // The first probe is a present key, so the table is separated in the first pass and
            // has to stay so for all later ones.
            EXPECT_NE(copy.GetTable(), s.GetTable());
            if (p != nullptr) {
                EXPECT_EQ(static_cast<const void*>(p), copy.KyrVltBaseOrderedOSet::LocateItem(m, &k));
            }
        }
        ExpectManagerAnswers(copy, probes);
        // Holes inside the table, shortened chains, then the last item gone.
        for (size_t i = 0; i < keys.size(); i += 2)
            EXPECT_EQ(s.RemoveItem(keys[i]), 1);
        // The copy still holds the full table, so these removals also work on a table that s had
        // to separate first.
        ExpectManagerAnswers(s, probes);
        for (size_t i = 1; i < keys.size(); i += 2)
            EXPECT_EQ(s.RemoveItem(keys[i]), 1);
        // Removing the last item releases the table, and the lookups that follow must cope with a
        // null table, for reading and for writing.
        EXPECT_EQ(s.GetTable(), nullptr);
        ExpectManagerAnswers(s, probes);
        EXPECT_EQ(s.LocateItemForWrite(keys[0]), nullptr);
    }
}

TYPED_TEST(KyrVltOrderedInlineKeys, InsertionOrderedMapsFindTheCouplesTheManagerFinds)
{
    using K = TypeParam;
    using Map = KyrVltOHMap<K, int>;
    KeyMaker<K>::Make(0);
    const KyrVltCollecManager& keyManager = KyrVltDefaultCollecManager<K>::manager();
    for (unsigned int want : {11u, 300u}) {
        Map map;
        map.Reserve(want);
        // Reserve may choose a larger capacity than asked for, so the real one is read back before
        // keys are picked to collide in it.
        const unsigned int capacity = map.GetTable()->m_size;
        const std::vector<K> keys = CollidingKeys<K>(keyManager, capacity * 1000u, capacity, capacity - 1);
        ASSERT_GT(keys.size(), capacity / 2);
        for (size_t i = 0; i < keys.size(); ++i)
            EXPECT_EQ(map.Insert(keys[i], static_cast<int>(i)), 1);
        ASSERT_EQ(map.GetTable()->m_size, capacity);
        const std::vector<K> probes = ProbesOf(keys, capacity);
        ExpectCoupleManagerAnswers(map, probes);
        // Locate and Require through a shared table copy it first.
        Map copy(map), required(map);
        for (const K& k : probes) {
            const int* before = map.Find(k);
            int* p = copy.Locate(k);
            ASSERT_EQ(p != nullptr, before != nullptr);
            EXPECT_NE(copy.GetTable(), map.GetTable());
            if (p != nullptr) {
                EXPECT_EQ(*p, *before);
                // Both must point into the table of copy. A pointer into the shared table would
                // let the caller change map as well.
                EXPECT_EQ(p, copy.Find(k));
            }
        }
        for (const K& k : keys) {
            int* p = required.Require(k);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(*p, *map.Find(k));
            EXPECT_EQ(p, required.Find(k));
        }
        EXPECT_NE(required.GetTable(), map.GetTable());
        EXPECT_EQ(required.Size(), map.Size());
        *copy.Locate(keys[0]) = -7;
        // The value of keys[0] is its index 0, so the -7 written into copy has not reached map.
        EXPECT_EQ(*map.Find(keys[0]), 0);
        ExpectCoupleManagerAnswers(copy, probes);
        // Holes, then an absent key required at the end.
        for (size_t i = 0; i < keys.size(); i += 2)
            EXPECT_EQ(map.Remove(keys[i]), 1);
        ExpectCoupleManagerAnswers(map, probes);
        int* added = map.Require(keys[0]);
        ASSERT_NE(added, nullptr);
        EXPECT_EQ(*added, 0);
        EXPECT_EQ(map.Find(keys[0]), added);
        // keys[0] was removed and added again, so it now stands at the end and keys[1] leads the
        // iteration.
        EXPECT_EQ(*map.KeyIterator().Next(), keys[1]);
        ExpectCoupleManagerAnswers(map, probes);
    }
}

TEST(KyrVltOrderedInlineKeys, PointerSetsFindTheItemsTheManagerFinds)
{
    using Set = KyrVltOrderedSet<void>;
    const KyrVltCollecManager& m = Set::Manager();
    for (unsigned int capacity : {11u, 307u}) {
        const std::vector<void*> keys = CollidingKeys<void*>(m, capacity * 1000u, capacity, capacity - 1);
        // The small forms, then the table.
        for (size_t size : {size_t(1), size_t(2), keys.size()}) {
            const std::vector<void*> held(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(size));
            // Capacity 0 leaves the set in its small form for one or two items; otherwise the
            // table gets exactly the capacity for which the keys collide.
            Set s(size > 2 ? capacity : 0);
            for (void* k : held)
                EXPECT_EQ(s.InsertItem(k), nullptr);
            // The probes come from all keys and not from those held, so with one or two items most
            // of the lookups have to fail.
            const std::vector<void*> probes = ProbesOf(keys, capacity);
            for (void* k : probes) {
                // The set stores the pointers themselves, so the result is the pointer and not the
                // address of a slot, and it can be compared directly.
                EXPECT_EQ(s.LocateItem(k), s.KyrVltBaseOrderedSet::LocateItem(m, k));
                EXPECT_EQ(s.Contains(k), std::find(held.begin(), held.end(), k) != held.end());
                // The hash takes the address of the variable k, because both functions read the
                // key from memory and the key here is the pointer value.
                EXPECT_EQ(KyrVltMapDetail::WordKey::Hash(&k), m.Hash(&k));
            }
            for (size_t i = 0; i < held.size(); i += 2)
                EXPECT_EQ(s.RemoveItem(held[i]), held[i]);
            for (void* k : probes)
                EXPECT_EQ(s.LocateItem(k), s.KyrVltBaseOrderedSet::LocateItem(m, k));
        }
    }
}

} // namespace
