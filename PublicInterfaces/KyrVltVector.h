// The typed vector of counted pointers to an interface class T (derived from
// IUnknown), indices from 0. It only casts; the engine does the work.
#pragma once

#include "KyrVltBaseIter.h"
#include "KyrVltBaseVector.h"

#include <type_traits>

template <class T> class KyrVltVector : public KyrVltBaseVector
{
    static_assert(std::is_base_of_v<IUnknown, T>, "vector items are interface pointers");

public:
    KyrVltVector() noexcept = default;
    KyrVltVector(T* const* items, int n) { BuildFromCArray(items, n); }

    // The pointer at i; null after a reported index error.
    T* operator[](int i) const { return Down(_GetItem(i)); }
    T* Get(int i) const { return Down(_GetItem(i)); }
    T* TryGet(int i) const noexcept { return Down(_TryGetItem(i)); }
    void Set(int i, T* item) { _SetItem(i, Up(item)); }
    void Append(T* item) { _QuickAppend(Up(item), 0); }
    void QuickAppend(T* item, int hint) { _QuickAppend(Up(item), hint); }
    // Appends item, taking over the caller's reference.
    void Steal(T* item, int hint = 0) { _Steal(Up(item), hint); }
    void Append(const KyrVltVector& other) { _Append(other); }
    void InsertAt(int i, T* item) { _InsertAt(i, Up(item)); }
    int RemoveValue(T* item) { return _RemoveValue(Up(item)); }
    int Locate(T* item) const noexcept { return _Locate(Up(item)); }
    int Compare(const KyrVltVector& other) const noexcept { return _Compare(other); }
    friend bool operator==(const KyrVltVector& a, const KyrVltVector& b) noexcept
    {
        return a._Compare(b) == 0;
    }
    void BuildFromCArray(T* const* items, int n)
    {
        if constexpr (std::is_same_v<T, IUnknown>) {
            _BuildFromCArray(reinterpret_cast<IUnknown* const*>(items), n);
        } else {
            KyrVltBaseVector built;
            for (int k = 0; k < n; ++k)
                built._QuickAppend(Up(items[k]), n);
            SetVector(built);
        }
    }
    // Sorts by a compare of the stored pointers (their unsigned order when null).
    void Sort(KyrVltPtrCompareFunction compare = nullptr) { _Sort(compare); }
    // A pointer iterator over the non-null items.
    KyrVltIter<T> Iterator() const { return KyrVltIter<T>(KyrVltBaseVector::Iterator()); }

private:
    static IUnknown* Up(T* p) noexcept { return static_cast<IUnknown*>(p); }
    static T* Down(IUnknown* p) noexcept { return static_cast<T*>(p); }
};
