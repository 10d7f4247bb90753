// COM-style base objects of the platform layer.
#pragma once

#include "KyrPlatformTypes.h"

#include <atomic>

extern const IID IID_IUnknown;

class KyrMetaClass;
class KyrSysWeakRef;

// The reference-counted interface every platform object answers. The slot
// order is QueryInterface, AddRef, Release. A failed query writes null.
struct IUnknown
{
    virtual HRESULT QueryInterface(const IID& iid, void** object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};

// The platform's base object: an IUnknown with an atomic count (1 after
// construction), a class meta object, an implementation object and an
// equality. The first three virtual slots are those of IUnknown, so a
// KyrBaseUnknown pointer may be held wherever an IUnknown pointer is.
class KyrBaseUnknown : public IUnknown
{
public:
    // The interface identifier of the base object itself.
    static const IID& ClassId();

    KyrBaseUnknown() noexcept;
    // A copy is a new object: it starts with its own count of 1.
    KyrBaseUnknown(const KyrBaseUnknown&) noexcept;
    KyrBaseUnknown& operator=(const KyrBaseUnknown&) noexcept { return *this; }

    // Answers IID_IUnknown and ClassId() (adding a reference) and
    // CLSID_KyrMetaClass (the meta object, no reference); anything else
    // writes null and gives E_NOINTERFACE. A null out gives E_POINTER.
    HRESULT QueryInterface(const IID& iid, void** object) override;
    ULONG AddRef() override;
    // Deletes the object when the count goes from 1 to 0.
    ULONG Release() override;

    // The object that implements this one; the object itself by default.
    virtual KyrBaseUnknown* GetImpl(int mode = 0) const;
    // Non-zero for an object that stands for nothing; 0 by default.
    virtual int IsNull() const;
    // 1 when both have the same implementation object, else 0.
    virtual int IsEqual(const KyrBaseUnknown* other) const;
    // The class meta object; the one named "KyrBaseUnknown" by default.
    virtual const KyrMetaClass* GetMetaObject() const;
    // The class name, taken from the meta object.
    virtual const char* GetClassName() const;
    // 1 when the meta object is, or derives from, the named class.
    int IsAKindOf(const char* className) const;

    // The weak reference of this object, created on first request. The
    // caller owns one weak reference. Null when memory is short.
    KyrSysWeakRef* GetWeakRef();

    // The current count, for diagnostics.
    ULONG GetRefCount() const noexcept { return m_cRef.load(std::memory_order_relaxed); }

protected:
    virtual ~KyrBaseUnknown();

private:
    friend class KyrSysWeakRef;
    // Adds a reference unless the count already reached 0.
    bool TryAddRef() noexcept;

    std::atomic<ULONG> m_cRef;
    std::atomic<KyrSysWeakRef*> m_weak;
};

// A holder of one reference to a base object (8 bytes, memmove-safe).
class KyrBaseUnknown_var
{
public:
    KyrBaseUnknown_var() noexcept : m_ptr(nullptr) {}
    // Adds a reference to object when it is not null.
    KyrBaseUnknown_var(KyrBaseUnknown* object) noexcept : m_ptr(object)
    {
        if (m_ptr) m_ptr->AddRef();
    }
    KyrBaseUnknown_var(const KyrBaseUnknown_var& other) noexcept : KyrBaseUnknown_var(other.m_ptr) {}
    KyrBaseUnknown_var(KyrBaseUnknown_var&& other) noexcept : m_ptr(other.m_ptr) { other.m_ptr = nullptr; }
    ~KyrBaseUnknown_var()
    {
        if (m_ptr) m_ptr->Release();
    }

    KyrBaseUnknown_var& operator=(KyrBaseUnknown* object) noexcept
    {
        // Add before release, so that assigning the held object is safe.
        if (object) object->AddRef();
        KyrBaseUnknown* old = m_ptr;
        m_ptr = object;
        if (old) old->Release();
        return *this;
    }
    KyrBaseUnknown_var& operator=(const KyrBaseUnknown_var& other) noexcept { return *this = other.m_ptr; }
    KyrBaseUnknown_var& operator=(KyrBaseUnknown_var&& other) noexcept
    {
        if (this != &other) {
            KyrBaseUnknown* old = m_ptr;
            m_ptr = other.m_ptr;
            other.m_ptr = nullptr;
            if (old) old->Release();
        }
        return *this;
    }

    KyrBaseUnknown* operator->() const noexcept { return m_ptr; }
    operator KyrBaseUnknown*() const noexcept { return m_ptr; }
    KyrBaseUnknown* Get() const noexcept { return m_ptr; }
    bool operator!() const noexcept { return m_ptr == nullptr; }

private:
    KyrBaseUnknown* m_ptr;
};

static_assert(sizeof(KyrBaseUnknown_var) == 8, "KyrBaseUnknown_var is one pointer");
