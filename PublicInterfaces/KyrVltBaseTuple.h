// Shared tuples: the counted, copy-on-write block of items behind arrays,
// vectors and variant lists. A tuple knows the width of its items, never their
// manager: every operation that creates, copies, destroys or compares items
// takes the manager.
//
// Every changing operation is called on the tuple the owner holds and returns
// the tuple the owner must hold afterwards (the same block, a new block, or the
// shared empty tuple). The old pointer must not be used again.
#pragma once

#include "KyrVltAssert.h"
#include "KyrVltCollecManager.h"

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>

// Order of two item addresses, for sorting without a context.
typedef int (*KyrVltItemCompareFunction)(const void* a, const void* b);

// The large header's fields follow the small header in the same block; the
// compiler cannot see that a tuple whose large flag is set is always such a
// block (the shared empty tuple has the flag clear), and warns on the reads;
// nor that the inline writes never reach that tuple (its width is 0).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
// The zero-based index of a one-based one. INT_MIN has none: it stays
// INT_MIN, which every range check refuses, instead of overflowing.
constexpr int KyrVltZeroBased(int i) noexcept
{
    return i == INT_MIN ? INT_MIN : i - 1;
}

// The value KyrVltBaseTuple::Form () reads for a width and a header form.
constexpr uint16_t KyrVltTupleForm(size_t width, bool large) noexcept
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return static_cast<uint16_t>(width | (large ? 0x100u : 0u));
#else
    return static_cast<uint16_t>((width << 8) | (large ? 1u : 0u));
#endif
}

class KyrVltBaseTuple
{
public:
    KyrVltBaseTuple(const KyrVltBaseTuple&) = delete;
    KyrVltBaseTuple& operator=(const KyrVltBaseTuple&) = delete;

    // --- reading ---------------------------------------------------------
    int Size() const noexcept { return m_large ? Large()->m_size : m_smallSize; }
    // The room, in items.
    int MaxSize() const noexcept { return m_large ? Large()->m_capacity : m_smallCapacity; }
    // The address of the first item, and the size.
    void* GetInfos(int& size) const noexcept
    {
        size = Size();
        return _GetArray();
    }
    void* GetRawInfos(int& size, int& room) const noexcept
    {
        size = Size();
        room = MaxSize();
        return _GetArray();
    }
    void* _GetArray() const noexcept
    {
        return const_cast<char*>(reinterpret_cast<const char*>(this)) + HeaderSize();
    }
    // Item i; an index outside [0, size) is reported and yields null.
    void* _Get(int i) const;
    // Item i, or null for an index outside [0, size), without report.
    void* _GetPtr(int i) const noexcept
    {
        return (i >= 0 && i < Size()) ? static_cast<char*>(_GetArray()) + static_cast<size_t>(i) * m_sizeOf
                                      : nullptr;
    }
    // Index of the first item comparing equal to item, or -1.
    int _Locate(const void* item, const KyrVltCollecManager& mgr) const;
    // 0 for the same tuple; else the first non-zero item compare, else the
    // size difference. A null other counts as empty.
    int _Compare(const KyrVltBaseTuple* other, const KyrVltCollecManager& mgr) const;
    bool IsSharedEmpty() const noexcept { return this == &s_emptyTuple; }

    // --- counting --------------------------------------------------------
    // Sharing does not change the items, hence const; the shared empty tuple
    // is never written.
    void IncrementCRef() const noexcept
    {
        if (!IsSharedEmpty())
            const_cast<std::atomic<uint32_t>&>(m_cRef).fetch_add(1, std::memory_order_relaxed);
    }
    // The owner that brings the count to 0 destroys the items and frees the block.
    void _DecrementCRef(const KyrVltCollecManager& mgr);

    // --- creating --------------------------------------------------------
    // size default items, room for at least max(size, room).
    static KyrVltBaseTuple* _Create(int size, int room, const KyrVltCollecManager& mgr);
    // Copies of the size items at items (default items when items is null).
    static KyrVltBaseTuple* _Create(int size, const void* items, const KyrVltCollecManager& mgr);
    static KyrVltBaseTuple* _CreateEmpty() noexcept { return const_cast<KyrVltBaseTuple*>(&s_emptyTuple); }
    static KyrVltBaseTuple* _CreateEmpty(const KyrVltCollecManager&) noexcept { return _CreateEmpty(); }
    // For items whose manager copies plainly (PlainCopies) and has the given
    // width: copies of the n items at bytes (not null), in the block
    // _Create (n, bytes, mgr) would make, copied in one move.
    static KyrVltBaseTuple* _CreatePlain(int n, const void* bytes, unsigned int width);
    // _DecrementCRef (mgr) for such items: no manager is needed to let them go.
    void _ReleasePlain();

    // --- changing (each returns the tuple to hold) -----------------------
    // An empty tuple takes the other instead (shared); an empty other changes nothing.
    KyrVltBaseTuple* _Append(const KyrVltBaseTuple* other, const KyrVltCollecManager& mgr);
    KyrVltBaseTuple* _Append(const void* item, const KyrVltCollecManager& mgr)
    {
        return _QuickAppend(item, 0, mgr);
    }
    KyrVltBaseTuple* _Append(const void* items, int n, const KyrVltCollecManager& mgr)
    {
        return _Insert(Size(), items, n, mgr, 0);
    }
    // One copy of item at the end; a new block gets room for at least roomHint.
    KyrVltBaseTuple* _QuickAppend(const void* item, int roomHint, const KyrVltCollecManager& mgr)
    {
        // The common case stays inline: an unshared tuple with room left.
        // Plain items of 4 or 8 bytes are copied in one move, the width and
        // header form told by one compare.
        if (item && mgr.PlainCopies()) {
            switch (Form()) {
            case KyrVltTupleForm(4, true):
                return AppendBytes<4, true>(item) ? this : QuickAppendSlow(item, roomHint, mgr);
            case KyrVltTupleForm(8, true):
                return AppendBytes<8, true>(item) ? this : QuickAppendSlow(item, roomHint, mgr);
            case KyrVltTupleForm(4, false):
                return AppendBytes<4, false>(item) ? this : QuickAppendSlow(item, roomHint, mgr);
            case KyrVltTupleForm(8, false):
                return AppendBytes<8, false>(item) ? this : QuickAppendSlow(item, roomHint, mgr);
            default:
                break;
            }
        }
        int size = Size();
        if (item && size < MaxSize() && UnsharedInline()) {
            if (mgr.PlainCopies())
                CopyPlain(At(size), item);
            else
                mgr.InitVect(At(size), item, 1);
            SetSize(size + 1);
            return this;
        }
        return QuickAppendSlow(item, roomHint, mgr);
    }
    KyrVltBaseTuple* _Insert(int i, const void* item, const KyrVltCollecManager& mgr)
    {
        return _Insert(i, item, 1, mgr, 0);
    }
    // n copies of the items at items inserted at i (0 <= i <= size); null
    // items insert default items. The run may lie inside this tuple.
    KyrVltBaseTuple* _Insert(int i, const void* items, int n, const KyrVltCollecManager& mgr,
                             int roomHint = 0);
    // Exactly copies of the n items.
    KyrVltBaseTuple* _Build(const void* items, int n, const KyrVltCollecManager& mgr);
    KyrVltBaseTuple* _Set(int i, const void* item, const KyrVltCollecManager& mgr)
    {
        return _Set(i, item, 1, mgr);
    }
    // Assigns the n items over items i to i + n - 1.
    KyrVltBaseTuple* _Set(int i, const void* items, int n, const KyrVltCollecManager& mgr);
    // As _Set, but a shared tuple whose item i already equals item stays shared.
    KyrVltBaseTuple* _SmartSet(int i, const void* item, const KyrVltCollecManager& mgr);
    KyrVltBaseTuple* _Remove(int i, const KyrVltCollecManager& mgr)
    {
        // The common case stays inline: one plain item of an unshared tuple
        // that keeps its block.
        if (mgr.PlainCopies() && mgr.SizeOf() == m_sizeOf) {
            // The common widths with moves of a constant width (bytes only:
            // any plain item of that width).
            const bool done = m_sizeOf == 4   ? _TryRemovePlain<uint32_t>(i, false)
                              : m_sizeOf == 8 ? _TryRemovePlain<uint64_t>(i, false)
                                              : RemoveOneInPlace(i, false);
            if (done) return this;
        }
        return _Remove(i, 1, false, mgr);
    }
    KyrVltBaseTuple* _Remove(int i, int length, bool keepRoom, const KyrVltCollecManager& mgr);
    KyrVltBaseTuple* _RemoveAll(bool keepRoom, const KyrVltCollecManager& mgr);
    // Removes every item comparing equal to item (which may lie inside this tuple).
    KyrVltBaseTuple* _RemoveValue(const void* item, const KyrVltCollecManager& mgr);
    KyrVltBaseTuple* _Resize(int n, const KyrVltCollecManager& mgr);
    KyrVltBaseTuple* _Reserve(int room, const KyrVltCollecManager& mgr);
    // extra = 0: make the tuple unshared; otherwise resize to size + extra.
    KyrVltBaseTuple* _Mutate(int extra, const KyrVltCollecManager& mgr);
    KyrVltBaseTuple* _Reverse(const KyrVltCollecManager& mgr);
    KyrVltBaseTuple* _Swap(int i, int j, const KyrVltCollecManager& mgr);
    // The order comes from exactly one of contextCompare (with context),
    // compare, or the manager when both are null.
    KyrVltBaseTuple* _Sort(KyrVltItemCompareFunction compare, void* context,
                           KyrVltCompareFunction contextCompare, const KyrVltCollecManager& mgr);

    // --- inline cases for plain items -----------------------------------
    // For items of type T whose manager copies them as plain bytes, makes the
    // default item of zero bytes and destroys an item by zeroing it (see
    // KyrVltPlainItems): the common case of an operation, done inline with
    // the outcome of the generic operation. False when the case is not the
    // common one; nothing was done and the caller takes the generic path.
    // One copy of item at the end of an unshared tuple with room left.
    template <class T> bool _TryAppendPlain(T item) noexcept
    {
        // A width of 0 is the shared empty tuple. The header is read before
        // the count: only a sole owner writes it, and what it wrote before
        // sharing the tuple is visible to whoever got a share; so the size
        // just stored is forwarded from one append to the next.
        if (m_sizeOf != sizeof(T)) return false;
        char* base = reinterpret_cast<char*>(this);
        if (m_large) {
            LargeHeader* h = Large();
            const uint32_t size = h->m_size;
            if (size >= h->m_capacity || !UnsharedInline()) return false;
            reinterpret_cast<T*>(base + 16)[size] = item;
            h->m_size = size + 1;
        } else {
            const uint32_t size = m_smallSize;
            if (size >= m_smallCapacity || !UnsharedInline()) return false;
            reinterpret_cast<T*>(base + 8)[size] = item;
            m_smallSize = static_cast<uint8_t>(size + 1);
        }
        return true;
    }
    // Removes item i of an unshared tuple that keeps its block.
    template <class T> bool _TryRemovePlain(int i, bool keepRoom) noexcept
    {
        // RemoveOneInPlace with the width known: one compare for the width
        // and the header form, the moves of a constant width.
        const uint16_t form = Form();
        const bool large = form == KyrVltTupleForm(sizeof(T), true);
        if (!large && form != KyrVltTupleForm(sizeof(T), false)) return false;
        const uint32_t size = large ? Large()->m_size : m_smallSize;
        const uint32_t room = large ? Large()->m_capacity : m_smallCapacity;
        if (static_cast<unsigned int>(i) >= size || !UnsharedInline()) return false;
        const uint32_t remaining = size - 1;
        if (!keepRoom && (remaining == 0 || 2 * static_cast<uint64_t>(remaining) < room)) return false;
        char* item = reinterpret_cast<char*>(this) + (large ? 16 : 8) + static_cast<size_t>(i) * sizeof(T);
        std::memset(item, 0, sizeof(T));
        if (static_cast<uint32_t>(i) < remaining)
            std::memmove(item, item + sizeof(T),
                         static_cast<size_t>(remaining - static_cast<uint32_t>(i)) * sizeof(T));
        if (large)
            Large()->m_size = remaining;
        else
            m_smallSize = static_cast<uint8_t>(remaining);
        return true;
    }

private:
    struct LargeHeader
    {
        uint32_t m_size;
        uint32_t m_capacity;
    };

    constexpr KyrVltBaseTuple() noexcept
        : m_cRef(0), m_smallSize(0), m_smallCapacity(0), m_sizeOf(0), m_large(0)
    {
    }
    ~KyrVltBaseTuple() = default;

    const LargeHeader* Large() const noexcept
    {
        return reinterpret_cast<const LargeHeader*>(reinterpret_cast<const char*>(this) +
                                                    sizeof(KyrVltBaseTuple));
    }
    LargeHeader* Large() noexcept
    {
        return reinterpret_cast<LargeHeader*>(reinterpret_cast<char*>(this) + sizeof(KyrVltBaseTuple));
    }
    size_t HeaderSize() const noexcept { return m_large ? 16 : 8; }
    // The width and the header form in one load, for the inline cases: one
    // compare tells both (see KyrVltTupleForm).
    uint16_t Form() const noexcept
    {
        uint16_t form;
        std::memcpy(&form, &m_sizeOf, sizeof(form));
        return form;
    }
    char* At(int i) const noexcept
    {
        return static_cast<char*>(_GetArray()) + static_cast<size_t>(i) * m_sizeOf;
    }
    void SetSize(int n) noexcept
    {
        if (m_large)
            Large()->m_size = static_cast<uint32_t>(n);
        else
            m_smallSize = static_cast<uint8_t>(n);
    }
    // One plain item of W bytes at the end of a tuple of that width and
    // header form, when it is unshared and has room left; copied as bytes,
    // so that any item type of that width may follow.
    template <size_t W, bool large> bool AppendBytes(const void* item) noexcept
    {
        char* base = reinterpret_cast<char*>(this);
        const uint32_t size = large ? Large()->m_size : m_smallSize;
        const uint32_t room = large ? Large()->m_capacity : m_smallCapacity;
        if (size >= room || !UnsharedInline()) return false;
        std::memcpy(base + (large ? 16 : 8) + static_cast<size_t>(size) * W, item, W);
        if (large)
            Large()->m_size = size + 1;
        else
            m_smallSize = static_cast<uint8_t>(size + 1);
        return true;
    }
    // One item of plain bytes, copied inline (the common widths in one move).
    void CopyPlain(void* dst, const void* src) const noexcept
    {
        switch (m_sizeOf) {
        case 4:
            std::memcpy(dst, src, 4);
            break;
        case 8:
            std::memcpy(dst, src, 8);
            break;
        case 1:
            std::memcpy(dst, src, 1);
            break;
        case 2:
            std::memcpy(dst, src, 2);
            break;
        default:
            std::memmove(dst, src, m_sizeOf);
            break;
        }
    }
    bool Unshared() const noexcept { return m_cRef.load(std::memory_order_acquire) == 1; }
    // Unshared () for the inline cases. On x86-64 a plain load already has
    // acquire order, and the writes that follow depend on its result; read
    // through an asm operand it is not a compiler barrier, so the tuple
    // pointer and size stay in registers from one inline append to the next.
    // The thread sanitizer needs the atomic to see the order.
    bool UnsharedInline() const noexcept
    {
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
        uint32_t count;
        asm("movl %1, %0" : "=r"(count) : "m"(m_cRef));
        return count == 1;
#else
        return Unshared();
#endif
    }
    // One zeroed byte item of the tuple's width.
    void ZeroPlain(void* dst) const noexcept
    {
        switch (m_sizeOf) {
        case 4:
            std::memset(dst, 0, 4);
            break;
        case 8:
            std::memset(dst, 0, 8);
            break;
        default:
            std::memset(dst, 0, m_sizeOf);
            break;
        }
    }
    // The in-place case of removing one plain item (see _Remove): unshared,
    // an item left or keepRoom, and the block kept at least half full or
    // keepRoom. The item is zeroed, then the tail moves down by one.
    bool RemoveOneInPlace(int i, bool keepRoom) noexcept
    {
        if (!UnsharedInline()) return false;
        uint32_t size, room;
        if (m_large) {
            size = Large()->m_size;
            room = Large()->m_capacity;
        } else {
            size = m_smallSize;
            room = m_smallCapacity;
        }
        if (static_cast<unsigned int>(i) >= size) return false;
        const uint32_t remaining = size - 1;
        if (!keepRoom && (remaining == 0 || 2 * static_cast<uint64_t>(remaining) < room)) return false;
        char* item = At(i);
        ZeroPlain(item);
        if (static_cast<uint32_t>(i) < remaining)
            std::memmove(item, item + m_sizeOf,
                         static_cast<size_t>(remaining - static_cast<uint32_t>(i)) * m_sizeOf);
        SetSize(static_cast<int>(remaining));
        return true;
    }
    bool Holds(const void* items) const noexcept;

    // A block with count 1 and the given size (items left raw); null after a report.
    static KyrVltBaseTuple* CreateRaw(int size, int room, unsigned int width);
    static KyrVltBaseTuple* _Create(int size, int room, const void* items, const KyrVltCollecManager& mgr);
    // Frees the block without touching the items (they were moved away raw).
    void Die();
    // An unshared copy of the items (room = size), the old block untouched; null after a report.
    KyrVltBaseTuple* Duplicate(const KyrVltCollecManager& mgr) const;
    // The tuple to write into: this when unshared, else a copy (this released); null after a report.
    KyrVltBaseTuple* Unshare(const KyrVltCollecManager& mgr);
    struct Layout;
    static Layout LayoutFor(int maxSize, unsigned int width);
    KyrVltBaseTuple* GrowInPlace(int i, const void* items, int n, int room, const KyrVltCollecManager& mgr);
    KyrVltBaseTuple* ShrinkInPlace(int i, int length, int remaining, const KyrVltCollecManager& mgr);
    KyrVltBaseTuple* QuickAppendSlow(const void* item, int roomHint, const KyrVltCollecManager& mgr);
    KyrVltBaseTuple* InsertNewBlock(int i, const void* items, int n, const KyrVltCollecManager& mgr,
                                    int roomHint, int line);

    std::atomic<uint32_t> m_cRef;
    uint8_t m_smallSize;
    uint8_t m_smallCapacity;
    uint8_t m_sizeOf;
    uint8_t m_large;

    // Read-only, all-zero header; held by every empty owner without a count.
    static const KyrVltBaseTuple s_emptyTuple;
};
static_assert(sizeof(KyrVltBaseTuple) == 8, "the small header is 8 bytes");

// The typed form: items of type T handled by the manager of locator. Casts only.
template <class T, KyrVltCollecManagerLocator locator = &KyrVltDefaultCollecManager<T>::manager>
class KyrVltTuple : public KyrVltBaseTuple
{
public:
    typedef KyrVltTuple Self;
    KyrVltTuple() = delete;

    static Self* Cast(KyrVltBaseTuple* t) noexcept { return static_cast<Self*>(t); }
    static Self* CreateEmpty() noexcept { return Cast(_CreateEmpty()); }
    static Self* Create(int size, int room) { return Cast(_Create(size, room, locator())); }
    static Self* Create(int size, const T* items) { return Cast(_Create(size, items, locator())); }

    const T* Get(int i) const { return static_cast<const T*>(_Get(i)); }
    const T* GetPtr(int i) const noexcept { return static_cast<const T*>(_GetPtr(i)); }
    const T* Array() const noexcept { return static_cast<const T*>(_GetArray()); }
    // Range over the items, for reading.
    const T* begin() const noexcept { return Array(); }
    const T* end() const noexcept { return Array() + Size(); }
    int Locate(const T& item) const { return _Locate(&item, locator()); }
    int Compare(const KyrVltBaseTuple* other) const { return _Compare(other, locator()); }
    void Release() { _DecrementCRef(locator()); }

    Self* Append(const KyrVltBaseTuple* other) { return Cast(_Append(other, locator())); }
    Self* Append(const T& item)
    {
        if constexpr (KyrVltPlainItems<T, locator>) {
            if (_TryAppendPlain<T>(item)) return this;
            return AppendPlainSlow(item, 0);
        }
        return Cast(_Append(static_cast<const void*>(&item), locator()));
    }
    Self* Append(const T* items, int n) { return Cast(_Append(items, n, locator())); }
    Self* QuickAppend(const T& item, int roomHint)
    {
        if constexpr (KyrVltPlainItems<T, locator>) {
            if (_TryAppendPlain<T>(item)) return this;
            return AppendPlainSlow(item, roomHint);
        }
        return Cast(_QuickAppend(&item, roomHint, locator()));
    }
    Self* Insert(int i, const T& item) { return Cast(_Insert(i, &item, locator())); }
    Self* Insert(int i, const T* items, int n, int roomHint = 0)
    {
        return Cast(_Insert(i, items, n, locator(), roomHint));
    }
    Self* Build(const T* items, int n) { return Cast(_Build(items, n, locator())); }
    Self* Set(int i, const T& item) { return Cast(_Set(i, &item, locator())); }
    Self* Set(int i, const T* items, int n) { return Cast(_Set(i, items, n, locator())); }
    Self* SmartSet(int i, const T& item) { return Cast(_SmartSet(i, &item, locator())); }
    Self* Remove(int i)
    {
        if constexpr (KyrVltPlainItems<T, locator>)
            if (_TryRemovePlain<T>(i, false)) return this;
        return Cast(_Remove(i, 1, false, locator()));
    }
    Self* Remove(int i, int length, bool keepRoom)
    {
        if constexpr (KyrVltPlainItems<T, locator>)
            if (length == 1 && _TryRemovePlain<T>(i, keepRoom)) return this;
        return Cast(_Remove(i, length, keepRoom, locator()));
    }
    Self* RemoveAll(bool keepRoom) { return Cast(_RemoveAll(keepRoom, locator())); }
    Self* RemoveValue(const T& item) { return Cast(_RemoveValue(&item, locator())); }
    Self* Resize(int n) { return Cast(_Resize(n, locator())); }
    Self* Reserve(int room) { return Cast(_Reserve(room, locator())); }
    Self* Mutate(int extra) { return Cast(_Mutate(extra, locator())); }
    // The address of the first item for writing, valid after Mutate (0).
    T* ArrayW() noexcept { return static_cast<T*>(_GetArray()); }
    Self* Reverse() { return Cast(_Reverse(locator())); }
    Self* Swap(int i, int j) { return Cast(_Swap(i, j, locator())); }
    Self* Sort(KyrVltItemCompareFunction compare = nullptr)
    {
        return Cast(_Sort(compare, nullptr, nullptr, locator()));
    }
    Self* Sort(void* context, KyrVltCompareFunction contextCompare)
    {
        return Cast(_Sort(nullptr, context, contextCompare, locator()));
    }

private:
    // The item comes by value: the caller's copy never has its address
    // taken, so a loop of inline appends keeps it in a register.
    __attribute__((noinline)) Self* AppendPlainSlow(T item, int roomHint)
    {
        return Cast(_QuickAppend(&item, roomHint, locator()));
    }
};

#pragma GCC diagnostic pop
