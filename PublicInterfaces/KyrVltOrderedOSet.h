// The typed insertion-ordered set: items of type T handled by the manager of
// locator, stored inline in the ordered table. It only casts, passes its
// manager and chooses the engine's inline lookup for the managers that have
// one; the engine does the work. Also the manager that stores such sets as
// items of other containers.
#pragma once

#include "KyrVltBaseOrderedOSet.h"
#include "KyrVltInlineKeys.h"
#include "KyrVltManagers.h"

template <class T, KyrVltCollecManagerLocator locator = &KyrVltDefaultCollecManager<T>::manager>
class KyrVltOrderedOSet : public KyrVltBaseOrderedOSet
{
public:
    typedef T value_type;
    static const KyrVltCollecManager& Manager() { return locator(); }

    KyrVltOrderedOSet() noexcept = default;
    // An empty table of capacity exactly n (none for 0).
    explicit KyrVltOrderedOSet(unsigned int n) : KyrVltBaseOrderedOSet(locator(), n) {}
    // Shares the other's table.
    KyrVltOrderedOSet(const KyrVltOrderedOSet& other) noexcept : KyrVltBaseOrderedOSet()
    {
        KyrVltBaseOrderedOSet::CopySet(locator(), other);
    }
    KyrVltOrderedOSet(KyrVltOrderedOSet&& other) noexcept : KyrVltBaseOrderedOSet(std::move(other)) {}
    ~KyrVltOrderedOSet() { KyrVltBaseOrderedOSet::RemoveAll(locator()); }

    KyrVltOrderedOSet& operator=(const KyrVltOrderedOSet& other) noexcept
    {
        KyrVltBaseOrderedOSet::CopySet(locator(), other);
        return *this;
    }
    // Takes the other's items; the other is left empty, the own items are released.
    KyrVltOrderedOSet& operator=(KyrVltOrderedOSet&& other) noexcept
    {
        if (this != &other) {
            KyrVltOrderedOSet taken(std::move(other));
            KyrVltBaseOrderedOSet::operator=(std::move(taken));
        }
        return *this;
    }

    // The stored equal item (for reading), or null when item was added.
    const T* InsertItem(const T& item) { return Cast(KyrVltBaseOrderedOSet::InsertItem(locator(), &item)); }
    const T* InsertItem(const T& item, int replace)
    {
        return Cast(KyrVltBaseOrderedOSet::InsertItem(locator(), &item, replace, 0));
    }
    const T* ReplaceItem(const T& item) { return Cast(KyrVltBaseOrderedOSet::ReplaceItem(locator(), &item)); }
    int InsertItems(KyrVltBaseIterVar iter)
    {
        return KyrVltBaseOrderedOSet::InsertItems(locator(), std::move(iter));
    }
    const T* LocateItem(const T& item) const
    {
        if constexpr (kInlineItems)
            return Cast(KyrVltBaseOrderedOSet::LocateItemAs<InlineItem>(sizeof(T), &item));
        else
            return Cast(KyrVltBaseOrderedOSet::LocateItem(locator(), &item));
    }
    // Writable until the next change of the set; the hash and equality of the
    // item must not change.
    T* LocateItemForWrite(const T& item)
    {
        if constexpr (kInlineItems)
            return static_cast<T*>(
                KyrVltBaseOrderedOSet::LocateItemForWriteAs<InlineItem>(locator, sizeof(T), &item));
        else
            return static_cast<T*>(KyrVltBaseOrderedOSet::LocateItemForWrite(locator(), &item));
    }
    bool Contains(const T& item) const { return LocateItem(item) != nullptr; }
    int RemoveItem(const T& item) { return KyrVltBaseOrderedOSet::RemoveItem(locator(), &item); }
    void RemoveAll() noexcept { KyrVltBaseOrderedOSet::RemoveAll(locator()); }
    void Reserve(unsigned int n) { KyrVltBaseOrderedOSet::Reserve(locator(), n); }
    void Pack() { KyrVltBaseOrderedOSet::Pack(locator()); }
    int Isolate() { return KyrVltBaseOrderedOSet::Isolate(locator()); }
    void CopySet(const KyrVltOrderedOSet& other) noexcept
    {
        KyrVltBaseOrderedOSet::CopySet(locator(), other);
    }
    void CopyIter(KyrVltBaseIterVar iter) { KyrVltBaseOrderedOSet::CopyIter(locator(), std::move(iter)); }

    // The items in insertion order, for reading.
    KyrVltIter<const T> ConstIterator() const
    {
        return KyrVltIter<const T>(KyrVltBaseOrderedOSet::ConstIterator(locator()));
    }
    KyrVltIter<const T> Iterator() const { return ConstIterator(); }
    KyrVltSTLIter<const T> begin() const
    {
        return KyrVltSTLIter<const T>(KyrVltBaseOrderedOSet::ConstIterator(locator()));
    }
    KyrVltSTLIter<const T> end() const noexcept { return KyrVltSTLIter<const T>(); }

    int IsEqual(const KyrVltOrderedOSet& other, KyrVltSetCompareFunction compare = nullptr) const
    {
        return KyrVltBaseOrderedOSet::IsEqual(other, locator(), compare);
    }
    friend bool operator==(const KyrVltOrderedOSet& a, const KyrVltOrderedOSet& b)
    {
        return a.IsEqual(b) != 0;
    }

private:
    // Items of the default managers of int, 64-bit integers, plain and
    // counted pointers and key strings are hashed and compared inline on
    // lookup.
    static constexpr bool kInlineItems = KyrVltMapDetail::HasInlineKeys<T, locator>();
    typedef KyrVltMapDetail::InlineKey<T> InlineItem;

    static const T* Cast(const void* p) noexcept { return static_cast<const T*>(p); }
};

// Ordered sets as items of other containers (one word each): copies share
// the source's table; destruction releases it through the item manager.
typedef KyrVltSetItemCollecManager<KyrVltBaseOrderedOSet> KyrVltOrderedOSetCollecManager;

class KyrUnicodeString;
template <>
const KyrVltCollecManager& KyrVltDefaultCollecManager<KyrVltOrderedOSet<KyrUnicodeString>>::manager();
// The manager of KyrVltOrderedOSet<KyrVltKeyString> joins these with the key
// strings (a KyrVltOrderedOSetCollecManager over the key-string manager).
