// Collection managers of counted interface pointers.
#include "KyrBaseUnknown.h"
#include "KyrSysWeakRef.h"
#include "KyrVltAssert.h"
#include "KyrVltManagers.h"
#include "KyrVltSharable.h"

#include <cstring>

// Lets containers hold reference-counted pointers in 8-byte slots: building or assigning a slot
// takes a reference, and overwriting or clearing it gives one back. KyrVltCOMCollecManager does
// the counting for interface pointers, and the identity managers derived from it change how items
// are hashed and compared. Sharable objects answer through their own Hash and Cmp, and weak
// references follow the same counting pattern with their own type. Null slots are accepted
// throughout. Since a release can destroy an object and run its code, a slot gets its new contents
// before the old pointer is released.
static const char VLT_SOURCE_NAME[] = "KyrVltKernel.m/src/KyrVltCollecManagerCOM";

namespace {

// Borrows the pointer: no reference is taken here, so the counting is left to the caller.
inline IUnknown* LoadItf(const void* item) noexcept
{
    IUnknown* p;
    std::memcpy(&p, item, sizeof p);
    return p;
}
inline void StoreItf(void* item, IUnknown* p) noexcept
{
    std::memcpy(item, &p, sizeof p);
}

// Assigns one counted pointer: the new reference first, so that an item
// assigned to itself stays alive; the old one is released after the store.
inline void AssignItf(void* dst, const void* src) noexcept
{
    IUnknown* const fresh = LoadItf(src);
    if (fresh != nullptr) fresh->AddRef();
    IUnknown* const old = LoadItf(dst);
    StoreItf(dst, fresh);
    if (old != nullptr) old->Release();
}

} // namespace

// dst is treated as raw memory: what it holds is overwritten without a Release. Slots that already
// own references go through SetVect.
void KyrVltCOMCollecManager::InitVect(void* dst, const void* src, unsigned int n) const
{
    char* d = static_cast<char*>(dst);
    const char* s = static_cast<const char*>(src);
    // The runs may overlap. Shifting three items up one slot, with d = s + 8, copies item 2 first,
    // then 1, then 0; going forwards would overwrite item 1 before it was read.
    if (s <= d) {
        for (unsigned int i = n; i-- > 0;) {
            IUnknown* const p = LoadItf(s + 8 * static_cast<size_t>(i));
            if (p != nullptr) p->AddRef();
            StoreItf(d + 8 * static_cast<size_t>(i), p);
        }
    } else {
        for (unsigned int i = 0; i < n; ++i) {
            IUnknown* const p = LoadItf(s + 8 * static_cast<size_t>(i));
            if (p != nullptr) p->AddRef();
            StoreItf(d + 8 * static_cast<size_t>(i), p);
        }
    }
}

// dst must hold valid pointers or nulls, because AssignItf releases what it finds there.
void KyrVltCOMCollecManager::SetVect(void* dst, const void* src, unsigned int n) const
{
    char* d = static_cast<char*>(dst);
    const char* s = static_cast<const char*>(src);
    if (s <= d) {
        for (unsigned int i = n; i-- > 0;)
            AssignItf(d + 8 * static_cast<size_t>(i), s + 8 * static_cast<size_t>(i));
    } else {
        for (unsigned int i = 0; i < n; ++i)
            AssignItf(d + 8 * static_cast<size_t>(i), s + 8 * static_cast<size_t>(i));
    }
}

void KyrVltCOMCollecManager::UnsetVect(void* dst, unsigned int n) const
{
    char* d = static_cast<char*>(dst);
    for (unsigned int i = 0; i < n; ++i) {
        IUnknown* const p = LoadItf(d + 8 * static_cast<size_t>(i));
        if (p == nullptr) continue;
        // Emptied before the release, so code that runs inside Release finds null here, and
        // clearing the slot again does nothing.
        StoreItf(d + 8 * static_cast<size_t>(i), nullptr);
        p->Release();
    }
}

// Both HMapRequire methods recognise this manager by its address, so it has to stay a single
// object: a second instance with the same behaviour would not be matched. IUnknown* and
// KyrBaseUnknown* share it.
const KyrVltCollecManager& com_manager()
{
    static constinit const KyrVltCOMCollecManager s_manager;
    return s_manager;
}
template <> const KyrVltCollecManager& KyrVltDefaultCollecManager<IUnknown*>::manager()
{
    return com_manager();
}
template <> const KyrVltCollecManager& KyrVltDefaultCollecManager<KyrBaseUnknown*>::manager()
{
    return com_manager();
}

// --- sharable objects -------------------------------------------------------------

static inline const KyrVltSharable* LoadSharable(const void* item) noexcept
{
    // Items are stored as the IUnknown pointer of the object.
    return static_cast<const KyrVltSharable*>(LoadItf(item));
}

unsigned int KyrVltSharableCollecManager::Hash(const void* item) const
{
    const KyrVltSharable* p = LoadSharable(item);
    return p != nullptr ? p->Hash() : 0;
}

// Null sorts before an object and equals another null. Identical pointers are equal without a
// call, so Cmp runs on two different, non-null pointers.
int KyrVltSharableCollecManager::Compare(const void* a, const void* b) const
{
    const KyrVltSharable* x = LoadSharable(a);
    const KyrVltSharable* y = LoadSharable(b);
    if (x == y) return 0;
    if (x == nullptr) return -1;
    if (y == nullptr) return 1;
    return x->Cmp(y);
}

// Recognised by address in the HMapRequire methods, as com_manager() is.
const KyrVltCollecManager& sharable_manager()
{
    static constinit const KyrVltSharableCollecManager s_manager;
    return s_manager;
}
template <> const KyrVltCollecManager& KyrVltDefaultCollecManager<KyrVltSharable*>::manager()
{
    return sharable_manager();
}

// --- identities -------------------------------------------------------------------

namespace {

// A difference of two words cannot serve as the int result: 0x100000000 - 0 would be cut to 0 and
// read as equal.
inline int OrderWords(uintptr_t x, uintptr_t y) noexcept
{
    return (x > y) - (x < y);
}

// Counted KyrBaseUnknown pointers, hashed and ordered by their implementation.
class KyrVltCBUCollecManager final : public KyrVltCOMCollecManager
{
public:
    constexpr KyrVltCBUCollecManager() noexcept = default;

    // Keeps the low 32 bits. Implementations whose addresses are 4 GiB apart share a hash, and
    // Compare, which looks at the full word, tells them apart.
    unsigned int Hash(const void* item) const override { return static_cast<uint32_t>(Impl(item)); }
    int Compare(const void* a, const void* b) const override { return OrderWords(Impl(a), Impl(b)); }

private:
    static uintptr_t Impl(const void* item) noexcept
    {
        // The cast relies on the slots of this manager holding KyrBaseUnknown pointers. Two
        // pointers with the same GetImpl(0) count as one item, and null becomes 0 and sorts first.
        const KyrBaseUnknown* p = static_cast<const KyrBaseUnknown*>(LoadItf(item));
        return p != nullptr ? reinterpret_cast<uintptr_t>(p->GetImpl(0)) : 0;
    }
};

// Counted interface pointers, hashed and ordered by their IUnknown identity.
// A null item (or one that refuses the query) stands for itself.
class KyrVltGenuineCOMCollecManager final : public KyrVltCOMCollecManager
{
public:
    constexpr KyrVltGenuineCOMCollecManager() noexcept = default;

    unsigned int Hash(const void* item) const override { return static_cast<uint32_t>(Identity(item)); }
    int Compare(const void* a, const void* b) const override { return OrderWords(Identity(a), Identity(b)); }

private:
    static uintptr_t Identity(const void* item) noexcept
    {
        IUnknown* p = LoadItf(item);
        if (p == nullptr) return 0;
        void* identity = nullptr;
        // COM requires an object to answer this query with the same address each time, so two
        // different interfaces of one object hash alike and compare equal.
        if (FAILED(p->QueryInterface(IID_IUnknown, &identity)) || identity == nullptr)
            return reinterpret_cast<uintptr_t>(p);
        // Gives back the reference that QueryInterface took. From here the address is just a
        // number to compare, and the item's own reference keeps the object alive while it is
        // stored.
        static_cast<IUnknown*>(identity)->Release();
        return reinterpret_cast<uintptr_t>(identity);
    }
};

// Weak references: a copy adds a weak reference, a destruction releases it.
class KyrVltWeakRefCollecManager final : public KyrVltPtrManager
{
public:
    constexpr KyrVltWeakRefCollecManager() noexcept : KyrVltPtrManager(false) {}

    using KyrVltBasicTypeManager::InitVect;
    // The using line above keeps the InitVect without a source visible; this overload would
    // otherwise hide it by name.
    void InitVect(void* dst, const void* src, unsigned int n) const override
    {
        Walk(dst, src, n, [](void* d, const void* s) {
            KyrSysWeakRef* p = Load(s);
            if (p != nullptr) p->AddRef();
            Store(d, p);
        });
    }
    void SetVect(void* dst, const void* src, unsigned int n) const override
    {
        Walk(dst, src, n, [](void* d, const void* s) {
            KyrSysWeakRef* fresh = Load(s);
            // Taken before the old reference is released, so assigning a slot to itself cannot
            // drop the last one.
            if (fresh != nullptr) fresh->AddRef();
            KyrSysWeakRef* old = Load(d);
            Store(d, fresh);
            if (old != nullptr) old->Release();
        });
    }
    void UnsetVect(void* dst, unsigned int n) const override
    {
        char* d = static_cast<char*>(dst);
        for (unsigned int i = 0; i < n; ++i) {
            KyrSysWeakRef* p = Load(d + 8 * static_cast<size_t>(i));
            if (p == nullptr) continue;
            // The slot is null before Release runs, as in KyrVltCOMCollecManager::UnsetVect.
            Store(d + 8 * static_cast<size_t>(i), nullptr);
            p->Release();
        }
    }

private:
    static KyrSysWeakRef* Load(const void* item) noexcept
    {
        KyrSysWeakRef* p;
        std::memcpy(&p, item, sizeof p);
        return p;
    }
    static void Store(void* item, KyrSysWeakRef* p) noexcept { std::memcpy(item, &p, sizeof p); }

    // Overlap-safe walk over two runs of 8-byte items.
    template <class F> static void Walk(void* dst, const void* src, unsigned int n, F f)
    {
        char* d = static_cast<char*>(dst);
        const char* s = static_cast<const char*>(src);
        // Same direction rule as for interface pointers. f handles one slot at a time, so InitVect
        // and SetVect differ just in what they do with it.
        if (s <= d) {
            for (unsigned int i = n; i-- > 0;)
                f(d + 8 * static_cast<size_t>(i), s + 8 * static_cast<size_t>(i));
        } else {
            for (unsigned int i = 0; i < n; ++i)
                f(d + 8 * static_cast<size_t>(i), s + 8 * static_cast<size_t>(i));
        }
    }
};

} // namespace

// A different object from com_manager(), so a test against that address does not match it,
// although both count references the same way.
const KyrVltCollecManager& cbu_manager()
{
    static constinit const KyrVltCBUCollecManager s_manager;
    return s_manager;
}

const KyrVltCollecManager& genuine_com_manager()
{
    static constinit const KyrVltGenuineCOMCollecManager s_manager;
    return s_manager;
}

// Weak references need this manager of their own: a plain pointer manager would copy the address
// and leave the count unchanged.
template <> const KyrVltCollecManager& KyrVltDefaultCollecManager<KyrSysWeakRef*>::manager()
{
    static constinit const KyrVltWeakRefCollecManager s_manager;
    return s_manager;
}
