// The typed hash sets: pointer items of type T handled by the manager of
// locator. They only cast and pass the manager; the engines do the work.
#pragma once

#include "KyrVltBaseIter.h"
#include "KyrVltBaseSet.h"

#include <type_traits>
#include <utility>

// The typed holder that a set's iterator is given in: its Next yields T, the
// item values themselves.
template <class T> using KyrVltSetIter = KyrVltIter<std::remove_pointer_t<T>>;

template <class T, KyrVltCollecManagerLocator locator = &KyrVltDefaultCollecManager<T>::manager>
class KyrVltSet : public KyrVltBaseSet
{
    static_assert(std::is_pointer_v<T>, "set items are 8-byte pointers");

public:
    typedef T value_type;
    static const KyrVltCollecManager& Manager() { return locator(); }

    KyrVltSet() noexcept = default;
    explicit KyrVltSet(unsigned int sizeHint) : KyrVltBaseSet(sizeHint) {}
    // Shares the other's table (one or two items are copied).
    KyrVltSet(const KyrVltSet& other) : KyrVltBaseSet() { CopySet(locator(), other); }
    KyrVltSet(KyrVltSet&& other) noexcept : KyrVltBaseSet(std::move(other)) {}
    ~KyrVltSet() { KyrVltBaseSet::RemoveAll(locator()); }

    KyrVltSet& operator=(const KyrVltSet& other)
    {
        CopySet(locator(), other);
        return *this;
    }
    // Takes the other's items; the other is left empty, the own items are released.
    KyrVltSet& operator=(KyrVltSet&& other) noexcept
    {
        if (this != &other) {
            KyrVltSet taken(std::move(other));
            KyrVltBaseSet::operator=(std::move(taken));
        }
        return *this;
    }

    // Null when added; else the equal item that was present.
    T Insert(T item, int replace = 0, int noCompare = 0)
    {
        return Cast(InsertItem(locator(), Raw(item), replace, noCompare));
    }
    int Insert(KyrVltBaseIterVar iter) { return InsertItems(locator(), std::move(iter)); }
    T Locate(T item) const { return Cast(LocateItem(locator(), Raw(item))); }
    T LocateForWrite(T item) { return Cast(LocateItemForWrite(locator(), Raw(item))); }
    bool Contains(T item) const { return Locate(item) != nullptr; }
    // The removed item's value (found / not found under a counted manager), or null.
    T Remove(T item) { return Cast(RemoveItem(locator(), Raw(item))); }
    void RemoveAll() { KyrVltBaseSet::RemoveAll(locator()); }
    void Reserve(unsigned int n) { KyrVltBaseSet::Reserve(locator(), n); }
    void Copy(KyrVltBaseIterVar iter) { CopyIter(locator(), std::move(iter)); }
    int IsEqual(const KyrVltSet& other, ValueCompare valueCompare = nullptr) const
    {
        return KyrVltBaseSet::IsEqual(other, locator(), valueCompare);
    }
    friend bool operator==(const KyrVltSet& a, const KyrVltSet& b) { return a.IsEqual(b) != 0; }
    int Isolate() { return KyrVltBaseSet::Isolate(locator()); }
    KyrVltSetIter<T> Iterator() const { return KyrVltSetIter<T>(KyrVltBaseSet::Iterator(locator())); }
    // Range over the items (the pointers themselves), in Iterator's order.
    KyrVltSTLPtrIter<T> begin() const { return KyrVltSTLPtrIter<T>(KyrVltBaseSet::Iterator(locator())); }
    KyrVltSTLPtrIter<T> end() const noexcept { return KyrVltSTLPtrIter<T>(); }
    KyrVltSetIter<T> LocateByHashKey(unsigned int hash) const
    {
        return KyrVltSetIter<T>(KyrVltBaseSet::LocateByHashKey(locator(), hash));
    }

private:
    static void* Raw(T item) noexcept { return const_cast<void*>(static_cast<const void*>(item)); }
    static T Cast(void* item) noexcept { return static_cast<T>(item); }
};

// The typed big set: the owner's destructor empties it.
template <class T, KyrVltCollecManagerLocator locator = &KyrVltDefaultCollecManager<T>::manager>
class KyrVltBigSet : public KyrVltBaseBigSet
{
    static_assert(std::is_pointer_v<T>, "set items are 8-byte pointers");

public:
    typedef T value_type;
    static const KyrVltCollecManager& Manager() { return locator(); }

    explicit KyrVltBigSet(unsigned int sizeHint = 0) : KyrVltBaseBigSet(sizeHint) {}
    ~KyrVltBigSet() { KyrVltBaseBigSet::RemoveAll(locator()); }

    T Insert(T item, int replace = 0, int noCompare = 0)
    {
        return Cast(InsertItem(locator(), Raw(item), replace, noCompare));
    }
    T Locate(T item) const { return Cast(LocateItem(locator(), Raw(item))); }
    T Remove(T item) { return Cast(RemoveItem(locator(), Raw(item))); }
    void RemoveAll() { KyrVltBaseBigSet::RemoveAll(locator()); }
    void Reserve(unsigned int n) { KyrVltBaseBigSet::Reserve(locator(), n); }
    // A snapshot of the items.
    KyrVltSetIter<T> Iterator() const { return KyrVltSetIter<T>(KyrVltBaseBigSet::Iterator(locator())); }
    KyrVltSTLPtrIter<T> begin() const { return KyrVltSTLPtrIter<T>(KyrVltBaseBigSet::Iterator(locator())); }
    KyrVltSTLPtrIter<T> end() const noexcept { return KyrVltSTLPtrIter<T>(); }

private:
    static void* Raw(T item) noexcept { return const_cast<void*>(static_cast<const void*>(item)); }
    static T Cast(void* item) noexcept { return static_cast<T>(item); }
};
