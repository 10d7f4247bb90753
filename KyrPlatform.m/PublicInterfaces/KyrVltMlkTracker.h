// The platform's memory-leak tracker. A class that wants its objects tracked
// keeps one static record and registers it once; the tracker may then fill
// the record's callback tables, which the class calls on every creation,
// destruction and count change. Without an active tracker they stay null.
#pragma once

#include "KyrPlatformTypes.h"

#include <atomic>

class KyrMetaClass;

// Asks a tracked object for its count: the count is written into the first
// 32 bits of the output, no reference is added.
extern const IID IID_KyrVltMlkRefCounter;

// Object callbacks, in order; the class calls the third on creation and the
// fourth on destruction.
struct KyrVltMlkObjectCallbacks
{
    void (*m_reserved1)(const void* object);
    void (*m_reserved2)(const void* object);
    void (*m_created)(const void* object, unsigned int serial);
    void (*m_destroyed)(const void* object);
};

// Reference callbacks: before an AddRef and before a Release, with the count
// before the change.
struct KyrVltMlkRefCallbacks
{
    void (*m_addRef)(const void* object, unsigned int countBefore);
    void (*m_release)(const void* object, unsigned int countBefore);
};

// Services a registering class may offer the tracker for its reports; none
// is needed by the tracker here.
typedef void (*KyrVltMlkHook)();
struct KyrVltMlkCallbackSet
{
    KyrVltMlkHook m_entries[3];
};

class KyrVltMlkTracker
{
public:
    // Registers a record. Registering the same record again (concurrent first
    // constructions do) is harmless. E_POINTER for a null record.
    static HRESULT Register(KyrVltMlkTracker* record, const KyrMetaClass* meta, const char* frameworkName,
                            const KyrVltMlkCallbackSet& callbacks);

    // Tracked constructions so far; the new value is an object's serial.
    std::atomic<uint32_t> m_counter{0};
    // Filled by the tracker, or null.
    std::atomic<const KyrVltMlkObjectCallbacks*> m_objectCallbacks{nullptr};
    std::atomic<const KyrVltMlkRefCallbacks*> m_refCallbacks{nullptr};
    // The meta object the class reports under; set by the class.
    std::atomic<const KyrMetaClass*> m_meta{nullptr};
};
