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

bool HasBom(const std::string& s)
{
    return s.size() >= 3 && std::memcmp(s.data(), "\xEF\xBB\xBF", 3) == 0;
}

bool IsBlank(const std::string& s)
{
    for (char c : s)
        if (c != ' ' && c != '\t') return false;
    return true;
}

// Checks and delivers the text (without its byte order mark from `from`).
HRESULT Deliver(const std::string& bytes, size_t from, unsigned int flags,
                KyrVltTextFileReader::StringRef out)
{
    const char* text = bytes.data() + from;
    const size_t n = bytes.size() - from;
    bool ok = (flags & KyrVltTextFileReader::vlt_no_check) != 0 ||
              (std::memchr(text, 0, n) == nullptr && KyrCodePage::IsUTF8(text, n));
    if (out.m_utf8) {
        *out.m_utf8 = ok ? KyrVltUTF8String(text, static_cast<int>(n)) : KyrVltUTF8String();
        if (ok && n > 0 && out.m_utf8->length() == 0) return E_OUTOFMEMORY;
    } else if (out.m_unicode) {
        if (ok && FAILED(out.m_unicode->BuildFromUTF8(text, n))) ok = false;
        if (!ok) *out.m_unicode = KyrUnicodeString();
    }
    return ok ? S_OK : E_FAIL;
}

void Clear(KyrVltTextFileReader::StringRef out)
{
    if (out.m_utf8) *out.m_utf8 = KyrVltUTF8String();
    if (out.m_unicode) *out.m_unicode = KyrUnicodeString();
}

} // namespace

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
            m_endOfStream = true;
            return false;
        }
        hr = S_OK;
        m_position = 0;
        m_fill = got < 0 ? 0 : static_cast<int>(got > kReadBuffer ? kReadBuffer : got);
        if (m_fill < kReadBuffer) m_endOfStream = true;
        return m_fill > 0;
    }
};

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
    m_impl->Reset(nullptr);
    KyrUnicodeString system;
    HRESULT hr = KyrGetSystemPath(path, system);
    if (FAILED(hr)) return hr;
    if (system.IsNull()) return KYR_HRESULT(0x80070002);
    // A folder opens for reading on this system but holds no text.
    KyrStatInfo64 info{};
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
    Clear(out);
    if (!m_impl || !m_impl->m_stream) return E_FAIL;
    Impl& d = *m_impl;
    try {
        std::string& bytes = d.m_bytes;
        // What ReadLine took into its buffer but did not return comes first.
        bytes.assign(d.m_read + d.m_position, static_cast<size_t>(d.m_fill - d.m_position));
        d.m_position = d.m_fill;
        int64_t size = 0;
        const HRESULT sized = KyrWVltBinaryStream::GetSize(d.m_stream, size);
        if (SUCCEEDED(sized) && size > 0) {
            if (static_cast<uint64_t>(size) > kMaxText - bytes.size()) return E_OUTOFMEMORY;
            const size_t had = bytes.size();
            bytes.resize(had + static_cast<size_t>(size));
            int64_t got = 0;
            const HRESULT hr = d.m_stream->Read(size, &bytes[had], &got);
            if (FAILED(hr)) return hr;
            if (got < size) return E_UNEXPECTED;
        } else {
            // No size to go by (a pipe, a file of the system's own): read to the end.
            char chunk[65536];
            for (;;) {
                int64_t got = 0;
                const HRESULT hr = d.m_stream->Read(sizeof chunk, chunk, &got);
                if (FAILED(hr)) return hr;
                if (got <= 0) break;
                if (static_cast<uint64_t>(got) > kMaxText - bytes.size()) return E_OUTOFMEMORY;
                bytes.append(chunk, static_cast<size_t>(got));
                if (got < static_cast<int64_t>(sizeof chunk)) break;
            }
        }
        d.m_endOfStream = true;
        if (!(d.m_flags & vlt_keep_cr)) {
            size_t to = 0;
            const size_t n = bytes.size();
            for (size_t from = 0; from < n; ++from) {
                if (bytes[from] == '\r' && from + 1 < n && bytes[from + 1] == '\n') continue;
                bytes[to++] = bytes[from];
            }
            bytes.resize(to);
        }
        const HRESULT hr = Deliver(bytes, HasBom(bytes) ? 3 : 0, d.m_flags, out);
        bytes.clear();
        return hr;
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
        for (;;) {
            std::string& line = d.m_bytes;
            line.clear();
            bool any = false; // a byte of this line was consumed
            bool ended = false;
            HRESULT hr = S_OK;
            while (!ended) {
                if (d.m_position == d.m_fill && !d.Refill(hr)) break;
                const char* start = d.m_read + d.m_position;
                const int left = d.m_fill - d.m_position;
                const void* lf = std::memchr(start, '\n', static_cast<size_t>(left));
                const int take = lf ? static_cast<int>(static_cast<const char*>(lf) - start) : left;
                if (static_cast<size_t>(take) > kMaxText - line.size()) return E_OUTOFMEMORY;
                line.append(start, static_cast<size_t>(take));
                d.m_position += take + (lf ? 1 : 0);
                any = true;
                ended = lf != nullptr;
            }
            if (FAILED(hr)) return hr;
            if (!any) return S_FALSE;
            // The CR of CR LF, also when the pair straddled a refill.
            if (ended && !line.empty() && line.back() == '\r') line.pop_back();
            const size_t from = d.m_atStart && HasBom(line) ? 3 : 0;
            d.m_atStart = false;
            if ((d.m_flags & vlt_skip_blank) && IsBlank(line.substr(from))) continue;
            hr = Deliver(line, from, d.m_flags, out);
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
    return reader.SetFlags(flags).ReadAll(content);
}

const bool s_readFileInstalled = (KyrVltSetReadTextFileFunction(&ReadTextFile), true);

} // namespace
