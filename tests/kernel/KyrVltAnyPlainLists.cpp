// Variant lists of plain items are built in one block and one copy, and let
// go without their manager. Checked against the generic build (a tuple made
// through the kind's manager, then shared into the value) on the same
// operations, for every kind a list can hold, sizes from 0 to large, over
// every kind of value held before; the kinds whose items are not plain keep
// the generic build.
#include "KyrTestSupport.h"
#include "KyrVltAllocHooks.h"
#include "KyrVltAny.h"
#include "KyrVltBaseTuple.h"
#include "KyrVltKeyString.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <sys/single_threaded.h>

namespace {

// The items a list is built from, owned here; data() is what BuildFromCArray reads.
class Source
{
public:
    Source(KyrVltKind kind, int n) : m_kind(kind)
    {
        const unsigned int width = KyrVltAnyItemManager(kind).SizeOf();
        for (int k = 0; k < n; ++k) {
            switch (kind) {
            case vlt_string:
                m_strings.emplace_back(("item " + std::to_string(k)).c_str());
                break;
            case vlt_any:
                m_anys.push_back(k % 3 == 0 ? KyrVltAny(k)
                                            : KyrVltAny(("text " + std::to_string(k)).c_str()));
                break;
            case vlt_IUnknown:
                m_objects.push_back(kyrtest::CountingUnknown::Create());
                break;
            case vlt_uuid: {
                KyrUuid u;
                unsigned char bytes[16] = {};
                std::memcpy(bytes, &k, sizeof k);
                bytes[15] = 0x5A;
                std::memcpy(static_cast<void*>(&u), bytes, sizeof bytes);
                m_uuids.push_back(u);
                break;
            }
            case vlt_identifier:
                m_keys.emplace_back(("key " + std::to_string(k)).c_str());
                break;
            default:
                // Plain items: bytes that differ from item to item (booleans stay 0 or 1).
                for (unsigned int b = 0; b < width; ++b)
                    m_bytes.push_back(static_cast<unsigned char>(kind == vlt_boolean ? (b == 0 ? k % 2 : 0)
                                                                                     : (k * 7 + b * 13 + 1)));
                break;
            }
        }
        static_assert(std::is_trivially_copyable_v<KyrUuid>);
    }
    ~Source()
    {
        for (kyrtest::CountingUnknown* p : m_objects)
            p->Release();
    }
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    const void* data() const
    {
        switch (m_kind) {
        case vlt_string:
            return m_strings.data();
        case vlt_any:
            return m_anys.data();
        case vlt_IUnknown:
            return m_objects.data();
        case vlt_uuid:
            return m_uuids.data();
        case vlt_identifier:
            return m_keys.data();
        default:
            return m_bytes.data();
        }
    }
    // Each object's count: the source's own reference plus the lists' ones.
    std::vector<ULONG> Counts() const
    {
        std::vector<ULONG> counts;
        for (const kyrtest::CountingUnknown* p : m_objects)
            counts.push_back(p->RefCount());
        return counts;
    }

private:
    KyrVltKind m_kind;
    std::vector<unsigned char> m_bytes;
    std::vector<KyrUnicodeString> m_strings;
    std::vector<KyrVltAny> m_anys;
    std::vector<kyrtest::CountingUnknown*> m_objects;
    std::vector<KyrUuid> m_uuids;
    std::vector<KyrVltKeyString> m_keys;
};

// The generic build of a new list: the kind's manager copies the items into
// a new tuple, which the value then shares. One item gives a single value.
void GenericBuild(KyrVltAny& v, KyrVltKind kind, const void* data, int n)
{
    if (n == 1) {
        ASSERT_EQ(v.BuildFromSingle(kind, data), S_OK);
        return;
    }
    const KyrVltCollecManager& mgr = KyrVltAnyItemManager(kind);
    KyrVltBaseTuple* t = KyrVltBaseTuple::_Create(n, data, mgr);
    ASSERT_EQ(v.BuildFromTuple(kind, t), S_OK);
    t->_DecrementCRef(mgr);
}

struct KindCase
{
    KyrVltKind kind;
    bool plain;
};

const KindCase kKinds[] = {
    {vlt_int, true},       {vlt_double, true}, {vlt_octet, true},       {vlt_boolean, true},
    {vlt_pointer, true},   {vlt_int64, true},  {vlt_string, false},     {vlt_any, false},
    {vlt_IUnknown, false}, {vlt_uuid, false},  {vlt_identifier, false},
};

// Around the small block (64 bytes), the small header's 255 items and a large list.
const int kSizes[] = {0, 1, 2, 3, 7, 16, 100, 254, 255, 256, 1000, 70000};

// What the value held before the build.
// (A list of the kind being built keeps its block instead: see
// AListOfTheSameKindKeepsItsBlock.)
struct Before
{
    const char* name;
    KyrVltKind listKind;
    void (*make)(KyrVltAny& v);
};

const Before kBefore[] = {
    {"void", vlt_void, [](KyrVltAny&) {}},
    {"int", vlt_void, [](KyrVltAny& v) { v = KyrVltAny(7); }},
    {"string", vlt_void, [](KyrVltAny& v) { v = KyrVltAny("held before"); }},
    {"double list", vlt_double,
     [](KyrVltAny& v) {
         const double d[3] = {1.5, 2.5, 3.5};
         v.BuildFromCArray(vlt_double, d, 3);
     }},
    {"any list", vlt_any,
     [](KyrVltAny& v) {
         v.Resize(4, vlt_any);
         v.Set(2, KyrVltAny("in the old list"));
     }},
};

// The state a caller sees: kind, list form, size, the tuple's room and
// sharing, and the items (bytes for plain kinds; the order for all).
void ExpectSame(const KyrVltAny& fast, const KyrVltAny& slow, bool plain, const std::string& where)
{
    SCOPED_TRACE(where);
    ASSERT_EQ(fast.Kind(), slow.Kind());
    ASSERT_EQ(fast.IsList(), slow.IsList());
    ASSERT_EQ(fast.Size(), slow.Size());
    ASSERT_EQ(fast._Tuple() == nullptr, slow._Tuple() == nullptr);
    EXPECT_EQ(KyrVltAnyCompare(fast, slow), 0);
    if (const KyrVltBaseTuple* a = fast._Tuple()) {
        const KyrVltBaseTuple* b = slow._Tuple();
        EXPECT_EQ(a->IsSharedEmpty(), b->IsSharedEmpty());
        EXPECT_EQ(a->MaxSize(), b->MaxSize());
        EXPECT_EQ(a->Size(), b->Size());
        const size_t bytes = static_cast<size_t>(a->Size()) * KyrVltAnyItemManager(fast.Kind()).SizeOf();
        if (plain && bytes > 0) {
            EXPECT_EQ(0, std::memcmp(a->_GetArray(), b->_GetArray(), bytes));
        }
    }
}

TEST(KyrVltAnyPlainLists, ThePlainKindsAreThoseWhoseManagerCopiesPlainly)
{
    for (const KindCase& c : kKinds) {
        const KyrVltCollecManager& mgr = KyrVltAnyItemManager(c.kind);
        EXPECT_EQ(mgr.PlainCopies(), c.plain) << c.kind;
        EXPECT_EQ(KyrVltAnyPlainItemWidth(c.kind), c.plain ? mgr.SizeOf() : 0u) << c.kind;
    }
    // No other kind is taken for plain.
    for (int kind = -1; kind < 64; ++kind) {
        const unsigned int width = KyrVltAnyPlainItemWidth(kind);
        if (width == 0) continue;
        EXPECT_TRUE(KyrVltAny::IsListableKind(kind)) << kind;
        EXPECT_TRUE(KyrVltAnyItemManager(kind).PlainCopies()) << kind;
        EXPECT_EQ(KyrVltAnyItemManager(kind).SizeOf(), width) << kind;
    }
}

// The one-move tuple has the block, room and items of the generic one.
TEST(KyrVltAnyPlainLists, PlainTuplesAreLaidOutAsTheGenericOnes)
{
    for (const KyrVltKind kind : {vlt_octet, vlt_int, vlt_double}) {
        const KyrVltCollecManager& mgr = KyrVltAnyItemManager(kind);
        for (int n = 0; n <= 600; n += (n < 300 ? 1 : 37)) {
            Source items(kind, n);
            KyrVltBaseTuple* fast = KyrVltBaseTuple::_CreatePlain(n, items.data(), mgr.SizeOf());
            KyrVltBaseTuple* slow = KyrVltBaseTuple::_Create(n, items.data(), mgr);
            ASSERT_EQ(fast->Size(), n);
            ASSERT_EQ(fast->MaxSize(), slow->MaxSize()) << "kind " << kind << ", " << n << " items";
            ASSERT_EQ(fast->IsSharedEmpty(), slow->IsSharedEmpty());
            if (n > 0) {
                ASSERT_EQ(0, std::memcmp(fast->_GetArray(), items.data(), n * mgr.SizeOf()));
            }
            // Growth from there follows the same rule.
            const unsigned char item[8] = {42};
            fast = fast->_Append(item, 1, mgr);
            slow = slow->_Append(item, 1, mgr);
            ASSERT_EQ(fast->MaxSize(), slow->MaxSize()) << "kind " << kind << ", " << n << " items";
            fast->IncrementCRef();
            fast->_ReleasePlain();
            fast->_ReleasePlain();
            slow->_DecrementCRef(mgr);
        }
    }
}

// Builds each kind at each size over each former value, by BuildFromCArray
// and by the generic build, then runs the same operations on both.
void RunTable()
{
    for (const KindCase& c : kKinds) {
        for (const int n : kSizes) {
            if (!c.plain && n > 1000) continue;
            Source items(c.kind, n);
            const std::vector<ULONG> counts = items.Counts();
            for (const Before& before : kBefore) {
                if (before.listKind == c.kind) continue;
                const std::string where = "kind " + std::to_string(c.kind) + ", " + std::to_string(n) +
                                          " items over " + before.name;
                KyrVltAny fast, slow;
                before.make(fast);
                before.make(slow);
                ASSERT_EQ(fast.BuildFromCArray(c.kind, items.data(), n), S_OK) << where;
                GenericBuild(slow, c.kind, items.data(), n);
                ExpectSame(fast, slow, c.plain, where);
                if (n > 1) {
                    const KyrVltBaseTuple* own = fast._Tuple();
                    {
                        // A copy shares the list; the lone value writes in place again.
                        KyrVltAny copy(fast);
                        EXPECT_EQ(copy._Tuple(), own) << where;
                        ExpectSame(copy, slow, c.plain, where + ", copy");
                    }
                    fast.Set(1, fast.Get(n));
                    slow.Set(1, slow.Get(n));
                    EXPECT_EQ(fast._Tuple(), own) << where;
                    ExpectSame(fast, slow, c.plain, where + ", first item set");
                }
                fast.Append(fast.Get(1));
                slow.Append(slow.Get(1));
                ExpectSame(fast, slow, c.plain, where + ", appended");
            }
            EXPECT_EQ(items.Counts(), counts) << "every list let its objects go";
        }
    }
}

TEST(KyrVltAnyPlainLists, BuildsMatchTheGenericBuild)
{
    RunTable();
    // Once a second thread has run, counts are atomic: the same again.
    std::thread([] {}).join();
    ASSERT_FALSE(__libc_single_threaded);
    RunTable();
}

// A list of the same kind keeps its block when it is the sole owner and has
// room (the plain build makes new lists only).
TEST(KyrVltAnyPlainLists, AListOfTheSameKindKeepsItsBlock)
{
    const int first[100] = {};
    int second[40];
    for (int k = 0; k < 40; ++k)
        second[k] = k + 1;
    KyrVltAny v;
    ASSERT_EQ(v.BuildFromCArray(vlt_int, first, 100), S_OK);
    const KyrVltBaseTuple* own = v._Tuple();
    ASSERT_EQ(v.BuildFromCArray(vlt_int, second, 40), S_OK);
    EXPECT_EQ(v._Tuple(), own);
    EXPECT_EQ(v._Tuple()->MaxSize(), 100);
    ASSERT_EQ(v.Size(), 40);
    EXPECT_EQ(0, std::memcmp(v._Tuple()->_GetArray(), second, sizeof second));

    // Shared, it is left to the other owner.
    KyrVltAny copy(v);
    ASSERT_EQ(v.BuildFromCArray(vlt_int, first, 100), S_OK);
    EXPECT_NE(v._Tuple(), copy._Tuple());
    EXPECT_EQ(copy.Size(), 40);
}

// Items read from the value's own list, as another kind: copied before the
// old list goes.
TEST(KyrVltAnyPlainLists, ItemsMayLieInTheListItReplaces)
{
    long long wide[50];
    for (int k = 0; k < 50; ++k)
        wide[k] = (static_cast<long long>(k) << 32) | static_cast<unsigned int>(k + 1);
    KyrVltAny v;
    ASSERT_EQ(v.BuildFromCArray(vlt_int64, wide, 50), S_OK);
    ASSERT_EQ(v.BuildFromCArray(vlt_int, v._Tuple()->_GetArray(), 100), S_OK);
    ASSERT_EQ(v.Kind(), vlt_int);
    ASSERT_EQ(v.Size(), 100);
    EXPECT_EQ(0, std::memcmp(v._Tuple()->_GetArray(), wide, sizeof wide));
}

// A build whose block cannot be had reports it and leaves an empty list,
// as the generic build does.
TEST(KyrVltAnyPlainLists, AFailedAllocationLeavesAnEmptyListOnBothPaths)
{
    const double items[100] = {1.0};
    for (const bool plain : {true, false}) {
        const KyrVltKind kind = plain ? vlt_double : vlt_any;
        Source anys(vlt_any, 100);
        const void* data = plain ? static_cast<const void*>(items) : anys.data();
        kyrtest::RecordingHandlers handlers;
        KyrVltAny v(3);
        KyrVltTestFailAllocation(1);
        EXPECT_EQ(v.BuildFromCArray(kind, data, 100), S_OK);
        EXPECT_EQ(KyrVltTestFailAllocation(0), 0) << "the allocation was made";
        EXPECT_FALSE(handlers.fatal().empty() && handlers.checks().empty());
        EXPECT_TRUE(v.IsList());
        EXPECT_EQ(v.Kind(), kind);
        EXPECT_EQ(v.Size(), 0);
    }
}

} // namespace
