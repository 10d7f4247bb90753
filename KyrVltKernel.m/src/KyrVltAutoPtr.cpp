// Owned-pointer holders: the operations that check.
#include "KyrVltAutoPtr.h"

#include "KyrVltAssert.h"

static const char VLT_SOURCE_NAME[] = "KyrVltKernel.m/src/KyrVltAutoPtr";

// The line numbers its reports give: fixed, so that a message reads the same
// whatever the code around its check becomes.
constexpr int kLineSafeRef = 20;
constexpr int kLineGetPPV = 26;

// Line numbers of the checks are fixed: reports quote them.
void* KyrVltBaseAutoPtr::_SafeRef() const noexcept
{
    VLTASSERT_TL(m_ptr, "m_ptr", kLineSafeRef);
    return m_ptr;
}

void** KyrVltBaseAutoPtr::_GetPPV() noexcept
{
    // The base cannot delete what it does not know the type of: a pointer
    // still held is the caller's to deal with once reported.
    VLTASSERT_TL(!m_ptr, "!m_ptr", kLineGetPPV);
    return &m_ptr;
}
