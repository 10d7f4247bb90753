// The typed insertion-ordered set: items of type T handled by the manager of
// locator, stored inline in the ordered table. It only casts, passes its
// manager and chooses the engine's inline lookup for the managers that have
// one; the engine does the work. Also the manager that stores such sets as
// items of other containers.
#pragma once

#include "KyrVltBaseOrderedOSet.h"
#include "KyrVltInlineKeys.h"
#include "KyrVltManagers.h"

#include "KyrUnicodeString.h"

#include <type_traits>

namespace KyrVltOrderedDetail {

// Unicode strings under their default manager: the string's own hash (kept
// in its buffer once computed) and equality, called directly. Two handles of
// one buffer hold one text; a stored string whose hash differs from the
// probe's holds another.
struct UnicodeStringKey
{
    static const KyrUnicodeString& Of(const void* p) noexcept
    {
        return *static_cast<const KyrUnicodeString*>(p);
    }
    static unsigned int Hash(const void* key) noexcept { return Of(key).ComputeHashKey(); }
    static bool Same(const void* a, const void* b) noexcept
    {
        return KyrVltMapDetail::LoadAs<uintptr_t>(a) == KyrVltMapDetail::LoadAs<uintptr_t>(b) ||
               Of(a).SortCompare(Of(b)) == 0;
    }
    static bool SameHashed(const void* key, const void* stored, unsigned int hash) noexcept
    {
        if (KyrVltMapDetail::LoadAs<uintptr_t>(key) == KyrVltMapDetail::LoadAs<uintptr_t>(stored))
            return true;
        return Of(stored).ComputeHashKey() == hash && Of(key).SortCompare(Of(stored)) == 0;
    }
};

// The inline item of T's manager: the map keys' (KyrVltInlineKeys.h), and
// Unicode strings; void for the other types.
template <class T> struct InlineItemOf
{
    typedef KyrVltMapDetail::InlineKey<T> type;
};
template <> struct InlineItemOf<KyrUnicodeString>
{
    typedef UnicodeStringKey type;
};

template <class T, KyrVltCollecManagerLocator locator> constexpr bool HasInlineItems()
{
    typedef KyrVltCollecManagerLocator L;
    if constexpr (std::is_same_v<T, KyrUnicodeString>)
        return std::is_same_v<std::integral_constant<L, locator>,
                              std::integral_constant<L, &KyrVltDefaultCollecManager<T>::manager>>;
    else
        return KyrVltMapDetail::HasInlineKeys<T, locator>();
}

} // namespace KyrVltOrderedDetail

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
    KyrVltOrderedItemIter<T> begin() const { return KyrVltOrderedItemIter<T>(GetTable(), locator()); }
    KyrVltOrderedItemIter<T> end() const noexcept { return KyrVltOrderedItemIter<T>(); }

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
    // counted pointers, key strings and Unicode strings are hashed and
    // compared inline on lookup.
    static constexpr bool kInlineItems = KyrVltOrderedDetail::HasInlineItems<T, locator>();
    typedef typename KyrVltOrderedDetail::InlineItemOf<T>::type InlineItem;

    static const T* Cast(const void* p) noexcept { return static_cast<const T*>(p); }
};

// Ordered sets as items of other containers (one word each): copies share
// the source's table; destruction releases it through the item manager.
typedef KyrVltSetItemCollecManager<KyrVltBaseOrderedOSet> KyrVltOrderedOSetCollecManager;

template <>
const KyrVltCollecManager& KyrVltDefaultCollecManager<KyrVltOrderedOSet<KyrUnicodeString>>::manager();
// The manager of KyrVltOrderedOSet<KyrVltKeyString> joins these with the key
// strings (a KyrVltOrderedOSetCollecManager over the key-string manager).
