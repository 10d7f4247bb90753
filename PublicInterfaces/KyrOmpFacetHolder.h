// Maps and facet bags of scripts: a node owning a key-value block, of the
// built-in class "Set", held in values under vlt_map. Once the script
// environment exists, every map the kernel makes (MakeEmptyMap, JSON, the
// binary stream) is one of these.
//
// Copy on write and in place: kernel writes through a value (MapSetValue,
// AsValueBlockForWrite) split a shared map, so other values keep what they
// had; script writes (attributes, items) change the map in place, so every
// value holding it sees them.
#pragma once

#include "KyrOmpList.h"
#include "KyrVltKeyValueBlock.h"

class KyrOmpValue;

class KyrOmpFacetHolder : public KyrOmpList
{
public:
    // A new holder, empty or sharing the content of source (copied at its
    // first write); one reference; null when memory is short.
    static KyrOmpFacetHolder* Create() noexcept;
    static KyrOmpFacetHolder* Create(const KyrVltKeyValueBlock& source) noexcept;

    // This node under vlt_map; S_OK.
    HRESULT GetVariant(KyrVltAny& out) override;
    // The built-in class "Set".
    KyrOmp_type* GetOmpType() override;
    KyrVltKeyValueBlock* AsFacetHolder() override;
    // The block's text form; S_OK.
    HRESULT OpDump(KyrVltTextStream& stream, unsigned char flag) override;
    // Empties the block.
    void GarbageCollect() override;

    // Entries by key.GetIdentifier(): a missing one gives VLT_E_KEY_NOT_FOUND.
    HRESULT OpGetItem(const KyrOmpAny& key, KyrOmpAny& out) override;
    HRESULT OpSetItem(const KyrOmpAny& key, const KyrOmpAny& value) override;
    int OpGetSize() override;
    // Maps are not searched, walked or appended to: the vlt_int 0, an
    // iterator that yields nothing, nothing done.
    KyrOmpAny OpFind(const KyrOmpAny& value, const KyrOmpAny& start) override;
    KyrVltSR<KyrOmpIterator> OpIterator() override;
    HRESULT OpAppend(const KyrOmpAny& item, int flags) override;

    // The attribute operations of the vlt_map operator table. Reading: the
    // entry named by the attribute (void when absent), then the subscript
    // (KyrOmpValue::AdjustSubscript); VLT_E_VALUE_KIND when the object has no
    // block. Writing without an index stores in place (mode 2 gives
    // VLT_E_INVALID_OPERATION); with an index the entry must be a list
    // (VLT_E_KEY_NOT_FOUND when absent, VLT_E_NOT_A_LIST otherwise), whose
    // OpSetItem result is returned.
    static HRESULT OpGetAttr(KyrOmpValue& value);
    static HRESULT OpSetAttr(KyrOmpValue& value);

protected:
    KyrOmpFacetHolder() noexcept = default;
    explicit KyrOmpFacetHolder(const KyrVltKeyValueBlock& source) noexcept : m_block(source) {}
    ~KyrOmpFacetHolder() override;

    KyrVltKeyValueBlock m_block;
};

namespace KyrOmp {
// The key-value block of the value's object (any object answering the node
// interface), or null.
const KyrVltKeyValueBlock* AsValueBlockForRead(const KyrVltAny& value) noexcept;
// A block that may be written without changing what other values see: the
// object's own block when the value holds the only reference or the object
// is written in place while shared (metadata), else the block of a new map
// holding a copy, which the value then holds (vlt_map). Null when the value
// has no block or memory is short (the value unchanged).
KyrVltKeyValueBlock* AsValueBlockForWrite(KyrVltAny& value) noexcept;
} // namespace KyrOmp
