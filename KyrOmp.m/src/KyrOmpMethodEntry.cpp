// Method entries: the base of every kind of method.
#include "KyrOmpMethodEntry.h"

#include "KyrOmpClass.h"

// Supplies the defaults of a method entry. Create makes an abstract one, Call refuses with
// E_NOTIMPL until a derived kind overrides it, and GetVariant and GetOmpType both present the
// entry under kind vlt_def.
KyrOmpMethodEntry* KyrOmpMethodEntry::Create(const KyrVltKeyString& name, uint16_t minArgs,
                                             uint16_t maxArgs) noexcept
{
    return new KyrOmpMethodEntry(name, minArgs, maxArgs, kAbstract);
}

KyrOmpMethodEntry::~KyrOmpMethodEntry() = default;

int KyrOmpMethodEntry::Call(KyrOmpAny&, KyrOmpAny*, int, KyrOmpRTEContext&, unsigned char)
{
    return E_NOTIMPL;
}

HRESULT KyrOmpMethodEntry::GetVariant(KyrVltAny& out)
{
    out.SetIUnknown(static_cast<IUnknown*>(this), vlt_def);
    return S_OK;
}

KyrOmp_type* KyrOmpMethodEntry::GetOmpType()
{
    return basic_kind(vlt_def);
}
