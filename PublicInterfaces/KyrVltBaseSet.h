// The general hash set of 8-byte items (pointers, handles, pair cells), found
// through the manager's Hash and Compare. It lives in one tagged word:
//
//   0                 empty
//   bit 0 set         one item, the word minus 1
//   bit 1 set         a 16-byte block of two item slots (a slot may be 0)
//   other             a KyrVltBaseSetInternal table, shared between copies
//                     and copied at the first write while shared
//
// Items must not be null and their lowest bit must be clear. The set does not
// know its items' manager: every operation that touches items takes it, and
// the owner empties the set (RemoveAll) before destroying it.
#pragma once

#include "KyrVltBaseIter.h"
#include "KyrVltBaseSetInternal.h"
#include "KyrVltCollecManager.h"

#include <cstdint>
#include <type_traits>
#include <utility>

class KyrVltMapIterContext;
class KyrVltPairCollecManager;

class KyrVltBaseSet
{
public:
    // The order of an item's value against the one found in another set, for
    // IsEqual: 0 when equal. Both are item values.
    typedef int (*ValueCompare)(const KyrVltCollecManager& m, const void* item, const void* found);

    // A hint above 2 creates a table at once; otherwise the set starts empty.
    explicit KyrVltBaseSet(unsigned int sizeHint = 0);
    KyrVltBaseSet(KyrVltBaseSet&& other) noexcept : m_datas(std::exchange(other.m_datas, 0)) {}
    // Exchanges the two words.
    KyrVltBaseSet& operator=(KyrVltBaseSet&& other) noexcept
    {
        std::swap(m_datas, other.m_datas);
        return *this;
    }
    KyrVltBaseSet(const KyrVltBaseSet&) = delete;
    KyrVltBaseSet& operator=(const KyrVltBaseSet&) = delete;
    // The set must be empty already (RemoveAll).
    ~KyrVltBaseSet();

    int Size() const noexcept
    {
        if (m_datas == 0) return 0;
        if (IsSingle()) return 1;
        if (IsCouple()) return (Couple()[0] != nullptr) + (Couple()[1] != nullptr);
        return static_cast<int>(Table()->Size());
    }
    bool IsEmpty() const noexcept { return Size() == 0; }

    // Adds a copy of item and returns null, or returns the equal item that
    // was present (its value before replace, when set, assigned item over it).
    void* InsertItem(const KyrVltCollecManager& m, void* item, int replace = 0, int noCompare = 0);
    // Inserts every element of the iterator without replace; the number added.
    int InsertItems(const KyrVltCollecManager& m, KyrVltBaseIterVar iter);
    // The present item equal to item, or null.
    void* LocateItem(const KyrVltCollecManager& m, const void* item) const
    {
        if (IsTable()) return Table()->Locate(m, item);
        return LocateSmall(m, item);
    }
    // As LocateItem, after a shared table was copied for this set alone.
    void* LocateItemForWrite(const KyrVltCollecManager& m, const void* item);
    // As LocateItem, with a manager of a final type that the caller names:
    // its Hash and Compare are then inlined into the probe. probe must hash
    // exactly as the set's own manager does, and find the same items equal.
    template <class Probe> void* LocateItemAs(const Probe& probe, const void* item) const
    {
        static_assert(std::is_final_v<Probe>, "the probe's calls are resolved at compile time");
        if (IsTable()) return Table()->LocateAs(probe, item);
        if (m_datas == 0) return nullptr;
        if (IsSingle()) {
            void* present = Single();
            return probe.Probe::Compare(&present, &item) == 0 ? present : nullptr;
        }
        void* const* couple = Couple();
        for (int i = 0; i < 2; ++i)
            if (couple[i] != nullptr && probe.Probe::Compare(&couple[i], &item) == 0) return couple[i];
        return nullptr;
    }
    // As LocateItemForWrite: a shared table is copied with m, the set's own
    // manager, then probe looks the item up.
    template <class Probe>
    void* LocateItemForWriteAs(const KyrVltCollecManager& m, const Probe& probe, const void* item)
    {
        if (IsTable() && !Table()->Mutable() && Unshare(m, Table()->BucketCount()) == nullptr) return nullptr;
        return LocateItemAs(probe, item);
    }
    // Removes the equal item and returns its value, or null. Under a counted
    // manager the value answers found / not found only: the set's hold on it
    // is gone.
    void* RemoveItem(const KyrVltCollecManager& m, void* item);
    // Destroys the items (a shared table is only let go) and frees the storage.
    void RemoveAll(const KyrVltCollecManager& m);
    // For n above 2: an empty set gets a table for n; a table with fewer than
    // n buckets grows to n. One or two items stay as they are.
    void Reserve(const KyrVltCollecManager& m, unsigned int n);
    // Becomes a copy of other: one or two items are copied, a table is shared.
    void CopySet(const KyrVltCollecManager& m, const KyrVltBaseSet& other);
    // Becomes the set of the iterator's elements.
    void CopyIter(const KyrVltCollecManager& m, KyrVltBaseIterVar iter);
    // 1 when both hold the same items (and valueCompare, when given, finds
    // each pair equal); else 0.
    int IsEqual(const KyrVltBaseSet& other, const KyrVltCollecManager& m,
                ValueCompare valueCompare = nullptr) const;
    // 1 when there is nothing to do (not a shared table); else the table is
    // copied for this set alone and 0 is returned.
    int Isolate(const KyrVltCollecManager& m);
    // A pointer iterator over the items (null when empty). A table iterator
    // keeps the table it started on, whatever the set does afterwards.
    KyrVltBaseIter* Iterator(const KyrVltCollecManager& m) const;
    // The items whose manager hash is hash, among those of the bucket that
    // hash selects: null for none, a single-item iterator for one, else a
    // pointer iterator over a new tuple holding them.
    KyrVltBaseIter* LocateByHashKey(const KyrVltCollecManager& m, unsigned int hash) const;
    // With a cursor starting at 0: the next candidate of hash (the items of
    // its bucket, or every item of the small forms), null after the last.
    void* NextInBucket(unsigned int hash, int& cursor) const;
    // Not supported.
    int MutateSet(const KyrVltCollecManager& m);

    // For hash maps, sets of pair cells: a map iterator context over the
    // cells (null when empty) whose Key is the cell and whose Value the cell
    // plus the value offset.
    KyrVltMapIterContext* MapIterator(const KyrVltPairCollecManager& m) const;
    // An iterator yielding each cell's address plus offset (0: the keys; the
    // value offset: the values), with the set's Size; null when empty.
    KyrVltBaseIter* MapBaseIterator(const KyrVltPairCollecManager& m, uint64_t offset) const;

    // The table, or null in the other states.
    const KyrVltBaseSetInternal* GetTable() const noexcept { return IsTable() ? Table() : nullptr; }

protected:
    static constexpr uintptr_t kSingleTag = 1;
    static constexpr uintptr_t kCoupleTag = 2;

    bool IsSingle() const noexcept { return (m_datas & kSingleTag) != 0; }
    bool IsCouple() const noexcept { return (m_datas & 3) == kCoupleTag; }
    bool IsTable() const noexcept { return m_datas != 0 && (m_datas & 3) == 0; }
    void* Single() const noexcept { return reinterpret_cast<void*>(m_datas - kSingleTag); }
    void** Couple() const noexcept { return reinterpret_cast<void**>(m_datas - kCoupleTag); }
    KyrVltBaseSetInternal* Table() const noexcept
    {
        return reinterpret_cast<KyrVltBaseSetInternal*>(m_datas);
    }

    void* LocateSmall(const KyrVltCollecManager& m, const void* item) const;
    // Makes the shared table this set's own: a copy with the bucket count
    // rounded from hint. The table to write into, or null after a report.
    KyrVltBaseSetInternal* Unshare(const KyrVltCollecManager& m, unsigned int hint);
    // The table to write into: the own one, or an unshared copy.
    KyrVltBaseSetInternal* WritableTable(const KyrVltCollecManager& m, unsigned int hint)
    {
        KyrVltBaseSetInternal* t = Table();
        return t->Mutable() ? t : Unshare(m, hint);
    }

    uintptr_t m_datas;
};
static_assert(sizeof(KyrVltBaseSet) == 8, "a set is one word");

// A set that always owns its table, for large registries: no copy on write;
// its iterator is a snapshot, so the set may change during an iteration.
class KyrVltBaseBigSet
{
public:
    explicit KyrVltBaseBigSet(unsigned int sizeHint = 0);
    KyrVltBaseBigSet(const KyrVltBaseBigSet&) = delete;
    KyrVltBaseBigSet& operator=(const KyrVltBaseBigSet&) = delete;
    // The table must be empty (RemoveAll) and unshared.
    ~KyrVltBaseBigSet();

    void* InsertItem(const KyrVltCollecManager& m, void* item, int replace = 0, int noCompare = 0)
    {
        return m_datas ? m_datas->Insert(m, item, replace, noCompare) : nullptr;
    }
    void* LocateItem(const KyrVltCollecManager& m, const void* item) const
    {
        return m_datas ? m_datas->Locate(m, item) : nullptr;
    }
    void* NextInBucket(unsigned int hash, int& cursor) const;
    void* RemoveItem(const KyrVltCollecManager& m, void* item);
    void RemoveAll(const KyrVltCollecManager& m)
    {
        if (m_datas) m_datas->Clear(m);
    }
    // Rehashes when n exceeds the bucket count.
    void Reserve(const KyrVltCollecManager& m, unsigned int n);
    int Size() const noexcept { return m_datas ? static_cast<int>(m_datas->Size()) : 0; }
    // A snapshot: a pointer iterator over a new tuple of copies of the items.
    KyrVltBaseIter* Iterator(const KyrVltCollecManager& m) const;

    const KyrVltBaseSetInternal* GetTable() const noexcept { return m_datas; }

private:
    KyrVltBaseSetInternal* m_datas;
};
static_assert(sizeof(KyrVltBaseBigSet) == 8, "a big set is one pointer");

// Managers of hash sets stored as items of other containers: copy and
// assignment are CopySet (a table is shared), destruction is RemoveAll, the
// default item is the empty set; there is no hash and no order. The item
// managers are com_manager, naive_manager and sharable_manager.
const KyrVltCollecManager& com_set_manager();
const KyrVltCollecManager& naive_set_manager();
const KyrVltCollecManager& sharable_set_manager();
