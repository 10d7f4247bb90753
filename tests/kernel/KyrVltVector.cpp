// Vectors of counted pointers: the three states and the moves between them,
// the reference count of every object, index errors, building, sharing,
// sorting and comparison, vectors as items and the platform pointer lists.
#include "KyrVltVector.h"

#include "KyrRawColl.h"
#include "KyrTestSupport.h"
#include "KyrVltArray.h"
#include "KyrVltList.h"
#include "KyrVltManagers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

using kyrtest::CountingUnknown;
using ::testing::HasSubstr;

// Reads the state of a vector through its raw view.
class Probe : public KyrVltBaseVector
{
public:
    // The cast serves only to reach the inherited members; Probe adds no data of its own. A zero
    // word means empty. A vector holding one null item still has a nonzero word, so it reports
    // "single", and that is how the tests tell one null item from no item at all.
    static std::string State(const KyrVltBaseVector& v)
    {
        const Probe& p = static_cast<const Probe&>(v);
        if (p.val == 0) return "empty";
        return p.IsSingle() ? "single" : "tuple";
    }
    // Gives nullptr for the empty and single states. Tests compare the returned addresses to prove
    // that two vectors share one tuple, which comparing items could not show.
    static KyrVltBaseTuple* Tuple(const KyrVltBaseVector& v)
    {
        const Probe& p = static_cast<const Probe&>(v);
        return p.IsTupleWord() ? p.AsTuple() : nullptr;
    }
};

// Null items stay in the result as nullptr, so positions match the vector's own. The pointers are
// plain copies that add no reference, so a call does not disturb a later check of the counts.
std::vector<IUnknown*> Items(const KyrVltBaseVector& v)
{
    std::vector<IUnknown*> out;
    for (int k = 0; k < v.Size(); ++k)
        out.push_back(v._TryGetItem(k));
    return out;
}

// Three counted objects, checked back to their own single reference.
class KyrVltVectorTest : public ::testing::Test
{
public:
    // Each object starts with one reference, which belongs to the fixture until TearDown. The
    // counts in the tests therefore read as one plus the number of holders: 2 means exactly one
    // vector, tuple or list holds the object.
    void SetUp() override
    {
        for (auto*& o : obj)
            o = CountingUnknown::Create();
    }
    // Runs after the locals of the test body are destroyed, so whatever a vector or iterator held
    // must have been given back by now.
    void TearDown() override
    {
        for (auto* o : obj) {
            // A non-fatal check, so the loop goes on to release the remaining objects when one
            // count is wrong.
            EXPECT_EQ(o->RefCount(), 1u) << "a reference leaked or was dropped";
            o->Release();
        }
    }
    ULONG Refs(int k) const { return obj[k]->RefCount(); }
    IUnknown* P(int k) const { return obj[k]; }

    CountingUnknown* obj[3];
};

// Runs each row of a table on a new empty vector, then compares state, size, items and the count
// of all three objects. A new operation needs only a new row.
TEST_F(KyrVltVectorTest, OperationSequencesGiveStateSizeAndCounts)
{
    struct Case
    {
        const char* name;
        // The fixture is passed in because the lambdas capture nothing; they reach the objects
        // through P(). Most rows chain their calls with the comma operator, which runs them from
        // left to right.
        std::function<void(KyrVltBaseVector&, KyrVltVectorTest&)> run;
        const char* state;
        // Also the source of the expected counts, so a row has to list an object once for each
        // time the vector holds it.
        std::vector<int> items; // object indices, -1 for null
    };
    // State does not follow from size alone. Size 0 is "empty" after PackNull drops the last item,
    // but "tuple" after Reserve(8) on an empty vector or RemoveAll(true), because the room is
    // kept. Going the other way, RemovePosition, PackNull and FixSize(1) turn a tuple left with
    // one item back into a single.
    const Case cases[] = {
        {"append to empty", [](auto& v, auto& t) { v._Append(t.P(0)); }, "single", {0}},
        {"append twice", [](auto& v, auto& t) { v._Append(t.P(0)), v._Append(t.P(1)); }, "tuple", {0, 1}},
        {"append null", [](auto& v, auto&) { v._Append(nullptr); }, "single", {-1}},
        {"single null then pack", [](auto& v, auto&) { v._Append(nullptr), v.PackNull(); }, "empty", {}},
        {"remove 0 of two",
         [](auto& v, auto& t) { v._Append(t.P(0)), v._Append(t.P(1)), v.RemovePosition(0); },
         "single",
         {1}},
        {"remove only item", [](auto& v, auto& t) { v._Append(t.P(0)), v.RemovePosition(0); }, "empty", {}},
        {"insert 1 into single",
         [](auto& v, auto& t) { v._Append(t.P(0)), v._InsertAt(1, t.P(1)); },
         "tuple",
         {0, 1}},
        {"insert 0 into single",
         [](auto& v, auto& t) { v._Append(t.P(0)), v._InsertAt(0, t.P(1)); },
         "tuple",
         {1, 0}},
        {"insert into empty", [](auto& v, auto& t) { v._InsertAt(0, t.P(2)); }, "single", {2}},
        {"insert into tuple",
         [](auto& v, auto& t) { v._Append(t.P(0)), v._Append(t.P(1)), v._InsertAt(1, t.P(2)); },
         "tuple",
         {0, 2, 1}},
        {"pack nulls to one",
         [](auto& v, auto& t) { v._Append(nullptr), v._Append(t.P(1)), v._Append(nullptr), v.PackNull(); },
         "single",
         {1}},
        {"pack only nulls",
         [](auto& v, auto&) { v._Append(nullptr), v._Append(nullptr), v.PackNull(); },
         "empty",
         {}},
        {"fix 0", [](auto& v, auto& t) { v._Append(t.P(0)), v._Append(t.P(1)), v.FixSize(0); }, "empty", {}},
        {"fix 1 from tuple",
         [](auto& v, auto& t) { v._Append(t.P(0)), v._Append(t.P(1)), v.FixSize(1); },
         "single",
         {0}},
        {"fix 1 from empty", [](auto& v, auto&) { v.FixSize(1); }, "single", {-1}},
        {"fix 3 from single",
         [](auto& v, auto& t) { v._Append(t.P(2)), v.FixSize(3); },
         "tuple",
         {2, -1, -1}},
        {"fix 3 from tuple",
         [](auto& v, auto& t) { v._Append(t.P(0)), v._Append(t.P(1)), v.FixSize(3); },
         "tuple",
         {0, 1, -1}},
        {"fix 2 from empty", [](auto& v, auto&) { v.FixSize(2); }, "tuple", {-1, -1}},
        {"steal into empty",
         [](auto& v, auto& t) {
             // _Steal takes over a reference the caller already owns, so one is added first.
             // Without this line the vector would consume the fixture's own reference and the
             // count would read 1 where 2 is expected.
             t.P(0)->AddRef();
             v._Steal(t.P(0), 0);
         },
         "single",
         {0}},
        {"steal into single and tuple",
         [](auto& v, auto& t) {
             // Covers both moves in one run: the first _Steal turns the single into a tuple {0,
             // 1}, the second extends that tuple to {0, 1, 2}. Every object ends with a count of
             // 2.
             v._Append(t.P(0));
             t.P(1)->AddRef();
             v._Steal(t.P(1), 0);
             t.P(2)->AddRef();
             v._Steal(t.P(2), 4);
         },
         "tuple",
         {0, 1, 2}},
        {"set in single", [](auto& v, auto& t) { v._Append(t.P(0)), v._SetItem(0, t.P(1)); }, "single", {1}},
        {"set in tuple",
         [](auto& v, auto& t) { v._Append(t.P(0)), v._Append(t.P(1)), v._SetItem(1, t.P(0)); },
         "tuple",
         {0, 0}},
        {"set itself",
         [](auto& v, auto& t) { v._Append(t.P(0)), v._SetItem(0, v._GetItem(0)); },
         "single",
         {0}},
        {"remove value",
         [](auto& v, auto& t) { v._Append(t.P(0)), v._Append(t.P(1)), v._RemoveValue(t.P(0)); },
         "single",
         {1}},
        {"remove all keeping room",
         [](auto& v, auto& t) { v._Append(t.P(0)), v._Append(t.P(1)), v.RemoveAll(true); },
         "tuple",
         {}},
        {"reserve empty", [](auto& v, auto&) { v.Reserve(8); }, "tuple", {}},
        {"reserve single", [](auto& v, auto& t) { v._Append(t.P(0)), v.Reserve(8); }, "single", {0}},
        {"reverse",
         [](auto& v, auto& t) { v._Append(t.P(0)), v._Append(t.P(1)), v._Append(t.P(2)), v.Reverse(); },
         "tuple",
         {2, 1, 0}},
        {"mutate grows",
         [](auto& v, auto& t) { v._Append(t.P(0)), v._Append(t.P(1)), v._Mutate(1); },
         "tuple",
         {0, 1, -1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from the fixture's one reference and adds one per listed occurrence. For "set in
        // tuple" the items are {0, 0}, so object 0 must read 3, and object 1, which was
        // overwritten, must be back at 1.
        std::vector<int> expectedRefs(3, 1);
        for (int k : c.items)
            if (k >= 0) ++expectedRefs[k];
        {
            // The vector lives only in this inner block. Its destructor returns the counts to 1
            // before the next row starts, so rows cannot affect each other.
            KyrVltBaseVector v;
            c.run(v, *this);
            EXPECT_EQ(Probe::State(v), c.state);
            ASSERT_EQ(v.Size(), static_cast<int>(c.items.size()));
            // An index of -1 stands for a null item, hence the choice between nullptr and P().
            for (size_t k = 0; k < c.items.size(); ++k)
                EXPECT_EQ(v._TryGetItem(static_cast<int>(k)), c.items[k] < 0 ? nullptr : P(c.items[k]));
            // Objects that are not in the vector are checked too. This is what catches an item
            // that was removed or replaced without its reference being released.
            for (int k = 0; k < 3; ++k)
                EXPECT_EQ(Refs(k), static_cast<ULONG>(expectedRefs[k])) << "object " << k;
        }
    }
}

TEST_F(KyrVltVectorTest, SingleToTupleMovesTheReference)
{
    KyrVltBaseVector v;
    v._Append(P(0));
    EXPECT_EQ(Refs(0), 2u);
    // The vector goes from single to tuple here. Had the tuple taken a new reference to P(0)
    // without giving up the one held by the single, the count would read 3.
    v._QuickAppend(P(1), 10);
    EXPECT_EQ(Refs(0), 2u) << "the single's reference moved into the tuple";
    EXPECT_EQ(Refs(1), 2u);
    EXPECT_GE(Probe::Tuple(v)->MaxSize(), 10) << "the room hint is kept";
    // A position counts from 0, and -1 means not found. _RemoveValue answers the same way and
    // leaves the vector alone when the value is absent.
    EXPECT_EQ(v._Locate(P(1)), 1);
    EXPECT_EQ(v._Locate(P(2)), -1);
    EXPECT_EQ(v._RemoveValue(P(2)), -1);
}

// Appends a whole vector to an empty, a single and a tuple vector, and a vector to itself. Sharing
// is allowed only while neither side is written to.
TEST_F(KyrVltVectorTest, AppendingVectorsCoversEveryState)
{
    KyrVltBaseVector two;
    two._Append(P(1));
    two._Append(P(2));
    KyrVltBaseVector one;
    one._Append(P(0));

    KyrVltBaseVector a;
    a._Append(KyrVltBaseVector());
    EXPECT_EQ(a.Size(), 0);
    a._Append(two);
    EXPECT_EQ(Probe::Tuple(a), Probe::Tuple(two)) << "an empty vector shares the other's tuple";
    // At this point a and two point to the same tuple. Appending has to give a its own copy first,
    // or P(0) would show up in two as well.
    a._Append(one);
    EXPECT_EQ(Items(a), (std::vector<IUnknown*>{P(1), P(2), P(0)}));
    EXPECT_EQ(Items(two), (std::vector<IUnknown*>{P(1), P(2)})) << "the shared tuple was copied first";

    KyrVltBaseVector b(one);
    b._Append(two);
    EXPECT_EQ(Items(b), (std::vector<IUnknown*>{P(0), P(1), P(2)}));
    // Source and target are the same object, so the number of items to add must be settled before
    // the vector grows: 3 items become 6. The single c below goes from 1 to 2 and changes state on
    // the way.
    b._Append(b);
    EXPECT_EQ(b.Size(), 6);
    KyrVltBaseVector c(one);
    c._Append(c);
    EXPECT_EQ(Items(c), (std::vector<IUnknown*>{P(0), P(0)}));
}

TEST_F(KyrVltVectorTest, CopiesShareAndWritesAfterSharingAreTheirOwn)
{
    KyrVltVector<IUnknown> a;
    a.Append(P(0));
    a.Append(P(1));
    KyrVltVector<IUnknown> b;
    b.SetVector(a);
    EXPECT_EQ(Probe::Tuple(a), Probe::Tuple(b));
    EXPECT_EQ(Refs(0), 2u) << "sharing raises the tuple's count, not the objects'";
    // The first write to a shared tuple separates the two vectors: b becomes {2, 1} while a keeps
    // {0, 1}. RemovePosition(1) then leaves b with P(2) alone.
    b.Set(0, P(2));
    b.RemovePosition(1);
    EXPECT_EQ(Items(a), (std::vector<IUnknown*>{P(0), P(1)}));
    EXPECT_EQ(Items(b), (std::vector<IUnknown*>{P(2)}));
    // Assigning a vector to itself must keep its content; the copy into c just below would show a
    // loss.
    b.SetVector(b);
    // Begins by sharing the tuple of a, so the assignment that follows has to let go of a tuple
    // and take over a single.
    KyrVltVector<IUnknown> c(a);
    c = b;
    EXPECT_EQ(Probe::State(c), "single");
    // Moving hands the content to d and leaves c empty but still usable, as the call to Size()
    // shows.
    KyrVltVector<IUnknown> d(std::move(c));
    EXPECT_EQ(c.Size(), 0);
    EXPECT_EQ(d[0], P(2));

    KyrVltBaseVector e;
    // Attaches an existing tuple, which is then shared with a. Passing nullptr detaches it again
    // and gives an empty vector; a must still own its items afterwards, or TearDown would find
    // wrong counts.
    e.SetTuple(Probe::Tuple(a));
    EXPECT_EQ(Probe::Tuple(e), Probe::Tuple(a));
    e.SetTuple(nullptr);
    EXPECT_EQ(e.Size(), 0);
}

TEST_F(KyrVltVectorTest, BuildsFromItemsAndIterators)
{
    IUnknown* items[] = {P(0), nullptr, P(1), P(2)};
    KyrVltBaseVector v;
    // Building from an array keeps nulls in place, unlike building from an iterator further down.
    v._BuildFromCArray(items, 4);
    EXPECT_EQ(Items(v), (std::vector<IUnknown*>{P(0), nullptr, P(1), P(2)}));
    // Replaces four items by one, and the result must fall back to the single state rather than
    // stay a tuple of size 1.
    v._BuildFromCArray(items + 2, 1);
    EXPECT_EQ(Probe::State(v), "single");
    // From its own content.
    IUnknown* slot = nullptr;
    int size = 0;
    IUnknown* const* raw = nullptr;
    // A single has no array to point to, so the item is copied into the caller's slot and raw is
    // set to the address of that slot. The slot therefore has to outlive every use of raw.
    v.GetRawInfos(&slot, size, raw);
    EXPECT_EQ(size, 1);
    EXPECT_EQ(raw, &slot);
    v._BuildFromCArray(raw, 1);
    EXPECT_EQ(Items(v), (std::vector<IUnknown*>{P(1)}));
    v._BuildFromCArray(nullptr, 0);
    EXPECT_EQ(Probe::State(v), "empty");
    // With an empty vector raw comes back null, so callers have to go by size and not read through
    // raw.
    v.GetRawInfos(&slot, size, raw);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(raw, nullptr);

    // The pointer iterator skips nulls: the rebuilt vector has no trailing null.
    KyrVltBaseVector source;
    source._BuildFromCArray(items, 4);
    KyrVltBaseVector w;
    // Gives w some earlier content, to show that SetByIterator replaces what is there and does not
    // append to it.
    w._Append(P(0));
    w.SetByIterator(KyrVltBaseIterVar(source.Iterator()));
    EXPECT_EQ(Items(w), (std::vector<IUnknown*>{P(0), P(1), P(2)}));
    // More elements than announced are appended, not written past the end.
    KyrVltBaseIterVar two(KyrVltBaseIter::SingleItemIter(P(0), com_manager()));
    // Chains one extra item behind the iterator of source: P(0), P(1) and P(2) from source, then
    // P(0) again.
    KyrVltBaseIterVar more(source.Iterator());
    more.AppendIterator(two);
    w.SetByIterator(more);
    EXPECT_EQ(Items(w), (std::vector<IUnknown*>{P(0), P(1), P(2), P(0)}));
    w.SetByIterator(KyrVltBaseIterVar(KyrVltBaseIter::SingleItemIter(P(2), com_manager())));
    EXPECT_EQ(Probe::State(w), "single");
    // Its own iterator.
    source.SetByIterator(KyrVltBaseIterVar(source.Iterator()));
    EXPECT_EQ(Items(source), (std::vector<IUnknown*>{P(0), P(1), P(2)}));
    // An iterator variable that holds nothing counts as an empty sequence, so it clears the
    // vector.
    w.SetByIterator(KyrVltBaseIterVar());
    EXPECT_EQ(w.Size(), 0);
}

TEST_F(KyrVltVectorTest, IteratorsKeepTheItemsAlive)
{
    KyrVltBaseIterVar single;
    KyrVltBaseIterVar tuple;
    {
        KyrVltVector<IUnknown> v;
        v.Append(P(0));
        // Taken while v is a single; the later Append does not disturb it. The qualified call
        // picks the base class version, whose result is handed to Steal, while the typed
        // Iterator() is the one used in the range loop below.
        single.Steal(v.KyrVltBaseVector::Iterator());
        v.Append(P(1));
        tuple.Steal(v.KyrVltBaseVector::Iterator());
    }
    // The vector is gone by now, so these items can come only from what the iterators hold
    // themselves.
    EXPECT_EQ(single.nextItem(), P(0));
    EXPECT_EQ(tuple.nextItem(), P(0));
    EXPECT_EQ(tuple.nextItem(), P(1));
    single = KyrVltBaseIterVar();
    tuple = KyrVltBaseIterVar();
    // An empty vector gives no iterator object at all but a null pointer, so callers have to allow
    // for it.
    EXPECT_EQ(KyrVltBaseVector().Iterator(), nullptr);

    KyrVltVector<IUnknown> v;
    v.Append(P(2));
    v.Append(P(0));
    std::vector<IUnknown*> seen;
    // The typed iterator yields references, so each address is taken again to compare it with the
    // stored pointers.
    for (IUnknown& p : v.Iterator())
        seen.push_back(&p);
    EXPECT_EQ(seen, (std::vector<IUnknown*>{P(2), P(0)}));
}

TEST_F(KyrVltVectorTest, SortsByPointersAndComparesWords)
{
    // The addresses depend on the allocator. Sorting them first gives the test a known order,
    // whatever the order of creation was.
    std::vector<IUnknown*> sorted = {P(0), P(1), P(2)};
    std::sort(sorted.begin(), sorted.end());
    KyrVltVector<IUnknown> v;
    v.Append(sorted[2]);
    v.Append(sorted[0]);
    v.Append(sorted[1]);
    // Shares the tuple of v on purpose. Sort works in place, so without a private copy made first
    // this vector would be reordered as well.
    KyrVltVector<IUnknown> before(v);
    v.Sort();
    EXPECT_EQ(Items(v), sorted);
    EXPECT_EQ(Items(before), (std::vector<IUnknown*>{sorted[2], sorted[0], sorted[1]})) << "unshared first";
    // The function returns 1 when a is below b, which puts larger pointers first. The unary plus
    // turns the lambda into a plain function pointer, the type that is passed here.
    v.Sort(+[](IUnknown* a, IUnknown* b) { return (a < b) - (a > b); });
    EXPECT_EQ(Items(v), (std::vector<IUnknown*>{sorted[2], sorted[1], sorted[0]}));
    // The cast gives the null a type, so that the overload taking a compare function is the one
    // called. A null function selects the manager's own order.
    v.KyrVltBaseVector::_Sort(static_cast<KyrVltItemCompareFunction>(nullptr));
    EXPECT_EQ(Items(v), sorted) << "the manager's pointer order";

    // prefix holds the first two items of v. With equal leading items the shorter vector ranks
    // lower.
    KyrVltVector<IUnknown> prefix;
    prefix.Append(sorted[0]);
    prefix.Append(sorted[1]);
    KyrVltVector<IUnknown> low;
    low.Append(sorted[0]);
    KyrVltVector<IUnknown> high;
    high.Append(sorted[2]);
    EXPECT_EQ(v.Compare(v), 0);
    EXPECT_LT(prefix.Compare(v), 0) << "the size difference";
    EXPECT_GT(v.Compare(prefix), 0);
    EXPECT_LT(low.Compare(high), 0) << "unsigned pointer order";
    // high has one item and v has three, yet high ranks above v, so size alone does not decide the
    // order.
    EXPECT_GT(high.Compare(v), 0);
    EXPECT_EQ(KyrVltVector<IUnknown>().Compare(KyrVltVector<IUnknown>()), 0);
    KyrVltVector<IUnknown> same;
    same.Append(sorted[0]);
    same.Append(sorted[1]);
    EXPECT_EQ(same.Compare(prefix), 0) << "different tuples, same pointers";
}

TEST_F(KyrVltVectorTest, IndexErrorsReadNothingAndWriteNothing)
{
    // Records fatal reports and lets the calls return, so that what happens after an index error
    // can be tested in the same process.
    kyrtest::RecordingHandlers handlers;
    KyrVltBaseVector empty;
    KyrVltBaseVector single;
    single._Append(P(0));
    KyrVltBaseVector tuple;
    tuple._Append(P(1));
    tuple._Append(P(2));

    EXPECT_EQ(empty._GetItem(0), nullptr);
    EXPECT_EQ(single._GetItem(1), nullptr);
    EXPECT_EQ(tuple._GetItem(2), nullptr);
    // The forgiving form: an index out of range gives nullptr and no report. That is why the list
    // below has 11 entries for the 12 calls that use a bad index.
    EXPECT_EQ(tuple._TryGetItem(-1), nullptr);
    // A refused write must not keep a reference to the item it was given. TearDown would find the
    // extra count.
    empty._SetItem(0, P(0));
    single._SetItem(1, P(1));
    tuple._SetItem(5, P(0));
    empty._InsertAt(1, P(0));
    single._InsertAt(2, P(1));
    tuple._InsertAt(3, P(0));
    empty.RemovePosition(0);
    single.RemovePosition(1);
    EXPECT_EQ(Items(empty), std::vector<IUnknown*>{});
    EXPECT_EQ(Items(single), (std::vector<IUnknown*>{P(0)}));
    EXPECT_EQ(Items(tuple), (std::vector<IUnknown*>{P(1), P(2)}));

    // One entry per reported call, in call order. The first value is the line carried by the
    // report, so moving a check within the kernel source changes it. Ranges exclude their upper
    // end: inserting into a tuple of size 2 allows 0 to 2, written as [0,3[.
    std::vector<std::pair<int, std::string>> expected = {
        {122, "index 0 is out of range [0,0["}, {116, "index 1 is out of range [0,1["},
        {280, "index 2 is out of range [0,2["}, {150, "index 0 is out of range [0,0["},
        {142, "index 1 is out of range [0,1["}, {314, "slice (index=5,length=1) is out of range [0,2["},
        {216, "index 1 is out of range [0,0["}, {221, "index 2 is out of range [0,1["},
        {397, "index 3 is out of range [0,3["}, {269, "index 0 is out of range [0,0["},
        {256, "index 1 is out of range [0,1["},
    };
    // Stops here when the number of reports differs, because the loop below indexes the recorded
    // list by the expected size.
    ASSERT_EQ(handlers.fatal().size(), expected.size());
    for (size_t k = 0; k < expected.size(); ++k) {
        EXPECT_EQ(handlers.fatal()[k].line, expected[k].first) << k;
        EXPECT_THAT(handlers.fatal()[k].message, HasSubstr(expected[k].second)) << k;
    }
    EXPECT_EQ(handlers.fatal()[0].file, "KyrVltKernel.m/src/KyrVltVector");
}

// Uses no fixture, since the broken calls run in a child process and need no counted objects. The
// expected texts are regular expressions, hence the escaped parentheses.
TEST(KyrVltVectorDeathTest, BrokenInvariants)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // FixSize(1) on an empty vector is valid and gives one null item. On a vector that already
    // holds a single null it ends the process.
    EXPECT_DEATH(
        {
            KyrVltBaseVector v;
            v._Append(nullptr);
            v.FixSize(1);
        },
        "AssertionFailed:!DATA_IS_A_SINGLE\\(val\\)");
    EXPECT_DEATH(
        {
            KyrVltBaseVector v;
            v._Mutate(0);
        },
        "AssertionFailed:val.u_tuple");
    EXPECT_DEATH(
        {
            KyrVltBaseVector v;
            v.Isolate();
        },
        "AssertionFailed:0");
}

TEST_F(KyrVltVectorTest, VectorsAsItemsShareAndRelease)
{
    const KyrVltCollecManager& mgr = vector_manager();
    // An item of this array is a vector, and a vector takes 8 bytes: one word that stands for any
    // of the three states.
    EXPECT_EQ(mgr.SizeOf(), 8u);
    {
        KyrVltArray<KyrVltBaseVector, &vector_manager> items;
        KyrVltBaseVector one;
        one._Append(P(0));
        KyrVltBaseVector two;
        two._Append(P(1));
        two._Append(P(2));
        // The two kinds are copied differently. For the single, P(0) is held by the fixture, by
        // one and by the array item, which makes 3. For the tuple, P(1) is held by the fixture and
        // by the one shared tuple, which makes 2.
        items.Append(one);
        items.Append(two);
        items.Append(KyrVltBaseVector());
        EXPECT_EQ(Refs(0), 3u) << "a single is shared by a reference";
        EXPECT_EQ(Refs(1), 2u) << "a tuple is shared by its count";
        // Overlapping assignments both ways.
        items.Remove(1);
        // Each insertion moves the items behind it up by one place. After both, the array reads
        // two, one, two, empty; positions start at 1, so the empty vector is item 4.
        items.Insert(1, one);
        items.Insert(1, two);
        EXPECT_EQ(Items(items[1]), (std::vector<IUnknown*>{P(1), P(2)}));
        EXPECT_EQ(Items(items[2]), (std::vector<IUnknown*>{P(0)}));
        EXPECT_EQ(items[4].Size(), 0);
        // Growing from 4 to 6 items must leave the new ones as valid empty vectors.
        items.Resize(6);
        EXPECT_EQ(items[6].Size(), 0);
    }
}

TEST_F(KyrVltVectorTest, ExchangesWithPlatformPointerLists)
{
    // This list stores bare pointers without taking references: after the vector is filled, P(0)
    // reads 2, for the fixture and the vector only.
    KyrRawCollPV list;
    list.Append(P(0));
    list.Append(P(1));
    KyrVltBaseVector v;
    _KyrVltListPtrToVector(list, v);
    EXPECT_EQ(Items(v), (std::vector<IUnknown*>{P(0), P(1)}));
    EXPECT_EQ(Refs(0), 2u);
    {
        KyrVltBaseIterVar it(_KyrVltListPtrToIterator(list));
        EXPECT_EQ(Refs(0), 3u) << "the iterator keeps its items alive";
        EXPECT_EQ(it.nextItem(), P(0));
    }
    KyrRawCollPV out;
    // The opposite direction does take a reference per item, for the list. P(1) is then held by
    // the fixture, v and out, which gives 3.
    _KyrVltToListPtr(KyrVltBaseIterVar(v.Iterator()), out);
    ASSERT_EQ(out.Size(), 2);
    EXPECT_EQ(out[1], P(0));
    EXPECT_EQ(Refs(1), 3u) << "the list holds a reference of its own";
    // Releases each item and empties the list. It belongs only with lists filled by
    // _KyrVltToListPtr; the first list above owns no references to give back.
    _KyrVltReleaseListPtr(out);
    EXPECT_EQ(out.Size(), 0);
    EXPECT_EQ(Refs(1), 2u);
    KyrRawCollPV none;
    // v still holds two items here, so this shows that an empty list clears the target and does
    // not leave it unchanged.
    _KyrVltListPtrToVector(none, v);
    EXPECT_EQ(v.Size(), 0);
    EXPECT_EQ(_KyrVltListPtrToIterator(none), nullptr);
}

} // namespace
