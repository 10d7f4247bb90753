// The inline cases of the typed containers against the generic engine: the
// same operations on plain items through the built-in manager (inline) and
// through a locator the templates do not know (generic) leave the same
// items, sizes, rooms and zeroed slots; and stepping through an item
// iterator inline yields what Next yields, also when Next is called between
// the steps.
#include "KyrTestSupport.h"
#include "KyrVltArray.h"
#include "KyrVltBaseTuple.h"
#include "KyrVltManagers.h"
#include "KyrVltOrderedOSet.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>
#include <vector>

namespace {

// The same manager as the built-in one, behind a locator the templates do not
// recognise: every operation takes the generic path.
template <class T> const KyrVltCollecManager& GenericLocator()
{
    return KyrVltDefaultCollecManager<T>::manager();
}

template <class T> T ItemOf(int k)
{
    if constexpr (std::is_pointer_v<T>)
        return reinterpret_cast<T>(static_cast<uintptr_t>(k) * 8 + 8);
    else
        return static_cast<T>(k % 100 + 1);
}

template <class T> class InlinePathTest : public ::testing::Test
{
};

using PlainTypes = ::testing::Types<int, unsigned char, short, long long, double, float, void*>;
TYPED_TEST_SUITE(InlinePathTest, PlainTypes);

TYPED_TEST(InlinePathTest, TheLocatorsTakeTheIntendedPaths)
{
    using T = TypeParam;
    static_assert(KyrVltPlainItems<T, &KyrVltDefaultCollecManager<T>::manager>);
    static_assert(!KyrVltPlainItems<T, &GenericLocator<T>>);
    static_assert(!KyrVltPlainItems<IUnknown*, &KyrVltDefaultCollecManager<IUnknown*>::manager>);
    static_assert(
        !KyrVltPlainItems<KyrUnicodeString, &KyrVltDefaultCollecManager<KyrUnicodeString>::manager>);
}

// Size, room, the items, and the slot just past the items (zeroed by a
// removal at the end, or holding a moved item after one in the middle).
template <class T> void ExpectSameTuple(const KyrVltBaseTuple* a, const KyrVltBaseTuple* b, int step)
{
    int sizeA = 0, roomA = 0, sizeB = 0, roomB = 0;
    const char* itemsA = static_cast<const char*>(a->GetRawInfos(sizeA, roomA));
    const char* itemsB = static_cast<const char*>(b->GetRawInfos(sizeB, roomB));
    ASSERT_EQ(sizeA, sizeB) << "step " << step;
    ASSERT_EQ(roomA, roomB) << "step " << step;
    ASSERT_EQ(a->IsSharedEmpty(), b->IsSharedEmpty()) << "step " << step;
    if (sizeA > 0) {
        ASSERT_EQ(0, std::memcmp(itemsA, itemsB, sizeA * sizeof(T))) << "step " << step;
    }
}

// One random run of appends and removals, with and without room kept, on
// tuples that are now and then shared by a second holder.
TYPED_TEST(InlinePathTest, TupleOperationsMatchTheGenericPath)
{
    using T = TypeParam;
    using Fast = KyrVltTuple<T>;
    using Slow = KyrVltTuple<T, &GenericLocator<T>>;
    Fast* fast = Fast::CreateEmpty();
    Slow* slow = Slow::CreateEmpty();
    Fast* fastShare = nullptr;
    Slow* slowShare = nullptr;
    std::mt19937 rng(29);
    for (int step = 0; step < 6000; ++step) {
        const int size = fast->Size();
        const unsigned int op = rng() % 16;
        if (op < 7 || size == 0) {
            const T item = ItemOf<T>(step);
            if (op % 2 == 0) {
                fast = fast->Append(item);
                slow = slow->Append(item);
            } else {
                const int hint = static_cast<int>(rng() % 600);
                fast = fast->QuickAppend(item, hint);
                slow = slow->QuickAppend(item, hint);
            }
        } else if (op < 12) {
            // Mostly at the end, where the block shrinks by halves.
            const int i = op < 10 ? size - 1 : static_cast<int>(rng() % static_cast<unsigned int>(size));
            const Fast* before = fast;
            const int room = fast->MaxSize();
            fast = fast->Remove(i);
            slow = slow->Remove(i);
            if (fast == before && fast->MaxSize() == room) {
                // The freed slot of an in-place removal, the same on both.
                ASSERT_EQ(0,
                          std::memcmp(fast->Array() + fast->Size(), slow->Array() + slow->Size(), sizeof(T)));
            }
        } else if (op < 14) {
            const int i = static_cast<int>(rng() % static_cast<unsigned int>(size));
            fast = fast->Remove(i, 1, true);
            slow = slow->Remove(i, 1, true);
        } else if (fastShare == nullptr) {
            fast->IncrementCRef();
            slow->IncrementCRef();
            fastShare = fast;
            slowShare = slow;
        } else {
            fastShare->Release();
            slowShare->Release();
            fastShare = nullptr;
            slowShare = nullptr;
        }
        ExpectSameTuple<T>(fast, slow, step);
        if (::testing::Test::HasFatalFailure()) break;
    }
    if (fastShare) fastShare->Release();
    if (slowShare) slowShare->Release();
    fast->Release();
    slow->Release();
}

// The untyped removal of one item with a plain manager, inline, against the
// general removal.
TYPED_TEST(InlinePathTest, UntypedRemovalMatchesTheGeneralOne)
{
    using T = TypeParam;
    const KyrVltCollecManager& mgr = KyrVltDefaultCollecManager<T>::manager();
    std::vector<T> items;
    for (int k = 0; k < 300; ++k)
        items.push_back(ItemOf<T>(k));
    KyrVltBaseTuple* a = KyrVltBaseTuple::_Create(300, items.data(), mgr);
    KyrVltBaseTuple* b = KyrVltBaseTuple::_Create(300, items.data(), mgr);
    std::mt19937 rng(7);
    for (int step = 0; a->Size() > 0; ++step) {
        const int size = a->Size();
        const int i = step % 3 == 0 ? static_cast<int>(rng() % static_cast<unsigned int>(size)) : size - 1;
        a = a->_Remove(i, mgr);
        b = b->_Remove(i, 1, false, mgr);
        ExpectSameTuple<T>(a, b, step);
        if (::testing::Test::HasFatalFailure()) break;
    }
    EXPECT_TRUE(a->IsSharedEmpty());
    a->_DecrementCRef(mgr);
    b->_DecrementCRef(mgr);
}

// The untyped append of a plain item, inline, against the general insert at
// the end with the same room hint; both header forms are crossed, and the
// tuples are now and then shared.
TYPED_TEST(InlinePathTest, UntypedAppendMatchesTheGeneralInsert)
{
    using T = TypeParam;
    const KyrVltCollecManager& mgr = KyrVltDefaultCollecManager<T>::manager();
    KyrVltBaseTuple* a = KyrVltBaseTuple::_CreateEmpty();
    KyrVltBaseTuple* b = KyrVltBaseTuple::_CreateEmpty();
    KyrVltBaseTuple* shareA = nullptr;
    KyrVltBaseTuple* shareB = nullptr;
    std::mt19937 rng(31);
    for (int step = 0; step < 2000; ++step) {
        const unsigned int op = rng() % 10;
        if (op < 7 || a->Size() == 0) {
            const T item = ItemOf<T>(step);
            const int hint = op == 0 ? static_cast<int>(rng() % 400) : 0;
            a = a->_QuickAppend(&item, hint, mgr);
            b = b->_Insert(b->Size(), &item, 1, mgr, hint);
        } else if (op < 9) {
            const int i = a->Size() - 1;
            a = a->_Remove(i, mgr);
            b = b->_Remove(i, 1, false, mgr);
        } else if (shareA == nullptr) {
            a->IncrementCRef();
            b->IncrementCRef();
            shareA = a;
            shareB = b;
        } else {
            shareA->_DecrementCRef(mgr);
            shareB->_DecrementCRef(mgr);
            shareA = shareB = nullptr;
        }
        ExpectSameTuple<T>(a, b, step);
        if (::testing::Test::HasFatalFailure()) break;
    }
    EXPECT_GE(a->Size(), 256) << "the run should reach the large header";
    if (shareA) shareA->_DecrementCRef(mgr);
    if (shareB) shareB->_DecrementCRef(mgr);
    a->_DecrementCRef(mgr);
    b->_DecrementCRef(mgr);
}

TYPED_TEST(InlinePathTest, ArrayAppendAndRemoveMatchTheGenericPath)
{
    using T = TypeParam;
    KyrVltArray<T> fast;
    KyrVltArray<T, &GenericLocator<T>> slow;
    for (int k = 0; k < 700; ++k) {
        fast.Append(ItemOf<T>(k));
        slow.Append(ItemOf<T>(k));
        if (k % 5 == 4) {
            fast.Remove(fast.Size());
            slow.Remove(slow.Size());
        }
        if (k % 97 == 0) {
            // A copy shares the tuple: the next change copies it first.
            KyrVltArray<T> fastCopy(fast);
            KyrVltArray<T, &GenericLocator<T>> slowCopy(slow);
            fast.QuickAppend(ItemOf<T>(-k), 40);
            slow.QuickAppend(ItemOf<T>(-k), 40);
            ASSERT_EQ(fastCopy.Size() + 1, fast.Size());
        }
        ExpectSameTuple<T>(fast.GetTuple(), slow.GetTuple(), k);
        if (::testing::Test::HasFatalFailure()) break;
    }
    while (fast.Size() > 0) {
        fast.Remove(fast.Size(), fast.Size() % 2 == 0);
        slow.Remove(slow.Size(), slow.Size() % 2 == 0);
        ExpectSameTuple<T>(fast.GetTuple(), slow.GetTuple(), fast.Size());
        if (::testing::Test::HasFatalFailure()) break;
    }
}

// The inline cases take a tuple only when its width is the item's: the
// width and the header form are read together, so each width is tried
// against each other one, in both header forms.
TEST(InlineWidthTest, InlineCasesTakeOnlyTheirOwnWidth)
{
    const KyrVltCollecManager* managers[] = {
        &KyrVltDefaultCollecManager<unsigned char>::manager(),
        &KyrVltDefaultCollecManager<short>::manager(),
        &KyrVltDefaultCollecManager<int>::manager(),
        &KyrVltDefaultCollecManager<long long>::manager(),
    };
    for (const KyrVltCollecManager* mgr : managers) {
        for (int size : {3, 300}) {
            const unsigned int width = mgr->SizeOf();
            SCOPED_TRACE(::testing::Message() << "width " << width << ", size " << size);
            KyrVltBaseTuple* t = KyrVltBaseTuple::_Create(size, size + 4, *mgr);
            ASSERT_EQ(size, t->Size());
            const int room = t->MaxSize();
            EXPECT_EQ(width == 1, t->_TryAppendPlain<uint8_t>(0x11));
            EXPECT_EQ(width == 2, t->_TryAppendPlain<uint16_t>(0x2222));
            EXPECT_EQ(width == 4, t->_TryAppendPlain<uint32_t>(0x44444444u));
            EXPECT_EQ(width == 8, t->_TryAppendPlain<uint64_t>(0x8888888888888888ull));
            // Exactly one append took the tuple: its own width's, at the end.
            ASSERT_EQ(size + 1, t->Size());
            EXPECT_EQ(room, t->MaxSize());
            const unsigned char* items = static_cast<const unsigned char*>(t->_GetArray());
            const unsigned char expected = width == 1 ? 0x11 : width == 2 ? 0x22 : width == 4 ? 0x44 : 0x88;
            for (unsigned int k = 0; k < width; ++k)
                EXPECT_EQ(expected, items[static_cast<size_t>(size) * width + k]);
            EXPECT_EQ(width == 1, t->_TryRemovePlain<uint8_t>(size, true));
            EXPECT_EQ(width == 2, t->_TryRemovePlain<uint16_t>(size, true));
            EXPECT_EQ(width == 4, t->_TryRemovePlain<uint32_t>(size, true));
            EXPECT_EQ(width == 8, t->_TryRemovePlain<uint64_t>(size, true));
            ASSERT_EQ(size, t->Size());
            for (unsigned int k = 0; k < width; ++k)
                EXPECT_EQ(0, items[static_cast<size_t>(size) * width + k]) << "the freed slot is zeroed";
            t->_DecrementCRef(*mgr);
        }
    }
}

// operator[] against GetR at the edges of the index range, in both header
// forms: a good index gives the item itself, a bad one is reported once and
// gives a zero item that belongs to no array.
TEST(InlineReadTest, IndexedReadsMatchGetRAtTheEdges)
{
    for (int size : {0, 3, 300}) {
        KyrVltArray<int> a;
        for (int k = 1; k <= size; ++k)
            a.Append(k * 10);
        kyrtest::RecordingHandlers handlers;
        size_t reports = 0;
        for (int i : {INT_MIN, -1, 0, 1, 2, size - 1, size, size + 1, INT_MAX}) {
            const bool good = i >= 1 && i <= size;
            const int& item = a[i];
            if (good) {
                EXPECT_EQ(a.GetR(i), &item) << size << " " << i;
                EXPECT_EQ(i * 10, item);
            } else {
                EXPECT_EQ(0, item) << size << " " << i;
                EXPECT_NE(a.GetArray(), &item);
                ++reports;
            }
            EXPECT_EQ(reports, handlers.fatal().size()) << size << " " << i;
        }
        // A loop to the array's own size reads every item, each once.
        long long sum = 0;
        for (int i = 1; i <= a.Size(); ++i)
            sum += a[i];
        EXPECT_EQ(5LL * size * (size + 1), sum);
        EXPECT_EQ(reports, handlers.fatal().size());
    }
}

// --- iteration -----------------------------------------------------------

KyrVltArray<int> Numbers(int n)
{
    KyrVltArray<int> a;
    for (int k = 1; k <= n; ++k)
        a.Append(k * 10);
    return a;
}

std::vector<int> ByNext(KyrVltIter<const int> it)
{
    std::vector<int> out;
    while (const int* p = it.Next())
        out.push_back(*p);
    return out;
}

TEST(InlineIterationTest, RangeForYieldsWhatNextYields)
{
    for (int n : {0, 1, 2, 300}) {
        KyrVltArray<int> a = Numbers(n);
        std::vector<int> seen;
        for (const int& x : a.Iterator())
            seen.push_back(x);
        EXPECT_EQ(ByNext(a.Iterator()), seen) << n;
    }
}

// A loop over an iterator that Next already moved yields what is left,
// nothing when the position is at or past the end.
TEST(InlineIterationTest, RangeForStartsWhereNextLeftTheIterator)
{
    const int n = 5;
    KyrVltArray<int> a = Numbers(n);
    for (int taken : {0, 1, n - 1, n, n + 1}) {
        KyrVltIter<const int> it = a.Iterator();
        for (int k = 0; k < taken; ++k)
            it.Next();
        std::vector<int> seen;
        for (const int& x : it)
            seen.push_back(x);
        std::vector<int> expected;
        for (int k = taken + 1; k <= n; ++k)
            expected.push_back(k * 10);
        EXPECT_EQ(expected, seen) << taken;
        EXPECT_EQ(nullptr, it.Next()) << taken;
    }
}

TEST(InlineIterationTest, StepsFollowNextCalledOnTheSameIterator)
{
    KyrVltArray<int> a = Numbers(8);
    KyrVltIter<const int> it = a.Iterator();
    std::vector<int> seen;
    for (const int& x : it) {
        seen.push_back(x);
        // Taken by the holder: the loop goes on after it.
        if (x == 30) {
            ASSERT_EQ(40, *it.Next());
        }
        if (x == 60) break;
    }
    EXPECT_EQ((std::vector<int>{10, 20, 30, 50, 60}), seen);
    // The loop left the shared position after its last element.
    ASSERT_NE(nullptr, it.Next());
    EXPECT_EQ(80, *it.Next());
    EXPECT_EQ(nullptr, it.Next());
    EXPECT_EQ(nullptr, it.Next());
}

TEST(InlineIterationTest, TwoLoopsOverOneIteratorShareItsPosition)
{
    KyrVltArray<int> a = Numbers(6);
    KyrVltIter<const int> it = a.Iterator();
    KyrVltSTLIter<const int> first = it.begin();
    KyrVltSTLIter<const int> second = it.begin();
    EXPECT_EQ(10, *first);
    EXPECT_EQ(20, *second);
    ++first;
    EXPECT_EQ(30, *first);
    KyrVltSTLIter<const int> old = second++;
    EXPECT_EQ(20, *old);
    EXPECT_EQ(40, *second);
    ++old;
    EXPECT_EQ(50, *old);
    ++first;
    EXPECT_EQ(60, *first);
    ++first;
    EXPECT_TRUE(first == it.end());
    ++second;
    EXPECT_TRUE(second == it.end());
}

TEST(InlineIterationTest, TheIterationKeepsItsItemsWhenTheArrayChanges)
{
    KyrVltArray<int> a = Numbers(4);
    std::vector<int> seen;
    for (const int& x : a.Iterator()) {
        seen.push_back(x);
        // The array copies its tuple before writing: the loop is unaffected.
        a.Append(x + 1);
        a.Set(1, -1);
    }
    EXPECT_EQ((std::vector<int>{10, 20, 30, 40}), seen);
    EXPECT_EQ(8, a.Size());
}

// The insertion-ordered set's runs end at the holes removals leave; the loop
// goes on through Next and the next run.
TEST(InlineIterationTest, InsertionOrderedSetsStepOverTheirHoles)
{
    KyrVltOrderedOSet<int> set;
    for (int k = 1; k <= 40; ++k)
        set.InsertItem(k);
    for (int k : {1, 2, 7, 8, 9, 20, 40})
        set.RemoveItem(k);
    std::vector<int> byNext;
    KyrVltIter<const int> it = set.Iterator();
    while (const int* p = it.Next())
        byNext.push_back(*p);
    std::vector<int> seen;
    for (const int& x : set)
        seen.push_back(x);
    EXPECT_EQ(byNext, seen);
    ASSERT_EQ(33u, seen.size());
    EXPECT_EQ(3, seen.front());
    EXPECT_EQ(39, seen.back());
    // Next between the steps, across a hole.
    KyrVltIter<const int> shared = set.Iterator();
    std::vector<int> mixed;
    for (const int& x : shared) {
        mixed.push_back(x);
        if (x == 6) {
            ASSERT_EQ(10, *shared.Next());
        }
    }
    std::vector<int> expected;
    for (int x : byNext)
        if (x != 10) expected.push_back(x);
    EXPECT_EQ(expected, mixed);
}

TEST(InlineIterationTest, IteratorsWithoutARunGoThroughNext)
{
    // The pointer iterator skips null items: no run.
    KyrVltArray<void*> a;
    int x = 0, y = 0;
    a.Append(&x);
    a.Append(nullptr);
    a.Append(&y);
    std::vector<void*> seen;
    for (void* const& p : a.Iterator())
        seen.push_back(p);
    EXPECT_EQ((std::vector<void*>{&x, nullptr, &y}), seen);
    std::vector<int*> pointers;
    for (int& p : KyrVltIter<int>(a.ToPointerIterator()))
        pointers.push_back(&p);
    EXPECT_EQ((std::vector<int*>{&x, &y}), pointers);
}

} // namespace
