// Range-for and the standard algorithms over every container family: the
// loop yields what the container's own Next-style iteration yields, in the
// same order; an empty container yields nothing; iterating a copy leaves the
// storage shared; a moved-from container is empty and usable, and a move
// assignment releases what the target held.
#include "KyrTestSupport.h"
#include "KyrVltAny.h"
#include "KyrVltArray.h"
#include "KyrVltBaseTuple.h"
#include "KyrVltKeyString.h"
#include "KyrVltMap.h"
#include "KyrVltOrderedOSet.h"
#include "KyrVltOrderedSet.h"
#include "KyrVltSet.h"
#include "KyrVltVector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

namespace {

using kyrtest::CountingUnknown;

// Counted objects shared by the families of interface pointers; each test
// checks that every reference the containers took came back.
class Objects
{
public:
    // The tests index objects up to 32 (Fill(moved, 31, 33)), and At does no range check, so a
    // test that needs a higher index has to raise this first.
    static constexpr int kCount = 40;
    Objects()
    {
        // Create hands over an object with one reference, which this class keeps. That one
        // reference is the baseline AllReturned compares with.
        for (int k = 0; k < kCount; ++k)
            m_objects.push_back(CountingUnknown::Create());
    }
    ~Objects()
    {
        for (CountingUnknown* o : m_objects)
            o->Release();
    }
    // The pointer is lent without a further reference. It stays good while this Objects lives,
    // which is why tests may keep raw pointers in plain vectors after a container is gone.
    IUnknown* At(int k) const { return m_objects[static_cast<size_t>(k)]; }
    // A count of 1 means that just the array's own reference is left. Call it after the containers
    // under test are destroyed, since a live one that holds an object still counts.
    bool AllReturned() const
    {
        return std::all_of(m_objects.begin(), m_objects.end(),
                           [](CountingUnknown* o) { return o->RefCount() == 1; });
    }

private:
    std::vector<CountingUnknown*> m_objects;
};

// Gives distinct non-null values to store in sets of void*; nothing may read through them. The + 1
// keeps index 0 from becoming null: k = 0 gives 16 and k = 5 gives 96. Number shifts the value
// right by 4 and so gets k + 1 back.
void* FakePointer(int k)
{
    return reinterpret_cast<void*>(static_cast<uintptr_t>(k + 1) * 16);
}

// What a holder's Next yields until the end, each element read by read.
template <class Item, class Holder, class Read> std::vector<Item> Drain(Holder it, Read read)
{
    std::vector<Item> out;
    // A null from Next ends the walk. Where Next yields the stored pointer itself, a stored null
    // would look like the end, so the Make functions of those families give non-null items.
    while (auto* p = it.Next())
        out.push_back(read(p));
    return out;
}

// --- the families -----------------------------------------------------------
// Each gives its container C, the item a test compares (Item), how an item is
// made and added, the container's own Next-style walk, what a range-for
// element reads as (Of), a number of an item for std::accumulate, and whether
// two containers share their storage.

struct ArrayFamily
{
    using C = KyrVltArray<int>;
    using Item = int;
    // Distinct values with a negative one at the start: k = 0, 1, 5 give -3, 4, 32.
    // StandardAlgorithms needs distinct items, since it expects exactly one hit for its target.
    static Item Make(const Objects&, int k) { return k * 7 - 3; }
    static void Add(C& c, Item x) { c.Append(x); }
    static std::vector<Item> Walk(const C& c)
    {
        return Drain<Item>(c.Iterator(), [](const int* p) { return *p; });
    }
    static Item Of(int x) { return x; }
    static long long Number(Item x) { return x; }
    // Sharing is judged by the address of the tuple, not by equal contents, so two arrays filled
    // alike do not pass as shared.
    static bool Shared(const C& a, const C& b) { return a.GetTuple() == b.GetTuple(); }
};

// Items are compared as std::string, a copy of the characters, so the expected lists do not depend
// on the container's own strings and outlive a move or a removal.
struct StringArrayFamily
{
    using C = KyrVltArray<KyrVltKeyString>;
    using Item = std::string;
    static Item Make(const Objects&, int k) { return "key" + std::to_string(k); }
    static void Add(C& c, const Item& x) { c.Append(KyrVltKeyString(x.c_str())); }
    static std::vector<Item> Walk(const C& c)
    {
        return Drain<Item>(c.Iterator(), [](const KyrVltKeyString* p) { return p->asChar(); });
    }
    static Item Of(const KyrVltKeyString& x) { return x.asChar(); }
    // The length stands in for the string in sums: "key5" counts 4 and "key10" counts 5, so the
    // twelve items of StandardAlgorithms add up to 50.
    static long long Number(const Item& x) { return static_cast<long long>(x.size()); }
    static bool Shared(const C& a, const C& b) { return a.GetTuple() == b.GetTuple(); }
};

struct VectorFamily
{
    using C = KyrVltVector<IUnknown>;
    using Item = IUnknown*;
    static Item Make(const Objects& o, int k) { return o.At(k); }
    static void Add(C& c, Item x) { c.Append(x); }
    static std::vector<Item> Walk(const C& c)
    {
        return Drain<Item>(c.Iterator(), [](IUnknown* p) { return p; });
    }
    static Item Of(IUnknown* p) { return p; }
    static long long Number(Item x) { return static_cast<long long>(reinterpret_cast<uintptr_t>(x) >> 4); }
    // Only the item addresses are compared. The two slots are separate locals, so results that
    // pointed into their own slots would differ and not count as shared.
    static bool Shared(const C& a, const C& b)
    {
        IUnknown* slotA = nullptr;
        IUnknown* slotB = nullptr;
        int sizeA = 0, sizeB = 0;
        IUnknown* const* itemsA = nullptr;
        IUnknown* const* itemsB = nullptr;
        a.GetRawInfos(&slotA, sizeA, itemsA);
        b.GetRawInfos(&slotB, sizeB, itemsB);
        return itemsA == itemsB;
    }
};

// Holds what the hash sets and the ordered sets of pointers have in common. Set has to offer
// GetTable, whose address identifies the storage.
template <class Set> struct PointerSetFamilyBase
{
    static long long Number(void* x) { return static_cast<long long>(reinterpret_cast<uintptr_t>(x) >> 4); }
    static bool Shared(const Set& a, const Set& b)
    {
        // Two sets without a table would both give null and compare equal, so null is ruled out
        // first. The sharing test therefore needs enough items for a table, and uses 20.
        return a.GetTable() != nullptr && a.GetTable() == b.GetTable();
    }
};

template <class P> struct HashSetFamily : PointerSetFamilyBase<KyrVltSet<P>>
{
    using C = KyrVltSet<P>;
    using Item = P;
    static Item Make(const Objects& o, int k)
    {
        // The choice has to be made at compile time: a void* does not convert to IUnknown*
        // implicitly, so with a plain if the first return would not compile for the interface
        // pointer set.
        if constexpr (std::is_same_v<P, void*>)
            return FakePointer(k);
        else
            return o.At(k);
    }
    static void Add(C& c, Item x) { c.Insert(x); }
    static std::vector<Item> Walk(const C& c)
    {
        return Drain<Item>(c.Iterator(), [](P p) { return p; });
    }
    static Item Of(P p) { return p; }
};

// The parameter is the pointed-to type, void or IUnknown, while HashSetFamily takes the pointer
// type itself. Item is T* here, so both families still hand pointers to the tests.
template <class T> struct OrderedPointerSetFamily : PointerSetFamilyBase<KyrVltOrderedSet<T>>
{
    using C = KyrVltOrderedSet<T>;
    using Item = T*;
    static Item Make(const Objects& o, int k)
    {
        if constexpr (std::is_same_v<T, void>)
            return FakePointer(k);
        else
            return o.At(k);
    }
    static void Add(C& c, Item x) { c.InsertItem(x); }
    static std::vector<Item> Walk(const C& c)
    {
        return Drain<Item>(c.Iterator(), [](T* p) { return p; });
    }
    static Item Of(T* p) { return p; }
};

struct OrderedOSetFamily
{
    using C = KyrVltOrderedOSet<long long>;
    using Item = long long;
    // Scatters the values so that insertion order differs from numeric order: k = 0, 1, 2, 3 give
    // -400, 132, -313, 219. As 977 is prime and does not divide 1000003, no value repeats for k
    // below 977.
    static Item Make(const Objects&, int k) { return (k * 1000003LL) % 977 - 400; }
    static void Add(C& c, Item x) { c.InsertItem(x); }
    static std::vector<Item> Walk(const C& c)
    {
        return Drain<Item>(c.Iterator(), [](const long long* p) { return *p; });
    }
    static Item Of(long long x) { return x; }
    static long long Number(Item x) { return x; }
    static bool Shared(const C& a, const C& b)
    {
        return a.GetTable() != nullptr && a.GetTable() == b.GetTable();
    }
};

// Serves the three map types with one Item, a copied key and value pair. The walk and the
// range-for reach the pairs by different iterator types, and Walk and Of turn both into this Item
// for comparison.
template <class Map> struct MapFamily
{
    using C = Map;
    using Item = std::pair<int, double>;
    // Keys go in out of order, k = 0, 1, 2, 3 giving -50, -13, 24, -40, and do not repeat for k
    // below 101, so no insert meets an existing key. The value k + 0.5 is exact in binary, so
    // comparing with == is sound.
    static Item Make(const Objects&, int k) { return {(k * 37) % 101 - 50, k + 0.5}; }
    static void Add(C& c, const Item& x) { c.Insert(x.first, x.second); }
    static std::vector<Item> Walk(const C& c)
    {
        std::vector<Item> out;
        // The iterator starts before the first pair, so Next has to succeed before Key and Value
        // are read. Both give pointers, and the pair is copied out before the next step.
        for (KyrVltMapIter<int, double> it = c.Iterator(); it.Next();)
            out.emplace_back(*it.Key(), *it.Value());
        return out;
    }
    static Item Of(const KyrVltMapItem<int, double>& x) { return {x.Key(), x.Value()}; }
    // Mixes key and value so that a wrong one of either changes the sum: k = 2 has key 24 and
    // value 2.5 and counts 24002.
    static long long Number(const Item& x) { return x.first * 1000LL + static_cast<long long>(x.second); }
    static bool Shared(const C& a, const C& b)
    {
        // Maps derived from KyrVltBaseMap are identified by their letter, the others by their
        // table. In both cases null is excluded, because two maps without storage would otherwise
        // look shared.
        if constexpr (std::is_base_of_v<KyrVltBaseMap, C>)
            return a.GetLetter() != nullptr && a.GetLetter() == b.GetLetter();
        else
            return a.GetTable() != nullptr && a.GetTable() == b.GetTable();
    }
};

template <class F> class RangeFor : public ::testing::Test
{
protected:
    // Runs after the test body's local containers are destroyed and before m_objects is, so a
    // reference that a container failed to give back shows up here for any test of the suite.
    ~RangeFor() override { EXPECT_TRUE(m_objects.AllReturned()); }

    using C = typename F::C;
    using Item = typename F::Item;

    // Adds the items of the half-open range from..to to what the container already holds; Fill(c,
    // 30, 31) adds just item 30.
    void Fill(C& c, int from, int to) const
    {
        for (int k = from; k < to; ++k)
            F::Add(c, F::Make(m_objects, k));
    }
    // Takes the container as const, so the loop uses the begin and end a const container offers,
    // and turns its elements into Item for comparison with Walk.
    static std::vector<Item> Looped(const C& c)
    {
        std::vector<Item> out;
        for (const auto& x : c)
            out.push_back(F::Of(x));
        return out;
    }

    Objects m_objects;
};

using Families =
    ::testing::Types<ArrayFamily, StringArrayFamily, VectorFamily, HashSetFamily<void*>,
                     HashSetFamily<IUnknown*>, OrderedPointerSetFamily<void>,
                     OrderedPointerSetFamily<IUnknown>, OrderedOSetFamily, MapFamily<KyrVltOMap<int, double>>,
                     MapFamily<KyrVltHMap<int, double>>, MapFamily<KyrVltOHMap<int, double>>>;
// The typed tests below run once for each listed family. Their fixture depends on the type
// parameter, so inherited members have to be reached through this->.
TYPED_TEST_SUITE(RangeFor, Families);

TYPED_TEST(RangeFor, YieldsTheOwnIterationsItemsInItsOrder)
{
    using F = TypeParam;
    // One item, two (the small forms of the sets) and a table.
    for (int n : {1, 2, 3, 30}) {
        // A fresh container per size, so that a form chosen for a larger size cannot carry over
        // into the next round.
        typename F::C c;
        this->Fill(c, 0, n);
        const auto walked = F::Walk(c);
        // Checked against n first: if the walk and the loop both lost the same items, comparing
        // them with each other would not show it.
        ASSERT_EQ(walked.size(), static_cast<size_t>(n));
        EXPECT_EQ(this->Looped(c), walked) << n;
        // Counts on new iterators after the loop has run, so it also shows that a finished loop
        // does not use up the container.
        EXPECT_EQ(std::distance(c.begin(), c.end()), n);
    }
}

TYPED_TEST(RangeFor, StandardAlgorithms)
{
    using F = TypeParam;
    typename F::C c;
    this->Fill(c, 0, 12);
    const auto walked = F::Walk(c);
    // Index 5 lies among the inserted 0 to 11 and its item is unique, which is what lets count_if
    // below expect exactly 1.
    const auto target = F::Make(this->m_objects, 5);
    const auto is = [&](const auto& x) { return F::Of(x) == target; };

    auto found = std::find_if(c.begin(), c.end(), is);
    // Has to be an assertion that stops the test, because found is dereferenced next.
    ASSERT_NE(found, c.end());
    EXPECT_EQ(F::Of(*found), target);
    EXPECT_EQ(std::count_if(c.begin(), c.end(), is), 1);
    EXPECT_TRUE(std::any_of(c.begin(), c.end(), is));
    EXPECT_FALSE(std::none_of(c.begin(), c.end(), is));
    // Index 20 was not inserted, and Make gives different items for different indexes, so the
    // search has to go through the whole container and find nothing.
    const auto absent = F::Make(this->m_objects, 20);
    EXPECT_TRUE(std::none_of(c.begin(), c.end(), [&](const auto& x) { return F::Of(x) == absent; }));

    // The start value is 0LL because std::accumulate sums in the type of that argument; a plain 0
    // would cut the sum of pointer-based numbers down to int.
    const long long sum = std::accumulate(c.begin(), c.end(), 0LL,
                                          [](long long s, const auto& x) { return s + F::Number(F::Of(x)); });
    long long expected = 0;
    for (const auto& x : walked)
        expected += F::Number(x);
    EXPECT_EQ(sum, expected);

    std::vector<typename F::Item> copied;
    std::transform(c.begin(), c.end(), std::back_inserter(copied), [](const auto& x) { return F::Of(x); });
    EXPECT_EQ(copied, walked);
}

TYPED_TEST(RangeFor, EmptyYieldsNothing)
{
    using F = TypeParam;
    typename F::C c;
    // Compared directly, as the loop relies on exactly this test to skip its body; dereferencing
    // begin of an empty container is not allowed.
    EXPECT_TRUE(c.begin() == c.end());
    EXPECT_TRUE(this->Looped(c).empty());
    EXPECT_EQ(std::count_if(c.begin(), c.end(), [](const auto&) { return true; }), 0);
    // Emptied again after items.
    this->Fill(c, 0, 5);
    c.RemoveAll();
    EXPECT_TRUE(this->Looped(c).empty());
}

TYPED_TEST(RangeFor, IteratingACopyLeavesTheStorageShared)
{
    using F = TypeParam;
    typename F::C original;
    this->Fill(original, 0, 20);
    const typename F::C copy(original);
    // Sharing has to hold before the loop, or the same check at the end would say nothing about
    // iteration.
    ASSERT_TRUE(F::Shared(original, copy));
    EXPECT_EQ(this->Looped(copy), F::Walk(original));
    // Stops in the middle, at index 7 of 20, and copies iterators on the way, so an unfinished
    // pass is covered as well as the full one of Looped.
    EXPECT_NE(std::find_if(copy.begin(), copy.end(),
                           [&](const auto& x) { return F::Of(x) == F::Make(this->m_objects, 7); }),
              copy.end());
    EXPECT_TRUE(F::Shared(original, copy));
}

TYPED_TEST(RangeFor, MovedFromIsEmptyAndUsable)
{
    using F = TypeParam;
    for (int n : {1, 2, 20}) {
        typename F::C source;
        this->Fill(source, 0, n);
        // The expected items are taken before the move. For interface pointers they are plain
        // pointers, kept alive by m_objects.
        const auto items = F::Walk(source);

        typename F::C moved(std::move(source));
        EXPECT_EQ(this->Looped(moved), items);
        // Reading source after the move is intended: these containers promise an empty state here,
        // which is more than the standard's general "valid but unspecified".
        EXPECT_EQ(source.Size(), 0);
        EXPECT_TRUE(this->Looped(source).empty());
        // Item 30 is not among the moved items 0 to n - 1, so anything left behind in source would
        // appear next to it.
        this->Fill(source, 30, 31);
        EXPECT_EQ(this->Looped(source), (std::vector<typename F::Item>{F::Make(this->m_objects, 30)}));

        // The target's own items go (the references come back at the end of
        // the test); the source is empty and usable afterwards.
        typename F::C target;
        // Eight items, 21 to 28, that do not occur in the moved content. If the assignment kept
        // one of them the comparison would fail, and if it dropped one without releasing it the
        // fixture's destructor would.
        this->Fill(target, 21, 29);
        target = std::move(moved);
        EXPECT_EQ(this->Looped(target), items);
        EXPECT_EQ(moved.Size(), 0);
        EXPECT_TRUE(this->Looped(moved).empty());
        this->Fill(moved, 31, 33);
        EXPECT_EQ(F::Walk(moved).size(), 2u);

        // Moving into itself keeps the items.
        typename F::C& alias = target;
        // Assigns target to itself. An assignment that released the target's storage before taking
        // over the source's would lose the items it is about to take.
        target = std::move(alias);
        EXPECT_EQ(this->Looped(target), items);
    }
}

// The iterator types answer as input iterators at least, so the standard
// algorithms and the range concepts accept them.
static_assert(std::input_iterator<KyrVltSTLIter<const int>>);
static_assert(std::input_iterator<KyrVltSTLPtrIter<void*>>);
static_assert(std::input_iterator<KyrVltSTLPtrIter<IUnknown*>>);
// Forward iterators allow several passes and copies that move independently. The types asserted
// just as input iterators promise a single pass, so code over those must not go back to a saved
// position.
static_assert(std::forward_iterator<KyrVltVectorPosition<IUnknown>>);
static_assert(std::input_iterator<KyrVltMapSTLIter<int, double>>);
static_assert(std::forward_iterator<KyrVltAnyItems::Position>);
static_assert(std::is_same_v<std::iterator_traits<KyrVltSTLPtrIter<void*>>::iterator_category,
                             std::input_iterator_tag>);
// The element is a KyrVltMapItem, not a std::pair, so algorithms read it through Key() and Value()
// or bind it to two names.
static_assert(
    std::is_same_v<std::iterator_traits<KyrVltMapSTLIter<int, int>>::value_type, KyrVltMapItem<int, int>>);
// Items are for reading.
static_assert(std::is_same_v<decltype(*KyrVltArray<int>().begin()), const int&>);
// The expressions stand inside decltype and are not evaluated; no container is built and the empty
// one is not dereferenced.
static_assert(std::is_same_v<decltype(*KyrVltOrderedOSet<int>().begin()), const int&>);
static_assert(std::is_same_v<decltype((*KyrVltOMap<int, int>().begin()).Value()), const int&>);

// The keys go in as 5 down to 1 and are expected as 1 to 5, so the order is that of the keys. The
// second loop binds a copy of the item, and the address of value still equals what Find returns,
// so copying an item does not copy the stored value.
TEST(RangeForMaps, StructuredBindingsGiveKeyAndValue)
{
    KyrVltOMap<int, int> m;
    for (int k = 5; k >= 1; --k)
        m.Insert(k, k * k);
    std::vector<std::pair<int, int>> seen;
    for (const auto& [key, value] : m)
        seen.emplace_back(key, value);
    EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{1, 1}, {2, 4}, {3, 9}, {4, 16}, {5, 25}}));
    // The bound names refer to the stored items.
    for (auto [key, value] : m)
        EXPECT_EQ(&value, m.Find(key));
}

TEST(RangeForMaps, ALoopOverAMapIteratorSharesItsPosition)
{
    KyrVltOHMap<int, int> m;
    for (int k = 0; k < 6; ++k)
        m.Insert(k * 10, k);
    // The iterator is a named object on purpose: the loop binds to it by reference and advances
    // this very object, so what the loop consumes is gone for later calls of Next.
    KyrVltMapIter<int, int> it = m.Iterator();
    std::vector<int> keys;
    for (const auto& item : it) {
        keys.push_back(item.Key());
        if (item.Key() == 20) break;
    }
    EXPECT_EQ(keys, (std::vector<int>{0, 10, 20}));
    // Next goes on after the pair the loop stopped at.
    ASSERT_TRUE(it.Next());
    // This Next uses up key 30, which is why the second loop starts at 40 and 30 is missing from
    // keys.
    EXPECT_EQ(*it.Key(), 30);
    for (const auto& item : it)
        keys.push_back(item.Key());
    EXPECT_EQ(keys, (std::vector<int>{0, 10, 20, 40, 50}));
    EXPECT_FALSE(it.Next());
}

TEST(RangeForMaps, AnIteratorKeepsTheMapAsItWas)
{
    KyrVltOMap<int, int> m;
    for (int k = 0; k < 8; ++k)
        m.Insert(k, k);
    std::vector<int> keys;
    // The loop goes on over the content it started with. Removing 5 and adding 100 at key 3
    // changes m, yet the loop still yields 5 and does not yield 100.
    for (const auto& [key, value] : m) {
        keys.push_back(key);
        if (key == 3) {
            m.Remove(5);
            m.Insert(100, 1);
        }
    }
    EXPECT_EQ(keys, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    // Eight pairs, less key 5, plus key 100.
    EXPECT_EQ(m.Size(), 8);
    EXPECT_FALSE(m.Contains(5));
}

TEST(RangeForTuples, ItemsOfATypedTuple)
{
    using Tuple = KyrVltTuple<int>;
    Tuple* t = Tuple::CreateEmpty();
    EXPECT_EQ(t->begin(), t->end());
    // Append returns the tuple to use from now on, so its result has to replace t. The single
    // Release at the end gives up the reference held through t.
    for (int k = 1; k <= 10; ++k)
        t = t->Append(k * k);
    EXPECT_EQ(std::accumulate(t->begin(), t->end(), 0), 385);
    // Of the squares 1 to 100 the first above 50 is 64, since 49 is still below.
    EXPECT_EQ(*std::find_if(t->begin(), t->end(), [](int x) { return x > 50; }), 64);
    std::vector<int> looped;
    for (int x : *t)
        looped.push_back(x);
    EXPECT_EQ(looped.size(), 10u);
    EXPECT_TRUE(std::equal(looped.begin(), looped.end(), t->Array()));
    t->Release();
}

TEST(RangeForVectors, NullItemsAreYieldedAsGetGivesThem)
{
    Objects objects;
    {
        // The inner scope destroys the vectors before AllReturned is asked.
        KyrVltVector<IUnknown> v;
        v.Append(objects.At(0));
        v.Append(nullptr);
        v.Append(objects.At(1));
        std::vector<IUnknown*> looped(v.begin(), v.end());
        EXPECT_EQ(looped, (std::vector<IUnknown*>{objects.At(0), nullptr, objects.At(1)}));
        EXPECT_EQ(std::count(v.begin(), v.end(), nullptr), 1);
        // The single form yields its one item, the single null one too.
        KyrVltVector<IUnknown> single;
        single.Append(nullptr);
        EXPECT_EQ(std::vector<IUnknown*>(single.begin(), single.end()), std::vector<IUnknown*>{nullptr});
        // A loop that shrinks the vector stops at the new end.
        int steps = 0;
        for (IUnknown* p : v) {
            (void)p;
            // In the first step the last of three items goes. The loop then still visits the null
            // at index 1 and ends, giving 2 steps, so the end is judged by the vector's present
            // size and not by the size at the start.
            if (++steps == 1) v.RemovePosition(2);
        }
        EXPECT_EQ(steps, 2);
    }
    EXPECT_TRUE(objects.AllReturned());
}

TEST(RangeForIterators, PointerRangesAndItemIterators)
{
    KyrVltArray<int> a;
    for (int k = 0; k < 10; ++k)
        a.Append(k);
    KyrVltIter<const int> it = a.Iterator();
    // The sum of 0 to 9. accumulate works on copies of the iterators, yet they move the position
    // kept in it, so the next begin already equals end.
    EXPECT_EQ(std::accumulate(it.begin(), it.end(), 0), 45);
    EXPECT_TRUE(it.begin() == it.end()); // consumed: one pass only

    KyrVltSet<void*> s;
    for (int k = 0; k < 6; ++k)
        s.Insert(FakePointer(k));
    int count = 0;
    for (void* p : KyrVltPointers<void*>(s.Iterator()))
        count += s.Contains(p) ? 1 : 0;
    EXPECT_EQ(count, 6);
    const KyrVltPointers<void*> none{KyrVltBaseIterVar()};
    EXPECT_TRUE(none.begin() == none.end());
}

TEST(RangeForVariants, MapItemsBindKeyAndValue)
{
    KyrVltAny m = KyrVltAny::CreateMap();
    // "b" goes in before "a" and is expected first, so the map's items come in insertion order,
    // not sorted by key.
    ASSERT_EQ(m.MapSetValue(KyrVltKeyString("b"), KyrVltAny(2)), S_OK);
    ASSERT_EQ(m.MapSetValue(KyrVltKeyString("a"), KyrVltAny(1)), S_OK);
    std::vector<std::string> seen;
    for (const auto& [key, value] : m.MapItems())
        seen.push_back(key.asChar() + std::string("=") + std::to_string(static_cast<int>(value)));
    EXPECT_EQ(seen, (std::vector<std::string>{"b=2", "a=1"}));
    KyrVltIter<const KyrVltPair<KyrVltKeyString, KyrVltAny>> items = m.MapItems();
    EXPECT_EQ(std::count_if(items.begin(), items.end(),
                            [](const auto& p) { return static_cast<int>(p.Value()) > 1; }),
              1);
}

TEST(RangeForVariants, ListItemsAsGetGivesThem)
{
    KyrVltAny list = KyrVltAny::CreateList(vlt_int);
    for (int k = 1; k <= 6; ++k)
        list.Append(KyrVltAny(k * 10));
    std::vector<int> looped;
    for (const KyrVltAny& item : list.ListItems())
        looped.push_back(static_cast<int>(item));
    EXPECT_EQ(looped, (std::vector<int>{10, 20, 30, 40, 50, 60}));
    const KyrVltAnyItems items = list.ListItems();
    EXPECT_EQ(std::accumulate(items.begin(), items.end(), 0,
                              [](int s, const KyrVltAny& v) { return s + static_cast<int>(v); }),
              210);
    EXPECT_EQ(
        std::count_if(items.begin(), items.end(), [](const KyrVltAny& v) { return v.CheckType(vlt_int); }),
        6);

    // The loop shares the list and does not see a write to the original,
    // which copies the list first.
    const KyrVltAny copy(list);
    int steps = 0;
    for (const KyrVltAny& item : copy.ListItems()) {
        (void)item;
        if (++steps == 1) {
            // Compared inside the loop, because at that moment the iteration itself refers to the
            // list: reading must not give copy a tuple of its own.
            EXPECT_EQ(copy._Tuple(), list._Tuple());
        }
    }
    EXPECT_EQ(copy._Tuple(), list._Tuple());
    steps = 0;
    // The first step appends 10 to the list being looped over. The loop keeps the six items it
    // began with, while list itself ends with seven.
    for (const KyrVltAny& item : list.ListItems())
        if (++steps == 1) list.Append(item);
    EXPECT_EQ(steps, 6);
    EXPECT_EQ(list.Size(), 7);

    // A single value is its one item; void has none.
    const KyrVltAny single(5);
    // begin and end come from two separate results of ListItems, so positions over the same value
    // have to compare equal whichever result gave them.
    EXPECT_EQ(std::distance(single.ListItems().begin(), single.ListItems().end()), 1);
    EXPECT_EQ(static_cast<int>(*single.ListItems().begin()), 5);
    const KyrVltAny none;
    EXPECT_TRUE(none.ListItems().begin() == none.ListItems().end());
}

} // namespace
