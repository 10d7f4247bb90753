// Smart references: the operations that check or query.
#include "KyrVltSR.h"

#include "KyrVltAssert.h"

static const char VLT_SOURCE_NAME[] = "KyrVltKernel.m/src/KyrVltSR";

// The line numbers its reports give: fixed, so that a message reads the same
// whatever the code around its check becomes.
constexpr int kLineSafeRef = 51;
constexpr int kLineGetPPV = 64;

// Line numbers of the checks are fixed: reports quote them.
IUnknown* KyrVltSmartReference::_SafeRef() const noexcept
{
    VLTASSERT_TL(m_sr, "sr", kLineSafeRef);
    return m_sr;
}

void** KyrVltSmartReference::_GetPPV() noexcept
{
    if (!VLTASSERT_TL(!m_sr, "!sr", kLineGetPPV)) {
        // Let go of the held reference rather than leak it when the field is overwritten.
        _Steal(nullptr);
    }
    return reinterpret_cast<void**>(&m_sr);
}

void KyrVltSmartReference::_SetWithQI(IUnknown* p, const IID& iid) noexcept
{
    void* queried = nullptr;
    if (p != nullptr && FAILED(p->QueryInterface(iid, &queried))) queried = nullptr;
    _Steal(static_cast<IUnknown*>(queried));
}
