// The typed vector of counted pointers to an interface class T (derived from
// IUnknown), indices from 0. It only casts; the engine does the work.
#pragma once

#include "KyrVltBaseIter.h"
#include "KyrVltBaseVector.h"

#include <cstddef>
#include <iterator>
#include <type_traits>

// A position in a vector that yields the pointer stored there (null ones
// too), as Get does. It reads the vector at each step without a reference of
// its own, so it is as valid as an index: a change of the vector's size
// ends it at the new size, and it never reads outside the items.
template <class T> class KyrVltVectorPosition
{
public:
    using iterator_category = std::input_iterator_tag;
    using iterator_concept = std::forward_iterator_tag;
    using value_type = T*;
    using difference_type = std::ptrdiff_t;
    using pointer = T* const*;
    using reference = T*;

    KyrVltVectorPosition() noexcept = default;
    KyrVltVectorPosition(const KyrVltBaseVector* vector, int i) noexcept : m_vector(vector), m_i(i) {}

    T* operator*() const noexcept { return static_cast<T*>(m_vector->_TryGetItem(m_i)); }
    KyrVltVectorPosition& operator++() noexcept
    {
        ++m_i;
        return *this;
    }
    KyrVltVectorPosition operator++(int) noexcept
    {
        KyrVltVectorPosition old(*this);
        ++m_i;
        return old;
    }
    int Index() const noexcept { return m_i; }

    // The end compares by index against the size of the moment, so a loop
    // over a vector that shrank stops at its new end.
    friend bool operator==(const KyrVltVectorPosition& a, const KyrVltVectorPosition& b) noexcept
    {
        return a.Clamped() == b.Clamped();
    }

private:
    int Clamped() const noexcept
    {
        const int size = m_vector != nullptr ? m_vector->Size() : 0;
        return m_i < size ? m_i : size;
    }

    const KyrVltBaseVector* m_vector = nullptr;
    int m_i = 0;
};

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
    // Range over every item from index 0, null items included (as Get gives
    // them; Iterator skips the null ones).
    KyrVltVectorPosition<T> begin() const noexcept { return KyrVltVectorPosition<T>(this, 0); }
    KyrVltVectorPosition<T> end() const noexcept { return KyrVltVectorPosition<T>(this, Size()); }

private:
    static IUnknown* Up(T* p) noexcept { return static_cast<IUnknown*>(p); }
    static T* Down(IUnknown* p) noexcept { return static_cast<T*>(p); }
};
