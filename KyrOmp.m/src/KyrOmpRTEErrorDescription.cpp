// Run-time errors of scripts: the description object.
#include "KyrOmpRTEErrorDescription.h"

#include "KyrOmpClass.h"
#include "KyrVltEnv.h"
#include "KyrVltResult.h"
#include "KyrVltTextStream.h"

#include <atomic>

// Builds the object that describes a script error and routes it to a replaceable handler.
// KyrOmpRaise creates the description, adds at most one named parameter, passes it to the function
// held in g_raise and returns that function's result. The details live in m_parameters, which parm
// and its helpers fill. The default handler prints the error to the error stream.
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

// Sets two parameters, "object" and "key"; the key is first wrapped as an identifier value.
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

// Parameters can hold objects that refer back to this error; emptying the block drops those
// references.
void KyrOmpRTEErrorDescription::GarbageCollect()
{
    m_parameters.RemoveAll();
}

namespace {

HRESULT WriteToErrorStream(KyrOmpRTEContext*, KyrOmpRTEErrorDescription& error)
{
    KyrVltAny value;
    error.GetVariant(value);
    KyrVltTextStream& serr = KyrVltEnv::serr();
    serr << "error" << value << "\n";
    serr.flush();
    return VLT_E_RAISED;
}

constinit std::atomic<KyrOmpRaiseFunction> g_raise{&WriteToErrorStream};

} // namespace

// Null puts WriteToErrorStream back, so g_raise never holds null and KyrOmpRaise can call it
// unchecked. The previous function is returned so that a caller can restore it.
KyrOmpRaiseFunction KyrOmpSetRaiseFunction(KyrOmpRaiseFunction function) noexcept
{
    return g_raise.exchange(function != nullptr ? function : &WriteToErrorStream, std::memory_order_acq_rel);
}

HRESULT KyrOmpRaise(KyrOmpRTEContext* context, const char* name, char severity, const char* parameter,
                    const KyrVltAny& value) noexcept
{
    KyrOmpRTEErrorDescription* error = KyrOmpRTEErrorDescription::Create(KyrVltKeyString(name), severity);
    if (error == nullptr) return E_OUTOFMEMORY;
    if (parameter != nullptr) error->parm(KyrVltKeyString(parameter), value);
    const HRESULT hr = g_raise.load(std::memory_order_acquire)(context, *error);
    // Gives up this function's own reference; a handler that keeps the error needs another.
    error->Release();
    return hr;
}
