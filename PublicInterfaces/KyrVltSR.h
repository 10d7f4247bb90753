// Smart references: holders of one reference to an interface pointer, released
// automatically. KyrVltSR<T> is the typed form for an interface class T.
#pragma once

#include "KyrBaseUnknown.h"

#include <type_traits>
#include <utility>

// vlt_share: the holder adds its own reference; any other value (vlt_steal):
// the holder takes over the caller's reference.
enum KyrVltSRSharingMode { vlt_steal = 0, vlt_share = 1 };

class KyrVltBaseIter;
// A single-item iterator over p counted by com_manager; the empty (null)
// iterator when p is null.
KyrVltBaseIter* KyrVltInterfaceIter(IUnknown* p);

class KyrVltSmartReference
{
protected:
    KyrVltSmartReference() noexcept : m_sr(nullptr) {}
    // Holds p and adds a reference when it is not null.
    explicit KyrVltSmartReference(IUnknown* p) noexcept : m_sr(p)
    {
        if (p != nullptr) p->AddRef();
    }
    // Holds p; adds a reference only in vlt_share mode.
    KyrVltSmartReference(IUnknown* p, KyrVltSRSharingMode mode) noexcept : m_sr(p)
    {
        if (p != nullptr && mode == vlt_share) p->AddRef();
    }
    ~KyrVltSmartReference()
    {
        IUnknown* p = m_sr;
        m_sr = nullptr;
        if (p != nullptr) p->Release();
    }
    KyrVltSmartReference(const KyrVltSmartReference&) = delete;
    KyrVltSmartReference& operator=(const KyrVltSmartReference&) = delete;

    // Holds p with a reference of its own; nothing when p is already held.
    void _Set(IUnknown* p) noexcept
    {
        if (p == m_sr) return;
        if (p != nullptr) p->AddRef();
        IUnknown* old = m_sr;
        m_sr = p;
        if (old != nullptr) old->Release();
    }
    // Holds p, taking over the caller's reference; the old pointer is released.
    void _Steal(IUnknown* p) noexcept
    {
        IUnknown* old = m_sr;
        m_sr = p;
        if (old != nullptr) old->Release();
    }
    // Holds the result of querying p for iid (null when p is null or the
    // query fails); the old pointer is released.
    void _SetWithQI(IUnknown* p, const IID& iid) noexcept;
    // Hands the held pointer and its reference to the caller.
    IUnknown* _GiveBack() noexcept
    {
        IUnknown* p = m_sr;
        m_sr = nullptr;
        return p;
    }
    // The field's address, for an interface query to fill; the holder must be empty.
    void** _GetPPV() noexcept;
    // The held pointer, which must not be null.
    IUnknown* _SafeRef() const noexcept;

    void _Swap(KyrVltSmartReference& other) noexcept { std::swap(m_sr, other.m_sr); }
    // A single-item iterator over the held pointer; the empty iterator when null.
    KyrVltBaseIter* _Iterator() const { return KyrVltInterfaceIter(m_sr); }

    IUnknown* m_sr;
};

template <class T> class KyrVltSR : public KyrVltSmartReference
{
public:
    KyrVltSR() noexcept = default;
    KyrVltSR(std::nullptr_t) noexcept {}
    // Shares p (adds a reference).
    KyrVltSR(T* p) noexcept : KyrVltSmartReference(Up(p)) {}
    KyrVltSR(T* p, KyrVltSRSharingMode mode) noexcept : KyrVltSmartReference(Up(p), mode) {}
    KyrVltSR(const KyrVltSR& other) noexcept : KyrVltSmartReference(other.m_sr) {}
    KyrVltSR(KyrVltSR&& other) noexcept : KyrVltSmartReference(other._GiveBack(), vlt_steal) {}
    // From a reference to a derived interface.
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    KyrVltSR(const KyrVltSR<U>& other) noexcept : KyrVltSmartReference(Up(other.Get()))
    {
    }

    KyrVltSR& operator=(const KyrVltSR& other) noexcept
    {
        _Set(other.m_sr);
        return *this;
    }
    KyrVltSR& operator=(KyrVltSR&& other) noexcept
    {
        if (this != &other) _Steal(other._GiveBack());
        return *this;
    }
    KyrVltSR& operator=(T* p) noexcept
    {
        _Set(Up(p));
        return *this;
    }
    KyrVltSR& operator=(std::nullptr_t) noexcept
    {
        _Steal(nullptr);
        return *this;
    }

    T* Get() const noexcept { return Down(m_sr); }
    operator T*() const noexcept { return Down(m_sr); }
    // The held pointer, which must not be null.
    T* operator->() const noexcept { return Down(_SafeRef()); }
    T& operator*() const noexcept { return *Down(_SafeRef()); }
    bool operator!() const noexcept { return m_sr == nullptr; }
    explicit operator bool() const noexcept { return m_sr != nullptr; }

    void Set(T* p) noexcept { _Set(Up(p)); }
    // Takes over the caller's reference to p.
    void Steal(T* p) noexcept { _Steal(Up(p)); }
    void SetWithQI(IUnknown* p, const IID& iid) noexcept { _SetWithQI(p, iid); }
    T* GiveBack() noexcept { return Down(_GiveBack()); }
    void** GetPPV() noexcept { return _GetPPV(); }
    T* SafeRef() const noexcept { return Down(_SafeRef()); }
    void Swap(KyrVltSR& other) noexcept { _Swap(other); }

private:
    static IUnknown* Up(T* p) noexcept { return static_cast<IUnknown*>(p); }
    static T* Down(IUnknown* p) noexcept { return static_cast<T*>(p); }
};
