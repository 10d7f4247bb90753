// The iterator protocol of every container of the library: counted heap
// iterators that yield either item addresses or pointer values, and the
// holders that own them. A null iterator pointer is the empty iterator
// everywhere.
#pragma once

#include "KyrBaseUnknown.h"
#include "KyrVltCollecManager.h"
#include "KyrVltSharable.h"

#include <cstddef>
#include <iterator>
#include <type_traits>
#include <utility>

class KyrVltBaseTuple;

// The items an item iterator yields next, laid out in one run: while its
// position k (*position, which Next advances) is below size, Next yields the
// item at items + k * width and moves the position to k + 1. Holders that
// know the run step through it inline instead of calling Next for each item;
// at the end of the run they call Next, then ask for the run again.
struct KyrVltIterRun
{
    char* items = nullptr;
    int size = 0;
    unsigned int width = 0;
    int* position = nullptr;
};

// A counted iterator. An item iterator yields the address of each item in
// turn; a pointer iterator yields the pointer values stored in its items. An
// element stays valid until the next call of Next.
class KyrVltBaseIter : public KyrVltSharable
{
public:
    // The next element, or null at the end.
    virtual void* Next() = 0;
    // The number of elements yielded in all (not the number left).
    virtual int Size();
    // A new iterator continuing from the same position.
    virtual KyrVltBaseIter* Clone();
    // Fills run and answers true when the elements that come next are the
    // items of one run; the base answers false.
    virtual bool Run(KyrVltIterRun& run);

    // The empty iterator: null.
    static KyrVltBaseIter* VoidIter() noexcept { return nullptr; }
    // A pointer iterator yielding the 8-byte item once; the iterator holds a
    // copy made by the manager (so counted items are counted). A null item
    // gives the empty iterator.
    static KyrVltBaseIter* SingleItemIter(void* item, const KyrVltCollecManager& mgr);
    // A pointer iterator yielding items[0], then items[1]. A null array gives
    // the empty iterator, one null item a single-item iterator of the other.
    static KyrVltBaseIter* CoupleItemIter(void* const* items, const KyrVltCollecManager& mgr);
    // Item iterator over the tuple's items, holding one count of the tuple
    // (released through mgr). Null for an empty tuple.
    static KyrVltBaseIter* TupleItemIter(const KyrVltBaseTuple* tuple, const KyrVltCollecManager& mgr);
    // Pointer iterator over a tuple of 8-byte pointers; null items are skipped.
    // Null for an empty tuple.
    static KyrVltBaseIter* TuplePointerIter(const KyrVltBaseTuple* tuple, const KyrVltCollecManager& mgr);

    // Requests up to 64 bytes reuse one of three cached blocks.
    static void* operator new(size_t size) noexcept;
    static void operator delete(void* block, size_t size) noexcept;

protected:
    KyrVltBaseIter() noexcept : KyrVltSharable(kUntracked) {}
    KyrVltBaseIter(const KyrVltBaseIter&) noexcept : KyrVltSharable(kUntracked) {}
    ~KyrVltBaseIter() override = default;
};

// A pointer iterator over the source's pointers that yields, for each one
// that answers iid, the interface obtained (held until the next call).
// Pointers whose query fails are skipped. A null source gives the empty
// iterator; the source gets a reference of the new iterator's own.
KyrVltBaseIter* KyrVltQIIterator(KyrVltBaseIter* source, const IID& iid);

// The holder of one reference to an iterator (possibly null).
class KyrVltBaseIterVar
{
public:
    KyrVltBaseIterVar() noexcept : m_iter(nullptr) {}
    // Takes over the caller's reference.
    explicit KyrVltBaseIterVar(KyrVltBaseIter* iter) noexcept : m_iter(iter) {}
    // Shares the other's iterator.
    KyrVltBaseIterVar(const KyrVltBaseIterVar& other) noexcept : m_iter(other.PrivateCopy()) {}
    KyrVltBaseIterVar(KyrVltBaseIterVar&& other) noexcept : m_iter(other.PrivateStrip()) {}
    ~KyrVltBaseIterVar() { Steal(nullptr); }

    KyrVltBaseIterVar& operator=(const KyrVltBaseIterVar& other) noexcept
    {
        AssignIterator(other);
        return *this;
    }
    KyrVltBaseIterVar& operator=(KyrVltBaseIterVar&& other) noexcept
    {
        if (this != &other) Steal(other.PrivateStrip());
        return *this;
    }

    // The next element, or null at the end (and when nothing is held).
    void* nextItem() { return m_iter ? m_iter->Next() : nullptr; }
    int Size() { return m_iter ? m_iter->Size() : 0; }
    // Appends the other's elements after the own ones.
    void AppendIterator(const KyrVltBaseIterVar& other);
    // Shares the other's iterator.
    void AssignIterator(const KyrVltBaseIterVar& other) noexcept
    {
        KyrVltBaseIter* p = other.PrivateCopy();
        Steal(p);
    }
    // Holds a clone of the other's iterator (null when it holds none).
    void CloneIterator(const KyrVltBaseIterVar& other);
    // The held iterator with a reference for the caller.
    KyrVltBaseIter* PrivateCopy() const noexcept
    {
        if (m_iter) m_iter->AddRef();
        return m_iter;
    }
    // The held iterator, given up to the caller with its reference.
    KyrVltBaseIter* PrivateStrip() noexcept { return std::exchange(m_iter, nullptr); }
    // Holds iter, taking over the caller's reference; the own is released.
    void Steal(KyrVltBaseIter* iter) noexcept
    {
        KyrVltBaseIter* old = std::exchange(m_iter, iter);
        if (old) old->Release();
    }

    KyrVltBaseIter* Get() const noexcept { return m_iter; }
    bool IsEmpty() const noexcept { return m_iter == nullptr; }

protected:
    KyrVltBaseIter* m_iter;
};

template <class T> class KyrVltSTLIter;

// The typed holder: Next yields a pointer to T (the item's address for an
// item iterator, the stored pointer for a pointer iterator of T*).
template <class T> class KyrVltIter : public KyrVltBaseIterVar
{
public:
    KyrVltIter() noexcept = default;
    explicit KyrVltIter(KyrVltBaseIter* iter) noexcept : KyrVltBaseIterVar(iter) {}
    KyrVltIter(KyrVltBaseIterVar&& other) noexcept : KyrVltBaseIterVar(std::move(other)) {}
    KyrVltIter(const KyrVltBaseIterVar& other) noexcept : KyrVltBaseIterVar(other) {}
    // Read-only items stay read-only: they may be shared with copies.
    template <class U>
    requires(std::is_same_v<U, const T> && !std::is_const_v<T>) KyrVltIter(const KyrVltIter<U>&)
    = delete;

    T* Next() { return static_cast<T*>(nextItem()); }

    // Range-for over the remaining elements; the loop shares this iterator.
    KyrVltSTLIter<T> begin() const { return KyrVltSTLIter<T>(*this); }
    KyrVltSTLIter<T> end() const noexcept { return KyrVltSTLIter<T>(); }
};

// A single-pass (input) iterator over a holder's elements. The end is the pair
// (null, null); two iterators are equal when their current elements are.
template <class T> class KyrVltSTLIter
{
public:
    using iterator_category = std::input_iterator_tag;
    using iterator_concept = std::input_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = T*;
    using reference = T&;

    // The end.
    KyrVltSTLIter() noexcept : m_current(nullptr) {}
    // Shares the holder's iterator and fetches the first element.
    explicit KyrVltSTLIter(const KyrVltBaseIterVar& iter) : m_iter(iter) { Start(); }
    // Takes over the iterator's reference and fetches the first element.
    explicit KyrVltSTLIter(KyrVltBaseIter* iter) : m_iter(iter) { Start(); }

    T& operator*() const noexcept { return *m_current; }
    T* operator->() const noexcept { return m_current; }
    T* Current() const noexcept { return m_current; }

    KyrVltSTLIter& operator++()
    {
        m_current = Fetch();
        return *this;
    }
    KyrVltSTLIter operator++(int)
    {
        KyrVltSTLIter old(*this);
        ++*this;
        return old;
    }

    friend bool operator==(const KyrVltSTLIter& a, const KyrVltSTLIter& b) noexcept
    {
        return a.m_current == b.m_current;
    }

private:
    void Start()
    {
        // Filled in a local: the holder's own fields then stay in registers.
        KyrVltIterRun run;
        if (KyrVltBaseIter* it = m_iter.Get(); it != nullptr && it->Run(run)) Take(run);
        m_current = Fetch();
    }
    // Only runs of items of T's own width are stepped through inline.
    void Take(const KyrVltIterRun& run) noexcept
    {
        m_position = nullptr;
        if constexpr (!std::is_void_v<T>) {
            if (run.position != nullptr && run.width == sizeof(T)) {
                m_position = run.position;
                m_next = *m_position;
                m_item = reinterpret_cast<T*>(run.items) + m_next;
                // A position at or past the end ends the run at once.
                m_end = run.size > m_next ? reinterpret_cast<T*>(run.items) + run.size : m_item;
            }
        }
    }
    // Over a run the step is the iterator's own Next done inline: the next
    // item, the position advanced. At the end of the run, and when another
    // holder of the same iterator advanced it meanwhile, the step goes
    // through Next, and the run is asked for again.
    T* Fetch()
    {
        if (m_position == nullptr) return static_cast<T*>(m_iter.nextItem());
        const int k = m_next;
        T* item = m_item;
        if (__builtin_expect(*m_position != k || item == m_end, 0)) {
            KyrVltIterRun run;
            void* p = Resume(m_iter.Get(), run);
            Take(run);
            return static_cast<T*>(p);
        }
        m_next = k + 1;
        *m_position = k + 1;
        m_item = item + 1;
        // Items of a run are never at null: the loop's end test folds away.
        if (item == nullptr) __builtin_unreachable();
        return item;
    }
    // Next, then the run from the new position (none at the end).
    __attribute__((noinline)) static void* Resume(KyrVltBaseIter* it, KyrVltIterRun& run)
    {
        void* p = it->Next();
        if (p == nullptr || !it->Run(run)) run = KyrVltIterRun();
        return p;
    }

    KyrVltBaseIterVar m_iter;
    // The run (none while m_position is null), the position and the address
    // of the item it yields next, and the end of the run.
    int* m_position = nullptr;
    int m_next = 0;
    T* m_item = nullptr;
    T* m_end = nullptr;
    T* m_current = nullptr;
};

// A single-pass (input) iterator over a pointer iterator's elements that
// yields the pointer values themselves (a set of void* or of interface
// pointers gives its pointers). Pointer iterators yield no null element, so
// the end is the null pointer. No reference is added to what it yields.
template <class P> class KyrVltSTLPtrIter
{
    static_assert(std::is_pointer_v<P>, "the elements are pointer values");

public:
    using iterator_category = std::input_iterator_tag;
    using iterator_concept = std::input_iterator_tag;
    using value_type = P;
    using difference_type = std::ptrdiff_t;
    using pointer = const P*;
    using reference = P;

    // The end.
    KyrVltSTLPtrIter() noexcept : m_current(nullptr) {}
    // Shares the holder's iterator and fetches the first element.
    explicit KyrVltSTLPtrIter(const KyrVltBaseIterVar& iter) : m_iter(iter) { ++*this; }
    // Takes over the iterator's reference and fetches the first element.
    explicit KyrVltSTLPtrIter(KyrVltBaseIter* iter) : m_iter(iter) { ++*this; }

    P operator*() const noexcept { return m_current; }
    const P* operator->() const noexcept { return &m_current; }

    KyrVltSTLPtrIter& operator++()
    {
        m_current = static_cast<P>(m_iter.nextItem());
        return *this;
    }
    KyrVltSTLPtrIter operator++(int)
    {
        KyrVltSTLPtrIter old(*this);
        ++*this;
        return old;
    }

    friend bool operator==(const KyrVltSTLPtrIter& a, const KyrVltSTLPtrIter& b) noexcept
    {
        return a.m_current == b.m_current;
    }

private:
    KyrVltBaseIterVar m_iter;
    P m_current;
};

// The range of a pointer iterator's values, for range-for and the standard
// algorithms: for (IUnknown* p : KyrVltPointers<IUnknown*>(vector.Iterator())).
template <class P> class KyrVltPointers
{
public:
    explicit KyrVltPointers(KyrVltBaseIterVar iter) noexcept : m_iter(std::move(iter)) {}

    KyrVltSTLPtrIter<P> begin() const { return KyrVltSTLPtrIter<P>(m_iter); }
    KyrVltSTLPtrIter<P> end() const noexcept { return KyrVltSTLPtrIter<P>(); }

private:
    KyrVltBaseIterVar m_iter;
};

// A single-item iterator over p counted by com_manager (the empty iterator for
// null): what a smart reference's _Iterator answers.
KyrVltBaseIter* KyrVltInterfaceIter(IUnknown* p);
