// The untyped vector of counted interface pointers, indices from 0. One word:
// 0 is empty; an odd word is a single item (the pointer with the low bit set,
// so 1 is a single null); an even word is a tuple of pointers counted by
// com_manager. A vector of one pointer costs no allocation.
#pragma once

#include "KyrBaseUnknown.h"
#include "KyrVltBaseIter.h"
#include "KyrVltBaseTuple.h"
#include "KyrVltCollecManager.h"

#include <cstdint>

// Order of two stored pointers (not of their addresses).
typedef int (*KyrVltPtrCompareFunction)(IUnknown* a, IUnknown* b);

class KyrVltBaseVector
{
public:
    KyrVltBaseVector() noexcept : val(0) {}
    // Shares the other's content.
    KyrVltBaseVector(const KyrVltBaseVector& other) noexcept : val(0) { SetVector(other); }
    KyrVltBaseVector(KyrVltBaseVector&& other) noexcept : val(other.val) { other.val = 0; }
    KyrVltBaseVector& operator=(const KyrVltBaseVector& other) noexcept
    {
        SetVector(other);
        return *this;
    }
    KyrVltBaseVector& operator=(KyrVltBaseVector&& other) noexcept
    {
        if (this != &other) {
            uintptr_t word = other.val;
            other.val = 0;
            ReleaseWord(val);
            val = word;
        }
        return *this;
    }
    ~KyrVltBaseVector() { RemoveAll(); }

    int Size() const noexcept { return val == 0 ? 0 : IsSingle() ? 1 : AsTuple()->Size(); }

    // The pointer at i; an index out of range is reported and yields null.
    IUnknown* _GetItem(int i) const
    {
        if (IsTupleWord()) {
            int size;
            IUnknown* const* items = static_cast<IUnknown* const*>(AsTuple()->GetInfos(size));
            if (__builtin_expect(static_cast<unsigned int>(i) < static_cast<unsigned int>(size), 1))
                return items[i];
        } else if (IsSingle() && i == 0) {
            return AsSingle();
        }
        return GetItemSlow(i);
    }
    // The pointer at i, or null when i is out of range (no report).
    IUnknown* _TryGetItem(int i) const noexcept
    {
        if (IsSingle()) return i == 0 ? AsSingle() : nullptr;
        if (val == 0) return nullptr;
        const void* p = AsTuple()->_GetPtr(i);
        return p ? *static_cast<IUnknown* const*>(p) : nullptr;
    }
    // Stores item at i (reference added, the old one released); an index out
    // of range is reported and nothing is stored.
    void _SetItem(int i, IUnknown* item);
    void _Append(IUnknown* item) { _QuickAppend(item, 0); }
    // A new block gets room for at least hint items.
    void _QuickAppend(IUnknown* item, int hint)
    {
        if (IsTupleWord()) {
            StoreTuple(AsTuple()->_QuickAppend(&item, hint, manager()));
            return;
        }
        AppendSlow(item, hint, true);
    }
    // As _QuickAppend, taking over the caller's reference to item.
    void _Steal(IUnknown* item, int hint);
    // Appends the other's items (other may be this vector).
    void _Append(const KyrVltBaseVector& other);
    // Inserts item at i (0 to size).
    void _InsertAt(int i, IUnknown* item);
    // Removes the item at i; one remaining item becomes a single.
    void RemovePosition(int i);
    // Removes the first identical pointer: its index, or -1.
    int _RemoveValue(IUnknown* item);
    // Index of the first identical pointer, or -1.
    int _Locate(IUnknown* item) const noexcept;
    void RemoveAll() noexcept
    {
        uintptr_t word = val;
        val = 0;
        ReleaseWord(word);
    }
    // With keepRoom, a tuple keeps its block.
    void RemoveAll(bool keepRoom);
    // Removes every null pointer.
    void PackNull();
    // Sets the size: new items are null.
    void FixSize(int n);
    // Room for n items (n above 1, not for a single).
    void Reserve(int n);
    void Reverse();
    // Sorts a tuple by a compare of item addresses (the pointer order when null).
    void _Sort(KyrVltItemCompareFunction compare);
    // Sorts a tuple by a compare of the pointers (their unsigned order when null).
    void _Sort(KyrVltPtrCompareFunction compare);
    // 0 for the same word; else the first differing pointer (unsigned order),
    // else the size difference.
    int _Compare(const KyrVltBaseVector& other) const noexcept;
    // Exactly the n pointers (which may lie in this vector), counted.
    void _BuildFromCArray(IUnknown* const* items, int n);
    // Shares the other's content.
    void SetVector(const KyrVltBaseVector& other) noexcept;
    // Holds the tuple (its count raised) as it is; a null tuple empties.
    void SetTuple(const KyrVltBaseTuple* tuple);
    // Exactly the pointers the iterator yields.
    void SetByIterator(KyrVltBaseIterVar iter);
    // The items as a run: a single is written into *singleSlot.
    void GetRawInfos(IUnknown** singleSlot, int& size, IUnknown* const*& items) const noexcept;
    // Makes the tuple unshared (extra 0) or resizes it; a tuple is required.
    void _Mutate(int extra);
    // A pointer iterator over the items, counted through mgr; null when empty.
    KyrVltBaseIter* Iterator(const KyrVltCollecManager& mgr = manager()) const;
    // Not supported: reported, answers 0.
    int Isolate();

    static const KyrVltCollecManager& manager() { return com_manager(); }

protected:
    bool IsSingle() const noexcept { return (val & 1u) != 0; }
    bool IsTupleWord() const noexcept { return val != 0 && (val & 1u) == 0; }
    IUnknown* AsSingle() const noexcept { return reinterpret_cast<IUnknown*>(val & ~uintptr_t(1)); }
    KyrVltBaseTuple* AsTuple() const noexcept { return reinterpret_cast<KyrVltBaseTuple*>(val); }
    // Stores an operation's resulting tuple (the shared empty tuple is "empty").
    void StoreTuple(KyrVltBaseTuple* t) noexcept
    {
        val = (t == nullptr || t->IsSharedEmpty()) ? 0 : reinterpret_cast<uintptr_t>(t);
    }
    static uintptr_t SingleWord(IUnknown* p) noexcept { return reinterpret_cast<uintptr_t>(p) | 1u; }
    static void ReleaseWord(uintptr_t word) noexcept;

    IUnknown* GetItemSlow(int i) const;
    void AppendSlow(IUnknown* item, int hint, bool addRef);
    // A one-item tuple becomes a single.
    void Normalise() noexcept;
    // A tuple of size null items whose first slots hold the given words raw
    // (their references move in); null after a reported failure.
    static KyrVltBaseTuple* TupleOf(int size, int room, const IUnknown* const* words, int count);

    uintptr_t val;
};
static_assert(sizeof(KyrVltBaseVector) == 8, "a vector is one word");

// Vectors as items of other containers: copy and assignment share, default is
// empty, destruction releases. No hash, no order.
const KyrVltCollecManager& vector_manager();
