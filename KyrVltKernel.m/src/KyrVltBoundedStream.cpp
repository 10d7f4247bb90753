// A window onto another byte stream.
#include "KyrVltBoundedStream.h"

#include "KyrMetaClass.h"
#include "KyrVltAssert.h"

#include <new>

// Presents part of another byte stream as a stream whose offsets count from zero. The window
// begins at m_start and ends m_length bytes later, or has no end if m_length is -1. m_cur keeps
// the window's position as an absolute offset in the inner stream. Tell, Read, Seek and Write go
// through Synchronize first, which puts the inner stream back at m_cur, so other users may move it
// between calls.
static const char VLT_SOURCE_NAME[] = "KyrVltKernel.m/src/KyrVltBoundedStream";

KyrVltBoundedStream* KyrVltBoundedStream::Create(KyrIVltBinaryStream* inner, int64_t start, int64_t length)
{
    if (!inner) return nullptr;
    return new (std::nothrow) KyrVltBoundedStream(inner, start, length);
}

const KyrMetaClass* KyrVltBoundedStream::GetMetaObject() const
{
    static const KyrMetaClass* const meta = MakeMetaObject("KyrVltBoundedStream");
    return meta;
}

HRESULT KyrVltBoundedStream::Synchronize()
{
    int64_t position = 0;
    HRESULT hr = m_inner->Tell(&position);
    if (FAILED(hr)) return hr;
    if (position != m_cur) {
        hr = m_inner->Seek(vlt_seek_begin, m_cur);
        if (FAILED(hr)) return hr;
        // Asks again where the seek landed, since the checks below judge the real position, not
        // the requested one.
        hr = m_inner->Tell(&position);
        if (FAILED(hr)) return hr;
    }
    if (!VLTASSERT_T(position == m_cur, "oPosition == m_cur")) return E_FAIL;
    if (!VLTASSERT_T(position >= m_start && (m_length == -1 || position <= m_start + m_length),
                     "oPosition>=m_start && (m_length==-1 || oPosition<=(m_start+m_length))"))
        return E_FAIL;
    return S_OK;
}

HRESULT KyrVltBoundedStream::Tell(int64_t* position)
{
    if (!position) return E_POINTER;
    const HRESULT hr = Synchronize();
    if (FAILED(hr)) return hr;
    *position = m_cur - m_start;
    return S_OK;
}

HRESULT KyrVltBoundedStream::Read(int64_t count, void* bytes, int64_t* readCount)
{
    if (readCount) *readCount = 0;
    const HRESULT sync = Synchronize();
    if (FAILED(sync)) return sync;
    if (m_length != -1) {
        // With m_start 100, m_length 50 and m_cur 140, left is 10, so a Read of 30 asks for 10; at
        // the window's end it asks for 0.
        const int64_t left = m_start + m_length - m_cur;
        if (count > left) count = left > 0 ? left : 0;
    }
    int64_t got = 0;
    const HRESULT hr = m_inner->Read(count, bytes, &got);
    // Delivered bytes count even when hr is a failure, which keeps m_cur level with the inner
    // stream.
    if (got > 0) m_cur += got;
    if (readCount) *readCount = got;
    return hr;
}

HRESULT KyrVltBoundedStream::Seek(int origin, int64_t offset)
{
    HRESULT hr = Synchronize();
    if (FAILED(hr)) return hr;
    int64_t target = 0;
    bool overflow = false;
    if (origin == vlt_seek_begin)
        overflow = __builtin_add_overflow(m_start, offset, &target);
    else if (origin == vlt_seek_current)
        overflow = __builtin_add_overflow(m_cur, offset, &target);
    else if (origin == vlt_seek_end) {
        if (m_length != -1)
            overflow = __builtin_add_overflow(m_start + m_length, offset, &target);
        else {
            // The inner stream's end: seek there, ask, and come back.
            int64_t end = 0;
            hr = m_inner->Seek(vlt_seek_end, 0);
            if (SUCCEEDED(hr)) hr = m_inner->Tell(&end);
            // Tried even if the end could not be found, so that the query does not leave the inner
            // stream displaced; the earlier error is returned first.
            const HRESULT back = m_inner->Seek(vlt_seek_begin, m_cur);
            if (FAILED(hr)) return hr;
            if (FAILED(back)) return back;
            overflow = __builtin_add_overflow(end, offset, &target);
        }
    } else {
        VLTASSERT_T(false, "0");
        return E_FAIL;
    }
    // The end itself is a valid target: with m_start 100 and m_length 50, offset 50 from the
    // beginning passes and 51 is refused. A refusal leaves m_cur as it was.
    if (overflow || target < m_start || (m_length != -1 && target > m_start + m_length))
        return E_ACCESSDENIED;
    hr = m_inner->Seek(vlt_seek_begin, target);
    if (FAILED(hr)) return hr;
    m_cur = target;
    return S_OK;
}

HRESULT KyrVltBoundedStream::Write(int64_t count, const void* bytes)
{
    if (!VLTASSERT_T(m_length == -1, "m_length == -1")) return E_ACCESSDENIED;
    HRESULT hr = Synchronize();
    if (FAILED(hr)) return hr;
    hr = m_inner->Write(count, bytes);
    // The inner Write gives no byte count, so m_cur moves by the whole count or not at all; after
    // a failure the next Synchronize seeks back to it.
    if (SUCCEEDED(hr) && count > 0) m_cur += count;
    return hr;
}

HRESULT KyrVltBoundedStream::Flush()
{
    return m_inner->Flush();
}
