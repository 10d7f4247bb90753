// The byte stream over the platform's lock-bytes storage.
#include "KyrVltBinaryStreamOnILB2.h"

#include "KyrMetaClass.h"
#include "KyrVltAssert.h"
#include "KyrVltErrorLogHooks.h"

#include <new>

static const char VLT_SOURCE_NAME[] = "KyrVltKernel.m/src/KyrVltBinaryStreamOnILB2";

namespace {
// The storage moves at most this many bytes per call.
constexpr int64_t kChunk = 0x7FFFF000;
} // namespace

KyrVltBinaryStreamOnILB2* KyrVltBinaryStreamOnILB2::Create(KyrILockBytes2* storage, int64_t size,
                                                           int closeOnRelease)
{
    if (!storage) return nullptr;
    return new (std::nothrow) KyrVltBinaryStreamOnILB2(storage, size, closeOnRelease);
}

KyrVltBinaryStreamOnILB2::~KyrVltBinaryStreamOnILB2()
{
    if (m_closeOnRelease && FAILED(m_storage->Close(0)))
        KyrVltLogErrorRecord(kVltErrorRecordInformation, VLT_SOURCE_NAME, __LINE__, "VLTILB01",
                             "KyrILockBytes2.Close() failed");
}

const KyrMetaClass* KyrVltBinaryStreamOnILB2::GetMetaObject() const
{
    static const KyrMetaClass* const meta = MakeMetaObject("KyrVltBinaryStreamOnILB2");
    return meta;
}

HRESULT KyrVltBinaryStreamOnILB2::Read(int64_t count, void* bytes, int64_t* readCount)
{
    if (readCount) *readCount = 0;
    if (count < 0) return E_INVALIDARG;
    // Larger transfers go in pieces the storage's 32-bit counts can carry.
    int64_t total = 0;
    while (total < count) {
        const int64_t piece = count - total < kChunk ? count - total : kChunk;
        ULONG read = 0;
        const HRESULT hr =
            m_storage->ReadAt(static_cast<uint64_t>(m_position), static_cast<char*>(bytes) + total,
                              static_cast<ULONG>(piece), &read);
        if (FAILED(hr)) {
            if (readCount) *readCount = total;
            return hr;
        }
        m_position += read;
        total += read;
        if (read < piece) break;
    }
    if (readCount) *readCount = total;
    return S_OK;
}

HRESULT KyrVltBinaryStreamOnILB2::Write(int64_t count, const void* bytes)
{
    if (count < 0) return E_INVALIDARG;
    int64_t total = 0;
    while (total < count) {
        const int64_t piece = count - total < kChunk ? count - total : kChunk;
        ULONG written = 0;
        const HRESULT hr =
            m_storage->WriteAt(static_cast<uint64_t>(m_position), static_cast<const char*>(bytes) + total,
                               static_cast<ULONG>(piece), &written);
        if (FAILED(hr)) return hr;
        m_position += written;
        if (m_position > m_size) m_size = m_position;
        total += written;
        if (written < piece) return E_UNEXPECTED;
    }
    return S_OK;
}

HRESULT KyrVltBinaryStreamOnILB2::Seek(int origin, int64_t offset)
{
    int64_t base = 0;
    if (origin == vlt_seek_begin)
        base = 0;
    else if (origin == vlt_seek_end)
        base = m_size;
    else if (origin == vlt_seek_current)
        base = m_position;
    else {
        VLTASSERT_T(false, "0");
        return E_FAIL;
    }
    int64_t target = 0;
    if (__builtin_add_overflow(base, offset, &target) || target < 0 || target > m_size) return E_FAIL;
    m_position = target;
    return S_OK;
}

HRESULT KyrVltBinaryStreamOnILB2::Tell(int64_t* position)
{
    if (!position) return E_POINTER;
    *position = m_position;
    return S_OK;
}

HRESULT KyrVltBinaryStreamOnILB2::Flush()
{
    return m_storage->Flush();
}
