// The typed array: items of type T handled by the manager of locator, indices
// from 1. It only casts and passes its locator; the engine does the work.
#pragma once

#include "KyrVltBaseArray.h"
#include "KyrVltBaseIter.h"
#include "KyrVltManagers.h"

#include <utility>

template <class T, KyrVltCollecManagerLocator locator = &KyrVltDefaultCollecManager<T>::manager>
class KyrVltArray : public KyrVltBaseArray
{
public:
    typedef T value_type;
    typedef KyrVltTuple<T, locator> Tuple;
    static const KyrVltCollecManager& Manager() { return locator(); }

    KyrVltArray() noexcept = default;
    // n default items.
    explicit KyrVltArray(int n) : KyrVltBaseArray(n, locator) {}
    // Shares the other's tuple.
    KyrVltArray(const KyrVltArray& other) noexcept : KyrVltBaseArray()
    {
        other.m_tuple->IncrementCRef();
        m_tuple = other.m_tuple;
    }
    KyrVltArray(KyrVltArray&& other) noexcept : KyrVltBaseArray(std::move(other)) {}
    // Copies of the n items.
    KyrVltArray(const T* items, int n) : KyrVltBaseArray() { BuildFromCArray(items, n); }
    ~KyrVltArray() { KyrVltBaseArray::Die(locator); }

    KyrVltArray& operator=(const KyrVltArray& other)
    {
        Copy(other);
        return *this;
    }
    // Takes the other's tuple; the other is left empty, the own tuple is released.
    KyrVltArray& operator=(KyrVltArray&& other) noexcept
    {
        if (this != &other) {
            KyrVltArray taken(std::move(other));
            std::swap(m_tuple, taken.m_tuple);
        }
        return *this;
    }

    const T* GetArray() const noexcept { return static_cast<const T*>(KyrVltBaseArray::GetArray()); }
    T* GetArrayW() { return static_cast<T*>(KyrVltBaseArray::GetArrayW(locator)); }
    // Item i (1 to size); null after a reported index error.
    const T* GetR(int i) const { return static_cast<const T*>(KyrVltBaseArray::GetR(i)); }
    T* GetW(int i) { return static_cast<T*>(KyrVltBaseArray::GetW(i, locator)); }
    // Item i (1 to size). After a reported index error, a default item that
    // belongs to nobody.
    const T& operator[](int i) const
    {
        int size;
        const T* items = static_cast<const T*>(m_tuple->GetInfos(size));
        // Two signed compares rather than one unsigned: in a loop running
        // i from 1 while i <= Size (), the compiler then proves the check
        // and drops it, with the report's call, from the loop.
        if (__builtin_expect(i >= 1 && i <= size, 1)) return items[i - 1];
        return OutOfRange(i);
    }
    // Range over the items, for reading.
    const T* begin() const noexcept { return GetArray(); }
    const T* end() const noexcept { return GetArray() + Size(); }

    void Set(int i, const T& item) { KyrVltBaseArray::Set(i, &item, locator); }
    void Insert(int i, const T& item) { KyrVltBaseArray::Insert(i, &item, locator); }
    void Append(const T& item)
    {
        if constexpr (KyrVltPlainItems<T, locator>) {
            if (!m_tuple->_TryAppendPlain<T>(item)) AppendPlainSlow(item, 0);
        } else {
            KyrVltBaseArray::QuickAppend(&item, 0, locator);
        }
    }
    void QuickAppend(const T& item, int hint)
    {
        if constexpr (KyrVltPlainItems<T, locator>) {
            if (!m_tuple->_TryAppendPlain<T>(item)) AppendPlainSlow(item, hint);
        } else {
            KyrVltBaseArray::QuickAppend(&item, hint, locator);
        }
    }
    void Append(const KyrVltArray& other) { KyrVltBaseArray::Append(other, locator); }
    void Append(KyrVltBaseIterVar iter) { KyrVltBaseArray::Append(std::move(iter), locator); }
    void Copy(const KyrVltArray& other) { KyrVltBaseArray::Copy(other, locator); }
    void Copy(KyrVltBaseIterVar iter) { KyrVltBaseArray::Copy(std::move(iter), locator); }
    void FromPointerIterator(KyrVltBaseIterVar iter)
    {
        KyrVltBaseArray::FromPointerIterator(std::move(iter), locator);
    }
    void BuildFromCArray(const T* items, int n) { KyrVltBaseArray::BuildFromCArray(items, n, locator); }
    void BuildFromTuple(const KyrVltBaseTuple* tuple) { KyrVltBaseArray::BuildFromTuple(tuple, locator); }
    Tuple* GetTuple() const noexcept { return Tuple::Cast(m_tuple); }

    int Locate(const T& item) const { return KyrVltBaseArray::Locate(&item, locator); }
    int Compare(const KyrVltArray& other) const { return KyrVltBaseArray::Compare(other, locator); }
    friend bool operator==(const KyrVltArray& a, const KyrVltArray& b) { return a.Compare(b) == 0; }

    void Remove(int i, bool keepRoom = false)
    {
        if constexpr (KyrVltPlainItems<T, locator>)
            if (m_tuple->_TryRemovePlain<T>(KyrVltZeroBased(i), keepRoom)) return;
        KyrVltBaseArray::Remove(i, keepRoom, locator);
    }
    void RemoveAll(bool keepRoom = false) { KyrVltBaseArray::RemoveAll(keepRoom, locator); }
    void RemoveValue(const T& item) { KyrVltBaseArray::RemoveValue(&item, locator); }
    void Reserve(int n) { KyrVltBaseArray::Reserve(n, locator); }
    void Resize(int n) { KyrVltBaseArray::Resize(n, locator); }
    void Reverse() { KyrVltBaseArray::Reverse(locator); }
    // The manager's order.
    void Sort() { KyrVltBaseArray::Sort(static_cast<KyrVltItemCompareFunction>(nullptr), locator); }
    void Sort(KyrVltItemCompareFunction compare) { KyrVltBaseArray::Sort(compare, locator); }
    void Sort(void* context, KyrVltCompareFunction contextCompare)
    {
        KyrVltBaseArray::Sort(context, contextCompare, locator);
    }
    // Sorts by a typed order: order(a, b) negative, zero or positive.
    template <class Order> void SortBy(Order order)
    {
        KyrVltBaseArray::Sort(static_cast<void*>(&order), &OrderThunk<Order>, locator);
    }
    void Swap(int i, int j) { KyrVltBaseArray::Swap(i, j, locator); }

    // The items are for reading: the tuple may be shared with copies.
    KyrVltIter<const T> Iterator() const { return KyrVltIter<const T>(KyrVltBaseArray::Iterator(locator)); }
    KyrVltBaseIterVar ToPointerIterator() const
    {
        return KyrVltBaseIterVar(KyrVltBaseArray::ToPointerIterator(locator));
    }
    int Isolate() { return KyrVltBaseArray::Isolate(locator); }

private:
    // The item comes by value: the caller's copy never has its address taken,
    // so the inline case keeps it in a register.
    __attribute__((noinline)) void AppendPlainSlow(T item, int hint)
    {
        KyrVltBaseArray::QuickAppend(&item, hint, locator);
    }
    template <class Order> static int OrderThunk(void* context, const void* a, const void* b)
    {
        return (*static_cast<Order*>(context))(*static_cast<const T*>(a), *static_cast<const T*>(b));
    }
    // Reports a bad index and answers a default item that belongs to nobody,
    // so that the index never reaches memory.
    __attribute__((noinline, cold)) const T& OutOfRange(int i) const
    {
        if (const T* p = GetR(i)) return *p;
        static thread_local T stray{};
        stray = T();
        return stray;
    }
};

// Arrays as items of other containers (8 bytes): default is the shared empty
// tuple; copy and assign share the source's tuple; destruction releases the
// tuple through the item manager; the order is the tuples'. No hash.
class KyrVltArrayCollecManager final : public KyrVltNoCompareManager
{
public:
    constexpr explicit KyrVltArrayCollecManager(KyrVltCollecManagerLocator itemLocator) noexcept
        : KyrVltNoCompareManager(sizeof(void*)), m_itemLocator(itemLocator)
    {
    }

    void InitVect(void* dst, const void* src, unsigned int n) const override;
    void InitVect(void* dst, unsigned int n) const override;
    void SetVect(void* dst, const void* src, unsigned int n) const override;
    void UnsetVect(void* dst, unsigned int n) const override;
    int Compare(const void* a, const void* b) const override;

    const KyrVltCollecManager& ItemManager() const { return m_itemLocator(); }

private:
    KyrVltCollecManagerLocator m_itemLocator;
};

template <> const KyrVltCollecManager& KyrVltDefaultCollecManager<KyrVltArray<unsigned char>>::manager();
template <> const KyrVltCollecManager& KyrVltDefaultCollecManager<KyrVltArray<int>>::manager();
template <> const KyrVltCollecManager& KyrVltDefaultCollecManager<KyrVltArray<double>>::manager();
template <> const KyrVltCollecManager& KyrVltDefaultCollecManager<KyrVltArray<KyrUnicodeString>>::manager();
template <> const KyrVltCollecManager& KyrVltDefaultCollecManager<KyrVltArray<KyrUuid>>::manager();
// The manager of KyrVltArray<KyrVltKeyString> joins these with the key strings.
