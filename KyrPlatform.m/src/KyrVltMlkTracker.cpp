// The leak tracker's registry of class records.
#include "KyrVltMlkTracker.h"

#include "KyrPlatformTest.h"

#include <mutex>
#include <string>
#include <vector>

const IID IID_KyrVltMlkRefCounter = {
    0x4B79722B, 0x0003, 0x4000, {0x80, 0x00, 0x4D, 0x6C, 0x6B, 0x52, 0x43, 0x01}};

namespace {
struct Tracker
{
    std::mutex lock;
    // Not owned. KyrTestSetMlkCallbacks writes through these pointers and nothing here removes
    // one, so a registered record must stay valid.
    std::vector<KyrVltMlkTracker*> records;
    const KyrVltMlkObjectCallbacks* objectCallbacks = nullptr;
    const KyrVltMlkRefCallbacks* refCallbacks = nullptr;
    // Counts Register calls with a non-null record, repeated ones included, so it can exceed the
    // number of records.
    int registrations = 0;
    std::string lastFramework;
};

Tracker& TheTracker()
{
    // Never destroyed: tracked objects may die during static destruction.
    static Tracker* tracker = new Tracker;
    return *tracker;
}
} // namespace

// Adds the record once, then hands it the current callbacks. Registering it again is allowed and
// refreshes its fields. Exceptions do not leave the function: they become E_OUTOFMEMORY.
HRESULT KyrVltMlkTracker::Register(KyrVltMlkTracker* record, const KyrMetaClass* meta,
                                   const char* frameworkName, const KyrVltMlkCallbackSet&)
{
    if (!record) return E_POINTER;
    try {
        Tracker& tracker = TheTracker();
        std::lock_guard<std::mutex> lock(tracker.lock);
        ++tracker.registrations;
        tracker.lastFramework = frameworkName ? frameworkName : "";
        bool known = false;
        for (KyrVltMlkTracker* r : tracker.records)
            known = known || r == record;
        if (!known) tracker.records.push_back(record);
        // A null meta keeps the class stored by an earlier call.
        if (meta) record->m_meta.store(meta, std::memory_order_release);
        // The lock is still held, so a concurrent KyrTestSetMlkCallbacks either ran before and its
        // pointers are read here, or runs later and finds the record in the list. The release
        // order lets a reader that loads with acquire see what was written before the store.
        record->m_objectCallbacks.store(tracker.objectCallbacks, std::memory_order_release);
        record->m_refCallbacks.store(tracker.refCallbacks, std::memory_order_release);
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

void KyrTestSetMlkCallbacks(const KyrVltMlkObjectCallbacks* objectCallbacks,
                            const KyrVltMlkRefCallbacks* refCallbacks)
{
    Tracker& tracker = TheTracker();
    std::lock_guard<std::mutex> lock(tracker.lock);
    // Kept for records that register later; the loop below updates those already known.
    tracker.objectCallbacks = objectCallbacks;
    tracker.refCallbacks = refCallbacks;
    for (KyrVltMlkTracker* r : tracker.records) {
        r->m_objectCallbacks.store(objectCallbacks, std::memory_order_release);
        r->m_refCallbacks.store(refCallbacks, std::memory_order_release);
    }
}

int KyrTestMlkRegisterCount()
{
    Tracker& tracker = TheTracker();
    std::lock_guard<std::mutex> lock(tracker.lock);
    return tracker.registrations;
}

std::string KyrTestMlkLastFramework()
{
    Tracker& tracker = TheTracker();
    std::lock_guard<std::mutex> lock(tracker.lock);
    // The copy is made before the lock is released, so a concurrent Register cannot change the
    // text halfway.
    return tracker.lastFramework;
}
