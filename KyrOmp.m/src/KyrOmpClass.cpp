// Types and instances: the objects, their fields and their set-up.
#include "KyrOmpClass.h"

#include "KyrOmpEnv.h"

static const char VLT_SOURCE_NAME[] = "KyrOmp.m/src/KyrOmpClass";

// --- instances ---------------------------------------------------------------

KyrOmp_instance::KyrOmp_instance(KyrOmp_type* cls) noexcept : m_class(cls) {}

KyrOmp_instance::~KyrOmp_instance() = default;

HRESULT KyrOmp_instance::GetVariant(KyrVltAny& out)
{
    out.SetIUnknown(static_cast<IUnknown*>(this), vlt_instance);
    return S_OK;
}

void KyrOmp_instance::GarbageCollect()
{
    m_values.RemoveAll();
    m_facets.RemoveAll();
    m_class = nullptr;
}

KyrOmp_type* KyrOmp_instance::GetOmpType()
{
    KyrOmp_type* cls = m_class.Get();
    return cls != nullptr ? cls : KyrOmpNode::GetOmpType();
}

KyrVltKeyValueBlock* KyrOmp_instance::AsFacetHolder()
{
    return &m_facets;
}

// --- types -------------------------------------------------------------------

KyrOmp_type::~KyrOmp_type() = default;

HRESULT KyrOmp_type::GetVariant(KyrVltAny& out)
{
    out.SetIUnknown(static_cast<IUnknown*>(this), vlt_instance);
    return S_OK;
}

KyrOmp_type* KyrOmp_type::GetOmpType()
{
    return basic_kind(vlt_class);
}

KyrOmp_type* KyrOmp_type::AsMetaType()
{
    return this;
}

void KyrOmp_type::InitRootType(KyrVltKind kind, KyrOmpEnv& env) noexcept
{
    Init(kind, env);
}

void KyrOmp_type::Init(KyrVltKind kind, KyrOmpEnv& env) noexcept
{
    m_kind = static_cast<int16_t>(kind);
    m_operators = env.GetOperators(kind);
}

void KyrOmp_type::InitSubClass(KyrOmp_type* super, KyrOmpEnv& env, KyrVltKind kind) noexcept
{
    if (kind == vlt_instance && super != nullptr) kind = super->GetVltKind();
    Init(kind, env);
    m_class = super;
    if (super != nullptr) m_facets = super->m_facets;
}

KyrOmpAny KyrOmp_type::Super() const noexcept
{
    KyrOmp_type* super = m_class.Get();
    return super != nullptr ? KyrOmpAny(super, vlt_class) : KyrOmpAny();
}

// --- classes -----------------------------------------------------------------

KyrOmp_class::KyrOmp_class(const KyrVltKeyString& name) noexcept : KyrOmp_type(name)
{
    m_kind = vlt_instance;
}

KyrOmp_class::~KyrOmp_class() = default;

// Objects come from the shared-object pool, whose shortage gives null
// without running the constructor.
KyrOmp_class* KyrOmp_class::Create(const KyrVltKeyString& name) noexcept
{
    return new KyrOmp_class(name);
}

HRESULT KyrOmp_class::GetVariant(KyrVltAny& out)
{
    out.SetIUnknown(static_cast<IUnknown*>(this), vlt_class);
    return S_OK;
}

void KyrOmp_class::GarbageCollect()
{
    m_keys.RemoveAll();
}
