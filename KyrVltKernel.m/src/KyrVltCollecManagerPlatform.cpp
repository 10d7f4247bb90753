// Collection managers of the platform's value types: strings, times,
// identifiers, byte buffers and legacy lists, handled through their own
// constructors, assignments and destructors.
#include "KyrBinary.h"
#include "KyrListVal.h"
#include "KyrString.h"
#include "KyrTime.h"
#include "KyrUnicodeString.h"
#include "KyrUuid.h"
#include "KyrVltManagers.h"

#include <cstring>

namespace {

// Reduces a result of unknown size to -1, 0 or 1: for c = -7 it gives 0 - 1 = -1. The Compare
// methods below need it because calls such as memcmp fix only the sign of their result.
inline int Sign(int c) noexcept
{
    return (c > 0) - (c < 0);
}

// The cast is unchecked, so the pointer must lead to a constructed T.
template <class T> inline const T& Item(const void* item) noexcept
{
    return *static_cast<const T*>(item);
}

// The hash comes from ComputeHashKey and the order from SortCompare, so hashed lookups rely on
// both agreeing about which strings are equal.
class KyrVltUnicodeStringManager final : public KyrVltTypedManager<KyrUnicodeString>
{
public:
    // A constexpr constructor is what lets manager() below declare its instance constinit.
    constexpr KyrVltUnicodeStringManager() noexcept : KyrVltTypedManager(0) {}
    unsigned int Hash(const void* item) const override
    {
        return Item<KyrUnicodeString>(item).ComputeHashKey();
    }
    int Compare(const void* a, const void* b) const override
    {
        return Sign(Item<KyrUnicodeString>(a).SortCompare(Item<KyrUnicodeString>(b)));
    }
};

// Moved through the manager only.
class KyrVltStringManager final : public KyrVltTypedManager<KyrString>
{
public:
    // The 1 goes with the note above; the managers whose types carry no such note pass 0.
    constexpr KyrVltStringManager() noexcept : KyrVltTypedManager(1) {}
    unsigned int Hash(const void* item) const override { return Item<KyrString>(item).ComputeHashKey(); }
    int Compare(const void* a, const void* b) const override
    {
        return Sign(Item<KyrString>(a).Compare(Item<KyrString>(b)));
    }
};

class KyrVltTimeManager final : public KyrVltTypedManager<KyrTime>
{
public:
    constexpr KyrVltTimeManager() noexcept : KyrVltTypedManager(0) {}
    unsigned int Hash(const void* item) const override
    {
        // Going through uint64_t keeps the low 32 bits, also for a negative time: -1 becomes
        // 0xFFFFFFFF. Times 2^32 seconds apart share a hash and are told apart by Compare.
        return static_cast<uint32_t>(static_cast<uint64_t>(Item<KyrTime>(item).Gettime_t()));
    }
    int Compare(const void* a, const void* b) const override
    {
        const KyrTime& x = Item<KyrTime>(a);
        const KyrTime& y = Item<KyrTime>(b);
        // Only operator< is used, so two times are equal when neither is less than the other.
        if (x < y) return -1;
        if (y < x) return 1;
        return 0;
    }
};

// Default items are built from a null text; destruction has nothing to do.
class KyrVltUuidManager final : public KyrVltTypedManager<KyrUuid>
{
public:
    constexpr KyrVltUuidManager() noexcept : KyrVltTypedManager(0) {}
    using KyrVltTypedManager::InitVect;
    // Constructs n items in raw storage, which must have room for them; n = 0 does nothing. The
    // using declaration above keeps the base's other InitVect overloads visible, since this
    // override would hide them.
    void InitVect(void* dst, unsigned int n) const override
    {
        KyrUuid* d = static_cast<KyrUuid*>(dst);
        for (unsigned int i = 0; i < n; ++i)
            ::new (static_cast<void*>(d + i)) KyrUuid(static_cast<const char*>(nullptr));
    }
    // Hash and Compare both work on the same sizeof(KyrUuid) raw bytes, so items that compare
    // equal also hash equal.
    unsigned int Hash(const void* item) const override { return hashpjv(sizeof(KyrUuid), item); }
    int Compare(const void* a, const void* b) const override
    {
        // The order is that of unsigned bytes from the first one on: stable for sorting, without
        // any meaning as a number.
        return Sign(std::memcmp(a, b, sizeof(KyrUuid)));
    }
};

// For types that get neither a Hash nor a Compare here: the base is replaced by
// KyrVltNoCompareManager, and no class of their own is needed.
template <class T> using KyrVltUnorderedManager = KyrVltTypedManager<T, KyrVltNoCompareManager>;

} // namespace

// Each specialisation returns one shared instance for its type. Being constinit, it is initialised
// before any code runs, so other static initialisers may call manager() in whatever order they
// start.
template <> const KyrVltCollecManager& KyrVltDefaultCollecManager<KyrUnicodeString>::manager()
{
    static constinit const KyrVltUnicodeStringManager s_manager;
    return s_manager;
}
template <> const KyrVltCollecManager& KyrVltDefaultCollecManager<KyrString>::manager()
{
    static constinit const KyrVltStringManager s_manager;
    return s_manager;
}
template <> const KyrVltCollecManager& KyrVltDefaultCollecManager<KyrTime>::manager()
{
    static constinit const KyrVltTimeManager s_manager;
    return s_manager;
}
template <> const KyrVltCollecManager& KyrVltDefaultCollecManager<KyrUuid>::manager()
{
    static constinit const KyrVltUuidManager s_manager;
    return s_manager;
}
template <> const KyrVltCollecManager& KyrVltDefaultCollecManager<KyrBinary>::manager()
{
    static constinit const KyrVltUnorderedManager<KyrBinary> s_manager(0);
    return s_manager;
}
template <> const KyrVltCollecManager& KyrVltDefaultCollecManager<KyrListValKyrString>::manager()
{
    static constinit const KyrVltUnorderedManager<KyrListValKyrString> s_manager(0);
    return s_manager;
}
template <> const KyrVltCollecManager& KyrVltDefaultCollecManager<KyrListValKyrUnicodeString>::manager()
{
    static constinit const KyrVltUnorderedManager<KyrListValKyrUnicodeString> s_manager(0);
    return s_manager;
}
// Moved through the manager only.
template <> const KyrVltCollecManager& KyrVltDefaultCollecManager<KyrListValKyrBaseUnknown_var>::manager()
{
    // Passes 1 like the KyrString manager, in keeping with the note above.
    static constinit const KyrVltUnorderedManager<KyrListValKyrBaseUnknown_var> s_manager(1);
    return s_manager;
}
