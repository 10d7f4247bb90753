// Collection managers of composite items: cells, pair cells, inline couples,
// and the wrapper through which a set takes over items as they are.
#include "KyrVltAssert.h"
#include "KyrVltBaseOrderedOSet.h"
#include "KyrVltBaseSet.h"
#include "KyrVltManagers.h"
#include "KyrVltMemoryManager.h"

#include <cstring>

// Manages items made of other items by handing the parts to the managers of those parts. A cell is
// an 8-byte slot that owns a separately allocated item; a pair cell owns a key with a value at
// m_valueOffset; a couple keeps key and value inline in the container. In pairs and couples the
// key alone decides hash and order. The HMapRequire methods find the value of a key or insert a
// new one, and the pair version uses KyrVltReallocateSetManager to give the set a finished pair
// without cloning it.
static const char VLT_SOURCE_NAME[] = "KyrVltKernel.m/src/KyrVltCollecManagerCell";

namespace {

inline void* LoadCell(const void* item) noexcept
{
    void* p;
    std::memcpy(&p, item, sizeof p);
    return p;
}
inline void StoreCell(void* item, void* p) noexcept
{
    std::memcpy(item, &p, sizeof p);
}
// Steps in bytes, since item types are unknown here: At(base, 3, 16) is base + 48.
inline char* At(void* base, size_t index, size_t width) noexcept
{
    return static_cast<char*>(base) + index * width;
}
inline const char* At(const void* base, size_t index, size_t width) noexcept
{
    return static_cast<const char*>(base) + index * width;
}

} // namespace

// --- cells ----------------------------------------------------------------------

void* KyrVltCellCollecManager::CloneCell(const void* cell) const
{
    if (cell == nullptr) return nullptr;
    void* newCell = KyrVltMemoryManager::Alloc(KyrVltMemoryManager::Document, m_manager.SizeOf());
    // A failed allocation is reported and gives null, which InitVect and SetVect then store as an
    // empty item.
    if (!VLTASSERT(newCell)) return nullptr;
    m_manager.InitVect(newCell, cell, 1);
    return newCell;
}

// Needs a non-null cell from the Document pool. The contents are unset while the memory still
// exists, and then the memory goes back to that pool.
void KyrVltCellCollecManager::DestroyCell(void* cell) const
{
    m_manager.UnsetVect(cell, 1);
    KyrVltMemoryManager::Free(KyrVltMemoryManager::Document, cell);
}

// Each dst slot gets a cell of its own, so the two runs can later be changed or cleared
// separately. Whatever dst held before is overwritten, not destroyed.
void KyrVltCellCollecManager::InitVect(void* dst, const void* src, unsigned int n) const
{
    if (src <= dst) {
        for (unsigned int i = n; i-- > 0;)
            StoreCell(At(dst, i, 8), CloneCell(LoadCell(At(src, i, 8))));
    } else {
        for (unsigned int i = 0; i < n; ++i)
            StoreCell(At(dst, i, 8), CloneCell(LoadCell(At(src, i, 8))));
    }
}

void KyrVltCellCollecManager::SetVect(void* dst, const void* src, unsigned int n) const
{
    // The copy is made before the old cell goes, so an item assigned to itself
    // (or from an overlapping run) is never read after it was freed.
    auto assign = [this](void* d, const void* s) {
        void* fresh = CloneCell(LoadCell(s));
        void* old = LoadCell(d);
        StoreCell(d, fresh);
        if (old != nullptr) DestroyCell(old);
    };
    // For overlapping runs: moving items up one slot has to start at the last one, or item 1 would
    // be replaced by item 0 before it was copied.
    if (src <= dst) {
        for (unsigned int i = n; i-- > 0;)
            assign(At(dst, i, 8), At(src, i, 8));
    } else {
        for (unsigned int i = 0; i < n; ++i)
            assign(At(dst, i, 8), At(src, i, 8));
    }
}

void KyrVltCellCollecManager::UnsetVect(void* dst, unsigned int n) const
{
    for (unsigned int i = 0; i < n; ++i) {
        void* cell = LoadCell(At(dst, i, 8));
        if (cell == nullptr) continue;
        // The slot lets go of its cell first, so clearing the slot again finds null and does not
        // free the cell twice.
        StoreCell(At(dst, i, 8), nullptr);
        DestroyCell(cell);
    }
}

// Hashes what the cell holds, not its address, so two clones of one item get their hash from the
// same contents. An empty slot gives 0.
unsigned int KyrVltCellCollecManager::Hash(const void* item) const
{
    const void* cell = LoadCell(item);
    return cell != nullptr ? m_manager.Hash(cell) : 0;
}

// Null sorts first and two nulls are equal by the pointer test, so m_manager is given two real
// cells.
int KyrVltCellCollecManager::Compare(const void* a, const void* b) const
{
    const void* x = LoadCell(a);
    const void* y = LoadCell(b);
    if (x == y) return 0;
    if (x == nullptr) return -1;
    if (y == nullptr) return 1;
    return m_manager.Compare(x, y);
}

// key is a bare item, not a slot holding a cell: m_manager copies it into a local buffer, which is
// what the set receives. The result of InsertItem is returned unchanged.
void* KyrVltCellCollecManager::HSetRequire(const void* key, int replace, int noCompare,
                                           KyrVltBaseSet& set) const
{
    // The set is handed an even address whatever the key's own alignment.
    alignas(16) unsigned char buf[256];
    // Strictly less: 255 bytes is the largest item taken, and a larger one is turned away before
    // anything is built.
    if (!VLTASSERT_T(m_manager.SizeOf() < sizeof(buf), "SizeOf()<sizeof(buf)")) return nullptr;
    m_manager.InitVect(buf, key, 1);
    void* ret = set.InsertItem(*this, buf, replace, noCompare);
    // Balances the InitVect above whatever InsertItem returned; without it, references taken by
    // the buffer's copy would leak.
    m_manager.UnsetVect(buf, 1);
    return ret;
}

// --- pair cells -----------------------------------------------------------------

KyrVltPairCollecManager::KyrVltPairCollecManager(KyrVltCollecManagerLocator keyLocator,
                                                 KyrVltCollecManagerLocator valueLocator,
                                                 uint64_t valueOffset)
    : KyrVltPairCollecManager(keyLocator(), valueLocator(), valueOffset)
{
}

// The key manager becomes the base's m_manager, so the inherited Hash and Compare look at the
// start of the pair, where the key lies, and the value plays no part.
KyrVltPairCollecManager::KyrVltPairCollecManager(const KyrVltCollecManager& keyManager,
                                                 const KyrVltCollecManager& valueManager,
                                                 uint64_t valueOffset) noexcept
    : KyrVltCellCollecManager(keyManager), m_valueManager(valueManager), m_valueOffset(valueOffset)
{
}

// Key and value are copied by their own managers. With a 4-byte key and an 8-byte value at offset
// 8, bytes 0 to 3 and 8 to 15 are filled, and the gap between them is left unwritten.
void* KyrVltPairCollecManager::CloneCell(const void* cell) const
{
    if (cell == nullptr) return nullptr;
    void* newPair = KyrVltMemoryManager::Alloc(KyrVltMemoryManager::Document, CellSize());
    if (!VLTASSERT(newPair)) return nullptr;
    m_manager.InitVect(newPair, cell, 1);
    m_valueManager.InitVect(static_cast<char*>(newPair) + m_valueOffset,
                            static_cast<const char*>(cell) + m_valueOffset, 1);
    return newPair;
}

// Both parts must be unset before the block is freed, as either may own references or further
// cells.
void KyrVltPairCollecManager::DestroyCell(void* cell) const
{
    m_manager.UnsetVect(cell, 1);
    m_valueManager.UnsetVect(static_cast<char*>(cell) + m_valueOffset, 1);
    KyrVltMemoryManager::Free(KyrVltMemoryManager::Document, cell);
}

// a and b are addresses of pairs, not of slots that hold them, and must not be null. The keys are
// ignored, so pairs with different keys can compare equal.
int KyrVltPairCollecManager::CompareValues(const KyrVltPairCollecManager& manager, const void* a,
                                           const void* b)
{
    return manager.m_valueManager.Compare(static_cast<const char*>(a) + manager.m_valueOffset,
                                          static_cast<const char*>(b) + manager.m_valueOffset);
}

// Returns the address of the value stored under key, adding a pair with an initial value if there
// is none. Null means a refused value manager or a failed allocation.
void* KyrVltPairCollecManager::HMapRequire(const void* key, KyrVltBaseSet& set) const
{
    // The test is by address, so it matches exactly these two manager objects.
    if (!VLTASSERT_T(&m_valueManager != &com_manager(), "&m_valueManager != &com_manager()")) return nullptr;
    if (!VLTASSERT_T(&m_valueManager != &sharable_manager(), "&m_valueManager != &sharable_manager()"))
        return nullptr;
    // The lookup for writing unshares a shared table through this manager, so
    // the raw insertion below never lands in a table that copies share.
    if (void* found = set.LocateItemForWrite(*this, key)) return static_cast<char*>(found) + m_valueOffset;
    void* pair = KyrVltMemoryManager::Alloc(KyrVltMemoryManager::Document, CellSize());
    if (!VLTASSERT(pair)) return nullptr;
    m_manager.InitVect(pair, key, 1);
    // No value was supplied, so the value manager builds its own initial one; the pair must be
    // complete before the set can see it.
    m_valueManager.InitVect(static_cast<char*>(pair) + m_valueOffset, 1);
    // mover treats the slot as 8 plain bytes, so the set keeps this very pair. Inserting through
    // *this would clone it, and the address returned below would lie in a pair the set does not
    // hold.
    const KyrVltReallocateSetManager mover(*this);
    void* old = set.InsertItem(mover, pair, 0, 0);
    if (!VLTASSERT(!old)) {
        // An item was already there, so this pair is still ours to destroy, and the caller gets
        // the value of the existing one.
        DestroyCell(pair);
        return static_cast<char*>(old) + m_valueOffset;
    }
    return static_cast<char*>(pair) + m_valueOffset;
}

// --- inline couples -------------------------------------------------------------

KyrVltCoupleCollecManager::KyrVltCoupleCollecManager(KyrVltCollecManagerLocator keyLocator,
                                                     KyrVltCollecManagerLocator valueLocator,
                                                     uint64_t valueOffset, uint64_t cellWidth)
    : KyrVltCoupleCollecManager(keyLocator(), valueLocator(), valueOffset, cellWidth)
{
}

// Moves count as managed if either part needs it. The layout check passes, for example, with a
// 4-byte key, an 8-byte value at offset 8 and a width of 16: 8 >= 4 and 8 + 8 <= 16. The last
// condition matters because the base receives the width as a 32-bit number.
KyrVltCoupleCollecManager::KyrVltCoupleCollecManager(const KyrVltCollecManager& keyManager,
                                                     const KyrVltCollecManager& valueManager,
                                                     uint64_t valueOffset, uint64_t cellWidth)
    : KyrVltCollecManager(static_cast<unsigned int>(cellWidth),
                          (keyManager.ManagedMoves() != 0 || valueManager.ManagedMoves() != 0) ? 1u : 0u),
      m_keyManager(keyManager), m_valueManager(valueManager), m_valueOffset(valueOffset),
      m_cellWidth(cellWidth)
{
    // Key and value must lie inside the couple, one after the other.
    VLTASSERT(valueOffset >= keyManager.SizeOf() && valueOffset + valueManager.SizeOf() <= cellWidth &&
              cellWidth <= 0xFFFFFFFFu);
}

// Runs n couples from src to dst, key and value through op, walking backwards
// when src lies at or before dst so that overlapping runs come out right.
template <class Op> static void WalkCouples(void* dst, const void* src, unsigned int n, Op op)
{
    // op gets an index and not addresses, so the same walk serves building and assigning.
    if (src <= dst) {
        for (unsigned int i = n; i-- > 0;)
            op(i);
    } else {
        for (unsigned int i = 0; i < n; ++i)
            op(i);
    }
}

// Keys and values alternate in memory, so each manager is called for a run of one; a longer run
// would treat the neighbouring value as the next key.
void KyrVltCoupleCollecManager::InitVect(void* dst, const void* src, unsigned int n) const
{
    const size_t w = m_cellWidth, off = m_valueOffset;
    WalkCouples(dst, src, n, [&](size_t i) {
        m_keyManager.InitVect(At(dst, i, w), At(src, i, w), 1);
        m_valueManager.InitVect(At(dst, i, w) + off, At(src, i, w) + off, 1);
    });
}

// Without a source nothing can overlap, so the direction is free. Each part gets the initial value
// of its own manager.
void KyrVltCoupleCollecManager::InitVect(void* dst, unsigned int n) const
{
    const size_t w = m_cellWidth, off = m_valueOffset;
    for (unsigned int i = 0; i < n; ++i) {
        m_keyManager.InitVect(At(dst, i, w), 1);
        m_valueManager.InitVect(At(dst, i, w) + off, 1);
    }
}

// Both parts of a dst couple must already be live, since their managers may release what they
// replace.
void KyrVltCoupleCollecManager::SetVect(void* dst, const void* src, unsigned int n) const
{
    const size_t w = m_cellWidth, off = m_valueOffset;
    WalkCouples(dst, src, n, [&](size_t i) {
        m_keyManager.SetVect(At(dst, i, w), At(src, i, w), 1);
        m_valueManager.SetVect(At(dst, i, w) + off, At(src, i, w) + off, 1);
    });
}

void KyrVltCoupleCollecManager::UnsetVect(void* dst, unsigned int n) const
{
    const size_t w = m_cellWidth, off = m_valueOffset;
    for (unsigned int i = 0; i < n; ++i) {
        m_keyManager.UnsetVect(At(dst, i, w), 1);
        m_valueManager.UnsetVect(At(dst, i, w) + off, 1);
    }
}

// The key lies at offset 0, so a couple's address is also its key's address, and a bare key can be
// passed where a couple is expected.
unsigned int KyrVltCoupleCollecManager::Hash(const void* item) const
{
    return m_keyManager.Hash(item);
}

// Two couples with the same key and different values are equal, which is how a lookup by key finds
// its couple.
int KyrVltCoupleCollecManager::Compare(const void* a, const void* b) const
{
    return m_keyManager.Compare(a, b);
}

// Works like the pair version, but couples live inside the set, so a new one is built in a local
// buffer, inserted, and then looked up to get its address in the set.
void* KyrVltCoupleCollecManager::HMapRequire(const void* key, KyrVltBaseOrderedOSet& set) const
{
    if (!VLTASSERT_T(&m_valueManager != &com_manager(), "&m_valueManager != &com_manager()")) return nullptr;
    if (!VLTASSERT_T(&m_valueManager != &sharable_manager(), "&m_valueManager != &sharable_manager()"))
        return nullptr;
    if (void* found = set.LocateItemForWrite(*this, key)) return static_cast<char*>(found) + m_valueOffset;
    alignas(16) unsigned char buffer[256];
    // Here the full 256 bytes are allowed. The test comes after the lookup, so a key already
    // present is found whatever the width.
    if (!VLTASSERT_T(m_width <= sizeof(buffer), "m_width <= sizeof(buffer)")) return nullptr;
    m_keyManager.InitVect(buffer, key, 1);
    m_valueManager.InitVect(buffer + m_valueOffset, 1);
    const void* old = set.InsertItem(*this, buffer);
    // The address returned must lie in the set's own storage, not in the buffer, which is gone
    // when this method returns.
    void* p = set.LocateItemForWrite(*this, buffer);
    // Waits until after the second lookup, which still reads its key from the buffer.
    UnsetVect(buffer, 1);
    if (!VLTASSERT_T(p && !old, "p && !old")) return nullptr;
    return static_cast<char*>(p) + m_valueOffset;
}

// --- taking items over ----------------------------------------------------------

KyrVltReallocateSetManager::KyrVltReallocateSetManager(const KyrVltCollecManager& realManager)
    : KyrVltBasicTypeManager(8), m_realManager(realManager)
{
    // Items are moved as 8 plain bytes, so the real manager must use that width too; a 16-byte
    // couple would be cut in half and is reported.
    VLTASSERT_T(SizeOf() == m_realManager.SizeOf(), "SizeOf()==m_realManager.SizeOf()");
}

// Hash and Compare must agree with the real manager, or an item inserted through this wrapper
// would not be found later through the real one.
unsigned int KyrVltReallocateSetManager::Hash(const void* item) const
{
    return m_realManager.Hash(item);
}

int KyrVltReallocateSetManager::Compare(const void* a, const void* b) const
{
    return m_realManager.Compare(a, b);
}
