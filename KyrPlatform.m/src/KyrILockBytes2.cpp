// The platform's lock-bytes storage kept in memory.
#include "KyrILockBytes2.h"

#include <cstring>
#include <new>
#include <vector>

namespace {

// Serves reads and writes at explicit offsets from one byte vector, so no call depends on a
// position left by an earlier one. Writing past the end and enlarging the size both go through
// Grow, which turns a failed allocation into an HRESULT. Close only sets a flag: from then on the
// public methods answer STG_E_INVALIDHANDLE, while the bytes stay allocated until the object is
// destroyed.
class KyrMemoryLockBytes final : public KyrILockBytes2
{
public:
    HRESULT ReadAt(uint64_t offset, void* bytes, ULONG count, ULONG* read) override
    {
        if (read) *read = 0;
        if (m_closed) return STG_E_INVALIDHANDLE;
        if (count == 0) return S_OK;
        if (!bytes) return E_POINTER;
        // Testing the offset first keeps the unsigned subtraction from wrapping. With 10 bytes
        // stored, offset 8 and count 5, left is 2: two bytes are copied and the result is still
        // S_OK, so a short read shows only in *read.
        const uint64_t left = offset < m_bytes.size() ? m_bytes.size() - offset : 0;
        const ULONG n = left < count ? static_cast<ULONG>(left) : count;
        if (n) std::memcpy(bytes, m_bytes.data() + offset, n);
        if (read) *read = n;
        return S_OK;
    }

    HRESULT WriteAt(uint64_t offset, const void* bytes, ULONG count, ULONG* written) override
    {
        if (written) *written = 0;
        if (m_closed) return STG_E_INVALIDHANDLE;
        if (count == 0) return S_OK;
        if (!bytes) return E_POINTER;
        // An offset near 2^64 would make the sum below wrap to a small number; Grow would then do
        // nothing and memcpy would write far outside the vector.
        if (offset > (uint64_t{1} << 62)) return E_INVALIDARG;
        // Growing comes before the copy because it may move the buffer. With 4 bytes stored,
        // writing 2 at offset 10 gives a size of 12, with bytes 4 to 9 zero.
        const HRESULT hr = Grow(offset + count);
        if (FAILED(hr)) return hr;
        std::memcpy(m_bytes.data() + offset, bytes, count);
        if (written) *written = count;
        return S_OK;
    }

    HRESULT Flush() override { return m_closed ? STG_E_INVALIDHANDLE : S_OK; }

    HRESULT SetSize(uint64_t size) override
    {
        if (m_closed) return STG_E_INVALIDHANDLE;
        if (size > (uint64_t{1} << 62)) return E_INVALIDARG;
        if (size < m_bytes.size()) {
            m_bytes.resize(size);
            return S_OK;
        }
        return Grow(size);
    }

    HRESULT LockRegion(uint64_t, uint64_t, int) override
    {
        return m_closed ? STG_E_INVALIDHANDLE : E_NOTIMPL;
    }
    HRESULT UnlockRegion(uint64_t, uint64_t, int) override
    {
        return m_closed ? STG_E_INVALIDHANDLE : E_NOTIMPL;
    }

    HRESULT Stat(KyrStatStg* stats, int) override
    {
        if (m_closed) return STG_E_INVALIDHANDLE;
        if (!stats) return E_POINTER;
        stats->cbSize = m_bytes.size();
        return S_OK;
    }

    HRESULT Close(int) override
    {
        if (m_closed) return STG_E_INVALIDHANDLE;
        m_closed = true;
        return S_OK;
    }

private:
    // Never shortens, so WriteAt can pass the end of a write that lies wholly inside the stored
    // bytes. If the resize throws, the old contents remain.
    HRESULT Grow(uint64_t size)
    {
        try {
            if (size > m_bytes.size()) m_bytes.resize(size);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        } catch (const std::length_error&) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

    std::vector<unsigned char> m_bytes;
    bool m_closed = false;
};

} // namespace

KyrILockBytes2* KyrILockBytes2::CreateOnMemory()
{
    return new (std::nothrow) KyrMemoryLockBytes();
}
