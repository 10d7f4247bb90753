// Collection managers: the run-time description of a container's items. A
// container stores raw, contiguous items and handles them only through the
// manager it is given (or a locator, a function returning one).
#pragma once

#include "KyrPlatformTypes.h"

class KyrVltCollecManager {
public:
    // Slot 0: construct n items at dst as copies of the n items at src.
    // The base does slot 1 on dst, then slot 2 from src.
    virtual void InitVect(void* dst, const void* src, unsigned int n) const;
    // Slot 1: construct n default items at dst.
    virtual void InitVect(void* dst, unsigned int n) const = 0;
    // Slot 2: assign the n items at src over the n live items at dst.
    virtual void SetVect(void* dst, const void* src, unsigned int n) const = 0;
    // Slot 3: destroy the n items at dst, leaving raw memory.
    virtual void UnsetVect(void* dst, unsigned int n) const = 0;
    // Slot 4: hash of one item.
    virtual unsigned int Hash(const void* item) const = 0;
    // Slot 5: negative, zero or positive as a orders before, equal to, or after b.
    virtual int Compare(const void* a, const void* b) const = 0;

    unsigned int SizeOf() const noexcept { return m_width; }
    // Non-zero: items are moved only through the manager, never by raw memory moves.
    unsigned int ManagedMoves() const noexcept { return m_managedMoves; }

protected:
    KyrVltCollecManager(unsigned int width, unsigned int managedMoves) noexcept
        : m_width(width), m_managedMoves(managedMoves)
    {
    }
    KyrVltCollecManager(const KyrVltCollecManager&) = default;
    // Managers are process-wide and never destroyed through the base.
    ~KyrVltCollecManager() = default;

    unsigned int m_width;
    unsigned int m_managedMoves;
};

typedef const KyrVltCollecManager& (*KyrVltCollecManagerLocator)();

// The process-wide manager of an item type T.
template <class T>
struct KyrVltDefaultCollecManager {
    static const KyrVltCollecManager& manager();
};
