// Run-time errors of scripts: the description object.
#include "KyrOmpRTEErrorDescription.h"

#include "KyrOmpClass.h"
#include "KyrVltResult.h"

KyrOmpRTEErrorDescription* KyrOmpRTEErrorDescription::Create(const KyrVltKeyString& name,
                                                             char severity) noexcept
{
    return new KyrOmpRTEErrorDescription(name, severity);
}

KyrOmpRTEErrorDescription::~KyrOmpRTEErrorDescription() = default;

void KyrOmpRTEErrorDescription::parm(const KyrVltKeyString& name, const KyrVltAny& value) noexcept
{
    m_parameters.SetValue(name, value);
}

void KyrOmpRTEErrorDescription::parm_key(const KyrVltAny& object, const KyrVltKeyString& key) noexcept
{
    parm_object(object);
    KyrVltAny id;
    id.SetIdentifier(key);
    parm(KyrVltKeyString("key"), id);
}

void KyrOmpRTEErrorDescription::parm_object(const KyrVltAny& object) noexcept
{
    parm(KyrVltKeyString("object"), object);
}

KyrOmpRTEErrorDescription::operator HRESULT() const noexcept
{
    return VLT_E_RAISED;
}

HRESULT KyrOmpRTEErrorDescription::GetVariant(KyrVltAny& out)
{
    out.SetIUnknown(static_cast<IUnknown*>(this), vlt_exception);
    return S_OK;
}

KyrOmp_type* KyrOmpRTEErrorDescription::GetOmpType()
{
    return basic_kind(vlt_exception);
}

KyrVltKeyValueBlock* KyrOmpRTEErrorDescription::AsFacetHolder()
{
    return &m_parameters;
}

void KyrOmpRTEErrorDescription::GarbageCollect()
{
    m_parameters.RemoveAll();
}
