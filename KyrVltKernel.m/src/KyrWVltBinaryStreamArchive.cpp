// Binary stream archives, dictionaries and raw copies between streams.
#include "KyrStream.h"
#include "KyrVltAssert.h"
#include "KyrVltBinaryStreamDictionary.h"
#include "KyrVltKyrStream.h"
#include "KyrWVltBinaryStream.h"

#include <cstdlib>
#include <new>

// Frames a stream as an archive and copies one stream into another. An archive starts with a
// four-byte header, followed by the dictionary's own start record when one is used; the read side
// takes the same steps in the same order as the write side. The dictionary hangs on m_dictionary
// between Begin and End, so a Begin call needs a stream without one, and the End calls have
// nothing to do when there is none. WriteStream copies from the source's current position, in one
// write for memory streams and in chunks for others.
static const char VLT_SOURCE_NAME[] = "KyrVltKernel.m/src/KyrWVltBinaryStreamArchive";

namespace {
constexpr unsigned char kArchiveMark = 'B';
} // namespace

KyrWVltBinaryStream& KyrWVltBinaryStream::EnableDictionary()
{
    if (!VLTASSERT_T(!m_dictionary, "!m_dictionary")) return *this;
    m_dictionary = KyrIVltBinaryStreamDictionary::Create(nullptr);
    return *this;
}

HRESULT KyrWVltBinaryStream::BeginWriteArchive(int withDictionary)
{
    if (!VLTASSERT_T(!m_dictionary, "!m_dictionary")) return ReturnFailure(E_FAIL, nullptr).GetState();
    SetEndianness(vlt_little_endian);
    // With a dictionary and m_archive at 0 the header is 'B', 0, 1, 1. BeginReadArchive refuses
    // flag bytes above 1, so both flags are reduced to 0 or 1 here.
    const unsigned char header[4] = {kArchiveMark, static_cast<unsigned char>(m_archive ? 1 : 0),
                                     static_cast<unsigned char>(withDictionary ? 1 : 0), 1};
    WriteBytes(header, 4);
    if (withDictionary) {
        KyrVltSR<KyrVltBinaryStreamDictionary> dictionary;
        dictionary.Steal(KyrVltCheckNew(new KyrVltBinaryStreamDictionary(nullptr, false, false)));
        if (!dictionary) return ReturnFailure(E_OUTOFMEMORY, nullptr).GetState();
        SetDictionary(dictionary);
        // Follows the header, because BeginReadArchive creates its dictionary only after it has
        // seen the third header byte.
        dictionary->BeginWriteArchive(*this);
    }
    return m_state;
}

HRESULT KyrWVltBinaryStream::EndWriteArchive()
{
    if (!m_dictionary) return m_state;
    KyrVltBinaryStreamDictionary* dictionary = KyrVltBinaryStreamDictionary::From(m_dictionary);
    if (!VLTASSERT_T(dictionary && dictionary->InArchive(),
                     "!m_inherited && !m_streamingMode && m_dictionaryPositionPosition!=0xFFFFFFFF"))
        return m_state;
    // Must run while the dictionary is still set; the next line lets go of it.
    dictionary->EndWriteArchive(*this);
    SetDictionary(nullptr);
    return m_state;
}

HRESULT KyrWVltBinaryStream::BeginReadArchive()
{
    if (!VLTASSERT_T(!m_dictionary, "!m_dictionary")) return E_FAIL;
    SetEndianness(vlt_little_endian);
    unsigned char header[4] = {0, 0, 0, 0};
    for (unsigned char& b : header)
        ReadByte(b);
    // A bad header is told by the return value alone: ReturnFailure is not called here, so callers
    // must look at the result and not only at the state.
    if (header[0] != kArchiveMark || header[1] > 1 || header[2] > 1 || header[3] > 1) return E_FAIL;
    m_archive = header[1];
    if (header[2] == 1) {
        KyrVltSR<KyrVltBinaryStreamDictionary> dictionary;
        dictionary.Steal(KyrVltCheckNew(new KyrVltBinaryStreamDictionary(nullptr, false, false)));
        if (!dictionary) return ReturnFailure(E_OUTOFMEMORY, nullptr).GetState();
        SetDictionary(dictionary);
        dictionary->BeginReadArchive(*this);
    }
    return m_state;
}

HRESULT KyrWVltBinaryStream::EndReadArchive()
{
    if (!m_dictionary) return m_state;
    KyrVltBinaryStreamDictionary* dictionary = KyrVltBinaryStreamDictionary::From(m_dictionary);
    if (!VLTASSERT_T(dictionary && dictionary->InArchive(),
                     "!m_inherited && !m_streamingMode && m_dictionaryPositionPosition!=0xFFFFFFFF"))
        return m_state;
    // Unlike the write side, nothing more is asked of the dictionary; it is only taken off the
    // stream.
    SetDictionary(nullptr);
    return m_state;
}

KyrWVltBinaryStream& KyrWVltBinaryStream::WriteStream(KyrWVltBinaryStream& source)
{
    KyrIVltBinaryStream* stream = source.GetStream();
    if (!VLTASSERT_T(stream, "&iSrcStream")) return *this;
    return WriteStream(*stream);
}

KyrWVltBinaryStream& KyrWVltBinaryStream::WriteStream(KyrIVltBinaryStream& source)
{
    if (!VLTASSERT_T(!m_null, "m_stream")) return *this;
    // A stream copied into itself would be read and moved by its own writes.
    if (!VLTASSERT_T(m_stream != &source, "m_stream != &iSrcStream")) return *this;
    if (KyrVltMemoryStream* memory = dynamic_cast<KyrVltMemoryStream*>(&source)) {
        // One write from the source's position to its end.
        int64_t available = 0;
        const char* bytes = memory->ReadWindow(&available);
        // The source moves on only after the write succeeded, so a failed copy leaves its position
        // unchanged.
        if (available > 0 && WriteRaw(bytes, available)) memory->Consumed(available);
        return *this;
    }
    int64_t remaining = -1;
    if (KyrVltKyrStream* platform = dynamic_cast<KyrVltKyrStream*>(&source)) {
        KyrStatStg stats;
        HRESULT hr = S_OK;
        if (!VLTCHECK_T(SUCCEEDED(hr = platform->GetKyrStream()->Stat(&stats, KYR_STATFLAG_NONAME)),
                        "SUCCEEDED(hr = srcKyrStream->Stat(&stat, STATFLAG_NONAME))") &&
            FAILED(hr)) {
            ReturnFailure(hr, nullptr);
            return *this;
        }
        int64_t at = 0;
        // If Tell fails, remaining stays -1 and the copy goes on as one of unknown size, without
        // the room made in advance and without the final size test.
        if (SUCCEEDED(hr) && SUCCEEDED(platform->Tell(&at))) {
            remaining = static_cast<int64_t>(stats.cbSize) - at;
            if (remaining < 0) remaining = 0;
            const int64_t here = GetCurrentPosition();
            if (here >= 0) Reallocate(here + remaining);
        }
    }
    // Nothing to copy is not a failure.
    if (remaining == 0) return *this;
    int64_t chunk = GetOptimalBufferSize() - 1;
    // A known small size shrinks the buffer: with 10 bytes left the chunk is 10, the first read
    // fills it, and a second read of 0 bytes ends the loop with total at 10.
    if (remaining > 0 && remaining < chunk) chunk = remaining;
    if (chunk < 1) chunk = 1;
    char* buffer = static_cast<char*>(std::malloc(static_cast<size_t>(chunk)));
    if (!buffer) {
        ReturnFailure(E_OUTOFMEMORY, nullptr);
        return *this;
    }
    int64_t total = 0;
    for (;;) {
        int64_t got = 0;
        const HRESULT hr = source.Read(chunk, buffer, &got);
        if (FAILED(hr)) {
            ReturnFailure(hr, nullptr);
            break;
        }
        if (got > 0 && !WriteRaw(buffer, got)) break;
        total += got;
        // A short read is taken as the end of the source, so a source that returns fewer bytes
        // than asked in mid-stream makes the copy fail on the extra byte.
        if (got < chunk) {
            // The end: one more byte must not come, and a known size must
            // have been met; a source that changed under the copy fails.
            char extra = 0;
            got = 0;
            if (FAILED(source.Read(1, &extra, &got)) || got != 0 || (remaining >= 0 && total != remaining))
                ReturnFailure(E_FAIL, nullptr);
            break;
        }
    }
    std::free(buffer);
    return *this;
}
