// The byte stream over a standard-library file.
#include "KyrVltFileStream.h"

#include "KyrMetaClass.h"
#include "KyrVltAssert.h"
#include "KyrVltErrorLogHooks.h"

#include <new>
#include <sys/types.h>

// Moves bytes between callers and a FILE and reports outcomes as HRESULTs. Read and Write pass
// through Turn, which uses m_direction to see whether the last transfer went the other way; a
// successful Seek clears that memory. The transfers use the unlocked stdio calls, which take no
// lock on the file, so threads sharing a stream must take turns themselves.
static const char VLT_SOURCE_NAME[] = "KyrVltKernel.m/src/KyrVltFileStream";

namespace {
enum { kNone = 0, kReading = 1, kWriting = 2 };
} // namespace

KyrVltFileStream* KyrVltFileStream::Create(FILE* file, bool ownsFile)
{
    if (!VLTASSERT_T(file, "m_file")) return nullptr;
    KyrVltFileStream* stream = new (std::nothrow) KyrVltFileStream(file, ownsFile);
    // With ownsFile set, the file is taken over even when no stream can be made, so the caller
    // must not close it after a null result.
    if (!stream && ownsFile) std::fclose(file);
    return stream;
}

KyrVltFileStream::~KyrVltFileStream()
{
    if (m_ownsFile && std::fclose(m_file) != 0) KyrVltKernelAbend("fclose failed", VLT_SOURCE_NAME, __LINE__);
}

const KyrMetaClass* KyrVltFileStream::GetMetaObject() const
{
    static const KyrMetaClass* const meta = MakeMetaObject("KyrVltFileStream");
    return meta;
}

bool KyrVltFileStream::Turn(int direction)
{
    // C requires a positioning call between output and input on one file.
    if (m_direction != kNone && m_direction != direction && fseeko(m_file, 0, SEEK_CUR) != 0) return false;
    // Set only once the positioning call has succeeded; after a failure the next transfer tries
    // the turn again.
    m_direction = direction;
    return true;
}

HRESULT KyrVltFileStream::Read(int64_t count, void* bytes, int64_t* readCount)
{
    // Cleared first, so the early exits report zero bytes.
    if (readCount) *readCount = 0;
    if (count == 0) return S_OK;
    if (count < 0 || !bytes) return E_INVALIDARG;
    if (!Turn(kReading)) return E_FAIL;
    const size_t got = fread_unlocked(bytes, 1, static_cast<size_t>(count), m_file);
    if (readCount) *readCount = static_cast<int64_t>(got);
    if (got == static_cast<size_t>(count)) return S_OK;
    // Short: a success only at the end of the file.
    if (ferror_unlocked(m_file) || !feof_unlocked(m_file)) {
        clearerr_unlocked(m_file);
        return E_FAIL;
    }
    // The end-of-file mark is sticky, so it is cleared to let a later read try again. Asking for
    // 10 bytes with 4 left gives S_OK and a readCount of 4.
    clearerr_unlocked(m_file);
    return S_OK;
}

HRESULT KyrVltFileStream::Write(int64_t count, const void* bytes)
{
    if (count == 0) return S_OK;
    if (count < 0 || !bytes) return E_INVALIDARG;
    if (!Turn(kWriting)) return E_FAIL;
    // On failure, part of the bytes may already have been accepted.
    if (fwrite_unlocked(bytes, 1, static_cast<size_t>(count), m_file) != static_cast<size_t>(count)) {
        clearerr_unlocked(m_file);
        return E_FAIL;
    }
    return S_OK;
}

HRESULT KyrVltFileStream::Seek(int origin, int64_t offset)
{
    int whence = SEEK_SET;
    if (origin == vlt_seek_begin)
        whence = SEEK_SET;
    else if (origin == vlt_seek_end)
        whence = SEEK_END;
    else if (origin == vlt_seek_current)
        whence = SEEK_CUR;
    else {
        VLTASSERT_T(false, "0");
        return E_FAIL;
    }
    if (fseeko(m_file, static_cast<off_t>(offset), whence) != 0) return E_FAIL;
    // A seek lets the next transfer go either way.
    m_direction = kNone;
    return S_OK;
}

HRESULT KyrVltFileStream::Tell(int64_t* position)
{
    if (!position) return E_POINTER;
    const off_t at = ftello(m_file);
    if (at < 0) return E_FAIL;
    *position = static_cast<int64_t>(at);
    return S_OK;
}

HRESULT KyrVltFileStream::Flush()
{
    if (std::fflush(m_file) != 0) return E_FAIL;
    m_direction = kNone;
    return S_OK;
}
