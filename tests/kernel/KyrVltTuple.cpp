// Shared tuples: room rules, copy on write, raw and managed moves, aliasing,
// bad-index reports and sharing across threads.
#include "KyrVltBaseTuple.h"

#include "KyrPoolCounters.h"
#include "KyrTestSupport.h"
#include "KyrTrackedManager.h"
#include "KyrVltManagers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

typedef KyrVltBaseTuple Tuple;

using kyrtest::TrackedManager;

// How the tests build and read items of one manager.
struct Kind
{
    const char* name;
    // A function rather than a reference: the manager is fetched at each use, not while the
    // constants below are being initialised.
    const KyrVltCollecManager& (*mgr)();
    // Null for the plain kinds, whose items are then copied as bytes. When set, building and
    // reading go through the tracked manager, so that it can count lives and notice use after
    // destruction.
    TrackedManager* tracked;
    // Builds one item holding v at dst, which must be raw room of the manager's width. Value is
    // the inverse and gives the same int back.
    void Make(void* dst, int v) const
    {
        if (tracked) {
            tracked->Construct(dst, v);
        } else if (mgr().SizeOf() == 8) {
            // Widen first. Copying the four bytes of v would leave half of the 8-byte item unset,
            // and Value reads all eight.
            long long w = v;
            std::memcpy(dst, &w, sizeof w);
        } else {
            std::memcpy(dst, &v, sizeof v);
        }
    }
    int Value(const void* item) const
    {
        if (tracked) return tracked->ValueOf(item);
        if (mgr().SizeOf() == 8) {
            long long w;
            std::memcpy(&w, item, sizeof w);
            return static_cast<int>(w);
        }
        int v;
        std::memcpy(&v, item, sizeof v);
        return v;
    }
};

const KyrVltCollecManager& IntMgr()
{
    return KyrVltDefaultCollecManager<int>::manager();
}
const KyrVltCollecManager& WideMgr()
{
    return KyrVltDefaultCollecManager<long long>::manager();
}

// Raw-movable 4-byte and 8-byte items (block and word exchanges), tracked
// raw-movable items, and tracked items that must never move raw.
const Kind kInt{"int", &IntMgr, nullptr};
const Kind kWide{"int64", &WideMgr, nullptr};
const Kind kRaw{"raw", &kyrtest::TrackedManagerLocator, &kyrtest::tracked_manager()};
const Kind kManaged{"managed", &kyrtest::TrackedMovesManagerLocator, &kyrtest::tracked_moves_manager()};
const Kind* const kKinds[] = {&kInt, &kWide, &kRaw, &kManaged};

// A caller's run of live items, destroyed at the end of its scope.
class Items
{
public:
    // Builds the values one after another at the manager's item width. The destructor hands the
    // same count to UnsetVect, so each item built here is destroyed once.
    Items(const Kind& kind, std::vector<int> values) : m_kind(kind), m_n(values.size())
    {
        for (size_t k = 0; k < m_n; ++k)
            kind.Make(m_storage + k * Width(), values[k]);
    }
    ~Items() { m_kind.mgr().UnsetVect(m_storage, static_cast<unsigned int>(m_n)); }
    const void* data() const { return m_storage; }
    int size() const { return static_cast<int>(m_n); }

private:
    size_t Width() const { return m_kind.mgr().SizeOf(); }
    // Kept by reference, so the kind must outlive the run. The kinds used here are constants of
    // the file.
    const Kind& m_kind;
    size_t m_n;
    // Room for 512 bytes: the number of values times the item width must stay within it. At width
    // 8 that is 64 items, and the longest run built in these tests has 8.
    alignas(16) unsigned char m_storage[16 * 32];
};

// Reads the items through the array and size that GetInfos gives, stepping by the manager's width,
// and turns each into an int. An empty tuple gives an empty vector, and no reference is taken or
// dropped.
std::vector<int> Contents(const Tuple* t, const Kind& kind)
{
    std::vector<int> out;
    int size = 0;
    const char* p = static_cast<const char*>(t->GetInfos(size));
    for (int k = 0; k < size; ++k)
        out.push_back(kind.Value(p + static_cast<size_t>(k) * kind.mgr().SizeOf()));
    return out;
}

// Gives a new tuple whose one reference belongs to the caller, to be ended by _DecrementCRef or by
// an operation that takes it over. The run dies on return, so the tuple must hold its own copies
// by then.
Tuple* Make(const Kind& kind, std::vector<int> values)
{
    Items run(kind, values);
    return Tuple::_Create(run.size(), run.data(), kind.mgr());
}

// Every test leaves the pools and the tracked items as it found them.
class TupleTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Start from zero counts, so that TearDown judges this test alone.
        kyrtest::tracked_manager().reset();
        kyrtest::tracked_moves_manager().reset();
    }
    void TearDown() override
    {
        // Both tracked managers are looked at after each test, even one that used neither, and the
        // messages tell the three kinds of failure apart.
        for (const TrackedManager* m : {&kyrtest::tracked_manager(), &kyrtest::tracked_moves_manager()}) {
            EXPECT_EQ(m->lifeFaults(), 0) << "a destroyed item was used";
            EXPECT_EQ(m->rawMoves(), 0) << "a managed-move item was moved raw";
            EXPECT_EQ(m->live(), 0) << "constructions without destruction";
        }
    }
    // Built with the fixture, before SetUp, so it spans the whole test. DocumentDelta is read
    // against it.
    kyrtest::PoolBaseline m_pools;
};

// ---------------------------------------------------------------------------

TEST_F(TupleTest, RoomFollowsPaddingAndFormRules)
{
    // Room is what fits once header and items are rounded up to 8 bytes. Width 1, room 3: 8 + 3 =
    // 11 becomes 16, leaving 8. Width 3, room 3: 17 becomes 24, and 16 / 3 gives 5. Rooms 250 and
    // 255 would round to 256, which belongs to the large form, so they stay as asked. Room 257 has
    // the large header: 16 + 257 = 273 becomes 280, leaving 264.
    struct Case
    {
        unsigned int width;
        int size;
        int room;
        int expectedRoom;
        // In these cases the pool serves blocks of up to 64 bytes. Room 56 at width 1 makes
        // exactly 64 and comes from it; room 57 rounds to 72 and does not.
        bool fromPool;
    } cases[] = {
        {1, 3, 3, 8, true},        {1, 247, 247, 248, false}, {1, 250, 250, 250, false},
        {1, 255, 255, 255, false}, {1, 256, 256, 256, false}, {1, 257, 257, 264, false},
        {3, 3, 3, 5, true},        {8, 10, 10, 10, false},    {8, 7, 7, 7, true},
        {4, 0, 14, 14, true},      {4, 2, 13, 14, true},      {1, 0, 56, 56, true},
        {1, 57, 57, 64, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("width " + std::to_string(c.width) + " room " + std::to_string(c.room));
        KyrVltBasicTypeManager mgr(c.width);
        // Taken per case, so the difference below counts this one block.
        int64_t before = m_pools.DocumentDelta();
        Tuple* t = Tuple::_Create(c.size, c.room, mgr);
        EXPECT_EQ(t->Size(), c.size);
        EXPECT_EQ(t->MaxSize(), c.expectedRoom);
        EXPECT_EQ(m_pools.DocumentDelta() - before, c.fromPool ? 1 : 0);
        // The large form has a 16-byte header.
        int size = 0, room = 0;
        char* items = static_cast<char*>(t->GetRawInfos(size, room));
        EXPECT_EQ(items - reinterpret_cast<char*>(t), c.expectedRoom >= 256 ? 16 : 8);
        t->_DecrementCRef(mgr);
        // Releasing the last reference must also return the block to the pool it came from.
        EXPECT_EQ(m_pools.DocumentDelta(), before);
    }
}

TEST_F(TupleTest, GrowthByAFifthUnlessHinted)
{
    const KyrVltCollecManager& mgr = KyrVltDefaultCollecManager<long long>::manager();
    // A fifth of 10 is 2, so room 10 becomes 12. For 4 and 1 the whole fifth is 0, and the room
    // rises by the one slot needed, to 5 and 2. Hint 30 is taken as the new room; hint 5 is below
    // the 11 items needed, so the usual 12 applies.
    struct Case
    {
        int size;
        int hint;
        int expectedRoom;
    } cases[] = {{10, 0, 12}, {4, 0, 5}, {20, 0, 24}, {300, 0, 360}, {10, 30, 30}, {10, 5, 12}, {1, 0, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // The literal 0 is an int, so this picks the form taking a room, not the one taking items.
        // Room 0 is raised to the size.
        Tuple* t = Tuple::_Create(c.size, 0, mgr);
        // The tuple must be full, or the append would find a free slot and not grow. Items of 8
        // bytes leave no padding that could add one.
        ASSERT_EQ(t->MaxSize(), c.size);
        long long v = 42;
        // The append may move the items to another block and release the old one, so the result
        // has to replace t.
        t = t->_QuickAppend(&v, c.hint, mgr);
        EXPECT_EQ(t->Size(), c.size + 1);
        EXPECT_EQ(t->MaxSize(), c.expectedRoom);
        EXPECT_EQ(*static_cast<long long*>(t->_Get(c.size)), 42);
        t->_DecrementCRef(mgr);
    }
}

// Each operation on [4, 1, 3, 1, 2], on every kind of item, unshared and
// shared: the result is right, and a shared tuple is never changed in place.
TEST_F(TupleTest, OperationsGiveTheirResultAndCopyOnWrite)
{
    // An operation takes over the caller's reference to the tuple and returns one to the result,
    // which may be the same block. After the call the old pointer may be used only if another
    // reference was held.
    typedef std::function<Tuple*(Tuple*, const Kind&)> Op;
    struct Case
    {
        const char* name;
        Op op;
        std::vector<int> expected;
    };
    // A plain comparison has no context argument, and the lambda captures nothing, so the kind
    // reaches it through this static. SortPlain sets it just before sorting.
    static const Kind* s_kind = nullptr; // for the plain compare
    auto descending = [](const void* a, const void* b) { return s_kind->Value(b) - s_kind->Value(a); };
    const KyrVltItemCompareFunction plainDescending = descending;
    // Here the kind arrives as the context pointer that _Sort passes through, so no static is
    // needed.
    const KyrVltCompareFunction contextDescending = [](void* context, const void* a, const void* b) {
        const Kind* kind = static_cast<const Kind*>(context);
        return kind->Value(b) - kind->Value(a);
    };
    // The value 1 is there twice, to show that removing by value takes all equal items and that
    // sorting keeps duplicates. Five ints round to 32 bytes and have room 6, while five 8-byte
    // items have room 5, so one appended item fits in place for the first and needs a new block
    // for the second.
    const std::vector<int> start = {4, 1, 3, 1, 2};
    const Case cases[] = {
        {"AppendItem",
         [](Tuple* t, const Kind& k) {
             Items r(k, {7});
             return t->_Append(r.data(), k.mgr());
         },
         {4, 1, 3, 1, 2, 7}},
        {"AppendRun",
         [](Tuple* t, const Kind& k) {
             Items r(k, {7, 8});
             return t->_Append(r.data(), 2, k.mgr());
         },
         {4, 1, 3, 1, 2, 7, 8}},
        {"AppendTuple",
         [](Tuple* t, const Kind& k) {
             Tuple* other = Make(k, {7, 8});
             Tuple* r = t->_Append(other, k.mgr());
             // Appending leaves the caller's reference to the other tuple alone, so it is dropped
             // here. The result must not depend on it afterwards.
             other->_DecrementCRef(k.mgr());
             return r;
         },
         {4, 1, 3, 1, 2, 7, 8}},
        {"AppendSelf",
         [](Tuple* t, const Kind& k) { return t->_Append(t, k.mgr()); },
         {4, 1, 3, 1, 2, 4, 1, 3, 1, 2}},
        {"QuickAppendHinted",
         [](Tuple* t, const Kind& k) {
             Items r(k, {7});
             return t->_QuickAppend(r.data(), 40, k.mgr());
         },
         {4, 1, 3, 1, 2, 7}},
        {"InsertFront",
         [](Tuple* t, const Kind& k) {
             Items r(k, {9});
             return t->_Insert(0, r.data(), k.mgr());
         },
         {9, 4, 1, 3, 1, 2}},
        {"InsertRunMiddle",
         [](Tuple* t, const Kind& k) {
             Items r(k, {7, 8, 9});
             return t->_Insert(2, r.data(), 3, k.mgr());
         },
         {4, 1, 7, 8, 9, 3, 1, 2}},
        {"InsertRunLongerThanTail",
         [](Tuple* t, const Kind& k) {
             // One item stands after index 4 and three come in. Slots 4 to 6 take the new items
             // and slot 7 the old 2. Of these slots only slot 4 held an item before; the others
             // must be built, not assigned.
             Items r(k, {7, 8, 9});
             return t->_Insert(4, r.data(), 3, k.mgr());
         },
         {4, 1, 3, 1, 7, 8, 9, 2}},
        {"InsertOwnRun",
         [](Tuple* t, const Kind& k) { return t->_Insert(1, t->_Get(2), 3, k.mgr()); },
         {4, 3, 1, 2, 1, 3, 1, 2}},
        {"InsertOwnRunAtEnd",
         [](Tuple* t, const Kind& k) { return t->_Insert(5, t->_Get(0), 5, k.mgr()); },
         {4, 1, 3, 1, 2, 4, 1, 3, 1, 2}},
        // The same with room to spare, so that only the aliasing forces a new block.
        {"InsertOwnRunWithRoom",
         [](Tuple* t, const Kind& k) {
             // Growing to 10 and removing the last five with their room kept leaves the five start
             // items in a block for ten. If t was shared, the resize has already made a private
             // copy.
             t = t->_Resize(10, k.mgr())->_Remove(5, 5, true, k.mgr());
             // Eight items would fit in ten slots, but the source run is items 2 to 4 of the same
             // block. Opening three slots at index 1 would shift those items to 5 to 7 before they
             // were copied.
             return t->_Insert(1, t->_Get(2), 3, k.mgr());
         },
         {4, 3, 1, 2, 1, 3, 1, 2}},
        {"AppendSelfWithRoom",
         [](Tuple* t, const Kind& k) {
             // Ten slots are exactly what five items appended to themselves need, so lack of room
             // cannot be what causes the copy.
             t = t->_Resize(10, k.mgr())->_Remove(5, 5, true, k.mgr());
             return t->_Append(t, k.mgr());
         },
         {4, 1, 3, 1, 2, 4, 1, 3, 1, 2}},
        {"InsertDefaults",
         [](Tuple* t, const Kind& k) { return t->_Insert(1, nullptr, 2, k.mgr()); },
         {4, 0, 0, 1, 3, 1, 2}},
        {"BuildShorter",
         [](Tuple* t, const Kind& k) {
             Items r(k, {7, 8});
             return t->_Build(r.data(), 2, k.mgr());
         },
         {7, 8}},
        {"BuildLonger",
         [](Tuple* t, const Kind& k) {
             // Seven items exceed the room of five start items, 6 for ints and 5 for 8-byte items,
             // so this build cannot reuse the block for those kinds.
             Items r(k, {1, 2, 3, 4, 5, 6, 7});
             return t->_Build(r.data(), 7, k.mgr());
         },
         {1, 2, 3, 4, 5, 6, 7}},
        {"BuildFromOwnItems",
         [](Tuple* t, const Kind& k) { return t->_Build(t->_Get(1), 3, k.mgr()); },
         {1, 3, 1}},
        {"Set",
         [](Tuple* t, const Kind& k) {
             Items r(k, {9});
             return t->_Set(1, r.data(), k.mgr());
         },
         {4, 9, 3, 1, 2}},
        {"SetRunFromOwnItems",
         [](Tuple* t, const Kind& k) { return t->_Set(0, t->_Get(2), 3, k.mgr()); },
         {3, 1, 2, 1, 2}},
        {"SmartSetEqual",
         [](Tuple* t, const Kind& k) {
             Items r(k, {4});
             return t->_SmartSet(0, r.data(), k.mgr());
         },
         {4, 1, 3, 1, 2}},
        {"SmartSetNew",
         [](Tuple* t, const Kind& k) {
             Items r(k, {9});
             return t->_SmartSet(4, r.data(), k.mgr());
         },
         {4, 1, 3, 1, 9}},
        {"Remove", [](Tuple* t, const Kind& k) { return t->_Remove(1, k.mgr()); }, {4, 3, 1, 2}},
        {"RemoveRunKeepRoom",
         [](Tuple* t, const Kind& k) { return t->_Remove(1, 3, true, k.mgr()); },
         {4, 2}},
        {"RemoveRunShrinks", [](Tuple* t, const Kind& k) { return t->_Remove(0, 4, false, k.mgr()); }, {2}},
        {"RemoveAllKeepRoom", [](Tuple* t, const Kind& k) { return t->_RemoveAll(true, k.mgr()); }, {}},
        {"RemoveValue",
         [](Tuple* t, const Kind& k) {
             // Both items equal to 1 go, not just the first, and the others keep their order.
             Items r(k, {1});
             return t->_RemoveValue(r.data(), k.mgr());
         },
         {4, 3, 2}},
        {"RemoveValueProbeInside",
         [](Tuple* t, const Kind& k) { return t->_RemoveValue(t->_Get(1), k.mgr()); },
         {4, 3, 2}},
        {"RemoveValueAbsent",
         [](Tuple* t, const Kind& k) {
             Items r(k, {9});
             return t->_RemoveValue(r.data(), k.mgr());
         },
         {4, 1, 3, 1, 2}},
        {"ResizeUp", [](Tuple* t, const Kind& k) { return t->_Resize(7, k.mgr()); }, {4, 1, 3, 1, 2, 0, 0}},
        {"ResizeDown", [](Tuple* t, const Kind& k) { return t->_Resize(2, k.mgr()); }, {4, 1}},
        {"Reserve", [](Tuple* t, const Kind& k) { return t->_Reserve(20, k.mgr()); }, {4, 1, 3, 1, 2}},
        {"Mutate", [](Tuple* t, const Kind& k) { return t->_Mutate(0, k.mgr()); }, {4, 1, 3, 1, 2}},
        {"MutateGrow", [](Tuple* t, const Kind& k) { return t->_Mutate(2, k.mgr()); }, {4, 1, 3, 1, 2, 0, 0}},
        {"MutateShrink", [](Tuple* t, const Kind& k) { return t->_Mutate(-2, k.mgr()); }, {4, 1, 3}},
        {"Reverse", [](Tuple* t, const Kind& k) { return t->_Reverse(k.mgr()); }, {2, 1, 3, 1, 4}},
        {"Swap", [](Tuple* t, const Kind& k) { return t->_Swap(0, 4, k.mgr()); }, {2, 1, 3, 1, 4}},
        {"SortByManager",
         [](Tuple* t, const Kind& k) { return t->_Sort(nullptr, nullptr, nullptr, k.mgr()); },
         {1, 1, 2, 3, 4}},
        {"SortPlain",
         [plainDescending](Tuple* t, const Kind& k) {
             // Must come before the sort, since the comparison reads the kind from here. Each kind
             // in the loop below sets it anew.
             s_kind = &k;
             return t->_Sort(plainDescending, nullptr, nullptr, k.mgr());
         },
         {4, 3, 2, 1, 1}},
        {"SortWithContext",
         [contextDescending](
             Tuple* t,
             const Kind& k) { return t->_Sort(nullptr, const_cast<Kind*>(&k), contextDescending, k.mgr()); },
         {4, 3, 2, 1, 1}},
    };
    for (const Kind* kind : kKinds) {
        for (bool shared : {false, true}) {
            for (const Case& c : cases) {
                SCOPED_TRACE(std::string(kind->name) + (shared ? " shared " : " unshared ") + c.name);
                Tuple* t = Make(*kind, start);
                // The operation uses up one of the two references. The other keeps t alive, so its
                // items can still be read after the call.
                if (shared) t->IncrementCRef();
                Tuple* r = c.op(t, *kind);
                EXPECT_EQ(Contents(r, *kind), c.expected);
                if (shared) {
                    EXPECT_EQ(Contents(t, *kind), start) << "a shared tuple was changed in place";
                    t->_DecrementCRef(kind->mgr());
                }
                // When the operation handed t itself back, as an equal _SmartSet does, this is the
                // second release of the same block. It matches the increment above.
                r->_DecrementCRef(kind->mgr());
                // Asserted after each case, so a fault or leak stops the test under the name of
                // the operation that caused it. TearDown alone would notice it without saying
                // which one.
                ASSERT_TRUE(kyrtest::tracked_manager().clean() && kyrtest::tracked_moves_manager().clean());
                ASSERT_EQ(kyrtest::tracked_manager().live() + kyrtest::tracked_moves_manager().live(), 0);
            }
        }
    }
}

// Unshared raw-movable items move as whole blocks; managed ones are copied
// and destroyed through the manager, and never reserved.
TEST_F(TupleTest, RawMovesBlocksManagedMovesGoThroughTheManager)
{
    // Counts are for five items. Inserting one default into a new block builds 1 raw item, as the
    // five old ones move as bytes; managed items need 5 copies + 1 = 6 built and 5 old ones
    // destroyed. Resizing to 12 builds 7 against 5 + 7 = 12. Removing four into a new block
    // destroys 4 raw, against 4 + 1 managed, with the survivor copied. Removing in place builds
    // nothing in either kind.
    struct Case
    {
        const char* name;
        std::function<Tuple*(Tuple*, const Kind&)> op;
        long rawConstructed, rawDestroyed, managedConstructed, managedDestroyed;
    } cases[] = {
        {"InsertIntoNewBlock", [](Tuple* t, const Kind& k) { return t->_Insert(0, nullptr, 1, k.mgr()); }, 1,
         0, 6, 5},
        {"RemoveInPlace", [](Tuple* t, const Kind& k) { return t->_Remove(0, k.mgr()); }, 0, 1, 0, 1},
        {"RemoveIntoNewBlock", [](Tuple* t, const Kind& k) { return t->_Remove(0, 4, false, k.mgr()); }, 0, 4,
         1, 5},
        {"ResizeIntoNewBlock", [](Tuple* t, const Kind& k) { return t->_Resize(12, k.mgr()); }, 7, 0, 12, 5},
        {"Reserve", [](Tuple* t, const Kind& k) { return t->_Reserve(40, k.mgr()); }, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        for (const Kind* kind : {&kRaw, &kManaged}) {
            SCOPED_TRACE(std::string(kind->name) + " " + c.name);
            Tuple* t = Make(*kind, {1, 2, 3, 4, 5});
            // Building the start tuple constructs items too, so the counts are cleared here and
            // cover the operation alone.
            kind->tracked->reset();
            int roomBefore = t->MaxSize();
            Tuple* r = c.op(t, *kind);
            bool raw = kind == &kRaw;
            EXPECT_EQ(kind->tracked->constructions(), raw ? c.rawConstructed : c.managedConstructed);
            EXPECT_EQ(kind->tracked->destructions(), raw ? c.rawDestroyed : c.managedDestroyed);
            // A reservation is honoured exactly for raw items, 40 slots, and leaves a managed
            // tuple with the room it had.
            if (std::string(c.name) == "Reserve") {
                EXPECT_EQ(r->MaxSize(), raw ? 40 : roomBefore);
            }
            kind->tracked->reset();
            int size = r->Size();
            r->_DecrementCRef(kind->mgr());
            // The release destroys as many items as the size says. Spare room holds no live items
            // and must not be passed to the manager.
            EXPECT_EQ(kind->tracked->destructions(), size);
            kind->tracked->reset();
        }
    }
}

TEST_F(TupleTest, RemovingEverythingYieldsTheSharedEmptyTupleUnlessRoomIsKept)
{
    const KyrVltCollecManager& mgr = IntMgr();
    int one = 1;
    Tuple* t = Tuple::_Create(1, &one, mgr);
    // The shared empty tuple takes part in no counting, so the result needs no release. The block
    // of t went with its last reference.
    EXPECT_EQ(t->_Remove(0, mgr), Tuple::_CreateEmpty());

    t = Tuple::_Create(1, &one, mgr);
    // The third argument keeps the room, so the emptied block itself comes back instead of the
    // shared empty tuple.
    Tuple* kept = t->_Remove(0, 1, true, mgr);
    EXPECT_EQ(kept, t);
    EXPECT_EQ(kept->Size(), 0);
    // One int needs 8 + 4 = 12 bytes, rounded to 16, which leaves room for two.
    EXPECT_EQ(kept->MaxSize(), 2);
    kept = kept->_Append(&one, mgr);
    EXPECT_EQ(kept, t) << "the kept room is reused";
    kept = kept->_RemoveAll(true, mgr);
    EXPECT_EQ(kept, t);
    EXPECT_EQ(kept->_RemoveAll(false, mgr), Tuple::_CreateEmpty());

    // A shared block cannot keep its room for one owner.
    t = Tuple::_Create(1, &one, mgr);
    // With the one from creation this makes three references. The two removals below use up one
    // each, and the last is released at the end.
    t->IncrementCRef();
    t->IncrementCRef();
    EXPECT_EQ(t->_Remove(0, 1, true, mgr), Tuple::_CreateEmpty());
    EXPECT_EQ(t->_RemoveAll(true, mgr), Tuple::_CreateEmpty());
    EXPECT_EQ(t->Size(), 1) << "the other owner's tuple is untouched";
    t->_DecrementCRef(mgr);

    t = Tuple::_Create(2, 0, mgr);
    // Resizing to zero has no way to ask for the room to stay, so it ends in the shared empty
    // tuple too.
    EXPECT_EQ(t->_Resize(0, mgr), Tuple::_CreateEmpty());
}

TEST_F(TupleTest, ReserveActsAboveRoomPlusOneOnUnsharedRawTuples)
{
    const KyrVltCollecManager& mgr = IntMgr();
    Tuple* t = Tuple::_Create(2, 4, mgr); // room 4 (8 + 16 bytes)
    ASSERT_EQ(t->MaxSize(), 4);
    // Five is just one above the room of 4, and the request is passed over: same block, no growth.
    EXPECT_EQ(t->_Reserve(5, mgr), t);
    // Six is the first request that acts. It needs 8 + 24 = 32 bytes, already a multiple of 8, so
    // the room is exactly 6.
    t = t->_Reserve(6, mgr);
    EXPECT_EQ(t->MaxSize(), 6);
    EXPECT_EQ(t->Size(), 2);

    t->IncrementCRef();
    EXPECT_EQ(t->_Reserve(100, mgr), t) << "a shared tuple is left unchanged";
    // The reservation on the shared tuple made no copy and used up no reference, so both are still
    // to be released.
    t->_DecrementCRef(mgr);
    t->_DecrementCRef(mgr);

    // Unlike removing or resizing to zero, reserving on the shared empty tuple yields a real block
    // with size 0 and room 10, which has to be released.
    Tuple* e = Tuple::_CreateEmpty()->_Reserve(10, mgr);
    EXPECT_FALSE(e->IsSharedEmpty());
    EXPECT_EQ(e->Size(), 0);
    EXPECT_EQ(e->MaxSize(), 10);
    e->_DecrementCRef(mgr);
    // Managed items are not reserved for, so the shared empty tuple comes back as it was and there
    // is nothing to release.
    EXPECT_EQ(Tuple::_CreateEmpty()->_Reserve(10, kyrtest::tracked_moves_manager()), Tuple::_CreateEmpty());
}

TEST_F(TupleTest, EqualSmartSetAndAbsentRemoveValueKeepSharing)
{
    const KyrVltCollecManager& mgr = IntMgr();
    int items[] = {1, 2, 3};
    Tuple* t = Tuple::_Create(3, items, mgr);
    t->IncrementCRef();
    int two = 2, nine = 9;
    // Writing an equal value and removing an absent one both return t with its two references
    // intact. A copy here would give another address.
    EXPECT_EQ(t->_SmartSet(1, &two, mgr), t);
    EXPECT_EQ(t->_RemoveValue(&nine, mgr), t);
    // Still shared: a write copies.
    Tuple* c = t->_Set(0, &nine, mgr);
    EXPECT_NE(c, t);
    EXPECT_EQ(*static_cast<int*>(t->_Get(0)), 1);
    // The write used up one of the two references to t and returned a block of its own, so c and t
    // are each released once.
    c->_DecrementCRef(mgr);
    t->_DecrementCRef(mgr);
}

TEST_F(TupleTest, CompareOrdersByItemsThenSize)
{
    const KyrVltCollecManager& mgr = IntMgr();
    // The first differing item decides before the size does: {1, 3} is above {1, 2, 9} because 3 >
    // 2. Size counts when one tuple is the start of the other. {2} against {10} shows that values
    // are compared, not their digits.
    struct Case
    {
        std::vector<int> a, b;
        int sign;
    } cases[] = {
        {{1, 2}, {1, 2, 3}, -1}, {{1, 3}, {1, 2, 9}, 1}, {{1, 2}, {1, 2}, 0},
        {{}, {1}, -1},           {{5}, {}, 1},           {{2}, {10}, -1},
    };
    // Only the sign of a comparison is promised for differing items, so the result is reduced to
    // -1, 0 or 1 first.
    auto sign = [](int v) { return (v > 0) - (v < 0); };
    for (const Case& c : cases) {
        Tuple* a = Tuple::_Create(static_cast<int>(c.a.size()), c.a.data(), mgr);
        Tuple* b = Tuple::_Create(static_cast<int>(c.b.size()), c.b.data(), mgr);
        EXPECT_EQ(sign(a->_Compare(b, mgr)), c.sign);
        EXPECT_EQ(a->_Compare(a, mgr), 0);
        a->_DecrementCRef(mgr);
        b->_DecrementCRef(mgr);
    }
    int items[] = {1, 2, 3};
    Tuple* a = Tuple::_Create(2, items, mgr);
    Tuple* b = Tuple::_Create(3, items, mgr);
    // With the common items equal, the result is 2 - 3 = -1.
    EXPECT_EQ(a->_Compare(b, mgr), -1) << "the size difference";
    // A null tuple counts as one of size 0, giving 2 - 0 = 2.
    EXPECT_EQ(a->_Compare(nullptr, mgr), 2);
    // The probe lies outside the tuple, so it is found by value through the manager and not by
    // address.
    EXPECT_EQ(a->_Locate(&items[1], mgr), 1);
    int absent = 7;
    EXPECT_EQ(a->_Locate(&absent, mgr), -1);
    a->_DecrementCRef(mgr);
    b->_DecrementCRef(mgr);
}

TEST_F(TupleTest, SharedEmptyTupleIsAllZeroAndNeverWritten)
{
    const KyrVltCollecManager& mgr = IntMgr();
    Tuple* e = Tuple::_CreateEmpty();
    // Eight bytes is the whole small header, and an empty tuple has no items after it.
    unsigned char zero[8] = {};
    EXPECT_EQ(std::memcmp(e, zero, 8), 0);
    EXPECT_EQ(Tuple::_Create(0, 0, mgr), e);
    // The null pointer picks the form taking items, where the 0 above picks the form taking a
    // room. Both give the shared tuple for size 0.
    EXPECT_EQ(Tuple::_Create(0, nullptr, mgr), e);
    EXPECT_EQ(Tuple::_CreateEmpty(mgr), e);
    // Every path that keeps it empty hands it back unwritten (it lives in
    // read-only memory: a write would crash).
    e->IncrementCRef();
    e->_DecrementCRef(mgr);
    // Here the tuple is both target and source. Nothing is added, so no block is made.
    EXPECT_EQ(e->_Append(e, mgr), e);
    EXPECT_EQ(e->_Mutate(0, mgr), e);
    // Asking to keep the room makes no difference, as the shared empty tuple has none.
    EXPECT_EQ(e->_RemoveAll(true, mgr), e);
    EXPECT_EQ(e->_Reverse(mgr), e);
    EXPECT_EQ(e->_Resize(0, mgr), e);
    int one = 1;
    EXPECT_EQ(e->_RemoveValue(&one, mgr), e);
    EXPECT_EQ(std::memcmp(e, zero, 8), 0);

    // An empty tuple appended to takes the other one, shared.
    Tuple* other = Tuple::_Create(1, &one, mgr);
    Tuple* r = e->_Append(other, mgr);
    EXPECT_EQ(r, other);
    // The value written equals the old one, yet _Set still copies a shared tuple; leaving equal
    // values alone is what _SmartSet does. The write gives up the reference that the append took
    // on the other tuple.
    r = r->_Set(0, &one, mgr);
    EXPECT_NE(r, other) << "the taken tuple is shared";
    r->_DecrementCRef(mgr);
    other->_DecrementCRef(mgr);

    r = e->_QuickAppend(&one, 0, mgr);
    EXPECT_EQ(r->Size(), 1);
    r->_DecrementCRef(mgr);
}

// With a recording handler the reports are made with their exact texts and
// lines, and nothing outside the items is read or written.
TEST_F(TupleTest, BadIndicesAreReportedAndTouchNothing)
{
    const KyrVltCollecManager& mgr = IntMgr();
    const KyrVltCollecManager& wide = KyrVltDefaultCollecManager<long long>::manager();
    struct Report
    {
        const char* text;
        // A negative line means that neither line nor file is compared for this report.
        int line;
    };
    struct Case
    {
        const char* name;
        // Gets the tuple and three ints to use as source items. Each operation here must be
        // refused and hand the tuple back, so the reference stays with the caller.
        std::function<Tuple*(Tuple*, const int*)> op;
        std::vector<Report> reports;
    };
    auto cmp = [](const void*, const void*) { return 0; };
    auto ctxCmp = [](void*, const void*, const void*) { return 0; };
    const KyrVltItemCompareFunction plain = cmp;
    const KyrVltCompareFunction withContext = ctxCmp;
    int context = 0;
    // The recording handler returns, so the code runs on after a report and one bad call can make
    // two, as the removals past the end do. Inserting may use index 16, the end, hence the bound
    // 17, while setting and removing are bounded by 16. The range cases add INT_MAX to the size:
    // 2147483647 + 16 = 2147483663, more than an int holds.
    const Case cases[] = {
        {"InsertPastEnd",
         [&](Tuple* t, const int* v) { return t->_Insert(17, v, mgr); },
         {{"AssertionFailed: index 17 is out of range [0,17[", 397}}},
        {"InsertRunBeforeStart",
         [&](Tuple* t, const int* v) { return t->_Insert(-1, v, 3, mgr); },
         {{"AssertionFailed: index -1 is out of range [0,17[", 397}}},
        {"SetPastEnd",
         [&](Tuple* t, const int* v) { return t->_Set(16, v, mgr); },
         {{"AssertionFailed: slice (index=16,length=1) is out of range [0,16[", 314}}},
        {"SetRunOverEnd",
         [&](Tuple* t, const int* v) { return t->_Set(15, v, 2, mgr); },
         {{"AssertionFailed: slice (index=15,length=2) is out of range [0,16[", 314}}},
        {"SmartSetBeforeStart",
         [&](Tuple* t, const int* v) { return t->_SmartSet(-1, v, mgr); },
         {{"AssertionFailed: slice (index=-1,length=1) is out of range [0,16[", 314}}},
        {"RemovePastEnd",
         [&](Tuple* t, const int*) { return t->_Remove(16, mgr); },
         {{"AssertionFailed: slice (index=16,length=1) is out of range [0,16[", 494},
          {"AssertionFailed:idx >= 0 && idx + len <= size", 495}}},
        {"RemoveRunOverEnd",
         [&](Tuple* t, const int*) { return t->_Remove(10, 7, false, mgr); },
         {{"AssertionFailed: slice (index=10,length=7) is out of range [0,16[", 494},
          {"AssertionFailed:idx >= 0 && idx + len <= size", 495}}},
        {"RemoveNegativeLength",
         [&](Tuple* t, const int*) { return t->_Remove(0, -1, false, mgr); },
         {{"AssertionFailed:len > 0", 490}}},
        {"RemoveWithOtherWidth",
         [&](Tuple* t, const int*) { return t->_Remove(0, 1, false, wide); },
         {{"AssertionFailed:m_sizeOf == mgr.SizeOf()", 502}}},
        {"BuildWithOtherWidth",
         [&](Tuple* t, const int*) {
             // Two 8-byte items against a tuple of 4-byte ones: the build must be refused before a
             // single byte is copied, as the widths disagree.
             long long items[2] = {1, 2};
             return t->_Build(items, 2, wide);
         },
         {{"AssertionFailed:m_sizeOf == mgr.SizeOf()", 640}}},
        {"SwapPastEnd",
         [&](Tuple* t, const int*) { return t->_Swap(0, 16, mgr); },
         {{"AssertionFailed:i >= 0 && j >= 0 && i < size && j < size", 805}}},
        {"SortWithTwoOrders",
         [&](Tuple* t, const int*) { return t->_Sort(plain, &context, withContext, mgr); },
         {{"AssertionFailed:!compare", 780}}},
        {"SortWithStrayContext",
         [&](Tuple* t, const int*) { return t->_Sort(plain, &context, nullptr, mgr); },
         {{"AssertionFailed:!context", 786}}},
        {"MutateBeyondIntRange",
         [&](Tuple* t, const int*) { return t->_Mutate(INT_MAX, mgr); },
         {{"AssertionFailed: Cannot cast integer '2147483663'", -1}}},
        {"InsertBeyondIntRange",
         [&](Tuple* t, const int*) { return t->_Insert(0, nullptr, INT_MAX, mgr); },
         {{"AssertionFailed: Cannot cast integer '2147483663'", -1}, {"AssertionFailed:t", 432}}},
    };
    std::vector<int> values(16);
    for (int k = 0; k < 16; ++k)
        values[k] = k;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 72 bytes: a heap block, so that the sanitizer sees any stray access.
        Tuple* t = Tuple::_Create(16, values.data(), mgr);
        // 8 + 64 = 72 bytes is a multiple of 8, so there is no padding slot after the last item
        // where a stray write could go unnoticed.
        ASSERT_EQ(t->MaxSize(), 16);
        // These values do not occur among 0 to 15, so one written by a refused call would show in
        // the comparison below.
        int item[3] = {100, 101, 102};
        kyrtest::RecordingHandlers handlers;
        Tuple* r = c.op(t, item);
        EXPECT_EQ(r, t);
        // Asserted, because the loop below indexes the recorded reports by position and would run
        // past them if some were lacking.
        ASSERT_EQ(handlers.fatal().size(), c.reports.size());
        for (size_t k = 0; k < c.reports.size(); ++k) {
            EXPECT_EQ(handlers.fatal()[k].message, c.reports[k].text);
            if (c.reports[k].line >= 0) {
                EXPECT_EQ(handlers.fatal()[k].line, c.reports[k].line);
                EXPECT_EQ(handlers.fatal()[k].file, "KyrVltKernel.m/src/KyrVltTuple");
            }
        }
        // Reads all 16 items from the array itself, to prove that the refused call left them as
        // they were.
        std::vector<int> now(static_cast<const int*>(t->_GetArray()),
                             static_cast<const int*>(t->_GetArray()) + 16);
        EXPECT_EQ(now, values);
        EXPECT_EQ(t->Size(), 16);
        t->_DecrementCRef(mgr);
    }

    Tuple* t = Tuple::_Create(3, values.data(), mgr);
    {
        kyrtest::RecordingHandlers handlers;
        // _Get reports a bad index and then gives null, while _GetPtr below gives null silently. A
        // caller of the second has to look at the result itself.
        EXPECT_EQ(t->_Get(3), nullptr);
        EXPECT_EQ(t->_Get(-1), nullptr);
        ASSERT_EQ(handlers.fatal().size(), 2u);
        EXPECT_EQ(handlers.fatal()[0].message, "AssertionFailed: index 3 is out of range [0,3[");
        EXPECT_EQ(handlers.fatal()[0].line, 280);
        EXPECT_EQ(handlers.fatal()[1].message, "AssertionFailed: index -1 is out of range [0,3[");
        handlers.clear();
        EXPECT_EQ(t->_GetPtr(3), nullptr);
        EXPECT_EQ(t->_GetPtr(-1), nullptr);
        EXPECT_EQ(*static_cast<int*>(t->_GetPtr(2)), 2);
        EXPECT_TRUE(handlers.fatal().empty()) << "_GetPtr never reports";
    }
    t->_DecrementCRef(mgr);

    // Creation checks give the shared empty tuple back after their report.
    KyrVltNoCompareManager tooWide(256);
    // Each refused creation returns the shared empty tuple, never null, so callers can go on using
    // the result and these cases have nothing to release.
    struct Create
    {
        std::function<Tuple*()> create;
        Report report;
    } creates[] = {
        {[&] { return Tuple::_Create(-1, 0, mgr); }, {"AssertionFailed: Invalid size (-1)", 139}},
        {[&] { return Tuple::_Create(0, -1, mgr); }, {"AssertionFailed:maxSize", 142}},
        {[&] { return Tuple::_Create(1, 1, tooWide); }, {"AssertionFailed: Invalid sizeof (256)", 137}},
    };
    for (const Create& c : creates) {
        kyrtest::RecordingHandlers handlers;
        EXPECT_EQ(c.create(), Tuple::_CreateEmpty());
        ASSERT_EQ(handlers.fatal().size(), 1u);
        EXPECT_EQ(handlers.fatal()[0].message, c.report.text);
        EXPECT_EQ(handlers.fatal()[0].line, c.report.line);
    }
}

// The broken invariants a caller can trigger end the process with their text.
TEST(TupleDeathTest, BrokenInvariantsAreFatal)
{
    const KyrVltCollecManager& mgr = IntMgr();
    int items[] = {1, 2, 3};
    auto plain = [](const void*, const void*) { return 0; };
    auto withContext = [](void*, const void*, const void*) { return 0; };
    // Without a recording handler the first report ends the process. The patterns hold the source
    // name and line in front of the text, with parentheses and brackets escaped, as they would
    // otherwise be read as regex syntax.
    struct Case
    {
        std::function<void(Tuple*)> op;
        const char* regex;
    } cases[] = {
        {[&](Tuple* t) { t->_Remove(0, -2, false, mgr); }, "KyrVltTuple\\(490\\): AssertionFailed:len > 0"},
        {[&](Tuple* t) { t->_Swap(-1, 1, mgr); },
         "KyrVltTuple\\(805\\): AssertionFailed:i >= 0 && j >= 0 && i < size && j < size"},
        {[&](Tuple* t) { t->_Sort(plain, nullptr, withContext, mgr); },
         "KyrVltTuple\\(780\\): AssertionFailed:!compare"},
        {[&](Tuple* t) { t->_Remove(0, 1, false, KyrVltDefaultCollecManager<char>::manager()); },
         "KyrVltTuple\\(502\\): AssertionFailed:m_sizeOf == mgr.SizeOf\\(\\)"},
        {[&](Tuple* t) { t->_Get(3); },
         "KyrVltTuple\\(280\\): AssertionFailed: index 3 is out of range \\[0,3\\["},
        {[&](Tuple* t) { t->_Insert(5, items, mgr); },
         "KyrVltTuple\\(397\\): AssertionFailed: index 5 is out of range \\[0,4\\["},
    };
    for (const Case& c : cases) {
        Tuple* t = Tuple::_Create(3, items, mgr);
        // The operation runs and dies in a child process. The tuple in this process is untouched
        // and still has to be released.
        EXPECT_DEATH(c.op(t), c.regex);
        t->_DecrementCRef(mgr);
    }
}

// Copies of one tuple are taken, read, written (copy on write) and released
// from several threads at once.
TEST_F(TupleTest, SharedAcrossThreads)
{
    const KyrVltCollecManager& mgr = kyrtest::tracked_manager();
    // This reference is held until after the joins. It keeps the count above zero while the
    // threads take and drop theirs, and makes each write in a thread find a shared tuple.
    Tuple* shared = Make(kRaw, {1, 2, 3, 4, 5, 6, 7, 8});
    // Failures are counted atomically in the threads and judged once, after the joins.
    std::atomic<int> wrongReads{0};
    std::vector<std::thread> threads;
    for (int n = 0; n < 8; ++n) {
        // The thread number is captured by value, since the loop variable changes and ends while
        // the threads still run.
        threads.emplace_back([&, n] {
            for (int k = 0; k < 2000; ++k) {
                Tuple* mine = shared;
                mine->IncrementCRef();
                int sum = 0;
                for (int v : Contents(mine, kRaw))
                    sum += v;
                // 1 + 2 + ... + 8 = 36. Another sum means that a write by some thread reached the
                // shared block.
                if (sum != 36) ++wrongReads;
                // Each thread writes in a third of its rounds, shifted by its number: thread 4
                // writes at rounds 1, 4, 7 and so on. Writers and pure readers thus overlap.
                if (k % 3 == n % 3) {
                    Items r(kRaw, {100 + n});
                    // The write uses up the reference just taken and returns a private copy, so
                    // the release at the end of the round frees that copy. In rounds without a
                    // write it drops the shared tuple's reference.
                    mine = mine->_Set(0, r.data(), mgr);
                    if (kRaw.Value(mine->_Get(0)) != 100 + n) ++wrongReads;
                }
                // All threads also count the one shared empty tuple up and down, which must leave
                // it unwritten.
                Tuple* empty = Tuple::_CreateEmpty();
                empty->IncrementCRef();
                empty->_DecrementCRef(mgr);
                mine->_DecrementCRef(mgr);
            }
        });
    }
    // Join first: the threads use the locals of this function by reference, and the tally and
    // items are final only afterwards.
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(wrongReads, 0);
    EXPECT_EQ(Contents(shared, kRaw), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
    shared->_DecrementCRef(mgr);
}

// The typed form only casts: it reaches the same tuple operations.
TEST_F(TupleTest, TypedTupleCastsToTheBase)
{
    typedef KyrVltTuple<int> IntTuple;
    int items[] = {3, 1, 2};
    IntTuple* t = IntTuple::Create(3, items);
    // Each call takes over the reference and returns the next, so calls can be chained and the
    // last result stored. {3, 1, 2} becomes {3, 1, 2, 4}, then {1, 2, 3, 4}, then {9, 1, 2, 3, 4}.
    t = t->Append(4)->Sort()->Insert(0, 9);
    ASSERT_EQ(t->Size(), 5);
    EXPECT_EQ(*t->Get(0), 9);
    // Locate takes a value and returns an index. The value 4 happens to stand at index 4, behind
    // the inserted 9.
    EXPECT_EQ(t->Locate(4), 4);
    // Removing 9 leaves {1, 2, 3, 4}, which is then turned round.
    t = t->RemoveValue(9)->Reverse();
    EXPECT_EQ(std::vector<int>(t->Array(), t->Array() + t->Size()), (std::vector<int>{4, 3, 2, 1}));
    t->Release();
}

} // namespace
