// A collection manager whose items count their own lives: every construction,
// assignment and destruction is counted, and every operation checks that the
// items it is given are live (not destroyed twice, not used after destruction,
// not raw bytes). The managed-moves variant stores in each item a pointer to
// itself, so that an item moved with raw memory moves is detected at its next use.
#pragma once

#include "KyrVltCollecManager.h"

#include <atomic>
#include <cstdint>

namespace kyrtest {

struct TrackedItem
{
    int32_t value = 0;
    uint32_t magic = 0;          // kLive while constructed, kDead after destruction
    TrackedItem* self = nullptr; // the item's own address (managed-moves variant only)

    static constexpr uint32_t kLive = 0x11FE11FEu;
    static constexpr uint32_t kDead = 0xDEADDEADu;
};
static_assert(sizeof(TrackedItem) == 16);

class TrackedManager : public KyrVltCollecManager
{
public:
    // managedMoves: items keep a self pointer and must be moved through the manager.
    explicit TrackedManager(bool managedMoves = false);
    TrackedManager(const TrackedManager&) = delete;
    TrackedManager& operator=(const TrackedManager&) = delete;
    ~TrackedManager() = default;

    void InitVect(void* dst, const void* src, unsigned int n) const override;
    void InitVect(void* dst, unsigned int n) const override;
    void SetVect(void* dst, const void* src, unsigned int n) const override;
    void UnsetVect(void* dst, unsigned int n) const override;
    // The value; ordered by value.
    unsigned int Hash(const void* item) const override;
    int Compare(const void* a, const void* b) const override;

    // Builds a live item of this manager's kind in raw memory (counted as a construction).
    void Construct(void* dst, int32_t value) const;
    // The value of a live item (a dead or moved item is counted as a fault).
    int32_t ValueOf(const void* item) const;

    int64_t constructions() const { return m_constructions.load(); }
    int64_t destructions() const { return m_destructions.load(); }
    int64_t assignments() const { return m_assignments.load(); }
    // Items constructed and not yet destroyed.
    int64_t live() const { return constructions() - destructions(); }
    // Items used while not live: destroyed twice, used after destruction, never built.
    int64_t lifeFaults() const { return m_lifeFaults.load(); }
    // Items found away from the address they were built at (managed-moves variant).
    int64_t rawMoves() const { return m_rawMoves.load(); }
    // No fault of either kind.
    bool clean() const { return lifeFaults() == 0 && rawMoves() == 0; }
    // Forgets every count (not the items).
    void reset();

private:
    bool CheckLive(const TrackedItem* item) const;
    void Build(TrackedItem* item, int32_t value) const;

    mutable std::atomic<int64_t> m_constructions{0};
    mutable std::atomic<int64_t> m_destructions{0};
    mutable std::atomic<int64_t> m_assignments{0};
    mutable std::atomic<int64_t> m_lifeFaults{0};
    mutable std::atomic<int64_t> m_rawMoves{0};
};

// Process-wide instances, with locators for the typed templates.
TrackedManager& tracked_manager();
TrackedManager& tracked_moves_manager();
const KyrVltCollecManager& TrackedManagerLocator();
const KyrVltCollecManager& TrackedMovesManagerLocator();

} // namespace kyrtest
