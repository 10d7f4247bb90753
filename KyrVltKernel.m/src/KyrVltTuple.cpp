// Shared tuples: creation, counting and every changing operation.
#include "KyrVltBaseTuple.h"

#include "KyrVltMemoryManager.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include <sys/single_threaded.h>

static const char VLT_SOURCE_NAME[] = "KyrVltKernel.m/src/KyrVltTuple";

// The line numbers its reports give: fixed, so that a message reads the same
// whatever the code around its check becomes.
constexpr int kLineInvalidWidth = 137;
constexpr int kLineInvalidSize = 139;
constexpr int kLineMaxSize = 142;
constexpr int kLineCreated = 167;
constexpr int kLineGet = 280;
constexpr int kLineSet = 314;
constexpr int kLineInsertIndex = 397;
constexpr int kLineInsert = 432;
constexpr int kLineRemoveLength = 490;
constexpr int kLineRemoveSlice = 494;
constexpr int kLineRemoveRange = 495;
constexpr int kLineRemoveWidth = 502;
constexpr int kLineRemoveTuple = 522;
constexpr int kLineBuildWidth = 640;
constexpr int kLineSortCompare = 780;
constexpr int kLineSortContext = 786;
constexpr int kLineSwap = 805;
constexpr int kLineReserve = 843;

constinit const KyrVltBaseTuple KyrVltBaseTuple::s_emptyTuple;

namespace {

// Items of up to 255 bytes fit in a scratch slot; alignment as for any item.
struct alignas(16) Scratch
{
    unsigned char bytes[256];
};

static_assert(sizeof(size_t) == 8, "block sizes are computed and allocated in 64 bits");
constexpr size_t kSmallHeader = 8;
constexpr size_t kLargeHeader = 16;

// Small blocks come from the document pool, the rest from the heap; the same
// rule on the final header and room gives the same answer at release.
KyrVltMemoryManager::Strategy StrategyFor(size_t header, uint64_t room, unsigned int width)
{
    return header + room * width < 65 ? KyrVltMemoryManager::Document : KyrVltMemoryManager::Heap;
}

// The room of a new block: never less than needed, else a fifth more than the
// size, unless the caller hints more. Kept within the int range of sizes.
int64_t GrowthRoom(int size, int hint, int64_t needed)
{
    int64_t grown = hint > size ? hint : static_cast<int64_t>(size) + size / 5;
    return std::min<int64_t>(std::max(needed, grown), INT_MAX);
}

// A needed size that does not fit the int range fails the allocation.
bool FitsSize(int64_t n)
{
    if (n <= INT_MAX) return true;
    KyrVltOnIntegerOverflow(&n, 2u * sizeof(n) + 1u);
    return false;
}

void ManagedExchange(void* context, void* a, void* b)
{
    const KyrVltCollecManager& mgr = *static_cast<const KyrVltCollecManager*>(context);
    Scratch scratch;
    mgr.InitVect(scratch.bytes, a, 1);
    mgr.SetVect(a, b, 1);
    mgr.SetVect(b, scratch.bytes, 1);
    mgr.UnsetVect(scratch.bytes, 1);
}

void WordExchange(void*, void* a, void* b)
{
    uint64_t x, y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    std::memcpy(a, &y, 8);
    std::memcpy(b, &x, 8);
}

void BlockExchange(void* context, void* a, void* b)
{
    KyrVltMemSwap(a, b, static_cast<const KyrVltCollecManager*>(context)->SizeOf());
}

KyrVltSwapFunction ExchangeFor(const KyrVltCollecManager& mgr)
{
    if (mgr.ManagedMoves()) return &ManagedExchange;
    return mgr.SizeOf() == 8 ? &WordExchange : &BlockExchange;
}

int ManagerOrder(void* context, const void* a, const void* b)
{
    return static_cast<const KyrVltCollecManager*>(context)->Compare(a, b);
}

int PlainOrder(void* context, const void* a, const void* b)
{
    return (*static_cast<KyrVltItemCompareFunction*>(context))(a, b);
}

} // namespace

// --- layout and counting -------------------------------------------------

bool KyrVltBaseTuple::Holds(const void* items) const noexcept
{
    // End included: a run starting right after the last item still reads the tuple.
    const char* p = static_cast<const char*>(items);
    const char* base = static_cast<const char*>(_GetArray());
    return p && p >= base && p <= base + static_cast<size_t>(Size()) * m_sizeOf;
}

void KyrVltBaseTuple::Die()
{
    if (IsSharedEmpty()) return;
    KyrVltMemoryManager::Strategy strategy =
        StrategyFor(HeaderSize(), static_cast<uint32_t>(MaxSize()), m_sizeOf);
    KyrVltMemoryManager::Free(strategy, this);
}

void KyrVltBaseTuple::_DecrementCRef(const KyrVltCollecManager& mgr)
{
    if (IsSharedEmpty()) return;
    // While the process has never had a second thread nobody can race on the
    // count: a plain read and write does what the atomic operation does.
    if (__libc_single_threaded) {
        const uint32_t count = m_cRef.load(std::memory_order_relaxed);
        if (count != 1) {
            m_cRef.store(count - 1, std::memory_order_relaxed);
            return;
        }
        m_cRef.store(0, std::memory_order_relaxed);
    } else if (m_cRef.fetch_sub(1, std::memory_order_acq_rel) != 1) {
        return;
    }
    // Destroying plain items only zeroes bytes that are freed next.
    int size = Size();
    if (size > 0 && !mgr.PlainCopies()) mgr.UnsetVect(_GetArray(), static_cast<unsigned int>(size));
    Die();
}

// --- creating ------------------------------------------------------------

// The block a tuple of that size and room gets: its form, its final room (the
// padding to a multiple of 8 turned into items) and its byte count.
struct KyrVltBaseTuple::Layout
{
    bool large;
    uint64_t room;
    uint64_t bytes;
    KyrVltMemoryManager::Strategy strategy;
};

KyrVltBaseTuple::Layout KyrVltBaseTuple::LayoutFor(int maxSize, unsigned int width)
{
    Layout l;
    l.large = maxSize >= 256;
    size_t header = l.large ? kLargeHeader : kSmallHeader;
    l.bytes = header + static_cast<uint64_t>(maxSize) * width;
    l.strategy = StrategyFor(header, static_cast<uint64_t>(maxSize), width);
    l.room = static_cast<uint64_t>(maxSize);
    if (l.bytes % 8 != 0) {
        // Padding up to the next multiple of 8 becomes whole extra items.
        uint64_t rounded = (l.bytes + 7) & ~uint64_t(7);
        uint64_t extended = l.room + (rounded - l.bytes) / width;
        if (l.large ? extended <= INT_MAX : extended <= 254) {
            l.room = extended;
            l.bytes = rounded;
        }
    }
    return l;
}

KyrVltBaseTuple* KyrVltBaseTuple::CreateRaw(int size, int room, unsigned int width)
{
    if (width < 1 || width > 255) {
        _KyrVltAssertionFailed(VLT_SOURCE_NAME, kLineInvalidWidth, "Invalid sizeof (%u)", width);
        return nullptr;
    }
    if (size < 0) {
        _KyrVltAssertionFailed(VLT_SOURCE_NAME, kLineInvalidSize, "Invalid size (%d)", size);
        return nullptr;
    }
    int maxSize = std::max(size, room);
    if (!VLTASSERT_TL(maxSize != 0, "maxSize", kLineMaxSize)) return nullptr;

    Layout l = LayoutFor(maxSize, width);
    bool large = l.large;
    uint64_t bytes = l.bytes;
    uint64_t finalRoom = l.room;
    KyrVltMemoryManager::Strategy strategy = l.strategy;
    void* block = KyrVltMemoryManager::Alloc(strategy, static_cast<size_t>(bytes));
    if (!VLTASSERT_TL(block, "t", kLineCreated)) return nullptr;

    KyrVltBaseTuple* t = new (block) KyrVltBaseTuple();
    t->m_cRef.store(1, std::memory_order_relaxed);
    t->m_sizeOf = static_cast<uint8_t>(width);
    if (large) {
        t->m_large = 1;
        LargeHeader* h = new (t->Large()) LargeHeader;
        h->m_size = static_cast<uint32_t>(size);
        h->m_capacity = static_cast<uint32_t>(finalRoom);
    } else {
        t->m_smallSize = static_cast<uint8_t>(size);
        t->m_smallCapacity = static_cast<uint8_t>(finalRoom);
    }
    return t;
}

KyrVltBaseTuple* KyrVltBaseTuple::_Create(int size, int room, const KyrVltCollecManager& mgr)
{
    if (size == 0 && room == 0) return _CreateEmpty();
    KyrVltBaseTuple* t = CreateRaw(size, room, mgr.SizeOf());
    if (!t) return _CreateEmpty();
    if (size > 0) mgr.InitVect(t->_GetArray(), static_cast<unsigned int>(size));
    return t;
}

KyrVltBaseTuple* KyrVltBaseTuple::_Create(int size, int room, const void* items,
                                          const KyrVltCollecManager& mgr)
{
    if (size == 0 && room <= 0) return _CreateEmpty();
    KyrVltBaseTuple* t = CreateRaw(size, room, mgr.SizeOf());
    if (!t) return _CreateEmpty();
    if (size > 0) {
        if (items)
            mgr.InitVect(t->_GetArray(), items, static_cast<unsigned int>(size));
        else
            mgr.InitVect(t->_GetArray(), static_cast<unsigned int>(size));
    }
    return t;
}

KyrVltBaseTuple* KyrVltBaseTuple::_Create(int size, const void* items, const KyrVltCollecManager& mgr)
{
    return _Create(size, size, items, mgr);
}

KyrVltBaseTuple* KyrVltBaseTuple::_CreatePlain(int n, const void* bytes, unsigned int width)
{
    if (n <= 0) return _CreateEmpty();
    KyrVltBaseTuple* t = CreateRaw(n, n, width);
    if (!t) return _CreateEmpty();
    std::memcpy(t->_GetArray(), bytes, static_cast<size_t>(n) * width);
    return t;
}

void KyrVltBaseTuple::_ReleasePlain()
{
    if (IsSharedEmpty()) return;
    // Counted as _DecrementCRef counts; plain items need no destroying.
    if (__libc_single_threaded) {
        const uint32_t count = m_cRef.load(std::memory_order_relaxed);
        m_cRef.store(count - 1, std::memory_order_relaxed);
        if (count != 1) return;
    } else if (m_cRef.fetch_sub(1, std::memory_order_acq_rel) != 1) {
        return;
    }
    Die();
}

KyrVltBaseTuple* KyrVltBaseTuple::Duplicate(const KyrVltCollecManager& mgr) const
{
    int size = Size();
    KyrVltBaseTuple* t = CreateRaw(size, size, mgr.SizeOf());
    if (t && size > 0) mgr.InitVect(t->_GetArray(), _GetArray(), static_cast<unsigned int>(size));
    return t;
}

KyrVltBaseTuple* KyrVltBaseTuple::Unshare(const KyrVltCollecManager& mgr)
{
    if (Unshared()) return this;
    KyrVltBaseTuple* t = Duplicate(mgr);
    if (t) _DecrementCRef(mgr);
    return t;
}

// --- reading -------------------------------------------------------------

void* KyrVltBaseTuple::_Get(int i) const
{
    int size = Size();
    if (i < 0 || i >= size) {
        _KyrVltAssertionFailed(VLT_SOURCE_NAME, kLineGet, "index %d is out of range [0,%d[", i, size);
        return nullptr;
    }
    return At(i);
}

int KyrVltBaseTuple::_Locate(const void* item, const KyrVltCollecManager& mgr) const
{
    int size = Size();
    for (int k = 0; k < size; ++k)
        if (mgr.Compare(At(k), item) == 0) return k;
    return -1;
}

int KyrVltBaseTuple::_Compare(const KyrVltBaseTuple* other, const KyrVltCollecManager& mgr) const
{
    if (!other) other = &s_emptyTuple;
    if (_GetArray() == other->_GetArray()) return 0;
    int size = Size();
    int otherSize = other->Size();
    int common = std::min(size, otherSize);
    for (int k = 0; k < common; ++k) {
        int c = mgr.Compare(At(k), other->At(k));
        if (c != 0) return c;
    }
    return size - otherSize;
}

// --- inserting -----------------------------------------------------------

// Growth in place. A grown copy of an unshared heap tuple of raw-movable
// items is the same block resized: the heap may extend it where it lies
// instead of copying it. The block is reallocated to the layout of the new
// room (its header form unchanged, so the items stay at the same offset),
// the capacity field is updated, the items from i on are moved up by n with
// one memmove, and the n new items are constructed at i. Null when that is
// not possible (a shared tuple, managed moves, pool blocks, a change of
// header form, a source run inside this block that the reallocation could
// move, or a heap that refuses); the tuple is then untouched and the caller
// builds a new block.
KyrVltBaseTuple* KyrVltBaseTuple::GrowInPlace(int i, const void* items, int n, int room,
                                              const KyrVltCollecManager& mgr)
{
    if (!Unshared() || mgr.ManagedMoves() || mgr.SizeOf() != m_sizeOf) return nullptr;
    const int size = Size();
    const size_t w = m_sizeOf;
    Layout now = LayoutFor(MaxSize(), m_sizeOf);
    Layout grown = LayoutFor(room, m_sizeOf);
    if (now.strategy != KyrVltMemoryManager::Heap || grown.strategy != KyrVltMemoryManager::Heap ||
        now.large != static_cast<bool>(m_large) || grown.large != now.large)
        return nullptr;
    const char* p = static_cast<const char*>(items);
    const char* begin = reinterpret_cast<const char*>(this);
    if (p && p >= begin && p < begin + now.bytes) return nullptr;

    // This block is gone once resized: only t is used from here on.
    void* block =
        KyrVltMemoryManager::Reallocate(KyrVltMemoryManager::Heap, this, static_cast<size_t>(grown.bytes));
    if (!block) return nullptr;
    KyrVltBaseTuple* t = static_cast<KyrVltBaseTuple*>(block);
    if (t->m_large)
        t->Large()->m_capacity = static_cast<uint32_t>(grown.room);
    else
        t->m_smallCapacity = static_cast<uint8_t>(grown.room);
    if (size > i) std::memmove(t->At(i + n), t->At(i), static_cast<size_t>(size - i) * w);
    if (items)
        mgr.InitVect(t->At(i), items, static_cast<unsigned int>(n));
    else
        mgr.InitVect(t->At(i), static_cast<unsigned int>(n));
    t->SetSize(size + n);
    return t;
}

// The new block of a removal from an unshared heap tuple of raw-movable
// items, made by shrinking the block where it lies: the run is destroyed, the
// tail moved down, and the block cut to the layout of room remaining. Null
// when the block or the new one is not on the heap or the header form would
// change (the tuple is then untouched); the caller then builds a new block.
KyrVltBaseTuple* KyrVltBaseTuple::ShrinkInPlace(int i, int length, int remaining,
                                                const KyrVltCollecManager& mgr)
{
    Layout now = LayoutFor(MaxSize(), m_sizeOf);
    Layout shrunk = LayoutFor(remaining, m_sizeOf);
    if (now.strategy != KyrVltMemoryManager::Heap || shrunk.strategy != KyrVltMemoryManager::Heap ||
        now.large != static_cast<bool>(m_large) || shrunk.large != now.large)
        return nullptr;
    const size_t w = m_sizeOf;
    const int tail = remaining - i;
    mgr.UnsetVect(At(i), static_cast<unsigned int>(length));
    if (tail > 0) std::memmove(At(i), At(i + length), static_cast<size_t>(tail) * w);
    SetSize(remaining);
    void* block =
        KyrVltMemoryManager::Reallocate(KyrVltMemoryManager::Heap, this, static_cast<size_t>(shrunk.bytes));
    // A heap that cannot cut the block leaves it as it was: still a valid
    // block with the larger room.
    KyrVltBaseTuple* t = block ? static_cast<KyrVltBaseTuple*>(block) : this;
    if (block) {
        if (t->m_large)
            t->Large()->m_capacity = static_cast<uint32_t>(shrunk.room);
        else
            t->m_smallCapacity = static_cast<uint8_t>(shrunk.room);
    }
    return t;
}

KyrVltBaseTuple* KyrVltBaseTuple::InsertNewBlock(int i, const void* items, int n,
                                                 const KyrVltCollecManager& mgr, int roomHint, int line)
{
    int size = Size();
    int64_t needed = static_cast<int64_t>(size) + n;
    KyrVltBaseTuple* t = nullptr;
    if (FitsSize(needed)) {
        const int room = static_cast<int>(GrowthRoom(size, roomHint, needed));
        if (KyrVltBaseTuple* grown = GrowInPlace(i, items, n, room, mgr)) return grown;
        t = CreateRaw(static_cast<int>(needed), room, mgr.SizeOf());
    }
    if (!VLTASSERT_TL(t, "t", line)) return this;

    size_t w = m_sizeOf;
    // The new items first: the run may lie in this block, which is still intact.
    if (items)
        mgr.InitVect(t->At(i), items, static_cast<unsigned int>(n));
    else
        mgr.InitVect(t->At(i), static_cast<unsigned int>(n));
    if (Unshared() && !mgr.ManagedMoves()) {
        std::memcpy(t->At(0), _GetArray(), static_cast<size_t>(i) * w);
        std::memcpy(t->At(i + n), At(i), static_cast<size_t>(size - i) * w);
        Die();
    } else {
        if (i > 0) mgr.InitVect(t->At(0), _GetArray(), static_cast<unsigned int>(i));
        if (size > i) mgr.InitVect(t->At(i + n), At(i), static_cast<unsigned int>(size - i));
        _DecrementCRef(mgr);
    }
    return t;
}

KyrVltBaseTuple* KyrVltBaseTuple::_Insert(int i, const void* items, int n, const KyrVltCollecManager& mgr,
                                          int roomHint)
{
    if (n == 0) return this;
    int size = Size();
    if (i < 0 || i > size) {
        // Nothing is written outside the items.
        _KyrVltAssertionFailed(VLT_SOURCE_NAME, kLineInsertIndex, "index %d is out of range [0,%d[", i,
                               size + 1);
        return this;
    }
    if (!VLTASSERT(n > 0)) return this;

    int64_t needed = static_cast<int64_t>(size) + n;
    if (!Unshared() || needed > MaxSize() || Holds(items))
        return InsertNewBlock(i, items, n, mgr, roomHint, kLineInsert);

    size_t w = m_sizeOf;
    unsigned int un = static_cast<unsigned int>(n);
    if (!mgr.ManagedMoves()) {
        std::memmove(At(i + n), At(i), static_cast<size_t>(size - i) * w);
        if (items)
            mgr.InitVect(At(i), items, un);
        else
            mgr.InitVect(At(i), un);
    } else {
        // Tail items landing beyond the old end are constructed, the others
        // assigned, from the last one backwards.
        int firstRaw = std::max(size - n, i);
        if (size > firstRaw)
            mgr.InitVect(At(firstRaw + n), At(firstRaw), static_cast<unsigned int>(size - firstRaw));
        for (int k = firstRaw - 1; k >= i; --k)
            mgr.SetVect(At(k + n), At(k), 1);
        int live = std::min(i + n, size) - i;
        if (live > 0) {
            if (items) {
                mgr.SetVect(At(i), items, static_cast<unsigned int>(live));
            } else {
                mgr.UnsetVect(At(i), static_cast<unsigned int>(live));
                mgr.InitVect(At(i), static_cast<unsigned int>(live));
            }
        }
        if (n > live) {
            if (items)
                mgr.InitVect(At(i + live), static_cast<const char*>(items) + static_cast<size_t>(live) * w,
                             static_cast<unsigned int>(n - live));
            else
                mgr.InitVect(At(i + live), static_cast<unsigned int>(n - live));
        }
    }
    SetSize(static_cast<int>(needed));
    return this;
}

KyrVltBaseTuple* KyrVltBaseTuple::QuickAppendSlow(const void* item, int roomHint,
                                                  const KyrVltCollecManager& mgr)
{
    int size = Size();
    if (Unshared() && size < MaxSize()) {
        if (item)
            mgr.InitVect(At(size), item, 1);
        else
            mgr.InitVect(At(size), 1);
        SetSize(size + 1);
        return this;
    }
    return InsertNewBlock(size, item, 1, mgr, roomHint, kLineInsert);
}

KyrVltBaseTuple* KyrVltBaseTuple::_Append(const KyrVltBaseTuple* other, const KyrVltCollecManager& mgr)
{
    if (!other || other->Size() == 0) return this;
    if (Size() == 0) {
        other->IncrementCRef();
        _DecrementCRef(mgr);
        return const_cast<KyrVltBaseTuple*>(other);
    }
    return _Insert(Size(), other->_GetArray(), other->Size(), mgr, 0);
}

// --- assigning -----------------------------------------------------------

KyrVltBaseTuple* KyrVltBaseTuple::_Build(const void* items, int n, const KyrVltCollecManager& mgr)
{
    if (n == 0) return _RemoveAll(false, mgr);
    if (!VLTASSERT(n > 0)) return this;
    int size = Size();
    if (Unshared() && n <= MaxSize() && !Holds(items)) {
        if (!VLTASSERT_TL(m_sizeOf == mgr.SizeOf(), "m_sizeOf == mgr.SizeOf()", kLineBuildWidth)) return this;
        int common = std::min(n, size);
        if (common > 0) mgr.SetVect(_GetArray(), items, static_cast<unsigned int>(common));
        if (n > size)
            mgr.InitVect(At(size), static_cast<const char*>(items) + static_cast<size_t>(size) * m_sizeOf,
                         static_cast<unsigned int>(n - size));
        else if (size > n)
            mgr.UnsetVect(At(n), static_cast<unsigned int>(size - n));
        SetSize(n);
        return this;
    }
    // Create before releasing: the items may lie in this tuple.
    KyrVltBaseTuple* t = CreateRaw(n, n, mgr.SizeOf());
    if (!VLTASSERT_T(t, "t")) return this;
    mgr.InitVect(t->_GetArray(), items, static_cast<unsigned int>(n));
    _DecrementCRef(mgr);
    return t;
}

KyrVltBaseTuple* KyrVltBaseTuple::_Set(int i, const void* items, int n, const KyrVltCollecManager& mgr)
{
    int size = Size();
    if (i < 0 || n < 0 || static_cast<int64_t>(i) + n > size) {
        _KyrVltAssertionFailed(VLT_SOURCE_NAME, kLineSet, "slice (index=%d,length=%d) is out of range [0,%d[",
                               i, n, size);
        return this;
    }
    if (n == 0) return this;
    if (Unshared()) {
        mgr.SetVect(At(i), items, static_cast<unsigned int>(n));
        return this;
    }
    // Copy, assign, then release: the items may lie in this shared block.
    KyrVltBaseTuple* t = Duplicate(mgr);
    if (!VLTASSERT_T(t, "t")) return this;
    mgr.SetVect(t->At(i), items, static_cast<unsigned int>(n));
    _DecrementCRef(mgr);
    return t;
}

KyrVltBaseTuple* KyrVltBaseTuple::_SmartSet(int i, const void* item, const KyrVltCollecManager& mgr)
{
    if (i >= 0 && i < Size() && !Unshared() && mgr.Compare(At(i), item) == 0) return this;
    return _Set(i, item, 1, mgr);
}

// --- removing ------------------------------------------------------------

KyrVltBaseTuple* KyrVltBaseTuple::_Remove(int i, int length, bool keepRoom, const KyrVltCollecManager& mgr)
{
    if (length == 0) return this;
    if (!VLTASSERT_TL(length > 0, "len > 0", kLineRemoveLength)) return this;
    int size = Size();
    if (i < 0 || static_cast<int64_t>(i) + length > size) {
        _KyrVltAssertionFailed(VLT_SOURCE_NAME, kLineRemoveSlice,
                               "slice (index=%d,length=%d) is out of range [0,%d[", i, length, size);
        VLTASSERT_TL(false, "idx >= 0 && idx + len <= size", kLineRemoveRange);
        return this;
    }
    int remaining = size - length;
    if (remaining == 0 && !keepRoom) {
        _DecrementCRef(mgr);
        return _CreateEmpty();
    }
    if (!VLTASSERT_TL(m_sizeOf == mgr.SizeOf(), "m_sizeOf == mgr.SizeOf()", kLineRemoveWidth)) return this;

    size_t w = m_sizeOf;
    int tail = size - i - length;
    bool unshared = Unshared();
    if (unshared && (keepRoom || 2 * static_cast<int64_t>(remaining) >= MaxSize())) {
        if (!mgr.ManagedMoves()) {
            mgr.UnsetVect(At(i), static_cast<unsigned int>(length));
            if (tail > 0) std::memmove(At(i), At(i + length), static_cast<size_t>(tail) * w);
        } else {
            if (tail > 0) mgr.SetVect(At(i), At(i + length), static_cast<unsigned int>(tail));
            mgr.UnsetVect(At(remaining), static_cast<unsigned int>(length));
        }
        SetSize(remaining);
        return this;
    }
    if (remaining == 0) {
        // A shared block cannot keep its room for this owner alone.
        _DecrementCRef(mgr);
        return _CreateEmpty();
    }
    if (unshared && !mgr.ManagedMoves())
        if (KyrVltBaseTuple* shrunk = ShrinkInPlace(i, length, remaining, mgr)) return shrunk;
    KyrVltBaseTuple* t = CreateRaw(remaining, remaining, mgr.SizeOf());
    if (!VLTASSERT_TL(t, "t", kLineRemoveTuple)) return this;
    if (unshared && !mgr.ManagedMoves()) {
        std::memcpy(t->At(0), _GetArray(), static_cast<size_t>(i) * w);
        std::memcpy(t->At(i), At(i + length), static_cast<size_t>(tail) * w);
        mgr.UnsetVect(At(i), static_cast<unsigned int>(length));
        Die();
    } else {
        if (i > 0) mgr.InitVect(t->At(0), _GetArray(), static_cast<unsigned int>(i));
        if (tail > 0) mgr.InitVect(t->At(i), At(i + length), static_cast<unsigned int>(tail));
        _DecrementCRef(mgr);
    }
    return t;
}

KyrVltBaseTuple* KyrVltBaseTuple::_RemoveAll(bool keepRoom, const KyrVltCollecManager& mgr)
{
    if (keepRoom && Unshared()) {
        int size = Size();
        if (size > 0) mgr.UnsetVect(_GetArray(), static_cast<unsigned int>(size));
        SetSize(0);
        return this;
    }
    _DecrementCRef(mgr);
    return _CreateEmpty();
}

KyrVltBaseTuple* KyrVltBaseTuple::_RemoveValue(const void* item, const KyrVltCollecManager& mgr)
{
    int size = Size();
    if (size == 0) return this;
    KyrVltBaseTuple* t = this;
    KyrVltBaseTuple* old = nullptr;
    if (!Unshared()) {
        if (_Locate(item, mgr) < 0) return this;
        t = Duplicate(mgr);
        if (!VLTASSERT_T(t, "t")) return this;
        old = this;
    }
    // A probe inside the items would be overwritten by the walk: copy it.
    Scratch scratch;
    const void* probe = item;
    bool copied = t == this && Holds(item) && item != At(size);
    if (copied) {
        mgr.InitVect(scratch.bytes, item, 1);
        probe = scratch.bytes;
    }
    int kept = 0;
    for (int k = 0; k < size; ++k) {
        if (mgr.Compare(t->At(k), probe) == 0) continue;
        if (kept != k) mgr.SetVect(t->At(kept), t->At(k), 1);
        ++kept;
    }
    if (copied) mgr.UnsetVect(scratch.bytes, 1);
    if (old) old->_DecrementCRef(mgr);
    return t->_Resize(kept, mgr);
}

// --- sizing --------------------------------------------------------------

KyrVltBaseTuple* KyrVltBaseTuple::_Resize(int n, const KyrVltCollecManager& mgr)
{
    int size = Size();
    if (n == size) return this;
    if (!VLTASSERT(n >= 0)) return this;
    if (n == 0) {
        _DecrementCRef(mgr);
        return _CreateEmpty();
    }
    bool unshared = Unshared();
    if (unshared && n <= MaxSize() && 2 * static_cast<int64_t>(n) >= MaxSize()) {
        if (n > size)
            mgr.InitVect(At(size), static_cast<unsigned int>(n - size));
        else
            mgr.UnsetVect(At(n), static_cast<unsigned int>(size - n));
        SetSize(n);
        return this;
    }
    KyrVltBaseTuple* t = CreateRaw(n, n, mgr.SizeOf());
    if (!VLTASSERT_T(t, "t")) return this;
    int keep = std::min(n, size);
    if (unshared && !mgr.ManagedMoves()) {
        std::memcpy(t->_GetArray(), _GetArray(), static_cast<size_t>(keep) * m_sizeOf);
        if (size > n) mgr.UnsetVect(At(n), static_cast<unsigned int>(size - n));
        Die();
    } else {
        if (keep > 0) mgr.InitVect(t->_GetArray(), _GetArray(), static_cast<unsigned int>(keep));
        _DecrementCRef(mgr);
    }
    if (n > size) mgr.InitVect(t->At(size), static_cast<unsigned int>(n - size));
    return t;
}

KyrVltBaseTuple* KyrVltBaseTuple::_Reserve(int room, const KyrVltCollecManager& mgr)
{
    if (static_cast<int64_t>(room) <= static_cast<int64_t>(MaxSize()) + 1 || mgr.ManagedMoves()) return this;
    if (IsSharedEmpty()) {
        if (!VLTASSERT_TL(Size() == 0, "size == 0", kLineReserve)) return this;
        KyrVltBaseTuple* t = CreateRaw(0, room, mgr.SizeOf());
        return t ? t : this;
    }
    if (!Unshared()) return this;
    int size = Size();
    KyrVltBaseTuple* t = CreateRaw(size, room, mgr.SizeOf());
    if (!VLTASSERT_T(t, "t")) return this;
    std::memcpy(t->_GetArray(), _GetArray(), static_cast<size_t>(size) * m_sizeOf);
    Die();
    return t;
}

KyrVltBaseTuple* KyrVltBaseTuple::_Mutate(int extra, const KyrVltCollecManager& mgr)
{
    if (extra != 0) {
        int64_t n = static_cast<int64_t>(Size()) + extra;
        if (!FitsSize(n)) return this;
        return _Resize(static_cast<int>(n), mgr);
    }
    if (Unshared()) return this;
    if (Size() == 0) {
        // Nothing to write into: the shared empty tuple serves.
        _DecrementCRef(mgr);
        return _CreateEmpty();
    }
    KyrVltBaseTuple* t = Unshare(mgr);
    VLTASSERT_T(t, "t");
    return t ? t : this;
}

// --- reordering ----------------------------------------------------------

KyrVltBaseTuple* KyrVltBaseTuple::_Reverse(const KyrVltCollecManager& mgr)
{
    int size = Size();
    if (size < 2) return this;
    KyrVltBaseTuple* t = Unshare(mgr);
    if (!VLTASSERT_T(t, "t")) return this;
    KyrVltSwapFunction exchange = ExchangeFor(mgr);
    void* context = const_cast<KyrVltCollecManager*>(&mgr);
    for (int a = 0, b = size - 1; a < b; ++a, --b)
        exchange(context, t->At(a), t->At(b));
    return t;
}

KyrVltBaseTuple* KyrVltBaseTuple::_Swap(int i, int j, const KyrVltCollecManager& mgr)
{
    if (i == j) return this;
    int size = Size();
    if (!VLTASSERT_TL(i >= 0 && j >= 0 && i < size && j < size, "i >= 0 && j >= 0 && i < size && j < size",
                      kLineSwap))
        return this;
    KyrVltBaseTuple* t = Unshare(mgr);
    if (!VLTASSERT_T(t, "t")) return this;
    ExchangeFor(mgr)(const_cast<KyrVltCollecManager*>(&mgr), t->At(i), t->At(j));
    return t;
}

KyrVltBaseTuple* KyrVltBaseTuple::_Sort(KyrVltItemCompareFunction compare, void* context,
                                        KyrVltCompareFunction contextCompare, const KyrVltCollecManager& mgr)
{
    int size = Size();
    if (size < 2) return this;
    void* compareContext;
    KyrVltCompareFunction order;
    if (contextCompare) {
        if (!VLTASSERT_TL(!compare, "!compare", kLineSortCompare)) return this;
        compareContext = context;
        order = contextCompare;
    } else if (compare) {
        if (!VLTASSERT_TL(!context, "!context", kLineSortContext)) return this;
        compareContext = &compare;
        order = &PlainOrder;
    } else {
        compareContext = const_cast<KyrVltCollecManager*>(&mgr);
        order = &ManagerOrder;
    }
    KyrVltBaseTuple* t = Unshare(mgr);
    if (!VLTASSERT_T(t, "t")) return this;
    KyrVltQuickSort(t->_GetArray(), size, static_cast<int>(t->m_sizeOf),
                    const_cast<KyrVltCollecManager*>(&mgr), ExchangeFor(mgr), compareContext, order);
    return t;
}
