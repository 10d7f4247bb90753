// The byte stream over the platform's stream.
#include "KyrVltKyrStream.h"

#include "KyrMetaClass.h"
#include "KyrVltAssert.h"
#include "KyrWVltBinaryStream.h"

#include <new>

static const char VLT_SOURCE_NAME[] = "KyrVltKernel.m/src/KyrVltKyrStream";

namespace {
constexpr int64_t kMinBuffer = 1024;
constexpr int64_t kMaxBuffer = 64 * 1024 * 1024;
} // namespace

// A size of -1 or -2 asks the stream for its length; other sizes are taken as given. A bufferSize
// of 0 leaves buffering alone. Returns null only when the allocation fails.
KyrVltKyrStream* KyrVltKyrStream::Create(KyrStream& stream, int64_t size, int64_t bufferSize)
{
    KyrVltKyrStream* self = new (std::nothrow) KyrVltKyrStream(stream, size);
    if (!self) return nullptr;
    if (size == -1 || size == -2) {
        KyrStatStg stats;
        const HRESULT hr = stream.Stat(&stats, KYR_STATFLAG_NONAME);
        // -1 stands for an unknown length and stays if Stat fails. Reading and writing still work
        // then, but seeking from the end does not.
        self->m_max = -1;
        if (VLTCHECK_T(SUCCEEDED(hr), "SUCCEEDED(hr)") && SUCCEEDED(hr))
            self->m_max = static_cast<int64_t>(stats.cbSize);
    }
    if (bufferSize != 0) self->SetUpBuffering(bufferSize);
    return self;
}

// Buffering is optional: each failure here simply returns, and the stream is used as it is.
void KyrVltKyrStream::SetUpBuffering(int64_t bufferSize)
{
    int type = 0;
    if (SUCCEEDED(m_stream->GetType(&type)) && type == KyrStreamTypeBuffered) return;
    if (bufferSize == -1) {
        // The setting comes from the environment: keep it within the bounds
        // the platform accepts rather than failing on it.
        bufferSize = KyrWVltBinaryStream::GetOptimalBufferSize();
        if (bufferSize < kMinBuffer) bufferSize = kMinBuffer;
        if (bufferSize > kMaxBuffer) bufferSize = kMaxBuffer;
    }
    // A size passed by the caller is refused when out of bounds, whereas one from the environment
    // was clamped above: 512 becomes 1024 there but is rejected here.
    if (!VLTASSERT_T(bufferSize >= kMinBuffer && bufferSize <= kMaxBuffer,
                     "iBufferSize>=1024 && iBufferSize <= 64*1024*1024"))
        return;
    uint64_t position = 0;
    // Moving by 0 from the current place only asks for the position.
    HRESULT hr = m_stream->Seek(0, KYR_STREAM_SEEK_CUR, &position);
    if (!VLTCHECK_T(SUCCEEDED(hr), "SUCCEEDED(hr)") || FAILED(hr)) return;
    // Buffering only starts at the beginning of the stream.
    if (position != 0) return;
    hr = m_stream->SetType(KyrStreamTypeBuffered, bufferSize);
    VLTCHECK_T(SUCCEEDED(hr), "SUCCEEDED(hr)");
}

const KyrMetaClass* KyrVltKyrStream::GetMetaObject() const
{
    static const KyrMetaClass* const meta = MakeMetaObject("KyrVltKyrStream");
    return meta;
}

HRESULT KyrVltKyrStream::Read(int64_t count, void* bytes, int64_t* readCount)
{
    if (readCount) *readCount = 0;
    if (count < 0) return E_INVALIDARG;
    int64_t total = 0;
    // The 64-bit count is split because the platform's calls take a ULONG. The done argument is
    // the offset of the current piece in the caller's buffer.
    const HRESULT hr = InPieces(count, &total, [&](int64_t done, ULONG piece, ULONG* read) {
        const HRESULT step = m_stream->Read(static_cast<char*>(bytes) + done, piece, read);
        // Advanced even when the step fails, so that Tell counts the bytes that did arrive.
        m_position += *read;
        return step;
    });
    if (readCount) *readCount = total;
    // A short read is success, and readCount tells how much came. Write, by contrast, turns a
    // short write into E_FAIL.
    return hr == S_FALSE ? S_OK : hr;
}

HRESULT KyrVltKyrStream::Write(int64_t count, const void* bytes)
{
    if (count < 0) return E_INVALIDARG;
    int64_t total = 0;
    const HRESULT hr = InPieces(count, &total, [&](int64_t done, ULONG piece, ULONG* written) {
        const HRESULT step = m_stream->Write(static_cast<const char*>(bytes) + done, piece, written);
        m_position += *written;
        // A known length grows with the writes: at position 90 of 100, writing 20 bytes makes it
        // 110. An unknown length stays unknown.
        if (m_max != -1 && m_position > m_max) m_max = m_position;
        return step;
    });
    if (FAILED(hr)) return hr;
    return hr == S_FALSE ? E_FAIL : S_OK;
}

// Works out the target position first, so that an overflowing or negative one is refused before
// the stream moves. From position 10, an offset of -20 gives -10 and E_FAIL.
HRESULT KyrVltKyrStream::Seek(int origin, int64_t offset)
{
    int platformOrigin = KYR_STREAM_SEEK_SET;
    int64_t expected = 0;
    bool overflow = false;
    if (origin == vlt_seek_begin) {
        expected = offset;
    } else if (origin == vlt_seek_end) {
        if (!VLTASSERT_T(m_max != -1, "m_max!=-1")) return E_FAIL;
        platformOrigin = KYR_STREAM_SEEK_END;
        overflow = __builtin_add_overflow(m_max, offset, &expected);
    } else if (origin == vlt_seek_current) {
        platformOrigin = KYR_STREAM_SEEK_CUR;
        overflow = __builtin_add_overflow(m_position, offset, &expected);
    } else {
        VLTASSERT_T(false, "0");
        return E_FAIL;
    }
    if (overflow || expected < 0) return E_FAIL;
    uint64_t position = 0;
    const HRESULT hr = m_stream->Seek(offset, platformOrigin, &position);
    if (FAILED(hr)) return hr;
    // Stored before the check below, so m_position matches the stream even when it landed
    // somewhere unexpected.
    m_position = static_cast<int64_t>(position);
    return m_position == expected ? S_OK : E_FAIL;
}

HRESULT KyrVltKyrStream::Tell(int64_t* position)
{
    // Answers from the tracked position without a call to the stream.
    if (!position) return E_POINTER;
    *position = m_position;
    return S_OK;
}
