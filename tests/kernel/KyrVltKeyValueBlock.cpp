// Key-value blocks: mask algebra, insertion order, copy on write and
// snapshots, every merge path, equality against order, the described form
// through a stand-in struct family, the managers, and counted values.
#include "KyrVltKeyValueBlock.h"

#include "KyrBlockMasks.h"
#include "KyrTestSupport.h"
#include "KyrVltAnyConvert.h"
#include "KyrVltFacetHolder.h"
#include "KyrVltKeyNS.h"
#include "KyrVltMap.h"
#include "KyrVltSharable.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

using Entries = std::vector<std::pair<std::string, int>>;

// Entries go in one SetValue at a time, in list order, so the list order becomes the block's
// insertion order. A key given twice would be overwritten in place, not stored twice. No mask is
// passed, so the entries get the default one.
KyrVltKeyValueBlock Make(const Entries& entries)
{
    KyrVltKeyValueBlock b;
    for (const auto& [k, v] : entries)
        b.SetValue(KyrVltKeyString(k.c_str()), KyrVltAny(v));
    return b;
}

// Reads the entries in iteration order and casts each value to int. Masks are left out, so two
// blocks that differ only in masks give the same Content; tests that care about masks ask MaskOf
// as well.
Entries Content(const KyrVltKeyValueBlock& b)
{
    Entries out;
    for (const KyrVltKeyValue& e : b)
        out.emplace_back(e.m_key.asChar(), static_cast<int>(e.m_value));
    return out;
}

using kyrtest::MaskOf;

// --- a stand-in struct family: every entry kept in an inner plain block ----

struct FakeStruct final : public KyrVltSharable
{
    // The description pointer is kept as given, neither owned nor read. The entries live in a
    // plain block, so the order and mask rules seen through this struct are those of the plain
    // form.
    explicit FakeStruct(const KyrVltStructDescription* d) noexcept : KyrVltSharable(kUntracked), desc(d) {}
    const KyrVltStructDescription* desc;
    KyrVltKeyValueBlock inner;
};

// Non-zero makes the set operation below refuse every entry before it touches the inner block. It
// is raised just inside death-test statements, which run in a child process, so the parent keeps 0
// and no test has to reset it.
int g_failSets = 0;

// The cast is unchecked: it holds because each object handed to kFakeOps was made by its create or
// clone entry. The two overloads carry constness through, so a reading operation reaches the inner
// block as const.
const FakeStruct* F(const KyrVltSharable* s)
{
    return static_cast<const FakeStruct*>(s);
}
FakeStruct* F(KyrVltSharable* s)
{
    return static_cast<FakeStruct*>(s);
}

// The initializers are positional, so their order must follow the fields of the struct: create,
// clone, get, set, remove, remove all, size, iterate, description. The lambdas capture nothing;
// all state comes from the object passed in.
const KyrVltStructOperations kFakeOps = {
    [](const KyrVltStructDescription* d) -> KyrVltSharable* { return new FakeStruct(d); },
    [](const KyrVltSharable* s) -> KyrVltSharable* {
        // A clone takes over the description, and its inner block begins as a share of the
        // source's. The first write to either inner block separates them, so the clone needs no
        // entry loop of its own.
        FakeStruct* c = new FakeStruct(F(s)->desc);
        c->inner = F(s)->inner;
        return c;
    },
    [](const KyrVltSharable* s, const KyrVltKeyString& key, KyrVltAny& value, unsigned int& mask, bool) {
        return F(s)->inner.GetValueAndMask(key, value, mask);
    },
    [](KyrVltSharable* s, const KyrVltKeyString& key, const KyrVltAny& value, unsigned int initialMask,
       unsigned int setBits, unsigned int changeMask) -> HRESULT {
        // The refusal comes before any change, so a failed set leaves the inner block as it was.
        if (g_failSets != 0) return E_INVALIDARG;
        return F(s)->inner.SetValueAndMask(key, value, initialMask, setBits, changeMask);
    },
    [](KyrVltSharable* s, const KyrVltKeyString& key) { return F(s)->inner.RemoveValue(key); },
    [](KyrVltSharable* s) { F(s)->inner.RemoveAll(); },
    [](const KyrVltSharable* s) { return F(s)->inner.Size(); },
    [](const KyrVltSharable* s) -> KyrVltBaseIter* { return F(s)->inner.ConstIterator().PrivateStrip(); },
    [](const KyrVltSharable* s) { return F(s)->desc; },
};

const int kDescA = 1, kDescB = 2;
const KyrVltStructDescription* DescA()
{
    return reinterpret_cast<const KyrVltStructDescription*>(&kDescA);
}
const KyrVltStructDescription* DescB()
{
    return reinterpret_cast<const KyrVltStructDescription*>(&kDescB);
}

class FakeStructs : public ::testing::Test
{
protected:
    void SetUp() override { m_prev = KyrVltSetStructOperations(&kFakeOps); }
    void TearDown() override { KyrVltSetStructOperations(m_prev); }
    const KyrVltStructOperations* m_prev = nullptr;
};

// The block is built plain and converted afterwards, so its entries pass through the set operation
// of the installed table; call it with a struct family in place. EXPECT is used since ASSERT
// cannot return from a function that yields a value.
KyrVltKeyValueBlock Described(const KyrVltStructDescription* d, const Entries& entries)
{
    KyrVltKeyValueBlock b = Make(entries);
    EXPECT_EQ(b.SetDescription(d), S_OK);
    return b;
}

// --- the entry -----------------------------------------------------------

TEST(KeyValueEntry, ManagerHashesAndOrdersByHandleOnly)
{
    const KyrVltCollecManager& m = KyrVltDefaultCollecManager<KyrVltKeyValue>::manager();
    EXPECT_EQ(&m, &KyrVltKVManager::Get());
    EXPECT_EQ(m.SizeOf(), 32u);
    EXPECT_EQ(m.ManagedMoves(), 0u);
    const KyrVltKeyString k("entry");
    // Same key, different value and mask: the manager must still hash both alike and compare them
    // as 0.
    const KyrVltKeyValue a(k, KyrVltAny(1), 1), b(k, KyrVltAny(2), 7);
    EXPECT_EQ(m.Hash(&a), k.Hash());
    EXPECT_EQ(m.Compare(&a, &b), 0);
    const KyrVltKeyValue c(KyrVltKeyString("other"), KyrVltAny(1), 1);
    // The expected result is asked of the key class instead of being written down, because the
    // order of two keys is its business and not this test's.
    EXPECT_EQ(m.Compare(&a, &c), KyrVltKeyString::Compare(k, c.m_key));
}

// --- masks -----------------------------------------------------------------

struct MaskCase
{
    // When present is false, oldMask is not used and the key is first stored by the call under
    // test.
    const char* name;
    bool present;
    unsigned int oldMask, initialMask, setBits, changeMask, expected;
};

TEST(KeyValueBlock, MaskAlgebra)
{
    // The expected masks follow (start & ~changeMask) | setBits, where start is the old mask of a
    // present key and initialMask for a new one. Clear and set: 0x07 & ~0x03 is 0x04, with 0x10
    // gives 0x14. New key: 0x0F & ~0x03 is 0x0C, with 0x30 gives 0x3C.
    const MaskCase cases[] = {
        {"new key takes initialMask", false, 0, 5, 0, 0, 5},
        {"present key keeps its mask", true, 9, 5, 0, 0, 9},
        {"clear and set", true, 0x07, 0, 0x10, 0x03, 0x14},
        {"set bits outside the change mask", true, 0x01, 0, 0x06, 0x00, 0x07},
        {"new key through the algebra", false, 0, 0x0F, 0x30, 0x03, 0x3C},
        {"clear all", true, 0xFFFFFFFFu, 0, 0, 0xFFFFFFFFu, 0},
    };
    for (const MaskCase& c : cases) {
        KyrVltKeyValueBlock b;
        const KyrVltKeyString k("m");
        if (c.present) b.SetValue(k, KyrVltAny(0), c.oldMask);
        // The value is replaced whatever the masks do, and a present key is updated in place, so
        // the size stays 1 in both kinds of case.
        EXPECT_EQ(b.SetValueAndMask(k, KyrVltAny(42), c.initialMask, c.setBits, c.changeMask), S_OK);
        EXPECT_EQ(MaskOf(b, "m"), c.expected) << c.name;
        EXPECT_EQ(static_cast<int>(b[k]), 42) << c.name;
        EXPECT_EQ(b.Size(), 1) << c.name;
    }
}

TEST(KeyValueBlock, MaskQueriesAndAbsentKeys)
{
    KyrVltKeyValueBlock b;
    const KyrVltKeyString k("k"), absent("absent");
    b.SetValue(k, KyrVltAny(1), 0x4);
    // One common bit is enough: 0x4 and 0x6 share 0x4. A present key without a common bit gives
    // S_FALSE, which still passes SUCCEEDED, so callers must compare with S_OK; only the absent
    // key gives a failure code.
    EXPECT_EQ(b.TestValueMask(k, 0x6), S_OK);
    EXPECT_EQ(b.TestValueMask(k, 0x1), S_FALSE);
    EXPECT_EQ(b.TestValueMask(absent, 0x1), E_FAIL);

    // Works on the mask alone: 0x4 with 0x4 cleared and 0x1 set is 0x1, and the value stays 1. An
    // absent key is refused and not created, unlike with SetValueAndMask.
    EXPECT_EQ(b.SetValueMask(k, 0x1, 0x4), S_OK);
    EXPECT_EQ(MaskOf(b, "k"), 0x1u);
    EXPECT_EQ(static_cast<int>(b[k]), 1);
    EXPECT_EQ(b.SetValueMask(absent, 1, 1), E_FAIL);
    EXPECT_EQ(b.Size(), 1);

    // 7 and 99 are markers: a failed lookup must leave both outputs untouched, so a caller may
    // preload its defaults.
    KyrVltAny out(7);
    unsigned int mask = 99;
    EXPECT_EQ(b.GetValueAndMask(absent, out, mask), E_FAIL);
    EXPECT_EQ(static_cast<int>(out), 7);
    EXPECT_EQ(mask, 99u);
    EXPECT_EQ(KyrVltKeyValueBlock_RawGetValueAndMask(b, k, out, mask), S_OK);
    EXPECT_EQ(mask, 0x1u);
    // Reading an absent key by index yields a void value and adds no entry, as KeyExists confirms
    // next.
    EXPECT_TRUE(b[absent].IsVoid());
    EXPECT_FALSE(b.KeyExists(absent));
    EXPECT_TRUE(b.KeyExists(k));
    EXPECT_EQ(b.RemoveValue(absent), E_FAIL);
    EXPECT_EQ(b.GetDescription(), nullptr);
}

// --- order and copy on write --------------------------------------------

TEST(KeyValueBlock, InsertionOrderSurvivesResetAndRemoval)
{
    // Setting a present key keeps its place, so "a" stays first with its new value. A key removed
    // and set again counts as new, so "b" comes back behind "c".
    KyrVltKeyValueBlock b = Make({{"a", 1}, {"b", 2}, {"c", 3}});
    b.SetValue(KyrVltKeyString("a"), KyrVltAny(10));
    EXPECT_EQ(b.RemoveValue(KyrVltKeyString("b")), S_OK);
    EXPECT_EQ(Content(b), (Entries{{"a", 10}, {"c", 3}}));
    b.SetValue(KyrVltKeyString("b"), KyrVltAny(20));
    EXPECT_EQ(Content(b), (Entries{{"a", 10}, {"c", 3}, {"b", 20}}));

    // Removing every entry leaves the empty word; the null iterator yields nothing.
    for (const char* k : {"a", "b", "c"})
        EXPECT_EQ(b.RemoveValue(KyrVltKeyString(k)), S_OK);
    EXPECT_EQ(b._Word(), 0u);
    EXPECT_TRUE(b.IsEmpty());
    EXPECT_TRUE(b.ConstIterator().IsEmpty());
    EXPECT_EQ(b.begin(), b.end());

    // A block made with a capacity has storage before it has entries. A zero word therefore means
    // empty, but an empty block need not have a zero word; IsEmpty is the test to use. A capacity
    // of 0 allocates nothing.
    KyrVltKeyValueBlock sized(8);
    EXPECT_NE(sized._Word(), 0u);
    EXPECT_TRUE(sized.IsEmpty());
    sized.Reserve(100);
    EXPECT_EQ(KyrVltKeyValueBlock(0u)._Word(), 0u);
}

TEST(KeyValueBlock, CopiesShareUntilTheFirstWrite)
{
    // The word identifies the storage, so equal words mean that two blocks share it. The write
    // through b has to separate them first, or a would see 100 as well.
    KyrVltKeyValueBlock a = Make({{"x", 1}, {"y", 2}});
    KyrVltKeyValueBlock b(a);
    EXPECT_EQ(a._Word(), b._Word());
    b.SetValue(KyrVltKeyString("x"), KyrVltAny(100));
    EXPECT_NE(a._Word(), b._Word());
    EXPECT_EQ(Content(a), (Entries{{"x", 1}, {"y", 2}}));
    EXPECT_EQ(Content(b), (Entries{{"x", 100}, {"y", 2}}));

    KyrVltKeyValueBlock c;
    // Assignment shares like the copy constructor, and both removal paths must unshare too, or a
    // would lose its entries.
    c = a;
    EXPECT_EQ(c.RemoveValue(KyrVltKeyString("y")), S_OK);
    EXPECT_EQ(Content(a), (Entries{{"x", 1}, {"y", 2}}));
    c.RemoveAll();
    EXPECT_EQ(a.Size(), 2);

    // A value taken from the block itself is stored safely.
    KyrVltKeyValueBlock d = Make({{"p", 5}});
    // Each value is read from the very block the call is about to change. Forty insertions after a
    // single entry give the storage reason to grow while that value is still in use.
    for (int i = 0; i < 40; ++i)
        d.SetValue(KyrVltKeyString(("k" + std::to_string(i)).c_str()), d[KyrVltKeyString("p")]);
    EXPECT_EQ(static_cast<int>(d[KyrVltKeyString("k39")]), 5);

    KyrVltKeyValueBlock moved(std::move(d));
    // "p" and k0 to k39 make 41. The moved-from block is required to be empty, which is more than
    // C++ asks of moved-from objects in general.
    EXPECT_EQ(moved.Size(), 41);
    EXPECT_TRUE(d.IsEmpty());
}

TEST(KeyValueBlock, CopiesOfOneBlockOnSeveralThreads)
{
    // The threads only copy from this block and write to their own copies, so what is tested is
    // the sharing count and the unsharing under contention. The block itself must come out
    // unchanged.
    KyrVltKeyValueBlock shared = Make({{"a", 1}, {"b", 2}, {"c", 3}});
    std::vector<std::thread> threads;
    // Each thread adds to its own element, so no lock is needed, and the sums are read after the
    // joins. "b" is 2 in each of 500 copies, hence 1000.
    std::vector<int> sums(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&shared, &sums, t] {
            for (int i = 0; i < 500; ++i) {
                KyrVltKeyValueBlock mine(shared);
                // This first write separates the copy from the shared storage; the second one
                // works on storage that is already its own.
                mine.SetValue(KyrVltKeyString("a"), KyrVltAny(i));
                mine.SetValue(KyrVltKeyString("t"), KyrVltAny(t));
                sums[static_cast<size_t>(t)] += static_cast<int>(mine[KyrVltKeyString("b")]);
            }
        });
    for (std::thread& th : threads)
        th.join();
    for (int sum : sums)
        EXPECT_EQ(sum, 1000);
    EXPECT_EQ(Content(shared), (Entries{{"a", 1}, {"b", 2}, {"c", 3}}));
}

// Entries may be shared with copies: every iterator hands them out read-only.
static_assert(std::is_same_v<decltype(KyrVltKeyValueBlock().Iterator().Next()), const KyrVltKeyValue*>);
static_assert(std::is_same_v<decltype(KyrVltKeyValueBlock().ValueIterator().Next()), const KyrVltKeyValue*>);

TEST(KeyValueBlock, IteratorsAreSnapshots)
{
    KyrVltKeyValueBlock b = Make({{"a", 1}, {"b", 2}});
    // Taken before the three writes, the iterator must go on with the entries of this moment: "a"
    // with its old value 1, the removed "b", and no "c".
    KyrVltIter<const KyrVltKeyValue> it = b.ConstIterator();
    b.SetValue(KyrVltKeyString("a"), KyrVltAny(9));
    b.SetValue(KyrVltKeyString("c"), KyrVltAny(3));
    b.RemoveValue(KyrVltKeyString("b"));
    Entries seen;
    while (const KyrVltKeyValue* e = it.Next())
        seen.emplace_back(e->m_key.asChar(), static_cast<int>(e->m_value));
    EXPECT_EQ(seen, (Entries{{"a", 1}, {"b", 2}}));
    EXPECT_EQ(Content(b), (Entries{{"a", 9}, {"c", 3}}));
}

TEST(KeyValueBlock, NamedIteratorCopiesShareOneCursor)
{
    const KyrVltKeyValueBlock b = Make({{"a", 1}, {"b", 2}, {"c", 3}});
    // A new iterator stands before the first entry, so Next must succeed before Key or Value is
    // read.
    KyrVltKeyValue_iter i(b);
    ASSERT_TRUE(i.Next());
    EXPECT_STREQ(i.Key().asChar(), "a");
    // The copy begins at the current entry but advances the common position. After j moves to "b",
    // the next step of i goes to "c", and j then finds the end although it never saw "c" itself.
    KyrVltKeyValue_iter j(i);
    EXPECT_STREQ(j.Key().asChar(), "a");
    ASSERT_TRUE(j.Next());
    EXPECT_STREQ(j.Key().asChar(), "b");
    ASSERT_TRUE(i.Next());
    EXPECT_STREQ(i.Key().asChar(), "c");
    EXPECT_EQ(static_cast<int>(i.Value()), 3);
    EXPECT_FALSE(j.Next());

    KyrVltKeyValueBlock empty;
    KyrVltKeyValue_iter e(empty);
    EXPECT_FALSE(e.Next());
}

TEST(KeyValueBlock, SameTextFromAnotherRootIsAnotherKey)
{
    // A separate root makes its own record for the same text. Blocks look keys up by handle, so
    // the two keys make two entries and neither value overwrites the other.
    KyrVltKeyNS root;
    const KyrVltKeyString global("shared"), own(&root, "shared");
    KyrVltKeyValueBlock b;
    b.SetValue(global, KyrVltAny(1));
    b.SetValue(own, KyrVltAny(2));
    EXPECT_EQ(b.Size(), 2);
    EXPECT_EQ(static_cast<int>(b[global]), 1);
    EXPECT_EQ(static_cast<int>(b[own]), 2);
}

TEST(KeyValueBlock, IntoAnOrderedMapByKeyText)
{
    KyrVltKeyNS root;
    KyrVltKeyValueBlock b = Make({{"b", 2}, {"a", 1}, {"c", 3}});
    // Same text as "a" from another root: the map keeps the first.
    b.SetValue(KyrVltKeyString(&root, "a"), KyrVltAny(9));
    KyrVltOMap<KyrVltKeyString, KyrVltAny> map;
    // Already in the map with 30, so the block's "c" with 3 must not replace it: inserting keeps
    // what the map has. The order a, b, c comes from the map, as the block holds b, a, c.
    map.Insert(KyrVltKeyString("c"), KyrVltAny(30));
    // The operator returns the block itself, not a copy, so calls can be chained.
    EXPECT_EQ(&(b >> map), &b);
    Entries seen;
    KyrVltMapIter<KyrVltKeyString, KyrVltAny> it = map.Iterator();
    while (const KyrVltKeyString* k = it.NextKey())
        seen.emplace_back(k->asChar(), static_cast<int>(*it.Value()));
    EXPECT_EQ(seen, (Entries{{"a", 1}, {"b", 2}, {"c", 30}}));
}

// --- merge -------------------------------------------------------------------

struct MergeCase
{
    // The rc field is what Merge must return, and expected is this block's content afterwards,
    // order included.
    const char* name;
    Entries mine, other;
    HRESULT rc;
    Entries expected;
};

TEST(KeyValueBlock, MergePlainPaths)
{
    // For a key in both blocks the other's value wins in all these cases; the sizes just decide
    // whose order leads. With a, c against b, a the sizes match but "c" is missing from the other,
    // so the own order stays and "b" is appended: a, c, b. Against a larger other, its entries
    // come first and own extra keys follow.
    const MergeCase cases[] = {
        {"other empty", {{"a", 1}}, {}, S_FALSE, {{"a", 1}}},
        {"both empty", {}, {}, S_FALSE, {}},
        {"this empty: shares", {}, {{"a", 1}, {"b", 2}}, S_OK, {{"a", 1}, {"b", 2}}},
        {"other larger: other first", {{"a", 9}}, {{"a", 1}, {"b", 2}}, S_OK, {{"a", 1}, {"b", 2}}},
        {"other larger, own keys after",
         {{"z", 26}, {"a", 9}},
         {{"b", 2}, {"a", 1}, {"c", 3}},
         S_OK,
         {{"b", 2}, {"a", 1}, {"c", 3}, {"z", 26}}},
        {"same size, same keys: other's order",
         {{"a", 9}, {"b", 8}},
         {{"b", 2}, {"a", 1}},
         S_OK,
         {{"b", 2}, {"a", 1}}},
        {"same size, a key missing",
         {{"a", 9}, {"c", 3}},
         {{"b", 2}, {"a", 1}},
         S_OK,
         {{"a", 1}, {"c", 3}, {"b", 2}}},
        {"this larger", {{"a", 9}, {"c", 3}}, {{"a", 1}}, S_OK, {{"a", 1}, {"c", 3}}},
    };
    for (const MergeCase& c : cases) {
        KyrVltKeyValueBlock mine = Make(c.mine);
        const KyrVltKeyValueBlock other = Make(c.other);
        // A share taken before the merge. If Merge wrote into the other block it would first have
        // to unshare it, so the word comparison below catches even a write that leaves the content
        // equal.
        const KyrVltKeyValueBlock before = other;
        EXPECT_EQ(mine.Merge(other), c.rc) << c.name;
        EXPECT_EQ(Content(mine), c.expected) << c.name;
        EXPECT_EQ(Content(other), c.other) << c.name;
        EXPECT_EQ(other._Word(), before._Word()) << c.name;
    }
}

TEST(KeyValueBlock, MergeMasksOfThePlainPaths)
{
    // Replacing (this block larger): the other's mask replaces the own.
    KyrVltKeyValueBlock mine;
    // The mask is replaced, not combined: "a" goes from 0xF0 to 0x01, not 0xF1. "b" is unknown to
    // the other block and keeps 0x0F.
    mine.SetValue(KyrVltKeyString("a"), KyrVltAny(1), 0xF0);
    mine.SetValue(KyrVltKeyString("b"), KyrVltAny(2), 0x0F);
    KyrVltKeyValueBlock other;
    other.SetValue(KyrVltKeyString("a"), KyrVltAny(3), 0x01);
    EXPECT_EQ(mine.Merge(other), S_OK);
    EXPECT_EQ(MaskOf(mine, "a"), 0x01u);
    EXPECT_EQ(MaskOf(mine, "b"), 0x0Fu);

    // Other larger: keys of both keep the other's value and mask.
    KyrVltKeyValueBlock small;
    small.SetValue(KyrVltKeyString("a"), KyrVltAny(1), 0xF0);
    KyrVltKeyValueBlock big;
    big.SetValue(KyrVltKeyString("a"), KyrVltAny(5), 0x02);
    big.SetValue(KyrVltKeyString("b"), KyrVltAny(6), 0x04);
    EXPECT_EQ(small.Merge(big), S_OK);
    EXPECT_EQ(MaskOf(small, "a"), 0x02u);
    EXPECT_EQ(static_cast<int>(small[KyrVltKeyString("a")]), 5);

    // A block merged into itself is unchanged.
    KyrVltKeyValueBlock self = Make({{"a", 1}, {"b", 2}});
    // Source and target are one object here, so the merge must not lose entries it is still
    // reading. It counts as done, S_OK, not as nothing to do.
    EXPECT_EQ(self.Merge(self), S_OK);
    EXPECT_EQ(Content(self), (Entries{{"a", 1}, {"b", 2}}));
}

// --- equality and order -----------------------------------------------------

struct OrderCase
{
    // The order field is the exact result -1, 0 or 1, not merely a sign, since the test negates it
    // to check the swapped call.
    const char* name;
    Entries a, b;
    bool equal;
    int order;
};

TEST(KeyValueBlock, EqualsAndCompare)
{
    const OrderCase cases[] = {
        {"same entries, other order", {{"a", 1}, {"b", 2}}, {{"b", 2}, {"a", 1}}, true, 0},
        {"one entry less", {{"a", 1}}, {{"a", 1}, {"b", 2}}, false, -1},
        {"one entry more", {{"a", 1}, {"b", 2}}, {{"a", 1}}, false, 1},
        {"by key text, not handle", {{"b", 1}}, {{"a", 1}}, false, 1},
        {"by value", {{"a", 1}}, {{"a", 2}}, false, -1},
        {"both empty", {}, {}, true, 0},
    };
    for (const OrderCase& c : cases) {
        const KyrVltKeyValueBlock a = Make(c.a), b = Make(c.b);
        EXPECT_EQ(a.Equals(b), c.equal) << c.name;
        EXPECT_EQ(a == b, c.equal) << c.name;
        EXPECT_EQ(a != b, !c.equal) << c.name;
        EXPECT_EQ(a.Compare(b), c.order) << c.name;
        EXPECT_EQ(b.Compare(a), -c.order) << c.name;
    }
    // Masks: compared before values, as unsigned numbers.
    KyrVltKeyValueBlock m1, m2;
    // m1 has the larger value, 9 against 1, and is still the smaller block because its mask
    // decides first. Read as a signed number 0x80000000 would be negative and turn the result
    // round.
    m1.SetValue(KyrVltKeyString("a"), KyrVltAny(9), 1);
    m2.SetValue(KyrVltKeyString("a"), KyrVltAny(1), 0x80000000u);
    EXPECT_FALSE(m1.Equals(m2));
    EXPECT_EQ(m1.Compare(m2), -1);
    EXPECT_EQ(m2.Compare(m1), 1);
}

TEST(KeyValueBlock, KeysOfTwoRootsCompareByTextButAreNotEqual)
{
    // Equals wants the same key handle, Compare goes by text. A Compare result of 0 is therefore
    // no proof that Equals holds, and code must not swap one for the other.
    KyrVltKeyNS root;
    KyrVltKeyValueBlock a, b;
    a.SetValue(KyrVltKeyString("k"), KyrVltAny(1));
    b.SetValue(KyrVltKeyString(&root, "k"), KyrVltAny(1));
    EXPECT_FALSE(a.Equals(b));
    EXPECT_EQ(a.Compare(b), 0);

    // Two equal-text keys on each side: the result does not depend on the
    // order the sort happens to meet them in.
    KyrVltKeyValueBlock c, d;
    // By text and value both blocks read k=1, k=2, so Compare gives 0 either way round. By handle
    // the global "k" is 1 in c and 2 in d, so they are not equal.
    c.SetValue(KyrVltKeyString("k"), KyrVltAny(1));
    c.SetValue(KyrVltKeyString(&root, "k"), KyrVltAny(2));
    d.SetValue(KyrVltKeyString(&root, "k"), KyrVltAny(1));
    d.SetValue(KyrVltKeyString("k"), KyrVltAny(2));
    EXPECT_EQ(c.Compare(d), 0);
    EXPECT_EQ(d.Compare(c), 0);
    EXPECT_FALSE(c.Equals(d));
}

TEST(KeyValueBlock, MapValuesOrderByTheirBlocks)
{
    // Two maps built separately, so a comparison of their identity would tell them apart; their
    // content makes them equal until m2 gets one entry more.
    KyrVltAny m1 = KyrVltAny::CreateMap(), m2 = KyrVltAny::CreateMap();
    m1.MapSetValue(KyrVltKeyString("a"), KyrVltAny(1));
    m2.MapSetValue(KyrVltKeyString("a"), KyrVltAny(1));
    EXPECT_EQ(KyrVltAny::Compare(m1, m2), 0);
    EXPECT_TRUE(m1 == m2);
    m2.MapSetValue(KyrVltKeyString("b"), KyrVltAny(2));
    EXPECT_LT(KyrVltAny::Compare(m1, m2), 0);
    EXPECT_GT(KyrVltAny::Compare(m2, m1), 0);

    // Blocks holding maps compare their nested values by content too.
    KyrVltKeyValueBlock a, b;
    a.SetValue(KyrVltKeyString("m"), m1);
    // The same entry is set again on a temporary copy of m1, and m1 is stored if that succeeds. A
    // failure would store a void value instead and make the Equals check below fail.
    b.SetValue(KyrVltKeyString("m"),
               KyrVltAny(m1).MapSetValue(KyrVltKeyString("a"), KyrVltAny(1)) == S_OK ? m1 : KyrVltAny());
    EXPECT_TRUE(a.Equals(b));
}

// --- counted values and the block manager ----------------------------------

class CountedValues : public ::testing::Test
{
protected:
    // The null key is asked for before the count is taken, so anything its first use creates is
    // already included. The counted object is made after the count, and TearDown releases it
    // before comparing.
    void SetUp() override
    {
        (void)KyrVltKeyString::Null();
        m_live = kyrtest::LiveObjectCount();
        m_object = kyrtest::CountingUnknown::Create();
    }
    void TearDown() override
    {
        // The one reference left is the fixture's own. It has to be checked before Release, which
        // may end the object.
        EXPECT_EQ(m_object->RefCount(), 1u) << "a block kept or lost a reference";
        m_object->Release();
        EXPECT_EQ(kyrtest::LiveObjectCount(), m_live);
    }
    // Each value made here holds a reference of its own, so the object's count follows the number
    // of values that are alive.
    KyrVltAny Object() const { return KyrVltAny(static_cast<const IUnknown*>(m_object)); }
    int m_live = 0;
    kyrtest::CountingUnknown* m_object = nullptr;
};

// The inner scope ends all blocks, the iterator and the map before TearDown counts references.
// Merging into c, with one entry, takes the path for a larger other block; merging into d, with 43
// entries against 30, takes the one for a larger own block.
TEST_F(CountedValues, EveryPathLetsItsReferencesGo)
{
    {
        KyrVltKeyValueBlock a;
        for (int i = 0; i < 30; ++i)
            a.SetValue(KyrVltKeyString(("o" + std::to_string(i)).c_str()), Object());
        KyrVltKeyValueBlock b(a);
        b.SetValue(KyrVltKeyString("o0"), KyrVltAny(1));
        KyrVltKeyValueBlock c = Make({{"x", 1}});
        c.Merge(a);
        KyrVltKeyValueBlock d = Make({{"o1", 1}, {"o2", 2}, {"q", 3}});
        for (int i = 0; i < 40; ++i)
            d.SetValue(KyrVltKeyString(("d" + std::to_string(i)).c_str()), Object());
        d.Merge(a);
        EXPECT_GT(m_object->RefCount(), 30u);
        // Keeps the entries of a alive across RemoveAll, so their references must go when the
        // iterator does, at the end of the scope.
        KyrVltIter<const KyrVltKeyValue> it = a.ConstIterator();
        a.RemoveAll();
        b.RemoveValue(KyrVltKeyString("o5"));
        KyrVltAny map;
        map << d;
        map.MapSetValue(KyrVltKeyString("new"), Object());
    }
}

TEST_F(CountedValues, BlockManagerCopiesShareAndDestroyReleases)
{
    const KyrVltCollecManager& m = KyrVltDefaultCollecManager<KyrVltKeyValueBlock>::manager();
    EXPECT_EQ(m.SizeOf(), 8u);
    EXPECT_EQ(m.ManagedMoves(), 0u);
    KyrVltKeyValueBlock src;
    src.SetValue(KyrVltKeyString("o"), Object());
    // Raw bytes, aligned for three blocks, with no constructor run. InitVect must therefore build
    // an element before SetVect may assign to it, and UnsetVect must destroy all three by hand.
    alignas(KyrVltKeyValueBlock) unsigned char raw[3 * sizeof(KyrVltKeyValueBlock)];
    KyrVltKeyValueBlock* items = reinterpret_cast<KyrVltKeyValueBlock*>(raw);
    m.InitVect(items, 2);
    EXPECT_TRUE(items[0].IsEmpty());
    m.SetVect(items, &src, 1);
    EXPECT_EQ(items[0]._Word(), src._Word());
    m.InitVect(items + 2, &src, 1);
    EXPECT_EQ(items[2]._Word(), src._Word());
    // Overlapping runs assign as a memory move would.
    m.SetVect(items + 1, items, 2);
    // The run was src, empty, src before the overlapping call. Copying front to back would have
    // read the element just written and left src in the last place; it must be empty.
    EXPECT_EQ(items[1]._Word(), src._Word());
    EXPECT_TRUE(items[2].IsEmpty());
    m.UnsetVect(items, 3);
    // One reference is the fixture's and one belongs to the single entry in src. The block copies
    // shared that entry's storage, so they never added references to the object.
    EXPECT_EQ(m_object->RefCount(), 2u);
}

// --- the described form --------------------------------------------------

TEST(KeyValueBlock, NoStructFamilyMeansNoDescribedForm)
{
    // This test has no fixture to restore the table, so it puts the former one back itself at the
    // end.
    const KyrVltStructOperations* installed = KyrVltSetStructOperations(nullptr);
    KyrVltKeyValueBlock b = Make({{"a", 1}});
    // A plain block asked to be plain has nothing to do, so this gives S_FALSE even without a
    // struct family. A real description needs the family and fails with the entries left in place.
    EXPECT_EQ(b.SetDescription(nullptr), S_FALSE);
    EXPECT_EQ(b.SetDescription(DescA()), E_NOTIMPL);
    EXPECT_EQ(Content(b), (Entries{{"a", 1}}));
    KyrVltSetStructOperations(installed);
}

TEST_F(FakeStructs, DescriptionRoundTripKeepsEntriesAndMasks)
{
    KyrVltKeyValueBlock b;
    b.SetValue(KyrVltKeyString("a"), KyrVltAny(1), 0x3);
    b.SetValue(KyrVltKeyString("b"), KyrVltAny(2), 0x40);
    EXPECT_EQ(b.SetDescription(DescA()), S_OK);
    // Bit 0 of the word tells the described form from the plain one, so the word is not a usable
    // pointer until that bit is dealt with.
    EXPECT_EQ(b._Word() & KyrVltKeyValueBlock::VLT_STRUCT_BIT, 1u);
    EXPECT_EQ(b.GetDescription(), DescA());
    EXPECT_EQ(b.SetDescription(DescA()), S_FALSE);
    EXPECT_EQ(b.Size(), 2);
    EXPECT_EQ(b.TestValueMask(KyrVltKeyString("b"), 0x40), S_OK);
    // A null description turns the block back to plain. Entries, order and both masks must survive
    // the way there and back.
    EXPECT_EQ(b.SetDescription(nullptr), S_OK);
    EXPECT_EQ(b._Word() & KyrVltKeyValueBlock::VLT_STRUCT_BIT, 0u);
    EXPECT_EQ(Content(b), (Entries{{"a", 1}, {"b", 2}}));
    EXPECT_EQ(MaskOf(b, "a"), 0x3u);
    EXPECT_EQ(MaskOf(b, "b"), 0x40u);
}

TEST_F(FakeStructs, DescribedCopiesUnshareOnEveryWrite)
{
    // Each of b, c, d and e starts as a fresh share of a, so each kind of write, including one
    // that changes a mask alone, has to clone the struct by itself before writing.
    KyrVltKeyValueBlock a = Described(DescA(), {{"a", 1}, {"b", 2}});
    KyrVltKeyValueBlock b(a);
    EXPECT_EQ(a._Word(), b._Word());
    EXPECT_EQ(b.SetValue(KyrVltKeyString("a"), KyrVltAny(5)), S_OK);
    EXPECT_NE(a._Word(), b._Word());
    EXPECT_EQ(Content(a), (Entries{{"a", 1}, {"b", 2}}));
    EXPECT_EQ(Content(b), (Entries{{"a", 5}, {"b", 2}}));

    KyrVltKeyValueBlock c(a);
    EXPECT_EQ(c.RemoveValue(KyrVltKeyString("b")), S_OK);
    EXPECT_EQ(a.Size(), 2);
    KyrVltKeyValueBlock d(a);
    d.RemoveAll();
    EXPECT_TRUE(d.IsEmpty());
    // Clearing a described block removes its entries and keeps its form, where a plain block
    // cleared of its last entry goes back to the empty word.
    EXPECT_EQ(d.GetDescription(), DescA());
    EXPECT_EQ(a.Size(), 2);
    KyrVltKeyValueBlock e(a);
    EXPECT_EQ(e.SetValueMask(KyrVltKeyString("a"), 0x8, 0), S_OK);
    EXPECT_EQ(MaskOf(a, "a"), 0u);
    EXPECT_EQ(MaskOf(e, "a"), 0x8u);

    // Plain and described blocks assign over each other.
    KyrVltKeyValueBlock plain = Make({{"p", 1}});
    // Assignment replaces the form along with the entries: the description comes with a, and goes
    // again when a plain block is assigned.
    plain = a;
    EXPECT_EQ(plain.GetDescription(), DescA());
    plain = Make({{"q", 2}});
    EXPECT_EQ(plain.GetDescription(), nullptr);
    EXPECT_EQ(Content(plain), (Entries{{"q", 2}}));
}

TEST_F(FakeStructs, MergeDescribedPaths)
{
    // Described and empty with the other's description: becomes a share.
    KyrVltKeyValueBlock empty = Described(DescA(), {});
    const KyrVltKeyValueBlock full = Described(DescA(), {{"a", 1}});
    EXPECT_EQ(empty.Merge(full), S_OK);
    // Equal words show that the struct itself is shared and no entry was copied.
    EXPECT_EQ(empty._Word(), full._Word());

    // Either side described: entry by entry, bits above 1 of the own mask kept.
    KyrVltKeyValueBlock mine = Described(DescB(), {});
    mine.SetValue(KyrVltKeyString("a"), KyrVltAny(9), 0xF3);
    mine.SetValue(KyrVltKeyString("c"), KyrVltAny(3), 0);
    KyrVltKeyValueBlock other;
    other.SetValue(KyrVltKeyString("a"), KyrVltAny(1), 0x1);
    other.SetValue(KyrVltKeyString("b"), KyrVltAny(2), 0x6);
    EXPECT_EQ(mine.Merge(other), S_OK);
    EXPECT_EQ(mine.GetDescription(), DescB());
    EXPECT_EQ(Content(mine), (Entries{{"a", 1}, {"c", 3}, {"b", 2}}));
    // The own 0xF3 keeps its high part 0xF0, while its two low bits give way to the other's 0x1:
    // 0xF1. A plain merge would have left 0x1. "b" is new here and takes the other's mask 0x6
    // whole.
    EXPECT_EQ(MaskOf(mine, "a"), 0xF1u);
    EXPECT_EQ(MaskOf(mine, "b"), 0x6u);

    // A plain block takes a described one's entries and stays plain.
    KyrVltKeyValueBlock plain = Make({{"z", 26}});
    EXPECT_EQ(plain.Merge(full), S_OK);
    EXPECT_EQ(plain.GetDescription(), nullptr);
    EXPECT_EQ(Content(plain), (Entries{{"z", 26}, {"a", 1}}));
    // An empty other block gives S_FALSE in the described form as it does in the plain one.
    EXPECT_EQ(plain.Merge(Described(DescA(), {})), S_FALSE);
}

TEST_F(FakeStructs, EqualsAndCompareAcrossForms)
{
    // Form and insertion order both differ from p, and neither counts: equality looks at keys,
    // values and masks, not at the description.
    const KyrVltKeyValueBlock d = Described(DescA(), {{"b", 2}, {"a", 1}});
    const KyrVltKeyValueBlock p = Make({{"a", 1}, {"b", 2}});
    EXPECT_TRUE(d.Equals(p));
    EXPECT_TRUE(p.Equals(d));
    EXPECT_EQ(d.Compare(p), 0);
    const KyrVltKeyValueBlock q = Make({{"a", 1}, {"b", 3}});
    EXPECT_FALSE(d.Equals(q));
    EXPECT_EQ(d.Compare(q), -1);
    EXPECT_FALSE(d.Equals(Make({{"a", 1}})));
}

TEST_F(FakeStructs, RefusedTransferIsABrokenInvariant)
{
    // The block is built before the flag is raised, since building it needs working sets. Merge
    // then meets a refused set and must end the process. The pattern includes the source name and
    // the number in parentheses, so it has to follow any change of that assertion's text.
    EXPECT_DEATH(
        {
            KyrVltKeyValueBlock mine = Described(DescA(), {{"x", 1}});
            g_failSets = 1;
            mine.Merge(Make({{"a", 1}}));
        },
        "KyrVltKernel.m/src/KyrVltKeyValueBlock\\(395\\).*AssertionFailed:SUCCEEDED\\(hr\\)");
    // The same for a conversion: the plain block is complete, and the first entry moved into the
    // new struct is refused.
    EXPECT_DEATH(
        {
            KyrVltKeyValueBlock b = Make({{"a", 1}});
            g_failSets = 1;
            b.SetDescription(DescA());
        },
        "KyrVltKernel.m/src/KyrVltKeyValueBlock\\(151\\).*AssertionFailed:SUCCEEDED\\(hr\\)");
}

} // namespace
