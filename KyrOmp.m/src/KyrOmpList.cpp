// Script lists.
#include "KyrOmpList.h"

#include "KyrOmpBinaryNode.h"
#include "KyrOmpClass.h"
#include "KyrOmpEnv.h"
#include "KyrOmpInternal.h"
#include "KyrVltAssert.h"
#include "KyrVltTextStream.h"

// Keeps script values in an array whose positions start at 1 and answers the list operations of
// scripts on it. Element storage is managed through ItemManager, which has to be passed to each
// call that copies, changes or frees the items. Iterators work on their own snapshot, and
// comparison, conversion and dumping recurse into the items under a depth guard, so that a list
// holding itself still comes to an end.
[[maybe_unused]] static const char VLT_SOURCE_NAME[] = "KyrOmp.m/src/KyrOmpList";

namespace {

const KyrVltCollecManager& ItemManager()
{
    return KyrVltDefaultCollecManager<KyrOmpAny>::manager();
}

const KyrOmpAny* ItemAt(const KyrVltBaseArray& items, int i)
{
    return static_cast<const KyrOmpAny*>(items.GetR(i));
}

// Walks a snapshot of the items: the iterator shares the list's storage,
// which the list copies before its next write.
class ArrayIterator final : public KyrOmpIterator
{
public:
    explicit ArrayIterator(const KyrVltBaseArray& items) { m_items.Copy(items, &ItemManager); }
    KyrOmpAny* next() override
    {
        if (m_next > m_items.Size()) return nullptr;
        // The pointer leads into the snapshot, so it must not be used after the iterator is gone.
        return const_cast<KyrOmpAny*>(ItemAt(m_items, m_next++));
    }

protected:
    ~ArrayIterator() override { m_items.Die(&ItemManager); }

private:
    KyrVltBaseArray m_items;
    int m_next = 1;
};

} // namespace

KyrOmpList* KyrOmpList::AsList()
{
    return this;
}

KyrOmpArrayList* KyrOmpArrayList::Create() noexcept
{
    return new KyrOmpArrayList();
}

KyrOmpArrayList::~KyrOmpArrayList()
{
    m_items.Die(&ItemManager);
}

HRESULT KyrOmpArrayList::OpAppend(const KyrOmpAny& item, int)
{
    // The item may live in this list: keep it while the storage grows.
    const KyrOmpAny keep(item);
    m_items.Append(&keep, &ItemManager);
    return S_OK;
}

HRESULT KyrOmpArrayList::OpGetItem(const KyrOmpAny& key, KyrOmpAny& out)
{
    const int i = key.GetInteger();
    // With three items, 1 to 3 are valid, while 0, 4 and negative positions are out of bounds;
    // nothing counts from the end.
    if (i < 1 || i > m_items.Size()) return VLT_E_OUT_OF_BOUND;
    out = *ItemAt(m_items, i);
    return S_OK;
}

HRESULT KyrOmpArrayList::OpSetItem(const KyrOmpAny& key, const KyrOmpAny& value)
{
    const int i = key.GetInteger();
    if (i < 1 || i > m_items.Size()) return VLT_E_OUT_OF_BOUND;
    // The value may be an item of this very list, so it is kept while its slot is replaced.
    const KyrOmpAny keep(value);
    m_items.Set(i, &keep, &ItemManager);
    return S_OK;
}

int KyrOmpArrayList::OpGetSize()
{
    return m_items.Size();
}

KyrOmpAny KyrOmpArrayList::OpFind(const KyrOmpAny& value, const KyrOmpAny& start)
{
    // A start below 1 counts as 1. Searching 5 in [5, 7, 5] from 2 gives 3; a result of 0 means
    // not found, as no item has that position.
    const int first = start.GetInteger() > 1 ? start.GetInteger() : 1;
    for (int i = first; i <= m_items.Size(); ++i) {
        if (ItemAt(m_items, i)->NaturalOpCmp(value) == 0) return KyrOmpAny(i);
    }
    return KyrOmpAny(0);
}

KyrVltSR<KyrOmpIterator> KyrOmpArrayList::OpIterator()
{
    return KyrVltSR<KyrOmpIterator>(new ArrayIterator(m_items), vlt_steal);
}

void KyrOmpArrayList::GarbageCollect()
{
    // Letting go of the items breaks cycles through lists that hold themselves.
    m_items.RemoveAll(false, &ItemManager);
}

KyrOmp_type* KyrOmpArrayList::GetOmpType()
{
    KyrOmp_type* list = KyrOmpEnv::env().List();
    return list != nullptr ? list : basic_kind(vlt_instance);
}

HRESULT KyrOmpArrayList::GetVariant(KyrVltAny& out)
{
    KyrOmpDepthGuard guard;
    KyrVltAny list = KyrVltAny::CreateList(vlt_any);
    if (guard.Deep()) {
        // Past the depth limit the result is an empty list with E_FAIL, which the enclosing level
        // turns into an unset item.
        out = list;
        return E_FAIL;
    }
    HRESULT hr = S_OK;
    const int n = m_items.Size();
    list.Resize(n, vlt_any);
    for (int i = 1; i <= n; ++i) {
        KyrVltAny item;
        if (FAILED(ItemAt(m_items, i)->GetVariant(item))) {
            // A failed item is left unset in its place so that the others keep their positions.
            // The caller then gets a list of full length together with E_FAIL.
            item.Unset();
            hr = E_FAIL;
        }
        list.Set(i, item);
    }
    out = list;
    return hr;
}

int KyrOmpArrayList::NaturalOpCmp(KyrOmpNode& other)
{
    KyrOmpList* otherList = other.AsList();
    if (otherList == nullptr) {
        // A binary node knows how to compare itself with a list, so it is asked and the sign is
        // turned round. Any other node that is no list sorts before this one.
        if (KyrOmpBinaryNode* binary = dynamic_cast<KyrOmpBinaryNode*>(&other))
            return -binary->NaturalOpCmp(*this);
        return 1;
    }
    if (otherList == this) return 0;
    KyrOmpDepthGuard guard;
    // Lists nested past the limit (a list holding itself) compare by identity.
    if (guard.Deep()) return KyrOmpNode::NaturalOpCmp(other);
    KyrVltSR<KyrOmpIterator> mine = OpIterator();
    KyrVltSR<KyrOmpIterator> theirs = otherList->OpIterator();
    for (;;) {
        const KyrOmpAny* a = mine.Get() != nullptr ? mine->next() : nullptr;
        const KyrOmpAny* b = theirs.Get() != nullptr ? theirs->next() : nullptr;
        // Items are compared in order and the first difference decides: [1, 2] is below [1, 3],
        // and a list that runs out first, as [1, 2] against [1, 2, 0], is the lower one.
        if (a == nullptr) return b != nullptr ? -1 : 0;
        if (b == nullptr) return 1;
        const int c = a->NaturalOpCmp(*b);
        if (c != 0) return c;
    }
}

HRESULT KyrOmpArrayList::OpDump(KyrVltTextStream& stream, unsigned char)
{
    KyrOmpDepthGuard guard;
    if (guard.Deep()) {
        stream << "[...]";
        return S_OK;
    }
    stream << "[";
    const int n = m_items.Size();
    for (int i = 1; i <= n; ++i) {
        if (i > 1) stream << ", ";
        stream << static_cast<const KyrVltAny&>(*ItemAt(m_items, i));
    }
    stream << "]";
    return S_OK;
}
