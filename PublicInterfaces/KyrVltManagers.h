// The collection manager classes: bitwise items, pointers, counted interface
// pointers, items without order, cells, pairs and couples, and a typed
// manager for item classes handled through their own constructors.
#pragma once

#include "KyrVltCollecManager.h"

#include <cstdint>
#include <new>

class KyrVltBaseSet;
class KyrVltBaseOrderedOSet;

// Items are plain bytes: copied and assigned with overlap-safe memory moves,
// default-constructed and destroyed by zero-filling.
class KyrVltBasicTypeManager : public KyrVltCollecManager
{
public:
    constexpr explicit KyrVltBasicTypeManager(unsigned int width, unsigned int managedMoves = 0,
                                              bool plainCopies = false) noexcept
        : KyrVltCollecManager(width, managedMoves, plainCopies)
    {
    }

    void InitVect(void* dst, const void* src, unsigned int n) const override;
    void InitVect(void* dst, unsigned int n) const override;
    void SetVect(void* dst, const void* src, unsigned int n) const override;
    void UnsetVect(void* dst, unsigned int n) const override;
    // hashpjv over the item's bytes.
    unsigned int Hash(const void* item) const override;
    // Byte-wise unsigned order.
    int Compare(const void* a, const void* b) const override;
};

// Items are 8-byte pointers or integers: the hash is the low 32 bits, the order
// that of the unsigned 64-bit values.
class KyrVltPtrManager : public KyrVltBasicTypeManager
{
public:
    // Raw pointers copy as plain words; counted subclasses pass false.
    constexpr explicit KyrVltPtrManager(bool plainCopies = true) noexcept
        : KyrVltBasicTypeManager(8, 0, plainCopies)
    {
    }

    unsigned int Hash(const void* item) const override;
    int Compare(const void* a, const void* b) const override;
};

// Items are counted interface pointers (IUnknown* or KyrBaseUnknown*, whose
// first three slots agree). Hash and order are those of the pointer.
class KyrVltCOMCollecManager : public KyrVltPtrManager
{
public:
    constexpr KyrVltCOMCollecManager() noexcept : KyrVltPtrManager(false) {}

    using KyrVltBasicTypeManager::InitVect;
    void InitVect(void* dst, const void* src, unsigned int n) const override;
    // The new reference is added before the old one is released, and runs are
    // walked in the direction that keeps overlapping runs right.
    void SetVect(void* dst, const void* src, unsigned int n) const override;
    void UnsetVect(void* dst, unsigned int n) const override;
};

// Items are counted KyrVltSharable pointers, hashed and ordered by the objects.
class KyrVltSharableCollecManager : public KyrVltCOMCollecManager
{
public:
    constexpr KyrVltSharableCollecManager() noexcept = default;

    // 0 for null, else the object's Hash.
    unsigned int Hash(const void* item) const override;
    // Identical: 0; null first; otherwise the first object's Cmp.
    int Compare(const void* a, const void* b) const override;
};

// Bitwise items that are copied, assigned and destroyed but never
// default-constructed, hashed or compared: those slots are broken invariants.
class KyrVltNoCompareManager : public KyrVltBasicTypeManager
{
public:
    constexpr explicit KyrVltNoCompareManager(unsigned int width) noexcept : KyrVltBasicTypeManager(width, 0)
    {
    }
    constexpr KyrVltNoCompareManager(const KyrVltNoCompareManager&) noexcept = default;

    using KyrVltBasicTypeManager::InitVect;
    // Reports, then leaves zero-filled items.
    void InitVect(void* dst, unsigned int n) const override;
    // Report, then answer 0.
    unsigned int Hash(const void* item) const override;
    int Compare(const void* a, const void* b) const override;

protected:
    constexpr KyrVltNoCompareManager(unsigned int width, unsigned int managedMoves) noexcept
        : KyrVltBasicTypeManager(width, managedMoves)
    {
    }
};

// Items are 8-byte pointers to cells allocated from the Document pool, each
// holding one item of the inner manager. A null pointer is a valid item.
class KyrVltCellCollecManager : public KyrVltBasicTypeManager
{
public:
    explicit KyrVltCellCollecManager(const KyrVltCollecManager& inner) noexcept
        : KyrVltBasicTypeManager(8), m_manager(inner)
    {
    }
    explicit KyrVltCellCollecManager(KyrVltCollecManagerLocator inner) : KyrVltCellCollecManager(inner()) {}

    using KyrVltBasicTypeManager::InitVect;
    void InitVect(void* dst, const void* src, unsigned int n) const override;
    // Builds the new cells before destroying the old ones, walking in the
    // overlap-safe direction, so that self-assignment keeps the items.
    void SetVect(void* dst, const void* src, unsigned int n) const override;
    void UnsetVect(void* dst, unsigned int n) const override;
    // The inner manager's hash and order of the cells; a null cell hashes 0
    // and orders first.
    unsigned int Hash(const void* item) const override;
    int Compare(const void* a, const void* b) const override;

    const KyrVltCollecManager& InnerManager() const noexcept { return m_manager; }

    // Inserts a cell holding a copy of key into set (InsertItem with this
    // manager and the two flags); what the insertion returned.
    void* HSetRequire(const void* key, int replace, int noCompare, KyrVltBaseSet& set) const;

protected:
    // A deep copy of one cell (null for null, or after a reported failure).
    virtual void* CloneCell(const void* cell) const;
    // Destroys the cell's content and frees it.
    virtual void DestroyCell(void* cell) const;

    const KyrVltCollecManager& m_manager;
};

// Items are pointers to pair cells: a key of the key manager at offset 0 and a
// value of the value manager at the value offset. Hash and order are the key's.
class KyrVltPairCollecManager : public KyrVltCellCollecManager
{
public:
    KyrVltPairCollecManager(KyrVltCollecManagerLocator keyLocator, KyrVltCollecManagerLocator valueLocator,
                            uint64_t valueOffset);
    KyrVltPairCollecManager(const KyrVltCollecManager& keyManager, const KyrVltCollecManager& valueManager,
                            uint64_t valueOffset) noexcept;

    const KyrVltCollecManager& KeyManager() const noexcept { return m_manager; }
    const KyrVltCollecManager& ValueManager() const noexcept { return m_valueManager; }
    uint64_t ValueOffset() const noexcept { return m_valueOffset; }
    // Bytes of one pair cell.
    uint64_t CellSize() const noexcept { return m_valueOffset + m_valueManager.SizeOf(); }

    // Compares the values of two pair cells with the value manager.
    static int CompareValues(const KyrVltPairCollecManager& manager, const void* a, const void* b);

    // The require of hash maps over a set of pair cells: the address of key's
    // value, after inserting a cell with a copy of key and a default value
    // when absent. Counted interface values are refused (null).
    void* HMapRequire(const void* key, KyrVltBaseSet& set) const;

protected:
    void* CloneCell(const void* cell) const override;
    void DestroyCell(void* cell) const override;

    const KyrVltCollecManager& m_valueManager;
    uint64_t m_valueOffset;
};

// Items are inline couples: a key (key manager) at offset 0 and a value (value
// manager) at the value offset, in cells of the manager's width. Hash and
// order are the key's. A couple moves by the manager whenever its key or its
// value does.
class KyrVltCoupleCollecManager : public KyrVltCollecManager
{
public:
    KyrVltCoupleCollecManager(KyrVltCollecManagerLocator keyLocator, KyrVltCollecManagerLocator valueLocator,
                              uint64_t valueOffset, uint64_t cellWidth);
    KyrVltCoupleCollecManager(const KyrVltCollecManager& keyManager, const KyrVltCollecManager& valueManager,
                              uint64_t valueOffset, uint64_t cellWidth);

    void InitVect(void* dst, const void* src, unsigned int n) const override;
    void InitVect(void* dst, unsigned int n) const override;
    void SetVect(void* dst, const void* src, unsigned int n) const override;
    void UnsetVect(void* dst, unsigned int n) const override;
    unsigned int Hash(const void* item) const override;
    int Compare(const void* a, const void* b) const override;

    const KyrVltCollecManager& KeyManager() const noexcept { return m_keyManager; }
    const KyrVltCollecManager& ValueManager() const noexcept { return m_valueManager; }
    uint64_t ValueOffset() const noexcept { return m_valueOffset; }

    // The require of insertion-ordered maps over a set of couples: the
    // address of key's value in the stored couple, after inserting a couple
    // with a copy of key and a default value when absent. Counted interface
    // values are refused (null).
    void* HMapRequire(const void* key, KyrVltBaseOrderedOSet& set) const;

protected:
    const KyrVltCollecManager& m_keyManager;
    const KyrVltCollecManager& m_valueManager;
    uint64_t m_valueOffset;
    uint64_t m_cellWidth;
};

// Wraps a manager of width 8 whose items a set must take over as they are:
// items are copied and assigned as raw words and zeroed on destruction (never
// released); hash and order are the wrapped manager's.
class KyrVltReallocateSetManager : public KyrVltBasicTypeManager
{
public:
    explicit KyrVltReallocateSetManager(const KyrVltCollecManager& realManager);

    unsigned int Hash(const void* item) const override;
    int Compare(const void* a, const void* b) const override;

    const KyrVltCollecManager& RealManager() const noexcept { return m_realManager; }

private:
    const KyrVltCollecManager& m_realManager;
};

// Sets as items of other containers (one word each), for either ordered set
// engine (KyrVltBaseOrderedOSet, KyrVltBaseOrderedSet): the default is the
// empty set; copy and assignment go through the engine's CopySet (a table is
// shared, the small forms copied); destruction through RemoveAll with the
// item manager. No hash, no order.
template <class Set> class KyrVltSetItemCollecManager final : public KyrVltNoCompareManager
{
public:
    constexpr explicit KyrVltSetItemCollecManager(KyrVltCollecManagerLocator itemLocator) noexcept
        : KyrVltNoCompareManager(sizeof(void*)), m_itemLocator(itemLocator)
    {
    }

    void InitVect(void* dst, const void* src, unsigned int n) const override;
    void InitVect(void* dst, unsigned int n) const override;
    void SetVect(void* dst, const void* src, unsigned int n) const override;
    void UnsetVect(void* dst, unsigned int n) const override;

    const KyrVltCollecManager& ItemManager() const { return m_itemLocator(); }

private:
    KyrVltCollecManagerLocator m_itemLocator;
};

// Items of a class type T, handled through T's own copy constructor, default
// constructor, assignment and destructor. Base supplies the hash and order
// (KyrVltCollecManager: the derived class does; KyrVltNoCompareManager: none).
template <class T, class Base = KyrVltCollecManager> class KyrVltTypedManager : public Base
{
public:
    constexpr explicit KyrVltTypedManager(unsigned int managedMoves = 0) noexcept
        : Base(static_cast<unsigned int>(sizeof(T)), managedMoves)
    {
    }

    void InitVect(void* dst, const void* src, unsigned int n) const override
    {
        T* d = static_cast<T*>(dst);
        const T* s = static_cast<const T*>(src);
        for (unsigned int i = 0; i < n; ++i)
            ::new (static_cast<void*>(d + i)) T(s[i]);
    }
    void InitVect(void* dst, unsigned int n) const override
    {
        T* d = static_cast<T*>(dst);
        for (unsigned int i = 0; i < n; ++i)
            ::new (static_cast<void*>(d + i)) T();
    }
    // Walks backwards when src lies at or before dst, so overlapping runs are right.
    void SetVect(void* dst, const void* src, unsigned int n) const override
    {
        T* d = static_cast<T*>(dst);
        const T* s = static_cast<const T*>(src);
        if (static_cast<const void*>(s) <= static_cast<const void*>(d)) {
            for (unsigned int i = n; i-- > 0;)
                d[i] = s[i];
        } else {
            for (unsigned int i = 0; i < n; ++i)
                d[i] = s[i];
        }
    }
    void UnsetVect(void* dst, unsigned int n) const override
    {
        T* d = static_cast<T*>(dst);
        for (unsigned int i = 0; i < n; ++i)
            d[i].~T();
    }
};
