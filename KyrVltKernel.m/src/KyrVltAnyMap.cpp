// Map values: a vlt_IUnknown of extended kind vlt_map holding a script node
// that owns a key-value block. Copies of a value share the node; a write to a
// shared node goes to a new node with a copy of the block, so the other
// values keep what they had.
#include "KyrVltAny.h"
#include "KyrVltFacetHolder.h"
#include "KyrVltKeyValueBlock.h"
#include "KyrVltScriptNode.h"

#include <cstddef>

using KyrVltMapPair = KyrVltPair<KyrVltKeyString, KyrVltAny>;
static_assert(offsetof(KyrVltKeyValue, m_value) == offsetof(KyrVltMapPair, m_value),
              "an entry starts as a key-value pair");

namespace {

// The block of the object a single vlt_IUnknown holds, or null.
KyrVltKeyValueBlock* BlockOfValue(const KyrVltAny& value) noexcept
{
    if (!value.CheckType(vlt_IUnknown)) return nullptr;
    return KyrVltScriptNode::BlockOf(static_cast<IUnknown*>(value));
}

// Puts a new node (count 1, or null) into the value as a map.
HRESULT AdoptNode(KyrVltAny& value, KyrVltScriptNode* node) noexcept
{
    if (node == nullptr) return E_OUTOFMEMORY;
    value.SetIUnknown(static_cast<IUnknown*>(node), vlt_map);
    node->Release();
    return S_OK;
}

} // namespace

HRESULT KyrVltAny::MakeEmptyMap() noexcept
{
    const HRESULT hr = AdoptNode(*this, KyrVltNewFacetHolder(nullptr));
    if (FAILED(hr)) Unset();
    return hr;
}

KyrVltAny KyrVltAny::CreateMap() noexcept
{
    KyrVltAny v;
    v.MakeEmptyMap();
    return v;
}

HRESULT KyrVltAny::MapSetValue(const KyrVltKeyString& key, const KyrVltAny& v) noexcept
{
    if (!CheckType(vlt_IUnknown) || ExtendedKindField() != vlt_map) return VLT_E_VALUE_KIND;
    IUnknown* object = Unknown();
    KyrVltScriptNode* node = KyrVltScriptNode::FromUnknown(object);
    KyrVltKeyValueBlock* kvb = KyrVltScriptNode::BlockOf(object);
    if (node == nullptr || kvb == nullptr) return VLT_E_VALUE_KIND;
    if (v.CheckType(vlt_IUnknown) && v.Unknown() == object) {
        // The map written into itself: by value it stores what it was
        // before the write, never a reference to itself (a cycle).
        KyrVltAny former;
        const HRESULT hr = former << *kvb;
        if (FAILED(hr)) return hr;
        return MapSetValue(key, former);
    }
    if (node->GetRefCount() < 2 || node->IsSharedIdentity()) return kvb->SetValue(key, v);
    // v may live in the block being left: keep it while the node changes.
    const KyrVltAny keep(v);
    KyrVltScriptNode* copy = KyrVltNewFacetHolder(kvb);
    KyrVltKeyValueBlock* nkvb = copy != nullptr ? copy->AsFacetHolder() : nullptr;
    if (nkvb == nullptr) {
        if (copy != nullptr) copy->Release();
        return E_OUTOFMEMORY;
    }
    AdoptNode(*this, copy);
    return nkvb->SetValue(key, keep);
}

HRESULT KyrVltAny::MapGetValue(const KyrVltKeyString& key, KyrVltAny& out) const noexcept
{
    const KyrVltKeyValueBlock* kvb = BlockOfValue(*this);
    if (kvb == nullptr) return VLT_E_VALUE_KIND;
    return kvb->GetValue(key, out);
}

KyrVltAny KyrVltAny::MapGetValue(const KyrVltKeyString& key) const noexcept
{
    KyrVltAny out;
    MapGetValue(key, out);
    return out;
}

int KyrVltAny::MapSize() const noexcept
{
    const KyrVltKeyValueBlock* kvb = BlockOfValue(*this);
    return kvb != nullptr ? kvb->Size() : 0;
}

KyrVltIter<const KyrVltPair<KyrVltKeyString, KyrVltAny>> KyrVltAny::MapItems() const noexcept
{
    const KyrVltKeyValueBlock* kvb = BlockOfValue(*this);
    if (kvb == nullptr) return KyrVltIter<const KyrVltPair<KyrVltKeyString, KyrVltAny>>();
    // An entry starts with its key and value, laid out as the pair.
    KyrVltIter<const KyrVltKeyValue> it = kvb->ConstIterator();
    return KyrVltIter<const KyrVltPair<KyrVltKeyString, KyrVltAny>>(it.PrivateStrip());
}

HRESULT operator<<(KyrVltAny& value, const KyrVltKeyValueBlock& block) noexcept
{
    // The block may belong to the map the value holds now.
    const KyrVltKeyValueBlock keep(block);
    const HRESULT hr = value.MakeEmptyMap();
    if (FAILED(hr)) return hr;
    KyrVltKeyValueBlock* kvb = BlockOfValue(value);
    if (kvb == nullptr) return E_UNEXPECTED;
    *kvb = keep;
    return S_OK;
}

HRESULT operator>>(const KyrVltAny& value, KyrVltKeyValueBlock& block) noexcept
{
    const KyrVltKeyValueBlock* kvb = BlockOfValue(value);
    if (kvb == nullptr) {
        block.RemoveAll();
        return E_FAIL;
    }
    block = *kvb;
    return S_OK;
}
