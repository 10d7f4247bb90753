// Insertion-ordered sets of inline items of any width: the ordered table, a
// counted copy-on-write block that chains its item slots by bucket, and the
// untyped set that holds one table. Neither knows its item type: every
// operation takes the collection manager (hash to choose the bucket, compare
// to find the item in it). The typed form is KyrVltOrderedOSet<T, locator>.
#pragma once

#include "KyrVltBaseIter.h"
#include "KyrVltCollecManager.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <utility>

class KyrVltCoupleCollecManager;

// Compares the value side of two items found equal by the manager: this set's
// item a and the other set's item b (addresses for inline items, the item
// values for pointer sets). Non-zero means different.
typedef int (*KyrVltSetCompareFunction)(const KyrVltCollecManager& m, const void* a, const void* b);

// The ordered table: one heap block laid out as
//   count, m_insert, m_top, m_size    4 x 32 bits
//   items                             m_size x width bytes, slots numbered from 1
//   next array                        m_size index entries (entry k-1 for slot k)
//   bucket array                      m_size index entries
// An index entry is 1 byte below 256 slots, 4 bytes otherwise. A next entry of
// 0 marks a hole (a removed item), the slot's own number the end of its chain.
// New items are appended at m_top + 1, so slot order is insertion order.
class KyrVltBaseOrderedOSetInternal
{
public:
    KyrVltBaseOrderedOSetInternal(const KyrVltBaseOrderedOSetInternal&) = delete;
    KyrVltBaseOrderedOSetInternal& operator=(const KyrVltBaseOrderedOSetInternal&) = delete;

    // --- reading (width is the manager's item width) -------------------------
    uint32_t RefCount() const noexcept { return m_cRef.load(std::memory_order_acquire); }
    bool Unshared() const noexcept { return RefCount() == 1; }
    // Bytes of one index entry.
    unsigned int EntryWidth() const noexcept { return EntryWidthFor(m_size); }
    static unsigned int EntryWidthFor(uint32_t capacity) noexcept { return capacity < 256 ? 1u : 4u; }
    // Bytes of the block of a table of this capacity and item width.
    static uint64_t BlockSize(uint64_t capacity, unsigned int width) noexcept
    {
        return 16 + capacity * width + 2 * capacity * EntryWidthFor(static_cast<uint32_t>(capacity));
    }
    // The address of slot k (1 to m_size).
    void* Slot(uint32_t k, unsigned int width) const noexcept
    {
        return const_cast<char*>(reinterpret_cast<const char*>(this)) + 16 +
               static_cast<size_t>(k - 1) * width;
    }
    // The next entry of slot k: 0 for a hole, k for the end of its chain.
    uint32_t NextEntry(uint32_t k, unsigned int width) const noexcept
    {
        return LoadEntry(NextArray(width), k - 1);
    }
    // The first slot of bucket b, 0 for an empty bucket.
    uint32_t BucketEntry(uint32_t b, unsigned int width) const noexcept
    {
        return LoadEntry(NextArray(width) + static_cast<size_t>(m_size) * EntryWidth(), b);
    }
    bool IsLive(uint32_t k, unsigned int width) const noexcept { return NextEntry(k, width) != 0; }

    // --- counting ------------------------------------------------------------
    void AddRef() const noexcept
    {
        const_cast<std::atomic<uint32_t>&>(m_cRef).fetch_add(1, std::memory_order_relaxed);
    }
    // Drops one reference; the holder that brings the count to 0 destroys the
    // live items with m and frees the block.
    void Release(const KyrVltCollecManager& m) noexcept;

    // --- the engine, shared by the ordered sets -------------------------------
    // Every changing operation takes the holder's word t (null: no table) and
    // leaves in it the table the holder holds afterwards. A shared table is
    // copied before any write.

    // An empty table of the given capacity (at least 1); null after a report.
    static KyrVltBaseOrderedOSetInternal* Create(uint64_t capacity, unsigned int width);
    // Where a lookup ended, for the insertion or removal that follows: the
    // bucket, the slot found (0: absent) and the slot before it in its chain
    // (0: none; when absent, the chain's last slot).
    struct Walk
    {
        uint32_t bucket;
        uint32_t prev;
        uint32_t slot;
    };
    // The stored item equal to item, or null; with a walk, where the lookup
    // ended. Inline: it is the hot path of every set and key-value block.
    static void* Locate(const KyrVltBaseOrderedOSetInternal* t, const KyrVltCollecManager& m,
                        const void* item, Walk* walk = nullptr) noexcept
    {
        if (t == nullptr) return nullptr;
        if (&m == s_valueManagers[0] || &m == s_valueManagers[1])
            return t->Find<ValueMatch<uint32_t>>(&m, 4, item, walk);
        if (&m == s_valueManagers[2] || &m == s_valueManagers[3])
            return t->Find<ValueMatch<uint64_t>>(&m, 8, item, walk);
        return t->Find<ManagerMatch>(&m, m.SizeOf(), item, walk);
    }
    // As Locate, with Key in place of the manager: a struct of static
    // Hash(key) and Same(key, stored) that hash exactly as the table's manager
    // does and find the same items equal (KyrVltInlineKeys.h has them), so
    // that the probe makes no call. Items are width bytes wide with their key
    // at offset 0 (the items themselves, or couples).
    template <class Key>
    static void* LocateAs(const KyrVltBaseOrderedOSetInternal* t, unsigned int width,
                          const void* key) noexcept
    {
        if (t == nullptr) return nullptr;
        return t->Find<KeyMatch<Key>>(nullptr, width, key, nullptr);
    }

    // How lookups hash and match items: through the manager's slots, or
    // inline for the managers whose hash is the item's low 32 bits and whose
    // equality is bitwise (int and unsigned int; naive_manager and
    // com_manager), which spares two virtual calls per probe. The manager is
    // passed to both; only ManagerMatch reads it.
    struct ManagerMatch
    {
        static unsigned int Hash(const KyrVltCollecManager* m, const void* item) { return m->Hash(item); }
        static bool Equal(const KyrVltCollecManager* m, const void* item, const void* stored)
        {
            return m->Compare(item, stored) == 0;
        }
    };
    template <class W> struct ValueMatch
    {
        // Reached only for items of width sizeof(W); the compiler may still
        // see the read on the path of narrower items and warn.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
        static W Load(const void* item) noexcept
        {
            W v;
            std::memcpy(&v, item, sizeof v);
            return v;
        }
#pragma GCC diagnostic pop
        static unsigned int Hash(const KyrVltCollecManager*, const void* item) noexcept
        {
            if constexpr (sizeof(W) == 4)
                return KyrVlt::HashWord32(static_cast<uint32_t>(Load(item)));
            else
                return KyrVlt::HashPointerWord(static_cast<uint64_t>(Load(item)));
        }
        static bool Equal(const KyrVltCollecManager*, const void* item, const void* stored) noexcept
        {
            return Load(item) == Load(stored);
        }
    };
    template <class Key> struct KeyMatch
    {
        static unsigned int Hash(const KyrVltCollecManager*, const void* key) noexcept
        {
            return Key::Hash(key);
        }
        static bool Equal(const KyrVltCollecManager*, const void* key, const void* stored) noexcept
        {
            return Key::Same(key, stored);
        }
        // Keys that can tell a stored item apart by its hash get the probe's.
        static bool Equal(const KyrVltCollecManager* m, const void* key, const void* stored,
                          unsigned int hash) noexcept
        {
            if constexpr (requires { Key::SameHashed(key, stored, hash); })
                return Key::SameHashed(key, stored, hash);
            else
                return Equal(m, key, stored);
        }
    };
    // Those managers: two of 4-byte items, two of 8-byte items. Set when the
    // library is loaded (null before, which only means the manager's slots).
    static const KyrVltCollecManager* const s_valueManagers[4];
    // Inserts item unless an equal one is stored; with replace the stored one is
    // assigned from item. Returns the stored equal item, or null when item was
    // added (or after a reported failure).
    static void* Insert(KyrVltBaseOrderedOSetInternal*& t, const KyrVltCollecManager& m, const void* item,
                        int replace);
    // Removes the stored item equal to item: 1, or 0 when there is none. With
    // a removed buffer, the item's bytes are copied into it before it is
    // destroyed. Removing the last live item releases the table (t becomes null).
    static int Remove(KyrVltBaseOrderedOSetInternal*& t, const KyrVltCollecManager& m, const void* item,
                      void* removed = nullptr);
    // Copies t into a new table of the given capacity (not below the live
    // items), dropping the holes and keeping the order; t then holds the copy.
    // False (t unchanged) after a reported failure.
    static bool Rebuild(KyrVltBaseOrderedOSetInternal*& t, const KyrVltCollecManager& m, uint64_t capacity);
    // Rebuilds a shared table with the same capacity.
    static void Unshare(KyrVltBaseOrderedOSetInternal*& t, const KyrVltCollecManager& m)
    {
        if (t != nullptr && !t->Unshared()) Rebuild(t, m, t->m_size);
    }
    // Iterator over the live items in slot order, holding a reference to the
    // table: yields the items' addresses, or with pointers the 8-byte values
    // stored in them. Null when t holds no live item.
    static KyrVltBaseIter* MakeIterator(const KyrVltBaseOrderedOSetInternal* t, const KyrVltCollecManager& m,
                                        bool pointers);
    // The first live slot from k on (k >= 1), 0 when none is left.
    uint32_t FirstLiveFrom(uint32_t k, unsigned int width) const noexcept
    {
        while (k <= m_top && NextEntry(k, width) == 0)
            ++k;
        return k <= m_top ? k : 0;
    }
    // The last slot of the run of live slots that starts at the live slot k.
    // A table without holes is one run.
    uint32_t RunLast(uint32_t k, unsigned int width) const noexcept
    {
        if (m_insert == m_top) return m_top;
        if (m_size < 256) {
            // One byte per entry: the first hole is the first zero byte.
            const unsigned char* next = NextArray(width);
            const void* hole = std::memchr(next + k, 0, m_top - k);
            return hole ? static_cast<uint32_t>(static_cast<const unsigned char*>(hole) - next) : m_top;
        }
        while (k < m_top && NextEntry(k + 1, width) != 0)
            ++k;
        return k;
    }
    // The first slot number of hash's bucket (0 for an empty bucket).
    uint32_t FirstInBucket(unsigned int hash, unsigned int width) const noexcept
    {
        return BucketEntry(hash % m_size, width);
    }

    // The capacity rounding of the sets: the first odd number from n that no
    // prime from 3 to 37 divides, a number not above a tested prime counting
    // as acceptable once that prime is reached (0 gives 1, 8 gives 11).
    static uint64_t RoundCapacity(uint64_t n) noexcept;
    // The capacity a full table grows to.
    static uint64_t GrowCapacity(uint64_t size) noexcept;

    std::atomic<uint32_t> m_cRef;
    uint32_t m_insert; // live items
    uint32_t m_top;    // slots used so far, holes included
    uint32_t m_size;   // capacity: item slots, and buckets

private:
    explicit KyrVltBaseOrderedOSetInternal(uint32_t capacity) noexcept
        : m_cRef(1), m_insert(0), m_top(0), m_size(capacity)
    {
    }
    ~KyrVltBaseOrderedOSetInternal() = default;

    const unsigned char* NextArray(unsigned int width) const noexcept
    {
        return reinterpret_cast<const unsigned char*>(this) + 16 + static_cast<size_t>(m_size) * width;
    }
    template <class E> static uint32_t Entry(const unsigned char* entries, uint32_t i) noexcept
    {
        E v;
        std::memcpy(&v, entries + static_cast<size_t>(i) * sizeof(E), sizeof(E));
        return v;
    }
    template <class P>
    void* Find(const KyrVltCollecManager* m, unsigned int width, const void* item, Walk* walk) const noexcept
    {
        return m_size < 256 ? FindIn<uint8_t, P>(m, width, item, walk)
                            : FindIn<uint32_t, P>(m, width, item, walk);
    }
    // Follows the chain of item's bucket; the first slot whose item matches is
    // the result.
    template <class E, class P>
    void* FindIn(const KyrVltCollecManager* m, unsigned int width, const void* item,
                 Walk* walk) const noexcept
    {
        const unsigned char* const next = NextArray(width);
        const unsigned char* const buckets = next + static_cast<size_t>(m_size) * sizeof(E);
        char* const items = static_cast<char*>(Slot(1, width));
        const unsigned int hash = P::Hash(m, item);
        const uint32_t bucket = hash % m_size;
        uint32_t prev = 0;
        uint32_t k = Entry<E>(buckets, bucket);
        void* found = nullptr;
        while (k != 0) {
            // The next entry is read before the comparison, so that both
            // loads are on their way at once.
            const uint32_t following = Entry<E>(next, k - 1);
            void* stored = items + static_cast<size_t>(k - 1) * width;
            bool equal;
            if constexpr (requires { P::Equal(m, item, stored, hash); })
                equal = P::Equal(m, item, stored, hash);
            else
                equal = P::Equal(m, item, stored);
            if (equal) {
                found = stored;
                break;
            }
            prev = k;
            if (following == k) break;
            k = following;
        }
        if (walk != nullptr) {
            walk->bucket = bucket;
            walk->prev = prev;
            walk->slot = found ? k : 0;
        }
        return found;
    }

    uint32_t LoadEntry(const unsigned char* entries, uint32_t i) const noexcept
    {
        if (m_size < 256) return entries[i];
        uint32_t v;
        std::memcpy(&v, entries + static_cast<size_t>(i) * 4, 4);
        return v;
    }
};
static_assert(sizeof(KyrVltBaseOrderedOSetInternal) == 16, "the table header is 16 bytes");

// The elements of an ordered table's iterator, for range-for without a call
// per element: the live slots in slot order. The walk holds one reference to
// the table, as the iterator does, so a write to the set copies the table
// first and the walk sees the items as they were. Runs of live slots are
// stepped through by address; the holes between them are skipped at the end
// of each run. Slot is the item type (its width the manager's). A walk made
// from a virtual iterator instead leaves every step to its Next.
template <class Slot> class KyrVltOrderedWalk
{
public:
    typedef KyrVltBaseOrderedOSetInternal Table;

    KyrVltOrderedWalk() noexcept = default;
    // Over t's live slots (none for null), released through m; with an
    // iterator, over what it yields instead (its reference is taken over).
    KyrVltOrderedWalk(const Table* t, const KyrVltCollecManager& m, KyrVltBaseIter* iter) noexcept
        : m_iter(iter)
    {
        if (iter != nullptr || t == nullptr || t->m_insert == 0) return;
        t->AddRef();
        m_table = t;
        m_mgr = &m;
        const Run run = Seek(t, 1);
        m_at = run.at;
        m_last = run.last;
    }
    KyrVltOrderedWalk(const KyrVltOrderedWalk& other) noexcept
        : m_table(other.m_table), m_mgr(other.m_mgr), m_at(other.m_at), m_last(other.m_last),
          m_iter(other.m_iter)
    {
        if (m_table != nullptr) m_table->AddRef();
    }
    KyrVltOrderedWalk(KyrVltOrderedWalk&& other) noexcept
        : m_table(std::exchange(other.m_table, nullptr)), m_mgr(other.m_mgr),
          m_at(std::exchange(other.m_at, nullptr)), m_last(std::exchange(other.m_last, nullptr)),
          m_iter(std::move(other.m_iter))
    {
    }
    KyrVltOrderedWalk& operator=(KyrVltOrderedWalk other) noexcept
    {
        std::swap(m_table, other.m_table);
        std::swap(m_mgr, other.m_mgr);
        std::swap(m_at, other.m_at);
        std::swap(m_last, other.m_last);
        std::swap(m_iter, other.m_iter);
        return *this;
    }
    // Always inline: a call taking the walk's address would keep its fields
    // in memory through the whole loop.
    __attribute__((always_inline)) ~KyrVltOrderedWalk()
    {
        if (m_table != nullptr) const_cast<Table*>(m_table)->Release(*m_mgr);
    }

    // The slot the walk stands on; null past the last one and in the
    // iterator form.
    Slot* At() const noexcept { return m_at; }
    // Moves to the next live slot: false when none is left, and always in
    // the iterator form (the caller then asks Next()).
    bool Step() noexcept
    {
        if (reinterpret_cast<uintptr_t>(m_at) < reinterpret_cast<uintptr_t>(m_last)) {
            ++m_at;
            return true;
        }
        if (m_at == nullptr) return false;
        Slot* const first = First(m_table);
        const Run run = Seek(m_table, static_cast<uint32_t>(m_at - first) + 2);
        m_at = run.at;
        m_last = run.last;
        return m_at != nullptr;
    }
    // The iterator form's next element.
    void* Next() { return m_iter.nextItem(); }

private:
    struct Run
    {
        Slot* at;
        Slot* last;
    };
    static Slot* First(const Table* t) noexcept { return static_cast<Slot*>(t->Slot(1, sizeof(Slot))); }
    // The first live slot from k on and the last of its run; past the last
    // one, nulls. Static, so that the walk's own fields stay in registers.
    static Run Seek(const Table* t, uint32_t k) noexcept
    {
        k = t->FirstLiveFrom(k, sizeof(Slot));
        if (k == 0) return Run{nullptr, nullptr};
        return Run{First(t) + (k - 1), First(t) + (t->RunLast(k, sizeof(Slot)) - 1)};
    }

    const Table* m_table = nullptr;
    const KyrVltCollecManager* m_mgr = nullptr;
    Slot* m_at = nullptr;
    Slot* m_last = nullptr;
    KyrVltBaseIterVar m_iter;
};

// A single-pass (input) iterator over the items of an insertion-ordered set
// in insertion order, yielding each item for reading; the end is null. The
// table's items are walked inline (KyrVltOrderedWalk); items of another width
// than T's go through the table's iterator.
template <class T> class KyrVltOrderedItemIter
{
public:
    using iterator_category = std::input_iterator_tag;
    using iterator_concept = std::input_iterator_tag;
    using value_type = const T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    // The end.
    KyrVltOrderedItemIter() noexcept = default;
    // From the first item of t, held for the walk and released through m.
    KyrVltOrderedItemIter(const KyrVltBaseOrderedOSetInternal* t, const KyrVltCollecManager& m)
        : m_walk(t, m,
                 m.SizeOf() == sizeof(T) ? nullptr : KyrVltBaseOrderedOSetInternal::MakeIterator(t, m, false))
    {
        m_current = m_walk.At() ? m_walk.At() : static_cast<const T*>(m_walk.Next());
    }

    const T& operator*() const noexcept { return *m_current; }
    const T* operator->() const noexcept { return m_current; }

    KyrVltOrderedItemIter& operator++()
    {
        m_current = m_walk.Step() ? m_walk.At() : static_cast<const T*>(m_walk.Next());
        return *this;
    }
    KyrVltOrderedItemIter operator++(int)
    {
        KyrVltOrderedItemIter old(*this);
        ++*this;
        return old;
    }

    friend bool operator==(const KyrVltOrderedItemIter& a, const KyrVltOrderedItemIter& b) noexcept
    {
        return a.m_current == b.m_current;
    }

private:
    KyrVltOrderedWalk<const T> m_walk;
    const T* m_current = nullptr;
};

// The untyped insertion-ordered set: one word, null for the empty set, else
// the ordered table (shared by copies, copied before a write). Item arguments
// are addresses of items; m is the item manager.
class KyrVltBaseOrderedOSet
{
public:
    KyrVltBaseOrderedOSet() noexcept : m_datas(nullptr) {}
    // With n > 0, an empty table of capacity exactly n.
    KyrVltBaseOrderedOSet(const KyrVltCollecManager& m, unsigned int n);
    KyrVltBaseOrderedOSet(KyrVltBaseOrderedOSet&& other) noexcept : m_datas(other.m_datas)
    {
        other.m_datas = nullptr;
    }
    // Swaps the two words.
    KyrVltBaseOrderedOSet& operator=(KyrVltBaseOrderedOSet&& other) noexcept
    {
        KyrVltBaseOrderedOSetInternal* t = m_datas;
        m_datas = other.m_datas;
        other.m_datas = t;
        return *this;
    }
    // Copying needs the manager: CopySet.
    KyrVltBaseOrderedOSet(const KyrVltBaseOrderedOSet&) = delete;
    KyrVltBaseOrderedOSet& operator=(const KyrVltBaseOrderedOSet&) = delete;
    // The set must be empty already (the typed set calls RemoveAll first).
    ~KyrVltBaseOrderedOSet();

    // Inserts a copy of item unless an equal item is stored. Returns the stored
    // equal item (for reading: it may lie in a shared table), or null when the
    // item was added.
    const void* InsertItem(const KyrVltCollecManager& m, const void* item);
    // With replace non-zero, a stored equal item is assigned from item (the
    // table is unshared first); allowDuplicate is not used.
    const void* InsertItem(const KyrVltCollecManager& m, const void* item, int replace, int allowDuplicate);
    const void* ReplaceItem(const KyrVltCollecManager& m, const void* item)
    {
        return InsertItem(m, item, 1, 0);
    }
    // Inserts every item the item iterator yields, without replacement; the
    // number added.
    int InsertItems(const KyrVltCollecManager& m, KyrVltBaseIterVar iter);
    // The stored item equal to item, or null.
    const void* LocateItem(const KyrVltCollecManager& m, const void* item) const
    {
        return KyrVltBaseOrderedOSetInternal::Locate(m_datas, m, item);
    }
    // As LocateItem, after unsharing the table, so the item may be written
    // (without changing its hash or equality) until the next change of the set.
    // Null when a shared table could not be copied.
    void* LocateItemForWrite(const KyrVltCollecManager& m, const void* item);
    // As LocateItem and LocateItemForWrite, with Key in place of the manager
    // for the lookup (see KyrVltBaseOrderedOSetInternal::LocateAs); width is
    // the manager's item width. The write form calls manager() (a function
    // giving the set's manager) only when a shared table must be copied.
    template <class Key> const void* LocateItemAs(unsigned int width, const void* key) const noexcept
    {
        return KyrVltBaseOrderedOSetInternal::LocateAs<Key>(m_datas, width, key);
    }
    template <class Key, class ManagerOf>
    void* LocateItemForWriteAs(ManagerOf manager, unsigned int width, const void* key)
    {
        if (m_datas != nullptr && !m_datas->Unshared()) {
            KyrVltBaseOrderedOSetInternal::Unshare(m_datas, manager());
            // The copy could not be made (reported): a shared table is never written.
            if (!m_datas->Unshared()) return nullptr;
        }
        return KyrVltBaseOrderedOSetInternal::LocateAs<Key>(m_datas, width, key);
    }
    // 1 when an equal item was removed, 0 when there was none.
    int RemoveItem(const KyrVltCollecManager& m, const void* item)
    {
        return KyrVltBaseOrderedOSetInternal::Remove(m_datas, m, item);
    }
    // Drops the set's table (the last holder destroys the items); empty after.
    void RemoveAll(const KyrVltCollecManager& m) noexcept;
    // Capacity for n items, rounded (this may also shrink a table).
    void Reserve(const KyrVltCollecManager& m, unsigned int n);
    // Capacity for exactly the live items; an empty table is released.
    void Pack(const KyrVltCollecManager& m);
    // A shared table is copied (same capacity): 1; otherwise 0.
    int Isolate(const KyrVltCollecManager& m);
    // Shares the other's table.
    void CopySet(const KyrVltCollecManager& m, const KyrVltBaseOrderedOSet& other) noexcept;
    // Becomes the set of the items the item iterator yields.
    void CopyIter(const KyrVltCollecManager& m, KyrVltBaseIterVar iter);

    int Size() const noexcept { return m_datas ? static_cast<int>(m_datas->m_insert) : 0; }
    bool IsEmpty() const noexcept { return Size() == 0; }

    // Item iterators over the live items in insertion order (null when there
    // is none). The iterator shares the table: later writes to the set copy it
    // first, so the iteration sees the items as they were; the items it yields
    // are for reading.
    KyrVltBaseIter* ConstIterator(const KyrVltCollecManager& m) const
    {
        return KyrVltBaseOrderedOSetInternal::MakeIterator(m_datas, m, false);
    }
    KyrVltBaseIter* Iterator(const KyrVltCollecManager& m) const { return ConstIterator(m); }

    // 1 when both sets hold the same number of items and every item of this
    // set is located in the other (and, with compare, compare finds the two
    // equal: 0); else 0.
    int IsEqual(const KyrVltBaseOrderedOSet& other, const KyrVltCollecManager& m,
                KyrVltSetCompareFunction compare) const;
    // For sets of couples: an iterator yielding the address of each live item
    // plus offset (0: the keys; the couple manager's value offset: the values).
    // Null when there is no live item.
    KyrVltBaseIter* MapBaseIterator(const KyrVltCoupleCollecManager& m, uint64_t offset) const;

    // Not supported here: broken invariants, null.
    KyrVltBaseIter* LocateByHashKey(const KyrVltCollecManager& m, unsigned int hash) const;
    KyrVltBaseIter* MapIterator(const KyrVltCollecManager& m) const;
    KyrVltBaseIter* OSetBaseIterator(const KyrVltCollecManager& m) const;

    // The table, for reading (null for the empty set).
    const KyrVltBaseOrderedOSetInternal* GetTable() const noexcept { return m_datas; }

private:
    // Makes room: without a table, an empty one of capacity n; an unshared
    // table holding more than n items stays; otherwise a rebuild with capacity
    // max(live items, n).
    void MutateSet(const KyrVltCollecManager& m, uint64_t n);

protected:
    KyrVltBaseOrderedOSetInternal* m_datas;
};
static_assert(sizeof(KyrVltBaseOrderedOSet) == 8, "an ordered set is one word");
