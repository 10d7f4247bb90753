// Arrays: the untyped engine over one shared tuple, and arrays as items.
#include "KyrVltArray.h"

#include "KyrUnicodeString.h"
#include "KyrUuid.h"
#include "KyrVltAssert.h"

#include <algorithm>

static const char VLT_SOURCE_NAME[] = "KyrVltKernel.m/src/KyrVltArray";

// The line numbers its reports give: fixed, so that a message reads the same
// whatever the code around its check becomes.
constexpr int kLineDestructor = 67;
constexpr int kLineBuildFromTuple = 157;
constexpr int kLineIsolate = 251;

KyrVltBaseTuple* KyrVltBaseArray::EmptyTuple() noexcept
{
    return KyrVltBaseTuple::_CreateEmpty();
}

KyrVltBaseArray::KyrVltBaseArray(int n, KyrVltCollecManagerLocator loc)
    : m_tuple(KyrVltBaseTuple::_Create(std::max(n, 0), 0, loc()))
{
}

KyrVltBaseArray::~KyrVltBaseArray()
{
    VLTASSERT_TL(!m_tuple, "!m_tuple", kLineDestructor);
}

void KyrVltBaseArray::Die(KyrVltCollecManagerLocator loc)
{
    if (m_tuple) m_tuple->_DecrementCRef(loc());
    m_tuple = nullptr;
}

void* KyrVltBaseArray::GetW(int i, KyrVltCollecManagerLocator loc)
{
    Hold(m_tuple->_Mutate(0, loc()));
    return m_tuple->_Get(KyrVltZeroBased(i));
}

void KyrVltBaseArray::Append(KyrVltBaseIterVar iter, KyrVltCollecManagerLocator loc)
{
    if (iter.IsEmpty()) return;
    const KyrVltCollecManager& mgr = loc();
    // Room for the own items and all the iterator announces: one growth.
    const int hint = Size() + std::max(iter.Size(), 0);
    while (const void* item = iter.nextItem())
        Hold(m_tuple->_QuickAppend(item, hint, mgr));
}

void KyrVltBaseArray::Copy(const KyrVltBaseArray& other, KyrVltCollecManagerLocator loc)
{
    KyrVltBaseTuple* tuple = other.m_tuple ? other.m_tuple : KyrVltBaseTuple::_CreateEmpty();
    // The count is raised before the own is released: copying an array onto
    // itself keeps its items.
    tuple->IncrementCRef();
    m_tuple->_DecrementCRef(loc());
    m_tuple = tuple;
}

void KyrVltBaseArray::Copy(KyrVltBaseIterVar iter, KyrVltCollecManagerLocator loc)
{
    const KyrVltCollecManager& mgr = loc();
    if (iter.IsEmpty()) {
        Hold(m_tuple->_RemoveAll(false, mgr));
        return;
    }
    // The iterator holds its own count of what it walks, so the own tuple may
    // go first even when the iterator runs over it.
    m_tuple->_DecrementCRef(mgr);
    const int hint = std::max(iter.Size(), 0);
    m_tuple = KyrVltBaseTuple::_Create(0, hint, mgr);
    while (const void* item = iter.nextItem())
        Hold(m_tuple->_QuickAppend(item, hint, mgr));
}

void KyrVltBaseArray::FromPointerIterator(KyrVltBaseIterVar iter, KyrVltCollecManagerLocator loc)
{
    const KyrVltCollecManager& mgr = loc();
    Hold(m_tuple->_RemoveAll(false, mgr));
    if (iter.IsEmpty()) return;
    if (!VLTASSERT(mgr.SizeOf() == sizeof(void*))) return;
    const int hint = std::max(iter.Size(), 0);
    while (void* p = iter.nextItem())
        Hold(m_tuple->_QuickAppend(&p, hint, mgr));
}

void KyrVltBaseArray::BuildFromCArray(const void* items, int n, KyrVltCollecManagerLocator loc)
{
    // The tuple assigns before it destroys, so items may lie in this array.
    if (n > 0 && items == nullptr) {
        Hold(m_tuple->_Resize(0, loc())->_Resize(n, loc()));
        return;
    }
    Hold(m_tuple->_Build(items, std::max(n, 0), loc()));
}

void KyrVltBaseArray::BuildFromTuple(const KyrVltBaseTuple* tuple, KyrVltCollecManagerLocator loc)
{
    if (!VLTASSERT_TL(tuple, "t", kLineBuildFromTuple)) return;
    tuple->IncrementCRef();
    m_tuple->_DecrementCRef(loc());
    m_tuple = const_cast<KyrVltBaseTuple*>(tuple);
}

int KyrVltBaseArray::Isolate(KyrVltCollecManagerLocator)
{
    VLTASSERT_TL(0, "0", kLineIsolate);
    return 0;
}

// ---------------------------------------------------------------------------
// Arrays as items: each item is one tuple pointer.

namespace {
inline KyrVltBaseTuple*& TupleAt(void* items, unsigned int k) noexcept
{
    return static_cast<KyrVltBaseTuple**>(items)[k];
}
inline KyrVltBaseTuple* SharedFrom(const void* items, unsigned int k) noexcept
{
    KyrVltBaseTuple* t = static_cast<KyrVltBaseTuple* const*>(items)[k];
    // A dead source gives a fresh empty array.
    if (t == nullptr) t = KyrVltBaseTuple::_CreateEmpty();
    t->IncrementCRef();
    return t;
}
} // namespace

void KyrVltArrayCollecManager::InitVect(void* dst, const void* src, unsigned int n) const
{
    for (unsigned int k = 0; k < n; ++k)
        TupleAt(dst, k) = SharedFrom(src, k);
}

void KyrVltArrayCollecManager::InitVect(void* dst, unsigned int n) const
{
    for (unsigned int k = 0; k < n; ++k)
        TupleAt(dst, k) = KyrVltBaseTuple::_CreateEmpty();
}

void KyrVltArrayCollecManager::SetVect(void* dst, const void* src, unsigned int n) const
{
    const KyrVltCollecManager& mgr = m_itemLocator();
    // Share the new tuple before releasing the old, in the direction that keeps
    // overlapping runs right.
    auto assign = [&](unsigned int k) {
        KyrVltBaseTuple* t = SharedFrom(src, k);
        KyrVltBaseTuple* old = TupleAt(dst, k);
        TupleAt(dst, k) = t;
        if (old) old->_DecrementCRef(mgr);
    };
    if (src <= dst) {
        for (unsigned int k = n; k-- > 0;)
            assign(k);
    } else {
        for (unsigned int k = 0; k < n; ++k)
            assign(k);
    }
}

void KyrVltArrayCollecManager::UnsetVect(void* dst, unsigned int n) const
{
    const KyrVltCollecManager& mgr = m_itemLocator();
    for (unsigned int k = 0; k < n; ++k) {
        KyrVltBaseTuple* old = TupleAt(dst, k);
        TupleAt(dst, k) = nullptr;
        if (old) old->_DecrementCRef(mgr);
    }
}

int KyrVltArrayCollecManager::Compare(const void* a, const void* b) const
{
    const KyrVltBaseTuple* ta = *static_cast<KyrVltBaseTuple* const*>(a);
    const KyrVltBaseTuple* tb = *static_cast<KyrVltBaseTuple* const*>(b);
    if (ta == nullptr) ta = KyrVltBaseTuple::_CreateEmpty();
    return ta->_Compare(tb, m_itemLocator());
}

#define KYRVLT_ARRAY_MANAGER(T)                                                                              \
    template <> const KyrVltCollecManager& KyrVltDefaultCollecManager<KyrVltArray<T>>::manager()             \
    {                                                                                                        \
        static constinit const KyrVltArrayCollecManager s_manager{&KyrVltDefaultCollecManager<T>::manager};  \
        return s_manager;                                                                                    \
    }
KYRVLT_ARRAY_MANAGER(unsigned char)
KYRVLT_ARRAY_MANAGER(int)
KYRVLT_ARRAY_MANAGER(double)
KYRVLT_ARRAY_MANAGER(KyrUnicodeString)
KYRVLT_ARRAY_MANAGER(KyrUuid)
// KyrVltArray<KyrVltKeyString> gets its manager here once key strings exist.
