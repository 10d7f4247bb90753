// Insertion-ordered sets of pointers: the single, couple and table forms,
// replacement, removal in each form, bucket lookups by hash, copies and their
// reference counts, the set-as-item managers, random sequences against a
// reference, and copies shared across threads.
#include "KyrVltOrderedSet.h"

#include "KyrTestSupport.h"
#include "KyrVltManagers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

using Table = KyrVltBaseOrderedOSetInternal;
using kyrtest::CountingUnknown;

// Nodes found by their key, hashed by a function the test chooses. Items are
// raw (uncounted) pointers.
struct alignas(8) Node
{
    // The manager hashes and compares by this field alone, so it decides which nodes count as the
    // same item.
    int key;
    // Takes no part in hashing or comparing: {1, 0} and {1, 1} are equal items at different
    // addresses.
    int value;
};

// Equality goes through the key rather than the address, which lets a lookup with one node find
// another. The tests then compare the returned pointers to see which of the two equal nodes is
// stored.
class KeyedManager final : public KyrVltPtrManager
{
public:
    typedef unsigned int (*HashFunction)(int key);
    explicit KeyedManager(HashFunction hash) : m_hash(hash) {}
    unsigned int Hash(const void* item) const override { return m_hash(Get(item)->key); }
    int Compare(const void* a, const void* b) const override
    {
        const int x = Get(a)->key, y = Get(b)->key;
        // Gives -1, 0 or 1 without subtracting the keys, which could overflow. For x = 1 and y = 2
        // this is 0 - 1 = -1.
        return (x > y) - (x < y);
    }

private:
    // An item is passed as the address of the slot that holds the pointer, not as the pointer
    // itself, hence the extra dereference. Every hash or compare call must therefore be given a
    // pointer to a pointer.
    static const Node* Get(const void* item) { return *static_cast<Node* const*>(item); }
    HashFunction m_hash;
};

const KyrVltCollecManager& KeyedLocator()
{
    // Created on first use and never deleted, so the returned reference stays valid for any set
    // used up to the end of the process.
    static KeyedManager* m = new KeyedManager([](int key) { return static_cast<unsigned int>(key); });
    return *m;
}
const KyrVltCollecManager& KeyedMod3Locator()
{
    // Folding the keys into three hashes makes unequal items collide: 1, 4, 7 and 10 all hash to
    // 1, yet Compare still tells them apart.
    static KeyedManager* m = new KeyedManager([](int key) { return static_cast<unsigned int>(key) % 3; });
    return *m;
}
using NodeSet = KyrVltOrderedSet<Node, &KeyedLocator>;

// Counted interface pointers whose hash collides: pointer identity, two hashes.
class CollidingComManager final : public KyrVltCOMCollecManager
{
public:
    unsigned int Hash(const void* item) const override
    {
        // Drops the low four address bits and keeps the next one: 0x1010 gives 1 and 0x1020 gives
        // 0. Equal pointers still get equal hashes, as a lookup requires.
        return static_cast<unsigned int>(*static_cast<const uintptr_t*>(item) >> 4) & 1u;
    }
};
const KyrVltCollecManager& CollidingComLocator()
{
    static CollidingComManager* m = new CollidingComManager;
    return *m;
}

using ComSet = KyrVltOrderedSet<IUnknown>;

// A test view of the set's word and its bucket walk.
class Probe : public KyrVltBaseOrderedSet
{
public:
    using KyrVltBaseOrderedSet::NextInBucket;
    // The raw word shows what Size() cannot: whether an empty set still owns a block, and whether
    // two sets refer to the same one.
    uintptr_t Word() const { return m_datas; }
};
const Probe& View(const KyrVltBaseOrderedSet& s)
{
    return static_cast<const Probe&>(s);
}

// Drains a fresh iterator, whose null result marks the end; this is unambiguous because a set
// refuses null items. The returned pointers are not counted, so something else must keep the items
// alive.
template <class T, KyrVltCollecManagerLocator L> std::vector<T*> Items(const KyrVltOrderedSet<T, L>& s)
{
    std::vector<T*> out;
    KyrVltIter<T> it = s.Iterator();
    while (T* p = it.Next())
        out.push_back(p);
    return out;
}

// A pool of counted objects, each held once by the test.
class Objects
{
public:
    // Each object starts with the one reference that the pool owns, which is the baseline that
    // ExpectBackToOne compares against.
    explicit Objects(int n)
    {
        for (int k = 0; k < n; ++k)
            m_objects.push_back(CountingUnknown::Create());
    }
    // Gives back the pool's own references. The tests declare the pool before their sets, so it is
    // destroyed after them and the items outlive every set that points to them.
    ~Objects()
    {
        for (CountingUnknown* o : m_objects)
            o->Release();
    }
    // Hands out the pointer without adding a reference, so reading from the pool never disturbs
    // the counts under test. The index is not checked and must be below the pool's size.
    IUnknown* operator[](int k) const { return m_objects[k]; }
    int size() const { return static_cast<int>(m_objects.size()); }
    // Every object is held by the test alone again.
    void ExpectBackToOne() const
    {
        for (CountingUnknown* o : m_objects)
            EXPECT_EQ(o->RefCount(), 1u);
    }

private:
    std::vector<CountingUnknown*> m_objects;
};

// ---------------------------------------------------------------------------
// Forms

TEST(KyrVltOrderedSet, FormsFollowTheNumberOfItems)
{
    Objects o(4);
    ComSet s;
    EXPECT_EQ(View(s).Word(), 0u);
    s.InsertItem(o[0]);
    EXPECT_TRUE(s.IsSingle());
    // The low bit of the word is the mark of the single form. Object addresses are even, so adding
    // 1 sets that bit without losing any of the address.
    EXPECT_EQ(View(s).Word(), reinterpret_cast<uintptr_t>(o[0]) + 1) << "one item lives in the word";
    s.InsertItem(o[1]);
    EXPECT_TRUE(s.IsCouple());
    EXPECT_EQ(s.Size(), 2);
    s.InsertItem(o[2]);
    ASSERT_TRUE(s.IsTable());
    EXPECT_EQ(s.GetTable()->m_size, 3u);
    EXPECT_EQ(Items(s), (std::vector<IUnknown*>{o[0], o[1], o[2]}));
    // The table of 3 is full, so the fourth item makes it grow to 5 slots.
    s.InsertItem(o[3]);
    EXPECT_EQ(s.GetTable()->m_size, 5u);
    // Two is the pool's reference plus the set's. A higher count would mean that a move from
    // single to couple to table, or the growth from 3 to 5, had counted an item again.
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(static_cast<CountingUnknown*>(o[k])->RefCount(), 2u) << "one reference per item";
    s.RemoveAll();
    EXPECT_EQ(View(s).Word(), 0u);
    o.ExpectBackToOne();

    // A requested size of up to 2 allocates nothing, since the small forms cover it. From 3 on a
    // table is made at once, with exactly the size asked for.
    EXPECT_TRUE(ComSet(2).IsEmpty());
    EXPECT_EQ(View(ComSet(2)).Word(), 0u);
    ComSet sized(4);
    ASSERT_TRUE(sized.IsTable());
    EXPECT_EQ(sized.GetTable()->m_size, 4u);
    EXPECT_EQ(sized.Iterator().Get(), nullptr);
}

TEST(KyrVltOrderedSet, EqualItemsAreReturnedOrReplacedInEveryForm)
{
    // For one, two and three items: the equal of the first item is returned
    // without replace, and takes its place with it.
    for (int count = 1; count <= 3; ++count) {
        // Both vectors get their full size here and never grow, so the node addresses handed to
        // the set stay valid for the whole round.
        std::vector<Node> first(3), again(3);
        NodeSet s;
        for (int k = 0; k < count; ++k) {
            first[k] = {k, 0};
            again[k] = {k, 1};
            ASSERT_EQ(s.InsertItem(&first[k]), nullptr);
        }
        EXPECT_EQ(s.InsertItem(&again[0]), &first[0]) << count;
        EXPECT_EQ(s.LocateItem(&again[0]), &first[0]) << count;
        // ReplaceItem returns the pointer that is stored after the call, here the new node,
        // whereas the plain insertion above returned the old one and left it in place.
        EXPECT_EQ(s.ReplaceItem(&again[0]), &again[0]) << count;
        EXPECT_EQ(s.LocateItem(&first[0]), &again[0]) << count;
        // For count = 3 the expected order is again[0], first[1], first[2]: only the pointer in
        // the first slot changes.
        std::vector<Node*> expected{&again[0]};
        for (int k = 1; k < count; ++k)
            expected.push_back(&first[k]);
        EXPECT_EQ(Items(s), expected) << "the position stays";
        EXPECT_EQ(s.Size(), count);
        s.RemoveAll();
    }
}

TEST(KyrVltOrderedSet, SmallFormsTakeDuplicatesWhenAllowed)
{
    Node a{1, 0}, b{1, 1};
    KyrVltBaseOrderedSet s;
    const KyrVltCollecManager& m = KeyedLocator();
    s.InsertItem(m, &a);
    // The last two arguments are replace = 0 and allowDuplicate = 1. A null result means that b
    // was added as a new item, although it compares equal to a.
    EXPECT_EQ(s.InsertItem(m, &b, 0, 1), nullptr);
    EXPECT_EQ(s.Size(), 2);
    // The base set does not store its manager, so it cannot release items by itself. It has to be
    // emptied with the manager before its destructor runs, because the destructor asserts that the
    // word is null.
    s.RemoveAll(m);
}

TEST(KyrVltOrderedSet, RemovalInEachForm)
{
    Objects o(5);
    // Single: back to empty.
    ComSet single;
    single.InsertItem(o[0]);
    EXPECT_EQ(single.RemoveItem(o[1]), nullptr);
    EXPECT_EQ(single.RemoveItem(o[0]), o[0]);
    EXPECT_EQ(View(single).Word(), 0u);

    // Couple: the second item moves to the first place, so the next one lands
    // after it; an emptied couple keeps its block for the next insertion.
    ComSet couple;
    couple.InsertItem(o[0]);
    couple.InsertItem(o[1]);
    // Remembered so that the later insertion can be shown to land in the same block: an unchanged
    // word means the same form and the same address.
    const uintptr_t block = View(couple).Word();
    EXPECT_EQ(couple.RemoveItem(o[0]), o[0]);
    couple.InsertItem(o[2]);
    EXPECT_EQ(Items(couple), (std::vector<IUnknown*>{o[1], o[2]}));
    EXPECT_EQ(couple.RemoveItem(o[2]), o[2]);
    EXPECT_EQ(couple.RemoveItem(o[1]), o[1]);
    EXPECT_TRUE(couple.IsCouple());
    EXPECT_TRUE(couple.IsEmpty());
    EXPECT_EQ(couple.Iterator().Get(), nullptr);
    couple.InsertItem(o[3]);
    EXPECT_EQ(View(couple).Word(), block);
    EXPECT_EQ(Items(couple), (std::vector<IUnknown*>{o[3]}));
    // The reused couple already holds o[3], so o[4] fills its second place and o[0], as the third
    // item, forces the change to a table.
    couple.InsertItem(o[4]);
    couple.InsertItem(o[0]);
    EXPECT_EQ(Items(couple), (std::vector<IUnknown*>{o[3], o[4], o[0]}))
        << "the table keeps the couple's order";

    // Table: stays a table while it holds items; the last removal releases it.
    ComSet table;
    for (int k = 0; k < 5; ++k)
        table.InsertItem(o[k]);
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(table.RemoveItem(o[k]), o[k]);
    EXPECT_TRUE(table.IsTable());
    // Removing an item that is already gone returns null and must leave the one remaining item
    // alone.
    EXPECT_EQ(table.RemoveItem(o[0]), nullptr);
    EXPECT_EQ(table.RemoveItem(o[4]), o[4]);
    EXPECT_EQ(View(table).Word(), 0u);

    // This set was refilled above and still holds o[3], o[4] and o[0]; without this call their
    // counts would be 2 in the check that follows.
    couple.RemoveAll();
    o.ExpectBackToOne();
}

// ---------------------------------------------------------------------------
// Lookups by hash

std::vector<int> Keys(KyrVltIter<Node> it)
{
    std::vector<int> keys;
    while (Node* n = it.Next())
        keys.push_back(n->key);
    return keys;
}

TEST(KyrVltOrderedSet, LocateByHashKeySearchesTheCandidatesOfTheHash)
{
    // Keys hash to themselves modulo 3 (the table's capacity is 7, so the
    // bucket of hash h is h itself).
    using Mod3Set = KyrVltOrderedSet<Node, &KeyedMod3Locator>;
    Node nodes[12];
    for (int k = 0; k < 12; ++k)
        nodes[k] = {k, 0};

    // Small forms offer all their items, filtered by hash.
    Mod3Set couple;
    couple.InsertItem(&nodes[1]);
    couple.InsertItem(&nodes[4]);
    // Keys 1 and 4 both give 1 modulo 3, so the two items of the couple pass the filter.
    KyrVltIter<Node> both = couple.LocateByHashKey(1);
    EXPECT_EQ(both.Size(), 2);
    EXPECT_EQ(Keys(std::move(both)), (std::vector<int>{1, 4}));
    EXPECT_EQ(couple.LocateByHashKey(2).Get(), nullptr);

    // A table offers the chain of its bucket, in chain order.
    Mod3Set table(7);
    // The hashes are 0, 1, 2, 1, 2, 1, 1 in this order, so the chain of bucket 1 collects the keys
    // 1, 4, 7 and 10.
    for (int k : {0, 1, 2, 4, 5, 7, 10})
        table.InsertItem(&nodes[k]);
    KyrVltIter<Node> ones = table.LocateByHashKey(1);
    EXPECT_EQ(ones.Size(), 4);
    EXPECT_EQ(Keys(std::move(ones)), (std::vector<int>{1, 4, 7, 10}));
    KyrVltIter<Node> zeros = table.LocateByHashKey(0);
    EXPECT_EQ(zeros.Size(), 1) << "a single match gives a single-item iterator";
    EXPECT_EQ(Keys(std::move(zeros)), (std::vector<int>{0}));
    EXPECT_EQ(table.LocateByHashKey(3).Get(), nullptr) << "bucket 3 is empty";
    // 8 modulo 7 is 1, so the lookup reaches a chain of four items and must reject each of them by
    // its full hash.
    EXPECT_EQ(table.LocateByHashKey(8).Get(), nullptr) << "bucket 1 holds no item of hash 8";

    // Only the items of the given hash, among those of its bucket.
    NodeSet keyed(7);
    // Here the hash is the key itself. With 7 buckets, 1 and 8 share bucket 1, while 2 goes to
    // bucket 2 and 11 to bucket 4; 15, added next, joins bucket 1 as well.
    for (int k : {1, 8, 2, 11})
        keyed.InsertItem(&nodes[k]);
    Node n15{15, 0};
    keyed.InsertItem(&n15);
    EXPECT_EQ(Keys(keyed.LocateByHashKey(8)), (std::vector<int>{8}));
    EXPECT_EQ(Keys(keyed.LocateByHashKey(15)), (std::vector<int>{15}));
    // 22 also falls in bucket 1, next to 1, 8 and 15, but no stored item has that hash.
    EXPECT_EQ(keyed.LocateByHashKey(22).Get(), nullptr);
    // The set holds plain pointers, and n15 is declared after it and so destroyed before it.
    // Emptying the set here keeps it from outliving one of its items.
    keyed.RemoveAll();
    couple.RemoveAll();
    table.RemoveAll();
}

TEST(KyrVltOrderedSet, NextInBucketWalksOnceAndEnds)
{
    Node nodes[4] = {{0, 0}, {3, 0}, {6, 0}, {1, 0}};
    const KyrVltCollecManager& m = KeyedMod3Locator();
    KyrVltBaseOrderedSet s(5);
    for (Node& n : nodes)
        s.InsertItem(m, &n);
    // The cursor of the walk. It must start at 0, each call advances it, and the first null ends
    // the walk; a further call with the same cursor is an assertion failure.
    int index = 0;
    std::vector<int> keys;
    while (void* p = View(s).NextInBucket(0, index))
        keys.push_back(static_cast<Node*>(p)->key);
    EXPECT_EQ(keys, (std::vector<int>{0, 3, 6}));
    s.RemoveAll(m);

    KyrVltBaseOrderedSet small;
    small.InsertItem(m, &nodes[3]);
    index = 0;
    // The stored item hashes to 1, yet a walk for 5 returns it: the small forms do not filter
    // here, so a caller of NextInBucket has to check the hash itself.
    EXPECT_EQ(View(small).NextInBucket(5, index), &nodes[3]) << "the small forms offer every item";
    EXPECT_EQ(View(small).NextInBucket(5, index), nullptr);
    small.RemoveAll(m);
}

// ---------------------------------------------------------------------------
// Copies, Isolate, room

TEST(KyrVltOrderedSet, CopiesCountTheirItemsOrShareTheirTable)
{
    Objects o(3);
    auto count = [&](int k) { return static_cast<CountingUnknown*>(o[k])->RefCount(); };
    for (int n = 1; n <= 3; ++n) {
        ComSet s;
        for (int k = 0; k < n; ++k)
            s.InsertItem(o[k]);
        ComSet c(s);
        EXPECT_EQ(Items(c), Items(s));
        if (n < 3) {
            // The single form's word is its item; a couple gets a block of its own.
            EXPECT_EQ(View(c).Word() == View(s).Word(), n == 1) << n;
            // Three references: the pool, s and c.
            EXPECT_EQ(count(0), 3u) << n << ": small forms count their copies";
        } else {
            EXPECT_EQ(c.GetTable(), s.GetTable()) << "a table is shared";
            // The table holds one reference per item however many sets share it, so the count is
            // the pool's plus the table's. The sharing shows in the table's own count instead.
            EXPECT_EQ(count(0), 2u);
            EXPECT_EQ(s.GetTable()->RefCount(), 2u);
        }
        // Copying a set onto itself, and then assigning it the contents it already shares, must
        // not drop a reference too many on the way.
        c.CopySet(c);
        c = s;
        // Isolate returns 0 when it had to split off from a shared table and 1 when the set
        // already had its data to itself. That is why the second call gives 1 for every n.
        EXPECT_EQ(c.Isolate(), n < 3 ? 1 : 0) << n;
        EXPECT_EQ(c.Isolate(), 1) << n;
        EXPECT_EQ(Items(c), Items(s)) << n;
        // Now that c has its own data, this removal must not be visible through s.
        c.RemoveItem(o[0]);
        EXPECT_EQ(s.Size(), n) << "the original keeps its items";
    }
    o.ExpectBackToOne();
}

TEST(KyrVltOrderedSet, ReserveInsertItemsAndCopyIter)
{
    Objects o(6);
    // Small and empty sets have no table and are reported as 0.
    auto capacity = [](const KyrVltBaseOrderedSet& s) { return s.GetTable() ? s.GetTable()->m_size : 0u; };
    ComSet s;
    s.Reserve(2);
    EXPECT_EQ(View(s).Word(), 0u);
    s.Reserve(5);
    EXPECT_EQ(capacity(s), 5u) << "exactly n";
    // A request below the present capacity changes nothing; Reserve does not shrink a table.
    s.Reserve(4);
    EXPECT_EQ(capacity(s), 5u);
    s.Reserve(9);
    EXPECT_EQ(capacity(s), 9u);
    ComSet single;
    single.InsertItem(o[0]);
    single.Reserve(10);
    EXPECT_TRUE(single.IsSingle()) << "small forms stay";

    // InsertItems: room for both when the sum is at least 3 and twice the size.
    ComSet src;
    for (int k = 0; k < 5; ++k)
        src.InsertItem(o[k]);
    ComSet dst;
    EXPECT_EQ(dst.InsertItems(src.Iterator()), 5);
    EXPECT_EQ(capacity(dst), 5u);
    // The set already holds o[0], so only four of the five items are new, and the result counts
    // the items actually added.
    EXPECT_EQ(single.InsertItems(src.Iterator()), 4);
    EXPECT_EQ(capacity(single), 5u) << "a small form grows through the series";
    ComSet table(3);
    table.InsertItem(o[5]);
    // One item held and five coming make 6, which is twice the 3 slots, so the table is rebuilt
    // with exactly 6.
    EXPECT_EQ(table.InsertItems(src.Iterator()), 5);
    EXPECT_EQ(capacity(table), 6u) << "a smaller table is rebuilt for the sum first";
    EXPECT_EQ(Items(single), (std::vector<IUnknown*>{o[0], o[1], o[2], o[3], o[4]}));
    EXPECT_EQ(single.InsertItems(KyrVltBaseIterVar()), 0);

    // CopyIter: a table of the iterator's size above 2, else the small forms.
    ComSet c;
    c.CopyIter(src.Iterator());
    EXPECT_EQ(capacity(c), 5u);
    ComSet pair;
    pair.InsertItem(o[0]);
    pair.InsertItem(o[1]);
    // CopyIter replaces the old contents rather than adding to them: the table of five gives way
    // to a couple.
    c.CopyIter(pair.Iterator());
    EXPECT_TRUE(c.IsCouple());
    c.CopyIter(KyrVltBaseIterVar());
    EXPECT_EQ(View(c).Word(), 0u);
    // s is an empty table of 9 slots and c is a null word. They are equal because only the items
    // are compared, not the form or the capacity.
    EXPECT_EQ(s.IsEqual(c), 1);
    EXPECT_EQ(dst.IsEqual(src), 1);
    EXPECT_EQ(dst.IsEqual(single), 1) << "the same items in another order";
    EXPECT_EQ(pair.IsEqual(single), 0);
}

// ---------------------------------------------------------------------------
// Sets as items of other containers

TEST(KyrVltOrderedSet, SetManagersCopyShareAndRelease)
{
    Objects o(4);
    const KyrVltCollecManager& mgr = com_ordered_set_manager();
    // A set is a single 8-byte word, which is what lets containers store it as an ordinary item.
    EXPECT_EQ(mgr.SizeOf(), 8u);
    EXPECT_EQ(naive_ordered_set_manager().SizeOf(), 8u);
    EXPECT_EQ(sharable_ordered_set_manager().SizeOf(), 8u);

    // A single, a couple and a table, in raw memory made by the manager.
    alignas(8) unsigned char words[4 * 8];
    // The bytes are uninitialized until this call; it turns them into four empty sets that can
    // then be used through the cast pointer.
    mgr.InitVect(words, 4);
    KyrVltBaseOrderedSet* run = reinterpret_cast<KyrVltBaseOrderedSet*>(words);
    // run[s] receives s + 1 items, which gives one set of each form; run[3] stays empty.
    for (int s = 0; s < 3; ++s)
        for (int k = 0; k <= s; ++k)
            run[s].InsertItem(com_manager(), o[k]);
    alignas(8) unsigned char copies[3 * 8];
    mgr.InitVect(copies, run, 3);
    const KyrVltBaseOrderedSet* copy = reinterpret_cast<const KyrVltBaseOrderedSet*>(copies);
    EXPECT_TRUE(copy[0].IsSingle());
    EXPECT_TRUE(copy[1].IsCouple());
    EXPECT_EQ(copy[2].GetTable(), run[2].GetTable());
    // Source and target overlap in both calls. Moving up by one has to copy from the last set
    // backwards, and moving down from the first forwards, or a set would be overwritten before it
    // is read. Afterwards run[0] to run[2] are as before, and run[3] is another copy of the table
    // set.
    mgr.SetVect(&run[1], &run[0], 3);
    mgr.SetVect(&run[0], &run[1], 3);
    EXPECT_TRUE(run[0].IsSingle());
    EXPECT_TRUE(run[1].IsCouple());
    EXPECT_EQ(run[2].GetTable(), copy[2].GetTable());
    EXPECT_EQ(run[3].GetTable(), copy[2].GetTable());
    // All four slots are occupied after the shifts. Raw bytes have no destructor, so these two
    // calls are what releases the references.
    mgr.UnsetVect(run, 4);
    mgr.UnsetVect(copies, 3);
    o.ExpectBackToOne();
}

// ---------------------------------------------------------------------------
// Broken invariants

TEST(KyrVltOrderedSetDeathTest, BrokenInvariants)
{
    // In this style the child process runs the test again from its start up to the statement that
    // must die, so the setup before each check has to be repeatable.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    static Node a{1, 0}, b{2, 0}, c{3, 0};
    const KyrVltCollecManager& m = KeyedLocator();
    // The set leaves its scope while it still holds an item, and the destructor's check of the
    // word fails.
    EXPECT_DEATH(
        {
            KyrVltBaseOrderedSet s;
            s.InsertItem(m, &a);
        },
        "KyrVltKernel.m/src/KyrVltSet\\(106\\): AssertionFailed:NULL == m_datas");
    KyrVltBaseOrderedSet s;
    EXPECT_DEATH(s.InsertItem(m, nullptr), "KyrVltSet\\(135\\): AssertionFailed:NULL != new_item");
    // An address with its low bit set would be mistaken for the mark of the single form, so
    // insertion refuses it, and removal does too, even on an empty set.
    EXPECT_DEATH(s.InsertItem(m, reinterpret_cast<char*>(&a) + 1),
                 "KyrVltSet\\(136\\): AssertionFailed:!DATA_IS_A_SINGLE\\(new_item\\)");
    EXPECT_DEATH(s.RemoveItem(m, reinterpret_cast<char*>(&a) + 1),
                 "KyrVltSet\\(220\\): AssertionFailed:!DATA_IS_A_SINGLE\\(id\\)");
    s.InsertItem(m, &a);
    s.InsertItem(m, &b);
    s.InsertItem(m, &c);
    // The couple form accepts this flag, but with three items the set is a table, which rejects
    // the flag before anything else about the item matters.
    EXPECT_DEATH(s.InsertItem(m, &a, 0, 1), "KyrVltOrderedOSet\\(627\\): AssertionFailed:!allowDuplicate");
    int index = 0;
    while (View(s).NextInBucket(1, index)) {
    }
    EXPECT_DEATH(View(s).NextInBucket(1, index), "KyrVltSet\\(183\\): AssertionFailed:next_index != END");
    s.RemoveAll(m);
    s.InsertItem(m, &a);
    // The set is now a single, whose walk is checked in a different place, hence the other
    // message. A new walk needs its cursor back at 0.
    index = 0;
    while (View(s).NextInBucket(1, index)) {
    }
    EXPECT_DEATH(View(s).NextInBucket(1, index),
                 "KyrVltBaseSetInternal\\(414\\): AssertionFailed:index == iExpected");
    s.RemoveAll(m);
    // Two equal items let into a couple cannot both move into a table.
    static Node twin{1, 1};
    // The couple takes a and twin because duplicates are allowed there. The third item starts the
    // move to a table, where inserting twin finds the equal a already present.
    EXPECT_DEATH(
        {
            KyrVltBaseOrderedSet d;
            d.InsertItem(m, &a);
            d.InsertItem(m, &twin, 0, 1);
            d.InsertItem(m, &b);
        },
        "KyrVltSet\\(189\\): AssertionFailed:NULL == test");
}

// ---------------------------------------------------------------------------
// Random sequences against a reference

struct Kind
{
    // Becomes the suffix of the generated test name, so it may hold only letters, digits and
    // underscores.
    const char* name;
    const KyrVltCollecManager& (*mgr)();
};
const KyrVltCollecManager& ComLocator()
{
    return com_manager();
}
// The first kind runs with the ordinary hashes; the second squeezes up to 300 items into two hash
// values, so lookups and removals work on very long chains.
const Kind kKinds[] = {{"com", &ComLocator}, {"colliding_com", &CollidingComLocator}};

// The reference behaviour: uncounted pointers in insertion order, searched linearly. It does not
// touch the reference counts, so any change in them comes from the sets.
struct Model
{
    std::vector<IUnknown*> items;
    bool Has(IUnknown* p) const { return std::find(items.begin(), items.end(), p) != items.end(); }
    // The item must be present, since erasing the end iterator is undefined; callers check Has
    // first.
    void Erase(IUnknown* p) { items.erase(std::find(items.begin(), items.end(), p)); }
};

// A failed ASSERT here returns only from this function, so callers wrap the call in
// ASSERT_NO_FATAL_FAILURE to stop as well.
void ExpectMatches(const KyrVltBaseOrderedSet& s, const KyrVltCollecManager& m, const Model& model,
                   const char* step)
{
    ASSERT_EQ(s.Size(), static_cast<int>(model.items.size())) << step;
    KyrVltBaseIterVar it(s.Iterator(m));
    for (IUnknown* p : model.items)
        ASSERT_EQ(it.nextItem(), p) << step;
    ASSERT_EQ(it.nextItem(), nullptr) << step;
    // The word holds an item only while the set holds exactly one.
    if (s.IsSingle()) {
        // The reverse does not hold: a set with one item may also be a couple or a table that has
        // shrunk.
        ASSERT_EQ(model.items.size(), 1u) << step;
    }
}

class OrderedSetModel : public ::testing::TestWithParam<Kind>
{
};

TEST_P(OrderedSetModel, RandomSequencesMatchTheReference)
{
    const KyrVltCollecManager& m = GetParam().mgr();
    Objects objects(300);
    for (unsigned int seed : {1u, 2u, 3u}) {
        // The generator's sequence is fixed by the standard and is used without library
        // distributions, so the seed and step in a failure message lead back to the same choice of
        // operations.
        std::mt19937 rng(seed);
        constexpr int kSets = 3;
        KyrVltBaseOrderedSet sets[kSets];
        Model models[kSets];
        // An iterator kept across many steps together with the items it should give. Later writes
        // to the set it came from must not change what it returns.
        KyrVltBaseIterVar held;
        std::vector<IUnknown*> heldItems;
        struct Phase
        {
            // The first phase draws from 6 objects with equal weights, which keeps the sets small
            // and crossing between forms. The second draws from 300 and mostly inserts, building
            // large tables; the third mostly removes and takes them down again.
            int steps, range, insertWeight, removeWeight;
        } phases[] = {{1500, 6, 3, 3}, {1500, 300, 8, 1}, {1500, 300, 1, 8}};
        for (const Phase& phase : phases) {
            for (int step = 0; step < phase.steps; ++step) {
                const int i = static_cast<int>(rng() % kSets);
                KyrVltBaseOrderedSet& s = sets[i];
                Model& model = models[i];
                IUnknown* p = objects[static_cast<int>(rng() % phase.range)];
                // The extra 6 leaves one value for each of the other operations. In the first
                // phase the range is 12: 0 to 2 insert, 3 to 5 remove, 6 to 11 go to the switch.
                const int op = static_cast<int>(rng() % (phase.insertWeight + phase.removeWeight + 6));
                const char* what = "";
                if (op < phase.insertWeight) {
                    what = "insert";
                    // The random replace flag cannot change the outcome: items are equal only when
                    // they are the same pointer, so a replacement stores p over itself.
                    void* stored = s.InsertItem(m, p, static_cast<int>(rng() % 2), 0);
                    ASSERT_EQ(stored, model.Has(p) ? p : nullptr);
                    if (!model.Has(p)) model.items.push_back(p);
                } else if (op < phase.insertWeight + phase.removeWeight) {
                    what = "remove";
                    ASSERT_EQ(s.RemoveItem(m, p), model.Has(p) ? p : nullptr);
                    if (model.Has(p)) model.Erase(p);
                } else {
                    switch (op - phase.insertWeight - phase.removeWeight) {
                    case 0:
                        what = "locate";
                        ASSERT_EQ(s.LocateItem(m, p), model.Has(p) ? p : nullptr);
                        ASSERT_EQ(s.LocateItemForWrite(m, p), model.Has(p) ? p : nullptr);
                        break;
                    case 1: {
                        what = "copy";
                        // j may equal i, which makes this a copy of a set onto itself.
                        const int j = static_cast<int>(rng() % kSets);
                        sets[j].CopySet(m, s);
                        models[j] = model;
                        break;
                    }
                    case 2: {
                        what = "write after copy";
                        // Changes made through the copy must stay out of s, which the comparison
                        // after the switch confirms. The copy is emptied at the end because its
                        // destructor requires it.
                        KyrVltBaseOrderedSet copy;
                        copy.CopySet(m, s);
                        copy.InsertItem(m, p);
                        copy.RemoveItem(m, p);
                        copy.RemoveAll(m);
                        break;
                    }
                    case 3:
                        what = "table management";
                        switch (rng() % 3) {
                        case 0:
                            s.Reserve(m, rng() % 400);
                            break;
                        case 1:
                            s.Isolate(m);
                            break;
                        default:
                            // The set is rebuilt from an iterator over itself, so its old items
                            // must stay readable until they have been copied; contents and order
                            // have to come out the same.
                            s.CopyIter(m, KyrVltBaseIterVar(s.Iterator(m)));
                            break;
                        }
                        break;
                    case 4: {
                        what = "hash lookup";
                        // The manager expects the address of the slot that holds the pointer, so
                        // &p is passed rather than p.
                        unsigned int hash = m.Hash(&p);
                        KyrVltBaseIterVar found(s.LocateByHashKey(m, hash));
                        bool seen = false;
                        while (void* q = found.nextItem()) {
                            ASSERT_EQ(m.Hash(&q), hash);
                            ASSERT_TRUE(model.Has(static_cast<IUnknown*>(q)));
                            seen = seen || q == p;
                        }
                        // Other items with the same hash may turn up as well, but p itself must be
                        // found exactly when the set holds it.
                        ASSERT_EQ(seen, model.Has(p));
                        break;
                    }
                    default:
                        what = "iterator";
                        // Checks the earlier snapshot to its end before a new one is taken. The
                        // first time there is nothing to check.
                        if (!held.IsEmpty()) {
                            for (IUnknown* q : heldItems)
                                ASSERT_EQ(held.nextItem(), q);
                            ASSERT_EQ(held.nextItem(), nullptr);
                        }
                        held.Steal(s.Iterator(m));
                        heldItems = model.items;
                        break;
                    }
                }
                // A full comparison reads every item, so sets of 64 or more are compared only on
                // every eighth step, smaller ones after each step.
                if (model.items.size() < 64 || step % 8 == 0) {
                    ASSERT_NO_FATAL_FAILURE(ExpectMatches(s, m, model, what))
                        << GetParam().name << " seed " << seed << " step " << step;
                }
            }
        }
        // Compares all three sets, since a set that was the target of a copy was not itself
        // checked in that step.
        for (int i = 0; i < kSets; ++i) {
            ASSERT_NO_FATAL_FAILURE(ExpectMatches(sets[i], m, models[i], "end"));
            sets[i].RemoveAll(m);
        }
        // The kept iterator may still hold items or a table; without releasing it the counts would
        // not return to one.
        held.Steal(nullptr);
        objects.ExpectBackToOne();
    }
}

INSTANTIATE_TEST_SUITE_P(Managers, OrderedSetModel, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// Threads

TEST(KyrVltOrderedSet, CopiesAreReadOnSeveralThreadsWhileAnotherIsWritten)
{
    // The first 100 objects go into the base set and the other 100 are known to be absent, which
    // gives the readers both hits and misses to check.
    Objects o(200);
    ComSet base;
    for (int k = 0; k < 100; ++k)
        base.InsertItem(o[k]);
    // All the copies start out sharing the base set's table, so every thread works on the same
    // reference count.
    ComSet readers[3] = {base, base, base};
    ComSet writer(base);
    std::atomic<int> faults{0};
    std::atomic<int> reading{3};
    std::vector<std::thread> threads;
    for (ComSet& r : readers)
        threads.emplace_back([&o, &r, &faults, &reading] {
            for (int round = 0; round < 50; ++round) {
                // Copying and dropping a set in each round changes the shared table's count while
                // other threads read the table.
                ComSet mine(r);
                int k = 0;
                // The items must come in insertion order, o[0] to o[99], whatever the writer does
                // to its own copy.
                for (IUnknown* p : mine)
                    if (p != o[k++]) ++faults;
                for (int j = 0; j < 100; ++j)
                    if (!r.Contains(o[j]) || r.Contains(o[100 + j])) ++faults;
            }
            // Comes last in the thread, so the writer keeps writing until the reading is over.
            --reading;
        });
    // The writer goes on until every reader is done.
    threads.emplace_back([&o, &writer, &reading] {
        // Runs at least 50 rounds, and longer if a reader is still busy, so that writes overlap
        // the whole of the reading.
        for (int round = 0; round < 50 || reading.load() > 0; ++round)
            for (int k = 0; k < 100; k += 4) {
                // Even rounds take out o[k] and put in o[100 + k]; odd rounds do the reverse. Each
                // pair leaves the size at 100, so the final size does not depend on the number of
                // rounds.
                writer.RemoveItem(o[(round % 2) * 100 + k]);
                writer.InsertItem(o[(1 - round % 2) * 100 + k]);
            }
    });
    // Drops the base set's share while the threads run; the table must live on through the
    // references of the other copies.
    base.RemoveAll();
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(faults.load(), 0);
    EXPECT_EQ(writer.Size(), 100);
    // These sets still hold references to the objects and outlive the check below, so they are
    // emptied first.
    for (ComSet& r : readers)
        r.RemoveAll();
    writer.RemoveAll();
    o.ExpectBackToOne();
}

} // namespace
