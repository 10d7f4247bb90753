// The base of script objects and its default operations.
#include "KyrOmpNode.h"

#include "KyrOmpClass.h"
#include "KyrOmpEnv.h"
#include "KyrOmpInternal.h"
#include "KyrVltAssert.h"
#include "KyrVltTextStream.h"

// Gives script objects their defaults: kind void, no list or type view, nothing to collect. OpDump
// prints what Value returns and Value asks GetVariant, so a type that overrides GetVariant alone
// gains both.
static const char VLT_SOURCE_NAME[] = "KyrOmp.m/src/KyrOmpNode";

// Counted per thread, so nesting on one thread does not use up the depth of another.
thread_local int KyrOmpDepthGuard::s_depth = 0;

HRESULT KyrOmpNode::GetVariant(KyrVltAny&)
{
    return E_FAIL;
}

// Orders by address, so two nodes are equal only when they are the same object.
int KyrOmpNode::NaturalOpCmp(KyrOmpNode& other)
{
    const KyrOmpNode* a = this;
    const KyrOmpNode* b = &other;
    return b > a ? 1 : b < a ? -1 : 0;
}

void KyrOmpNode::GarbageCollect() {}

KyrOmp_type* KyrOmpNode::GetOmpType()
{
    return basic_kind(vlt_void);
}

KyrOmpList* KyrOmpNode::AsList()
{
    return nullptr;
}

KyrOmp_type* KyrOmpNode::AsMetaType()
{
    return nullptr;
}

HRESULT KyrOmpNode::OpDump(KyrVltTextStream& stream, unsigned char)
{
    const KyrVltAny value = Value();
    // A node whose kernel form is itself would come back here.
    if (value.CheckType(vlt_IUnknown) && static_cast<IUnknown*>(value) == static_cast<IUnknown*>(this))
        return E_NOTIMPL;
    stream << value;
    // A success code, yet not equal to S_OK.
    return 1;
}

KyrVltAny KyrOmpNode::Value()
{
    KyrVltAny out;
    // Whatever a failing GetVariant left behind is dropped.
    if (FAILED(GetVariant(out))) out.Unset();
    return out;
}

KyrVltKind KyrOmpNode::GetVltKind()
{
    return GetOmpType()->GetVltKind();
}

KyrOmp_class* KyrOmpNode::basic_kind(KyrVltKind kind) noexcept
{
    KyrOmp_class* type = KyrOmpEnv::env().basic_kind(kind);
    VLTASSERT_T(type != nullptr, "type");
    return type;
}
