// The byte stream over the platform's lock-bytes storage.
#include "KyrVltBinaryStreamOnILB2.h"

#include "KyrMetaClass.h"
#include "KyrVltAssert.h"
#include "KyrVltErrorLogHooks.h"

#include <new>

// Keeps its own position and size over a storage that is addressed by absolute offset. Read and
// Write go through InPieces, which splits a 64-bit count into pieces the storage can take, and
// move the position by what was really transferred. Seek and Tell work on the kept values alone.
static const char VLT_SOURCE_NAME[] = "KyrVltKernel.m/src/KyrVltBinaryStreamOnILB2";

KyrVltBinaryStreamOnILB2* KyrVltBinaryStreamOnILB2::Create(KyrILockBytes2* storage, int64_t size,
                                                           int closeOnRelease)
{
    if (!storage) return nullptr;
    return new (std::nothrow) KyrVltBinaryStreamOnILB2(storage, size, closeOnRelease);
}

KyrVltBinaryStreamOnILB2::~KyrVltBinaryStreamOnILB2()
{
    // A destructor can't return an error, so a failed close is only logged.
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
    int64_t total = 0;
    const HRESULT hr = InPieces(count, &total, [&](int64_t done, ULONG piece, ULONG* read) {
        const HRESULT step = m_storage->ReadAt(static_cast<uint64_t>(m_position),
                                               static_cast<char*>(bytes) + done, piece, read);
        // The position moves by the bytes delivered, not by those asked for, so after a short read
        // or a later failure it still matches the data received.
        if (SUCCEEDED(step)) m_position += *read;
        return step;
    });
    if (readCount) *readCount = total;
    // A short read counts as success: S_FALSE becomes S_OK, and readCount is the caller's only
    // sign of it.
    return FAILED(hr) ? hr : S_OK;
}

HRESULT KyrVltBinaryStreamOnILB2::Write(int64_t count, const void* bytes)
{
    if (count < 0) return E_INVALIDARG;
    int64_t total = 0;
    const HRESULT hr = InPieces(count, &total, [&](int64_t done, ULONG piece, ULONG* written) {
        const HRESULT step = m_storage->WriteAt(static_cast<uint64_t>(m_position),
                                                static_cast<const char*>(bytes) + done, piece, written);
        if (SUCCEEDED(step)) {
            m_position += *written;
            // Overwriting inside the stream leaves the size alone; only writing past the end
            // raises it. Writing 10 bytes at 95 of 100 gives 105.
            if (m_position > m_size) m_size = m_position;
        }
        return step;
    });
    if (FAILED(hr)) return hr;
    // Unlike a short read, a short write is an error, because the caller has no count to notice it
    // by.
    return hr == S_FALSE ? E_UNEXPECTED : S_OK;
}

HRESULT KyrVltBinaryStreamOnILB2::Seek(int origin, int64_t offset)
{
    int64_t target = 0;
    const HRESULT hr = SeekTarget(origin, offset, m_position, m_size, &target);
    // An unknown origin is a caller's mistake and is asserted; a target out of range just returns
    // its error. Either way the position stays put.
    if (hr == E_INVALIDARG) {
        VLTASSERT_T(false, "0");
        return E_FAIL;
    }
    if (FAILED(hr)) return hr;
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
