// The big set: a hash set that always owns its table, for large registries.
#include "KyrVltAssert.h"
#include "KyrVltBaseSet.h"
#include "KyrVltBaseTuple.h"

static const char VLT_SOURCE_NAME[] = "KyrVltKernel.m/src/KyrVltBigSet";

// The line numbers its reports give: fixed, so that a message reads the same
// whatever the code around its check becomes.
constexpr int kLineDestructorMutable = 31;
constexpr int kLineDestructorInsert = 32;

KyrVltBaseBigSet::KyrVltBaseBigSet(unsigned int sizeHint) : m_datas(KyrVltBaseSetInternal::Create(sizeHint))
{
}

KyrVltBaseBigSet::~KyrVltBaseBigSet()
{
    if (m_datas == nullptr) return;
    VLTASSERT_TL(m_datas[0].Mutable(), "m_datas[0].Mutable()", kLineDestructorMutable);
    VLTASSERT_TL(m_datas[0].Size() == 0, "m_datas[0].m_insert==0", kLineDestructorInsert);
    // Items left behind cannot be destroyed without their manager: only the
    // storage goes. A table still shared is left to its other holders.
    if (m_datas->Mutable()) m_datas->Release();
}

void* KyrVltBaseBigSet::NextInBucket(unsigned int hash, int& cursor) const
{
    if (m_datas == nullptr) return KyrVltBaseSetInternal::NextOfRun(nullptr, 0, cursor);
    return m_datas->NextInBucket(hash, cursor);
}

void* KyrVltBaseBigSet::RemoveItem(const KyrVltCollecManager& m, void* item)
{
    return m_datas ? m_datas->Remove(m, item) : nullptr;
}

void KyrVltBaseBigSet::Reserve(const KyrVltCollecManager& m, unsigned int n)
{
    if (m_datas != nullptr && n > m_datas->BucketCount()) m_datas->Rehash(m, n);
}

KyrVltBaseIter* KyrVltBaseBigSet::Iterator(const KyrVltCollecManager& m) const
{
    if (m_datas == nullptr || m_datas->Size() == 0) return nullptr;
    const int size = static_cast<int>(m_datas->Size());
    KyrVltBaseTuple* tuple = KyrVltBaseTuple::_Create(0, size, m);
    if (tuple == nullptr) return nullptr;
    unsigned int bucket = 0, index = 0;
    for (void* item; tuple != nullptr && (item = m_datas->NextItem(bucket, index)) != nullptr;)
        tuple = tuple->_QuickAppend(&item, size, m);
    if (tuple == nullptr) return nullptr;
    KyrVltBaseIter* iter = KyrVltBaseIter::TuplePointerIter(tuple, m);
    tuple->_DecrementCRef(m);
    return iter;
}
