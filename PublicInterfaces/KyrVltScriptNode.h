// The kernel side of script objects. Every object behind a map, class,
// instance or module value is a KyrVltScriptNode: the kernel reaches its
// key-value block, asks whether it may be written while shared, and has it
// write itself, without knowing the script library. The script library's
// node classes derive from it and override what they need.
#pragma once

#include "KyrPlatformTypes.h"
#include "KyrVltKind.h"
#include "KyrVltSharable.h"

class KyrVltAny;
class KyrVltKeyValueBlock;
class KyrVltTextStream;

// The node interface {B0415202-35D4-419A-A21E-70747CAC7919}: answered only by
// nodes that own a key-value block, with the node itself and no reference
// added (so a caller never releases what the query gives).
extern const IID IID_KyrVltScriptNode;

class KyrVltScriptNode : public KyrVltSharable
{
public:
    KyrVltScriptNode() noexcept = default;
    explicit KyrVltScriptNode(unsigned int flags) noexcept : KyrVltSharable(flags) {}
    explicit KyrVltScriptNode(const KyrMetaClass* meta) noexcept : KyrVltSharable(meta) {}

    // The node interface when AsFacetHolder is not null (see above); any other
    // identifier as KyrVltSharable.
    HRESULT QueryInterface(const IID& iid, void** out) override;

    // The node's key-value block, or null (the default).
    virtual KyrVltKeyValueBlock* AsFacetHolder();
    // True for nodes whose block is written in place even while shared
    // (metadata objects); false by default.
    virtual bool IsSharedIdentity() const;
    // Writes the node to the stream. The default writes nothing and answers
    // E_NOTIMPL.
    virtual HRESULT OpDump(KyrVltTextStream& stream, unsigned char flag);

    // The node behind an interface pointer, or null for an object that is no
    // node. No reference added.
    static KyrVltScriptNode* FromUnknown(IUnknown* p) noexcept;
    // The key-value block of the object behind p when it answers the node
    // interface, else null.
    static KyrVltKeyValueBlock* BlockOf(IUnknown* p) noexcept;
};

// Writes the script object behind a value of one of the script object kinds.
// object is never null and the value was checked (a single vlt_IUnknown of
// extended kind `kind`). The default asks a KyrVltScriptNode to OpDump itself
// and answers E_NOINTERFACE, writing nothing, for any other object.
typedef HRESULT (*KyrVltScriptDumpHook)(KyrVltTextStream& stream, IUnknown* object, KyrVltKind kind,
                                        unsigned char flag);
// Installs the hook (null: the default) and returns the previous one.
KyrVltScriptDumpHook KyrVltSetScriptDumpHook(KyrVltScriptDumpHook hook) noexcept;

// The text hook of the kinds vlt_map, vlt_class, vlt_instance and vlt_module:
// E_INVALIDARG for a value that is not a single vlt_IUnknown of extended kind
// `kind`, E_POINTER for a null pointer (nothing written either way), else the
// dump hook's result.
HRESULT KyrVltDumpScriptObject(KyrVltTextStream& stream, const KyrVltAny& value, KyrVltKind kind,
                               unsigned char flag) noexcept;
