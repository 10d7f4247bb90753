// Insertion-ordered sets of inline items: order, the capacity series and index
// widths, shrinking, holes, copy on write, iterators, the set-as-item manager,
// random sequences against a reference, and copies shared across threads.
#include "KyrVltOrderedOSet.h"

#include "KyrCollidingManager.h"
#include "KyrTestSupport.h"
#include "KyrTrackedManager.h"
#include "KyrUnicodeString.h"
#include "KyrVltArray.h"
#include "KyrVltManagers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

using Table = KyrVltBaseOrderedOSetInternal;
using IntSet = KyrVltOrderedOSet<int>;
using kyrtest::TrackedManager;

// The same int manager serves three roles: it is passed explicitly to calls on the untyped base
// set, it hashes and compares keys inside the couple manager, and it drives the soundness check
// for IntSet tables.
const KyrVltCollecManager& IntMgr()
{
    return KyrVltDefaultCollecManager<int>::manager();
}

std::vector<int> Values(const IntSet& s)
{
    std::vector<int> out;
    for (const int& v : s)
        out.push_back(v);
    return out;
}

// Gives 0 for a set that has no table, which the tests keep apart from a table that exists but
// holds no live item: Pack leads to the first, Reserve(0) to a table of capacity 1.
uint32_t Capacity(const KyrVltBaseOrderedOSet& s)
{
    return s.GetTable() ? s.GetTable()->m_size : 0;
}

// Items go in one by one, so the capacity follows the growth series rather than the list's length:
// three values end in a table of 3, four or five in a table of 5. An equal value later in the list
// would be dropped.
IntSet Make(std::initializer_list<int> values)
{
    IntSet s;
    for (int v : values)
        s.InsertItem(v);
    return s;
}

// (key, value) couples of ints, found by their key.
struct KV
{
    int32_t key;
    int32_t value;
};

// The offsets mirror KV: the key at byte 0, the value at byte 4, 8 bytes in all. The object is
// created on first use and not deleted, so references to it stay valid until the process ends.
const KyrVltCoupleCollecManager& CoupleMgr()
{
    static const KyrVltCoupleCollecManager* m = new KyrVltCoupleCollecManager(IntMgr(), IntMgr(), 4, 8);
    return *m;
}
const KyrVltCollecManager& CoupleLocator()
{
    return CoupleMgr();
}
using KVSet = KyrVltOrderedOSet<KV, &CoupleLocator>;

// The table's own invariants: m_insert <= m_top <= m_size, slot m_top is live,
// the live slots number m_insert, and every chain holds live slots only, in
// ascending order, each in the bucket its hash selects.
void ExpectTableSound(const KyrVltBaseOrderedOSet& s, const KyrVltCollecManager& m)
{
    // The ASSERT macros only return from this function. A caller that must stop on a broken table
    // has to wrap the call in ASSERT_NO_FATAL_FAILURE, as ExpectMatches does.
    const Table* t = s.GetTable();
    if (t == nullptr) return;
    const unsigned int w = m.SizeOf();
    ASSERT_LE(t->m_insert, t->m_top);
    ASSERT_LE(t->m_top, t->m_size);
    // Slots are numbered from 1, so a top of 0 means that no slot is in use and there is nothing
    // to test for liveness.
    if (t->m_top > 0) {
        ASSERT_TRUE(t->IsLive(t->m_top, w));
    }
    uint32_t live = 0, chained = 0;
    for (uint32_t k = 1; k <= t->m_top; ++k)
        live += t->IsLive(k, w) ? 1 : 0;
    ASSERT_EQ(live, t->m_insert);
    for (uint32_t b = 0; b < t->m_size; ++b) {
        uint32_t prev = 0;
        // A bucket entry of 0 stands for an empty bucket. Since each step must climb strictly and
        // stay within m_top, a damaged chain that loops back fails an assertion instead of running
        // forever.
        for (uint32_t k = t->BucketEntry(b, w); k != 0;) {
            ASSERT_GT(k, prev);
            ASSERT_LE(k, t->m_top);
            ASSERT_TRUE(t->IsLive(k, w));
            ASSERT_EQ(m.Hash(t->Slot(k, w)) % t->m_size, b);
            ++chained;
            prev = k;
            // The last slot of a chain names itself as its successor, so next == k is the end mark
            // and is turned into the 0 that stops the loop.
            const uint32_t next = t->NextEntry(k, w);
            k = next == k ? 0 : next;
        }
    }
    // Together with the checks above this proves that each live slot can be reached. Ascending
    // order rules out a slot met twice in one chain, and the bucket check rules out two chains, so
    // equal counts leave no live slot unchained.
    ASSERT_EQ(chained, t->m_insert);
}

// ---------------------------------------------------------------------------
// Order and equality

TEST(KyrVltOrderedOSet, InsertionOrderSurvivesRemovalAndReinsertion)
{
    // Both ways of adding after a removal are covered. The table of 3 is full with the hole of 'b'
    // included, so 'd' forces a rebuild to 5 slots. 'b' then simply takes the next free slot and
    // comes last, not at its old place.
    IntSet s = Make({'a', 'b', 'c'});
    EXPECT_EQ(s.RemoveItem('b'), 1);
    EXPECT_EQ(s.RemoveItem('b'), 0);
    s.InsertItem('d');
    EXPECT_EQ(Values(s), (std::vector<int>{'a', 'c', 'd'}));
    s.InsertItem('b');
    EXPECT_EQ(Values(s), (std::vector<int>{'a', 'c', 'd', 'b'}));
    ExpectTableSound(s, IntMgr());
}

TEST(KyrVltOrderedOSet, EqualItemIsReturnedAndReplacedInPlace)
{
    KVSet s;
    EXPECT_EQ(s.InsertItem({1, 10}), nullptr);
    EXPECT_EQ(s.InsertItem({2, 20}), nullptr);
    const KV* stored = s.InsertItem({1, 11});
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->value, 10) << "insertion without replace keeps the stored value";
    const KV* replaced = s.ReplaceItem({1, 12});
    ASSERT_NE(replaced, nullptr);
    EXPECT_EQ(replaced->value, 12);
    // Only the key of the probe matters: the value 0 passed here plays no part in the search, and
    // the stored 12 comes back.
    EXPECT_EQ(s.LocateItem({1, 0})->value, 12);
    std::vector<int> keys;
    for (const KV& kv : s)
        keys.push_back(kv.key);
    EXPECT_EQ(keys, (std::vector<int>{1, 2})) << "replacing keeps the position";
    // The three-argument form: replace only when asked.
    EXPECT_EQ(s.InsertItem({2, 21}, 0)->value, 20);
    EXPECT_EQ(s.InsertItem({2, 22}, 1)->value, 22);
    s.RemoveAll();
}

TEST(KyrVltOrderedOSet, MapBaseIteratorYieldsKeysOrValues)
{
    KVSet s;
    s.InsertItem({1, 10});
    s.InsertItem({2, 20});
    s.InsertItem({3, 30});
    s.RemoveItem({2, 0});
    // One iterator class serves both views, because the offset is added to the slot's address: 0
    // lands on the key, 4 on the value. The hole left by key 2 must be skipped in both, giving 1,
    // 3 and 10, 30.
    for (uint64_t offset : {uint64_t{0}, CoupleMgr().ValueOffset()}) {
        KyrVltIter<int32_t> it(s.MapBaseIterator(CoupleMgr(), offset));
        EXPECT_EQ(it.Size(), 2);
        std::vector<int> got;
        while (const int32_t* p = it.Next())
            got.push_back(*p);
        EXPECT_EQ(got, offset == 0 ? (std::vector<int>{1, 3}) : (std::vector<int>{10, 30}));
    }
    KyrVltIter<int32_t> it(s.MapBaseIterator(CoupleMgr(), 4));
    // Moves the original past the first couple before cloning. The clone must start at the second
    // live item, value 30, and not at the beginning.
    it.Next();
    KyrVltIter<int32_t> clone(it.Get()->Clone());
    EXPECT_EQ(*clone.Next(), 30);
    EXPECT_EQ(clone.Next(), nullptr);
    KVSet empty;
    EXPECT_EQ(empty.MapBaseIterator(CoupleMgr(), 0), nullptr);
    s.RemoveAll();
}

TEST(KyrVltOrderedOSet, IsEqualIgnoresOrderAndChecksValues)
{
    IntSet a = Make({1, 2, 3}), b = Make({3, 1, 2}), c = Make({1, 2}), d = Make({1, 2, 4});
    EXPECT_EQ(a.IsEqual(b), 1);
    EXPECT_EQ(a.IsEqual(c), 0);
    EXPECT_EQ(a.IsEqual(d), 0);
    EXPECT_EQ(IntSet().IsEqual(IntSet()), 1);

    KVSet x, y;
    x.InsertItem({1, 10});
    y.InsertItem({1, 11});
    // The comparison answers 0 for equal, like memcmp. Without it the couples are matched by key
    // alone, which is why x and y count as equal with the values 10 and 11 until this function is
    // passed in.
    auto values = [](const KyrVltCollecManager&, const void* p, const void* q) {
        return static_cast<const KV*>(p)->value == static_cast<const KV*>(q)->value ? 0 : 1;
    };
    EXPECT_EQ(x.IsEqual(y), 1);
    EXPECT_EQ(x.IsEqual(y, values), 0);
    y.ReplaceItem({1, 10});
    EXPECT_EQ(x.IsEqual(y, values), 1);
    x.RemoveAll();
    y.RemoveAll();
}

// ---------------------------------------------------------------------------
// Capacities, index widths, shrinking and holes

TEST(KyrVltOrderedOSet, CapacityRounding)
{
    struct Row
    {
        // Apart from the 1, each rounded figure is the smallest prime not below n: 8 goes to 11,
        // 74 to 79. An n that is already prime, such as 3 or 13, stays as it is.
        uint64_t n, rounded;
    } rows[] = {{0, 1}, {1, 1}, {3, 3}, {4, 5}, {8, 11}, {13, 13}, {15, 17}, {32, 37}, {74, 79}, {158, 163}};
    for (const Row& r : rows)
        EXPECT_EQ(Table::RoundCapacity(r.n), r.rounded) << r.n;
    // A full table grows to the rounding of 1.4 times its capacity, or by one.
    EXPECT_EQ(Table::GrowCapacity(1), 2u);
    // For 1, the product 1.4 is cut to 1, which rounds to 1 and gains nothing, so the capacity
    // goes up by one to 2. For 2, 2.8 is cut to 2 and rounds to 3. For 3, 4.2 is cut to 4 and
    // rounds to 5.
    EXPECT_EQ(Table::GrowCapacity(2), 3u);
    EXPECT_EQ(Table::GrowCapacity(3), 5u);
}

TEST(KyrVltOrderedOSet, GrowthSeriesAndIndexWidths)
{
    // Capacity after each growth, the entry width that goes with it, and the
    // block size 16 + capacity x (width + 2 x entry).
    struct Row
    {
        // Each row follows from the one before by the 1.4 rule with the product cut, not rounded:
        // 17 gives 23.8, then 23, already prime, whereas 24 would have led to 29. Likewise 229
        // gives 320 and then 331, the first capacity here that one-byte entries cannot number.
        uint32_t capacity;
        unsigned int entry;
    } rows[] = {{3, 1},  {5, 1},  {7, 1},   {11, 1},  {17, 1},  {23, 1}, {37, 1},
                {53, 1}, {79, 1}, {113, 1}, {163, 1}, {229, 1}, {331, 4}};
    IntSet s;
    int inserted = 0;
    for (const Row& r : rows) {
        // The set is full to the brim here, or has no table on the first pass, so this single
        // insertion must trigger exactly one growth. The inner loop then fills the new table to
        // the last slot without another.
        s.InsertItem(inserted++);
        ASSERT_EQ(Capacity(s), r.capacity) << "after " << inserted << " items";
        EXPECT_EQ(s.GetTable()->EntryWidth(), r.entry);
        while (static_cast<uint32_t>(inserted) < r.capacity) {
            s.InsertItem(inserted++);
            ASSERT_EQ(Capacity(s), r.capacity) << "a table grows only when it is full";
        }
    }
    ExpectTableSound(s, IntMgr());
    std::vector<int> expected(inserted);
    for (int k = 0; k < inserted; ++k)
        expected[k] = k;
    EXPECT_EQ(Values(s), expected) << "rebuilds keep the order";

    // Each slot costs its item plus two entries, one for a bucket and one for a chain link.
    // Crossing from 255 to 256 with 4-byte items therefore takes the block from 1546 to 3088
    // bytes, as the entries alone go from 510 to 2048.
    EXPECT_EQ(Table::BlockSize(255, 4), 16u + 255 * 4 + 2 * 255 * 1);
    EXPECT_EQ(Table::BlockSize(256, 4), 16u + 256 * 4 + 2 * 256 * 4);
    EXPECT_EQ(Table::BlockSize(256, 3), 16u + 256 * 3 + 2 * 256 * 4);
}

TEST(KyrVltOrderedOSet, TablesAtTheIndexWidthBoundary)
{
    // Exact capacities on either side of the boundary, with items of an odd
    // width (the 4-byte entries are then unaligned), filled to the brim and
    // grown once.
    KyrVltBasicTypeManager odd(3);
    for (unsigned int capacity : {255u, 256u}) {
        // A capacity given to the constructor is taken as it is, without rounding: 256 is not
        // prime and would become 257 through Reserve. This makes it possible to stand exactly on
        // the boundary.
        KyrVltBaseOrderedOSet s(odd, capacity);
        ASSERT_EQ(Capacity(s), capacity);
        EXPECT_EQ(s.GetTable()->EntryWidth(), capacity < 256 ? 1u : 4u);
        // The low and high byte of k make the items distinct up to 65535, and the third byte is a
        // constant filler. The array is a temporary that lives until the end of the calling
        // expression, so the set must have taken its bytes by then.
        auto item = [](int k) {
            std::array<unsigned char, 3> b{static_cast<unsigned char>(k), static_cast<unsigned char>(k >> 8),
                                           7};
            return b;
        };
        for (unsigned int k = 0; k < capacity; ++k)
            ASSERT_EQ(s.InsertItem(odd, item(k).data()), nullptr);
        EXPECT_EQ(Capacity(s), capacity);
        ExpectTableSound(s, odd);
        s.InsertItem(odd, item(capacity).data());
        // Both start sizes meet in one capacity: 255 x 1.4 is 357, 256 x 1.4 is 358.4 cut to 358,
        // and the next prime for either is 359. For 255 the rebuild also has to widen the entries
        // from 1 to 4 bytes.
        EXPECT_EQ(Capacity(s), 359u);
        ExpectTableSound(s, odd);
        for (unsigned int k = 0; k <= capacity; ++k)
            ASSERT_NE(s.LocateItem(odd, item(k).data()), nullptr) << k;
        KyrVltIter<const unsigned char> it(s.ConstIterator(odd));
        for (unsigned int k = 0; k <= capacity; ++k) {
            const unsigned char* p = it.Next();
            ASSERT_NE(p, nullptr);
            ASSERT_EQ(p[0] | p[1] << 8, static_cast<int>(k));
        }
        s.RemoveAll(odd);
    }
}

TEST(KyrVltOrderedOSet, RemovalShrinksOnlyLargeSparseTables)
{
    struct Row
    {
        // The rows agree with this rule: a large table shrinks once twice the live items fall
        // below the capacity, to 1.1 times the live items, cut and not rounded to a prime. From
        // 113, 57 items stay (114), 56 give 61; from 61, 30 give 33; from 33, 16 give 17. Tables
        // of 19, 17 and 11 stay as they are until the last item goes.
        int start;           // items inserted 0..start-1
        uint32_t capacity;   // capacity before the first removal
        int remaining;       // items left after removing from the front
        uint32_t afterwards; // capacity then (0: no table)
    } rows[] = {
        {30, 37, 19, 37},   {30, 37, 18, 19},   {30, 37, 12, 19},    {30, 37, 11, 19},
        {30, 37, 1, 19},    {30, 37, 0, 0},     {100, 113, 57, 113}, {100, 113, 56, 61},
        {100, 113, 30, 33}, {100, 113, 16, 17}, {100, 113, 2, 17},   {11, 11, 1, 11},
    };
    for (const Row& r : rows) {
        IntSet s;
        for (int k = 0; k < r.start; ++k)
            s.InsertItem(k);
        ASSERT_EQ(Capacity(s), r.capacity);
        // Removing from the front leaves the holes at the start, so the top slot never comes down.
        // The shrinking seen here thus depends on the live count, not on the used end of the
        // table.
        for (int k = 0; k < r.start - r.remaining; ++k)
            ASSERT_EQ(s.RemoveItem(k), 1);
        EXPECT_EQ(Capacity(s), r.afterwards) << r.start << " down to " << r.remaining;
        std::vector<int> expected;
        for (int k = r.start - r.remaining; k < r.start; ++k)
            expected.push_back(k);
        EXPECT_EQ(Values(s), expected);
        ExpectTableSound(s, IntMgr());
    }
}

TEST(KyrVltOrderedOSet, RemovingTheLastItemReleasesTheTable)
{
    IntSet s = Make({5});
    EXPECT_EQ(s.RemoveItem(5), 1);
    EXPECT_EQ(s.GetTable(), nullptr);
    EXPECT_TRUE(s.IsEmpty());
    // An empty set has no table to iterate, so the iterator itself is null. Callers must be ready
    // for that; the typed wrapper accepts it.
    EXPECT_EQ(s.ConstIterator().Get(), nullptr);
    EXPECT_EQ(s.RemoveItem(5), 0);
}

TEST(KyrVltOrderedOSet, HolesStayInsideAndTrailingHolesAreGivenBack)
{
    IntSet s = Make({1, 2, 3, 4, 5});
    // The pointer may be kept across the removals because the set is the only owner, so nothing is
    // copied, and a capacity of 5 is too small to shrink. A rebuild would leave it dangling.
    const Table* t = s.GetTable();
    s.RemoveItem(3);
    EXPECT_EQ(t->m_top, 5u);
    EXPECT_EQ(t->m_insert, 4u);
    s.RemoveItem(5);
    EXPECT_EQ(t->m_top, 4u);
    // Slot 4 is freed and slot 3 is already a hole, so the top drops by two at once, from 4 to 2.
    // The next insertion can then use slot 3 again without breaking the order.
    s.RemoveItem(4);
    EXPECT_EQ(t->m_top, 2u) << "the hole of 3 is trailing now";
    s.InsertItem(6);
    EXPECT_EQ(t->m_top, 3u);
    EXPECT_EQ(s.GetTable(), t) << "no rebuild while there is room";
    EXPECT_EQ(Values(s), (std::vector<int>{1, 2, 6}));

    // A table full of slots, holes included, is rebuilt at the next insertion:
    // bigger, in order, without its holes.
    IntSet f = Make({1, 2, 3});
    f.RemoveItem(2);
    EXPECT_EQ(f.GetTable()->m_top, 3u);
    f.InsertItem(4);
    EXPECT_EQ(Capacity(f), 5u);
    EXPECT_EQ(f.GetTable()->m_top, 3u);
    EXPECT_EQ(Values(f), (std::vector<int>{1, 3, 4}));
    ExpectTableSound(f, IntMgr());
}

TEST(KyrVltOrderedOSet, PackAndReserve)
{
    // Pack: exactly the live items; the next insertion grows by the series.
    IntSet s;
    for (int k = 0; k < 11; ++k)
        s.InsertItem(k);
    // Takes out 0, 2, 4, 6, 8 and 10. The five odd values stay in a table of 11, sparse but below
    // the size at which removal shrinks by itself, so that Pack has something to do.
    for (int k = 0; k < 6; ++k)
        s.RemoveItem(k * 2);
    ASSERT_EQ(s.Size(), 5);
    ASSERT_EQ(Capacity(s), 11u);
    s.Pack();
    EXPECT_EQ(Capacity(s), 5u);
    EXPECT_EQ(Values(s), (std::vector<int>{1, 3, 5, 7, 9}));
    s.InsertItem(20);
    EXPECT_EQ(Capacity(s), 7u);

    // Reserve rounds, and may shrink an unshared table down to its items.
    IntSet r;
    r.Reserve(8);
    EXPECT_EQ(Capacity(r), 11u);
    r.InsertItem(1);
    r.InsertItem(2);
    r.InsertItem(3);
    r.Reserve(4);
    EXPECT_EQ(Capacity(r), 5u);
    // 1 rounds to 1, which cannot hold the three items, so the call changes nothing. The next call
    // asks for 2, which rounds to 3, just enough.
    r.Reserve(1);
    EXPECT_EQ(Capacity(r), 5u) << "an unshared table holding more items than asked stays";
    r.Reserve(2);
    EXPECT_EQ(Capacity(r), 3u) << "rounded to 3, which the 3 items do not exceed";
    EXPECT_EQ(Values(r), (std::vector<int>{1, 2, 3}));

    // A shared table is rebuilt for max(items, n), the copy keeping its own.
    IntSet big;
    for (int k = 0; k < 7; ++k)
        big.InsertItem(k);
    // The 7 items fill a table of 7, so this call widens it to 11. Once the table is shared,
    // Reserve(2) builds a new one for max(7, 2) = 7. Unshared, the same call would have kept the
    // 11, since 2 rounds to 3 and is too small.
    big.Reserve(11);
    IntSet copy(big);
    big.Reserve(2);
    EXPECT_EQ(Capacity(big), 7u);
    EXPECT_EQ(Capacity(copy), 11u);

    // Reserve (0) on a table without live items gives capacity 1, which then
    // grows by one slot at a time until the series takes over.
    IntSet e(5);
    ASSERT_EQ(Capacity(e), 5u);
    e.Reserve(0);
    EXPECT_EQ(Capacity(e), 1u);
    // The first item fits the single slot, the second and third each add one slot, and the fourth
    // finds a full table of 3, for which 1.4 times the capacity finally gives more than one step:
    // 5.
    const uint32_t after[] = {1, 2, 3, 5};
    for (int k = 0; k < 4; ++k) {
        e.InsertItem(k);
        EXPECT_EQ(Capacity(e), after[k]);
    }

    // Pack releases a table without live items and leaves no table alone.
    IntSet p(7);
    p.Pack();
    EXPECT_EQ(p.GetTable(), nullptr);
    p.Pack();
    EXPECT_EQ(p.GetTable(), nullptr);
    EXPECT_EQ(IntSet(0).GetTable(), nullptr);
}

// ---------------------------------------------------------------------------
// Sharing, copy on write, iterators

TEST(KyrVltOrderedOSet, CopiesShareUntilOneIsWritten)
{
    IntSet a = Make({1, 2, 3});
    IntSet b(a);
    ASSERT_EQ(a.GetTable(), b.GetTable());
    EXPECT_EQ(a.GetTable()->RefCount(), 2u);
    b.InsertItem(4);
    EXPECT_NE(a.GetTable(), b.GetTable());
    EXPECT_EQ(Values(a), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(Values(b), (std::vector<int>{1, 2, 3, 4}));

    // Each kind of write copies first.
    struct Write
    {
        // The names only label failures. Each entry touches the item 2 or no item at all, and the
        // write through the pointer stores the value already there, so the item stays in the
        // bucket that its hash selects.
        const char* name;
        void (*apply)(IntSet&);
    } writes[] = {
        {"remove", [](IntSet& s) { s.RemoveItem(2); }},
        {"replace", [](IntSet& s) { s.ReplaceItem(2); }},
        {"locate for write", [](IntSet& s) { *s.LocateItemForWrite(2) = 2; }},
        {"isolate", [](IntSet& s) { EXPECT_EQ(s.Isolate(), 1); }},
    };
    for (const Write& w : writes) {
        // Built afresh in each pass and destroyed at its end, so the count on the table of a
        // starts at 2 every time. A count of 1 after the write shows that c has let go of the
        // shared table.
        IntSet c(a);
        w.apply(c);
        EXPECT_NE(c.GetTable(), a.GetTable()) << w.name;
        EXPECT_EQ(a.GetTable()->RefCount(), 1u) << w.name;
        EXPECT_EQ(Values(a), (std::vector<int>{1, 2, 3})) << w.name;
        EXPECT_EQ(Capacity(c), Capacity(a)) << w.name;
    }
    EXPECT_EQ(a.Isolate(), 0) << "nothing to copy";
    EXPECT_EQ(IntSet().Isolate(), 0);

    // Reading does not copy; assigning a set to itself changes nothing.
    IntSet d(a);
    EXPECT_NE(d.LocateItem(1), nullptr);
    d = d;
    // Both sets already share one table. The count must stay at 2: taking a second reference
    // without dropping the old one would keep the table alive for good.
    d.CopySet(a);
    EXPECT_EQ(d.GetTable(), a.GetTable());
    EXPECT_EQ(a.GetTable()->RefCount(), 2u);
}

TEST(KyrVltOrderedOSet, IteratorsKeepTheTableTheyStartedOn)
{
    IntSet s = Make({1, 2, 3});
    struct Change
    {
        const char* name;
        void (*apply)(IntSet&);
        std::vector<int> after;
    } changes[] = {
        {"replace", [](IntSet& x) { x.ReplaceItem(2); }, {1, 2, 3}},
        {"remove", [](IntSet& x) { x.RemoveItem(2); }, {1, 3}},
        {"insert", [](IntSet& x) { x.InsertItem(4); }, {1, 2, 3, 4}},
        {"remove all", [](IntSet& x) { x.RemoveAll(); }, {}},
    };
    for (const Change& c : changes) {
        // The original s, this copy and the iterator all refer to one table, so each change has to
        // leave it alone, and s is intact for the next row.
        IntSet x(s);
        KyrVltIter<const int> it = x.ConstIterator();
        EXPECT_EQ(*it.Next(), 1);
        const Table* before = x.GetTable();
        c.apply(x);
        EXPECT_TRUE(x.GetTable() != before || c.after.empty()) << c.name;
        EXPECT_EQ(Values(x), c.after) << c.name;
        // The size is that of the table the iterator started on. It neither follows the change
        // made to x nor goes down as items are read.
        EXPECT_EQ(it.Size(), 3) << c.name;
        KyrVltIter<const int> clone(it.Get()->Clone());
        EXPECT_EQ(*it.Next(), 2) << c.name;
        EXPECT_EQ(*it.Next(), 3) << c.name;
        EXPECT_EQ(it.Next(), nullptr) << c.name;
        EXPECT_EQ(*clone.Next(), 2) << c.name << ": a clone goes on from the same place";
    }
}

TEST(KyrVltOrderedOSet, AnIteratorHoldingTheLastReferenceDestroysTheItems)
{
    TrackedManager& tm = kyrtest::tracked_manager();
    // The manager is shared with other tests, so its counter is compared with its value at the
    // start and not with zero.
    const int64_t live = tm.live();
    KyrVltBaseOrderedOSet s;
    alignas(16) unsigned char item[16];
    for (int k = 0; k < 4; ++k) {
        // The set stores its own copy, so the scratch item must be destroyed after each insertion.
        // What remains live is one object per stored item, which makes the count of live + 4 below
        // exact.
        tm.Construct(item, k);
        s.InsertItem(tm, item);
        tm.UnsetVect(item, 1);
    }
    KyrVltBaseIter* it = s.ConstIterator(tm);
    s.RemoveAll(tm);
    EXPECT_EQ(tm.live(), live + 4) << "the iterator still holds them";
    EXPECT_EQ(tm.ValueOf(it->Next()), 0);
    // The base iterator comes as a plain pointer that owns one reference. This call gives it back,
    // and with it the last hold on the table, so the iterator has to destroy the four items using
    // the manager it was made with.
    it->Release();
    EXPECT_EQ(tm.live(), live);
    EXPECT_TRUE(tm.clean());
}

TEST(KyrVltOrderedOSet, CopyIterAndInsertItems)
{
    IntSet src = Make({1, 2, 3, 4, 5});
    IntSet s;
    s.CopyIter(src.ConstIterator());
    EXPECT_EQ(Capacity(s), 5u) << "capacity of the iterator's size";
    EXPECT_EQ(Values(s), (std::vector<int>{1, 2, 3, 4, 5}));
    s.CopyIter(KyrVltBaseIterVar());
    EXPECT_EQ(s.GetTable(), nullptr);

    // The own items through the own iterator: the iterator keeps the old table.
    IntSet self = Make({7, 8});
    // The iterator takes its reference before the set drops the table, so the source items outlive
    // the replacement. The new table is sized by the iterator, 2, without rounding; the old one
    // had 3 slots.
    self.CopyIter(self.ConstIterator());
    EXPECT_EQ(Values(self), (std::vector<int>{7, 8}));
    EXPECT_EQ(Capacity(self), 2u);

    // InsertItems makes room for both first when the iterator is the bigger.
    IntSet t = Make({9, 1});
    // The answer counts the items really added: 1 is already there, so four of the five go in.
    // Room is made for 2 + 5 = 7 before any duplicate is known, and the order of the items already
    // present is kept.
    EXPECT_EQ(t.InsertItems(src.ConstIterator()), 4);
    EXPECT_EQ(Capacity(t), 7u);
    EXPECT_EQ(Values(t), (std::vector<int>{9, 1, 2, 3, 4, 5}));
    EXPECT_EQ(t.InsertItems(KyrVltBaseIterVar()), 0);
    EXPECT_EQ(t.InsertItems(t.ConstIterator()), 0);
}

// ---------------------------------------------------------------------------
// Sets as items of other containers

TEST(KyrVltOrderedOSet, SetsAsItemsShareTheirTables)
{
    TrackedManager& tm = kyrtest::tracked_manager();
    const int64_t live = tm.live();
    const KyrVltOrderedOSetCollecManager mgr(&kyrtest::TrackedManagerLocator);
    EXPECT_EQ(mgr.SizeOf(), 8u);
    EXPECT_EQ(mgr.ManagedMoves(), 0u);

    // Four set words in raw memory, made and destroyed by the manager.
    alignas(8) unsigned char words[4 * 8];
    // A nonzero pattern shows whether InitVect really writes the null table pointers. Zeroed
    // memory would look like empty sets without any work.
    std::memset(words, 0xAB, sizeof words);
    mgr.InitVect(words, 4);
    KyrVltBaseOrderedOSet* run = reinterpret_cast<KyrVltBaseOrderedOSet*>(words);
    for (int s = 0; s < 4; ++s)
        EXPECT_EQ(run[s].GetTable(), nullptr) << "the default is the empty set";
    alignas(16) unsigned char item[16];
    // Gives run[0] one item, run[1] two (10, 11) and run[2] three (20, 21, 22). run[3] stays
    // empty, so that the shifted assignment below also overwrites an empty set.
    for (int s = 0; s < 3; ++s)
        for (int k = 0; k <= s; ++k) {
            tm.Construct(item, 10 * s + k);
            run[s].InsertItem(tm, item);
            tm.UnsetVect(item, 1);
        }
    const Table* tables[3] = {run[0].GetTable(), run[1].GetTable(), run[2].GetTable()};

    // Copies share.
    alignas(8) unsigned char copies[3 * 8];
    mgr.InitVect(copies, run, 3);
    for (int s = 0; s < 3; ++s)
        EXPECT_EQ(tables[s]->RefCount(), 2u);
    // Overlapping assignment, shifted by one both ways.
    mgr.SetVect(&run[1], &run[0], 3); // run = {0, 0, 1, 2}
    EXPECT_EQ(run[1].GetTable(), tables[0]);
    EXPECT_EQ(run[3].GetTable(), tables[2]);
    // The two shifts need opposite copying directions: upwards the last word must go first,
    // downwards the first. A wrong direction would smear one table over the run. Afterwards
    // tables[2] is held by run[2], run[3] and copies[2], hence the count of 3.
    mgr.SetVect(&run[0], &run[1], 3); // run = {0, 1, 2, 2}
    EXPECT_EQ(run[1].GetTable(), tables[1]);
    EXPECT_EQ(run[2].GetTable(), tables[2]);
    EXPECT_EQ(tables[2]->RefCount(), 3u);
    // The sets live in raw byte arrays, so no destructor will run for them. Without these two
    // calls the references, and with them the tracked items, would remain.
    mgr.UnsetVect(run, 4);
    mgr.UnsetVect(copies, 3);
    EXPECT_EQ(tm.live(), live);
    EXPECT_TRUE(tm.clean());
}

TEST(KyrVltOrderedOSet, UnicodeStringSetsInArrays)
{
    using Set = KyrVltOrderedOSet<KyrUnicodeString>;
    const KyrVltCollecManager& mgr = KyrVltDefaultCollecManager<Set>::manager();
    EXPECT_EQ(mgr.SizeOf(), 8u);
    Set s;
    s.InsertItem(KyrUnicodeString("alpha"));
    s.InsertItem(KyrUnicodeString("beta"));
    EXPECT_NE(s.InsertItem(KyrUnicodeString("alpha")), nullptr);
    {
        // The inner scope ends the array before the last count is read. Inside it the table has
        // three holders, s and two elements; after the removal two; after the scope s alone.
        KyrVltArray<Set> a;
        a.Append(s);
        a.Append(s);
        EXPECT_EQ(a[1].GetTable(), s.GetTable());
        EXPECT_EQ(s.GetTable()->RefCount(), 3u);
        a.Remove(1);
        EXPECT_EQ(s.GetTable()->RefCount(), 2u);
    }
    EXPECT_EQ(s.GetTable()->RefCount(), 1u);
    std::vector<std::string> texts;
    for (const KyrUnicodeString& u : s)
        texts.push_back(u.ConvertToChar());
    EXPECT_EQ(texts, (std::vector<std::string>{"alpha", "beta"}));
}

// ---------------------------------------------------------------------------
// Broken invariants

TEST(KyrVltOrderedOSetDeathTest, BrokenInvariants)
{
    // In this style the child process runs the test again from the start instead of carrying on
    // from a fork, which suits a program that also has tests with threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The base set does not know its manager, so its destructor cannot destroy items and insists
    // on an empty set. That is why the other tests call RemoveAll with the manager on each base
    // set before it goes out of scope.
    EXPECT_DEATH(
        {
            KyrVltBaseOrderedOSet s;
            int v = 1;
            s.InsertItem(IntMgr(), &v);
        },
        "KyrVltKernel.m/src/KyrVltOrderedOSet\\(392\\): AssertionFailed:m_datas == NULL");
    IntSet s = Make({1});
    EXPECT_DEATH(s.LocateByHashKey(IntMgr(), 1), "KyrVltOrderedOSet\\(486\\): AssertionFailed:0");
    EXPECT_DEATH(s.MapIterator(IntMgr()), "KyrVltOrderedOSet\\(488\\): AssertionFailed:0");
    EXPECT_DEATH(s.OSetBaseIterator(IntMgr()), "KyrVltOrderedOSet\\(537\\): AssertionFailed:0");
    EXPECT_DEATH(KyrVltDefaultCollecManager<KyrVltOrderedOSet<KyrUnicodeString>>::manager().Hash(&s),
                 "AssertionFailed:0");
}

TEST(KyrVltOrderedOSet, UnsupportedOperationsReportAndAnswerNull)
{
    // Must be in place before the calls. The failures are then recorded instead of ending the
    // process, so each call goes on to return null, and the records appear in the order of the
    // calls.
    kyrtest::RecordingHandlers handlers;
    IntSet s = Make({1});
    EXPECT_EQ(s.LocateByHashKey(IntMgr(), 1), nullptr);
    EXPECT_EQ(s.MapIterator(IntMgr()), nullptr);
    EXPECT_EQ(s.OSetBaseIterator(IntMgr()), nullptr);
    ASSERT_EQ(handlers.fatal().size(), 3u);
    EXPECT_EQ(handlers.fatal()[0].message, "AssertionFailed:0");
    EXPECT_EQ(handlers.fatal()[0].line, 486);
}

// ---------------------------------------------------------------------------
// Random sequences against a reference

// How the random tests build and read items of one manager.
struct Kind
{
    const char* name;
    const KyrVltCollecManager& (*mgr)();
    TrackedManager* tracked; // items count their lives
    bool couple;             // (key, value) couples; otherwise the value is the key
};

// Only five hash values are possible, so with keys up to 699 about 140 keys can share one. This
// makes long chains, with removals in the middle, for items whose construction and destruction are
// counted.
class CollidingTracked : public TrackedManager
{
public:
    unsigned int Hash(const void* item) const override
    {
        return static_cast<unsigned int>(ValueOf(item)) % 5;
    }
};
CollidingTracked& colliding_tracked()
{
    static CollidingTracked* m = new CollidingTracked;
    return *m;
}
const KyrVltCollecManager& CollidingTrackedLocator()
{
    return colliding_tracked();
}
const KyrVltCollecManager& ConstantHashLocator()
{
    static kyrtest::CollidingManager* m = new kyrtest::CollidingManager(nullptr, 7);
    return *m;
}
// Three hash values only: 1, 4 and 7, for example, all share the hash 1. The couple manager below
// reuses it for its keys, so couples collide in the same way.
const KyrVltCollecManager& ModHashLocator()
{
    static kyrtest::CollidingManager* m =
        new kyrtest::CollidingManager([](int32_t v) { return static_cast<unsigned int>(v) % 3; });
    return *m;
}
const KyrVltCollecManager& CollidingCoupleLocator()
{
    static const KyrVltCoupleCollecManager* m =
        new KyrVltCoupleCollecManager(ModHashLocator(), IntMgr(), 4, 8);
    return *m;
}

// The managers are held as functions and looked up when a test runs, while the tracked pointers
// are fetched as this table is initialized. colliding_tracked() builds its object on the first
// call, so that is possible at this early point.
const Kind kKinds[] = {
    {"int", &IntMgr, nullptr, false},
    {"constant_hash", &ConstantHashLocator, nullptr, false},
    {"hash_mod_3", &ModHashLocator, nullptr, false},
    {"couple", &CoupleLocator, nullptr, true},
    {"colliding_couple", &CollidingCoupleLocator, nullptr, true},
    {"tracked", &kyrtest::TrackedManagerLocator, &kyrtest::tracked_manager(), false},
    {"tracked_managed_moves", &kyrtest::TrackedMovesManagerLocator, &kyrtest::tracked_moves_manager(), false},
    {"tracked_colliding", &CollidingTrackedLocator, &colliding_tracked(), false},
};

// One item in scratch memory, destroyed with its scope.
class Scratch
{
public:
    // Plain items always get both halves, key at byte 0 and value at byte 4, the layout of a
    // couple. A manager of single ints reads only the first. Tracked items are built by their
    // manager and ignore the value.
    Scratch(const Kind& kind, int key, int value) : m_kind(kind)
    {
        if (kind.tracked) {
            kind.tracked->Construct(m_bytes, key);
        } else {
            std::memcpy(m_bytes, &key, 4);
            std::memcpy(m_bytes + 4, &value, 4);
        }
    }
    ~Scratch()
    {
        if (m_kind.tracked) m_kind.tracked->UnsetVect(m_bytes, 1);
    }
    const void* get() const { return m_bytes; }

private:
    const Kind& m_kind;
    alignas(16) unsigned char m_bytes[16];
};

int KeyOf(const Kind& kind, const void* item)
{
    if (kind.tracked) return kind.tracked->ValueOf(item);
    int k;
    std::memcpy(&k, item, 4);
    return k;
}
// For kinds without a separate value the key is returned. The random test sets value to key for
// those kinds, so one comparison works for both.
int ValueOf(const Kind& kind, const void* item)
{
    if (!kind.couple) return KeyOf(kind, item);
    int v;
    std::memcpy(&v, static_cast<const char*>(item) + 4, 4);
    return v;
}

// The reference: keys in insertion order, and each key's value.
struct Model
{
    std::vector<int> keys;
    std::unordered_map<int, int> values;

    bool Has(int k) const { return values.count(k) != 0; }
    void Append(int k, int v)
    {
        keys.push_back(k);
        values[k] = v;
    }
    // The key must be present: erasing the end iterator that a failed search returns is undefined.
    // The callers ask Has first.
    void Erase(int k)
    {
        keys.erase(std::find(keys.begin(), keys.end(), k));
        values.erase(k);
    }
};

// Walks set and reference in step, so a wrong order shows at the first item that differs. The last
// read must give null, which catches an iterator that runs past the live items. It reads only and
// may be called between any two writes.
void ExpectMatches(const Kind& kind, const KyrVltBaseOrderedOSet& s, const Model& model, const char* step)
{
    const KyrVltCollecManager& m = kind.mgr();
    ASSERT_EQ(s.Size(), static_cast<int>(model.keys.size())) << step;
    KyrVltBaseIterVar it(s.ConstIterator(m));
    for (int k : model.keys) {
        const void* p = it.nextItem();
        ASSERT_NE(p, nullptr) << step;
        ASSERT_EQ(KeyOf(kind, p), k) << step;
        ASSERT_EQ(ValueOf(kind, p), model.values.at(k)) << step;
    }
    ASSERT_EQ(it.nextItem(), nullptr) << step;
    ASSERT_NO_FATAL_FAILURE(ExpectTableSound(s, m)) << step;
}

class OrderedOSetModel : public ::testing::TestWithParam<Kind>
{
};

TEST_P(OrderedOSetModel, RandomSequencesMatchTheReference)
{
    const Kind& kind = GetParam();
    const KyrVltCollecManager& m = kind.mgr();
    const int64_t live = kind.tracked ? kind.tracked->live() : 0;
    // The generator's output for a given seed is fixed by the C++ standard, and it is reduced with
    // plain remainders, so a failure reported with seed and step can be repeated on another
    // platform.
    for (unsigned int seed : {1u, 2u, 3u}) {
        std::mt19937 rng(seed);
        constexpr int kSets = 3;
        KyrVltBaseOrderedOSet sets[kSets];
        Model models[kSets];
        // An iterator kept across writes, with what it must still yield.
        KyrVltBaseIterVar held;
        std::vector<int> heldKeys;

        // Phases: small keys and churn; growth past the index width; removal.
        struct Phase
        {
            // The weights divide the range of op, with six further values for the other actions.
            // In the first phase op runs from 0 to 12: 0 to 3 insert, 4 to 6 remove, 7 to 12 pick
            // a case of the switch. In the last phase only 0 inserts and 1 to 8 remove.
            int steps, keyRange, insertWeight, removeWeight;
        } phases[] = {{1500, 40, 4, 3}, {1500, 700, 8, 1}, {1500, 700, 1, 8}};
        for (const Phase& phase : phases) {
            for (int step = 0; step < phase.steps; ++step) {
                const int i = static_cast<int>(rng() % kSets);
                KyrVltBaseOrderedOSet& s = sets[i];
                Model& model = models[i];
                const int key = static_cast<int>(rng() % phase.keyRange);
                const int value = kind.couple ? static_cast<int>(rng() % 1000) : key;
                const int op = static_cast<int>(rng() % (phase.insertWeight + phase.removeWeight + 6));
                std::string what;
                if (op < phase.insertWeight) {
                    what = "insert";
                    Scratch item(kind, key, value);
                    const void* stored = s.InsertItem(m, item.get());
                    if (model.Has(key)) {
                        ASSERT_NE(stored, nullptr);
                        // Insertion without replace must leave the stored couple alone, so the
                        // value is compared with the reference's old one and the reference is not
                        // updated.
                        ASSERT_EQ(ValueOf(kind, stored), model.values[key]);
                    } else {
                        ASSERT_EQ(stored, nullptr);
                        model.Append(key, value);
                    }
                } else if (op < phase.insertWeight + phase.removeWeight) {
                    what = "remove";
                    Scratch item(kind, key, 0);
                    ASSERT_EQ(s.RemoveItem(m, item.get()), model.Has(key) ? 1 : 0);
                    if (model.Has(key)) model.Erase(key);
                } else {
                    switch (op - phase.insertWeight - phase.removeWeight) {
                    case 0: {
                        what = "locate";
                        Scratch item(kind, key, 0);
                        const void* found = s.LocateItem(m, item.get());
                        ASSERT_EQ(found != nullptr, model.Has(key));
                        if (found) {
                            ASSERT_EQ(ValueOf(kind, found), model.values[key]);
                        }
                        break;
                    }
                    case 1: {
                        what = "replace";
                        Scratch item(kind, key, value);
                        const void* stored = s.ReplaceItem(m, item.get());
                        ASSERT_EQ(stored != nullptr, model.Has(key));
                        if (model.Has(key))
                            model.values[key] = value;
                        else
                            model.Append(key, value);
                        break;
                    }
                    case 2: {
                        what = "copy";
                        // j may equal i, so copying a set onto itself is covered as well.
                        const int j = static_cast<int>(rng() % kSets);
                        sets[j].CopySet(m, s);
                        models[j] = model;
                        break;
                    }
                    case 3: {
                        what = "write after copy";
                        // Through a copy that lives for this step only.
                        KyrVltBaseOrderedOSet copy;
                        copy.CopySet(m, s);
                        Scratch item(kind, key, value);
                        // If the key is new, the insertion makes the private copy; if it is
                        // already there, the removal does. Either way s must not change, which the
                        // check after the step confirms.
                        copy.InsertItem(m, item.get());
                        copy.RemoveItem(m, item.get());
                        copy.RemoveAll(m);
                        break;
                    }
                    case 4: {
                        what = "table management";
                        switch (rng() % 5) {
                        case 0:
                            s.Pack(m);
                            break;
                        case 1:
                            // Asks for 0 to 299 slots, so the request is often below the item
                            // count and may lie on either side of the capacity at which the
                            // entries widen.
                            s.Reserve(m, rng() % 300);
                            break;
                        case 2:
                            s.Isolate(m);
                            break;
                        case 3:
                            // Only the value of a couple may be written in place. In the other
                            // kinds the value is the key, and changing it would leave the item in
                            // a bucket that its new hash does not select.
                            if (kind.couple && model.Has(key)) {
                                Scratch item(kind, key, 0);
                                void* p = s.LocateItemForWrite(m, item.get());
                                ASSERT_NE(p, nullptr);
                                std::memcpy(static_cast<char*>(p) + 4, &value, 4);
                                model.values[key] = value;
                            }
                            break;
                        default:
                            s.CopyIter(m, KyrVltBaseIterVar(s.ConstIterator(m)));
                            break;
                        }
                        break;
                    }
                    default: {
                        what = "iterator";
                        if (!held.IsEmpty()) {
                            // heldKeys is the order at the moment the iterator was taken. Any of
                            // the three sets may have been changed, shrunk or replaced since, and
                            // the iterator must still give exactly those keys.
                            for (int k : heldKeys) {
                                const void* p = held.nextItem();
                                ASSERT_NE(p, nullptr);
                                ASSERT_EQ(KeyOf(kind, p), k);
                            }
                            ASSERT_EQ(held.nextItem(), nullptr);
                        }
                        // ConstIterator hands over a reference that the caller owns, so it is
                        // taken without adding another. For an empty set it is null, heldKeys is
                        // empty too, and the next visit has nothing to compare.
                        held.Steal(s.ConstIterator(m));
                        heldKeys = model.keys;
                        break;
                    }
                    }
                }
                // Full checks cost a walk of the set: every step while it is
                // small, every eighth step once it is large.
                if (model.keys.size() < 64 || step % 8 == 0) {
                    ASSERT_NO_FATAL_FAILURE(ExpectMatches(kind, s, model, what.c_str()))
                        << kind.name << " seed " << seed << " step " << step;
                }
            }
        }
        for (int i = 0; i < kSets; ++i) {
            ASSERT_NO_FATAL_FAILURE(ExpectMatches(kind, sets[i], models[i], "end"));
            sets[i].RemoveAll(m);
        }
        // The iterator may be the last holder of an old table. It has to go before the live count
        // is compared, or that table's items would still be counted.
        held.Steal(nullptr);
    }
    if (kind.tracked) {
        EXPECT_EQ(kind.tracked->live(), live) << "every item is destroyed once";
        EXPECT_TRUE(kind.tracked->clean());
    }
}

INSTANTIATE_TEST_SUITE_P(Managers, OrderedOSetModel, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// Threads

TEST(KyrVltOrderedOSet, CopiesAreReadOnSeveralThreadsWhileAnotherIsWritten)
{
    TrackedManager& tm = kyrtest::tracked_manager();
    const int64_t live = tm.live();
    // More than 255 items, so the shared table has 4-byte entries.
    constexpr int kItems = 300;
    KyrVltBaseOrderedOSet base;
    alignas(16) unsigned char item[16];
    for (int k = 0; k < kItems; ++k) {
        tm.Construct(item, k);
        base.InsertItem(tm, item);
        tm.UnsetVect(item, 1);
    }
    KyrVltBaseOrderedOSet readers[3], writer;
    for (auto& r : readers)
        r.CopySet(tm, base);
    writer.CopySet(tm, base);

    std::atomic<int> faults{0};
    std::atomic<int> reading{3};
    std::vector<std::thread> threads;
    // r is itself a reference to an element of readers, so capturing it by reference binds to that
    // element and stays valid after the loop moves on. The sets must outlive the threads, which
    // the joins below ensure.
    for (auto& r : readers)
        threads.emplace_back([&tm, &r, &faults, &reading] {
            alignas(16) unsigned char probe[16];
            for (int round = 0; round < 30; ++round) {
                // A fresh copy in each round makes the threads raise and lower the same reference
                // count at the same time, while the iterator takes a further reference.
                KyrVltBaseOrderedOSet mine;
                mine.CopySet(tm, r);
                KyrVltBaseIterVar it(mine.ConstIterator(tm));
                for (int k = 0; k < kItems; ++k) {
                    const void* p = it.nextItem();
                    // Failures are only counted here and checked after the joins, since a fatal
                    // assertion on a thread would merely leave that thread's function.
                    if (p == nullptr || tm.ValueOf(p) != k) ++faults;
                    tm.Construct(probe, k);
                    if (r.LocateItem(tm, probe) == nullptr) ++faults;
                    tm.UnsetVect(probe, 1);
                }
                mine.RemoveAll(tm);
            }
            --reading;
        });
    // The writer goes on until every reader is done.
    threads.emplace_back([&tm, &writer, &reading] {
        alignas(16) unsigned char w[16];
        // Runs at least 30 rounds and then as long as a reader is active, so that reading always
        // overlaps with writing.
        for (int round = 0; round < 30 || reading.load() > 0; ++round) {
            for (int k = 0; k < kItems; k += 3) {
                // Each round replaces the items the previous one put in.
                tm.Construct(w, round == 0 ? k : round * kItems + k);
                writer.RemoveItem(tm, w);
                tm.UnsetVect(w, 1);
                tm.Construct(w, (round + 1) * kItems + k);
                writer.InsertItem(tm, w);
                tm.UnsetVect(w, 1);
            }
            KyrVltBaseOrderedOSet again;
            again.CopySet(tm, writer);
            again.RemoveAll(tm);
        }
    });
    // Drops the main thread's reference while the others are at work. The table must live on
    // through the readers' copies.
    base.RemoveAll(tm);
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(faults.load(), 0);
    // Reading, locating and copying must not have split the readers' table, while the writer's
    // first removal must have given it one of its own.
    EXPECT_EQ(readers[0].GetTable(), readers[1].GetTable());
    EXPECT_NE(writer.GetTable(), readers[0].GetTable());
    EXPECT_EQ(writer.Size(), kItems);
    for (auto& r : readers)
        r.RemoveAll(tm);
    writer.RemoveAll(tm);
    EXPECT_EQ(tm.live(), live);
    EXPECT_TRUE(tm.clean());
}

} // namespace
