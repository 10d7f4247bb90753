// The byte stream over a memory block.
#include "KyrVltMemoryStream.h"

#include "KyrMetaClass.h"
#include "KyrVltAssert.h"
#include "KyrVltErrorLogHooks.h"

#include <cstdlib>
#include <new>

static const char VLT_SOURCE_NAME[] = "KyrVltKernel.m/src/KyrVltMemoryStream";

namespace {
// Capacities stay far below the end of int64, so that no sum overflows.
constexpr int64_t kMaxCapacity = int64_t{1} << 60;
} // namespace

KyrVltMemoryStream* KyrVltMemoryStream::Create(void* buffer, int64_t size, bool ownsBuffer)
{
    KyrVltMemoryStream* stream = new (std::nothrow) KyrVltMemoryStream();
    if (!stream) return nullptr;
    if (size == -1) return stream;
    if (!VLTASSERT_T(size >= 0, "iBufferSize >= 0")) return stream;
    if (!buffer && size > 0) {
        // Zero-filled: the content is read from position 0.
        if (size > kMaxCapacity || !(buffer = std::calloc(static_cast<size_t>(size), 1))) {
            stream->Release();
            return nullptr;
        }
        ownsBuffer = true;
    }
    stream->m_buffer = static_cast<char*>(buffer);
    stream->m_capacity = stream->m_size = size;
    stream->m_deleteBuffer = ownsBuffer;
    return stream;
}

KyrVltMemoryStream::~KyrVltMemoryStream()
{
    if (m_deleteBuffer) std::free(m_buffer);
}

const KyrMetaClass* KyrVltMemoryStream::GetMetaObject() const
{
    static const KyrMetaClass* const meta = MakeMetaObject("KyrVltMemoryStream");
    return meta;
}

HRESULT KyrVltMemoryStream::Grow(int64_t n)
{
    if (n <= m_capacity) return S_OK;
    const int64_t capacity = n > kMaxCapacity ? n : n + 4096 - n % 4096;
    // realloc moves large blocks by remapping their pages instead of copying.
    char* fresh = capacity <= kMaxCapacity
                      ? static_cast<char*>(std::realloc(m_buffer, static_cast<size_t>(capacity)))
                      : nullptr;
    if (!fresh) {
        KyrVltKernelAbendPrintf(VLT_SOURCE_NAME, __LINE__, "cannot allocate %lld bytes",
                                static_cast<long long>(capacity));
        return E_OUTOFMEMORY;
    }
    m_buffer = fresh;
    m_capacity = capacity;
    return S_OK;
}

HRESULT KyrVltMemoryStream::Reserve(int64_t n)
{
    if (n <= m_capacity) return S_OK;
    // A caller's buffer is never replaced.
    if (!m_deleteBuffer) return E_OUTOFMEMORY;
    return Grow(n);
}

HRESULT KyrVltMemoryStream::Write(int64_t count, const void* bytes)
{
    if (count == 0) return S_OK;
    if (count < 0 || count > kMaxCapacity - m_position) return E_INVALIDARG;
    if (!VLTASSERT_T(bytes, "!iByteCount")) return E_POINTER;
    const int64_t end = m_position + count;
    if (end > m_capacity) {
        // A caller's buffer never grows: nothing is written past its end.
        if (!m_deleteBuffer) return E_OUTOFMEMORY;
        const int64_t wanted = end > m_capacity + m_capacity / 2 ? end : m_capacity + m_capacity / 2;
        if (FAILED(Grow(wanted))) {
            const HRESULT hr = Grow(end);
            if (FAILED(hr)) return hr;
        }
    }
    std::memcpy(m_buffer + m_position, bytes, static_cast<size_t>(count));
    m_position = end;
    if (m_position > m_size) m_size = m_position;
    return S_OK;
}

HRESULT KyrVltMemoryStream::Read(int64_t count, void* bytes, int64_t* readCount)
{
    if (readCount) *readCount = 0;
    if (count == 0) return S_OK;
    if (count < 0) return E_INVALIDARG;
    if (!VLTASSERT_T(bytes, "!iByteCount")) return E_POINTER;
    const int64_t left = m_size - m_position;
    const int64_t n = count < left ? count : left;
    if (n > 0) std::memcpy(bytes, m_buffer + m_position, static_cast<size_t>(n));
    m_position += n;
    if (readCount) *readCount = n;
    return S_OK;
}

HRESULT KyrVltMemoryStream::Seek(int origin, int64_t offset)
{
    // A memory stream cannot be positioned beyond its content.
    int64_t target = 0;
    if (FAILED(SeekTarget(origin, offset, m_position, m_size, &target))) return E_FAIL;
    m_position = target;
    return S_OK;
}

HRESULT KyrVltMemoryStream::Tell(int64_t* position)
{
    if (!position) return E_POINTER;
    *position = m_position;
    return S_OK;
}

void KyrVltMemoryStream::GetBuffer(bool detach, char** buffer, int64_t* size)
{
    if (buffer) *buffer = m_buffer;
    if (size) *size = m_size;
    if (!detach) return;
    // The owns flag stays: a stream that owned its buffer grows a new one.
    m_buffer = nullptr;
    m_capacity = m_size = m_position = 0;
}
