// The tagged hash set: nothing, one item in the word, two items in a small
// block, or a shared table copied on write.
#include "KyrVltBaseSet.h"

#include "KyrVltAssert.h"
#include "KyrVltBaseTuple.h"
#include "KyrVltManagers.h"
#include "KyrVltMemoryManager.h"

// Stores a set of pointer-sized items in the single word m_datas, whose tag bits tell the small
// forms from a table. Insertion moves it from empty to one item, to a two-slot block, to a table;
// removal does not step back through these forms, except that removing a lone item empties the
// word. The set keeps no manager, so callers pass one that compares, hashes, copies and releases
// items. Copies of a set share a table until a write, which first goes through WritableTable or
// Unshare. RemoveAll must run before destruction, since the destructor has no manager to release
// items with.
static const char VLT_SOURCE_NAME[] = "KyrVltKernel.m/src/KyrVltSet";

// The line numbers its reports give: fixed, so that a message reads the same
// whatever the code around its check becomes.
constexpr int kLineDestructor = 106;
constexpr int kLineMutateSet = 112;
constexpr int kLineNewItem = 135;
constexpr int kLineNewItemSingle = 136;
constexpr int kLineEntryTable = 156;
constexpr int kLineEntry = 178;
constexpr int kLineDatas = 183;
constexpr int kLineInsertTest = 189;
constexpr int kLineRemoveSingle = 220;
constexpr int kLineCopySet = 307;
constexpr int kLineUnshare = 493;

namespace {

constexpr size_t kCoupleBytes = 2 * sizeof(void*);

inline bool IsTagged(const void* item) noexcept
{
    // Item addresses must have this bit clear, because the word stores a lone item's address with
    // a tag merged into it.
    return (reinterpret_cast<uintptr_t>(item) & 1) != 0;
}

inline bool WidthOk(const KyrVltCollecManager& m) noexcept
{
    return m.SizeOf() == sizeof(void*);
}

// Two cleared slots from the Transitory pool, or null.
void** NewCouple()
{
    void** couple =
        static_cast<void**>(KyrVltMemoryManager::Alloc(KyrVltMemoryManager::Transitory, kCoupleBytes));
    if (couple != nullptr) couple[0] = couple[1] = nullptr;
    return couple;
}

inline void FreeCouple(void** couple) noexcept
{
    // Gives back the block alone: the items must have been moved out or unset before.
    KyrVltMemoryManager::Free(KyrVltMemoryManager::Transitory, couple);
}

// A copy of item through the manager: its assignment over a cleared slot.
inline void* CopyOf(const KyrVltCollecManager& m, void* item)
{
    void* slot = nullptr;
    m.SetVect(&slot, &item, 1);
    return slot;
}

} // namespace

KyrVltBaseSet::KyrVltBaseSet(unsigned int sizeHint) : m_datas(0)
{
    // Up to two items need no table, so a smaller hint allocates nothing.
    if (sizeHint > 2) m_datas = reinterpret_cast<uintptr_t>(KyrVltBaseSetInternal::Create(sizeHint));
}

KyrVltBaseSet::~KyrVltBaseSet()
{
    // Without the manager nothing can be destroyed here: a set left full
    // keeps its items (leaked, never freed twice).
    VLTASSERT_TL(0 == m_datas, "NULL == m_datas", kLineDestructor);
}

int KyrVltBaseSet::MutateSet(const KyrVltCollecManager&)
{
    VLTASSERT_TL(0, "0", kLineMutateSet);
    return 0;
}

// --- insertion ------------------------------------------------------------------

void* KyrVltBaseSet::InsertItem(const KyrVltCollecManager& m, void* item, int replace, int noCompare)
{
    // Returns the equal item already present, or null when the item was added. Null also comes
    // back for a refused item or a failed allocation, so it does not prove an insertion.
    if (!VLTASSERT_TL(NULL != item, "NULL != new_item", kLineNewItem)) return nullptr;
    if (!VLTASSERT_TL(!IsTagged(item), "!DATA_IS_A_SINGLE(new_item)", kLineNewItemSingle)) return nullptr;
    if (!VLTASSERT_T(WidthOk(m), "iSizeOf == sizeof(void*)")) return nullptr;

    if (m_datas == 0) {
        void* copy = CopyOf(m, item);
        if (copy != nullptr) m_datas = reinterpret_cast<uintptr_t>(copy) | kSingleTag;
        return nullptr;
    }
    if (IsSingle()) {
        void* present = Single();
        // With noCompare the caller vouches that no equal item is present, and the search is
        // skipped.
        if (!noCompare && m.Compare(&present, &item) == 0) {
            if (replace) {
                void* slot = present;
                m.SetVect(&slot, &item, 1);
                // The assignment may have put another address in the slot, so the word is rebuilt;
                // a null result makes the set empty. The caller gets the address read before the
                // assignment, which the set may no longer hold.
                m_datas = slot != nullptr ? reinterpret_cast<uintptr_t>(slot) | kSingleTag : 0;
            }
            return present;
        }
        void** entry_tab = NewCouple();
        if (!VLTASSERT_TL(NULL != entry_tab, "NULL != entry_tab", kLineEntryTable)) return nullptr;
        // The present item changes place without a call to the manager, so its ownership simply
        // passes to the block. The word still holds it if the allocation above fails.
        entry_tab[0] = present;
        m.SetVect(&entry_tab[1], &item, 1);
        m_datas = reinterpret_cast<uintptr_t>(entry_tab) | kCoupleTag;
        return nullptr;
    }
    if (IsCouple()) {
        void** couple = Couple();
        int hole = -1;
        for (int i = 0; i < 2; ++i) {
            // A hole is only noted here, because an equal item may still sit in the other slot.
            // Holes come from RemoveItem, which keeps the block.
            if (couple[i] == nullptr) {
                if (hole < 0) hole = i;
                continue;
            }
            if (!noCompare && m.Compare(&couple[i], &item) == 0) {
                void* present = couple[i];
                if (replace) m.SetVect(&couple[i], &item, 1);
                return present;
            }
        }
        if (hole >= 0) {
            void** entry = &couple[hole];
            if (!VLTASSERT_TL(NULL == *entry, "NULL == entry", kLineEntry)) return nullptr;
            m.SetVect(entry, &item, 1);
            return nullptr;
        }
        // The third item: both present items move into a table as they are.
        KyrVltBaseSetInternal* table = KyrVltBaseSetInternal::Create(3, m.SizeOf());
        if (!VLTASSERT_TL(table != NULL, "m_datas != NULL", kLineDatas)) return nullptr;
        const KyrVltReallocateSetManager mover(m);
        for (int i = 0; i < 2; ++i) {
            void* test = table->Insert(mover, couple[i], 0, noCompare);
            VLTASSERT_TL(NULL == test, "NULL == test", kLineInsertTest);
        }
        // The items now belong to the table, so only their block goes. The untagged table address
        // then replaces it, and the new item is inserted by the common table path below.
        FreeCouple(couple);
        m_datas = reinterpret_cast<uintptr_t>(table);
    }
    KyrVltBaseSetInternal* table = WritableTable(m, Table()->Size() + 1);
    return table ? table->Insert(m, item, replace, noCompare) : nullptr;
}

int KyrVltBaseSet::InsertItems(const KyrVltCollecManager& m, KyrVltBaseIterVar iter)
{
    if (iter.IsEmpty()) return 0;
    const int count = iter.Size();
    if (count > 1) {
        const int64_t size = Size();
        const int64_t n = size + count;
        // Makes room ahead only when the new items at least match the present ones: 4 present and
        // 4 new give 8 >= 8 and reserve 8, while 3 new give 7 and do not. The sum is 64 bits wide
        // so that it cannot overflow before the clamp.
        if (n >= 2 * size && n >= 3) Reserve(m, n > UINT32_MAX ? UINT32_MAX : static_cast<unsigned int>(n));
    }
    int added = 0;
    // With replace off, an item equal to a present one leaves that one in place and is not
    // counted.
    for (void* item; (item = iter.nextItem()) != nullptr;)
        if (InsertItem(m, item, 0, 0) == nullptr) ++added;
    return added;
}

// --- lookup ---------------------------------------------------------------------

void* KyrVltBaseSet::LocateSmall(const KyrVltCollecManager& m, const void* item) const
{
    // Serves the empty, single and couple forms; a table must not come here, as whatever is not a
    // single is read as two slots.
    if (m_datas == 0) return nullptr;
    if (!VLTASSERT_T(WidthOk(m), "iSizeOf == sizeof(void*)")) return nullptr;
    if (IsSingle()) {
        void* present = Single();
        return m.Compare(&present, &item) == 0 ? present : nullptr;
    }
    void* const* couple = Couple();
    for (int i = 0; i < 2; ++i)
        if (couple[i] != nullptr && m.Compare(&couple[i], &item) == 0) return couple[i];
    return nullptr;
}

void* KyrVltBaseSet::LocateItemForWrite(const KyrVltCollecManager& m, const void* item)
{
    // The copy comes before the lookup, so that the item handed out is this set's own and not one
    // that other sets still share. It is made even if the item then proves absent; a failed copy
    // gives null. Small forms are not shared and need no such step.
    if (IsTable() && !Table()->Mutable() && Unshare(m, Table()->BucketCount()) == nullptr) return nullptr;
    return LocateItem(m, item);
}

void* KyrVltBaseSet::NextInBucket(unsigned int hash, int& cursor) const
{
    if (m_datas == 0) return nullptr;
    // Small forms have no buckets: their items are offered whatever the hash, so the caller must
    // check it. The cursor starts at 0 and carries the position between calls.
    if (IsSingle()) {
        void* single = Single();
        return KyrVltBaseSetInternal::NextOfRun(&single, 1, cursor);
    }
    if (IsCouple()) return KyrVltBaseSetInternal::NextOfRun(Couple(), 2, cursor);
    return Table()->NextInBucket(hash, cursor);
}

KyrVltBaseIter* KyrVltBaseSet::LocateByHashKey(const KyrVltCollecManager& m, unsigned int hash) const
{
    if (m_datas == 0) return nullptr;
    if (!VLTASSERT_T(WidthOk(m), "iSizeOf == sizeof(void*)")) return nullptr;
    void* first = nullptr;
    KyrVltBaseTuple* tuple = nullptr;
    int cursor = 0;
    for (void* item; (item = NextInBucket(hash, cursor)) != nullptr;) {
        // A bucket, or a small form, can also yield items with other hashes.
        if (m.Hash(&item) != hash) continue;
        if (first == nullptr) {
            // The first match is held back, so that a tuple is built only once a second one turns
            // up. Matches a, b, c give a alone, then the tuple (a, b), then (a, b, c).
            first = item;
            continue;
        }
        if (tuple == nullptr) {
            tuple = KyrVltBaseTuple::_Create(0, 2, m);
            if (tuple == nullptr) return nullptr;
            tuple = tuple->_QuickAppend(&first, 0, m);
            if (tuple == nullptr) return nullptr;
        }
        tuple = tuple->_QuickAppend(&item, 0, m);
        if (tuple == nullptr) return nullptr;
    }
    if (first == nullptr) return nullptr;
    if (tuple == nullptr) return KyrVltBaseIter::SingleItemIter(first, m);
    KyrVltBaseIter* iter = KyrVltBaseIter::TuplePointerIter(tuple, m);
    // This function's own reference is dropped only after the iterator has been made on the tuple.
    tuple->_DecrementCRef(m);
    return iter;
}

KyrVltBaseIter* KyrVltBaseSet::Iterator(const KyrVltCollecManager& m) const
{
    // An empty word gives null, yet a couple whose items were both removed still has its block and
    // gets an iterator.
    if (m_datas == 0) return nullptr;
    if (!VLTASSERT_T(WidthOk(m), "iSizeOf == sizeof(void*)")) return nullptr;
    if (IsSingle()) return KyrVltBaseIter::SingleItemIter(Single(), m);
    if (IsCouple()) return KyrVltBaseIter::CoupleItemIter(Couple(), m);
    return Table()->Iterator(m);
}

int KyrVltBaseSet::IsEqual(const KyrVltBaseSet& other, const KyrVltCollecManager& m,
                           ValueCompare valueCompare) const
{
    // With equal sizes and no duplicates, finding each item of this set in the other is enough;
    // the reverse search is not needed. The forms may differ: a couple with one hole can equal a
    // single.
    if (Size() != other.Size()) return 0;
    auto matches = [&](void* item) {
        void* found = other.LocateItem(m, item);
        return found != nullptr && (valueCompare == nullptr || valueCompare(m, item, found) == 0);
    };
    if (m_datas == 0) return 1;
    if (IsSingle()) return matches(Single()) ? 1 : 0;
    if (IsCouple()) {
        for (int i = 0; i < 2; ++i)
            if (Couple()[i] != nullptr && !matches(Couple()[i])) return 0;
        return 1;
    }
    unsigned int bucket = 0, index = 0;
    for (void* item; (item = Table()->NextItem(bucket, index)) != nullptr;)
        if (!matches(item)) return 0;
    return 1;
}

// --- removal --------------------------------------------------------------------

void* KyrVltBaseSet::RemoveItem(const KyrVltCollecManager& m, void* id)
{
    if (!VLTASSERT_TL(!IsTagged(id), "!DATA_IS_A_SINGLE(id)", kLineRemoveSingle)) return nullptr;
    if (m_datas == 0) return nullptr;
    if (!VLTASSERT_T(WidthOk(m), "iSizeOf == sizeof(void*)")) return nullptr;
    if (IsSingle()) {
        void* present = Single();
        if (m.Compare(&present, &id) != 0) return nullptr;
        // Saved first, because UnsetVect works on the slot. The manager may have released the item
        // by the time the caller sees the address, so take it as a sign of success rather than as
        // an object to use.
        void* removed = present;
        m.UnsetVect(&present, 1);
        m_datas = 0;
        return removed;
    }
    if (IsCouple()) {
        void** couple = Couple();
        for (int i = 0; i < 2; ++i) {
            if (couple[i] == nullptr || m.Compare(&couple[i], &id) != 0) continue;
            void* removed = couple[i];
            m.UnsetVect(&couple[i], 1);
            couple[i] = nullptr;
            // The remaining item moves to the front: holes stay at the end.
            if (i == 0) std::swap(couple[0], couple[1]);
            // The block stays even when empty: removing a from (a, b) leaves (b, null), and
            // removing b then leaves two holes that later insertions fill.
            return removed;
        }
        return nullptr;
    }
    // The table must be this set's own before it changes, or the removal would show in the sets
    // sharing it.
    KyrVltBaseSetInternal* table = WritableTable(m, Table()->Size());
    return table ? table->Remove(m, id) : nullptr;
}

void KyrVltBaseSet::RemoveAll(const KyrVltCollecManager& m)
{
    if (m_datas == 0) return;
    if (!VLTASSERT_T(WidthOk(m), "iSizeOf == sizeof(void*)")) return;
    if (IsSingle()) {
        void* present = Single();
        m.UnsetVect(&present, 1);
    } else if (IsCouple()) {
        void** couple = Couple();
        // Both slots are passed, holes included, so the manager must accept a null slot.
        m.UnsetVect(couple, 2);
        FreeCouple(couple);
    } else {
        // Gives up this set's hold on the table; other sets sharing it keep their items.
        Table()->ReleaseWith(m);
    }
    m_datas = 0;
}

// --- sizing and copies ----------------------------------------------------------

void KyrVltBaseSet::Reserve(const KyrVltCollecManager& m, unsigned int n)
{
    if (n <= 2) return;
    if (!VLTASSERT_T(WidthOk(m), "iSizeOf == sizeof(void*)")) return;
    if (m_datas == 0) {
        m_datas = reinterpret_cast<uintptr_t>(KyrVltBaseSetInternal::Create(n, m.SizeOf()));
        return;
    }
    // A single or couple is left as it is, and moves to a table at its third item.
    if (!IsTable() || Table()->BucketCount() >= n) return;
    KyrVltBaseSetInternal* table = WritableTable(m, n);
    // Tested again because a table just copied for this write may already have been created with n
    // in mind.
    if (table != nullptr && table->BucketCount() < n) table->Rehash(m, n);
}

// Gives this set a table of its own and returns it, or null on failure with the word unchanged.
// The set must be in table form. Items are copied through the manager, so addresses obtained
// earlier may not be those in the new table.
KyrVltBaseSetInternal* KyrVltBaseSet::Unshare(const KyrVltCollecManager& m, unsigned int hint)
{
    KyrVltBaseSetInternal* src = Table();
    // The other holders may have let go since the caller looked (on other
    // threads): the table is then this set's own and needs no copy.
    if (src->Mutable()) return src;
    KyrVltBaseSetInternal* copy = KyrVltBaseSetInternal::Create(hint, m.SizeOf());
    if (copy == nullptr) return nullptr;
    unsigned int bucket = 0, index = 0;
    for (void* item; (item = src->NextItem(bucket, index)) != nullptr;) {
        // Comparison is off because the items of one table are already distinct.
        void* ret = copy->Insert(m, item, 0, 1);
        VLTASSERT_TL(ret == NULL, "ret == NULL", kLineUnshare);
    }
    // A copy that could not take every item is dropped: the set keeps
    // sharing the table, and the write that wanted the copy fails.
    if (copy->Size() != src->Size()) {
        copy->ReleaseWith(m);
        return nullptr;
    }
    m_datas = reinterpret_cast<uintptr_t>(copy);
    // Should the other holders have let go meanwhile, this clears the old table.
    src->ReleaseWith(m);
    return copy;
}

// Returns 1 when nothing was shared on entry, which includes the small forms, and 0 when the table
// was.
int KyrVltBaseSet::Isolate(const KyrVltCollecManager& m)
{
    if (!IsTable() || Table()->Mutable()) return 1;
    Unshare(m, Table()->BucketCount());
    return 0;
}

void KyrVltBaseSet::CopySet(const KyrVltCollecManager& m, const KyrVltBaseSet& other)
{
    // The same set, or the same content (one table, or one item): nothing to do,
    // and emptying first would destroy what is to be copied.
    if (&other == this || other.m_datas == m_datas) return;
    // The old content goes first, so an allocation that fails further down leaves this set empty.
    RemoveAll(m);
    if (other.m_datas == 0) return;
    if (!VLTASSERT_T(WidthOk(m), "iSizeOf == sizeof(void*)")) return;
    if (other.IsSingle()) {
        void* copy = CopyOf(m, other.Single());
        if (copy != nullptr) m_datas = reinterpret_cast<uintptr_t>(copy) | kSingleTag;
    } else if (other.IsCouple()) {
        void** new_couple = NewCouple();
        if (!VLTASSERT_TL(NULL != new_couple, "NULL != new_couple", kLineCopySet)) return;
        m.SetVect(new_couple, other.Couple(), 2);
        m_datas = reinterpret_cast<uintptr_t>(new_couple) | kCoupleTag;
    } else {
        // Only the table form is shared, which makes copying it independent of its size; the small
        // forms above are copied item by item.
        other.Table()->Share();
        m_datas = other.m_datas;
    }
}

void KyrVltBaseSet::CopyIter(const KyrVltCollecManager& m, KyrVltBaseIterVar iter)
{
    // Runs before the iterator is read, so the iterator must not draw on this set's own items.
    RemoveAll(m);
    if (iter.IsEmpty()) return;
    const int count = iter.Size();
    // On the now empty set this creates the table at once, skipping the single and couple steps.
    if (count > 2) Reserve(m, static_cast<unsigned int>(count));
    for (void* item; (item = iter.nextItem()) != nullptr;)
        InsertItem(m, item, 0, 0);
}
