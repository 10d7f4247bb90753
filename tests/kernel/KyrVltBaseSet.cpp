// Hash sets: the four forms of the tagged set, the table's growth and shrink
// thresholds, copy on write, iteration, hash-key lookups, the big set, the set
// managers, a model-based random test and sharing across threads.
#include "KyrVltBaseSet.h"

#include "KyrCollidingWordManager.h"
#include "KyrPoolCounters.h"
#include "KyrTestSupport.h"
#include "KyrVltBaseTuple.h"
#include "KyrVltManagers.h"
#include "KyrVltSet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace {

using kyrtest::CollidingComManager;
using kyrtest::CollidingWordManager;
using kyrtest::CountingUnknown;

// Item i as an aligned word (never null, lowest bits clear).
void* W(uint64_t i)
{
    // The shift keeps the low four bits clear, because the set uses low bits of its word as a tag.
    // W(1) is 0x10. Indices start at 1, since W(0) would be null, which a set refuses as an item.
    // The words point at nothing, so they suit managers that treat items as plain values.
    return reinterpret_cast<void*>(static_cast<uintptr_t>(i) << 4);
}

// Hash of an item: its index, so a test places items in chosen buckets.
unsigned int HashIndex(uint64_t w)
{
    // Undoes the shift of W, so W(16) hashes to 16 and lands in bucket 16 % 11 = 5 of an 11-bucket
    // table.
    return static_cast<unsigned int>(w >> 4);
}

// Items whose key is word >> 8: items of one key are equal but tell apart by
// their low bits, so that a replacement is visible.
class KeyedWordManager : public KyrVltPtrManager
{
public:
    // Hash and Compare receive the address where an item is stored, not the item itself, so Key
    // loads the word first.
    unsigned int Hash(const void* item) const override { return static_cast<unsigned int>(Key(item)); }
    int Compare(const void* a, const void* b) const override
    {
        const uint64_t x = Key(a), y = Key(b);
        // Gives -1, 0 or 1. Returning the difference of two 64-bit keys as an int could lose its
        // sign or turn to 0.
        return (x > y) - (x < y);
    }
    static void* Make(uint64_t key, uint64_t variant)
    {
        // Make(3, 1) is 0x310: key 3 above bit 8 and variant 1 in bits 4 to 7. A variant must stay
        // below 16 or it would run into the key, and the low four bits stay clear for the set's
        // tag.
        return reinterpret_cast<void*>(static_cast<uintptr_t>(key << 8 | variant << 4));
    }

private:
    static uint64_t Key(const void* item) { return CollidingWordManager::Load(item) >> 8; }
};

// Every item of a set, through its iterator.
std::multiset<void*> Items(const KyrVltBaseSet& set, const KyrVltCollecManager& m)
{
    // A multiset, so an item that the iterator delivers twice shows up as a difference. An empty
    // set has a null iterator, which simply yields no items.
    std::multiset<void*> out;
    KyrVltBaseIterVar it(set.Iterator(m));
    for (void* p; (p = it.nextItem()) != nullptr;)
        out.insert(p);
    return out;
}

// Takes over the iterator and destroys it at the end. Unlike Items it keeps the order, which
// matters for the couple form, where items come in slot order.
std::vector<void*> Drain(KyrVltBaseIter* iter)
{
    std::vector<void*> out;
    KyrVltBaseIterVar it(iter);
    for (void* p; (p = it.nextItem()) != nullptr;)
        out.push_back(p);
    return out;
}

// Returns 0 while the set is empty, a single or a couple, since these forms have no table.
unsigned int Buckets(const KyrVltBaseSet& set)
{
    const KyrVltBaseSetInternal* t = set.GetTable();
    return t ? t->BucketCount() : 0;
}

TEST(HashSetTable, BucketCountRounding)
{
    const struct
    {
        unsigned int hint, buckets;
    } cases[] = {{0, 1},   {1, 1},   {2, 3},     {3, 3},       {8, 11},
                 {9, 11},  {13, 13}, {15, 17},   {30, 31},     {37, 37},
                 {41, 41}, {49, 53}, {121, 127}, {1369, 1373}, {0xFFFFFFFFu, 0x7FFFFFFFu}};
    // Apart from 1, the expected counts are odd primes. The hints 9, 49, 121 and 1369 are squares
    // of primes, which a divisor search ending just below the root would wrongly accept. The
    // largest hint is capped at 0x7FFFFFFF.
    for (const auto& c : cases)
        EXPECT_EQ(KyrVltBaseSetInternal::RoundBucketCount(c.hint), c.buckets) << "hint " << c.hint;
}

// The growth and shrink thresholds: items 1..inserted (hashed by the row's
// function) go into a set made with the hint, then items are removed from
// the last one down to `remaining`, or one absent item when remaining < 0.
TEST(HashSetTable, GrowthAndShrinkThresholds)
{
    static auto byIndex = [](uint64_t w) { return HashIndex(w); };
    static auto tenThenEleven = [](uint64_t w) {
        // Spreads 14 items over buckets 0 to 9, items 10 to 14 being collisions, and keeps bucket
        // 10 free. It separates the two conditions for growth: enough items and a bucket already
        // in use.
        const unsigned int i = HashIndex(w);
        return i <= 14 ? i % 10 : 10u; // items 1..14 fill buckets 0..9; item 15 finds bucket 10 empty
    };
    static auto oneBucket = [](uint64_t) { return 5u; };
    // In the byIndex rows with 11 buckets, items 12, 13 and 14 collide in buckets 1, 2 and 3
    // without growth. Item 15 then meets item 4 while 14 items are present, and that collision
    // makes the table grow.
    const struct Row
    {
        const char* what;
        unsigned int hint;
        kyrtest::WordHashFunction hash;
        int inserted;
        int remaining;
        unsigned int buckets;
    } rows[] = {
        {"11 buckets take a colliding 14th item without growing", 11, byIndex, 14, 14, 11},
        {"with 14 items the next collision grows to 31", 11, byIndex, 15, 15, 31},
        {"with 14 items an empty bucket takes the 15th without growing", 11, tenThenEleven, 15, 15, 11},
        {"37 buckets keep 15 items", 37, byIndex, 20, 15, 37},
        {"37 buckets shrink at 14 items to 17", 37, byIndex, 20, 14, 17},
        {"a vector keeping 8 slots skips the shrink check", 37, oneBucket, 20, 8, 37},
        {"a vector left with 7 slots shrinks the table", 37, oneBucket, 20, 7, 7},
        {"tables under 12 buckets never shrink", 11, byIndex, 5, 1, 11},
        {"the last removal from a large table clears it", 13, byIndex, 1, 0, 3},
        {"a removal that finds nothing still shrinks", 37, byIndex, 1, -1, 1},
        {"3 buckets hold 4 items in one bucket", 3, oneBucket, 4, 4, 3},
        {"and grow to 11 at the fifth", 3, oneBucket, 5, 5, 11},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        CollidingWordManager m(row.hash);
        KyrVltBaseSet set(row.hint);
        // A bucket hint gives the set its table at once, so these rows skip the single and couple
        // forms.
        ASSERT_NE(set.GetTable(), nullptr);
        for (int i = 1; i <= row.inserted; ++i)
            ASSERT_EQ(set.InsertItem(m, W(i)), nullptr);
        // 1000 % 37 is 1, so the search goes through the bucket that holds W(1) and finds nothing
        // equal. The shrink check still runs and takes the table from 37 buckets to 1.
        if (row.remaining < 0) {
            EXPECT_EQ(set.RemoveItem(m, W(1000)), nullptr);
        }
        // Items go from the last one down, so 1 to `remaining` are left for the lookups below. The
        // second condition keeps the row with -1 from removing everything.
        for (int i = row.inserted; i > row.remaining && row.remaining >= 0; --i)
            ASSERT_EQ(set.RemoveItem(m, W(i)), W(i));
        EXPECT_EQ(Buckets(set), row.buckets);
        const int expected = row.remaining < 0 ? row.inserted : row.remaining;
        EXPECT_EQ(set.Size(), expected);
        // A change of bucket count moves the items to new buckets, so every remaining one is
        // looked up again.
        for (int i = 1; i <= expected; ++i)
            EXPECT_EQ(set.LocateItem(m, W(i)), W(i)) << i;
        // The emptied table has let go of its bucket array although it reports 3 buckets.
        if (expected == 0) {
            EXPECT_FALSE(set.GetTable()->HasArray());
        }
        // A base set does not know its manager and cannot release its items when destroyed. It
        // must be emptied first, or its destructor asserts.
        set.RemoveAll(m);
    }
}

// --- the tagged forms -----------------------------------------------------------

TEST(HashSetForms, ThreeItemsWalkThroughSingleCoupleAndTable)
{
    const KyrVltCollecManager& m = naive_manager();
    // The deltas are measured from this point, so what other tests have allocated does not count.
    kyrtest::PoolBaseline pools;
    KyrVltBaseSet set;
    EXPECT_TRUE(set.IsEmpty());
    EXPECT_EQ(set.Iterator(m), nullptr);

    EXPECT_EQ(set.InsertItem(m, W(1)), nullptr);
    EXPECT_EQ(set.Size(), 1);
    // A lone item is kept in the set's own tagged word, so neither pool changes.
    EXPECT_EQ(pools.TransitoryDelta(), 0) << "one item costs no allocation";
    EXPECT_EQ(pools.DocumentDelta(), 0);

    EXPECT_EQ(set.InsertItem(m, W(2)), nullptr);
    EXPECT_EQ(set.Size(), 2);
    EXPECT_EQ(set.GetTable(), nullptr);
    EXPECT_EQ(pools.TransitoryDelta(), 1) << "two items cost one small block";

    EXPECT_EQ(set.InsertItem(m, W(3)), nullptr);
    EXPECT_EQ(set.Size(), 3);
    // The third item does not fit a couple, so both earlier items move with it into a new table of
    // 3 buckets.
    EXPECT_EQ(Buckets(set), 3u);
    EXPECT_EQ(pools.TransitoryDelta(), 0) << "the couple block is freed";
    EXPECT_EQ(Items(set, m), (std::multiset<void*>{W(1), W(2), W(3)}));

    set.RemoveAll(m);
    EXPECT_TRUE(set.IsEmpty());
    EXPECT_EQ(set.GetTable(), nullptr);
}

// An equal item at every form: the present item is returned, the size stays,
// and with replace the new one takes its place.
TEST(HashSetForms, EqualItemIsReturnedAndReplacedOnRequest)
{
    const KeyedWordManager m;
    // The form number is also the item count: 1 leaves a single, 2 a couple and 3 a table.
    for (int form = 1; form <= 3; ++form) {
        for (int replace = 0; replace <= 1; ++replace) {
            SCOPED_TRACE("form " + std::to_string(form) + " replace " + std::to_string(replace));
            KyrVltBaseSet set;
            for (int k = 1; k <= form; ++k)
                set.InsertItem(m, KeyedWordManager::Make(k, 0));
            // Equal to the last item inserted but a different word: for form 2 it is 0x210 against
            // 0x200. The lookup below can therefore tell which of the two is stored.
            void* twin = KeyedWordManager::Make(form, 1);
            // The former item is returned in both cases. With replace set it is no longer the one
            // stored, so the result must not be taken for the set's current item.
            EXPECT_EQ(set.InsertItem(m, twin, replace), KeyedWordManager::Make(form, 0));
            EXPECT_EQ(set.Size(), form);
            EXPECT_EQ(set.LocateItem(m, twin), replace ? twin : KeyedWordManager::Make(form, 0));
            // noCompare skips the test: the twin is taken as a new item.
            KyrVltBaseSet other;
            other.InsertItem(m, KeyedWordManager::Make(1, 0));
            // The last argument is noCompare. The caller vouches that the item is absent; here it
            // is not, and the set ends up holding two equal items.
            EXPECT_EQ(other.InsertItem(m, KeyedWordManager::Make(1, 1), 0, 1), nullptr);
            EXPECT_EQ(other.Size(), 2);
            other.RemoveAll(m);
            set.RemoveAll(m);
        }
    }
}

TEST(HashSetForms, CoupleRemovalCompactsAndKeepsItsBlock)
{
    const KyrVltCollecManager& m = naive_manager();
    kyrtest::PoolBaseline pools;
    KyrVltBaseSet set;
    set.InsertItem(m, W(1));
    set.InsertItem(m, W(2));
    EXPECT_EQ(set.RemoveItem(m, W(1)), W(1));
    EXPECT_EQ(set.Size(), 1);
    // The second item moved into slot 0: it is the first candidate.
    int cursor = 0;
    // The cursor starts at 0 and each call moves it on. A null result ends the walk.
    EXPECT_EQ(set.NextInBucket(0, cursor), W(2));
    EXPECT_EQ(set.NextInBucket(0, cursor), nullptr);
    EXPECT_EQ(set.RemoveItem(m, W(7)), nullptr);
    EXPECT_EQ(set.RemoveItem(m, W(2)), W(2));
    EXPECT_EQ(set.Size(), 0);
    // A couple with no items counts as empty and has no iterator, although its block is still
    // allocated.
    EXPECT_TRUE(set.IsEmpty());
    EXPECT_EQ(set.Iterator(m), nullptr);
    EXPECT_EQ(pools.TransitoryDelta(), 1) << "the empty couple keeps its block";

    EXPECT_EQ(set.InsertItem(m, W(3)), nullptr);
    EXPECT_EQ(set.InsertItem(m, W(4)), nullptr);
    EXPECT_EQ(pools.TransitoryDelta(), 1) << "and reuses it";
    EXPECT_EQ(Drain(set.Iterator(m)), (std::vector<void*>{W(3), W(4)}));
    set.RemoveAll(m);
}

TEST(HashSetForms, SingleRemovalEmptiesAndTablesStayTables)
{
    const KyrVltCollecManager& m = naive_manager();
    KyrVltBaseSet single;
    single.InsertItem(m, W(1));
    // A failed removal returns null and leaves the single in place.
    EXPECT_EQ(single.RemoveItem(m, W(2)), nullptr);
    EXPECT_EQ(single.RemoveItem(m, W(1)), W(1));
    EXPECT_TRUE(single.IsEmpty());

    KyrVltBaseSet table;
    for (int i = 1; i <= 3; ++i)
        table.InsertItem(m, W(i));
    for (int i = 1; i <= 3; ++i)
        table.RemoveItem(m, W(i));
    EXPECT_TRUE(table.IsEmpty());
    ASSERT_NE(table.GetTable(), nullptr) << "a table never turns back into a small form";
    // An empty table also answers with a null iterator, so callers need not ask which form the set
    // has.
    EXPECT_EQ(table.Iterator(m), nullptr);
    EXPECT_EQ(table.InsertItem(m, W(9)), nullptr);
    EXPECT_EQ(table.LocateItem(m, W(9)), W(9));
    table.RemoveAll(m);
}

TEST(HashSetForms, ReserveLeavesSmallFormsAndGrowsTables)
{
    const KyrVltCollecManager& m = naive_manager();
    KyrVltBaseSet set;
    // Two items fit the couple form, so the set stays without a table. Reserving 40 on the still
    // empty set creates one with the next fitting count, 41.
    set.Reserve(m, 2);
    EXPECT_EQ(set.GetTable(), nullptr);
    set.Reserve(m, 40);
    EXPECT_EQ(Buckets(set), 41u);
    set.RemoveAll(m);

    set.InsertItem(m, W(1));
    set.Reserve(m, 100);
    EXPECT_EQ(set.GetTable(), nullptr) << "a single stays single";
    set.InsertItem(m, W(2));
    set.Reserve(m, 100);
    EXPECT_EQ(set.GetTable(), nullptr) << "a couple stays a couple";
    set.InsertItem(m, W(3));
    // The third item gave the set a table of 3 buckets, so Reserve now works: 20 is rounded up to
    // 23.
    set.Reserve(m, 20);
    EXPECT_EQ(Buckets(set), 23u);
    set.Reserve(m, 5);
    EXPECT_EQ(Buckets(set), 23u) << "reserve never shrinks";
    EXPECT_EQ(Items(set, m), (std::multiset<void*>{W(1), W(2), W(3)}));
    set.RemoveAll(m);
}

TEST(HashSetForms, InsertItemsReservesOnceAndCountsAdditions)
{
    const KyrVltCollecManager& m = naive_manager();
    KyrVltBaseSet source;
    for (int i = 1; i <= 30; ++i)
        source.InsertItem(m, W(i));
    KyrVltBaseSet set;
    set.InsertItem(m, W(5));
    EXPECT_EQ(set.InsertItems(m, KyrVltBaseIterVar(nullptr)), 0);
    // 1 + 30 items: reserved for 31, then 29 added (W(5) was there).
    EXPECT_EQ(set.InsertItems(m, KyrVltBaseIterVar(source.Iterator(m))), 29);
    EXPECT_EQ(set.Size(), 30);

    KyrVltBaseSet empty;
    EXPECT_EQ(empty.InsertItems(m, KyrVltBaseIterVar(source.Iterator(m))), 30);
    EXPECT_EQ(Buckets(empty), 31u) << "an empty set gets its table at once";
    EXPECT_EQ(empty.IsEqual(source, m), 1);
    // The two sets were filled differently, one from a small form and one with its table made at
    // once. Equality depends on the items, not on the layout.
    EXPECT_EQ(empty.IsEqual(set, m), 1);

    KyrVltBaseSet copy;
    copy.InsertItem(m, W(99));
    // CopyIter replaces the content instead of adding to it, so W(99) is gone. A null iterator
    // stands for an empty source and empties the set.
    copy.CopyIter(m, KyrVltBaseIterVar(source.Iterator(m)));
    EXPECT_EQ(copy.IsEqual(source, m), 1);
    copy.CopyIter(m, KyrVltBaseIterVar(nullptr));
    EXPECT_TRUE(copy.IsEmpty());
    for (KyrVltBaseSet* s : {&source, &set, &empty, &copy})
        s->RemoveAll(m);
}

TEST(HashSetForms, IsEqualComparesSizesItemsAndValues)
{
    const KeyedWordManager m;
    KyrVltBaseSet a, b;
    EXPECT_EQ(a.IsEqual(b, m), 1);
    for (int k = 1; k <= 4; ++k) {
        a.InsertItem(m, KeyedWordManager::Make(k, 0));
        // Key 3 gets another variant in b, 0x310 against 0x300. The manager calls them equal
        // because it compares keys alone.
        b.InsertItem(m, KeyedWordManager::Make(k, k == 3 ? 1 : 0));
    }
    EXPECT_EQ(a.IsEqual(b, m), 1) << "equal under the manager";
    // Called with an item of one set and the equal item found in the other; 0 means that their
    // values agree too.
    auto sameWord = [](const KyrVltCollecManager&, const void* item, const void* found) {
        return item == found ? 0 : 1;
    };
    EXPECT_EQ(a.IsEqual(b, m, sameWord), 0) << "the value compare sees the difference";
    // First the sizes differ, 4 against 3. After the next insertion both hold 4 items, but key 4
    // faces key 5, so the items themselves must be compared.
    b.RemoveItem(m, KeyedWordManager::Make(4, 0));
    EXPECT_EQ(a.IsEqual(b, m), 0);
    b.InsertItem(m, KeyedWordManager::Make(5, 0));
    EXPECT_EQ(a.IsEqual(b, m), 0);
    a.RemoveAll(m);
    b.RemoveAll(m);
}

// --- lookups by hash and the bucket cursor -------------------------------------

TEST(HashSetLookup, LocateByHashKeySearchesTheSelectedBucketOnly)
{
    // Hash = index; 11 buckets: indices 5, 16 and 27 share bucket 5.
    CollidingWordManager m(HashIndex);
    KyrVltBaseSet set(11);
    ASSERT_EQ(Buckets(set), 11u);
    auto byKey = [](uint64_t w) { return HashIndex(w) == 27 ? 5u : HashIndex(w); };
    // Must happen before the first insertion, since an item's bucket follows from its hash. W(27)
    // now shares both bucket and hash with W(5), while W(16) shares only the bucket.
    m.SetHash(byKey);
    // W(5) and W(27) both hash to 5; W(16) hashes to 16 in the same bucket.
    set.InsertItem(m, W(5));
    set.InsertItem(m, W(16));
    set.InsertItem(m, W(27));
    set.InsertItem(m, W(1));

    std::vector<void*> five = Drain(set.LocateByHashKey(m, 5));
    EXPECT_EQ(std::multiset<void*>(five.begin(), five.end()), (std::multiset<void*>{W(5), W(27)}));
    EXPECT_EQ(Drain(set.LocateByHashKey(m, 16)), std::vector<void*>{W(16)});
    // 38 % 11 is 5, so this search meets three items and must reject each by its full hash.
    EXPECT_EQ(set.LocateByHashKey(m, 38), nullptr) << "bucket 5, but no item of hash 38";
    EXPECT_EQ(set.LocateByHashKey(m, 3), nullptr) << "an empty bucket";

    // Every item of the bucket is a candidate, whatever its own hash.
    int cursor = 0;
    std::multiset<void*> candidates;
    // Hash 16 merely selects bucket 5 here. Unlike LocateByHashKey, the cursor does not filter, so
    // its callers must compare the candidates themselves.
    for (void* p; (p = set.NextInBucket(16, cursor)) != nullptr;)
        candidates.insert(p);
    EXPECT_EQ(candidates, (std::multiset<void*>{W(5), W(16), W(27)}));
    set.RemoveAll(m);
}

TEST(HashSetLookup, SmallFormsOfferEveryItem)
{
    CollidingWordManager m(HashIndex);
    KyrVltBaseSet set;
    EXPECT_EQ(set.LocateByHashKey(m, 1), nullptr);
    int cursor = 0;
    EXPECT_EQ(set.NextInBucket(1, cursor), nullptr);
    set.InsertItem(m, W(1));
    EXPECT_EQ(Drain(set.LocateByHashKey(m, 1)), std::vector<void*>{W(1)});
    EXPECT_EQ(set.LocateByHashKey(m, 2), nullptr);
    cursor = 0;
    // A small form has no buckets and offers its items for any hash, even 99, while
    // LocateByHashKey above still checks the hash and finds nothing for 2.
    EXPECT_EQ(set.NextInBucket(99, cursor), W(1));
    EXPECT_EQ(set.NextInBucket(99, cursor), nullptr);
    // From here on items hash to 4. Changing the hash under a filled set works only because a
    // single is not placed by its hash.
    m.SetHash(nullptr, 4);
    set.InsertItem(m, W(2));
    EXPECT_EQ(Drain(set.LocateByHashKey(m, 4)), (std::vector<void*>{W(1), W(2)}));
    set.RemoveAll(m);
}

TEST(HashSetDeathTest, CursorPastTheEndIsFatal)
{
    const KyrVltCollecManager& m = naive_manager();
    KyrVltBaseSet set;
    set.InsertItem(m, W(1));
    int cursor = 0;
    // The first call returns W(1) and the second null. After that null the cursor is used up:
    // another call is an assertion failure, not a second null.
    set.NextInBucket(0, cursor);
    set.NextInBucket(0, cursor);
    EXPECT_DEATH(set.NextInBucket(0, cursor),
                 "KyrVltBaseSetInternal\\(414\\): AssertionFailed:index == iExpected");
    // Turns the single into a table, to show that the same rule holds for a bucket.
    for (int i = 2; i <= 3; ++i)
        set.InsertItem(m, W(i));
    cursor = 0;
    while (set.NextInBucket(1, cursor) != nullptr) {
    }
    EXPECT_DEATH(set.NextInBucket(1, cursor), "AssertionFailed:index == iExpected");
    set.RemoveAll(m);
}

// --- copy on write ----------------------------------------------------------------

TEST(HashSetSharing, CopySharesTheTableAndWritesCopyIt)
{
    const KyrVltCollecManager& m = naive_manager();
    KyrVltBaseSet a;
    for (int i = 1; i <= 20; ++i)
        a.InsertItem(m, W(i));
    KyrVltBaseSet b;
    b.CopySet(m, a);
    EXPECT_EQ(b.GetTable(), a.GetTable());
    // Isolate returns 0 when it had to make a private copy and 1 when the set was already the sole
    // holder.
    EXPECT_EQ(a.Isolate(m), 0) << "a shared table is copied";
    EXPECT_NE(b.GetTable(), a.GetTable());
    EXPECT_EQ(Buckets(a), Buckets(b)) << "with the same bucket count";
    EXPECT_EQ(a.Isolate(m), 1) << "then there is nothing to do";

    b.CopySet(m, a);
    // An iterator taken before a write keeps seeing the old content.
    KyrVltBaseIterVar before(b.Iterator(m));
    EXPECT_EQ(b.InsertItem(m, W(100)), nullptr);
    EXPECT_EQ(b.RemoveItem(m, W(1)), W(1));
    EXPECT_EQ(a.Size(), 20);
    EXPECT_EQ(a.LocateItem(m, W(1)), W(1));
    EXPECT_EQ(a.LocateItem(m, W(100)), nullptr);
    // 20 items, one added and one removed. Checks of a show that neither write reached the shared
    // table.
    EXPECT_EQ(b.Size(), 20);
    EXPECT_EQ(before.Size(), 20);
    std::multiset<void*> seen;
    for (void* p; (p = before.nextItem()) != nullptr;)
        seen.insert(p);
    EXPECT_EQ(seen, Items(a, m));

    // Copying a set onto itself or onto a holder of the same table changes nothing.
    b.CopySet(m, b);
    EXPECT_EQ(b.Size(), 20);
    KyrVltBaseSet c;
    c.CopySet(m, a);
    c.CopySet(m, a);
    EXPECT_EQ(c.GetTable(), a.GetTable());
    // The caller may change the item it gets, so the set takes a private table first. A plain
    // LocateItem leaves the sharing alone.
    EXPECT_EQ(c.LocateItemForWrite(m, W(2)), W(2));
    EXPECT_NE(c.GetTable(), a.GetTable()) << "a lookup for writing unshares";
    for (KyrVltBaseSet* s : {&a, &b, &c})
        s->RemoveAll(m);
}

TEST(HashSetSharing, SmallFormsAreCopiedWithCounts)
{
    const KyrVltCollecManager& m = com_manager();
    const int live = kyrtest::LiveObjectCount();
    CountingUnknown* x = CountingUnknown::Create();
    CountingUnknown* y = CountingUnknown::Create();
    {
        KyrVltBaseSet a, b;
        a.InsertItem(m, x);
        // One reference from Create and one from the set. Small forms have no table to share, so
        // the copy below adds a reference per item.
        EXPECT_EQ(x->RefCount(), 2u);
        b.CopySet(m, a);
        EXPECT_EQ(x->RefCount(), 3u);
        a.InsertItem(m, y);
        // b gives up its single x and takes a copy of the couple. Both counts are then 3: the
        // test, a and b.
        b.CopySet(m, a);
        EXPECT_EQ(x->RefCount(), 3u);
        EXPECT_EQ(y->RefCount(), 3u);
        KyrVltBaseIterVar it(b.Iterator(m));
        EXPECT_EQ(x->RefCount(), 4u) << "the couple iterator holds its own copies";
        b.RemoveAll(m);
        EXPECT_EQ(it.nextItem(), x);
        EXPECT_EQ(it.nextItem(), y);
        // Destroys the iterator and its copies. x drops to 2, held by the test and a, since b was
        // emptied before.
        it.Steal(nullptr);
        EXPECT_EQ(x->RefCount(), 2u);
        // The set has released its reference by the time it returns the pointer, which stays
        // usable here because the test holds one of its own.
        EXPECT_EQ(a.RemoveItem(m, x), x);
        EXPECT_EQ(x->RefCount(), 1u);
        a.RemoveAll(m);
    }
    EXPECT_EQ(y->RefCount(), 1u);
    x->Release();
    y->Release();
    EXPECT_EQ(kyrtest::LiveObjectCount(), live);
}

TEST(HashSetSharing, LastHolderOfATableDestroysItsItems)
{
    const KyrVltCollecManager& m = com_manager();
    std::vector<CountingUnknown*> objects;
    for (int i = 0; i < 10; ++i)
        objects.push_back(CountingUnknown::Create());
    // Declared outside the block so that it outlives the set and becomes the table's last holder.
    KyrVltBaseIterVar it;
    {
        KyrVltBaseSet set;
        for (CountingUnknown* o : objects)
            set.InsertItem(m, o);
        it.Steal(set.Iterator(m));
        set.RemoveAll(m);
        for (CountingUnknown* o : objects)
            EXPECT_EQ(o->RefCount(), 2u) << "the iterator keeps the table alive";
    }
    KyrVltBaseIterVar clone;
    clone.CloneIterator(it);
    EXPECT_EQ(it.Size(), 10);
    EXPECT_NE(it.nextItem(), nullptr);
    it.Steal(nullptr);
    for (CountingUnknown* o : objects)
        EXPECT_EQ(o->RefCount(), 2u) << "the clone is a holder too";
    // PrivateStrip hands the bare iterator over, and Drain destroys it. That was the last holder,
    // so the table releases its items and their counts fall to 1.
    EXPECT_EQ(Drain(clone.PrivateStrip()).size(), 10u);
    for (CountingUnknown* o : objects) {
        EXPECT_EQ(o->RefCount(), 1u);
        o->Release();
    }
}

// --- the big set --------------------------------------------------------------

TEST(HashBigSet, OwnsItsTableAndIteratesOverASnapshot)
{
    const KyrVltCollecManager& m = com_manager();
    std::vector<CountingUnknown*> objects;
    for (int i = 0; i < 40; ++i)
        objects.push_back(CountingUnknown::Create());
    {
        KyrVltBaseBigSet set(13);
        EXPECT_EQ(set.GetTable()->BucketCount(), 13u);
        EXPECT_EQ(set.Iterator(m), nullptr);
        for (CountingUnknown* o : objects)
            EXPECT_EQ(set.InsertItem(m, o), nullptr);
        EXPECT_EQ(set.InsertItem(m, objects[3]), objects[3]);
        EXPECT_EQ(set.Size(), 40);
        EXPECT_EQ(set.LocateItem(m, objects[7]), objects[7]);
        set.Reserve(m, 500);
        // 500 is rounded up to 503. The smaller reservation that follows changes nothing.
        EXPECT_EQ(set.GetTable()->BucketCount(), 503u);
        set.Reserve(m, 100);
        EXPECT_EQ(set.GetTable()->BucketCount(), 503u);

        KyrVltBaseIterVar snapshot(set.Iterator(m));
        EXPECT_EQ(snapshot.Size(), 40);
        // The test, the set and the snapshot. Unlike a table-backed tagged set, whose iterator
        // shares the table, the big set copies its items, so later removals leave the snapshot
        // whole.
        EXPECT_EQ(objects[0]->RefCount(), 3u) << "the snapshot holds copies";
        for (CountingUnknown* o : objects)
            set.RemoveItem(m, o);
        EXPECT_EQ(set.Size(), 0);
        std::set<void*> seen;
        for (void* p; (p = snapshot.nextItem()) != nullptr;)
            seen.insert(p);
        EXPECT_EQ(seen.size(), 40u);
        snapshot.Steal(nullptr);
        for (CountingUnknown* o : objects)
            EXPECT_EQ(o->RefCount(), 1u);

        set.InsertItem(m, objects[0]);
        int cursor = 0;
        // The manager wants the address of the stored pointer, hence &objects[0]. The hash selects
        // the bucket in which the item must be the first candidate.
        EXPECT_EQ(set.NextInBucket(m.Hash(&objects[0]), cursor), objects[0]);
        set.RemoveAll(m);
        // RemoveAll also gives up the reserved size: 503 buckets go back to 3.
        EXPECT_EQ(set.GetTable()->BucketCount(), 3u);
    }
    for (CountingUnknown* o : objects) {
        EXPECT_EQ(o->RefCount(), 1u);
        o->Release();
    }
}

TEST(HashBigSetDeathTest, DestroyingAFullBigSetIsFatal)
{
    // The set is built inside the statement, so its destructor runs, and fails, in the child
    // process.
    EXPECT_DEATH(
        {
            KyrVltBaseBigSet set;
            set.InsertItem(naive_manager(), W(1));
        },
        "KyrVltBigSet\\(32\\): AssertionFailed:m_datas\\[0\\].m_insert==0");
}

// --- typed forms and set managers ----------------------------------------------

TEST(HashSetTyped, TypedSetCastsAndEmptiesItself)
{
    const int live = kyrtest::LiveObjectCount();
    CountingUnknown* x = CountingUnknown::Create();
    CountingUnknown* y = CountingUnknown::Create();
    {
        KyrVltSet<IUnknown*> set;
        EXPECT_EQ(set.Insert(x), nullptr);
        EXPECT_EQ(set.Insert(x), x);
        EXPECT_EQ(set.Insert(y), nullptr);
        KyrVltSet<IUnknown*> copy(set);
        EXPECT_TRUE(copy == set);
        EXPECT_TRUE(copy.Contains(y));
        // Removing from the copy must leave the first set untouched, which the iterator below
        // confirms by still finding y.
        EXPECT_EQ(copy.Remove(y), y);
        EXPECT_FALSE(copy == set);
        KyrVltSetIter<IUnknown*> it = set.Iterator();
        std::set<IUnknown*> seen;
        for (IUnknown* p; (p = it.Next()) != nullptr;)
            seen.insert(p);
        EXPECT_EQ(seen, (std::set<IUnknown*>{x, y}));

        KyrVltBigSet<IUnknown*> big;
        big.Insert(x);
        EXPECT_EQ(big.Locate(x), x);
        // The test, set, copy, the iterator's own copy of the couple, and big hold one reference
        // each.
        EXPECT_EQ(x->RefCount(), 5u);
    }
    // The typed sets know their manager and empty themselves when destroyed, so no RemoveAll is
    // needed as with the base forms.
    EXPECT_EQ(x->RefCount(), 1u);
    EXPECT_EQ(y->RefCount(), 1u);
    x->Release();
    y->Release();
    EXPECT_EQ(kyrtest::LiveObjectCount(), live);
}

TEST(HashSetManagers, SetsAsItemsShareCopyAndRelease)
{
    const KyrVltCollecManager& sm = com_set_manager();
    const KyrVltCollecManager& m = com_manager();
    // A set is as large as one pointer, which lets it be stored as an item in other collections.
    EXPECT_EQ(sm.SizeOf(), 8u);
    EXPECT_EQ(sm.ManagedMoves(), 0u);
    EXPECT_EQ(naive_set_manager().SizeOf(), 8u);
    EXPECT_EQ(sharable_set_manager().SizeOf(), 8u);

    std::vector<CountingUnknown*> objects;
    for (int i = 0; i < 5; ++i)
        objects.push_back(CountingUnknown::Create());
    // Three sets: a single, a couple and a table.
    KyrVltBaseSet run[4];
    sm.InitVect(run, 4);
    run[0].InsertItem(m, objects[0]);
    run[1].InsertItem(m, objects[1]);
    run[1].InsertItem(m, objects[2]);
    // objects[2] goes into both the couple and the table. Its count is 3 with the test's own, and
    // copying the runs adds one for the couple and none for the shared table, giving 4.
    for (int i = 2; i < 5; ++i)
        run[2].InsertItem(m, objects[i]);

    KyrVltBaseSet copies[3];
    sm.InitVect(copies, run, 3);
    EXPECT_EQ(copies[2].GetTable(), run[2].GetTable());
    EXPECT_EQ(objects[0]->RefCount(), 3u);
    EXPECT_EQ(objects[2]->RefCount(), 4u) << "couple copied, table shared";

    // Overlapping assignment, shifted by one item, both ways.
    sm.SetVect(run + 1, run, 3);
    EXPECT_EQ(Items(run[1], m), (std::multiset<void*>{objects[0]}));
    EXPECT_EQ(Items(run[2], m), (std::multiset<void*>{objects[1], objects[2]}));
    EXPECT_EQ(Items(run[3], m), (std::multiset<void*>{objects[2], objects[3], objects[4]}));
    sm.SetVect(run, run + 1, 3);
    EXPECT_EQ(Items(run[0], m), (std::multiset<void*>{objects[0]}));
    EXPECT_EQ(Items(run[1], m), (std::multiset<void*>{objects[1], objects[2]}));
    EXPECT_EQ(Items(run[2], m), (std::multiset<void*>{objects[2], objects[3], objects[4]}));

    // Unsets 4 sets because the shift up also filled run[3], which started out empty.
    sm.UnsetVect(run, 4);
    sm.UnsetVect(copies, 3);
    for (const KyrVltBaseSet& s : run)
        EXPECT_TRUE(s.IsEmpty());
    for (CountingUnknown* o : objects) {
        EXPECT_EQ(o->RefCount(), 1u);
        o->Release();
    }
}

// --- broken invariants --------------------------------------------------------

TEST(HashSetDeathTest, MisuseIsFatal)
{
    const KyrVltCollecManager& m = naive_manager();
    // Manages int items, which do not have the size of a pointer. A set stores pointer-sized items
    // only and refuses this manager.
    const KyrVltCollecManager& wide = KyrVltDefaultCollecManager<int>::manager();
    const struct
    {
        // Each operation gets a table of three items. 0x11 is refused by the cases below because
        // its lowest bit is set, the mark of a single, which W and Make keep clear.
        std::function<void(KyrVltBaseSet&)> op;
        const char* regex;
    } cases[] = {
        {[&](KyrVltBaseSet& s) { s.InsertItem(m, nullptr); },
         "KyrVltSet\\(135\\): AssertionFailed:NULL != new_item"},
        {[&](KyrVltBaseSet& s) { s.InsertItem(m, reinterpret_cast<void*>(0x11)); },
         "KyrVltSet\\(136\\): AssertionFailed:!DATA_IS_A_SINGLE\\(new_item\\)"},
        {[&](KyrVltBaseSet& s) { s.RemoveItem(m, reinterpret_cast<void*>(0x11)); },
         "KyrVltSet\\(220\\): AssertionFailed:!DATA_IS_A_SINGLE\\(id\\)"},
        {[&](KyrVltBaseSet& s) { s.MutateSet(m); }, "KyrVltSet\\(112\\): AssertionFailed:0"},
        {[&](KyrVltBaseSet& s) { s.InsertItem(wide, W(1)); },
         "AssertionFailed:iSizeOf == sizeof\\(void\\*\\)"},
        {[&](KyrVltBaseSet&) { KyrVltBaseSetInternal::Create(3, 4); },
         "KyrVltBaseSetInternal\\(111\\): AssertionFailed:iSizeOf == sizeof\\(void\\*\\)"},
        {[&](KyrVltBaseSet&) {
             // Ignores the set it is given and lets one of its own go out of scope while it still
             // holds an item.
             KyrVltBaseSet full;
             full.InsertItem(m, W(1));
         },
         "KyrVltSet\\(106\\): AssertionFailed:NULL == m_datas"},
        {[&](KyrVltBaseSet&) { com_set_manager().Hash(W(1)); }, "AssertionFailed:0"},
    };
    for (const auto& c : cases) {
        KyrVltBaseSet set;
        for (int i = 1; i <= 3; ++i)
            set.InsertItem(m, W(i));
        // The operation runs in a child process, so the set in this process is unchanged and still
        // has to be emptied.
        EXPECT_DEATH(c.op(set), c.regex);
        set.RemoveAll(m);
    }
}

// --- model-based test -----------------------------------------------------------

// Random insertions, lookups, removals, copies and writes after copies on a
// few sets at once, checked against std::unordered_set after every step. Items
// are counted objects, so every count must come back to the test's own.
struct ModelCase
{
    const char* name;
    kyrtest::WordHashFunction hash; // null: com_manager's own hash
    unsigned int itemCount;
    int steps;
};

class HashSetModel : public ::testing::TestWithParam<ModelCase>
{
};

TEST_P(HashSetModel, AgreesWithUnorderedSet)
{
    const ModelCase& c = GetParam();
    // Built for every case but used only when the row names a hash; otherwise the items hash as
    // com_manager does it.
    CollidingComManager colliding(c.hash);
    const KyrVltCollecManager& m =
        c.hash ? static_cast<const KyrVltCollecManager&>(colliding) : com_manager();
    const int live = kyrtest::LiveObjectCount();
    std::vector<CountingUnknown*> pool;
    for (unsigned int i = 0; i < c.itemCount; ++i)
        pool.push_back(CountingUnknown::Create());

    constexpr int kSets = 4;
    std::vector<KyrVltBaseSet> sets(kSets);
    std::vector<std::unordered_set<void*>> models(kSets);
    // A fixed seed per item count, so a failing step number can be reached again by running the
    // same case.
    std::mt19937 rng(20240611u + c.itemCount);
    auto pick = [&](unsigned int n) { return static_cast<unsigned int>(rng() % n); };
    auto check = [&](int s, int step) {
        // Comparing sizes first gives a short message. The item comparison then finds wrong or
        // doubled items, and the lookups find items that sit in a bucket where a search does not
        // look.
        ASSERT_EQ(sets[s].Size(), static_cast<int>(models[s].size())) << "set " << s << " step " << step;
        std::multiset<void*> seen = Items(sets[s], m);
        ASSERT_EQ(seen, std::multiset<void*>(models[s].begin(), models[s].end())) << "set " << s;
        for (void* p : models[s])
            ASSERT_EQ(sets[s].LocateItem(m, p), p);
    };

    {
        kyrtest::PoolBaseline pools;
        for (int step = 0; step < c.steps; ++step) {
            const int s = static_cast<int>(pick(kSets));
            void* item = pool[pick(c.itemCount)];
            // Taken before the model changes, as it decides what the set must return: the item if
            // it was there, null if not.
            const bool present = models[s].count(item) != 0;
            // Three of ten choices insert and two remove, so the sets tend to fill up and pass the
            // growth thresholds.
            switch (pick(10)) {
            case 0:
            case 1:
            case 2: {
                const int replace = static_cast<int>(pick(2));
                ASSERT_EQ(sets[s].InsertItem(m, item, replace), present ? item : nullptr);
                models[s].insert(item);
                break;
            }
            case 3:
                ASSERT_EQ(sets[s].LocateItem(m, item), present ? item : nullptr);
                break;
            case 4:
            case 5:
                ASSERT_EQ(sets[s].RemoveItem(m, item), present ? item : nullptr);
                models[s].erase(item);
                break;
            case 6: { // copy, then write to either side
                // May be the same set as s, which tests copying a set onto itself.
                const int d = static_cast<int>(pick(kSets));
                sets[d].CopySet(m, sets[s]);
                models[d] = models[s];
                const int w = pick(2) ? d : s;
                void* other = pool[pick(c.itemCount)];
                if (pick(2)) {
                    sets[w].InsertItem(m, other);
                    models[w].insert(other);
                } else {
                    sets[w].RemoveItem(m, other);
                    models[w].erase(other);
                }
                // Both sides are checked, because a write that leaked through the shared table
                // would show in the set that was not written.
                check(s, step);
                check(d, step);
                break;
            }
            case 7:
                // Changes nothing the model can see, so the check after the switch proves that no
                // item was lost while moving to more buckets.
                sets[s].Reserve(m, pick(3 * c.itemCount));
                break;
            case 8: { // bulk: add the items of another set
                const int o = static_cast<int>(pick(kSets));
                // Counts the items that are new to set s; InsertItems must report the same number.
                // If o equals s, that number is 0.
                int added = 0;
                for (void* p : models[o])
                    added += models[s].insert(p).second;
                ASSERT_EQ(sets[s].InsertItems(m, KyrVltBaseIterVar(sets[o].Iterator(m))), added);
                break;
            }
            case 9: { // the items of item's hash
                const unsigned int h = m.Hash(&item);
                std::multiset<void*> expected;
                for (void* p : models[s])
                    if (m.Hash(&p) == h) expected.insert(p);
                std::vector<void*> got = Drain(sets[s].LocateByHashKey(m, h));
                ASSERT_EQ(std::multiset<void*>(got.begin(), got.end()), expected);
                // Empties the set in about one of 40 steps, so that it passes through the small
                // forms again and drops tables it may share.
                if (pick(4) == 0) {
                    sets[s].RemoveAll(m);
                    models[s].clear();
                }
                break;
            }
            }
            check(s, step);
        }
        // Covers all 16 pairs, each set with itself included. Sets that reached the same content
        // by different steps must still be equal.
        for (int s = 0; s < kSets; ++s)
            for (int t = 0; t < kSets; ++t)
                EXPECT_EQ(sets[s].IsEqual(sets[t], m), models[s] == models[t] ? 1 : 0);
        for (KyrVltBaseSet& set : sets)
            set.RemoveAll(m);
    }
    for (CountingUnknown* o : pool) {
        // Only the test's own reference may be left. A higher count means that a set or an
        // iterator kept one, a lower one that a reference was released twice.
        ASSERT_EQ(o->RefCount(), 1u);
        o->Release();
    }
    EXPECT_EQ(kyrtest::LiveObjectCount(), live);
}

// Takes the bits above the low four and leaves four different hashes, so 120 items pile up in at
// most four buckets however large the table is.
unsigned int FourHashes(uint64_t w)
{
    return static_cast<unsigned int>((w >> 4) % 4);
}
// All items share one bucket and one hash, so finding the right one rests on Compare alone.
unsigned int OneHash(uint64_t)
{
    return 42;
}
// At most 256 different hashes for 400 items, so even a large table has items with the same full
// hash.
unsigned int LowBits(uint64_t w)
{
    return static_cast<unsigned int>(w >> 4) & 0xFF;
}

// The two rows without a hash use com_manager's own. With 6 items the sets keep crossing between
// empty, single, couple and table; with 300 they work on larger tables.
INSTANTIATE_TEST_SUITE_P(Hashes, HashSetModel,
                         ::testing::Values(ModelCase{"pointer_hash_small", nullptr, 6, 4000},
                                           ModelCase{"pointer_hash", nullptr, 300, 6000},
                                           ModelCase{"few_buckets_of_low_bits", LowBits, 400, 6000},
                                           ModelCase{"four_hashes", FourHashes, 120, 4000},
                                           ModelCase{"one_hash", OneHash, 60, 3000}),
                         [](const ::testing::TestParamInfo<ModelCase>& info) {
                             // The names become part of the test names, so they must be unique and
                             // made of letters, digits and underscores.
                             return std::string(info.param.name);
                         });

// --- threads -----------------------------------------------------------------

// Copies of one set are read on several threads while another copy is
// written; then the copies are let go on their threads at once, so that the
// last holder, whichever it is, destroys the items.
TEST(HashSetThreads, CopiesAreReadWhileAnotherCopyIsWritten)
{
    const KyrVltCollecManager& m = com_manager();
    std::vector<CountingUnknown*> objects;
    for (int i = 0; i < 600; ++i)
        objects.push_back(CountingUnknown::Create());
    for (int round = 0; round < 4; ++round) {
        KyrVltBaseSet original;
        for (int i = 0; i < 500; ++i)
            original.InsertItem(m, objects[i]);
        constexpr int kReaders = 3;
        std::vector<KyrVltBaseSet> copies(kReaders + 1);
        for (KyrVltBaseSet& copy : copies)
            copy.CopySet(m, original);
        // Leaves the table to the copies alone. Whichever thread lets go last then destroys it,
        // not this one.
        original.RemoveAll(m);

        // The threads count what goes wrong, and the test checks the number once they are joined.
        std::atomic<int> faults{0};
        // Holds the threads back until all are started, so that their reads, the first write and
        // the releases overlap.
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int r = 0; r < kReaders; ++r) {
            threads.emplace_back([&, r] {
                while (!go.load()) {
                }
                KyrVltBaseSet& mine = copies[r];
                for (int pass = 0; pass < 3; ++pass) {
                    // Objects 0 to 499 must be found and 500 to 599 must not. The writer changes
                    // both ranges in its own copy, so any of its writes reaching the shared table
                    // would count as a fault.
                    for (int i = 0; i < 600; ++i)
                        if ((mine.LocateItem(m, objects[i]) != nullptr) != (i < 500)) ++faults;
                    if (Drain(mine.Iterator(m)).size() != 500) ++faults;
                }
                mine.RemoveAll(m);
            });
        }
        threads.emplace_back([&] {
            while (!go.load()) {
            }
            KyrVltBaseSet& mine = copies[kReaders];
            for (int i = 0; i < 100; ++i) {
                // The first insertion gives the writer a table of its own while the readers use
                // the shared one. Each turn adds one item and removes another, so the size stays
                // at 500.
                mine.InsertItem(m, objects[500 + i]);
                mine.RemoveItem(m, objects[i]);
            }
            if (mine.Size() != 500) ++faults;
            mine.RemoveAll(m);
        });
        go.store(true);
        for (std::thread& t : threads)
            t.join();
        EXPECT_EQ(faults.load(), 0);
        // Only the test's reference is left, so the threads together released each table's items
        // exactly once. The objects are used again in the next round.
        for (CountingUnknown* o : objects)
            ASSERT_EQ(o->RefCount(), 1u);
    }
    for (CountingUnknown* o : objects)
        o->Release();
}

} // namespace
