// The insertion-ordered set of pointer-sized items: the single and couple
// forms, the change to the ordered table at the third item, and the bucket
// walk of LocateByHashKey.
#include "KyrVltBaseOrderedSet.h"

#include "KyrVltAssert.h"
#include "KyrVltBaseTuple.h"
#include "KyrVltManagers.h"
#include "KyrVltMemoryManager.h"

#include <cstdint>

// Keeps a whole set in one word, m_datas, whose low bits tell the form: zero is empty, bit 0 marks
// one item, bit 1 marks a block of two places, and a nonzero word with neither is a table's
// address. InsertItem moves a set up through these forms, while RemoveItem keeps a couple a
// couple. CopySet shares a table by adding a reference, so methods that may change a table store
// its word again afterwards. Items are compared, copied and released through the manager that
// callers pass in. The destructor has none, so RemoveAll must come first.
static const char VLT_SOURCE_NAME[] = "KyrVltKernel.m/src/KyrVltOrderedSet";

// The line numbers its reports give: fixed, so that a message reads the same
// whatever the code around its check becomes.
constexpr int kLineDestructor = 106;
constexpr int kLineNewItem = 135;
constexpr int kLineNewItemSingle = 136;
constexpr int kLineEntryTable = 156;
// Used by two checks, the table creation in InsertItem and the end test in NextInBucket; the
// quoted expression tells their reports apart.
constexpr int kLineDatas = 183;
constexpr int kLineInsertTest = 189;
constexpr int kLineRemoveSingle = 220;
constexpr int kLineCopySet = 307;
constexpr int kLineLocateTuple = 362;
constexpr int kLineLocateTupleNext = 367;
constexpr int kLineNextInBucket = 414;
constexpr int kLineAllowDuplicate = 627;
constexpr int kLineRemoved = 637;

// The checks of the pointer forms name the sources that have always reported
// them: the hash set's for the forms, the ordered table's for the table form.
namespace set_source {
static const char VLT_SOURCE_NAME[] = "KyrVltKernel.m/src/KyrVltSet";
}
namespace table_source {
static const char VLT_SOURCE_NAME[] = "KyrVltKernel.m/src/KyrVltOrderedOSet";
}
namespace set_internal_source {
static const char VLT_SOURCE_NAME[] = "KyrVltKernel.m/src/KyrVltBaseSetInternal";
}

using Table = KyrVltBaseOrderedOSetInternal;

namespace {

// The item size handed to the table calls. It must stay the size of a pointer, because the slots
// are read back here as void*.
constexpr unsigned int kWidth = sizeof(void*);
// NextInBucket's index after the last candidate of a table chain, before and
// after the null that ends the walk.
constexpr int kChainEnded = -2;
constexpr int kEnd = -1;

// Bit 0 of the word is the mark of the single form, so an item at an odd address could not be told
// from a marked one.
inline bool IsTagged(const void* item) noexcept
{
    return (reinterpret_cast<uintptr_t>(item) & 1u) != 0;
}

// A table is stored unmarked, so its address must have bits 0 and 1 clear. A null table gives 0,
// which is the empty form.
inline uintptr_t Word(const Table* t) noexcept
{
    return reinterpret_cast<uintptr_t>(t);
}

// The two places come back uninitialised, and the result may be null; callers check it and fill
// both places before the word points to them.
void** NewCouple() noexcept
{
    return static_cast<void**>(
        KyrVltMemoryManager::Alloc(KyrVltMemoryManager::Transitory, 2 * sizeof(void*)));
}

void FreeCouple(void** places) noexcept
{
    KyrVltMemoryManager::Free(KyrVltMemoryManager::Transitory, places);
}

} // namespace

// Room for up to two items needs no table, so n of 0, 1 or 2 leaves the set empty and InsertItem
// picks the small forms.
KyrVltBaseOrderedSet::KyrVltBaseOrderedSet(unsigned int n) : m_datas(0)
{
    if (n > 2) m_datas = Word(Table::Create(n, kWidth));
}

// Nothing can be released here without a manager. A couple with both places empty or a reserved
// table without items is still a nonzero word, so an owner calls RemoveAll even when Size() is 0.
KyrVltBaseOrderedSet::~KyrVltBaseOrderedSet()
{
    using set_source::VLT_SOURCE_NAME;
    VLTASSERT_TL(0 == m_datas, "NULL == m_datas", kLineDestructor);
}

int KyrVltBaseOrderedSet::Size() const noexcept
{
    if (m_datas == 0) return 0;
    if (IsSingle()) return 1;
    if (IsCouple()) {
        void* const* places = CouplePlaces();
        return (places[0] != nullptr) + (places[1] != nullptr);
    }
    return static_cast<int>(AsTable()->m_insert);
}

// Returns null when the item was added, but also when a check fails. When an equal item is found,
// the stored pointer comes back, which in the small forms is the new one if replace is set.
void* KyrVltBaseOrderedSet::InsertItem(const KyrVltCollecManager& m, void* item, int replace,
                                       int allowDuplicate)
{
    using set_source::VLT_SOURCE_NAME;
    if (!VLTASSERT_TL(NULL != item, "NULL != new_item", kLineNewItem)) return nullptr;
    if (!VLTASSERT_TL(!IsTagged(item), "!DATA_IS_A_SINGLE(new_item)", kLineNewItemSingle)) return nullptr;

    if (m_datas == 0) {
        void* stored;
        m.InitVect(&stored, &item, 1);
        // The stored pointer and its mark share the word: an item at 0x1000 is kept as 0x1001.
        m_datas = reinterpret_cast<uintptr_t>(stored) | 1u;
        return nullptr;
    }

    if (IsSingle()) {
        void* stored = SingleItem();
        if (!allowDuplicate && m.Compare(&item, &stored) == 0) {
            if (replace) {
                m.SetVect(&stored, &item, 1);
                m_datas = reinterpret_cast<uintptr_t>(stored) | 1u;
            }
            return stored;
        }
        void** places = NewCouple();
        if (!VLTASSERT_TL(NULL != places, "NULL != entry_tab", kLineEntryTable)) return nullptr;
        // The first item moves over with the reference it already has, so the manager is not
        // called for it. Until m_datas changes below, the single form stays valid, which is why a
        // failed allocation can simply return.
        places[0] = stored;
        // SetVect assigns over an existing value, so the place must hold null and not leftover
        // memory.
        places[1] = nullptr;
        m.SetVect(&places[1], &item, 1);
        m_datas = reinterpret_cast<uintptr_t>(places) | 2u;
        return nullptr;
    }

    if (IsCouple()) {
        void** places = CouplePlaces();
        int hole = -1;
        for (int i = 0; i < 2; ++i) {
            if (places[i] == nullptr) {
                // The hole is only noted, since a later place may still hold an equal item.
                if (hole < 0) hole = i;
                continue;
            }
            if (!allowDuplicate && m.Compare(&item, &places[i]) == 0) {
                if (replace) m.SetVect(&places[i], &item, 1);
                return places[i];
            }
        }
        if (hole >= 0) {
            m.InitVect(&places[hole], &item, 1);
            return nullptr;
        }
        // Both places are taken: the two items move, in their order, into a
        // table of capacity 3, which takes over their references.
        Table* t = Table::Create(3, kWidth);
        if (!VLTASSERT_TL(t != NULL, "m_datas != NULL", kLineDatas)) return nullptr;
        const KyrVltReallocateSetManager raw(m);
        for (int i = 0; i < 2; ++i) {
            void* test = Table::Insert(t, raw, &places[i], 0);
            // An item the table refuses, as when the couple was filled with allowDuplicate and
            // holds two equal ones, was not taken over, so its reference is released here.
            if (!VLTASSERT_TL(NULL == test, "NULL == test", kLineInsertTest)) m.UnsetVect(&places[i], 1);
        }
        FreeCouple(places);
        m_datas = Word(t);
    }

    {
        using table_source::VLT_SOURCE_NAME;
        // The table insertion has no argument for duplicates: the flag is reported, and the
        // insertion then goes on as if it were not set.
        VLTASSERT_TL(!allowDuplicate, "!allowDuplicate", kLineAllowDuplicate);
    }
    Table* t = AsTable();
    void* stored = Table::Insert(t, m, &item, replace);
    m_datas = Word(t);
    return stored ? *static_cast<void**>(stored) : nullptr;
}

int KyrVltBaseOrderedSet::InsertItems(const KyrVltCollecManager& m, KyrVltBaseIterVar iter)
{
    if (iter.IsEmpty()) return 0;
    const int n = iter.Size();
    if (n > 1) {
        const uint64_t size = static_cast<uint64_t>(Size());
        const uint64_t total = static_cast<uint64_t>(n) + size;
        // Reserves only when the set at least doubles. With 4 items, adding 3 gives 7, below 8,
        // and reserves nothing; adding 4 gives 8 and does. Reserve in turn leaves a single or a
        // couple as it is.
        if (total >= 3 && total >= 2 * size) Reserve(m, static_cast<unsigned int>(total));
    }
    int added = 0;
    while (void* item = iter.nextItem()) {
        // Counted by size, because a null from InsertItem can also mean a failed check.
        const int before = Size();
        InsertItem(m, item, 0, 0);
        if (Size() > before) ++added;
    }
    return added;
}

// Serves the forms without a table; for a table it returns null without searching.
void* KyrVltBaseOrderedSet::LocateSmall(const KyrVltCollecManager& m, const void* item) const
{
    if (m_datas == 0) return nullptr;
    if (IsSingle()) {
        void* stored = SingleItem();
        return m.Compare(&item, &stored) == 0 ? stored : nullptr;
    }
    if (IsCouple()) {
        void* const* places = CouplePlaces();
        for (int i = 0; i < 2; ++i)
            if (places[i] != nullptr && m.Compare(&item, &places[i]) == 0) return places[i];
    }
    return nullptr;
}

void* KyrVltBaseOrderedSet::LocateItemForWrite(const KyrVltCollecManager& m, const void* item)
{
    if (IsTable()) {
        Table* t = AsTable();
        // The table may be shared with copies of this set, so it is separated before the lookup,
        // even if the item then turns out to be absent.
        Table::Unshare(t, m);
        m_datas = Word(t);
    }
    return LocateItem(m, item);
}

void* KyrVltBaseOrderedSet::RemoveItem(const KyrVltCollecManager& m, const void* item)
{
    {
        using set_source::VLT_SOURCE_NAME;
        if (!VLTASSERT_TL(!IsTagged(item), "!DATA_IS_A_SINGLE(id)", kLineRemoveSingle)) return nullptr;
    }
    if (m_datas == 0) return nullptr;
    if (IsSingle()) {
        void* stored = SingleItem();
        if (m.Compare(&item, &stored) != 0) return nullptr;
        // Copied before UnsetVect, which works on stored. The caller gets the bare pointer,
        // without the reference the set held.
        void* const value = stored;
        m_datas = 0;
        m.UnsetVect(&stored, 1);
        return value;
    }
    if (IsCouple()) {
        // The remaining item moves to the first place, so that the next
        // insertion lands after it and the order holds.
        void** places = CouplePlaces();
        for (int i = 0; i < 2; ++i) {
            if (places[i] == nullptr || m.Compare(&item, &places[i]) != 0) continue;
            void* const value = places[i];
            m.UnsetVect(&places[i], 1);
            if (i == 0) places[0] = places[1];
            places[1] = nullptr;
            return value;
        }
        return nullptr;
    }
    Table* t = AsTable();
    void* old = nullptr;
    const int removed = Table::Remove(t, m, &item, &old);
    m_datas = Word(t);
    {
        using table_source::VLT_SOURCE_NAME;
        VLTASSERT_TL(removed == (old != NULL), "removed == (old != NULL)", kLineRemoved);
    }
    return removed ? old : nullptr;
}

void KyrVltBaseOrderedSet::RemoveAll(const KyrVltCollecManager& m) noexcept
{
    const uintptr_t word = m_datas;
    if (word == 0) return;
    // Cleared before anything is released, so code that runs during a release and comes back to
    // this set finds it empty.
    m_datas = 0;
    // Bit 0 has to be tested first: an item at 0x1002 is stored as 0x1003, which has the couple's
    // bit set as well.
    if (word & 1u) {
        void* stored = reinterpret_cast<void*>(word - 1);
        m.UnsetVect(&stored, 1);
    } else if (word & 2u) {
        void** places = reinterpret_cast<void**>(word - 2);
        for (int i = 0; i < 2; ++i)
            if (places[i] != nullptr) m.UnsetVect(&places[i], 1);
        FreeCouple(places);
    } else {
        // Gives up only this set's reference; other sets sharing the table keep it.
        reinterpret_cast<Table*>(word)->Release(m);
    }
}

void KyrVltBaseOrderedSet::Reserve(const KyrVltCollecManager& m, unsigned int n)
{
    if (n <= 2) return;
    if (m_datas == 0) {
        m_datas = Word(Table::Create(n, kWidth));
        return;
    }
    // The small forms are not turned into a table ahead of time; InsertItem does that when a third
    // item arrives.
    if (!IsTable()) return;
    Table* t = AsTable();
    if (t->m_size < n) {
        Table::Rebuild(t, m, n);
        m_datas = Word(t);
    }
}

// Returns 1 when the set already had its data to itself and 0 when a shared table had to be
// rebuilt. Small forms are never shared, since CopySet gives each set its own.
int KyrVltBaseOrderedSet::Isolate(const KyrVltCollecManager& m)
{
    if (!IsTable() || AsTable()->Unshared()) return 1;
    Table* t = AsTable();
    Table::Rebuild(t, m, t->m_size);
    m_datas = Word(t);
    return 0;
}

void KyrVltBaseOrderedSet::CopySet(const KyrVltCollecManager& m, const KyrVltBaseOrderedSet& other)
{
    using set_source::VLT_SOURCE_NAME;
    // Equal words mean the same set, the same table, the same single item or two empty sets.
    // Leaving here also keeps a self-copy from emptying its own source.
    if (m_datas == other.m_datas) return;
    RemoveAll(m);
    if (other.m_datas == 0) return;
    if (other.IsSingle()) {
        void* stored = nullptr;
        void* source = other.SingleItem();
        m.SetVect(&stored, &source, 1);
        m_datas = reinterpret_cast<uintptr_t>(stored) | 1u;
    } else if (other.IsCouple()) {
        void** places = NewCouple();
        // The old items are already gone by now, so a failed allocation leaves this set empty.
        if (!VLTASSERT_TL(NULL != places, "NULL != new_couple", kLineCopySet)) return;
        places[0] = places[1] = nullptr;
        m.SetVect(places, other.CouplePlaces(), 2);
        m_datas = reinterpret_cast<uintptr_t>(places) | 2u;
    } else {
        // Takes no copy of the items: both sets point to one table until a change separates them.
        other.AsTable()->AddRef();
        m_datas = other.m_datas;
    }
}

void KyrVltBaseOrderedSet::CopyIter(const KyrVltCollecManager& m, KyrVltBaseIterVar iter)
{
    RemoveAll(m);
    if (iter.IsEmpty()) return;
    const int n = iter.Size();
    // Sized by the iterator's count before equal items are dropped: five items with three distinct
    // ones still get a table for five.
    if (n > 2) m_datas = Word(Table::Create(static_cast<uint64_t>(n), kWidth));
    while (void* item = iter.nextItem())
        InsertItem(m, item, 0, 0);
}

KyrVltBaseIter* KyrVltBaseOrderedSet::Iterator(const KyrVltCollecManager& m) const
{
    // Size() also catches an emptied couple or table, whose word is not 0.
    if (Size() == 0) return nullptr;
    if (IsSingle()) return KyrVltBaseIter::SingleItemIter(SingleItem(), m);
    if (IsCouple()) return KyrVltBaseIter::CoupleItemIter(CouplePlaces(), m);
    return Table::MakeIterator(AsTable(), m, true);
}

// Order does not count: {A, B} equals {B, A}. Looking up this set's items in the other one is
// enough because the sizes match, provided that each set holds distinct items.
int KyrVltBaseOrderedSet::IsEqual(const KyrVltBaseOrderedSet& other, const KyrVltCollecManager& m,
                                  KyrVltSetCompareFunction compare) const
{
    if (Size() != other.Size()) return 0;
    if (m_datas == 0) return 1;
    // With a compare function the shortcut is not taken, since that function may find an item
    // unequal even to itself.
    if (m_datas == other.m_datas && compare == nullptr) return 1;
    auto matches = [&](void* mine) {
        void* theirs = other.LocateItem(m, mine);
        return theirs != nullptr && (compare == nullptr || compare(m, mine, theirs) == 0);
    };
    if (IsSingle()) return matches(SingleItem()) ? 1 : 0;
    if (IsCouple()) {
        void* const* places = CouplePlaces();
        for (int i = 0; i < 2; ++i)
            if (places[i] != nullptr && !matches(places[i])) return 0;
        return 1;
    }
    const Table* t = AsTable();
    // Entries are numbered from 1, as 0 stands for no entry, and removed ones up to m_top are
    // skipped.
    for (uint32_t k = 1; k <= t->m_top; ++k)
        if (t->IsLive(k, kWidth) && !matches(*static_cast<void**>(t->Slot(k, kWidth)))) return 0;
    return 1;
}

// The caller starts with index 0 and hands it back unchanged until null is returned. Candidates
// may have another hash, so the caller must test them.
void* KyrVltBaseOrderedSet::NextInBucket(unsigned int hash, int& index) const
{
    if (!IsTable()) {
        // The small forms offer all their items.
        using set_internal_source::VLT_SOURCE_NAME;
        void* const* places = nullptr;
        void* single = nullptr;
        int count = 0;
        if (IsSingle()) {
            single = SingleItem();
            places = &single;
            count = 1;
        } else if (IsCouple()) {
            places = CouplePlaces();
            count = 2;
        }
        while (index >= 0 && index < count) {
            void* item = places[index++];
            if (item != nullptr) return item;
        }
        VLTASSERT_TL(index == count, "index == iExpected", kLineNextInBucket);
        // One past the expected end, so that another call after the null is reported.
        index = count + 1;
        return nullptr;
    }
    using set_source::VLT_SOURCE_NAME;
    const Table* t = AsTable();
    uint32_t k;
    if (index == 0) {
        k = t->FirstInBucket(hash, kWidth);
    } else if (index > 0 && static_cast<uint32_t>(index) <= t->m_top) {
        k = static_cast<uint32_t>(index);
    } else {
        // Past the end: a second call after the null is a broken invariant.
        VLTASSERT_TL(index != kEnd, "next_index != END", kLineDatas);
        index = kEnd;
        return nullptr;
    }
    if (k == 0) {
        index = kEnd;
        return nullptr;
    }
    const uint32_t next = t->NextEntry(k, kWidth);
    // The following entry is settled before the item is returned. For a chain 5, 2 the index goes
    // 0, 2, -2 as the items come out, then -1 with the null; a further call is reported.
    index = (next == k || next == 0) ? kChainEnded : static_cast<int>(next);
    return *static_cast<void**>(t->Slot(k, kWidth));
}

KyrVltBaseIter* KyrVltBaseOrderedSet::LocateByHashKey(const KyrVltCollecManager& m, unsigned int hash) const
{
    using set_source::VLT_SOURCE_NAME;
    int index = 0;
    void* first = nullptr;
    KyrVltBaseTuple* tuple = nullptr;
    while (void* candidate = NextInBucket(hash, index)) {
        // Different hashes can share a bucket, and the small forms ignore the hash altogether.
        if (m.Hash(&candidate) != hash) continue;
        if (first == nullptr) {
            first = candidate;
            continue;
        }
        if (tuple == nullptr) {
            tuple = KyrVltBaseTuple::_CreateEmpty()->_QuickAppend(&first, 2, m);
            if (!VLTASSERT_TL(tuple->Size() == 1, "tuple", kLineLocateTuple)) return nullptr;
        }
        const int before = tuple->Size();
        tuple = tuple->_QuickAppend(&candidate, 0, m);
        if (!VLTASSERT_TL(tuple->Size() == before + 1, "tuple", kLineLocateTupleNext)) {
            tuple->_DecrementCRef(m);
            return nullptr;
        }
    }
    if (first == nullptr) return nullptr;
    // A lone match needs no tuple; one is built only from the second match on.
    if (tuple == nullptr) return KyrVltBaseIter::SingleItemIter(first, m);
    KyrVltBaseIter* iter = KyrVltBaseIter::TuplePointerIter(tuple, m);
    // Drops the local reference only once the iterator has been made from the tuple.
    tuple->_DecrementCRef(m);
    return iter;
}
