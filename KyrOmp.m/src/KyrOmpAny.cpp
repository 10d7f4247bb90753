// Script values: reading them as objects, truth, coercion, order and boxing.
#include "KyrOmpAny.h"

#include "KyrOmpClass.h"
#include "KyrOmpEnv.h"
#include "KyrOmpFacetHolder.h"
#include "KyrOmpInternal.h"
#include "KyrOmpList.h"
#include "KyrOmpMetaData.h"
#include "KyrOmpMethodEntry.h"
#include "KyrOmpNode.h"
#include "KyrOmpOperators.h"
#include "KyrOmpRTEContext.h"
#include "KyrVltAssert.h"

#include <cstdlib>

// Gives script values their object view, truth, coercion, ordering and boxing. Most questions
// first try AsNode, which finds the script object a value holds; a value without one is answered
// from its extended kind. Behaviour that varies by kind goes through the operator table chosen by
// GetOperators, whose slow path is here. IsTrue and GetIdentifier skip the general coercion only
// while the table still holds the built-in function, so a replaced coercion keeps its effect.
static const char VLT_SOURCE_NAME[] = "KyrOmp.m/src/KyrOmpAny";

// Slots are indexed by the kind itself, hence the + 1 for the last one. They start null, and
// GetIdentifier takes the slow route on a null slot.
std::atomic<const KyrOmpOperators*> KyrOmpDetail::g_tables[vlt_LASTKIND + 1] = {};
std::atomic<bool> KyrOmpDetail::g_plainIntOrder{true};

#ifndef KYROMP_FAST_PATHS_DEFAULT
#define KYROMP_FAST_PATHS_DEFAULT 1
#endif

namespace {
// Only the exact text "0" turns the fast paths off: "00" or "false" leaves them on. An unset or
// empty variable falls back to the build's default.
bool FastPathsAtStart() noexcept
{
    const char* text = std::getenv("KYROMP_FAST_PATHS");
    if (text != nullptr && text[0] != '\0') return !(text[0] == '0' && text[1] == '\0');
    return KYROMP_FAST_PATHS_DEFAULT != 0;
}
} // namespace

std::atomic<bool> KyrOmpDetail::g_fastPaths{FastPathsAtStart()};

// Returns the previous setting, so a caller can put it back afterwards.
bool KyrOmpSetFastPaths(bool on) noexcept
{
    return KyrOmpDetail::g_fastPaths.exchange(on);
}

template <> const KyrVltCollecManager& KyrVltDefaultCollecManager<KyrOmpAny>::manager()
{
    // The value adds no data: its items are those of KyrVltAny.
    return KyrVltDefaultCollecManager<KyrVltAny>::manager();
}

namespace {

// The extended kinds under which a value may hold a node.
constexpr bool IsNodeKind(int kind) noexcept
{
    switch (kind) {
    case vlt_binary:
    case vlt_exception:
    case vlt_map:
    case vlt_class:
    case vlt_instance:
    case vlt_module:
    case vlt_def:
        return true;
    default:
        return false;
    }
}

} // namespace

KyrOmpAny::KyrOmpAny(const KyrOmpNode* node, KyrVltKind kind) noexcept
{
    SetIUnknown(static_cast<const IUnknown*>(node), kind);
}

// Two cheap tests come before the cast: the value must physically hold an interface pointer, and
// its extended kind must be one that nodes use.
KyrOmpNode* KyrOmpAny::AsNode() const noexcept
{
    if (!CheckType(vlt_IUnknown) || !IsNodeKind(ExtendedKindField())) return nullptr;
    // A host may hold any object under these kinds: only script nodes count.
    return KyrOmpDetail::FastCast<KyrOmpNode>(static_cast<IUnknown*>(*this));
}

KyrOmpList* KyrOmpAny::AsList() const noexcept
{
    KyrOmpNode* node = AsNode();
    return node != nullptr ? node->AsList() : nullptr;
}

KyrOmp_type* KyrOmpAny::AsMetaType() const noexcept
{
    KyrOmpNode* node = AsNode();
    return node != nullptr ? node->AsMetaType() : nullptr;
}

KyrOmpMethodEntry* KyrOmpAny::AsDef() const noexcept
{
    if (ExtendedKindField() != vlt_def) return nullptr;
    return KyrOmpDetail::FastCast<KyrOmpMethodEntry>(AsNode());
}

// When the table has a locate hook, its answer is final: a null from it does not fall back to the
// type's methods.
const KyrOmpMethodEntry* KyrOmpAny::LocateMethod(const KyrVltKeyString& name) const noexcept
{
    const KyrOmpAttributeOperations* ops = GetOperators()->m_attributes;
    if (ops != nullptr && ops->m_locateMethod != nullptr) return ops->m_locateMethod(*this, name);
    KyrOmp_type* type = GetOmpType();
    return type != nullptr ? type->InstanceLocateMethod(name) : nullptr;
}

HRESULT KyrOmpAny::AddOSMLMethod(KyrOmpMethodEntry& entry) const noexcept
{
    const KyrOmpAttributeOperations* ops = GetOperators()->m_attributes;
    if (ops == nullptr || ops->m_addMethod == nullptr) return VLT_E_INVALID_OPERATION;
    return ops->m_addMethod(*this, entry);
}

KyrOmp_metadata* KyrOmpAny::AsMetaData() const noexcept
{
    if (ExtendedKindField() != vlt_map) return nullptr;
    KyrOmpNode* node = AsNode();
    if (node == nullptr) return nullptr;
    KyrOmp_class* metaData = KyrOmpEnv::env().MetaData();
    // The type must be the environment's metadata class itself, so an object of a derived class
    // gives null. The null test comes first, or a node without a type would match a missing class.
    if (metaData == nullptr || node->GetOmpType() != metaData) return nullptr;
    return dynamic_cast<KyrOmp_metadata*>(node);
}

KyrOmp_type* KyrOmpAny::GetOmpType() const noexcept
{
    if (KyrOmpNode* node = AsNode()) return node->GetOmpType();
    return KyrOmpNode::basic_kind(ExtendedKind());
}

// A value that is itself a type gives that type, where GetOmpType would give the type of the type.
KyrOmp_type* KyrOmpAny::BestMetaType() const noexcept
{
    if (KyrOmpNode* node = AsNode()) {
        KyrOmp_type* meta = node->AsMetaType();
        return meta != nullptr ? meta : node->GetOmpType();
    }
    return GetOmpType();
}

KyrVltKind KyrOmpAny::GetVltKind() const noexcept
{
    KyrOmp_type* type = GetOmpType();
    return type != nullptr ? type->GetVltKind() : ExtendedKind();
}

const KyrOmpOperators* KyrOmpAny::GetOperatorsSlow() const noexcept
{
    KyrOmpEnv& env = KyrOmpEnv::env();
    if (Kind() != vlt_IUnknown) return env.GetOperators(ExtendedKind());
    if (KyrOmpNode* node = AsNode()) {
        // Type objects share the vlt_class table, whatever kind the node itself reports.
        if (node->AsMetaType() != nullptr) return env.GetOperators(vlt_class);
        return env.GetOperators(node->GetVltKind());
    }
    return env.GetOperators(ExtendedKind());
}

HRESULT KyrOmpAny::GetVariant(KyrVltAny& out) const noexcept
{
    if (KyrOmpNode* node = AsNode()) return node->GetVariant(out);
    out = *this;
    return S_OK;
}

// For doubles, -0.0 is false and NaN is true, since the direct read compares with 0.0.
bool KyrOmpAny::IsTrue() const noexcept
{
    // The plain kinds read directly, as long as their coercion is the built-in one.
    const KyrOmpOperators* ops = GetOperators();
    switch (Descriptor()) {
    case kBooleanDescriptor:
        if (ops->m_coerce == &KyrOmp::CoerceBoolean) return GetBoolean() != 0;
        break;
    case kIntDescriptor:
        if (ops->m_coerce == &KyrOmp::CoerceInteger) return GetInteger() != 0;
        break;
    case kDoubleDescriptor:
        if (ops->m_coerce == &KyrOmp::CoerceDouble) return _Double() != 0.0;
        break;
    default:
        break;
    }
    if (ops->m_coerce == nullptr) return GetBoolean() != 0;
    KyrOmpAny copy(*this);
    // The result is ignored: after a failed coercion, the truth is whatever GetBoolean reads from
    // the copy.
    ops->m_coerce(copy, vlt_boolean);
    return copy.GetBoolean() != 0;
}

KyrVltKeyString KyrOmpAny::GetIdentifier() const
{
    // A plain identifier under the built-in text table is its own key.
    static constexpr uint64_t kIdentifier = MakeDescriptor(vlt_identifier, false, vlt_void);
    if (Descriptor() == kIdentifier && KyrOmpDetail::FastPaths()) {
        const KyrOmpOperators* t = KyrOmpDetail::g_tables[vlt_identifier].load(std::memory_order_relaxed);
        if (t != nullptr && t->m_coerce == &KyrOmp::CoerceText) return KyrVltAny::GetIdentifier();
    }
    // The base class is named explicitly because an unqualified call would come back to this
    // method and recurse without end.
    return Coerce(vlt_identifier).KyrVltAny::GetIdentifier();
}

// A failure is not visible to the caller; the overload with an out parameter reports it.
KyrOmpAny KyrOmpAny::Coerce(KyrVltKind kind) const noexcept
{
    KyrOmpAny copy(*this);
    const KyrOmpOperators* ops = GetOperators();
    if (ops->m_coerce != nullptr) ops->m_coerce(copy, kind);
    return copy;
}

HRESULT KyrOmpAny::Coerce(KyrVltKind kind, KyrOmpAny& out) const noexcept
{
    const KyrOmpOperators* ops = GetOperators();
    out = *this;
    // out already holds the uncoerced copy when this fails.
    if (ops->m_coerce == nullptr) return E_FAIL;
    return ops->m_coerce(out, kind);
}

// Two nodes compare themselves; otherwise the right operand is coerced to the left one's kind, so
// the left operand decides how the two are compared.
int KyrOmpAny::NaturalOpCmpSlow(const KyrOmpAny& other) const noexcept
{
    KyrOmpNode* mine = AsNode();
    if (mine != nullptr) {
        if (KyrOmpNode* theirs = other.AsNode()) return mine->NaturalOpCmp(*theirs);
    }
    const KyrVltKind kind = ExtendedKind();
    // Void ranks level with false values and below true ones. With the built-in integer coercion,
    // void against 5 gives -1, void against 0 gives 0, and 5 against void gives 1.
    if (kind == vlt_void) return other.IsTrue() ? -1 : 0;
    if (other.ExtendedKind() == vlt_void) return IsTrue() ? 1 : 0;
    KyrOmpAny copy(other);
    const KyrOmpOperators* theirOps = other.GetOperators();
    // A failed coercion leaves the copy as it was.
    if (theirOps->m_coerce != nullptr) theirOps->m_coerce(copy, kind);
    const KyrOmpOperators* ops = GetOperators();
    if (ops->m_compare != nullptr) return ops->m_compare(*this, copy);
    return KyrVltAny::Compare(*this, copy);
}

HRESULT KyrOmpAny::BoxingSteal(KyrOmpNode* node, KyrOmpAny& out) noexcept
{
    // Checked here as well as in the other overload, because the node's kind is read before that
    // one is called.
    if (!VLTASSERT_T(node != nullptr, "iNode")) return E_POINTER;
    return BoxingSteal(node, node->GetVltKind(), out);
}

// Takes over the caller's reference, which must not be released again after success. On a null
// node, out is left untouched.
HRESULT KyrOmpAny::BoxingSteal(KyrOmpNode* node, KyrVltKind kind, KyrOmpAny& out) noexcept
{
    if (!VLTASSERT_T(node != nullptr, "iNode")) return E_POINTER;
    out.SetIUnknown(static_cast<IUnknown*>(node), kind);
    // Must follow SetIUnknown: releasing first could destroy the node before out holds it.
    node->Release();
    return S_OK;
}
