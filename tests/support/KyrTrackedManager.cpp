/*
 * Implements a collection manager whose items reveal how a container treats them. Build stamps
 * each item with a live mark and, when moves are managed, with its own address; the other
 * operations check these stamps before they use an item. Mistakes are counted rather than stopping
 * the run, so a test compares the counters afterwards. Two shared instances, one per move mode,
 * keep separate counters.
 */
#include "KyrTrackedManager.h"

namespace kyrtest {

TrackedManager::TrackedManager(bool managedMoves)
    : KyrVltCollecManager(sizeof(TrackedItem), managedMoves ? 1u : 0u)
{
}

// Counts at most one problem per call, with a missing live mark taking precedence. With managed
// moves, an item built at address 100 and copied bytewise to 140 still holds 100 in self, so it
// counts as a raw move.
bool TrackedManager::CheckLive(const TrackedItem* item) const
{
    if (item->magic != TrackedItem::kLive) {
        ++m_lifeFaults;
        return false;
    }
    if (m_managedMoves != 0 && item->self != item) {
        ++m_rawMoves;
        return false;
    }
    return true;
}

void TrackedManager::Build(TrackedItem* item, int32_t value) const
{
    item->value = value;
    item->magic = TrackedItem::kLive;
    item->self = m_managedMoves != 0 ? item : nullptr;
    ++m_constructions;
}

void TrackedManager::Construct(void* dst, int32_t value) const
{
    Build(static_cast<TrackedItem*>(dst), value);
}

int32_t TrackedManager::ValueOf(const void* item) const
{
    const TrackedItem* t = static_cast<const TrackedItem*>(item);
    CheckLive(t);
    return t->value;
}

// Only the source is checked, because the destination is raw memory with no valid stamps yet.
void TrackedManager::InitVect(void* dst, const void* src, unsigned int n) const
{
    TrackedItem* d = static_cast<TrackedItem*>(dst);
    const TrackedItem* s = static_cast<const TrackedItem*>(src);
    for (unsigned int i = 0; i < n; ++i) {
        CheckLive(s + i);
        Build(d + i, s[i].value);
    }
}

void TrackedManager::InitVect(void* dst, unsigned int n) const
{
    TrackedItem* d = static_cast<TrackedItem*>(dst);
    for (unsigned int i = 0; i < n; ++i)
        Build(d + i, 0);
}

// Assigns between items that are already built, so only the value is copied and the destination
// keeps its own mark and address.
void TrackedManager::SetVect(void* dst, const void* src, unsigned int n) const
{
    TrackedItem* d = static_cast<TrackedItem*>(dst);
    const TrackedItem* s = static_cast<const TrackedItem*>(src);
    // Overlap-safe, as every manager must be.
    if (s <= d) {
        // Going backwards reads each source before it is overwritten. Shifting 1, 2, 3 up by one
        // slot gives 2 and 3 their places first; going forwards would spread the 1 over all of
        // them.
        for (unsigned int i = n; i-- > 0;) {
            CheckLive(s + i);
            CheckLive(d + i);
            d[i].value = s[i].value;
            ++m_assignments;
        }
    } else {
        for (unsigned int i = 0; i < n; ++i) {
            CheckLive(s + i);
            CheckLive(d + i);
            d[i].value = s[i].value;
            ++m_assignments;
        }
    }
}

void TrackedManager::UnsetVect(void* dst, unsigned int n) const
{
    TrackedItem* d = static_cast<TrackedItem*>(dst);
    for (unsigned int i = 0; i < n; ++i) {
        // A moved item is still destroyed once; a dead one is not counted again.
        if (d[i].magic == TrackedItem::kLive) {
            CheckLive(d + i);
            ++m_destructions;
        } else {
            ++m_lifeFaults;
        }
        // The dead mark lets a later use or second destruction count as a life fault while the
        // memory is not reused.
        d[i].magic = TrackedItem::kDead;
        d[i].self = nullptr;
    }
}

unsigned int TrackedManager::Hash(const void* item) const
{
    return static_cast<unsigned int>(ValueOf(item));
}

int TrackedManager::Compare(const void* a, const void* b) const
{
    const int32_t x = ValueOf(a), y = ValueOf(b);
    // Gives -1, 0 or 1 without the overflow that x - y could cause for values far apart.
    return (x > y) - (x < y);
}

// Clears the counters only. Items still alive keep their stamps, and destroying them later adds
// destructions with no matching construction.
void TrackedManager::reset()
{
    m_constructions = 0;
    m_destructions = 0;
    m_assignments = 0;
    m_lifeFaults = 0;
    m_rawMoves = 0;
}

// Never destroyed: containers held by static objects may outlive any test.
TrackedManager& tracked_manager()
{
    static TrackedManager* manager = new TrackedManager(false);
    return *manager;
}

TrackedManager& tracked_moves_manager()
{
    static TrackedManager* manager = new TrackedManager(true);
    return *manager;
}

const KyrVltCollecManager& TrackedManagerLocator()
{
    return tracked_manager();
}
const KyrVltCollecManager& TrackedMovesManagerLocator()
{
    return tracked_moves_manager();
}

} // namespace kyrtest
