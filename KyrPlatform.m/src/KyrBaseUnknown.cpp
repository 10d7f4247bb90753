// The platform's base object, its holder and its weak references.
#include "KyrBaseUnknown.h"

#include "KyrDiagnostics.h"
#include "KyrMetaClass.h"
#include "KyrSysWeakRef.h"

#include <new>

// Counts references inside the platform's objects and lets separately counted weak holders outlive
// them. An object starts with one reference, and the Release that takes the count from 1 to 0
// deletes it. Its weak holder is made on the first request, shared by later ones and cut off by
// the object's destructor. Getting the object back through the holder works only while the count
// is above zero.
const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

namespace {
const IID kBaseUnknownId = {0x4B79722B, 0x0001, 0x4000, {0x80, 0x00, 0x4B, 0x42, 0x55, 0x6E, 0x6B, 0x01}};

const KyrMetaClass& BaseMeta()
{
    // Never destroyed: objects may outlive static destruction.
    static const KyrMetaClass* meta = new KyrMetaClass("KyrBaseUnknown");
    return *meta;
}
} // namespace

const IID& KyrBaseUnknown::ClassId()
{
    return kBaseUnknownId;
}

KyrBaseUnknown::KyrBaseUnknown() noexcept : m_cRef(1), m_weak(nullptr) {}

// References and weak holders belong to the source's address, so a copy starts with its own count
// of 1 and no holder.
KyrBaseUnknown::KyrBaseUnknown(const KyrBaseUnknown&) noexcept : IUnknown(), m_cRef(1), m_weak(nullptr) {}

KyrBaseUnknown::~KyrBaseUnknown()
{
    KyrSysWeakRef* weak = m_weak.exchange(nullptr, std::memory_order_acq_rel);
    if (weak) {
        // Detach comes first because others may still hold the weak reference after this release,
        // and they must no longer find the object.
        weak->Detach();
        weak->Release();
    }
}

HRESULT KyrBaseUnknown::QueryInterface(const IID& iid, void** object)
{
    if (!object) return E_POINTER;
    if (iid == IID_IUnknown || iid == ClassId()) {
        AddRef();
        *object = static_cast<IUnknown*>(this);
        return S_OK;
    }
    // Unlike the branch above, this adds no reference, so the caller has none to release.
    if (iid == CLSID_KyrMetaClass) {
        *object = const_cast<KyrMetaClass*>(GetMetaObject());
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG KyrBaseUnknown::AddRef()
{
    return m_cRef.fetch_add(1, std::memory_order_relaxed) + 1;
}

ULONG KyrBaseUnknown::Release()
{
    // A compare-and-swap loop instead of a plain subtraction, so that a count of zero is never
    // decremented. A failed exchange reloads the count and the zero test runs again.
    ULONG count = m_cRef.load(std::memory_order_relaxed);
    do {
        if (count == 0) {
            // A release too many: refuse it rather than free twice.
            KyrSysCheckFailure("KyrBaseUnknown::Release on a dead object", nullptr, nullptr, nullptr,
                               "KyrPlatform.m/src/KyrBaseUnknown", __LINE__);
            return 0;
        }
    } while (!m_cRef.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel,
                                           std::memory_order_relaxed));
    // Here count is the value before the decrement, so 1 means this call gave up the last
    // reference.
    if (count == 1) {
        delete this;
        return 0;
    }
    return count - 1;
}

bool KyrBaseUnknown::TryAddRef() noexcept
{
    // A count that has reached zero is never raised again, even if the destructor has not started
    // yet. This is what lets a weak reference race with the last Release.
    ULONG count = m_cRef.load(std::memory_order_relaxed);
    do {
        if (count == 0) return false;
    } while (!m_cRef.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel,
                                           std::memory_order_relaxed));
    return true;
}

KyrBaseUnknown* KyrBaseUnknown::GetImpl(int) const
{
    return const_cast<KyrBaseUnknown*>(this);
}

int KyrBaseUnknown::IsNull() const
{
    return 0;
}

int KyrBaseUnknown::IsEqual(const KyrBaseUnknown* other) const
{
    if (!other) return 0;
    // Compares identity, not content: GetImpl gives the object itself here.
    return GetImpl(0) == other->GetImpl(0) ? 1 : 0;
}

const KyrMetaClass* KyrBaseUnknown::GetMetaObject() const
{
    return &BaseMeta();
}

const char* KyrBaseUnknown::GetClassName() const
{
    const KyrMetaClass* meta = GetMetaObject();
    return meta ? meta->GetClassName() : "";
}

int KyrBaseUnknown::IsAKindOf(const char* className) const
{
    const KyrMetaClass* meta = GetMetaObject();
    return meta ? meta->IsAKindOf(className) : 0;
}

KyrSysWeakRef* KyrBaseUnknown::GetWeakRef()
{
    KyrSysWeakRef* weak = m_weak.load(std::memory_order_acquire);
    if (!weak) {
        KyrSysWeakRef* fresh = new (std::nothrow) KyrSysWeakRef(this);
        if (!fresh) return nullptr;
        // Two threads may both build a holder. The loser's exchange fails and loads the winner's
        // pointer into weak, so only its own unused one is deleted.
        if (m_weak.compare_exchange_strong(weak, fresh, std::memory_order_acq_rel,
                                           std::memory_order_acquire)) {
            weak = fresh;
        } else {
            delete fresh;
        }
    }
    // This reference is the caller's to release; the object's destructor gives up a separate one.
    weak->AddRef();
    return weak;
}

ULONG KyrSysWeakRef::AddRef() noexcept
{
    return m_count.fetch_add(1, std::memory_order_relaxed) + 1;
}

ULONG KyrSysWeakRef::Release() noexcept
{
    ULONG count = m_count.load(std::memory_order_relaxed);
    do {
        if (count == 0) return 0;
    } while (!m_count.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel,
                                            std::memory_order_relaxed));
    if (count == 1) {
        delete this;
        return 0;
    }
    return count - 1;
}

KyrBaseUnknown* KyrSysWeakRef::GetObject() noexcept
{
    // Detach needs the same lock, so the object's destructor cannot get past it while the pointer
    // is in use here. The returned object carries a new reference for the caller.
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_object && m_object->TryAddRef()) return m_object;
    return nullptr;
}

bool KyrSysWeakRef::IsExpired() noexcept
{
    std::lock_guard<std::mutex> lock(m_lock);
    // A count of zero already means expired, although the destructor may not have detached yet.
    return !m_object || m_object->GetRefCount() == 0;
}

void KyrSysWeakRef::Detach() noexcept
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_object = nullptr;
}
