// The base of every script object: a counted node that the kernel reaches as
// a KyrVltScriptNode (its key-value block, its text form) and the script
// runtime through the operations below.
//
// Nodes are made with one reference, which the maker keeps or hands to a
// value (KyrOmpAny::BoxingSteal). Reference counting cannot free the cycles
// that script objects form (an instance and its class, a class and its
// methods, a module and its classes): GarbageCollect drops a node's outgoing
// references when the environment unloads the module owning it.
#pragma once

#include "KyrOmpAny.h"
#include "KyrPlatformTypes.h"
#include "KyrVltKind.h"
#include "KyrVltSR.h"
#include "KyrVltScriptNode.h"

class KyrOmpList;
class KyrOmp_type;
class KyrOmp_class;
class KyrVltKeyValueBlock;
class KyrVltTextStream;

class KyrOmpNode : public KyrVltScriptNode
{
public:
    KyrOmpNode() noexcept = default;
    explicit KyrOmpNode(unsigned int flags) noexcept : KyrVltScriptNode(flags) {}

    // The node's kernel form into out (written). The default fails (E_FAIL).
    virtual HRESULT GetVariant(KyrVltAny& out);
    // The order of this node against other: the default orders by address, 1
    // when other lies above this, -1 below, 0 for the same object.
    virtual int NaturalOpCmp(KyrOmpNode& other);
    // Drops the outgoing references (see above); the default has none.
    virtual void GarbageCollect();
    // The script type; the default is the basic type of vlt_void. Never null.
    virtual KyrOmp_type* GetOmpType();
    // The node as a list, or null (the default).
    virtual KyrOmpList* AsList();
    // The node as a type object, or null (the default).
    virtual KyrOmp_type* AsMetaType();
    // The default writes the text form of Value and answers 1; a node whose
    // kernel form is itself answers E_NOTIMPL instead (nothing written), so
    // that the caller writes its generic form.
    HRESULT OpDump(KyrVltTextStream& stream, unsigned char flag) override;

    // GetVariant into a fresh value (void when it fails).
    KyrVltAny Value();
    // The kind of GetOmpType.
    KyrVltKind GetVltKind();
    // The environment's basic type of a kind (made on first use).
    static KyrOmp_class* basic_kind(KyrVltKind kind) noexcept;

protected:
    ~KyrOmpNode() override = default;
};

// Walks the items of a list: next gives the next item, or null at the end.
// The item stays valid until the next call or the iterator's release.
class KyrOmpIterator : public KyrVltSharable
{
public:
    KyrOmpIterator() noexcept : KyrVltSharable(kUntracked) {}
    virtual KyrOmpAny* next() = 0;

protected:
    ~KyrOmpIterator() override = default;
};
