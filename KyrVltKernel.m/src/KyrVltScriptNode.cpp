// The kernel side of script objects: the node interface, and the text hook
// of the script object kinds.
#include "KyrVltScriptNode.h"

#include "KyrVltAny.h"

#include <atomic>

// {B0415202-35D4-419A-A21E-70747CAC7919}
const IID IID_KyrVltScriptNode = {
    0xB0415202, 0x35D4, 0x419A, {0xA2, 0x1E, 0x70, 0x74, 0x7C, 0xAC, 0x79, 0x19}};

namespace {

HRESULT DefaultDump(KyrVltTextStream& stream, IUnknown* object, KyrVltKind, unsigned char flag)
{
    KyrVltScriptNode* node = KyrVltScriptNode::FromUnknown(object);
    return node != nullptr ? node->OpDump(stream, flag) : E_NOINTERFACE;
}

constinit std::atomic<KyrVltScriptDumpHook> g_dumpHook{&DefaultDump};

} // namespace

HRESULT KyrVltScriptNode::QueryInterface(const IID& iid, void** out)
{
    if (out != nullptr && iid == IID_KyrVltScriptNode) {
        if (AsFacetHolder() != nullptr) {
            *out = static_cast<IUnknown*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    return KyrVltSharable::QueryInterface(iid, out);
}

KyrVltKeyValueBlock* KyrVltScriptNode::AsFacetHolder()
{
    return nullptr;
}

bool KyrVltScriptNode::IsSharedIdentity() const
{
    return false;
}

HRESULT KyrVltScriptNode::OpDump(KyrVltTextStream&, unsigned char)
{
    return E_NOTIMPL;
}

KyrVltScriptNode* KyrVltScriptNode::FromUnknown(IUnknown* p) noexcept
{
    return dynamic_cast<KyrVltScriptNode*>(p);
}

KyrVltKeyValueBlock* KyrVltScriptNode::BlockOf(IUnknown* p) noexcept
{
    if (p == nullptr) return nullptr;
    void* node = nullptr;
    // The query adds no reference: nothing to release.
    if (FAILED(p->QueryInterface(IID_KyrVltScriptNode, &node)) || node == nullptr) return nullptr;
    return static_cast<KyrVltScriptNode*>(static_cast<IUnknown*>(node))->AsFacetHolder();
}

KyrVltScriptDumpHook KyrVltSetScriptDumpHook(KyrVltScriptDumpHook hook) noexcept
{
    return g_dumpHook.exchange(hook != nullptr ? hook : &DefaultDump, std::memory_order_acq_rel);
}

HRESULT KyrVltDumpScriptObject(KyrVltTextStream& stream, const KyrVltAny& value, KyrVltKind kind,
                               unsigned char flag) noexcept
{
    // Checked before any call: a foreign object or a null pointer under a
    // script kind is never taken for a node.
    if (!value.CheckType(vlt_IUnknown) || value.ExtendedKindField() != kind) return E_INVALIDARG;
    IUnknown* object = value.GetIUnknown(kind);
    if (object == nullptr) return E_POINTER;
    return g_dumpHook.load(std::memory_order_acquire)(stream, object, kind, flag);
}
