// Arrays: 1-based access, copy on write after sharing, building from items,
// tuples and iterators, search and order, sorting of counted items, index
// errors that leave memory alone, arrays as items and the platform lists.
#include "KyrVltArray.h"

#include "KyrPoolCounters.h"
#include "KyrTestSupport.h"
#include "KyrTrackedManager.h"
#include "KyrUnicodeString.h"
#include "KyrUuid.h"
#include "KyrVltList.h"
#include "KyrVltManagers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <numeric>
#include <type_traits>
#include <vector>

namespace {

using ::testing::HasSubstr;
typedef KyrVltArray<int> IntArray;
typedef KyrVltArray<IUnknown*, &com_manager> ComArray;

// Each value goes in through Append, so an empty list gives an array that was never written to.
IntArray Ints(std::initializer_list<int> values)
{
    IntArray a;
    for (int v : values)
        a.Append(v);
    return a;
}

// Copies the items out through begin() and end(), so the expectations compare plain vectors and do
// not lean on the array's own Compare.
std::vector<int> Values(const IntArray& a)
{
    return std::vector<int>(a.begin(), a.end());
}

// Items of the tracked manager, built from values.
const KyrVltCollecManager& Tracked()
{
    return kyrtest::TrackedManagerLocator();
}
typedef KyrVltArray<kyrtest::TrackedItem, &kyrtest::TrackedManagerLocator> TrackedArray;

// The caller owns the returned item and must give it back with UnsetVect once an array has taken
// its own copy. Otherwise the live() count at the end of a test does not come back to zero.
kyrtest::TrackedItem Item(int v)
{
    kyrtest::TrackedItem item;
    kyrtest::tracked_manager().Construct(&item, v);
    return item;
}

TEST(KyrVltArray, IndicesStartAtOne)
{
    IntArray a = Ints({10, 20, 30});
    ASSERT_EQ(a.Size(), 3);
    EXPECT_EQ(*a.GetR(1), 10);
    EXPECT_EQ(*a.GetR(3), 30);
    EXPECT_EQ(a[2], 20);
    EXPECT_EQ(a.Locate(10), 1);
    EXPECT_EQ(a.Locate(30), 3);
    EXPECT_EQ(a.Locate(99), 0);

    // From {10,20,30}: inserting at 1 gives {5,10,20,30}, and Size() + 1 is then 5, the one
    // position past the end that Insert accepts, so 40 lands last. Set(2) replaces the 10 by 11.
    a.Insert(1, 5);
    a.Insert(a.Size() + 1, 40);
    a.Set(2, 11);
    EXPECT_EQ(Values(a), (std::vector<int>{5, 11, 20, 30, 40}));
    // Remove(1) drops the 5 and moves the rest down to {11,20,30,40}; the swap then exchanges the
    // first and last items.
    a.Remove(1);
    a.Swap(1, 4);
    EXPECT_EQ(Values(a), (std::vector<int>{40, 20, 30, 11}));
    *a.GetW(2) = 21;
    // The raw block counts from zero, unlike GetW: [2] is the third item, so 30 becomes 31, while
    // GetW(2) changed the second.
    a.GetArrayW()[2] = 31;
    EXPECT_EQ(Values(a), (std::vector<int>{40, 21, 31, 11}));
}

TEST(KyrVltArray, BuildsAndEditsItsItems)
{
    IntArray a(3);
    EXPECT_EQ(Values(a), (std::vector<int>{0, 0, 0}));
    // Growing and then cutting back must keep the first item, and the room dropped here must not
    // show up as items.
    a.Resize(5);
    EXPECT_EQ(a.Size(), 5);
    a.Resize(1);
    EXPECT_EQ(Values(a), (std::vector<int>{0}));

    const int items[] = {3, 1, 3, 2, 3};
    a.BuildFromCArray(items, 5);
    // Every occurrence goes, not only the first: {3,1,3,2,3} becomes {1,2}, with the order of the
    // others kept.
    a.RemoveValue(3);
    EXPECT_EQ(Values(a), (std::vector<int>{1, 2}));
    a.Reverse();
    EXPECT_EQ(Values(a), (std::vector<int>{2, 1}));
    // Reserve raises only the capacity, seen in the tuple's MaxSize; the size and the items stay
    // as they were.
    a.Reserve(100);
    EXPECT_GE(a.GetTuple()->MaxSize(), 100);
    EXPECT_EQ(Values(a), (std::vector<int>{2, 1}));
    a.RemoveAll(true);
    EXPECT_EQ(a.Size(), 0);
    EXPECT_GE(a.GetTuple()->MaxSize(), 100) << "keepRoom keeps the block";
    // Without the flag the block is given up and the array goes back to the shared empty tuple, so
    // the reserved room is gone.
    a.RemoveAll();
    EXPECT_TRUE(a.GetTuple()->IsSharedEmpty());
    // A count of zero is valid and gives an empty array, even with a non-null source.
    a.BuildFromCArray(items, 0);
    EXPECT_EQ(a.Size(), 0);
}

TEST(KyrVltArray, BuildsFromItsOwnItems)
{
    // The source lies inside the array: it must be read before anything is destroyed.
    kyrtest::tracked_manager().reset();
    {
        // The inner scope ends the arrays' lives before clean() and live() are read; items still
        // held by an array would count as live.
        TrackedArray a;
        for (int v : {1, 2, 3, 4}) {
            kyrtest::TrackedItem item = Item(v);
            a.Append(item);
            // Append made its own copy, so the local item is released here on each round.
            Tracked().UnsetVect(&item, 1);
        }
        // GetArray() points at the first item, so + 1 with a count of 2 picks the items 2 and 3
        // out of {1,2,3,4}.
        a.BuildFromCArray(a.GetArray() + 1, 2);
        ASSERT_EQ(a.Size(), 2);
        EXPECT_EQ(kyrtest::tracked_manager().ValueOf(a.GetR(1)), 2);
        EXPECT_EQ(kyrtest::tracked_manager().ValueOf(a.GetR(2)), 3);

        // Growing from its own items through a shared tuple.
        TrackedArray b(a);
        // The source block now belongs to b as well. The build must neither change nor release the
        // items b still sees, and both arrays must end up with equal contents.
        a.BuildFromCArray(a.GetArray(), 2);
        EXPECT_EQ(a.Compare(b), 0);
    }
    EXPECT_TRUE(kyrtest::tracked_manager().clean());
    EXPECT_EQ(kyrtest::tracked_manager().live(), 0);
}

TEST(KyrVltArray, CopySharesAndWriteAfterSharingLeavesTheOtherAlone)
{
    IntArray a = Ints({1, 2, 3});
    IntArray b(a);
    // Equal tuple pointers prove that no item was copied; comparing the values alone could not
    // tell sharing from copying.
    EXPECT_EQ(a.GetTuple(), b.GetTuple());
    IntArray c;
    c.Copy(a);
    EXPECT_EQ(c.GetTuple(), a.GetTuple());
    // Source and target are the same object, so the copy must not drop the items before it has
    // taken them.
    c.Copy(c);
    EXPECT_EQ(Values(c), (std::vector<int>{1, 2, 3})) << "copy onto itself";

    // Each kind of write gives the writer its own block.
    b.Set(1, 100);
    c.Append(4);
    IntArray d(a);
    *d.GetW(3) = 300;
    IntArray e(a);
    e.GetArrayW()[1] = 200;
    IntArray f(a);
    // The unary plus turns the lambda into a plain function pointer. Taking x from y orders the
    // items downwards, and the values are small enough for the subtraction not to overflow.
    f.Sort(+[](const void* x, const void* y) {
        return *static_cast<const int*>(y) - *static_cast<const int*>(x);
    });

    // Five arrays started on this tuple and each was written in a different way; a must still show
    // the values it was built with.
    EXPECT_EQ(Values(a), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(Values(b), (std::vector<int>{100, 2, 3}));
    EXPECT_EQ(Values(c), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(Values(d), (std::vector<int>{1, 2, 300}));
    EXPECT_EQ(Values(e), (std::vector<int>{1, 200, 3}));
    EXPECT_EQ(Values(f), (std::vector<int>{3, 2, 1}));

    // Moves take the tuple; assignment shares it.
    IntArray g(std::move(b));
    EXPECT_EQ(b.Size(), 0);
    EXPECT_EQ(Values(g), (std::vector<int>{100, 2, 3}));
    // g already holds the tuple moved out of b, so this assignment also covers replacing one
    // non-empty tuple by another.
    g = a;
    EXPECT_EQ(g.GetTuple(), a.GetTuple());
}

TEST(KyrVltArray, StringCopiesAreIndependentAfterAWrite)
{
    KyrVltArray<KyrUnicodeString> a;
    a.Append("alpha");
    a.Append("beta");
    KyrVltArray<KyrUnicodeString> b = a;
    // The first write separates b from a; Remove then works on the block b already owns. The
    // strings a holds must survive both the overwriting and the removal.
    b.Set(1, "gamma");
    b.Remove(2);
    EXPECT_EQ(a[1], KyrUnicodeString("alpha"));
    EXPECT_EQ(a[2], KyrUnicodeString("beta"));
    EXPECT_EQ(b.Size(), 1);
    EXPECT_EQ(b[1], KyrUnicodeString("gamma"));
    EXPECT_EQ(a.Locate(KyrUnicodeString("beta")), 2);
}

TEST(KyrVltArray, BuildFromTupleShares)
{
    IntArray a = Ints({7, 8});
    IntArray b;
    // The tuple itself is taken over by sharing, with no copy of its items, which is why the
    // pointers are equal.
    b.BuildFromTuple(a.GetTuple());
    EXPECT_EQ(b.GetTuple(), a.GetTuple());
    // Building from the tuple already held must leave its items in place.
    b.BuildFromTuple(b.GetTuple());
    EXPECT_EQ(Values(b), (std::vector<int>{7, 8}));
}

TEST(KyrVltArray, CompareIsTheTuplesOrder)
{
    struct Case
    {
        std::initializer_list<int> a, b;
        int sign;
    };
    // The first differing item decides before the length does: {1,3} is above {1,2,9} because 3 >
    // 2, although it is shorter. Only when one array is a prefix of the other does the shorter one
    // come first.
    const Case cases[] = {
        {{1, 2}, {1, 2}, 0}, {{1, 2}, {1, 2, 3}, -1}, {{1, 3}, {1, 2, 9}, 1}, {{}, {}, 0}, {{}, {0}, -1},
    };
    for (const Case& c : cases) {
        IntArray a = Ints(c.a), b = Ints(c.b);
        int r = a.Compare(b);
        // Reduces the result to -1, 0 or 1, since only the sign of Compare is relied on, not its
        // size.
        EXPECT_EQ((r > 0) - (r < 0), c.sign);
    }
}

TEST(KyrVltArray, SortsByManagerCompareOrContext)
{
    IntArray a = Ints({5, -1, 3, 3, 0});
    a.Sort();
    EXPECT_EQ(Values(a), (std::vector<int>{-1, 0, 3, 3, 5}));
    // A three-way comparison with x and y exchanged: for 5 and -1 it gives 0 - 1 = -1, so the
    // larger value comes first, and the two equal 3s give 0.
    a.SortBy([](int x, int y) { return (y > x) - (y < x); });
    EXPECT_EQ(Values(a), (std::vector<int>{5, 3, 3, 0, -1}));
    // Its address travels through Sort as the context, and each comparison adds one, which shows
    // that the pointer reaches the comparison unchanged.
    int calls = 0;
    a.Sort(
        &calls, +[](void* context, const void* x, const void* y) {
            ++*static_cast<int*>(context);
            return *static_cast<const int*>(x) - *static_cast<const int*>(y);
        });
    EXPECT_EQ(Values(a), (std::vector<int>{-1, 0, 3, 3, 5}));
    EXPECT_GT(calls, 0);
}

TEST(KyrVltArray, SortingCountedPointersKeepsTheirCounts)
{
    std::vector<kyrtest::CountingUnknown*> objects;
    for (int k = 0; k < 40; ++k)
        objects.push_back(kyrtest::CountingUnknown::Create());
    {
        ComArray a;
        // Counts how often each object is in the array, so the expected reference count can be
        // worked out per object.
        std::vector<int> entries(40, 0);
        // A scrambled order of the objects, some of them twice.
        for (int k = 0; k < 60; ++k) {
            // 17 and 40 have no common factor, so the first 40 rounds reach each object once and
            // the last 20 rounds reach 20 of them a second time.
            a.Append(objects[(k * 17) % 40]);
            ++entries[(k * 17) % 40];
        }
        // Shares the tuple before the sort, so sorting has to give a its own block with a
        // reference for each entry.
        ComArray shared(a);
        a.Sort();
        // The items are compared as addresses. Objects entered twice end up side by side, hence
        // less or equal and not strictly less.
        for (int k = 2; k <= a.Size(); ++k)
            EXPECT_LE(reinterpret_cast<uintptr_t>(a[k - 1]), reinterpret_cast<uintptr_t>(a[k]));
        // An object entered once expects 1 + 2 * 1 = 3 references, one entered twice expects 5. A
        // sort that lost or doubled a pointer would break one of these counts.
        for (int k = 0; k < 40; ++k) {
            // Its own reference and one per entry: the sorted copy and the shared original.
            EXPECT_EQ(objects[k]->RefCount(), static_cast<ULONG>(1 + 2 * entries[k])) << k;
        }
        // Both only change places; a reference gained or lost by them shows in the counts after
        // the scope.
        a.Reverse();
        a.Swap(1, 2);
    }
    for (kyrtest::CountingUnknown* o : objects) {
        // With both arrays gone only the reference from Create is left, and the Release below
        // gives that one back.
        EXPECT_EQ(o->RefCount(), 1u);
        o->Release();
    }
}

TEST(KyrVltArray, SortingManagedItemsMovesThemThroughTheManager)
{
    kyrtest::TrackedManager& mgr = kyrtest::tracked_moves_manager();
    // Starts the manager's records afresh, so the checks at the end speak only of this test.
    mgr.reset();
    {
        KyrVltArray<kyrtest::TrackedItem, &kyrtest::TrackedMovesManagerLocator> a;
        for (int v : {4, 2, 9, 1, 7}) {
            kyrtest::TrackedItem item;
            mgr.Construct(&item, v);
            a.Append(item);
            mgr.UnsetVect(&item, 1);
        }
        a.Sort();
        std::vector<int> values;
        for (int k = 1; k <= a.Size(); ++k)
            values.push_back(mgr.ValueOf(a.GetR(k)));
        EXPECT_EQ(values, (std::vector<int>{1, 2, 4, 7, 9}));
    }
    // Read after the array is destroyed: a live() of zero means that the sort left no item behind.
    EXPECT_TRUE(mgr.clean());
    EXPECT_EQ(mgr.live(), 0);
}

TEST(KyrVltArray, IterationStaysValidWhileTheArrayChanges)
{
    IntArray a = Ints({1, 2, 3});
    // The iterator holds on to the tuple as it is now. The writes below give the array other
    // tuples, so the loop still sees 1 and not 100, and never reaches the 4.
    KyrVltIter<const int> it = a.Iterator();
    EXPECT_EQ(it.Size(), 3);
    a.Set(1, 100);
    a.Append(4);
    a.RemoveAll();
    std::vector<int> seen;
    // Next returns null after the last item, which ends the loop.
    while (const int* p = it.Next())
        seen.push_back(*p);
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(IntArray().Iterator().Get(), nullptr) << "an empty array has the empty iterator";
}

// Copies never see each other's writes: the iterator's items are read-only.
static_assert(std::is_same_v<decltype(IntArray().Iterator().Next()), const int*>);

TEST(KyrVltArray, BuildsFromIterators)
{
    IntArray a = Ints({1, 2, 3});
    IntArray b = Ints({9});
    // Appending through an iterator adds behind the items already there, while Copy further down
    // replaces them.
    b.Append(a.Iterator());
    EXPECT_EQ(Values(b), (std::vector<int>{9, 1, 2, 3}));
    b.Append(KyrVltBaseIterVar());
    EXPECT_EQ(b.Size(), 4);

    b.Copy(a.Iterator());
    EXPECT_EQ(Values(b), (std::vector<int>{1, 2, 3}));
    // Same values but another tuple: copying through an iterator does not share, unlike Copy from
    // an array.
    EXPECT_NE(b.GetTuple(), a.GetTuple()) << "built item by item";
    // Its own iterator: the iterator keeps the old items alive.
    b.Copy(b.Iterator());
    EXPECT_EQ(Values(b), (std::vector<int>{1, 2, 3}));
    b.Copy(KyrVltBaseIterVar());
    EXPECT_EQ(b.Size(), 0);

    // The array appends to itself through its iterator.
    IntArray c = Ints({5, 6});
    // The iteration must stay on the two items present at the start. If it followed the growing
    // array, it would never reach an end.
    c.Append(c.Iterator());
    EXPECT_EQ(Values(c), (std::vector<int>{5, 6, 5, 6}));

    // Pointer values.
    KyrVltArray<void*> pointers;
    int x = 0, y = 0;
    void* raw[] = {&x, nullptr, &y};
    pointers.BuildFromCArray(raw, 3);
    KyrVltArray<void*> copied;
    // An item already present, which must be gone after the next line: the result has 2 items, not
    // 3.
    copied.Append(&x);
    copied.FromPointerIterator(pointers.ToPointerIterator());
    ASSERT_EQ(copied.Size(), 2) << "null items are skipped";
    EXPECT_EQ(copied[1], &x);
    EXPECT_EQ(copied[2], &y);
    // An empty iterator is a valid source and clears the array.
    copied.FromPointerIterator(KyrVltBaseIterVar());
    EXPECT_EQ(copied.Size(), 0);
}

TEST(KyrVltArray, IndexErrorsAreReportedAndTouchNothing)
{
    IntArray a = Ints({1, 2, 3});
    // A second holder of the tuple, to show that a refused write leaves the shared items alone
    // too.
    IntArray shared(a);
    // While it lives, fatal reports are collected and the process goes on, so each refused call
    // returns and its fallback value can be checked.
    kyrtest::RecordingHandlers handlers;
    EXPECT_EQ(a.GetR(0), nullptr);
    EXPECT_EQ(a.GetR(4), nullptr);
    // Access by value has no null to return, so a bad index gives a zero item.
    EXPECT_EQ(a[9], 0);
    EXPECT_EQ(a.GetW(4), nullptr);
    a.Set(0, 7);
    a.Set(4, 7);
    a.Insert(0, 7);
    // Insert accepts one position more than Set, here 1 to 4, so 5 is the first one refused above
    // the range.
    a.Insert(5, 7);
    EXPECT_EQ(Values(a), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(Values(shared), (std::vector<int>{1, 2, 3}));
    // The eight refused calls above must give at least one report each.
    ASSERT_GE(handlers.fatal().size(), 8u);
    // The reports count from zero: GetR(0) appears as -1, GetR(4) as 3 and a[9] as 8. The range is
    // half-open, so [0,3[ covers 0 to 2.
    EXPECT_THAT(handlers.fatal()[0].message, HasSubstr("index -1 is out of range [0,3["));
    EXPECT_THAT(handlers.fatal()[1].message, HasSubstr("index 3 is out of range [0,3["));
    EXPECT_THAT(handlers.fatal()[2].message, HasSubstr("index 8 is out of range [0,3["));
    IntArray empty;
    EXPECT_EQ(empty.GetR(1), nullptr);
}

// The lowest int has no index before it: refused like any other bad index,
// never computed as one below it.
TEST(KyrVltArray, LowestIndexIsRefusedWithoutOverflow)
{
    IntArray a = Ints({1, 2, 3});
    IntArray shared(a);
    kyrtest::RecordingHandlers handlers;
    EXPECT_EQ(a.GetR(INT_MIN), nullptr);
    EXPECT_EQ(a[INT_MIN], 0);
    EXPECT_EQ(a.GetW(INT_MIN), nullptr);
    a.Set(INT_MIN, 7);
    a.Insert(INT_MIN, 7);
    a.Remove(INT_MIN);
    a.Swap(INT_MIN, 1);
    a.Swap(1, INT_MIN);
    EXPECT_EQ(Values(a), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(Values(shared), (std::vector<int>{1, 2, 3}));
    ASSERT_GE(handlers.fatal().size(), 8u);
    // These reports must show the given number itself, not one shifted down as for other indices.
    // The two Swap calls are covered only by the count above.
    for (size_t i = 0; i < 6; ++i)
        EXPECT_THAT(handlers.fatal()[i].message, HasSubstr("-2147483648")) << i;
}

TEST(KyrVltArrayDeathTest, BrokenInvariants)
{
    // Runs each death test by starting the test program again instead of only forking it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The untyped base on its own has no tuple, which breaks the rule that an array has one.
    EXPECT_DEATH({ KyrVltBaseArray a; }, "AssertionFailed:!m_tuple");
    EXPECT_DEATH(
        {
            IntArray a;
            a.Isolate();
        },
        "AssertionFailed:0");
    // A null tuple is refused by an assertion and not taken as an empty array.
    EXPECT_DEATH(
        {
            IntArray a;
            a.BuildFromTuple(nullptr);
        },
        "AssertionFailed:t");
}

TEST(KyrVltArray, ArraysAsItemsShareTheirTuples)
{
    // Declared first and therefore destroyed last, after every array of this test is gone.
    kyrtest::PoolBaseline pools;
    typedef KyrVltArray<int> Inner;
    const KyrVltCollecManager& mgr = KyrVltDefaultCollecManager<Inner>::manager();
    // An array stored as an item is just its tuple pointer; the block with the dead source below
    // uses it in that form.
    EXPECT_EQ(mgr.SizeOf(), 8u);
    {
        KyrVltArray<Inner> outer;
        Inner x = Ints({1, 2}), y = Ints({1, 3});
        outer.Append(x);
        outer.Append(y);
        outer.Append(x);
        EXPECT_EQ(outer[1].GetTuple(), x.GetTuple()) << "copy shares";
        EXPECT_EQ(outer.Locate(y), 2);
        KyrVltArray<Inner> other(outer);
        // Two separations happen here: GetW gives other its own block of arrays, then Append gives
        // its first inner array its own tuple. Neither outer[1] nor x sees the 9.
        other.GetW(1)->Append(9);
        EXPECT_EQ(Values(outer[1]), (std::vector<int>{1, 2}));
        EXPECT_EQ(Values(other[1]), (std::vector<int>{1, 2, 9}));
        // Overlapping assignment in both directions keeps every tuple alive.
        outer.Remove(1);
        // outer goes from {x,y,x} to {y,x} and then to {y,y,x}. Compared with other, {1,3} against
        // {1,2,9} is decided by 3 > 2.
        outer.Insert(1, y);
        EXPECT_GT(outer.Compare(other), 0);
        outer.Resize(10);
        EXPECT_EQ(outer[10].Size(), 0);
        // After Resize(10) there are seven empty arrays. Sorted, they fill 1 to 7, x is at 8 and
        // the two copies of y are at 9 and 10.
        outer.Sort();
        EXPECT_EQ(outer[1].Size(), 0) << "empty arrays order first";
        EXPECT_EQ(Values(outer[8]), (std::vector<int>{1, 2}));
        EXPECT_EQ(Values(outer[10]), (std::vector<int>{1, 3}));
    }
    // A dead source copies as an empty array.
    {
        KyrVltBaseTuple* dead = nullptr;
        // A value that is no valid tuple: InitVect has to treat the target as raw memory and must
        // not release what it finds there.
        KyrVltBaseTuple* copy = reinterpret_cast<KyrVltBaseTuple*>(1);
        mgr.InitVect(&copy, &dead, 1);
        EXPECT_TRUE(copy->IsSharedEmpty());
        mgr.UnsetVect(&copy, 1);
        EXPECT_EQ(copy, nullptr);
    }
    for (const KyrVltCollecManager* m :
         {&KyrVltDefaultCollecManager<KyrVltArray<unsigned char>>::manager(),
          &KyrVltDefaultCollecManager<KyrVltArray<double>>::manager(),
          &KyrVltDefaultCollecManager<KyrVltArray<KyrUnicodeString>>::manager(),
          &KyrVltDefaultCollecManager<KyrVltArray<KyrUuid>>::manager()})
        EXPECT_EQ(m->SizeOf(), 8u);
}

TEST(KyrVltArray, ArraysOfStringsAsItemsReleaseThroughTheItemManager)
{
    typedef KyrVltArray<KyrUnicodeString> Strings;
    KyrUnicodeString text("shared text");
    {
        KyrVltArray<Strings> outer;
        Strings s;
        s.Append(text);
        outer.Append(s);
        outer.Append(s);
        // Drops two references to the tuple of s at once. The string must stay, since s still
        // holds the tuple.
        outer.RemoveAll();
        EXPECT_EQ(s[1], text);
    }
    EXPECT_EQ(text, KyrUnicodeString("shared text"));
}

TEST(KyrVltArray, ExchangesWithPlatformStringLists)
{
    KyrVltArray<KyrUnicodeString> a;
    a.Append("one");
    a.Append("two");
    KyrListValKyrUnicodeString list;
    // Three old items against two new ones: if the list were only appended to or partly
    // overwritten, its size or contents would show it.
    list.Append(KyrUnicodeString("stale"));
    list.Append(KyrUnicodeString("stale"));
    list.Append(KyrUnicodeString("stale"));
    KyrVltArrayToList(a, list);
    ASSERT_EQ(list.Size(), 2);
    EXPECT_EQ(list[1], KyrUnicodeString("one"));
    EXPECT_EQ(list[2], KyrUnicodeString("two"));

    list.Append(KyrUnicodeString("three"));
    // Shares a's tuple before the list is read back, so filling a must not write into the shared
    // block.
    KyrVltArray<KyrUnicodeString> shared(a);
    KyrVltListToArray(list, a);
    ASSERT_EQ(a.Size(), 3);
    EXPECT_EQ(a[3], KyrUnicodeString("three"));
    EXPECT_EQ(shared.Size(), 2) << "the shared copy is left alone";
    // An empty list empties the array; it does not leave the earlier three items.
    KyrVltListToArray(KyrListValKyrUnicodeString(), a);
    EXPECT_EQ(a.Size(), 0);
}

} // namespace
