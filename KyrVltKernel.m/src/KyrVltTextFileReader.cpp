// The text file reader over a byte stream.
#include "KyrVltTextFileReader.h"

#include "KyrFileSystem.h"
#include "KyrVltSR.h"
#include "KyrVltUTF8StringHooks.h"
#include "KyrWVltBinaryStream.h"

#include <climits>
#include <cstring>
#include <new>
#include <string>

namespace {

constexpr int kReadBuffer = 1024;
// Texts are i32-sized strings.
constexpr size_t kMaxText = INT_MAX - 64;

// Checks and delivers n bytes of text.
HRESULT Deliver(const char* text, size_t n, unsigned int flags, KyrVltTextFileReader::StringRef out)
{
    // Unless vlt_no_check is set, a zero byte anywhere refuses the text, as does invalid UTF-8.
    bool ok = (flags & KyrVltTextFileReader::vlt_no_check) != 0 ||
              (std::memchr(text, 0, n) == nullptr && KyrCodePage::IsUTF8(text, n));
    // The UTF-8 target wins if both are set. With neither, the result just tells whether the text
    // passed the check.
    if (out.m_utf8) {
        *out.m_utf8 = ok ? KyrVltUTF8String(text, static_cast<int>(n)) : KyrVltUTF8String();
        // An empty string made from a non-empty text means that its memory could not be had.
        if (ok && n > 0 && out.m_utf8->length() == 0) return E_OUTOFMEMORY;
    } else if (out.m_unicode) {
        // A failed conversion is reported as E_FAIL, with the target left empty.
        if (ok && FAILED(out.m_unicode->BuildFromUTF8(text, n))) ok = false;
        if (!ok) *out.m_unicode = KyrUnicodeString();
    }
    return ok ? S_OK : E_FAIL;
}

bool HasBom(const char* s, size_t n)
{
    return n >= 3 && std::memcmp(s, "\xEF\xBB\xBF", 3) == 0;
}

bool IsBlank(const char* s, size_t n)
{
    // An empty line counts as blank.
    for (size_t i = 0; i < n; ++i)
        if (s[i] != ' ' && s[i] != '\t') return false;
    return true;
}

// Removes the CR of every CR LF in place; the new length.
size_t DropCrBeforeLf(char* p, size_t n)
{
    // Bytes before to are finished, bytes from from on are still to be read. For "a\r\nb" the
    // first pass keeps "a" and jumps to the LF, and the second moves "\nb" down, giving length 3.
    // A CR without a following LF is kept.
    size_t to = 0, from = 0;
    while (from < n) {
        const void* cr = std::memchr(p + from, '\r', n - from);
        const size_t at = cr ? static_cast<size_t>(static_cast<const char*>(cr) - p) : n;
        const bool pair = cr && at + 1 < n && p[at + 1] == '\n';
        const size_t stop = !cr ? n : (pair ? at : at + 1);
        // The ranges may overlap, so memcpy would not do.
        if (to != from) std::memmove(p + to, p + from, stop - from);
        to += stop - from;
        from = pair ? at + 1 : stop;
    }
    return to;
}

void Clear(KyrVltTextFileReader::StringRef out)
{
    if (out.m_utf8) *out.m_utf8 = KyrVltUTF8String();
    if (out.m_unicode) *out.m_unicode = KyrUnicodeString();
}

} // namespace

// Reading state shared by ReadLine and ReadAll. Bytes of m_read from m_position up to m_fill have
// been read but not yet returned, and both methods use them before reading more. m_bytes is
// scratch space: ReadLine gathers split lines in it, ReadAll the content of a stream without a
// known size.
struct KyrVltTextFileReader::Impl
{
    KyrVltSR<KyrIVltBinaryStream> m_stream;
    std::string m_bytes;
    char m_read[kReadBuffer];
    int m_fill = 0;
    int m_position = 0;
    bool m_endOfStream = false;
    bool m_atStart = true; // no line read yet: a byte order mark may come
    unsigned int m_flags = 0;
    // Counts lines returned by ReadLine. Reset leaves it and m_flags alone, so both carry over to
    // the next stream.
    int m_lines = 0;

    void Reset(KyrIVltBinaryStream* stream)
    {
        m_stream = stream;
        m_fill = m_position = 0;
        m_endOfStream = false;
        m_atStart = true;
    }

    // Refills the read buffer; false at the end (hr set on a failure).
    bool Refill(HRESULT& hr)
    {
        if (m_endOfStream) return false;
        int64_t got = 0;
        hr = m_stream->Read(kReadBuffer, m_read, &got);
        if (FAILED(hr)) {
            // A failed read also ends the stream, so later calls do not read from it again.
            m_endOfStream = true;
            return false;
        }
        hr = S_OK;
        m_position = 0;
        // The count is held within 0 to kReadBuffer, so m_fill cannot point past the buffer.
        m_fill = got < 0 ? 0 : static_cast<int>(got > kReadBuffer ? kReadBuffer : got);
        if (m_fill < kReadBuffer) m_endOfStream = true;
        return m_fill > 0;
    }
};

// Allocation may fail and leave m_impl null, which is why the other methods test it. The result of
// Open is not kept here: after a failure ReadAll returns E_FAIL and ReadLine STG_E_INVALIDHANDLE.
KyrVltTextFileReader::KyrVltTextFileReader(const KyrUnicodeString& path) : m_impl(new (std::nothrow) Impl)
{
    if (!path.IsNull()) Open(path);
}

KyrVltTextFileReader::~KyrVltTextFileReader()
{
    delete m_impl;
}

HRESULT KyrVltTextFileReader::Open(const KyrUnicodeString& path)
{
    if (!m_impl) return E_OUTOFMEMORY;
    // The old stream is dropped first, so a failed Open leaves the reader with no stream instead
    // of the previous file.
    m_impl->Reset(nullptr);
    KyrUnicodeString system;
    HRESULT hr = KyrGetSystemPath(path, system);
    if (FAILED(hr)) return hr;
    if (system.IsNull()) return KYR_HRESULT(0x80070002);
    // A folder opens for reading on this system but holds no text.
    KyrStatInfo64 info{};
    // A failed stat is no error here; opening the stream decides.
    if (SUCCEEDED(KyrFileStat64(system, &info)) && info.IsDirectory()) return E_ACCESSDENIED;
    KyrVltSR<KyrIVltBinaryStream> stream;
    hr = KyrWVltBinaryStream::CreateFileStream(system, "rb", stream);
    if (SUCCEEDED(hr)) m_impl->Reset(stream);
    return hr;
}

KyrVltTextFileReader& KyrVltTextFileReader::SetStream(KyrIVltBinaryStream* stream)
{
    if (m_impl) m_impl->Reset(stream);
    return *this;
}

KyrVltTextFileReader& KyrVltTextFileReader::SetFlags(unsigned int flags)
{
    if (m_impl) m_impl->m_flags = flags;
    return *this;
}

int KyrVltTextFileReader::LineCount() const noexcept
{
    return m_impl ? m_impl->m_lines : 0;
}

HRESULT KyrVltTextFileReader::ReadAll(StringRef out)
{
    // Clearing first leaves the target empty on the early returns below.
    Clear(out);
    if (!m_impl || !m_impl->m_stream) return E_FAIL;
    Impl& d = *m_impl;
    try {
        // What ReadLine took into its buffer but did not return comes first.
        const size_t had = static_cast<size_t>(d.m_fill - d.m_position);
        const char* ahead = d.m_read + d.m_position;
        // Marks the buffered bytes as used. The pointer ahead stays good because nothing below
        // refills m_read.
        d.m_position = d.m_fill;
        KyrVltUTF8String text;
        int64_t size = 0;
        const HRESULT sized = KyrWVltBinaryStream::GetSize(d.m_stream, size);
        if (SUCCEEDED(sized) && size > 0) {
            // Read straight into the string's own bytes.
            if (static_cast<uint64_t>(size) > kMaxText - had) return E_OUTOFMEMORY;
            // The payload holds the buffered bytes followed by the rest of the stream: 24 left
            // over and a size of 1000 need 1024 bytes.
            char* p = text.CreatePayload(static_cast<int>(had + static_cast<size_t>(size)));
            if (p == nullptr) return E_OUTOFMEMORY;
            if (had > 0) std::memcpy(p, ahead, had);
            int64_t got = 0;
            const HRESULT hr = d.m_stream->Read(size, p + had, &got);
            if (FAILED(hr)) return hr;
            // The payload was sized for the full count, so a short read must not be passed on as
            // text.
            if (got < size) return E_UNEXPECTED;
        } else {
            // No size to go by (a pipe, a file of the system's own): read to the end.
            std::string& bytes = d.m_bytes;
            bytes.assign(ahead, had);
            char chunk[65536];
            for (;;) {
                int64_t got = 0;
                const HRESULT hr = d.m_stream->Read(sizeof chunk, chunk, &got);
                if (FAILED(hr)) return hr;
                if (got <= 0) break;
                // Subtracting from the limit, instead of adding to the size, keeps the test from
                // overflowing.
                if (static_cast<uint64_t>(got) > kMaxText - bytes.size()) return E_OUTOFMEMORY;
                bytes.append(chunk, static_cast<size_t>(got));
                if (got < static_cast<int64_t>(sizeof chunk)) break;
            }
            if (!bytes.empty()) {
                text = KyrVltUTF8String(bytes.data(), static_cast<int>(bytes.size()));
                // The bytes were not empty, so an empty string means the allocation failed.
                if (text.length() == 0) return E_OUTOFMEMORY;
            }
            bytes.clear();
        }
        // The content has been taken, so a following ReadLine finds no bytes and returns S_FALSE.
        d.m_endOfStream = true;
        size_t n = static_cast<size_t>(text.length());
        // An empty source is a success with an empty text.
        if (n == 0) return Deliver("", 0, d.m_flags, out);
        KyrVltUTF8StringInternal* payload = text._Payload();
        char* p = payload->Bytes();
        if (!(d.m_flags & vlt_keep_cr)) n = DropCrBeforeLf(p, n);
        if (HasBom(p, n)) {
            std::memmove(p, p + 3, n - 3);
            n -= 3;
        }
        // Checked after the CRs and the byte order mark are gone, so the test covers just the
        // bytes that are returned.
        const bool ok =
            (d.m_flags & vlt_no_check) != 0 || (std::memchr(p, 0, n) == nullptr && KyrCodePage::IsUTF8(p, n));
        if (!ok) return E_FAIL;
        // The bytes were edited in place, so anything the string cached for the old content, and
        // its old length, must be replaced before it is handed out.
        payload->ClearCaches();
        payload->SetLength(static_cast<int>(n));
        if (out.m_utf8) {
            *out.m_utf8 = std::move(text);
            return S_OK;
        }
        // The text has been checked above, so the second check is skipped. p points into text,
        // which has not been moved from on this path.
        return Deliver(p, n, vlt_no_check, out);
    } catch (const std::bad_alloc&) {
        d.m_bytes.clear();
        return E_OUTOFMEMORY;
    }
}

HRESULT KyrVltTextFileReader::ReadLine(StringRef out)
{
    Clear(out);
    if (!m_impl || !m_impl->m_stream) return STG_E_INVALIDHANDLE;
    Impl& d = *m_impl;
    try {
        // Runs again only after a skipped blank line.
        for (;;) {
            std::string& line = d.m_bytes;
            line.clear();
            bool any = false; // a byte of this line was consumed
            bool ended = false;
            HRESULT hr = S_OK;
            const char* text = nullptr; // the line, in the read buffer or in line
            size_t n = 0;
            while (!ended) {
                // Ends the line when the buffer is used up and no more can be read; hr tells a
                // failure from the end of the stream.
                if (d.m_position == d.m_fill && !d.Refill(hr)) break;
                const char* start = d.m_read + d.m_position;
                const int left = d.m_fill - d.m_position;
                const void* lf = std::memchr(start, '\n', static_cast<size_t>(left));
                const int take = lf ? static_cast<int>(static_cast<const char*>(lf) - start) : left;
                if (lf && !any) {
                    // The whole line is in the buffer: no copy.
                    text = start;
                    n = static_cast<size_t>(take);
                    d.m_position += take + 1;
                    any = ended = true;
                    break;
                }
                if (static_cast<size_t>(take) > kMaxText - line.size()) return E_OUTOFMEMORY;
                // The piece is copied because the next refill overwrites m_read. A line with 10
                // bytes at the end of one buffer and 20 in the next is joined here.
                line.append(start, static_cast<size_t>(take));
                d.m_position += take + (lf ? 1 : 0);
                // Lets a last line without LF count: "a\nb" gives "a", then "b", then S_FALSE.
                any = true;
                ended = lf != nullptr;
            }
            // A read failure drops the part of the line gathered so far.
            if (FAILED(hr)) return hr;
            if (!any) return S_FALSE;
            if (text == nullptr) {
                text = line.data();
                n = line.size();
            }
            // The CR of CR LF, also when the pair straddled a refill.
            if (ended && n > 0 && text[n - 1] == '\r') --n;
            // The mark is removed before the blank test, so a first line holding nothing else
            // counts as blank.
            if (d.m_atStart && HasBom(text, n)) {
                text += 3;
                n -= 3;
            }
            d.m_atStart = false;
            // Skipped lines are not added to the line count.
            if ((d.m_flags & vlt_skip_blank) && IsBlank(text, n)) continue;
            hr = Deliver(text, n, d.m_flags, out);
            // The refused line is already consumed, so the next call goes on with the line after
            // it and the count stays as it was.
            if (FAILED(hr)) return hr;
            ++d.m_lines;
            return S_OK;
        }
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

namespace {

// KyrVltUTF8String::ReadFile reads through this reader.
HRESULT ReadTextFile(const char* path, unsigned int flags, KyrVltUTF8String& content)
{
    if (path == nullptr || *path == '\0') return E_INVALIDARG;
    KyrVltTextFileReader reader;
    const HRESULT hr = reader.Open(KyrUnicodeString(path));
    if (FAILED(hr)) return hr;
    // The flags have to be set before ReadAll, which reads them while it works.
    return reader.SetFlags(flags).ReadAll(content);
}

// Initialising this constant installs the function during static initialisation; the comma
// expression merely supplies the value true.
const bool s_readFileInstalled = (KyrVltSetReadTextFileFunction(&ReadTextFile), true);

} // namespace
