// The untyped array engine: items of any type in one shared tuple, addressed
// from 1. The array does not know its item type: every operation that may
// create, copy, destroy or compare items takes the manager locator last.
#pragma once

#include "KyrVltBaseIter.h"
#include "KyrVltBaseTuple.h"
#include "KyrVltCollecManager.h"

class KyrVltBaseArray
{
public:
    // Holds the shared empty tuple.
    KyrVltBaseArray() noexcept : m_tuple(EmptyTuple()) {}
    // n default items.
    KyrVltBaseArray(int n, KyrVltCollecManagerLocator loc);
    // Takes the other's tuple; the other holds the shared empty tuple.
    KyrVltBaseArray(KyrVltBaseArray&& other) noexcept : m_tuple(other.m_tuple)
    {
        other.m_tuple = EmptyTuple();
    }
    KyrVltBaseArray(const KyrVltBaseArray&) = delete;
    KyrVltBaseArray& operator=(const KyrVltBaseArray&) = delete;
    // The array must be dead (Die) already.
    ~KyrVltBaseArray();

    // Releases the tuple; the array is then dead, ready for destruction.
    void Die(KyrVltCollecManagerLocator loc);

    int Size() const noexcept { return m_tuple->Size(); }
    // The first item, for reading.
    const void* GetArray() const noexcept { return m_tuple->_GetArray(); }
    // The first item, for writing (the tuple is made unshared first).
    void* GetArrayW(KyrVltCollecManagerLocator loc)
    {
        Hold(m_tuple->_Mutate(0, loc()));
        return m_tuple->_GetArray();
    }
    // Item i (1 to size), for reading; an index out of range is reported and
    // yields null.
    const void* GetR(int i) const
    {
        const void* p = m_tuple->_GetPtr(KyrVltZeroBased(i));
        return p ? p : m_tuple->_Get(KyrVltZeroBased(i));
    }
    // Item i, for writing (the tuple is made unshared first); null after a report.
    void* GetW(int i, KyrVltCollecManagerLocator loc);
    // Assigns item i; an index out of range is reported and nothing is written.
    void Set(int i, const void* item, KyrVltCollecManagerLocator loc)
    {
        Hold(m_tuple->_Set(KyrVltZeroBased(i), item, 1, loc()));
    }
    // Inserts before item i (size + 1 appends).
    void Insert(int i, const void* item, KyrVltCollecManagerLocator loc)
    {
        Hold(m_tuple->_Insert(KyrVltZeroBased(i), item, 1, loc(), 0));
    }
    void Append(const void* item, KyrVltCollecManagerLocator loc) { QuickAppend(item, 0, loc); }
    // A new block gets room for at least hint items.
    void QuickAppend(const void* item, int hint, KyrVltCollecManagerLocator loc)
    {
        Hold(m_tuple->_QuickAppend(item, hint, loc()));
    }
    // The other's items at the end (an empty array shares the other's tuple).
    void Append(const KyrVltBaseArray& other, KyrVltCollecManagerLocator loc)
    {
        Hold(m_tuple->_Append(other.m_tuple, loc()));
    }
    // Every item address the iterator yields, at the end.
    void Append(KyrVltBaseIterVar iter, KyrVltCollecManagerLocator loc);
    // Shares the other's tuple.
    void Copy(const KyrVltBaseArray& other, KyrVltCollecManagerLocator loc);
    // Exactly the item addresses the iterator yields (a null iterator empties).
    void Copy(KyrVltBaseIterVar iter, KyrVltCollecManagerLocator loc);
    // Exactly the pointer values the iterator yields (8-byte items).
    void FromPointerIterator(KyrVltBaseIterVar iter, KyrVltCollecManagerLocator loc);
    // Exactly copies of the n items (which may lie in this array).
    void BuildFromCArray(const void* items, int n, KyrVltCollecManagerLocator loc);
    // Shares the tuple, which must not be null.
    void BuildFromTuple(const KyrVltBaseTuple* tuple, KyrVltCollecManagerLocator loc);
    KyrVltBaseTuple* GetTuple() const noexcept { return m_tuple; }

    // The index (from 1) of the first equal item, 0 when absent.
    int Locate(const void* item, KyrVltCollecManagerLocator loc) const
    {
        return m_tuple->_Locate(item, loc()) + 1;
    }
    int Compare(const KyrVltBaseArray& other, KyrVltCollecManagerLocator loc) const
    {
        return m_tuple->_Compare(other.m_tuple, loc());
    }

    void Remove(int i, bool keepRoom, KyrVltCollecManagerLocator loc)
    {
        Hold(m_tuple->_Remove(KyrVltZeroBased(i), 1, keepRoom, loc()));
    }
    void RemoveAll(bool keepRoom, KyrVltCollecManagerLocator loc)
    {
        Hold(m_tuple->_RemoveAll(keepRoom, loc()));
    }
    // Removes every item equal to item.
    void RemoveValue(const void* item, KyrVltCollecManagerLocator loc)
    {
        Hold(m_tuple->_RemoveValue(item, loc()));
    }
    void Reserve(int n, KyrVltCollecManagerLocator loc) { Hold(m_tuple->_Reserve(n, loc())); }
    void Resize(int n, KyrVltCollecManagerLocator loc) { Hold(m_tuple->_Resize(n, loc())); }
    void Reverse(KyrVltCollecManagerLocator loc) { Hold(m_tuple->_Reverse(loc())); }
    // Sorts with a compare of two item addresses (the manager's order when null).
    void Sort(KyrVltItemCompareFunction compare, KyrVltCollecManagerLocator loc)
    {
        Hold(m_tuple->_Sort(compare, nullptr, nullptr, loc()));
    }
    void Sort(void* context, KyrVltCompareFunction contextCompare, KyrVltCollecManagerLocator loc)
    {
        Hold(m_tuple->_Sort(nullptr, context, contextCompare, loc()));
    }
    void Swap(int i, int j, KyrVltCollecManagerLocator loc)
    {
        Hold(m_tuple->_Swap(KyrVltZeroBased(i), KyrVltZeroBased(j), loc()));
    }

    // An item iterator over the current items (null when empty); later changes
    // of the array copy on write and leave it alone.
    KyrVltBaseIter* Iterator(KyrVltCollecManagerLocator loc) const
    {
        return KyrVltBaseIter::TupleItemIter(m_tuple, loc());
    }
    // A pointer iterator over the items (8-byte pointers); null when empty.
    KyrVltBaseIter* ToPointerIterator(KyrVltCollecManagerLocator loc) const
    {
        return KyrVltBaseIter::TuplePointerIter(m_tuple, loc());
    }
    // Not supported: reported, answers 0.
    int Isolate(KyrVltCollecManagerLocator loc);

protected:
    // The shared empty tuple, out of line: code inlined at a call site then
    // never sees the 8-byte static behind it (and the compiler no longer warns
    // about the large-header branch it cannot take).
    static KyrVltBaseTuple* EmptyTuple() noexcept;
    // Stores the tuple an operation returned (the old pointer is gone).
    void Hold(KyrVltBaseTuple* tuple) noexcept { m_tuple = tuple; }

    KyrVltBaseTuple* m_tuple;
};
static_assert(sizeof(KyrVltBaseArray) == 8, "an array is one tuple pointer");
