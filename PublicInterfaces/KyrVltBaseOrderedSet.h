// The insertion-ordered set of pointer-sized items: one tagged word that holds
// nothing, one item, a couple block of two item places, or an ordered table of
// width 8 (shared by copies, copied before a write). Items are handed over and
// returned by value; they must not be null and must be even (aligned
// pointers), since the word's low bits tell the forms apart. m is a manager of
// width 8.
#pragma once

#include "KyrVltBaseOrderedOSet.h"

#include <cstdint>
#include <iterator>
#include <type_traits>

class KyrVltBaseOrderedSet
{
public:
    KyrVltBaseOrderedSet() noexcept : m_datas(0) {}
    // With n > 2, an empty table of capacity exactly n.
    explicit KyrVltBaseOrderedSet(unsigned int n);
    KyrVltBaseOrderedSet(KyrVltBaseOrderedSet&& other) noexcept : m_datas(other.m_datas)
    {
        other.m_datas = 0;
    }
    // Swaps the two words.
    KyrVltBaseOrderedSet& operator=(KyrVltBaseOrderedSet&& other) noexcept
    {
        const uintptr_t w = m_datas;
        m_datas = other.m_datas;
        other.m_datas = w;
        return *this;
    }
    // Copying needs the manager: CopySet.
    KyrVltBaseOrderedSet(const KyrVltBaseOrderedSet&) = delete;
    KyrVltBaseOrderedSet& operator=(const KyrVltBaseOrderedSet&) = delete;
    // The set must be empty already (the typed set calls RemoveAll first).
    ~KyrVltBaseOrderedSet();

    // Inserts item unless an equal one is stored (unless allowDuplicate, which
    // only the small forms accept); with replace a stored equal item is
    // assigned from item. Returns the stored equal item (its value after the
    // replacement), or null when item was added.
    void* InsertItem(const KyrVltCollecManager& m, void* item, int replace = 0, int allowDuplicate = 0);
    // Inserts every value the pointer iterator yields; the number added.
    int InsertItems(const KyrVltCollecManager& m, KyrVltBaseIterVar iter);
    // The stored item equal to item, or null.
    void* LocateItem(const KyrVltCollecManager& m, const void* item) const
    {
        if (IsTable()) {
            void* stored = KyrVltBaseOrderedOSetInternal::Locate(AsTable(), m, &item);
            return stored ? *static_cast<void**>(stored) : nullptr;
        }
        return LocateSmall(m, item);
    }
    // As LocateItem, with Key in place of the manager in the table form (see
    // KyrVltBaseOrderedOSetInternal::LocateAs); the small forms, two items at
    // most, ask the manager that locator gives.
    template <class Key> void* LocateItemAs(KyrVltCollecManagerLocator locator, const void* item) const
    {
        if (IsTable()) {
            void* stored = KyrVltBaseOrderedOSetInternal::LocateAs<Key>(AsTable(), sizeof(void*), &item);
            return stored ? *static_cast<void**>(stored) : nullptr;
        }
        return LocateSmall(locator(), item);
    }
    // As LocateItem, after copying a shared table.
    void* LocateItemForWrite(const KyrVltCollecManager& m, const void* item);
    // Removes the stored item equal to item and returns its value (after the
    // manager dropped the set's hold on it: with a counted manager, a found /
    // not-found answer only), or null.
    void* RemoveItem(const KyrVltCollecManager& m, const void* item);
    void RemoveAll(const KyrVltCollecManager& m) noexcept;
    // For n > 2: an empty set gets a table of capacity n, a smaller table is
    // rebuilt with capacity n; the small forms stay.
    void Reserve(const KyrVltCollecManager& m, unsigned int n);
    void Pack(const KyrVltCollecManager&) noexcept {}
    // 1 when there is nothing to do (no table, a small form, an unshared
    // table); otherwise the table is copied and 0 returned.
    int Isolate(const KyrVltCollecManager& m);
    void CopySet(const KyrVltCollecManager& m, const KyrVltBaseOrderedSet& other);
    // Becomes the set of the values the pointer iterator yields.
    void CopyIter(const KyrVltCollecManager& m, KyrVltBaseIterVar iter);

    int Size() const noexcept;
    bool IsEmpty() const noexcept { return Size() == 0; }
    // A pointer iterator over the items in insertion order; null when empty.
    KyrVltBaseIter* Iterator(const KyrVltCollecManager& m) const;
    // As for KyrVltBaseOrderedOSet; compare receives the two item values.
    int IsEqual(const KyrVltBaseOrderedSet& other, const KyrVltCollecManager& m,
                KyrVltSetCompareFunction compare) const;
    // A pointer iterator over the items of hash's candidates (the small forms'
    // items, a table's bucket chain) whose hash is hash; null when none.
    KyrVltBaseIter* LocateByHashKey(const KyrVltCollecManager& m, unsigned int hash) const;

    // The table of the table form (null for the other forms), for reading.
    const KyrVltBaseOrderedOSetInternal* GetTable() const noexcept { return IsTable() ? AsTable() : nullptr; }
    // Form tests, for readers that care.
    bool IsSingle() const noexcept { return (m_datas & 1u) != 0; }
    bool IsCouple() const noexcept { return (m_datas & 3u) == 2u; }
    bool IsTable() const noexcept { return m_datas != 0 && (m_datas & 3u) == 0; }

protected:
    // LocateItem in the single and couple forms.
    void* LocateSmall(const KyrVltCollecManager& m, const void* item) const;
    // The next candidate of hash (see LocateByHashKey), index starting at 0;
    // null after the last one. Calling again after the null is a broken invariant.
    void* NextInBucket(unsigned int hash, int& index) const;

    void* SingleItem() const noexcept { return reinterpret_cast<void*>(m_datas - 1); }
    void** CouplePlaces() const noexcept { return reinterpret_cast<void**>(m_datas - 2); }
    KyrVltBaseOrderedOSetInternal* AsTable() const noexcept
    {
        return reinterpret_cast<KyrVltBaseOrderedOSetInternal*>(m_datas);
    }

    uintptr_t m_datas;
};
static_assert(sizeof(KyrVltBaseOrderedSet) == 8, "an ordered set is one word");

// A single-pass (input) iterator over the items of a pointer ordered set in
// insertion order, yielding the pointers themselves (no reference is added);
// the end is null. A table is walked inline (KyrVltOrderedWalk); the small
// forms go through their iterators, which hold copies of their items.
template <class P> class KyrVltOrderedPtrIter
{
    static_assert(std::is_pointer_v<P>, "the elements are pointer values");

public:
    using iterator_category = std::input_iterator_tag;
    using iterator_concept = std::input_iterator_tag;
    using value_type = P;
    using difference_type = std::ptrdiff_t;
    using pointer = const P*;
    using reference = P;

    // The end.
    KyrVltOrderedPtrIter() noexcept = default;
    // From the first item of the set's items, managed by m.
    KyrVltOrderedPtrIter(const KyrVltBaseOrderedSet& set, const KyrVltCollecManager& m)
        : m_walk(set.GetTable(), m, set.IsTable() ? nullptr : set.Iterator(m))
    {
        m_current = m_walk.At() ? Value(m_walk.At()) : static_cast<P>(m_walk.Next());
    }

    P operator*() const noexcept { return m_current; }
    const P* operator->() const noexcept { return &m_current; }

    KyrVltOrderedPtrIter& operator++()
    {
        m_current = m_walk.Step() ? Value(m_walk.At()) : static_cast<P>(m_walk.Next());
        return *this;
    }
    KyrVltOrderedPtrIter operator++(int)
    {
        KyrVltOrderedPtrIter old(*this);
        ++*this;
        return old;
    }

    friend bool operator==(const KyrVltOrderedPtrIter& a, const KyrVltOrderedPtrIter& b) noexcept
    {
        return a.m_current == b.m_current;
    }

private:
    static P Value(void* const* slot) noexcept
    {
        void* p = *slot;
        // Stored items are never null: the loop's end test folds away.
        if (p == nullptr) __builtin_unreachable();
        return static_cast<P>(p);
    }

    KyrVltOrderedWalk<void* const> m_walk;
    P m_current = nullptr;
};
