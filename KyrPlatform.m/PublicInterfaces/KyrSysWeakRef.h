// Weak references to platform base objects. A weak reference has its own
// atomic count and outlives its object; it answers the object while that is
// alive and null once it has died.
#pragma once

#include "KyrBaseUnknown.h"

#include <atomic>
#include <mutex>

class KyrSysWeakRef
{
public:
    // The weak reference of object (see KyrBaseUnknown::GetWeakRef); null for
    // a null object. The caller owns one weak reference.
    static KyrSysWeakRef* Create(KyrBaseUnknown* object) { return object ? object->GetWeakRef() : nullptr; }

    ULONG AddRef() noexcept;
    // Deletes the weak reference when the count goes from 1 to 0.
    ULONG Release() noexcept;

    // The object with one more reference for the caller, or null when it has
    // died (or is dying).
    KyrBaseUnknown* GetObject() noexcept;
    // True when the object has died.
    bool IsExpired() noexcept;

private:
    friend class KyrBaseUnknown;
    explicit KyrSysWeakRef(KyrBaseUnknown* object) noexcept : m_count(1), m_object(object) {}
    ~KyrSysWeakRef() = default;
    // Called by the object's destructor.
    void Detach() noexcept;

    std::atomic<ULONG> m_count;
    std::mutex m_lock;
    KyrBaseUnknown* m_object;
};
