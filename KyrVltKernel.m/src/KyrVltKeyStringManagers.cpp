// Key strings as container items, and arrays and ordered sets of them.
#include "KyrVltKeyString.h"

#include <cstring>

namespace {

// Handles are plain words: copies and moves are memory moves, destruction
// does nothing, the default is the null key.
class KyrVltKeyStringManager final : public KyrVltCollecManager
{
public:
    constexpr KyrVltKeyStringManager() noexcept : KyrVltCollecManager(sizeof(KyrVltKeyString), 0) {}

    void InitVect(void* dst, const void* src, unsigned int n) const override
    {
        // The count is tested first because an empty range may come with null pointers, which
        // memmove must not be given even for zero bytes.
        if (n != 0) std::memmove(dst, src, size_t(n) * sizeof(KyrVltKeyString));
    }
    void InitVect(void* dst, unsigned int n) const override
    {
        // The target is raw memory, so each slot is constructed in place as a copy of one null key
        // rather than assigned to.
        KyrVltKeyString* d = static_cast<KyrVltKeyString*>(dst);
        const KyrVltKeyString null;
        for (unsigned int i = 0; i < n; ++i)
            ::new (static_cast<void*>(d + i)) KyrVltKeyString(null);
    }
    void SetVect(void* dst, const void* src, unsigned int n) const override
    {
        if (n != 0) std::memmove(dst, src, size_t(n) * sizeof(KyrVltKeyString));
    }
    // A handle owns nothing, so dropping items needs no work. This must change if keys ever come
    // to hold a reference.
    void UnsetVect(void*, unsigned int) const override {}
    unsigned int Hash(const void* item) const override
    {
        return static_cast<const KyrVltKeyString*>(item)->Hash();
    }
    int Compare(const void* a, const void* b) const override
    {
        // The order is that of the key text, not of the handle's address, so sorted results do not
        // depend on where keys were allocated.
        return KyrVltKeyString::StrCompare(*static_cast<const KyrVltKeyString*>(a),
                                           *static_cast<const KyrVltKeyString*>(b));
    }
};

} // namespace

template <> const KyrVltCollecManager& KyrVltDefaultCollecManager<KyrVltKeyString>::manager()
{
    // Constant initialisation makes the manager usable from the static initialisers of other
    // source files, whatever order they run in.
    static constinit const KyrVltKeyStringManager s_manager;
    return s_manager;
}

template <> const KyrVltCollecManager& KyrVltDefaultCollecManager<KyrVltArray<KyrVltKeyString>>::manager()
{
    // The element manager is passed as a function address, not as the result of a call. That keeps
    // this object a constant expression, with no dependence on which manager is set up first.
    static constinit const KyrVltArrayCollecManager s_manager{
        &KyrVltDefaultCollecManager<KyrVltKeyString>::manager};
    return s_manager;
}

template <>
const KyrVltCollecManager& KyrVltDefaultCollecManager<KyrVltOrderedOSet<KyrVltKeyString>>::manager()
{
    static constinit const KyrVltOrderedOSetCollecManager s_manager{
        &KyrVltDefaultCollecManager<KyrVltKeyString>::manager};
    return s_manager;
}
