// Concatenation, joining, splitting and formatting of platform strings.
#include "KyrVltStringUtils.h"

#include "KyrUnicodeCodec.h"
#include "KyrVltAssert.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

static const char VLT_SOURCE_NAME[] = "KyrVltKernel.m/src/KyrVltStringUtils";

namespace {

// The longest text a platform string holds.
constexpr size_t kMaxBytes = 0x7FFFFFFFu - 64u;

// A byte buffer on the stack for short texts, on the heap for long ones.
class ByteBuffer
{
public:
    explicit ByteBuffer(size_t size)
        : m_data(size <= sizeof(m_local) ? m_local
                                         : static_cast<char*>(KyrVltCheckMalloc(std::malloc(size), size)))
    {
    }
    ~ByteBuffer()
    {
        if (m_data != m_local) std::free(m_data);
    }
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;
    char* data() const noexcept { return m_data; }

private:
    char m_local[256];
    char* m_data;
};

// The platform string of UTF-8 bytes; bytes that are not UTF-8 (a piece cut
// inside a character by an odd separator) become U+FFFD instead of being lost.
KyrUnicodeString FromUTF8(const char* bytes, size_t length)
{
    KyrUnicodeString text;
    if (length == 0) return text;
    if (text.BuildFromUTF8(bytes, length) >= 0) return text;
    return KyrUnicodeString(bytes, static_cast<int>(length));
}

// Reports a total that no platform string can hold; true when it fits.
bool FitsText(size_t total)
{
    if (total <= kMaxBytes) return true;
    KyrVltOnIntegerOverflow(&total, 2u * sizeof(total));
    return false;
}

// Appends the items (and separators) into one text; used by concatenation
// and joining. A null separator means none.
KyrUnicodeString Glue(const KyrUnicodeString* separator, const KyrUnicodeString* items, size_t count,
                      bool excludeEmpty)
{
    if (items == nullptr) return KyrUnicodeString();
    const size_t sepBytes = separator != nullptr ? static_cast<size_t>(separator->GetLengthInByte()) : 0;
    size_t total = 0, kept = 0;
    const KyrUnicodeString* only = nullptr;
    for (size_t i = 0; i < count; ++i) {
        if (excludeEmpty && items[i].IsNull()) continue;
        total += static_cast<size_t>(items[i].GetLengthInByte()) + (kept > 0 ? sepBytes : 0);
        only = &items[i];
        ++kept;
        if (total > kMaxBytes) break;
    }
    if (kept == 0 || total == 0) return KyrUnicodeString();
    // One item and nothing around it: share it.
    if (kept == 1) return *only;
    if (!FitsText(total)) return KyrUnicodeString();
    ByteBuffer buffer(total);
    char* out = buffer.data();
    if (out == nullptr) return KyrUnicodeString();
    bool first = true;
    for (size_t i = 0; i < count; ++i) {
        if (excludeEmpty && items[i].IsNull()) continue;
        if (!first && sepBytes > 0) {
            std::memcpy(out, separator->CastToCharPtr(), sepBytes);
            out += sepBytes;
        }
        first = false;
        const size_t n = static_cast<size_t>(items[i].GetLengthInByte());
        if (n > 0) std::memcpy(out, items[i].CastToCharPtr(), n);
        out += n;
    }
    return FromUTF8(buffer.data(), total);
}

} // namespace

KyrUnicodeString KyrVltConcatenate(const KyrUnicodeString* items, size_t count)
{
    return Glue(nullptr, items, count, false);
}

KyrUnicodeString KyrVltJoin(const KyrUnicodeString& separator, const KyrUnicodeString* items, size_t count,
                            unsigned int flags)
{
    const unsigned int iFlags = flags;
    if (!VLTASSERT_T((iFlags & VLT_SU_EXCLUDE_EMPTY) == iFlags, "(iFlags & VLT_SU_EXCLUDE_EMPTY) == iFlags"))
        return KyrUnicodeString();
    return Glue(&separator, items, count, (flags & VLT_SU_EXCLUDE_EMPTY) != 0);
}

namespace {

// Where separators are, in one of the two modes.
class SeparatorMatcher
{
public:
    SeparatorMatcher(const char* separators, size_t count, bool asString)
        : m_separators(separators), m_count(count), m_asString(asString)
    {
        // The text is UTF-8: a separator string that is not matches nothing
        // whole, only inside characters, so it matches nothing at all.
        if (asString) {
            m_never = !KyrUnicodeCodec::ValidateUTF8(separators, count);
            return;
        }
        // ASCII bytes are one-byte separators; other characters match as whole
        // UTF-8 sequences, so that no piece is cut inside a character. Bytes
        // that are not UTF-8 match nothing (valid text never holds them).
        size_t i = 0;
        while (i < count) {
            const unsigned char b = static_cast<unsigned char>(separators[i]);
            if (b < 0x80) {
                m_byte[b] = true;
                ++i;
                continue;
            }
            const KyrUnicodeCodec::Decoded d = KyrUnicodeCodec::DecodeUTF8(separators + i, count - i);
            if (d.valid) {
                m_byte[b] = true;
            }
            i += d.length;
        }
    }

    // Length of the separator at position i of text (n bytes), or 0.
    size_t At(const char* text, size_t i, size_t n) const noexcept
    {
        if (m_asString)
            return (n - i >= m_count && std::memcmp(text + i, m_separators, m_count) == 0) ? m_count : 0;
        const unsigned char b = static_cast<unsigned char>(text[i]);
        if (!m_byte[b]) return 0;
        if (b < 0x80) return 1;
        return WideAt(text, i, n);
    }

    // Position of the first byte at or after i that may start a separator.
    size_t NextCandidate(const char* text, size_t i, size_t n) const noexcept
    {
        if (m_never) return n;
        if (m_asString) {
            const void* hit = std::memchr(text + i, static_cast<unsigned char>(m_separators[0]), n - i);
            return hit != nullptr ? static_cast<size_t>(static_cast<const char*>(hit) - text) : n;
        }
        while (i < n && !m_byte[static_cast<unsigned char>(text[i])])
            ++i;
        return i;
    }

private:
    size_t WideAt(const char* text, size_t i, size_t n) const noexcept
    {
        size_t j = 0;
        while (j < m_count) {
            const unsigned char b = static_cast<unsigned char>(m_separators[j]);
            if (b < 0x80) {
                ++j;
                continue;
            }
            const KyrUnicodeCodec::Decoded d = KyrUnicodeCodec::DecodeUTF8(m_separators + j, m_count - j);
            if (d.valid && n - i >= d.length && std::memcmp(text + i, m_separators + j, d.length) == 0)
                return d.length;
            j += d.length;
        }
        return 0;
    }

    const char* m_separators;
    size_t m_count;
    bool m_asString;
    bool m_never = false;
    bool m_byte[256] = {};
};

inline bool IsBlank(char c) noexcept
{
    return c == ' ' || c == '\t';
}

} // namespace

KyrVltArray<KyrUnicodeString> KyrVltSplit(const KyrUnicodeString& text, const char* separators,
                                          unsigned int flags)
{
    KyrVltArray<KyrUnicodeString> pieces;
    const size_t nSeps = separators != nullptr ? std::strlen(separators) : 0;
    if (!VLTASSERT_T(nSeps != 0, "nSeps")) return pieces;
    const unsigned int iFlags = flags;
    const unsigned int allFlags =
        VLT_SU_EXCLUDE_EMPTY | VLT_SU_KEEP_SEPARATORS | VLT_SU_SEPARATOR_STRING | VLT_SU_TRIM;
    if (!VLTASSERT_T((iFlags & allFlags) == iFlags, "(iFlags&allFlags) == iFlags")) return pieces;

    const bool exclude = (flags & VLT_SU_EXCLUDE_EMPTY) != 0;
    const bool keep = (flags & VLT_SU_KEEP_SEPARATORS) != 0;
    const bool trim = (flags & VLT_SU_TRIM) != 0;
    const SeparatorMatcher matcher(separators, nSeps, (flags & VLT_SU_SEPARATOR_STRING) != 0);

    // The platform keeps UTF-8: its bytes are read in place, and a piece is a
    // range of them.
    const char* bytes = text.CastToCharPtr();
    const size_t n = static_cast<size_t>(text.GetLengthInByte());
    auto endPiece = [&](size_t from, size_t to) {
        if (trim) {
            while (from < to && IsBlank(bytes[from]))
                ++from;
            while (to > from && IsBlank(bytes[to - 1]))
                --to;
        }
        if (from == to && exclude) return;
        pieces.Append(FromUTF8(bytes + from, to - from));
    };
    size_t start = 0, i = 0;
    while (i < n) {
        i = matcher.NextCandidate(bytes, i, n);
        if (i >= n) break;
        const size_t sep = matcher.At(bytes, i, n);
        if (sep == 0) {
            ++i;
            continue;
        }
        endPiece(start, i);
        if (keep) pieces.Append(FromUTF8(bytes + i, sep));
        i += sep;
        start = i;
    }
    endPiece(start, n);
    return pieces;
}

KyrUnicodeString KyrVltSPrintf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    KyrUnicodeString result = KyrVltVSPrintf(format, args);
    va_end(args);
    return result;
}

KyrUnicodeString KyrVltVSPrintf(const char* format, va_list args)
{
    if (format == nullptr) return KyrUnicodeString();
    va_list measure;
    va_copy(measure, args);
    const int requiredLen = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    // An encoding error of the C library depends on the data formatted, not
    // on the caller's logic: it gives the empty string, not a fatal report.
    if (requiredLen < 0) return KyrUnicodeString();
    if (!VLTASSERT_T(requiredLen <= 64 * 1024 * 1024, "requiredLen <= 64 * 1024 * 1024"))
        return KyrUnicodeString();
    ByteBuffer buffer(static_cast<size_t>(requiredLen) + 1);
    char* const data = buffer.data();
    if (data == nullptr) return KyrUnicodeString();
    const int len = std::vsnprintf(data, static_cast<size_t>(requiredLen) + 1, format, args);
    if (!VLTASSERT_T(len == requiredLen, "len == requiredLen")) return KyrUnicodeString();
    if (!VLTASSERT_T(data[len] == '\0', "buffer[len] == '\\0'")) return KyrUnicodeString();
    return KyrUnicodeString(data);
}
