// Managers of ordered sets as items of other containers: inline-item sets
// (KyrVltOrderedOSet<T>) and pointer sets (com, naive and sharable).
#include "KyrVltOrderedOSet.h"
#include "KyrVltOrderedSet.h"

#include "KyrUnicodeString.h"

#include <new>

namespace {

// Item i of a run of set words.
template <class Set> inline Set* At(void* run, unsigned int i) noexcept
{
    return static_cast<Set*>(run) + i;
}
template <class Set> inline const Set* At(const void* run, unsigned int i) noexcept
{
    return static_cast<const Set*>(run) + i;
}

template <class Set> void CopyRun(void* dst, const void* src, unsigned int n, const KyrVltCollecManager& item)
{
    for (unsigned int i = 0; i < n; ++i) {
        Set* d = ::new (static_cast<void*>(At<Set>(dst, i))) Set();
        d->CopySet(item, *At<Set>(src, i));
    }
}

template <class Set> void DefaultRun(void* dst, unsigned int n)
{
    for (unsigned int i = 0; i < n; ++i)
        ::new (static_cast<void*>(At<Set>(dst, i))) Set();
}

// Overlapping runs are right: backwards when the source lies at or before the target.
template <class Set>
void AssignRun(void* dst, const void* src, unsigned int n, const KyrVltCollecManager& item)
{
    if (src <= dst) {
        for (unsigned int i = n; i-- > 0;)
            At<Set>(dst, i)->CopySet(item, *At<Set>(src, i));
    } else {
        for (unsigned int i = 0; i < n; ++i)
            At<Set>(dst, i)->CopySet(item, *At<Set>(src, i));
    }
}

// RemoveAll, then the set's destructor checks that nothing is left.
template <class Set> void DestroyRun(void* dst, unsigned int n, const KyrVltCollecManager& item)
{
    for (unsigned int i = 0; i < n; ++i) {
        Set* d = At<Set>(dst, i);
        d->RemoveAll(item);
        d->~Set();
    }
}

} // namespace

template <class Set>
void KyrVltSetItemCollecManager<Set>::InitVect(void* dst, const void* src, unsigned int n) const
{
    CopyRun<Set>(dst, src, n, m_itemLocator());
}

template <class Set> void KyrVltSetItemCollecManager<Set>::InitVect(void* dst, unsigned int n) const
{
    DefaultRun<Set>(dst, n);
}

template <class Set>
void KyrVltSetItemCollecManager<Set>::SetVect(void* dst, const void* src, unsigned int n) const
{
    AssignRun<Set>(dst, src, n, m_itemLocator());
}

template <class Set> void KyrVltSetItemCollecManager<Set>::UnsetVect(void* dst, unsigned int n) const
{
    DestroyRun<Set>(dst, n, m_itemLocator());
}

// The two engines' managers, for every user of the header.
template class KyrVltSetItemCollecManager<KyrVltBaseOrderedOSet>;
template class KyrVltSetItemCollecManager<KyrVltBaseOrderedSet>;

// Constant-initialised, never destroyed: containers that outlive static
// destruction may still use them.
template <>
const KyrVltCollecManager& KyrVltDefaultCollecManager<KyrVltOrderedOSet<KyrUnicodeString>>::manager()
{
    static constinit const KyrVltOrderedOSetCollecManager s_manager{
        &KyrVltDefaultCollecManager<KyrUnicodeString>::manager};
    return s_manager;
}
// KyrVltDefaultCollecManager<KyrVltOrderedOSet<KyrVltKeyString>>::manager()
// joins it here once key strings exist, over the key-string manager.

const KyrVltCollecManager& com_ordered_set_manager()
{
    static constinit const KyrVltOrderedSetCollecManager s_manager{&com_manager};
    return s_manager;
}

const KyrVltCollecManager& naive_ordered_set_manager()
{
    static constinit const KyrVltOrderedSetCollecManager s_manager{&naive_manager};
    return s_manager;
}

const KyrVltCollecManager& sharable_ordered_set_manager()
{
    static constinit const KyrVltOrderedSetCollecManager s_manager{&sharable_manager};
    return s_manager;
}
