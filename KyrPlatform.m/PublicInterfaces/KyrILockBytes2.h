// The platform's lock-bytes storage: a byte array read and written at
// offsets, which can be closed. CreateOnMemory gives the form kept in memory
// that this layer provides.
#pragma once

#include "KyrStream.h"

class KyrILockBytes2 : public KyrBaseUnknown
{
public:
    // Reads up to count bytes at offset; *read (when not null) receives the
    // number read, fewer at the end (none past it).
    virtual HRESULT ReadAt(uint64_t offset, void* bytes, ULONG count, ULONG* read) = 0;
    // Writes count bytes at offset, growing the storage (a gap reads as zero
    // bytes); *written (when not null) receives the number written.
    virtual HRESULT WriteAt(uint64_t offset, const void* bytes, ULONG count, ULONG* written) = 0;
    virtual HRESULT Flush() = 0;
    virtual HRESULT SetSize(uint64_t size) = 0;
    virtual HRESULT LockRegion(uint64_t offset, uint64_t count, int lockType) = 0;
    virtual HRESULT UnlockRegion(uint64_t offset, uint64_t count, int lockType) = 0;
    virtual HRESULT Stat(KyrStatStg* stats, int flag) = 0;
    // Closes the storage; mode 0 keeps its content. Afterwards every
    // operation answers STG_E_INVALIDHANDLE.
    virtual HRESULT Close(int mode) = 0;

    // A new, empty storage in memory (count 1); null when memory is short.
    // Regions cannot be locked (E_NOTIMPL).
    static KyrILockBytes2* CreateOnMemory();

protected:
    ~KyrILockBytes2() override = default;
};
