// Collection managers: hashes and orders per item type, counted pointers over
// overlapping runs, cells, pairs and couples, and the kind-to-manager table.
#include "KyrBinary.h"
#include "KyrListVal.h"
#include "KyrPoolCounters.h"
#include "KyrString.h"
#include "KyrSysWeakRef.h"
#include "KyrTestSupport.h"
#include "KyrTime.h"
#include "KyrTrackedManager.h"
#include "KyrUnicodeString.h"
#include "KyrUuid.h"
#include "KyrVltManagers.h"
#include "KyrVltSharable.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

namespace {

using kyrtest::PoolBaseline;
using kyrtest::RecordingHandlers;
using kyrtest::TrackedItem;
using kyrtest::TrackedManager;

// The manager reads the item through an untyped pointer, so T must be exactly its item type. That
// is why callers cast literals such as static_cast<short>(-2); a plain int would hand over an item
// of another width.
template <class T> unsigned int HashOf(const KyrVltCollecManager& m, T v)
{
    return m.Hash(&v);
}
template <class T> int CompareOf(const KyrVltCollecManager& m, T a, T b)
{
    return m.Compare(&a, &b);
}

// A plain COM object that counts its references; it is never deleted by
// Release, so tests can check the count after the fact.
struct Counted final : IUnknown
{
    // Starts at 0, not at 1 as COM objects usually do, so each test that uses the object adds its
    // own reference explicitly.
    int count = 0;
    HRESULT QueryInterface(const IID& iid, void** out) override
    {
        if (iid == IID_IUnknown) {
            *out = static_cast<IUnknown*>(this);
            // A successful query hands out a reference, as COM requires, so a manager that queries
            // an item must release the result or the count stays too high.
            ++count;
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return static_cast<ULONG>(++count); }
    ULONG Release() override
    {
        // Checked before the decrement, so the failure shows up at the extra release itself and
        // not in a later comparison of counts.
        EXPECT_GT(count, 0) << "released once too often";
        return static_cast<ULONG>(--count);
    }
};

// --- hashpjv --------------------------------------------------------------------

TEST(Hashpjv, KnownVectors)
{
    struct Case
    {
        std::string bytes;
        unsigned int hash;
    };
    // Each byte is added after shifting the hash left by four bits: 0x41 * 16 + 0x42 = 0x452 for
    // "AB". In "ABCDEFGHIJ" the seventh byte gives 0x456789A7; the top nibble 4 is folded in as
    // 0x40 and cleared, leaving 0x056789E7 for the next byte.
    const Case cases[] = {
        {"", 0},
        {"A", 0x41},
        {"AB", 0x452},
        // Long enough for the high nibble to fold back in.
        {"ABCDEFGHIJ", 0x89eeaaa},
        {std::string(16, '\xFF'), 0x10ffef},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hashpjv(static_cast<int>(c.bytes.size()), c.bytes.data()), c.hash)
            << c.bytes.size() << " bytes";
    // A length of zero or less gives 0, and with zero length the null pointer must not be read.
    EXPECT_EQ(hashpjv(-3, "ABC"), 0u);
    EXPECT_EQ(hashpjv(0, nullptr), 0u);
}

TEST(Hashpjv, StaysBelowTheTopNibble)
{
    // All bytes have their high nibble set, which brings the fold into play early, and each length
    // is tried so that the bound holds after every byte, not just at the end.
    unsigned char bytes[64];
    for (int i = 0; i < 64; ++i)
        bytes[i] = static_cast<unsigned char>(0xF0 + i % 16);
    for (int n = 1; n <= 64; ++n)
        EXPECT_LE(hashpjv(n, bytes), 0x0FFFFFFFu) << n;
}

// --- widths, flags, hashes and orders ------------------------------------------------

TEST(CollecManager, WidthsAndMoveFlags)
{
    // width is the item size in bytes. managedMoves is 1 for items that must be moved through
    // their manager, and 0 for those whose bytes may simply be copied to a new place.
    struct Case
    {
        const char* name;
        const KyrVltCollecManager& manager;
        unsigned int width;
        unsigned int managedMoves;
    };
    // The expected widths assume a platform where long and pointers take eight bytes. The two rows
    // with managed moves are KyrString and KyrListValKyrBaseUnknown_var; a container that moved
    // those as raw bytes would break them.
    const Case cases[] = {
        {"char", KyrVltDefaultCollecManager<char>::manager(), 1, 0},
        {"unsigned char", KyrVltDefaultCollecManager<unsigned char>::manager(), 1, 0},
        {"short", KyrVltDefaultCollecManager<short>::manager(), 2, 0},
        {"unsigned short", KyrVltDefaultCollecManager<unsigned short>::manager(), 2, 0},
        {"int", KyrVltDefaultCollecManager<int>::manager(), 4, 0},
        {"unsigned int", KyrVltDefaultCollecManager<unsigned int>::manager(), 4, 0},
        {"long", KyrVltDefaultCollecManager<long>::manager(), 8, 0},
        {"unsigned long", KyrVltDefaultCollecManager<unsigned long>::manager(), 8, 0},
        {"long long", KyrVltDefaultCollecManager<long long>::manager(), 8, 0},
        {"float", KyrVltDefaultCollecManager<float>::manager(), 4, 0},
        {"double", KyrVltDefaultCollecManager<double>::manager(), 8, 0},
        {"naive", naive_manager(), 8, 0},
        {"com", com_manager(), 8, 0},
        {"sharable", sharable_manager(), 8, 0},
        {"cbu", cbu_manager(), 8, 0},
        {"genuine com", genuine_com_manager(), 8, 0},
        {"weak ref", KyrVltDefaultCollecManager<KyrSysWeakRef*>::manager(), 8, 0},
        {"KyrUnicodeString", KyrVltDefaultCollecManager<KyrUnicodeString>::manager(), 8, 0},
        {"KyrString", KyrVltDefaultCollecManager<KyrString>::manager(), 8, 1},
        {"KyrTime", KyrVltDefaultCollecManager<KyrTime>::manager(), 16, 0},
        {"KyrUuid", KyrVltDefaultCollecManager<KyrUuid>::manager(), 16, 0},
        {"KyrBinary", KyrVltDefaultCollecManager<KyrBinary>::manager(), 8, 0},
        {"KyrListValKyrString", KyrVltDefaultCollecManager<KyrListValKyrString>::manager(), 24, 0},
        {"KyrListValKyrUnicodeString", KyrVltDefaultCollecManager<KyrListValKyrUnicodeString>::manager(), 24,
         0},
        {"KyrListValKyrBaseUnknown_var", KyrVltDefaultCollecManager<KyrListValKyrBaseUnknown_var>::manager(),
         32, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.manager.SizeOf(), c.width) << c.name;
        EXPECT_EQ(c.manager.ManagedMoves(), c.managedMoves) << c.name;
    }
}

// Compares addresses, not behaviour: types with the same representation must get the very same
// manager object, so that code may tell managers apart by address, as the kind tests at the end
// do.
TEST(CollecManager, AliasesShareOneManager)
{
    EXPECT_EQ(&KyrVltDefaultCollecManager<long>::manager(),
              &KyrVltDefaultCollecManager<long long>::manager());
    EXPECT_EQ(&KyrVltDefaultCollecManager<unsigned long>::manager(),
              &KyrVltDefaultCollecManager<unsigned long long>::manager());
    EXPECT_EQ(&KyrVltDefaultCollecManager<void*>::manager(), &naive_manager());
    EXPECT_EQ(&KyrVltDefaultCollecManager<KyrMetaClass*>::manager(), &naive_manager());
    EXPECT_EQ(&KyrVltDefaultCollecManager<IUnknown*>::manager(), &com_manager());
    EXPECT_EQ(&KyrVltDefaultCollecManager<KyrBaseUnknown*>::manager(), &com_manager());
    EXPECT_EQ(&KyrVltDefaultCollecManager<KyrVltSharable*>::manager(), &sharable_manager());
}

TEST(CollecManager, IntegerHashes)
{
    // Signed types are sign-extended to 32 bits and unsigned ones zero-extended, so the byte 0xFF
    // hashes to 0xFFFFFFFF as char and to 255 as unsigned char.
    EXPECT_EQ(HashOf(KyrVltDefaultCollecManager<char>::manager(), static_cast<char>(0xFF)), 0xFFFFFFFFu);
    EXPECT_EQ(HashOf(KyrVltDefaultCollecManager<unsigned char>::manager(), static_cast<unsigned char>(0xFF)),
              255u);
    EXPECT_EQ(HashOf(KyrVltDefaultCollecManager<short>::manager(), static_cast<short>(-2)), 0xFFFFFFFEu);
    EXPECT_EQ(
        HashOf(KyrVltDefaultCollecManager<unsigned short>::manager(), static_cast<unsigned short>(0xFFFE)),
        0xFFFEu);
    EXPECT_EQ(HashOf(KyrVltDefaultCollecManager<int>::manager(), -5), 0xFFFFFFFBu);
    EXPECT_EQ(HashOf(KyrVltDefaultCollecManager<unsigned int>::manager(), 0x89ABCDEFu), 0x89ABCDEFu);
    // value * 31 + high half, low 32 bits.
    EXPECT_EQ(HashOf(KyrVltDefaultCollecManager<long long>::manager(), 0x100000002LL), 0x3Fu);
    // -1 * 31 is -31, whose low half is 0xFFFFFFE1. Adding the high half 0xFFFFFFFF wraps to
    // 0xFFFFFFE0. For 0x100000002 the same sum is 2 * 31 + 1 = 0x3F.
    EXPECT_EQ(HashOf(KyrVltDefaultCollecManager<long long>::manager(), -1LL), 0xFFFFFFE0u);
    EXPECT_EQ(HashOf(KyrVltDefaultCollecManager<unsigned long long>::manager(), 0xFFFFFFFFFFFFFFFFull),
              0xFFFFFFE0u);
    EXPECT_EQ(HashOf(KyrVltDefaultCollecManager<long>::manager(), 0x100000002L), 0x3Fu);
    // Pointers and handles: the low half.
    const uint64_t word = 0x1234567890ABCDEFull;
    EXPECT_EQ(naive_manager().Hash(&word), 0x90ABCDEFu);
}

TEST(CollecManager, IntegerOrdersDoNotOverflow)
{
    // Taking the sign of a - b would overflow for INT_MIN and 1 and could report the wrong side.
    // The expected -1 requires real comparisons.
    EXPECT_EQ(CompareOf(KyrVltDefaultCollecManager<int>::manager(), INT_MIN, 1), -1);
    EXPECT_EQ(CompareOf(KyrVltDefaultCollecManager<int>::manager(), INT_MAX, -1), 1);
    EXPECT_EQ(CompareOf(KyrVltDefaultCollecManager<unsigned int>::manager(), 0xFFFFFFFFu, 1u), 1);
    EXPECT_EQ(
        CompareOf(KyrVltDefaultCollecManager<char>::manager(), static_cast<char>(-1), static_cast<char>(1)),
        -1);
    EXPECT_EQ(CompareOf(KyrVltDefaultCollecManager<unsigned char>::manager(),
                        static_cast<unsigned char>(0xFF), static_cast<unsigned char>(1)),
              1);
    EXPECT_EQ(CompareOf(KyrVltDefaultCollecManager<long long>::manager(), LLONG_MIN, 1LL), -1);
    EXPECT_EQ(CompareOf(KyrVltDefaultCollecManager<unsigned long long>::manager(), ~0ull, 1ull), 1);
    // Pointers and handles are ordered as unsigned words. Read as signed, the high value would be
    // negative and sort before 1.
    const uint64_t low = 1, high = 0x8000000000000000ull;
    EXPECT_EQ(naive_manager().Compare(&high, &low), 1);
    EXPECT_EQ(naive_manager().Compare(&low, &low), 0);
}

TEST(CollecManager, FloatingOrderTreatsNaNAsEqual)
{
    const KyrVltCollecManager& f = KyrVltDefaultCollecManager<float>::manager();
    const KyrVltCollecManager& d = KyrVltDefaultCollecManager<double>::manager();
    const float fnan = std::numeric_limits<float>::quiet_NaN();
    const double dnan = std::numeric_limits<double>::quiet_NaN();
    // Less-than and greater-than are both false when a NaN takes part, so neither side wins and
    // the result is 0, whichever side the NaN is on.
    EXPECT_EQ(CompareOf(f, fnan, fnan), 0);
    EXPECT_EQ(CompareOf(f, fnan, 1.0f), 0);
    EXPECT_EQ(CompareOf(f, -1.0f, fnan), 0);
    EXPECT_EQ(CompareOf(f, 1.0f, 2.0f), -1);
    EXPECT_EQ(CompareOf(f, 0.0f, -0.0f), 0);
    EXPECT_EQ(CompareOf(d, dnan, 3.0), 0);
    EXPECT_EQ(CompareOf(d, 3.0, 2.0), 1);
    // The hash is that of the bytes.
    const double one = 1.0;
    EXPECT_EQ(d.Hash(&one), hashpjv(8, &one));
}

TEST(CollecManager, BasicItemsMoveAsBytes)
{
    // Three bytes is a width no built-in type has here, so counts given in items and sizes in
    // bytes cannot be mixed up unnoticed.
    const KyrVltBasicTypeManager basic(3);
    unsigned char run[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // Overlapping assignment, shifted by one item either way.
    basic.SetVect(run + 3, run, 3);
    EXPECT_EQ(std::vector<unsigned char>(run, run + 12),
              (std::vector<unsigned char>{1, 2, 3, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    basic.SetVect(run, run + 3, 3);
    EXPECT_EQ(std::vector<unsigned char>(run, run + 12),
              (std::vector<unsigned char>{1, 2, 3, 4, 5, 6, 7, 8, 9, 7, 8, 9}));
    // Two items make six zero bytes; the 7 behind them shows that the clearing stops at the count.
    basic.UnsetVect(run, 2);
    EXPECT_EQ(std::vector<unsigned char>(run, run + 7), (std::vector<unsigned char>{0, 0, 0, 0, 0, 0, 7}));
    // Unsigned byte order and the byte hash.
    const unsigned char a[3] = {1, 0x80, 0}, b[3] = {1, 0x7F, 0xFF};
    EXPECT_EQ(basic.Compare(a, b), 1);
    EXPECT_EQ(basic.Compare(b, a), -1);
    EXPECT_EQ(basic.Compare(a, a), 0);
    EXPECT_EQ(basic.Hash(a), hashpjv(3, a));
}

// --- counted pointers -------------------------------------------------------------

class CountedRun : public ::testing::Test
{
protected:
    static constexpr int kSlots = 6;
    Counted objects[kSlots];
    IUnknown* slots[kSlots] = {};

    // Every object starts with a count of 2, one for the test and one for its slot. The test's
    // share keeps the expected count at 1 or more even when no slot holds the object any longer.
    void SetUp() override
    {
        for (int i = 0; i < kSlots; ++i) {
            objects[i].count = 1; // the test's own reference
            slots[i] = &objects[i];
            objects[i].AddRef();
        }
    }
    // Every object's count is the test's reference plus the slots holding it.
    void ExpectCountsMatchSlots()
    {
        for (int i = 0; i < kSlots; ++i) {
            int held = 0;
            for (IUnknown* s : slots)
                held += s == &objects[i];
            EXPECT_EQ(objects[i].count, 1 + held) << "object " << i;
        }
    }
    // Runs after each test, whatever the slots hold by then. Null slots must be skipped, and every
    // object has to come back to the test's own reference, so a lost or doubled count shows up
    // here too.
    void TearDown() override
    {
        com_manager().UnsetVect(slots, kSlots);
        for (int i = 0; i < kSlots; ++i)
            EXPECT_EQ(objects[i].count, 1) << "object " << i;
    }
};

TEST_F(CountedRun, AssignsARunShiftedUp)
{
    // Source and target overlap with the target higher, so the walk has to go from the last slot
    // to the first. From the front, slot 1 would take object 0 and pass it on to all the others.
    // Afterwards object 0 is held twice and object 5 not at all.
    com_manager().SetVect(slots + 1, slots, kSlots - 1);
    for (int i = 1; i < kSlots; ++i)
        EXPECT_EQ(slots[i], &objects[i - 1]);
    ExpectCountsMatchSlots();
}

TEST_F(CountedRun, AssignsARunShiftedDown)
{
    // The mirror case, which needs a walk from the first slot up. Object 0 drops out and object 5
    // ends in the last two slots.
    com_manager().SetVect(slots, slots + 1, kSlots - 1);
    for (int i = 0; i + 1 < kSlots; ++i)
        EXPECT_EQ(slots[i], &objects[i + 1]);
    ExpectCountsMatchSlots();
}

TEST_F(CountedRun, AssignsRunsOntoThemselves)
{
    // Each slot is source and target at once, so its object must come out with the same count. The
    // second call repeats this for one slot in the middle of the run.
    com_manager().SetVect(slots, slots, kSlots);
    com_manager().SetVect(slots + 2, slots + 2, 1);
    ExpectCountsMatchSlots();
}

TEST_F(CountedRun, CopiesAddAndDestructionReleases)
{
    IUnknown* copies[kSlots + 1] = {};
    // Clearing a slot by hand means giving back its reference by hand too, or object 2 would keep
    // a count that no slot accounts for.
    slots[2] = nullptr;
    objects[2].Release();
    // Constructs the copies without looking at their old content. A count of 3 is the test, the
    // slot and the copy; object 2 stays at 1, since a null item has nothing to count.
    com_manager().InitVect(copies, slots, kSlots);
    for (int i = 0; i < kSlots; ++i)
        EXPECT_EQ(objects[i].count, i == 2 ? 1 : 3) << i;
    com_manager().UnsetVect(copies, kSlots);
    for (IUnknown* c : copies)
        EXPECT_EQ(c, nullptr);
    ExpectCountsMatchSlots();
    // The default item is null.
    com_manager().InitVect(copies, kSlots + 1);
    for (IUnknown* c : copies)
        EXPECT_EQ(c, nullptr);
}

// An object whose only reference is the slot survives being assigned to itself.
TEST(CollecManagerCOM, SelfAssignmentKeepsTheLastReference)
{
    // The flag lives outside the object, so it can still be read after the destructor has set it.
    struct Dying final : KyrVltSharable
    {
        explicit Dying(bool* dead) : m_dead(dead) {}
        ~Dying() override { *m_dead = true; }
        bool* m_dead;
    };
    PoolBaseline pools;
    bool dead = false;
    IUnknown* slot = new Dying(&dead);
    // The new value must be counted before the old one is released. The other way round, the count
    // would go from 1 to 0, the object would be destroyed, and the slot would then take a dead
    // pointer.
    com_manager().SetVect(&slot, &slot, 1);
    EXPECT_FALSE(dead);
    EXPECT_EQ(static_cast<KyrVltSharable*>(slot)->GetRefCount(), 1u);
    com_manager().UnsetVect(&slot, 1);
    EXPECT_TRUE(dead);
}

// Gives the manager a hash and an order that cannot come from the address. Cmp casts the other
// side without a check, so Keyed may be compared with Keyed alone.
struct Keyed final : KyrVltSharable
{
    explicit Keyed(int key) : KyrVltSharable(kUntracked), m_key(key) {}
    unsigned int Hash() const override { return static_cast<unsigned int>(m_key) * 7u; }
    int Cmp(const KyrVltSharable* other) const override
    {
        const int o = static_cast<const Keyed*>(other)->m_key;
        return (m_key > o) - (m_key < o);
    }
    int m_key;
};

TEST(CollecManagerCOM, SharableItemsHashAndOrderByTheObject)
{
    PoolBaseline pools;
    KyrVltSharable* items[3] = {new Keyed(5), new Keyed(2), nullptr};
    const KyrVltCollecManager& m = sharable_manager();
    // 5 * 7 = 35 comes from the object's own Hash. A null item hashes to 0 and sorts before any
    // object, and the manager has to settle that itself, as there is no object to ask.
    EXPECT_EQ(m.Hash(&items[0]), 35u);
    EXPECT_EQ(m.Hash(&items[2]), 0u);
    EXPECT_EQ(m.Compare(&items[0], &items[1]), 1);
    EXPECT_EQ(m.Compare(&items[1], &items[0]), -1);
    EXPECT_EQ(m.Compare(&items[2], &items[0]), -1);
    EXPECT_EQ(m.Compare(&items[0], &items[2]), 1);
    EXPECT_EQ(m.Compare(&items[2], &items[2]), 0);
    EXPECT_EQ(m.Compare(&items[0], &items[0]), 0);
    // The array owns the first reference of each new object, so this destroys both; the null slot
    // is passed over.
    m.UnsetVect(items, 3);
}

// One platform object behind two interfaces, whose implementation is another object.
struct ISecond : IUnknown
{
protected:
    ~ISecond() = default;
};
// IUnknown is reached by two base classes, so the object has two IUnknown addresses. The overrides
// send calls through either one to the single count and the single QueryInterface of
// KyrBaseUnknown. m_impl is a plain pointer and adds no reference.
struct TwoFaced final : KyrBaseUnknown, ISecond
{
    explicit TwoFaced(KyrBaseUnknown* impl = nullptr) : m_impl(impl) {}
    HRESULT QueryInterface(const IID& iid, void** out) override
    {
        return KyrBaseUnknown::QueryInterface(iid, out);
    }
    ULONG AddRef() override { return KyrBaseUnknown::AddRef(); }
    ULONG Release() override { return KyrBaseUnknown::Release(); }
    KyrBaseUnknown* GetImpl(int) const override
    {
        // With no separate implementation the object stands for itself.
        return m_impl != nullptr ? m_impl : const_cast<TwoFaced*>(this);
    }
    // A direct conversion to IUnknown* would be ambiguous with two such bases, so First and Second
    // each name the base to go through.
    IUnknown* First() { return static_cast<KyrBaseUnknown*>(this); }
    IUnknown* Second() { return static_cast<ISecond*>(this); }
    KyrBaseUnknown* m_impl;
};

TEST(CollecManagerCOM, IdentityManagers)
{
    TwoFaced* impl = new TwoFaced;
    TwoFaced* a = new TwoFaced(impl);
    TwoFaced* b = new TwoFaced(impl);
    KyrBaseUnknown* items[2] = {a, b};
    // cbu: by implementation.
    EXPECT_EQ(cbu_manager().Compare(&items[0], &items[1]), 0);
    EXPECT_EQ(cbu_manager().Hash(&items[0]), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(impl)));
    KyrBaseUnknown* none = nullptr;
    EXPECT_EQ(cbu_manager().Hash(&none), 0u);
    EXPECT_EQ(cbu_manager().Compare(&none, &items[0]), -1);

    // genuine: by IUnknown identity, whichever interface is held; queries are released.
    IUnknown* faces[2] = {a->First(), a->Second()};
    // If the two addresses were equal, the checks below would pass without testing anything, so
    // the test stops here in that case.
    ASSERT_NE(static_cast<void*>(faces[0]), static_cast<void*>(faces[1]));
    EXPECT_EQ(genuine_com_manager().Compare(&faces[0], &faces[1]), 0);
    EXPECT_EQ(genuine_com_manager().Hash(&faces[0]), genuine_com_manager().Hash(&faces[1]));
    // The ordinary manager compares the pointers as they are, so it sees two items where the
    // genuine one sees one object.
    EXPECT_NE(com_manager().Compare(&faces[0], &faces[1]), 0);
    IUnknown* other = b->First();
    EXPECT_NE(genuine_com_manager().Compare(&faces[1], &other), 0);
    IUnknown* nullItem = nullptr;
    EXPECT_EQ(genuine_com_manager().Hash(&nullItem), 0u);
    // Every query made by the hashes and comparisons above added a reference; a count of 1 shows
    // that each was given back.
    EXPECT_EQ(a->GetRefCount(), 1u);

    b->Release();
    a->Release();
    // Released last, because a and b point to impl without holding a reference to it.
    impl->Release();
}

TEST(CollecManagerCOM, WeakReferencesAreCounted)
{
    TwoFaced* object = new TwoFaced;
    KyrSysWeakRef* weak = KyrSysWeakRef::Create(object);
    ASSERT_NE(weak, nullptr);
    const KyrVltCollecManager& m = KyrVltDefaultCollecManager<KyrSysWeakRef*>::manager();
    KyrSysWeakRef* copies[2] = {};
    // The first copy is constructed from the caller's pointer, the second is assigned over a null
    // slot. Each must add a reference, as the caller's own is released next.
    m.InitVect(copies, &weak, 1);
    m.SetVect(copies + 1, copies, 1);
    weak->Release();
    object->Release();
    // The copies outlive the object and the caller's reference.
    EXPECT_TRUE(copies[0]->IsExpired());
    EXPECT_EQ(copies[1]->GetObject(), nullptr);
    m.UnsetVect(copies, 2);
    EXPECT_EQ(copies[0], nullptr);
}

// --- items of platform types ----------------------------------------------------------

TEST(CollecManagerPlatform, StringsCopyAssignAndOrder)
{
    const KyrVltCollecManager& m = KyrVltDefaultCollecManager<KyrUnicodeString>::manager();
    // Raw storage with no strings in it yet: InitVect has to construct them before the assignments
    // below, and UnsetVect has to destroy them, since no destructor runs for a byte array.
    alignas(KyrUnicodeString) unsigned char raw[4 * sizeof(KyrUnicodeString)];
    KyrUnicodeString* s = reinterpret_cast<KyrUnicodeString*>(raw);
    m.InitVect(s, 4);
    EXPECT_TRUE(s[0].IsNull());
    s[0] = "a";
    s[1] = "b";
    s[2] = "c";
    // The run becomes a, a, b, c, so slots 1 to 3 read "abc". The shift back gives a, b, c, c, and
    // slots 0 to 2 read "abc" again. An assignment walking the wrong way would repeat one letter.
    m.SetVect(s + 1, s, 3);
    EXPECT_EQ(std::string(s[1].CastToCharPtr()) + s[2].CastToCharPtr() + s[3].CastToCharPtr(), "abc");
    m.SetVect(s, s + 1, 3);
    EXPECT_EQ(std::string(s[0].CastToCharPtr()) + s[1].CastToCharPtr() + s[2].CastToCharPtr(), "abc");
    EXPECT_EQ(m.Compare(&s[0], &s[1]), -1);
    EXPECT_EQ(m.Hash(&s[0]), s[0].ComputeHashKey());
    alignas(KyrUnicodeString) unsigned char raw2[sizeof(KyrUnicodeString)];
    m.InitVect(raw2, s + 2, 1);
    EXPECT_EQ(m.Compare(raw2, &s[2]), 0);
    m.UnsetVect(raw2, 1);
    m.UnsetVect(s, 4);
}

TEST(CollecManagerPlatform, TimesUuidsAndUnorderedTypes)
{
    const KyrVltCollecManager& time = KyrVltDefaultCollecManager<KyrTime>::manager();
    // early and late differ in the second argument alone, so the order has to take it into
    // account. later needs more than 32 bits, and its hash is the low half, 7.
    const KyrTime early(100, 5), late(100, 6), later(0x100000007LL);
    EXPECT_EQ(time.Compare(&early, &late), -1);
    EXPECT_EQ(time.Compare(&late, &early), 1);
    EXPECT_EQ(time.Compare(&late, &late), 0);
    EXPECT_EQ(time.Hash(&later), 7u);

    const KyrVltCollecManager& uuid = KyrVltDefaultCollecManager<KyrUuid>::manager();
    alignas(KyrUuid) unsigned char raw[sizeof(KyrUuid)];
    // Filled with a pattern first, so that the zero identifier must come from InitVect and not
    // from memory that happened to be zero.
    std::memset(raw, 0xAB, sizeof raw);
    uuid.InitVect(raw, 1);
    EXPECT_TRUE(*reinterpret_cast<KyrUuid*>(raw) == KyrUuid());
    unsigned char bytes[16] = {1, 2, 3};
    KyrUuid u;
    u.set(bytes);
    EXPECT_EQ(uuid.Hash(&u), hashpjv(16, bytes));
    EXPECT_EQ(uuid.Compare(raw, &u), -1);

    const KyrVltCollecManager& binary = KyrVltDefaultCollecManager<KyrBinary>::manager();
    KyrBinary b;
    b.CopyFromBuffer("xyz", 3);
    alignas(KyrBinary) unsigned char copy[sizeof(KyrBinary)];
    binary.InitVect(copy, &b, 1);
    EXPECT_EQ(reinterpret_cast<KyrBinary*>(copy)->getLength(), 3);
    binary.UnsetVect(copy, 1);
    // This type can be copied and destroyed but has neither hash nor order, and asking for one
    // ends the process. The death checks run in a child process, so b is still usable for the next
    // line.
    EXPECT_DEATH(binary.Hash(&b), "AssertionFailed:0");
    EXPECT_DEATH(binary.Compare(&b, &b), "AssertionFailed:0");
}

// --- no order ---------------------------------------------------------------------

TEST(NoCompareManager, RefusesDefaultHashAndOrder)
{
    const KyrVltNoCompareManager m(12);
    const KyrVltNoCompareManager copy(m);
    EXPECT_EQ(copy.SizeOf(), 12u);
    EXPECT_EQ(copy.ManagedMoves(), 0u);
    unsigned char a[12] = {1, 2, 3}, b[12] = {};
    // Copying from a source is allowed, as that needs nothing but the width. What this manager
    // refuses is a default item, a hash and an order.
    m.InitVect(b, a, 1);
    EXPECT_EQ(std::memcmp(a, b, 12), 0);
    EXPECT_DEATH(m.InitVect(b, 1), "KyrVltCollecManager\\([0-9]+\\): AssertionFailed:0");
    EXPECT_DEATH(m.Hash(a), "AssertionFailed:0");
    EXPECT_DEATH(m.Compare(a, b), "AssertionFailed:0");
    {
        // When the report returns, the items are left zeroed and the answers are 0.
        RecordingHandlers handlers;
        // With the handlers in place a fatal report is recorded and the call goes on, so what it
        // leaves behind can be checked. The pattern makes sure the zeros are written by InitVect,
        // up to the last of the 12 bytes.
        std::memset(b, 0xEE, sizeof b);
        m.InitVect(b, 1);
        EXPECT_EQ(b[0], 0);
        EXPECT_EQ(b[11], 0);
        EXPECT_EQ(m.Hash(a), 0u);
        EXPECT_EQ(m.Compare(a, b), 0);
        EXPECT_EQ(handlers.fatal().size(), 3u);
    }
}

// --- cells, pairs, couples ----------------------------------------------------------

class CellTest : public ::testing::Test
{
protected:
    // The tracked manager is one object shared by all tests, so its counters are cleared first.
    // TearDown then requires that each test has destroyed every item it made and broken no
    // lifetime rule.
    void SetUp() override { tracked.reset(); }
    void TearDown() override
    {
        EXPECT_EQ(tracked.live(), 0);
        EXPECT_TRUE(tracked.clean());
    }
    // A cell of the tracked manager holding value.
    void* NewCell(int value)
    {
        // The tests contain no matching free: UnsetVect on the cell manager destroys the item and
        // gives the memory back.
        void* cell = KyrVltMemoryManager::Alloc(KyrVltMemoryManager::Document, sizeof(TrackedItem));
        tracked.Construct(cell, value);
        return cell;
    }
    int ValueAt(void* const* items, int i) { return tracked.ValueOf(items[i]); }

    PoolBaseline pools;
    TrackedManager& tracked = kyrtest::tracked_manager();
};

TEST_F(CellTest, CopiesDeeplyAndKeepsNulls)
{
    // The manager of the cell content is given as a locator function here and directly as a
    // manager in the next test; both forms are accepted.
    const KyrVltCellCollecManager cells(kyrtest::TrackedManagerLocator);
    EXPECT_EQ(cells.SizeOf(), 8u);
    void* src[3] = {NewCell(1), nullptr, NewCell(3)};
    void* dst[3];
    cells.InitVect(dst, src, 3);
    EXPECT_NE(dst[0], src[0]);
    EXPECT_EQ(dst[1], nullptr);
    EXPECT_EQ(ValueAt(dst, 2), 3);
    // Two source cells and two copies. A null slot stays null and gets no cell.
    EXPECT_EQ(tracked.live(), 4);
    // The cells have different addresses, so 0 means that their contents were compared. A null
    // slot sorts first and hashes to 0.
    EXPECT_EQ(cells.Compare(&dst[0], &src[0]), 0);
    EXPECT_EQ(cells.Compare(&dst[1], &src[0]), -1);
    EXPECT_EQ(cells.Hash(&dst[2]), 3u);
    EXPECT_EQ(cells.Hash(&dst[1]), 0u);
    cells.UnsetVect(dst, 3);
    cells.UnsetVect(src, 3);
    EXPECT_EQ(src[0], nullptr);
}

TEST_F(CellTest, AssignsOntoItselfAndOverlappingRuns)
{
    const KyrVltCellCollecManager cells(kyrtest::tracked_manager());
    void* run[4] = {NewCell(1), NewCell(2), NewCell(3), NewCell(4)};
    // Destroying the old cell before copying the new one would lose the item, as both are the same
    // cell here.
    cells.SetVect(run, run, 4);
    cells.SetVect(run + 1, run + 1, 1);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(ValueAt(run, i), i + 1);
    cells.SetVect(run + 1, run, 3);
    // The four values are read as the digits of one number, so 1123 stands for 1, 1, 2, 3.
    // Shifting that down gives 1, 2, 3, 3. The four live items afterwards show that assigning
    // leaves no extra cell behind.
    EXPECT_EQ(ValueAt(run, 0) * 1000 + ValueAt(run, 1) * 100 + ValueAt(run, 2) * 10 + ValueAt(run, 3), 1123);
    cells.SetVect(run, run + 1, 3);
    EXPECT_EQ(ValueAt(run, 0) * 1000 + ValueAt(run, 1) * 100 + ValueAt(run, 2) * 10 + ValueAt(run, 3), 1233);
    EXPECT_EQ(tracked.live(), 4);
    cells.UnsetVect(run, 4);
}

struct PairCell
{
    TrackedItem key;
    int32_t value;
};

TEST_F(CellTest, PairsCopyKeyAndValueAndOrderByKey)
{
    // Built from the two managers and the place of the value within the cell. The key is taken to
    // be at offset 0.
    const KyrVltPairCollecManager pairs(kyrtest::TrackedManagerLocator,
                                        KyrVltDefaultCollecManager<int>::manager, offsetof(PairCell, value));
    EXPECT_EQ(pairs.SizeOf(), 8u);
    // The cell ends right after the value, so its size is the value's offset plus the width given
    // by the value manager.
    EXPECT_EQ(pairs.CellSize(), offsetof(PairCell, value) + sizeof(int32_t));
    EXPECT_EQ(&pairs.ValueManager(), &KyrVltDefaultCollecManager<int>::manager());
    auto make = [&](int key, int value) {
        PairCell* cell = static_cast<PairCell*>(
            KyrVltMemoryManager::Alloc(KyrVltMemoryManager::Document, sizeof(PairCell)));
        tracked.Construct(&cell->key, key);
        cell->value = value;
        return static_cast<void*>(cell);
    };
    void* items[2] = {make(2, 20), make(1, 10)};
    void* copies[2];
    pairs.InitVect(copies, items, 2);
    EXPECT_EQ(static_cast<PairCell*>(copies[0])->value, 20);
    EXPECT_EQ(tracked.ValueOf(&static_cast<PairCell*>(copies[1])->key), 1);
    EXPECT_EQ(pairs.Compare(&items[0], &items[1]), 1);
    EXPECT_EQ(pairs.Hash(&items[1]), 1u);
    // Takes the cells themselves, not the addresses of slots as Compare does. It orders by value:
    // 10 against 20 gives -1.
    EXPECT_EQ(KyrVltPairCollecManager::CompareValues(pairs, items[1], items[0]), -1);
    // Overwrites the pair 2, 20 with 1, 10, then assigns the second copy onto itself, which must
    // leave its value at 10.
    pairs.SetVect(copies, copies + 1, 1);
    pairs.SetVect(copies + 1, copies + 1, 1);
    EXPECT_EQ(static_cast<PairCell*>(copies[0])->value, 10);
    EXPECT_EQ(static_cast<PairCell*>(copies[1])->value, 10);
    pairs.UnsetVect(copies, 2);
    pairs.UnsetVect(items, 2);
}

// Unlike PairCell, which is reached by a pointer, a couple lies in the run itself, so the item
// width is the whole structure and moving an item moves key and value.
struct Couple
{
    TrackedItem key;
    double value;
};

TEST_F(CellTest, CouplesWalkSafelyAndMoveByTheManagerWhenTheirItemsDo)
{
    TrackedManager& moves = kyrtest::tracked_moves_manager();
    // The fixture looks after the other tracked manager only, so this one is cleared here and
    // checked at the end of the test.
    moves.reset();
    const KyrVltCoupleCollecManager couples(kyrtest::TrackedMovesManagerLocator,
                                            KyrVltDefaultCollecManager<double>::manager,
                                            offsetof(Couple, value), sizeof(Couple));
    EXPECT_EQ(couples.SizeOf(), sizeof(Couple));
    // One part with managed moves is enough to make the couple need them; int with double needs
    // none.
    EXPECT_EQ(couples.ManagedMoves(), 1u);
    const KyrVltCoupleCollecManager plain(KyrVltDefaultCollecManager<int>::manager,
                                          KyrVltDefaultCollecManager<double>::manager, 8, 16);
    EXPECT_EQ(plain.ManagedMoves(), 0u);

    alignas(Couple) unsigned char raw[4 * sizeof(Couple)];
    Couple* c = reinterpret_cast<Couple*>(raw);
    couples.InitVect(c, 4);
    for (int i = 0; i < 4; ++i) {
        c[i].key.value = i + 1;
        c[i].value = (i + 1) * 0.5;
    }
    // Key and value must shift together: the keys become 1, 1, 2, 3 and the values 0.5, 0.5, 1,
    // 1.5. The shift back gives keys 1, 2, 3, 3 with 1.5 in the last two values.
    couples.SetVect(c + 1, c, 3);
    EXPECT_EQ(moves.ValueOf(&c[3].key), 3);
    EXPECT_EQ(c[3].value, 1.5);
    couples.SetVect(c, c + 1, 3);
    EXPECT_EQ(moves.ValueOf(&c[0].key), 1);
    EXPECT_EQ(c[2].value, 1.5);
    EXPECT_EQ(couples.Compare(&c[0], &c[3]), -1);
    // The hash is that of the key alone; the value 1.5 plays no part.
    EXPECT_EQ(couples.Hash(&c[3]), 3u);
    alignas(Couple) unsigned char copy[sizeof(Couple)];
    couples.InitVect(copy, c + 3, 1);
    EXPECT_EQ(reinterpret_cast<Couple*>(copy)->value, 1.5);
    couples.UnsetVect(copy, 1);
    couples.UnsetVect(c, 4);
    EXPECT_EQ(moves.live(), 0);
    EXPECT_TRUE(moves.clean());
}

TEST(TrackedManager, DetectsRawMovesAndDoubleDestruction)
{
    TrackedManager& moves = kyrtest::tracked_moves_manager();
    moves.reset();
    TrackedItem a[1], b[1];
    moves.InitVect(a, 1);
    // Puts a copy of the item at an address where it was not constructed, which is what a
    // container would do if it ignored ManagedMoves.
    std::memcpy(b, a, sizeof a); // a raw move
    moves.UnsetVect(b, 1);
    EXPECT_EQ(moves.rawMoves(), 1);
    // The item was already destroyed by the call before, so this one counts as a lifetime fault
    // and not as another raw move.
    moves.UnsetVect(b, 1);
    EXPECT_EQ(moves.lifeFaults(), 1);
    // The faults were made on purpose; left in the shared manager, they would still be there for
    // whoever looks next.
    moves.reset();
}

TEST(ReallocateSetManager, TakesItemsOverWithoutCounting)
{
    Counted object;
    object.count = 1;
    IUnknown* item = &object;
    // Wraps the real manager for moving items to new storage: the reference goes along with the
    // pointer, so nothing is added on arrival and nothing released on leaving. Hash and order are
    // passed on to the real manager.
    const KyrVltReallocateSetManager takeOver(com_manager());
    IUnknown* slot[1];
    takeOver.InitVect(slot, &item, 1);
    EXPECT_EQ(slot[0], item);
    EXPECT_EQ(object.count, 1);
    EXPECT_EQ(takeOver.Hash(slot), com_manager().Hash(&item));
    EXPECT_EQ(takeOver.Compare(slot, &item), 0);
    takeOver.UnsetVect(slot, 1);
    // The slot is cleared but the count stays at 1, because the reference now belongs to whoever
    // holds the pointer, here item.
    EXPECT_EQ(slot[0], nullptr);
    EXPECT_EQ(object.count, 1);

    // The wrapper handles pointer-sized items, so a manager for four-byte int items is refused at
    // construction.
    EXPECT_DEATH(
        {
            const KyrVltReallocateSetManager wrong(KyrVltDefaultCollecManager<int>::manager());
            (void)wrong;
        },
        "AssertionFailed:SizeOf\\(\\)==m_realManager.SizeOf\\(\\)");
}

// --- kinds --------------------------------------------------------------------------

TEST(KindManagers, KindsWithManagers)
{
    struct Case
    {
        KyrVltKind kind;
        const KyrVltCollecManager& manager;
    };
    // Several kinds share a manager: booleans are stored like octets, and the three object kinds
    // all use the counting COM manager.
    const Case cases[] = {
        {vlt_int, KyrVltDefaultCollecManager<int>::manager()},
        {vlt_double, KyrVltDefaultCollecManager<double>::manager()},
        {vlt_octet, KyrVltDefaultCollecManager<unsigned char>::manager()},
        {vlt_boolean, KyrVltDefaultCollecManager<unsigned char>::manager()},
        {vlt_string, KyrVltDefaultCollecManager<KyrUnicodeString>::manager()},
        {vlt_specobject, com_manager()},
        {vlt_component, com_manager()},
        {vlt_IUnknown, com_manager()},
        {vlt_pointer, naive_manager()},
        {vlt_int64, KyrVltDefaultCollecManager<long long>::manager()},
        {vlt_uuid, KyrVltDefaultCollecManager<KyrUuid>::manager()},
    };
    // Any report made during the loop is collected, and the list must be empty at the end: a kind
    // with a manager is looked up silently.
    RecordingHandlers handlers;
    for (const Case& c : cases) {
        EXPECT_NE(KyrVltGetLocator(c.kind), &KyrVltNoManagerLocator) << c.kind;
        EXPECT_EQ(&KyrVltGetLocator(c.kind)(), &c.manager) << c.kind;
        EXPECT_EQ(&KyrVltGetManager(c.kind), &c.manager) << c.kind;
    }
    EXPECT_TRUE(handlers.fatal().empty());
}

TEST(KindManagers, KindWithoutManagerIsReportedOncePerKind)
{
    RecordingHandlers handlers;
    // Asking for the locator reports nothing, it just returns the fallback. The report comes from
    // KyrVltGetManager, at the first of the two calls below, and both still return a usable
    // manager.
    EXPECT_EQ(KyrVltGetLocator(vlt_error), &KyrVltNoManagerLocator);
    EXPECT_EQ(&KyrVltGetManager(vlt_error), &naive_manager());
    EXPECT_EQ(&KyrVltGetManager(vlt_error), &naive_manager());
    ASSERT_EQ(handlers.fatal().size(), 1u);
    EXPECT_NE(handlers.fatal()[0].message.find("No collec manager defined for this kind"), std::string::npos);
    EXPECT_EQ(handlers.fatal()[0].file, "KyrVltKernel.m/src/KyrVltGetLocator");
    EXPECT_EQ(handlers.fatal()[0].line, 27);
    // The locator itself reports at every call.
    KyrVltGetLocator(vlt_error)();
    KyrVltGetLocator(vlt_error)();
    EXPECT_EQ(handlers.fatal().size(), 3u);
}

TEST(KindManagers, KindsOutsideTheTableGetTheFallback)
{
    RecordingHandlers handlers;
    // The kind must be checked on both sides before it is used as an index: vlt_LASTKIND is
    // already outside, and -1 and 1000 lie below and above the table.
    EXPECT_EQ(KyrVltGetLocator(vlt_LASTKIND), &KyrVltNoManagerLocator);
    EXPECT_EQ(KyrVltGetLocator(static_cast<KyrVltKind>(-1)), &KyrVltNoManagerLocator);
    EXPECT_EQ(&KyrVltGetManager(static_cast<KyrVltKind>(1000)), &naive_manager());
    // The single report comes from KyrVltGetManager; the two locator lookups stay silent even for
    // kinds outside the table.
    EXPECT_EQ(handlers.fatal().size(), 1u);
}

} // namespace
