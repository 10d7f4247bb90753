// The engine behind the platform's legacy lists (KyrListVal*, KyrRawColl*):
// a growable array of items addressed from 1. Three pointers into a heap
// block and no pointer into itself, so a list may be moved with memmove.
//
// Results: 0 on success; -1 for a position outside the list, -2 when memory
// is short (the list is then unchanged).
#pragma once

#include "KyrDiagnostics.h"

#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>

// Reports a position outside a list as a failed check.
void KyrLegacyListIndexFailure(int position) noexcept;

template <class T> class KyrLegacyList
{
public:
    KyrLegacyList() noexcept : m_begin(nullptr), m_end(nullptr), m_limit(nullptr) {}
    // When memory is short the copy stays empty.
    KyrLegacyList(const KyrLegacyList& other) noexcept : KyrLegacyList() { CopyFrom(other); }
    KyrLegacyList(KyrLegacyList&& other) noexcept
        : m_begin(other.m_begin), m_end(other.m_end), m_limit(other.m_limit)
    {
        other.m_begin = other.m_end = other.m_limit = nullptr;
    }
    ~KyrLegacyList() { RemoveAll(1); }

    // When memory is short the target stays unchanged.
    KyrLegacyList& operator=(const KyrLegacyList& other) noexcept
    {
        if (this != &other) {
            KyrLegacyList copy(other);
            if (copy.Size() == other.Size()) Swap(copy);
        }
        return *this;
    }
    KyrLegacyList& operator=(KyrLegacyList&& other) noexcept
    {
        if (this != &other) {
            RemoveAll(1);
            Swap(other);
        }
        return *this;
    }

    int Size() const noexcept { return static_cast<int>(m_end - m_begin); }

    // Item at position 1 .. Size(). Another position reports a failed check
    // and gives a scratch item, never memory outside the list.
    T& operator[](int position) noexcept
    {
        if (position < 1 || position > Size()) return Scratch(position);
        return m_begin[position - 1];
    }
    const T& operator[](int position) const noexcept
    {
        if (position < 1 || position > Size()) return Scratch(position);
        return m_begin[position - 1];
    }

    int Append(const T& item) noexcept { return InsertAt(Size() + 1, item); }

    // Inserts item so that it lands at position, 1 .. Size() + 1.
    int InsertAt(int position, const T& item) noexcept
    {
        int size = Size();
        if (position < 1 || position > size + 1) return -1;
        if (m_end == m_limit) {
            // item may live in this list: copy it before the storage moves.
            T copy(item);
            if (Reserve(Grown(size + 1)) < 0) return -2;
            return PlaceAt(position, std::move(copy));
        }
        return PlaceAt(position, T(item));
    }

    // Removes the item at position 1 .. Size().
    int RemovePosition(int position) noexcept
    {
        int size = Size();
        if (position < 1 || position > size) return -1;
        for (T* p = m_begin + position - 1; p + 1 < m_end; ++p)
            *p = std::move(p[1]);
        --m_end;
        m_end->~T();
        return 0;
    }

    // Removes every item; a non-zero memoryHandling also frees the storage.
    void RemoveAll(int memoryHandling = 0) noexcept
    {
        while (m_end != m_begin)
            (--m_end)->~T();
        if (memoryHandling) {
            std::free(m_begin);
            m_begin = m_end = m_limit = nullptr;
        }
    }

    // Sets the size: new items are default items, a smaller size drops the
    // last items.
    int Resize(int size) noexcept
    {
        if (size < 0) return -1;
        if (size > Size() && Reserve(size) < 0) return -2;
        while (Size() > size)
            (--m_end)->~T();
        while (Size() < size)
            ::new (static_cast<void*>(m_end++)) T();
        return 0;
    }

    // Room for n items without further allocation.
    int Reserve(int n) noexcept
    {
        if (n <= static_cast<int>(m_limit - m_begin)) return 0;
        if (static_cast<size_t>(n) > static_cast<size_t>(0x7FFFFFFF) / sizeof(T)) return -2;
        T* block = static_cast<T*>(std::malloc(static_cast<size_t>(n) * sizeof(T)));
        if (!block) return -2;
        int size = Size();
        for (int i = 0; i < size; ++i) {
            ::new (static_cast<void*>(block + i)) T(std::move(m_begin[i]));
            m_begin[i].~T();
        }
        std::free(m_begin);
        m_begin = block;
        m_end = block + size;
        m_limit = block + n;
        return 0;
    }

private:
    static T& Scratch(int position) noexcept
    {
        KyrLegacyListIndexFailure(position);
        static thread_local T scratch{};
        scratch = T();
        return scratch;
    }
    static int Grown(int needed) noexcept
    {
        int room = needed < 8 ? 8 : needed + needed / 2;
        return room < needed ? needed : room;
    }
    int PlaceAt(int position, T&& item) noexcept
    {
        ::new (static_cast<void*>(m_end)) T(std::move(item));
        ++m_end;
        for (T* p = m_end - 1; p > m_begin + position - 1; --p)
            std::swap(*p, p[-1]);
        return 0;
    }
    void CopyFrom(const KyrLegacyList& other) noexcept
    {
        if (Reserve(other.Size()) < 0) return;
        for (const T* p = other.m_begin; p != other.m_end; ++p)
            ::new (static_cast<void*>(m_end++)) T(*p);
    }
    void Swap(KyrLegacyList& other) noexcept
    {
        std::swap(m_begin, other.m_begin);
        std::swap(m_end, other.m_end);
        std::swap(m_limit, other.m_limit);
    }

    T* m_begin;
    T* m_end;
    T* m_limit;
};
