// A byte blob of scripts: a node holding an octet list (or a one-item
// vlt_any list for a single byte), of the basic type of vlt_binary, held in
// values under vlt_binary.
#pragma once

#include "KyrOmpNode.h"

class KyrOmpBinaryNode : public KyrOmpNode
{
public:
    // A new node holding a copy of bytes; one reference; null when memory is short.
    static KyrOmpBinaryNode* Create(const KyrVltAny& bytes) noexcept;

    // out = a copy of the bytes; S_OK.
    HRESULT GetVariant(KyrVltAny& out) override;
    // Against other's Value (a vlt_int first coerced to an octet), by
    // KyrVltAny::Compare.
    int NaturalOpCmp(KyrOmpNode& other) override;
    // The basic type of vlt_binary.
    KyrOmp_type* GetOmpType() override;
    // The bytes' text form; 1.
    HRESULT OpDump(KyrVltTextStream& stream, unsigned char flag) override;

    const KyrVltAny& Bytes() const noexcept { return m_bytes; }

protected:
    explicit KyrOmpBinaryNode(const KyrVltAny& bytes) noexcept : m_bytes(bytes) {}
    ~KyrOmpBinaryNode() override = default;

private:
    KyrVltAny m_bytes;
};
