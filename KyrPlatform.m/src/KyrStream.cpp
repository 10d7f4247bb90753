// The platform's byte stream kept in memory.
#include "KyrStream.h"

#include <cstring>
#include <new>
#include <vector>

namespace {

// Keeps a byte vector and one position shared by reading and writing: Read and Write start there
// and move it past the bytes they handled, and Seek sets it. The position may lie past the end,
// where reading gives no bytes and writing fills the gap with zeros. The type and buffer size are
// only recorded; they do not affect how bytes are moved.
class KyrMemoryStream final : public KyrStream
{
public:
    HRESULT Read(void* bytes, ULONG count, ULONG* read) override
    {
        if (read) *read = 0;
        if (count == 0) return S_OK;
        if (!bytes) return E_POINTER;
        // The end of the data is no error, only a smaller *read: with 10 bytes stored, position 7
        // and count 8, three bytes are copied and the position becomes 10.
        const uint64_t left = m_position < m_bytes.size() ? m_bytes.size() - m_position : 0;
        const ULONG n = left < count ? static_cast<ULONG>(left) : count;
        if (n) std::memcpy(bytes, m_bytes.data() + m_position, n);
        m_position += n;
        if (read) *read = n;
        return S_OK;
    }

    HRESULT Write(const void* bytes, ULONG count, ULONG* written) override
    {
        if (written) *written = 0;
        if (count == 0) return S_OK;
        if (!bytes) return E_POINTER;
        const uint64_t end = m_position + count;
        try {
            // Resizing comes before the copy and the move of the position, so a write that runs
            // out of memory leaves both the contents and the position as they were.
            if (end > m_bytes.size()) m_bytes.resize(end);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        } catch (const std::length_error&) {
            return E_OUTOFMEMORY;
        }
        std::memcpy(m_bytes.data() + m_position, bytes, count);
        m_position = end;
        if (written) *written = count;
        return S_OK;
    }

    HRESULT Seek(int64_t offset, int origin, uint64_t* newPosition) override
    {
        int64_t base = 0;
        switch (origin) {
        case KYR_STREAM_SEEK_SET:
            base = 0;
            break;
        case KYR_STREAM_SEEK_CUR:
            base = static_cast<int64_t>(m_position);
            break;
        case KYR_STREAM_SEEK_END:
            base = static_cast<int64_t>(m_bytes.size());
            break;
        default:
            return E_INVALIDARG;
        }
        int64_t target = 0;
        // Signed overflow would be undefined, hence the builtin. With 10 bytes stored, an offset
        // of 5 from the end is accepted and gives 15, while -11 is refused and the position stays.
        if (__builtin_add_overflow(base, offset, &target) || target < 0) return E_INVALIDARG;
        m_position = static_cast<uint64_t>(target);
        if (newPosition) *newPosition = m_position;
        return S_OK;
    }

    HRESULT Stat(KyrStatStg* stats, int) override
    {
        if (!stats) return E_POINTER;
        stats->cbSize = m_bytes.size();
        return S_OK;
    }

    HRESULT GetType(int* type) override
    {
        if (!type) return E_POINTER;
        *type = m_type;
        return S_OK;
    }

    HRESULT SetType(int type, int64_t bufferSize) override
    {
        // Both arguments are checked before either field changes, so a refused call keeps the old
        // setting.
        if (type != KyrStreamTypeDirect && type != KyrStreamTypeBuffered) return E_INVALIDARG;
        if (type == KyrStreamTypeBuffered && bufferSize < 1) return E_INVALIDARG;
        m_type = type;
        m_bufferSize = type == KyrStreamTypeBuffered ? bufferSize : 0;
        return S_OK;
    }

private:
    std::vector<unsigned char> m_bytes;
    uint64_t m_position = 0;
    int m_type = KyrStreamTypeDirect;
    int64_t m_bufferSize = 0;
};

} // namespace

KyrStream* KyrStream::CreateOnMemory()
{
    return new (std::nothrow) KyrMemoryStream();
}
