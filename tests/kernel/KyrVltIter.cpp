// Iterators: tuple, single, couple, concatenation and interface-query
// iterators, the holders, the block cache and the standard-library view.
#include "KyrVltBaseIter.h"

#include "KyrTestSupport.h"
#include "KyrVltArray.h"
#include "KyrVltManagers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <numeric>
#include <thread>
#include <vector>

namespace {

using kyrtest::CountingUnknown;

// Objects made with the address of this id answer a query for it, and objects made without it do
// not. The query iterator test depends on that difference.
const IID kExtraIID = {0x1234abcd, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};

// The array is returned by value, so `Ints(...).Iterator()` takes its iterator from a temporary
// that is destroyed at the end of the statement.
KyrVltArray<int> Ints(std::initializer_list<int> values)
{
    KyrVltArray<int> a;
    for (int v : values)
        a.Append(v);
    return a;
}

// The holder comes in by reference, so the caller's own iterator is at its end afterwards. A test
// that needs the items twice has to clone before draining.
std::vector<int> Drain(KyrVltIter<const int>& it)
{
    std::vector<int> out;
    while (const int* p = it.Next())
        out.push_back(*p);
    return out;
}

// Here the returned pointer is itself the item, so a null return means the end. The addresses are
// stored without taking a reference and serve for comparison alone.
std::vector<void*> DrainPointers(KyrVltBaseIterVar& it)
{
    std::vector<void*> out;
    while (void* p = it.nextItem())
        out.push_back(p);
    return out;
}

static_assert(std::input_iterator<KyrVltSTLIter<int>>);
// Begin and end have the same type, which the classic algorithms require because they take both
// ends as one template parameter.
static_assert(std::sentinel_for<KyrVltSTLIter<int>, KyrVltSTLIter<int>>);

TEST(KyrVltIter, NullIsTheEmptyIterator)
{
    EXPECT_EQ(KyrVltBaseIter::VoidIter(), nullptr);
    KyrVltBaseIterVar none;
    EXPECT_EQ(none.nextItem(), nullptr);
    EXPECT_EQ(none.Size(), 0);
    // A null item gives a null iterator, not one that yields a null element, so callers cannot
    // mistake it for a sequence of size 1.
    EXPECT_EQ(KyrVltBaseIter::SingleItemIter(nullptr, com_manager()), nullptr);
    EXPECT_EQ(KyrVltBaseIter::CoupleItemIter(nullptr, com_manager()), nullptr);
    EXPECT_EQ(KyrVltQIIterator(nullptr, IID_IUnknown), nullptr);
    EXPECT_EQ(KyrVltInterfaceIter(nullptr), nullptr);
    int n = 0;
    // A holder with no iterator still has to give equal begin and end. The body never runs and n
    // stays 0.
    for (const int& v : KyrVltIter<const int>())
        n += v;
    EXPECT_EQ(n, 0);
}

TEST(KyrVltIter, TupleIteratorsCountTheTupleAndCloneTheirPosition)
{
    KyrVltIter<const int> it = Ints({1, 2, 3}).Iterator();
    // The array is gone: the iterator keeps the items alive.
    EXPECT_EQ(it.Size(), 3);
    // One step is taken before cloning so that the clone has a position to copy: it must yield 2
    // and 3, not start again at 1.
    EXPECT_EQ(*it.Next(), 1);
    KyrVltIter<const int> clone;
    clone.CloneIterator(it);
    EXPECT_EQ(Drain(it), (std::vector<int>{2, 3}));
    EXPECT_EQ(it.Next(), nullptr) << "stays at the end";
    EXPECT_EQ(Drain(clone), (std::vector<int>{2, 3}));
    EXPECT_EQ(clone.Size(), 3) << "Size counts every element, not those left";

    // The pointer iterator skips null items but counts them in its size.
    int x = 0, y = 0;
    void* raw[] = {nullptr, &x, nullptr, &y, nullptr};
    KyrVltArray<void*> pointers(raw, 5);
    KyrVltBaseIterVar p(pointers.ToPointerIterator());
    EXPECT_EQ(p.Size(), 5);
    EXPECT_EQ(DrainPointers(p), (std::vector<void*>{&x, &y}));
}

TEST(KyrVltIter, SingleItemIteratorYieldsOnceAndHoldsACountedCopy)
{
    // The count starts at 1 for the test's own reference. The iterator's copy makes it 2 and the
    // clone's copy makes it 3, so each change below can be traced to one owner.
    CountingUnknown* o = CountingUnknown::Create();
    {
        KyrVltBaseIterVar it(KyrVltBaseIter::SingleItemIter(o, com_manager()));
        EXPECT_EQ(o->RefCount(), 2u);
        EXPECT_EQ(it.Size(), 1);
        KyrVltBaseIterVar clone;
        clone.CloneIterator(it);
        EXPECT_EQ(o->RefCount(), 3u);
        EXPECT_EQ(it.nextItem(), o);
        EXPECT_EQ(o->RefCount(), 3u) << "the element stays valid until the next step";
        EXPECT_EQ(it.nextItem(), nullptr);
        EXPECT_EQ(o->RefCount(), 2u) << "the next step destroys the stored item";
        EXPECT_EQ(it.nextItem(), nullptr);
        KyrVltBaseIterVar spent;
        // This clone is taken after the item was yielded and destroyed. It has to copy the spent
        // state too, or it would hand out an item that is no longer held.
        spent.CloneIterator(it);
        EXPECT_EQ(spent.nextItem(), nullptr) << "a clone keeps the state";
        EXPECT_EQ(clone.nextItem(), o);
    }
    // The first clone yielded its item but was not stepped again, so it still held its copy when
    // the scope closed. A count of 1 shows that destruction releases a copy that is still held.
    EXPECT_EQ(o->RefCount(), 1u);
    // What a smart reference hands out.
    {
        KyrVltBaseIterVar it(KyrVltInterfaceIter(o));
        EXPECT_EQ(o->RefCount(), 2u);
        EXPECT_EQ(DrainPointers(it), (std::vector<void*>{o}));
    }
    EXPECT_EQ(o->RefCount(), 1u);
    o->Release();
}

TEST(KyrVltIter, CoupleItemIterator)
{
    CountingUnknown* a = CountingUnknown::Create();
    CountingUnknown* b = CountingUnknown::Create();
    {
        void* both[] = {a, b};
        KyrVltBaseIterVar it(KyrVltBaseIter::CoupleItemIter(both, com_manager()));
        EXPECT_EQ(a->RefCount(), 2u);
        EXPECT_EQ(it.Size(), 2);
        EXPECT_EQ(it.nextItem(), a);
        // The clone is taken between the two items, so it has b left, while the original moves on
        // to b by itself.
        KyrVltBaseIterVar clone;
        clone.CloneIterator(it);
        EXPECT_EQ(it.nextItem(), b);
        EXPECT_EQ(it.nextItem(), nullptr);
        EXPECT_EQ(DrainPointers(clone), (std::vector<void*>{b}));

        // The null is tried in either place, since the remaining item must be found whether it
        // comes first or second.
        void* first[] = {a, nullptr};
        void* second[] = {nullptr, b};
        KyrVltBaseIterVar one(KyrVltBaseIter::CoupleItemIter(first, com_manager()));
        KyrVltBaseIterVar other(KyrVltBaseIter::CoupleItemIter(second, com_manager()));
        EXPECT_EQ(one.Size(), 1) << "a single-item iterator of the other";
        EXPECT_EQ(DrainPointers(one), (std::vector<void*>{a}));
        EXPECT_EQ(DrainPointers(other), (std::vector<void*>{b}));
        void* none[] = {nullptr, nullptr};
        EXPECT_EQ(KyrVltBaseIter::CoupleItemIter(none, com_manager()), nullptr);
    }
    EXPECT_EQ(a->RefCount(), 1u);
    EXPECT_EQ(b->RefCount(), 1u);
    a->Release();
    b->Release();
}

TEST(KyrVltIter, ConcatenationYieldsTheFirstPartThenTheSecond)
{
    KyrVltIter<const int> it = Ints({1, 2}).Iterator();
    KyrVltIter<const int> second = Ints({3}).Iterator();
    it.AppendIterator(second);
    // An empty holder adds nothing to the chain, so the total is 2 + 1 + 2 = 5 and the walk goes
    // from 3 straight to 4.
    it.AppendIterator(KyrVltBaseIterVar());
    it.AppendIterator(Ints({4, 5}).Iterator());
    EXPECT_EQ(it.Size(), 5);
    EXPECT_EQ(*it.Next(), 1);
    KyrVltIter<const int> clone;
    clone.CloneIterator(it);
    EXPECT_EQ(Drain(it), (std::vector<int>{2, 3, 4, 5}));
    EXPECT_EQ(Drain(clone), (std::vector<int>{2, 3, 4, 5}));
    // A spent part no longer counts here, unlike a lone tuple iterator, whose size stays at its
    // full count after the last item.
    EXPECT_EQ(it.Size(), 0) << "every part spent";
    // Draining the chain moved this holder's iterator as well. The clone had positions of its own,
    // which is why it could still yield 2 to 5 after the original was drained.
    EXPECT_EQ(second.Next(), nullptr) << "the parts are shared with their holders";

    // Appending to an empty holder shares the other's iterator.
    KyrVltIter<const int> empty;
    KyrVltIter<const int> part = Ints({8, 9}).Iterator();
    empty.AppendIterator(part);
    EXPECT_EQ(empty.Get(), part.Get());

    // A clone taken once the first part is spent is the second alone.
    KyrVltIter<const int> a = Ints({1}).Iterator();
    a.AppendIterator(Ints({2, 3}).Iterator());
    // Reaching 2 takes the chain past its first part. The clone then has just 3 left, yet its size
    // is 2 because the second part counts all its elements.
    EXPECT_EQ(*a.Next(), 1);
    EXPECT_EQ(*a.Next(), 2);
    KyrVltIter<const int> rest;
    rest.CloneIterator(a);
    EXPECT_EQ(Drain(rest), (std::vector<int>{3}));
    EXPECT_EQ(rest.Size(), 2);
}

TEST(KyrVltIter, QueryIteratorSkipsPointersThatDoNotAnswer)
{
    CountingUnknown* plain = CountingUnknown::Create();
    CountingUnknown* rich1 = CountingUnknown::Create(&kExtraIID);
    CountingUnknown* rich2 = CountingUnknown::Create(&kExtraIID);
    {
        // The null and the two plain entries cover both reasons to skip: no pointer to ask, and a
        // pointer that does not answer.
        IUnknown* items[] = {plain, rich1, nullptr, plain, rich2};
        KyrVltArray<IUnknown*, &com_manager> a(items, 5);
        KyrVltBaseIterVar source(a.ToPointerIterator().PrivateCopy());
        KyrVltBaseIterVar qi(KyrVltQIIterator(source.Get(), kExtraIID));
        EXPECT_EQ(qi.nextItem(), rich1);
        // The three references are the test's own, the array's and the query result that the
        // iterator holds for its current item.
        EXPECT_EQ(rich1->RefCount(), 3u) << "held until the next call";
        KyrVltBaseIterVar clone;
        clone.CloneIterator(qi);
        EXPECT_EQ(qi.nextItem(), rich2);
        // The count falls to 2 although the clone was taken while rich1 was current, so the clone
        // holds no reference to that item.
        EXPECT_EQ(rich1->RefCount(), 2u);
        EXPECT_EQ(qi.nextItem(), nullptr);
        EXPECT_EQ(rich2->RefCount(), 2u);
        EXPECT_EQ(DrainPointers(clone), (std::vector<void*>{rich2})) << "the clone continues on its own";

        // Size queries what remains and keeps the results.
        KyrVltBaseIterVar counted(
            KyrVltQIIterator(KyrVltBaseIterVar(a.ToPointerIterator()).Get(), kExtraIID));
        // The count must not use up the sequence: both items are still yielded by the drain that
        // follows.
        EXPECT_EQ(counted.Size(), 2);
        EXPECT_EQ(rich1->RefCount(), 3u) << "kept by the collected results";
        EXPECT_EQ(DrainPointers(counted), (std::vector<void*>{rich1, rich2}));
        KyrVltBaseIterVar none(
            KyrVltQIIterator(KyrVltBaseIterVar(a.ToPointerIterator()).Get(), IID_IUnknown));
        // All four non-null entries answer this id, and plain is yielded twice because it is
        // stored twice. Duplicates are not merged.
        EXPECT_EQ(DrainPointers(none).size(), 4u);
    }
    for (CountingUnknown* o : {plain, rich1, rich2}) {
        EXPECT_EQ(o->RefCount(), 1u);
        o->Release();
    }
}

TEST(KyrVltIter, HoldersShareStealAndStrip)
{
    KyrVltIter<const int> a = Ints({1, 2, 3}).Iterator();
    KyrVltIter<const int> b;
    b.AssignIterator(a);
    EXPECT_EQ(a.Get(), b.Get());
    // Both holders move one position: b takes 1, a takes 2, and the stripped pointer goes on with
    // 3.
    EXPECT_EQ(*b.Next(), 1);
    EXPECT_EQ(*a.Next(), 2) << "shared, not copied";
    // Stripping empties the holder and hands its reference to the raw pointer, which the next
    // holder then takes over.
    KyrVltBaseIter* raw = a.PrivateStrip();
    EXPECT_TRUE(a.IsEmpty());
    KyrVltBaseIterVar c;
    c.Steal(raw);
    EXPECT_EQ(*static_cast<int*>(c.nextItem()), 3);
    // The copy is a raw pointer that belongs to the caller. It is released by hand, after the
    // holder has dropped its own iterator.
    KyrVltBaseIter* copy = c.PrivateCopy();
    c = KyrVltBaseIterVar();
    copy->Release();
    KyrVltBaseIterVar d;
    d.CloneIterator(KyrVltBaseIterVar());
    EXPECT_TRUE(d.IsEmpty());
}

TEST(KyrVltIter, WorksWithRangeForAndStandardAlgorithms)
{
    KyrVltArray<int> a = Ints({4, 8, 15, 16, 23, 42});
    int sum = 0;
    for (const int& v : a.Iterator())
        sum += v;
    EXPECT_EQ(sum, 108);

    // The standard-library view moves the holder's own position, so one pass spends it. That is
    // why a new iterator is assigned before each algorithm below.
    KyrVltIter<const int> it = a.Iterator();
    EXPECT_EQ(std::accumulate(it.begin(), it.end(), 0), 108);
    it = a.Iterator();
    auto found = std::find(it.begin(), it.end(), 16);
    ASSERT_NE(found, it.end());
    EXPECT_EQ(*found, 16);
    // The search stops on 16 without reading further, so the next step gives 23.
    EXPECT_EQ(*++found, 23);
    it = a.Iterator();
    EXPECT_EQ(std::count_if(it.begin(), it.end(), [](int v) { return v % 2 == 0; }), 4);
    it = a.Iterator();
    std::vector<int> copied;
    std::copy(it.begin(), it.end(), std::back_inserter(copied));
    EXPECT_EQ(copied, std::vector<int>(a.begin(), a.end()));
    it = a.Iterator();
    EXPECT_EQ(std::ranges::distance(it.begin(), it.end()), 6);
    // The raw range of the array itself serves the random-access algorithms.
    EXPECT_TRUE(std::is_sorted(a.begin(), a.end()));
}

TEST(KyrVltIter, SmallIteratorsReuseCachedBlocks)
{
    KyrVltArray<int> a = Ints({1});
    // Empty the cache first, so that the next block freed is the one reused.
    std::vector<KyrVltBaseIter*> drained;
    for (int k = 0; k < 3; ++k)
        drained.push_back(a.KyrVltBaseArray::Iterator(&KyrVltDefaultCollecManager<int>::manager));
    // The qualified call returns a raw pointer instead of a holder, so every iterator made this
    // way needs its own release.
    KyrVltBaseIter* first = a.KyrVltBaseArray::Iterator(&KyrVltDefaultCollecManager<int>::manager);
    // The address is kept before the release because the object is gone afterwards. It is compared
    // and never dereferenced.
    void* block = first;
    first->Release();
    KyrVltBaseIter* second = a.KyrVltBaseArray::Iterator(&KyrVltDefaultCollecManager<int>::manager);
    EXPECT_EQ(static_cast<void*>(second), block);
    second->Release();
    for (KyrVltBaseIter* it : drained)
        it->Release();

    // Many at once: blocks beyond the cache go back to the heap.
    std::vector<KyrVltBaseIter*> many;
    for (int k = 0; k < 10; ++k)
        many.push_back(a.KyrVltBaseArray::Iterator(&KyrVltDefaultCollecManager<int>::manager));
    // A result of 0 shows that the vector held the last reference, so each release frees its
    // block.
    for (KyrVltBaseIter* it : many)
        EXPECT_EQ(it->Release(), 0u);
}

TEST(KyrVltIter, BlockCacheServesManyThreadsAtOnce)
{
    // Two threads handed the same block would see each other's positions.
    const KyrVltArray<int> a = Ints({1, 2, 3, 4, 5, 6, 7, 8});
    // The threads just count mismatches, and the one assertion runs after they are joined.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int round = 0; round < 5000; ++round) {
                // Both iterators are alive together. If they shared one block, draining x would
                // give 36 and leave y at the end with a sum of 0.
                KyrVltIter<const int> x = a.Iterator();
                KyrVltIter<const int> y = a.Iterator();
                int sx = 0, sy = 0;
                while (const int* p = x.Next())
                    sx += *p;
                while (const int* p = y.Next())
                    sy += *p;
                if (sx != 36 || sy != 36) ++wrong;
            }
        });
    // The threads use the array and the counter by reference, so they must finish before either
    // goes out of scope.
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// An iterator that relies on the base class for Size and Clone.
class BareIter : public KyrVltBaseIter
{
public:
    void* Next() override { return nullptr; }
};

TEST(KyrVltIterDeathTest, BaseSizeAndCloneAreBrokenInvariants)
{
    // This style runs the test program again for the child instead of continuing from a fork,
    // which matters once a process has started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            KyrVltBaseIterVar it(new BareIter);
            it.Size();
        },
        "AssertionFailed:0");
    EXPECT_DEATH(
        {
            KyrVltBaseIter* it = new BareIter;
            it->Clone();
        },
        "AssertionFailed:0");
    // After a returning report, the base answers 0 and null.
    kyrtest::RecordingHandlers handlers;
    KyrVltBaseIterVar it(new BareIter);
    EXPECT_EQ(it.Size(), 0);
    KyrVltBaseIterVar clone;
    // The source holder is not empty, but its Clone returns null, so the target has to end up
    // empty.
    clone.CloneIterator(it);
    EXPECT_TRUE(clone.IsEmpty());
    ASSERT_EQ(handlers.fatal().size(), 2u);
    // Size reports first and Clone second. The reported line numbers are part of what is checked,
    // so a change to either one fails here.
    EXPECT_EQ(handlers.fatal()[0].line, 204);
    EXPECT_EQ(handlers.fatal()[1].line, 205);
    EXPECT_EQ(handlers.fatal()[0].file, "KyrVltKernel.m/src/KyrVltIter");
}

} // namespace
