// Managers of hash sets as items of other containers.
#include "KyrVltBaseSet.h"
#include "KyrVltManagers.h"

#include <cstring>

namespace {

// Items are KyrVltBaseSet words of item-manager items. A set word holds no
// pointer into itself, so sets may be moved by raw memory moves.
class KyrVltSetCollecManager final : public KyrVltNoCompareManager
{
public:
    constexpr explicit KyrVltSetCollecManager(KyrVltCollecManagerLocator items) noexcept
        : KyrVltNoCompareManager(sizeof(KyrVltBaseSet)), m_items(items)
    {
    }

    // Copies into raw memory: an empty set first, then CopySet.
    void InitVect(void* dst, const void* src, unsigned int n) const override
    {
        const KyrVltCollecManager& m = m_items();
        std::memset(dst, 0, static_cast<size_t>(n) * sizeof(KyrVltBaseSet));
        for (unsigned int i = 0; i < n; ++i)
            At(dst, i).CopySet(m, At(src, i));
    }
    // The default item is the empty set.
    void InitVect(void* dst, unsigned int n) const override
    {
        std::memset(dst, 0, static_cast<size_t>(n) * sizeof(KyrVltBaseSet));
    }
    // Walks backwards when src lies at or before dst, so overlapping runs are right.
    void SetVect(void* dst, const void* src, unsigned int n) const override
    {
        const KyrVltCollecManager& m = m_items();
        if (src <= dst) {
            for (unsigned int i = n; i-- > 0;)
                At(dst, i).CopySet(m, At(src, i));
        } else {
            for (unsigned int i = 0; i < n; ++i)
                At(dst, i).CopySet(m, At(src, i));
        }
    }
    void UnsetVect(void* dst, unsigned int n) const override
    {
        const KyrVltCollecManager& m = m_items();
        for (unsigned int i = 0; i < n; ++i)
            At(dst, i).RemoveAll(m);
    }

private:
    static KyrVltBaseSet& At(void* run, unsigned int i) noexcept
    {
        return static_cast<KyrVltBaseSet*>(run)[i];
    }
    static const KyrVltBaseSet& At(const void* run, unsigned int i) noexcept
    {
        return static_cast<const KyrVltBaseSet*>(run)[i];
    }

    KyrVltCollecManagerLocator m_items;
};

} // namespace

const KyrVltCollecManager& com_set_manager()
{
    static constinit const KyrVltSetCollecManager s_manager{&com_manager};
    return s_manager;
}

const KyrVltCollecManager& naive_set_manager()
{
    static constinit const KyrVltSetCollecManager s_manager{&naive_manager};
    return s_manager;
}

const KyrVltCollecManager& sharable_set_manager()
{
    static constinit const KyrVltSetCollecManager s_manager{&sharable_manager};
    return s_manager;
}
