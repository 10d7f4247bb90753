// Maps and facet bags of scripts, and the block access of values.
#include "KyrOmpFacetHolder.h"

#include "KyrOmpClass.h"
#include "KyrOmpEnv.h"
#include "KyrOmpValue.h"
#include "KyrVltAssert.h"
#include "KyrVltFacetHolder.h"
#include "KyrVltTextStream.h"

// Backs script maps with a key-value block and gives attribute access to the block of whatever
// node a value holds. Item calls work on the holder's own m_block, while OpGetAttr and OpSetAttr
// take their object from the KyrOmpValue passed in. Both find the block through BlockOf, which
// gives null for a value that holds no object. Attribute writes change the block in place;
// AsValueBlockForWrite is the path that first makes a private copy of a shared node.
static const char VLT_SOURCE_NAME[] = "KyrOmp.m/src/KyrOmpFacetHolder";

namespace {

class EmptyIterator final : public KyrOmpIterator
{
public:
    // The end is reported at the first call, so a loop over a map makes no pass even when
    // OpGetSize is above zero.
    KyrOmpAny* next() override { return nullptr; }

protected:
    ~EmptyIterator() override = default;
};

// The block of the object a single vlt_IUnknown holds (any object answering
// the node interface), or null.
KyrVltKeyValueBlock* BlockOf(const KyrVltAny& value) noexcept
{
    if (!value.CheckType(vlt_IUnknown)) return nullptr;
    return KyrVltScriptNode::BlockOf(static_cast<IUnknown*>(value));
}

} // namespace

KyrOmpFacetHolder* KyrOmpFacetHolder::Create() noexcept
{
    return new KyrOmpFacetHolder();
}

KyrOmpFacetHolder* KyrOmpFacetHolder::Create(const KyrVltKeyValueBlock& source) noexcept
{
    return new KyrOmpFacetHolder(source);
}

KyrOmpFacetHolder::~KyrOmpFacetHolder() = default;

HRESULT KyrOmpFacetHolder::GetVariant(KyrVltAny& out)
{
    out.SetIUnknown(static_cast<IUnknown*>(this), vlt_map);
    return S_OK;
}

KyrOmp_type* KyrOmpFacetHolder::GetOmpType()
{
    KyrOmp_type* set = KyrOmpEnv::env().Set();
    return set != nullptr ? set : basic_kind(vlt_map);
}

KyrVltKeyValueBlock* KyrOmpFacetHolder::AsFacetHolder()
{
    return &m_block;
}

HRESULT KyrOmpFacetHolder::OpDump(KyrVltTextStream& stream, unsigned char)
{
    stream << m_block;
    return S_OK;
}

void KyrOmpFacetHolder::GarbageCollect()
{
    // Dropping the entries lets go of what they hold, which breaks a cycle such as a map stored in
    // itself.
    m_block.RemoveAll();
}

HRESULT KyrOmpFacetHolder::OpGetItem(const KyrOmpAny& key, KyrOmpAny& out)
{
    KyrVltAny value;
    // Whatever the block's own failure code is, the caller sees VLT_E_KEY_NOT_FOUND, and out keeps
    // its old content.
    if (FAILED(m_block.GetValue(key.GetIdentifier(), value))) return VLT_E_KEY_NOT_FOUND;
    out = value;
    return S_OK;
}

HRESULT KyrOmpFacetHolder::OpSetItem(const KyrOmpAny& key, const KyrOmpAny& value)
{
    // The value may live in this block: keep it while the block changes.
    const KyrVltAny keep(value);
    return m_block.SetValue(key.GetIdentifier(), keep);
}

int KyrOmpFacetHolder::OpGetSize()
{
    return m_block.Size();
}

KyrOmpAny KyrOmpFacetHolder::OpFind(const KyrOmpAny&, const KyrOmpAny&)
{
    return KyrOmpAny(0);
}

KyrVltSR<KyrOmpIterator> KyrOmpFacetHolder::OpIterator()
{
    return KyrVltSR<KyrOmpIterator>(new EmptyIterator(), vlt_steal);
}

HRESULT KyrOmpFacetHolder::OpAppend(const KyrOmpAny&, int)
{
    return S_OK;
}

HRESULT KyrOmpFacetHolder::OpGetAttr(KyrOmpValue& value)
{
    const KyrVltKeyValueBlock* block = KyrOmp::AsValueBlockForRead(value.m_object);
    if (block == nullptr) return VLT_E_VALUE_KIND;
    KyrOmpAny read;
    block->GetValue(value.m_attribute, read);
    // The result of the read above is not looked at, so AdjustSubscript alone decides what a
    // missing name returns.
    return value.AdjustSubscript(&read);
}

HRESULT KyrOmpFacetHolder::OpSetAttr(KyrOmpValue& value)
{
    // Scripts write maps in place: every value holding the map sees the
    // write, as an item write does.
    KyrVltKeyValueBlock* block = BlockOf(value.m_object);
    if (!value.HasIndex()) {
        // Append without an index is refused before the block is even considered.
        if (value.m_mode == KyrOmpValue::kModeAppend) return VLT_E_INVALID_OPERATION;
        if (block == nullptr) return VLT_E_VALUE_KIND;
        const KyrVltAny keep(value.m_value);
        return block->SetValue(value.m_attribute, keep);
    }
    if (block == nullptr) return VLT_E_VALUE_KIND;
    KyrOmpAny entry;
    if (FAILED(block->GetValue(value.m_attribute, entry))) return VLT_E_KEY_NOT_FOUND;
    // With an index the attribute must already hold a list. The item is replaced inside that list
    // node, so the block itself is not written and other holders of the list see the change.
    KyrOmpList* list = entry.AsList();
    if (list == nullptr) return VLT_E_NOT_A_LIST;
    return list->OpSetItem(value.m_index, value.m_value);
}

const KyrVltKeyValueBlock* KyrOmp::AsValueBlockForRead(const KyrVltAny& value) noexcept
{
    return BlockOf(value);
}

KyrVltKeyValueBlock* KyrOmp::AsValueBlockForWrite(KyrVltAny& value) noexcept
{
    if (!value.CheckType(vlt_IUnknown)) return nullptr;
    IUnknown* object = static_cast<IUnknown*>(value);
    KyrVltScriptNode* node = KyrVltScriptNode::FromUnknown(object);
    KyrVltKeyValueBlock* kvb = KyrVltScriptNode::BlockOf(object);
    if (node == nullptr || kvb == nullptr) return nullptr;
    // A count below 2 means the value is the only holder, so writing in place disturbs nobody.
    // Nodes with a shared identity, such as metadata, are written in place whatever their count,
    // because all holders are meant to see one object.
    if (node->GetRefCount() < 2 || node->IsSharedIdentity()) return kvb;
    KyrVltScriptNode* copy = KyrVltNewFacetHolder(kvb);
    if (copy == nullptr) return nullptr;
    KyrVltKeyValueBlock* nkvb = copy->AsFacetHolder();
    if (!VLTASSERT_T(nkvb != nullptr, "nkvb")) {
        copy->Release();
        return nullptr;
    }
    value.SetIUnknown(static_cast<IUnknown*>(copy), vlt_map);
    // The value now holds its own reference, so this drops the one from creation. The returned
    // block lives only as long as the value keeps the copy.
    copy->Release();
    return nkvb;
}
