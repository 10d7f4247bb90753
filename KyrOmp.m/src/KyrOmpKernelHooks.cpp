// What the script environment gives the kernel at start-up: its maps, the
// names of its errors and its attribute reader.
#include "KyrOmpFacetHolder.h"
#include "KyrOmpInternal.h"
#include "KyrOmpRTEErrorDescription.h"
#include "KyrOmpValue.h"
#include "KyrVltAssocKind.h"
#include "KyrVltFacetHolder.h"
#include "KyrVltTextStream.h"

namespace {

KyrVltScriptNode* NewScriptMap(const KyrVltKeyValueBlock* source)
{
    return source != nullptr ? KyrOmpFacetHolder::Create(*source) : KyrOmpFacetHolder::Create();
}

KyrVltUTF8String ErrorName(IUnknown* object)
{
    const KyrOmpRTEErrorDescription* error = dynamic_cast<KyrOmpRTEErrorDescription*>(object);
    return KyrVltUTF8String(error != nullptr ? error->GetName().asChar() : "exception");
}

// A named attribute through the script value protocol.
HRESULT ReadAttribute(const KyrVltAny& value, const KyrVltKeyString& name, KyrVltAny& out)
{
    KyrOmpValue access(KyrOmpValue::kModeSet, 0u);
    access.m_object = value;
    access.m_attribute = name;
    const HRESULT hr = access.OpGetAttr();
    if (SUCCEEDED(hr)) out = access.m_value;
    return hr;
}

} // namespace

void KyrOmpDetail::InstallKernelHooks() noexcept
{
    KyrVltSetFacetHolderFactory(&NewScriptMap);
    KyrVltSetExceptionNameFunction(&ErrorName);
    for (int kind : {vlt_class, vlt_instance, vlt_map, vlt_module, vlt_specobject, vlt_component,
                     vlt_container, vlt_document})
        KyrVltAssocKind::InstallAttributeHook(kind, &ReadAttribute);
}
