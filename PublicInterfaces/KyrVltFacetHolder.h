// The kernel's map object: a script node that owns a key-value block. A
// vlt_map value holds one; copies of the value share it until one of them
// writes (the writer then gets a new holder with a copy of the block).
//
// The script library makes its own map objects; it installs a factory so that
// maps made by the kernel are script maps too.
#pragma once

#include "KyrVltKeyValueBlock.h"
#include "KyrVltScriptNode.h"

class KyrVltFacetHolder : public KyrVltScriptNode
{
public:
    // A new holder with an empty block, or with a copy of source; count 1.
    // Null when memory is short.
    static KyrVltFacetHolder* Create() noexcept;
    static KyrVltFacetHolder* Create(const KyrVltKeyValueBlock& source) noexcept;

    KyrVltKeyValueBlock* AsFacetHolder() override;
    // Writes the block's text form.
    HRESULT OpDump(KyrVltTextStream& stream, unsigned char flag) override;

    const KyrVltKeyValueBlock* Block() const noexcept { return &m_block; }

protected:
    KyrVltFacetHolder() noexcept = default;
    // Shares the source's content (copied on the first write).
    explicit KyrVltFacetHolder(const KyrVltKeyValueBlock& source) noexcept : m_block(source) {}
    ~KyrVltFacetHolder() override;

private:
    KyrVltKeyValueBlock m_block;
};

// Makes the node behind a new map value: an empty block, or a copy of source
// when it is not null; count 1, null when memory is short.
typedef KyrVltScriptNode* (*KyrVltFacetHolderFactory)(const KyrVltKeyValueBlock* source);
// Installs the factory (null: the kernel's holder) and returns the previous one.
KyrVltFacetHolderFactory KyrVltSetFacetHolderFactory(KyrVltFacetHolderFactory factory) noexcept;
// A new map node through the installed factory.
KyrVltScriptNode* KyrVltNewFacetHolder(const KyrVltKeyValueBlock* source) noexcept;
