// Interned enum values: one process-wide set holds every (name, value) pair
// ever made, each as one shared object that lives until the process ends.
#include "KyrVltAny.h"

#include "KyrVltBaseSet.h"
#include "KyrVltManagers.h"
#include "KyrVltSharable.h"

#include <mutex>
#include <new>
#include <shared_mutex>

namespace {

// The object behind a vlt_enum value.
class KyrVltEnumValue final : public KyrVltSharable
{
public:
    // Untracked: interned objects are never freed.
    KyrVltEnumValue(const KyrVltKeyString& name, int value) noexcept
        : KyrVltSharable(kUntracked), m_name(name), m_value(value)
    {
    }

    static unsigned int PairHash(const KyrVltKeyString& name, int value) noexcept
    {
        const uint64_t handle = reinterpret_cast<uintptr_t>(name._Handle());
        const uint32_t h = static_cast<uint32_t>(handle) ^ static_cast<uint32_t>(handle >> 32);
        return h * 0x9E3779B1u + static_cast<uint32_t>(value);
    }
    unsigned int Hash() const override { return PairHash(m_name, m_value); }
    bool Is(const KyrVltKeyString& name, int value) const noexcept
    {
        return m_name == name && m_value == value;
    }

    const KyrVltKeyString m_name;
    const int m_value;
};

const KyrVltEnumValue* AsEnum(const void* slot) noexcept
{
    return static_cast<const KyrVltEnumValue*>(*static_cast<IUnknown* const*>(slot));
}

// Counted pointers to enum values, hashed and ordered by (name handle, value).
class EnumSetManager final : public KyrVltCOMCollecManager
{
public:
    constexpr EnumSetManager() noexcept = default;

    unsigned int Hash(const void* item) const override { return AsEnum(item)->Hash(); }
    int Compare(const void* a, const void* b) const override
    {
        const KyrVltEnumValue* x = AsEnum(a);
        const KyrVltEnumValue* y = AsEnum(b);
        const int c = KyrVltKeyString::Compare(x->m_name, y->m_name);
        if (c != 0) return c;
        return x->m_value < y->m_value ? -1 : (x->m_value > y->m_value ? 1 : 0);
    }
};

constinit const EnumSetManager g_enumSetManager;

struct EnumRegistry
{
    std::shared_mutex m_lock;
    KyrVltBaseBigSet m_set{64};

    // Under either lock.
    KyrVltEnumValue* Find(const KyrVltKeyString& name, int value) const noexcept
    {
        const KyrVltBaseSetInternal* table = m_set.GetTable();
        if (table == nullptr) return nullptr;
        const unsigned int hash = KyrVltEnumValue::PairHash(name, value);
        int cursor = 0;
        for (void* item; (item = table->NextInBucket(hash, cursor)) != nullptr;) {
            KyrVltEnumValue* e = static_cast<KyrVltEnumValue*>(static_cast<IUnknown*>(item));
            if (e->Is(name, value)) return e;
        }
        return nullptr;
    }
};

// Created on first use and never destroyed; null when memory was short.
EnumRegistry* Registry() noexcept
{
    static EnumRegistry* const s_registry = new (std::nothrow) EnumRegistry;
    return s_registry;
}

// The interned object of the pair (no reference added), or null when memory is short.
KyrVltEnumValue* Intern(const KyrVltKeyString& name, int value) noexcept
{
    EnumRegistry* r = Registry();
    if (r == nullptr) return nullptr;
    {
        std::shared_lock lock(r->m_lock);
        if (KyrVltEnumValue* e = r->Find(name, value)) return e;
    }
    std::unique_lock lock(r->m_lock);
    // Another thread may have made it meanwhile.
    if (KyrVltEnumValue* e = r->Find(name, value)) return e;
    if (r->m_set.GetTable() == nullptr) return nullptr;
    KyrVltEnumValue* made = new KyrVltEnumValue(name, value);
    if (made == nullptr) return nullptr;
    const int before = r->m_set.Size();
    r->m_set.InsertItem(g_enumSetManager, static_cast<IUnknown*>(made), 0, 1);
    const bool held = r->m_set.Size() > before;
    // The set's own reference keeps it alive.
    made->Release();
    return held ? made : nullptr;
}

} // namespace

KyrVltAny KyrVltAny::CreateEnum(const KyrVltKeyString& name, int value)
{
    KyrVltAny v;
    v.SetEnum(name, value);
    return v;
}

HRESULT KyrVltAny::SetEnum(const KyrVltKeyString& name, int value)
{
    KyrVltEnumValue* e = Intern(name, value);
    if (e == nullptr) {
        Unset();
        return E_OUTOFMEMORY;
    }
    SetIUnknown(e, vlt_enum);
    return S_OK;
}

HRESULT KyrVltAny::GetEnum(KyrVltKeyString& name, int& value) const noexcept
{
    // A foreign object stored under vlt_enum is not taken for an enum value.
    const KyrVltEnumValue* e = dynamic_cast<const KyrVltEnumValue*>(GetIUnknown(vlt_enum));
    if (e == nullptr) return VLT_E_VALUE_KIND;
    name = e->m_name;
    value = e->m_value;
    return S_OK;
}
