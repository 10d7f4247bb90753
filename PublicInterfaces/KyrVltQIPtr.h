// Interface queries and identity tests on interface pointers.
#pragma once

#include "KyrBaseUnknown.h"
#include "KyrVltSR.h"

// The result of querying p for iid, with its own reference, or null (null p,
// failed query). With a mode other than vlt_share the caller's reference to p
// is consumed, whatever the outcome.
IUnknown* KyrVltQI(IUnknown* p, const IID& iid, KyrVltSRSharingMode mode);

template <class T> inline T* KyrVltQI(IUnknown* p, const IID& iid, KyrVltSRSharingMode mode)
{
    return static_cast<T*>(KyrVltQI(p, iid, mode));
}

// 1 when a and b stand for the same object: the same platform base object (or
// equal ones by IsEqual), or the same IUnknown identity; else 0.
int KyrVltAreCOMEqual(IUnknown* a, IUnknown* b);
// 1 for identical pointers, 0 when either is null, otherwise a's IsEqual(b).
int KyrVltAreCOMEqual(KyrBaseUnknown* a, KyrBaseUnknown* b);

// 1 for a null pointer; 0 for an object that is not a platform base object;
// otherwise the IsNull of its implementation.
int KyrVltIsNull(IUnknown* p);
// 1 for a null pointer or an implementation that is null, else 0.
int KyrVltIsNull(KyrBaseUnknown* p);
