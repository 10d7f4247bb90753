// The typed insertion-ordered set of pointers: items of type T* handled by
// the manager of locator (com_manager for interface pointers, naive_manager
// for raw ones, ...). It only casts, passes its manager and chooses the
// engine's inline lookup for the managers that have one. Also the managers
// that store such sets as items of other containers.
#pragma once

#include "KyrVltBaseOrderedSet.h"
#include "KyrVltInlineKeys.h"
#include "KyrVltManagers.h"

template <class T, KyrVltCollecManagerLocator locator = &KyrVltDefaultCollecManager<T*>::manager>
class KyrVltOrderedSet : public KyrVltBaseOrderedSet
{
public:
    typedef T* value_type;
    static const KyrVltCollecManager& Manager() { return locator(); }

    KyrVltOrderedSet() noexcept = default;
    // With n > 2, an empty table of capacity exactly n.
    explicit KyrVltOrderedSet(unsigned int n) : KyrVltBaseOrderedSet(n) {}
    KyrVltOrderedSet(const KyrVltOrderedSet& other) : KyrVltBaseOrderedSet()
    {
        KyrVltBaseOrderedSet::CopySet(locator(), other);
    }
    KyrVltOrderedSet(KyrVltOrderedSet&& other) noexcept : KyrVltBaseOrderedSet(std::move(other)) {}
    ~KyrVltOrderedSet() { KyrVltBaseOrderedSet::RemoveAll(locator()); }

    KyrVltOrderedSet& operator=(const KyrVltOrderedSet& other)
    {
        KyrVltBaseOrderedSet::CopySet(locator(), other);
        return *this;
    }
    // Takes the other's items; the other is left empty, the own items are released.
    KyrVltOrderedSet& operator=(KyrVltOrderedSet&& other) noexcept
    {
        if (this != &other) {
            KyrVltOrderedSet taken(std::move(other));
            KyrVltBaseOrderedSet::operator=(std::move(taken));
        }
        return *this;
    }

    // The stored equal item, or null when item was added.
    T* InsertItem(T* item, int replace = 0)
    {
        return Cast(KyrVltBaseOrderedSet::InsertItem(locator(), const_cast<void*>(Raw(item)), replace, 0));
    }
    T* ReplaceItem(T* item) { return InsertItem(item, 1); }
    int InsertItems(KyrVltBaseIterVar iter)
    {
        return KyrVltBaseOrderedSet::InsertItems(locator(), std::move(iter));
    }
    T* LocateItem(const T* item) const
    {
        if constexpr (kInlineItems)
            return Cast(KyrVltBaseOrderedSet::LocateItemAs<KyrVltMapDetail::WordKey>(locator, Raw(item)));
        else
            return Cast(KyrVltBaseOrderedSet::LocateItem(locator(), Raw(item)));
    }
    bool Contains(const T* item) const { return LocateItem(item) != nullptr; }
    // The removed item (found / not found only: the set's reference is gone), or null.
    T* RemoveItem(const T* item) { return Cast(KyrVltBaseOrderedSet::RemoveItem(locator(), Raw(item))); }
    void RemoveAll() noexcept { KyrVltBaseOrderedSet::RemoveAll(locator()); }
    void Reserve(unsigned int n) { KyrVltBaseOrderedSet::Reserve(locator(), n); }
    int Isolate() { return KyrVltBaseOrderedSet::Isolate(locator()); }
    void CopySet(const KyrVltOrderedSet& other) { KyrVltBaseOrderedSet::CopySet(locator(), other); }
    void CopyIter(KyrVltBaseIterVar iter) { KyrVltBaseOrderedSet::CopyIter(locator(), std::move(iter)); }

    // The items in insertion order.
    KyrVltIter<T> Iterator() const { return KyrVltIter<T>(KyrVltBaseOrderedSet::Iterator(locator())); }
    // Range over the items (the pointers themselves) in insertion order.
    KyrVltOrderedPtrIter<T*> begin() const { return KyrVltOrderedPtrIter<T*>(*this, locator()); }
    KyrVltOrderedPtrIter<T*> end() const noexcept { return KyrVltOrderedPtrIter<T*>(); }
    KyrVltIter<T> LocateByHashKey(unsigned int hash) const
    {
        return KyrVltIter<T>(KyrVltBaseOrderedSet::LocateByHashKey(locator(), hash));
    }

    int IsEqual(const KyrVltOrderedSet& other, KyrVltSetCompareFunction compare = nullptr) const
    {
        return KyrVltBaseOrderedSet::IsEqual(other, locator(), compare);
    }
    friend bool operator==(const KyrVltOrderedSet& a, const KyrVltOrderedSet& b) { return a.IsEqual(b) != 0; }

private:
    // Items of the default managers of plain and counted pointers are hashed
    // and compared inline when the set holds a table.
    static constexpr bool kInlineItems =
        std::is_same_v<KyrVltMapDetail::InlineKey<T*>, KyrVltMapDetail::WordKey> &&
        KyrVltMapDetail::HasInlineKeys<T*, locator>();

    static T* Cast(void* p) noexcept { return static_cast<T*>(p); }
    static const void* Raw(const T* p) noexcept { return static_cast<const void*>(p); }
};

// Pointer ordered sets as items of other containers (one word each): a
// table is shared by copies, the small forms are copied.
typedef KyrVltSetItemCollecManager<KyrVltBaseOrderedSet> KyrVltOrderedSetCollecManager;

// Ordered sets of counted interface pointers, raw pointers and counted
// KyrVltSharable pointers as items.
const KyrVltCollecManager& com_ordered_set_manager();
const KyrVltCollecManager& naive_ordered_set_manager();
const KyrVltCollecManager& sharable_ordered_set_manager();
