// COM-style base objects of the platform layer.
#pragma once

#include "KyrPlatformTypes.h"

extern const IID IID_IUnknown;

// The reference-counted interface every platform object answers. The slot
// order is QueryInterface, AddRef, Release. A failed query writes null.
struct IUnknown {
    virtual HRESULT QueryInterface(const IID& iid, void** object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};
