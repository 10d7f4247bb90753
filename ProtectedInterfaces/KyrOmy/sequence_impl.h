// The index check of the sequences' element access, shared by every sequence
// class. A bad index is a broken invariant of the caller.
#pragma once

#include "KyrVltAssert.h"

namespace KyrOmySequenceImpl {

inline constexpr char VLT_SOURCE_NAME[] = "ProtectedInterfaces/KyrOmy/sequence_impl";

// Reports index as outside [0, length).
inline void ReportBadIndex(int index) noexcept
{
    if (!VLTASSERT_TL(0 <= index, "0 <= index", 167)) return;
    VLTASSERT_TL(false, "index < length_", 168);
}

} // namespace KyrOmySequenceImpl
