// The byte stream over the platform's lock-bytes storage. The storage reads
// and writes at offsets, so the stream keeps its own position.
#pragma once

#include "KyrILockBytes2.h"
#include "KyrVltBinaryStreamBase.h"
#include "KyrVltSR.h"

class KyrVltBinaryStreamOnILB2 final : public KyrVltBinaryStreamBase
{
public:
    // Position 0 over size bytes; with closeOnRelease the storage is closed
    // when the stream goes. Null when memory is short.
    static KyrVltBinaryStreamOnILB2* Create(KyrILockBytes2* storage, int64_t size, int closeOnRelease);

    HRESULT Seek(int origin, int64_t offset) override;
    // E_UNEXPECTED when the storage wrote fewer bytes than asked.
    HRESULT Write(int64_t count, const void* bytes) override;
    HRESULT Read(int64_t count, void* bytes, int64_t* readCount) override;
    HRESULT Tell(int64_t* position) override;
    HRESULT Flush() override;
    const KyrMetaClass* GetMetaObject() const override;

private:
    KyrVltBinaryStreamOnILB2(KyrILockBytes2* storage, int64_t size, int closeOnRelease) noexcept
        : m_storage(storage), m_position(0), m_size(size), m_closeOnRelease(closeOnRelease)
    {
    }
    // Closes the storage when asked; a failing close is logged ("VLTILB01").
    ~KyrVltBinaryStreamOnILB2() override;

    KyrVltSR<KyrILockBytes2> m_storage;
    int64_t m_position;
    int64_t m_size;
    int32_t m_closeOnRelease;
};
