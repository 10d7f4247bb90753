// Escaping and unescaping of UTF-8 strings with backslash forms.
#include "KyrVltEscaper.h"

#include "KyrVltAssert.h"
#include "KyrVltUTF8String.h"

#include <cstring>

static const char VLT_SOURCE_NAME[] = "KyrVltKernel.m/src/KyrVltEscaper";

namespace {

constexpr uint64_t kLowBits = 0x0101010101010101ull;
constexpr uint64_t kHighBits = 0x8080808080808080ull;

// The letter of the one-character escape of a control byte, or 0.
constexpr char ShortEscape(unsigned char b) noexcept
{
    switch (b) {
    case 0x08:
        return 'b';
    case 0x09:
        return 't';
    case 0x0A:
        return 'n';
    case 0x0C:
        return 'f';
    case 0x0D:
        return 'r';
    default:
        return 0;
    }
}

inline bool HasZeroByte(uint64_t w) noexcept
{
    return ((w - kLowBits) & ~w & kHighBits) != 0;
}

// Index of the first byte that needs an escape (a control byte, a backslash
// or the quote when quoting), or n.
size_t FirstToEscape(const unsigned char* p, size_t n, unsigned char quote, bool quoting) noexcept
{
    const uint64_t backslashes = kLowBits * '\\';
    const uint64_t quotes = kLowBits * quote;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, sizeof w);
        // Bytes below 0x20; an exact test of existence for each word.
        const bool control = ((w - kLowBits * 0x20) & ~w & kHighBits) != 0;
        if (control || HasZeroByte(w ^ backslashes) || (quoting && HasZeroByte(w ^ quotes))) break;
    }
    for (; i < n; ++i) {
        const unsigned char b = p[i];
        if (b < 0x20 || b == '\\' || (quoting && b == quote)) return i;
    }
    return n;
}

const char kHexDigits[] = "0123456789abcdef";

} // namespace

int KyrVltUTF8String::escape(char quote, unsigned char unicodeStyle)
{
    const int n = length();
    if (n == 0) return 0;
    const unsigned char* in = reinterpret_cast<const unsigned char*>(m_payload->Bytes());
    // Quote 0 quotes nothing: a NUL byte takes the hexadecimal form like any
    // control byte. A quote above 0x7F never matches.
    const unsigned char q = static_cast<unsigned char>(quote);
    const bool quoting = q != 0 && q < 0x80;
    const size_t first = FirstToEscape(in, static_cast<size_t>(n), q, quoting);
    if (first == static_cast<size_t>(n)) return 0;

    const int64_t longForm = unicodeStyle ? 5 : 3;
    int64_t added = 0;
    for (int i = static_cast<int>(first); i < n; ++i) {
        const unsigned char b = in[i];
        if (b < 0x20)
            added += ShortEscape(b) ? 1 : longForm;
        else if (b == '\\' || (quoting && b == q))
            added += 1;
    }
    const int64_t total = n + added;
    if (!KyrVltFitsIn<int32_t>(total)) {
        // Fail closed: the escaped text would not fit a string.
        KyrVltOnIntegerOverflow(&total, 2u * sizeof(total) + 1u);
        return -1;
    }
    KyrVltUTF8StringInternal* made = KyrVltUTF8StringInternal::Create(total);
    if (made == nullptr) return -1;
    char* const buf = made->Bytes();
    std::memcpy(buf, in, first);
    char* rv = buf + first;
    for (int i = static_cast<int>(first); i < n; ++i) {
        const unsigned char b = in[i];
        if (b < 0x20) {
            *rv++ = '\\';
            if (const char letter = ShortEscape(b)) {
                *rv++ = letter;
            } else if (unicodeStyle) {
                *rv++ = 'u';
                *rv++ = '0';
                *rv++ = '0';
                *rv++ = kHexDigits[b >> 4];
                *rv++ = kHexDigits[b & 0xF];
            } else {
                *rv++ = 'x';
                *rv++ = kHexDigits[b >> 4];
                *rv++ = kHexDigits[b & 0xF];
            }
        } else if (b == '\\' || (quoting && b == q)) {
            *rv++ = '\\';
            *rv++ = static_cast<char>(b);
        } else {
            *rv++ = static_cast<char>(b);
        }
    }
    const int64_t len = total;
    if (!VLTASSERT_T(rv == (buf + len), "rv == (buf + len)")) {
        made->Drop();
        return 0;
    }
    Hold(made);
    return static_cast<int>(added);
}

namespace {

inline int HexValue(unsigned char c) noexcept
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four hexadecimal digits at p (inside n bytes from r), or -1.
inline long FourHex(const unsigned char* p, size_t r, size_t n) noexcept
{
    if (n - r < 4) return -1;
    long v = 0;
    for (size_t i = 0; i < 4; ++i) {
        const int d = HexValue(p[r + i]);
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

HRESULT Decode(KyrVltUTF8String& text, bool json)
{
    const int n = text.length();
    // Nothing to decode: the bytes stay (and stay shared); only the
    // classification is settled.
    if (n == 0 || text.FindChar('\\') < 0) {
        text.IsAscii();
        return S_OK;
    }
    KyrVltUTF8StringInternal* mine = text.isolate();
    if (mine == nullptr) return E_OUTOFMEMORY;
    unsigned char* buf = reinterpret_cast<unsigned char*>(mine->Bytes());
    const size_t end = static_cast<size_t>(n);

    // The write position w never passes the read position r: every escape
    // writes fewer bytes than it reads, and its digits are read before the
    // result is written.
    size_t r = 0, w = 0;
    bool ascii = true, hasNul = false, jsonValid = true, failed = false;
    auto put = [&](unsigned char b) {
        buf[w++] = b;
        if (b >= 0x80 || b == 0) ascii = false;
        if (b == 0) hasNul = true;
    };
    while (r < end) {
        const unsigned char c = buf[r++];
        if (c != '\\') {
            put(c);
            continue;
        }
        if (r >= end || buf[r] == 0) {
            failed = true;
            break;
        }
        const unsigned char e = buf[r++];
        switch (e) {
        case '"':
        case '/':
        case '\\':
            put(e);
            break;
        case 'b':
            put(0x08);
            break;
        case 'f':
            put(0x0C);
            break;
        case 'n':
            put(0x0A);
            break;
        case 'r':
            put(0x0D);
            break;
        case 't':
            put(0x09);
            break;
        case '0': {
            // Octal digits after the 0; the low 8 bits of the number.
            unsigned int v = 0;
            while (r < end && buf[r] >= '0' && buf[r] <= '7')
                v = ((v << 3) | (buf[r++] - '0')) & 0xFFu;
            jsonValid = false;
            put(static_cast<unsigned char>(v));
            break;
        }
        case 'x': {
            // At most two hexadecimal digits: one byte, as escape writes it.
            unsigned int v = 0;
            for (int i = 0; i < 2 && r < end && HexValue(buf[r]) >= 0; ++i)
                v = v * 16 + static_cast<unsigned int>(HexValue(buf[r++]));
            jsonValid = false;
            put(static_cast<unsigned char>(v));
            break;
        }
        case 'u': {
            long cp = FourHex(buf, r, end);
            if (cp <= 0) {
                failed = true;
                break;
            }
            r += 4;
            if (cp >= 0xDC00 && cp <= 0xDFFF) {
                // A low surrogate without its high half.
                failed = true;
                break;
            }
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                const long low =
                    (end - r >= 2 && buf[r] == '\\' && buf[r + 1] == 'u') ? FourHex(buf, r + 2, end) : -1;
                if (low < 0xDC00 || low > 0xDFFF) {
                    failed = true;
                    break;
                }
                r += 6;
                cp = 0x10000 + ((cp & 0x3FF) << 10) + (low & 0x3FF);
            }
            if (cp < 0x80) {
                put(static_cast<unsigned char>(cp));
            } else if (cp < 0x800) {
                put(static_cast<unsigned char>(0xC0 | (cp >> 6)));
                put(static_cast<unsigned char>(0x80 | (cp & 0x3F)));
            } else if (cp < 0x10000) {
                put(static_cast<unsigned char>(0xE0 | (cp >> 12)));
                put(static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F)));
                put(static_cast<unsigned char>(0x80 | (cp & 0x3F)));
            } else {
                put(static_cast<unsigned char>(0xF0 | (cp >> 18)));
                put(static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F)));
                put(static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F)));
                put(static_cast<unsigned char>(0x80 | (cp & 0x3F)));
            }
            break;
        }
        default:
            // The backslash is dropped and the byte kept.
            jsonValid = false;
            put(e);
            break;
        }
        if (failed) break;
    }
    mine->SetLength(static_cast<int>(w));
    if (!failed) mine->SetClassification(ascii, hasNul);
    if (w == 0) text = KyrVltUTF8String();
    if (failed) return E_FAIL;
    return (json && !jsonValid) ? E_FAIL : S_OK;
}

} // namespace

HRESULT KyrVltEscaper::unescape(KyrVltUTF8String& text)
{
    return Decode(text, false);
}

HRESULT KyrVltEscaper::unescape_json(KyrVltUTF8String& text)
{
    return Decode(text, true);
}
