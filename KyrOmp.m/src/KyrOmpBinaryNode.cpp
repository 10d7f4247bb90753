// Byte blobs of scripts.
#include "KyrOmpBinaryNode.h"

#include "KyrOmpClass.h"
#include "KyrVltTextStream.h"

// Wraps a value's bytes as a script node that can be read back, compared in order with other nodes
// and dumped.
KyrOmpBinaryNode* KyrOmpBinaryNode::Create(const KyrVltAny& bytes) noexcept
{
    return new KyrOmpBinaryNode(bytes);
}

HRESULT KyrOmpBinaryNode::GetVariant(KyrVltAny& out)
{
    out = m_bytes;
    return S_OK;
}

int KyrOmpBinaryNode::NaturalOpCmp(KyrOmpNode& other)
{
    KyrVltAny value = other.Value();
    // An integer operand is turned into an octet first, so it compares as a byte.
    if (value.Kind() == vlt_int) value.Coerce(vlt_octet, KyrVltCoerceKeepAnyList);
    return KyrVltAny::Compare(m_bytes, value);
}

KyrOmp_type* KyrOmpBinaryNode::GetOmpType()
{
    return basic_kind(vlt_binary);
}

HRESULT KyrOmpBinaryNode::OpDump(KyrVltTextStream& stream, unsigned char)
{
    stream << m_bytes;
    return 1;
}
