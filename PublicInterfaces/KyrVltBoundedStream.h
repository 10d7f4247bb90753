// A window onto another byte stream: positions count from the window's
// start, reads stop at its end. Several windows may share one inner stream:
// each operation first puts the inner stream back where this window left off.
#pragma once

#include "KyrVltBinaryStreamBase.h"
#include "KyrVltSR.h"

class KyrVltBoundedStream final : public KyrVltBinaryStreamBase
{
public:
    // A window of length bytes from start (-1: no limit) on inner, which it
    // holds a reference to; the inner stream's position is not touched.
    // Null when memory is short.
    static KyrVltBoundedStream* Create(KyrIVltBinaryStream* inner, int64_t start, int64_t length);

    HRESULT Seek(int origin, int64_t offset) override;
    // Only a window without a limit may be written.
    HRESULT Write(int64_t count, const void* bytes) override;
    HRESULT Read(int64_t count, void* bytes, int64_t* readCount) override;
    HRESULT Tell(int64_t* position) override;
    HRESULT Flush() override;
    const KyrMetaClass* GetMetaObject() const override;

private:
    KyrVltBoundedStream(KyrIVltBinaryStream* inner, int64_t start, int64_t length) noexcept
        : m_inner(inner), m_start(start), m_length(length), m_cur(start)
    {
    }
    ~KyrVltBoundedStream() override = default;
    // Puts the inner stream at the current position.
    HRESULT Synchronize();

    KyrVltSR<KyrIVltBinaryStream> m_inner;
    int64_t m_start;
    int64_t m_length;
    int64_t m_cur;
};
