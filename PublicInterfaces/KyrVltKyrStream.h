// The byte stream over the platform's stream (meta class "KyrVltKyrStream").
// At creation the platform stream is switched to its buffered mode when it is
// at position 0, so that the many small transfers of the binary encoding do
// not each reach the platform's storage. Flush is not provided (E_NOTIMPL).
#pragma once

#include "KyrStream.h"
#include "KyrVltBinaryStreamBase.h"
#include "KyrVltSR.h"

class KyrVltKyrStream final : public KyrVltBinaryStreamBase
{
public:
    // size -1 or -2: asked from the stream's statistics. bufferSize 0: no
    // buffering set; -1: the optimal buffer size; else from 1024 to 64 MiB
    // (a broken invariant otherwise). Holds a reference to stream. Null when
    // memory is short.
    static KyrVltKyrStream* Create(KyrStream& stream, int64_t size, int64_t bufferSize);

    HRESULT Seek(int origin, int64_t offset) override;
    // E_FAIL when the platform wrote fewer bytes than asked.
    HRESULT Write(int64_t count, const void* bytes) override;
    HRESULT Read(int64_t count, void* bytes, int64_t* readCount) override;
    HRESULT Tell(int64_t* position) override;
    HRESULT Flush() override { return E_NOTIMPL; }
    const KyrMetaClass* GetMetaObject() const override;

    // The size known to the stream, -1 when unknown.
    int64_t GetKnownSize() const noexcept { return m_max; }
    KyrStream* GetKyrStream() const noexcept { return m_stream; }

private:
    KyrVltKyrStream(KyrStream& stream, int64_t size) noexcept : m_position(0), m_max(size), m_stream(&stream)
    {
    }
    ~KyrVltKyrStream() override = default;
    void SetUpBuffering(int64_t bufferSize);

    int64_t m_position;
    int64_t m_max;
    KyrVltSR<KyrStream> m_stream;
};
