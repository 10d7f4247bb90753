// UTF-8 / UTF-16 codec of the platform layer.
#include "KyrUnicodeCodec.h"

#include <cstring>

namespace KyrUnicodeCodec {

// One character from the well-formed UTF-8 sequences: a lead byte C2-DF,
// E0-EF or F0-F4 announces one, two or three continuation bytes (80-BF).
// The second byte's range is narrowed after E0 (A0-BF: no overlongs), ED
// (80-9F: no surrogates), F0 (90-BF: no overlongs) and F4 (80-8F: nothing
// above U+10FFFF), so that any sequence that passes is a scalar value. The
// first byte that breaks the pattern ends the ill-formed part read so far
// (the maximal subpart), which becomes one U+FFFD; a lone bad lead byte
// (80-C1, F5-FF) is one U+FFFD of its own.
Decoded DecodeUTF8(const char* text, size_t length) noexcept
{
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    const unsigned char b0 = s[0];
    if (b0 < 0x80) return {b0, 1, true};

    // The lead byte fixes the length and the range of the second byte; the
    // narrowed ranges exclude overlongs, surrogates and values above U+10FFFF.
    uint32_t need;
    char32_t c;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        c = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        c = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        c = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {kReplacementChar, 1, false};
    }
    for (uint32_t i = 1; i <= need; ++i) {
        // What was read so far is the maximal subpart: replace it as one.
        if (i >= length || s[i] < lo || s[i] > hi) return {kReplacementChar, i, false};
        c = (c << 6) | (s[i] & 0x3F);
        lo = 0x80;
        hi = 0xBF;
    }
    return {c, need + 1, true};
}

Decoded DecodeUTF16(const char16_t* text, size_t length) noexcept
{
    const char16_t u = text[0];
    if (u < 0xD800 || u > 0xDFFF) return {u, 1, true};
    if (u <= 0xDBFF && length >= 2 && text[1] >= 0xDC00 && text[1] <= 0xDFFF)
        return {0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(text[1]) - 0xDC00), 2, true};
    return {kReplacementChar, 1, false};
}

size_t EncodeUTF8(char32_t c, char* out) noexcept
{
    if (!IsScalarValue(c)) c = kReplacementChar;
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<char>(0xC0 | (c >> 6));
        out[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (c >> 12));
        out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (c >> 18));
    out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
}

size_t EncodeUTF16(char32_t c, char16_t* out) noexcept
{
    if (!IsScalarValue(c)) c = kReplacementChar;
    if (c < 0x10000) {
        out[0] = static_cast<char16_t>(c);
        return 1;
    }
    c -= 0x10000;
    out[0] = static_cast<char16_t>(0xD800 + (c >> 10));
    out[1] = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    return 2;
}

size_t ASCIIPrefix(const char* text, size_t length) noexcept
{
    size_t i = 0;
    // Eight bytes at a time while no high bit is set.
    while (i + 8 <= length) {
        uint64_t w;
        std::memcpy(&w, text + i, 8);
        if (w & 0x8080808080808080ull) break;
        i += 8;
    }
    while (i < length && static_cast<unsigned char>(text[i]) < 0x80)
        ++i;
    return i;
}

namespace {

// Number of leading UTF-16 units below 0x80, four at a time.
size_t ASCIIPrefix16(const char16_t* text, size_t length) noexcept
{
    size_t i = 0;
    while (i + 4 <= length) {
        uint64_t w;
        std::memcpy(&w, text + i, 8);
        if (w & 0xFF80FF80FF80FF80ull) break;
        i += 4;
    }
    while (i < length && text[i] < 0x80)
        ++i;
    return i;
}

} // namespace

bool ValidateUTF8(const char* text, size_t length, size_t* charCount) noexcept
{
    size_t i = 0, chars = 0;
    while (i < length) {
        const size_t a = ASCIIPrefix(text + i, length - i);
        i += a;
        chars += a;
        if (i >= length) break;
        const Decoded d = DecodeUTF8(text + i, length - i);
        if (!d.valid) return false;
        i += d.length;
        ++chars;
    }
    if (charCount) *charCount = chars;
    return true;
}

size_t SanitizedUTF8Size(const char* text, size_t length, size_t* charCount) noexcept
{
    size_t i = 0, chars = 0, size = 0;
    while (i < length) {
        const size_t a = ASCIIPrefix(text + i, length - i);
        i += a;
        chars += a;
        size += a;
        if (i >= length) break;
        const Decoded d = DecodeUTF8(text + i, length - i);
        i += d.length;
        ++chars;
        size += d.valid ? d.length : 3;
    }
    if (charCount) *charCount = chars;
    return size;
}

size_t SanitizeUTF8(const char* text, size_t length, char* out) noexcept
{
    size_t i = 0, o = 0;
    while (i < length) {
        const size_t a = ASCIIPrefix(text + i, length - i);
        std::memcpy(out + o, text + i, a);
        i += a;
        o += a;
        if (i >= length) break;
        const Decoded d = DecodeUTF8(text + i, length - i);
        if (d.valid)
            std::memcpy(out + o, text + i, d.length), o += d.length;
        else
            o += EncodeUTF8(kReplacementChar, out + o);
        i += d.length;
    }
    return o;
}

size_t UTF16ToUTF8Size(const char16_t* text, size_t length, size_t* charCount) noexcept
{
    size_t i = 0, chars = 0, size = 0;
    while (i < length) {
        const size_t a = ASCIIPrefix16(text + i, length - i);
        i += a;
        chars += a;
        size += a;
        if (i >= length) break;
        const Decoded d = DecodeUTF16(text + i, length - i);
        i += d.length;
        ++chars;
        size += UTF8Size(d.codePoint);
    }
    if (charCount) *charCount = chars;
    return size;
}

size_t UTF16ToUTF8(const char16_t* text, size_t length, char* out) noexcept
{
    size_t i = 0, o = 0;
    while (i < length) {
        const size_t a = ASCIIPrefix16(text + i, length - i);
        for (size_t k = 0; k < a; ++k)
            out[o + k] = static_cast<char>(text[i + k]);
        i += a;
        o += a;
        if (i >= length) break;
        const Decoded d = DecodeUTF16(text + i, length - i);
        i += d.length;
        o += EncodeUTF8(d.codePoint, out + o);
    }
    return o;
}

size_t UTF8ToUTF16Size(const char* text, size_t length) noexcept
{
    size_t i = 0, units = 0;
    while (i < length) {
        const size_t a = ASCIIPrefix(text + i, length - i);
        i += a;
        units += a;
        if (i >= length) break;
        const Decoded d = DecodeUTF8(text + i, length - i);
        i += d.length;
        units += UTF16Size(d.codePoint);
    }
    return units;
}

size_t UTF8ToUTF16(const char* text, size_t length, char16_t* out, size_t capacity, size_t* consumed) noexcept
{
    size_t i = 0, o = 0;
    while (i < length && o < capacity) {
        size_t a = ASCIIPrefix(text + i, length - i);
        if (a > capacity - o) a = capacity - o;
        for (size_t k = 0; k < a; ++k)
            out[o + k] = static_cast<unsigned char>(text[i + k]);
        i += a;
        o += a;
        if (i >= length || o >= capacity) break;
        const Decoded d = DecodeUTF8(text + i, length - i);
        if (UTF16Size(d.codePoint) > capacity - o) break;
        o += EncodeUTF16(d.codePoint, out + o);
        i += d.length;
    }
    if (consumed) *consumed = i;
    return o;
}

} // namespace KyrUnicodeCodec
