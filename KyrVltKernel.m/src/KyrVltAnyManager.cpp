// The collection manager of KyrVltAny items. Values hold no pointer into
// themselves, so containers move them with raw memory moves (flag 0).
#include "KyrVltAny.h"
#include "KyrVltManagers.h"

namespace {

class KyrVltAnyManager final : public KyrVltTypedManager<KyrVltAny>
{
public:
    constexpr KyrVltAnyManager() noexcept : KyrVltTypedManager(0) {}

    unsigned int Hash(const void* item) const override
    {
        return KyrVltAnyHash(*static_cast<const KyrVltAny*>(item));
    }
    int Compare(const void* a, const void* b) const override
    {
        return KyrVltAnyCompare(*static_cast<const KyrVltAny*>(a), *static_cast<const KyrVltAny*>(b));
    }
};

} // namespace

template <> const KyrVltCollecManager& KyrVltDefaultCollecManager<KyrVltAny>::manager()
{
    static constinit const KyrVltAnyManager s_manager;
    return s_manager;
}
