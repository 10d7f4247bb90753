// Conversions between UTF-8, UTF-16 and code points.
//
// Every decoder is safe on arbitrary input: it never reads past the given
// length, and an ill-formed part becomes U+FFFD, one per maximal subpart (the
// longest start of a well-formed sequence, or else a single code unit).
// Lengths are in code units: bytes for UTF-8, char16_t units for UTF-16.
#pragma once

#include <cstddef>
#include <cstdint>

namespace KyrUnicodeCodec {

constexpr char32_t kReplacementChar = 0xFFFD;
constexpr char32_t kMaxCodePoint = 0x10FFFF;

// A Unicode scalar value: a code point that is not a surrogate.
constexpr bool IsScalarValue(char32_t c) noexcept
{
    return c <= kMaxCodePoint && (c < 0xD800 || c > 0xDFFF);
}

// One decoded character: its code point (U+FFFD when ill-formed), how many
// code units it took (at least 1), and whether those units were well-formed.
struct Decoded
{
    char32_t codePoint;
    uint32_t length;
    bool valid;
};

// Decodes the character at the start of text; length must be at least 1.
Decoded DecodeUTF8(const char* text, size_t length) noexcept;
Decoded DecodeUTF16(const char16_t* text, size_t length) noexcept;

// Bytes (1 to 4) or units (1 or 2) of a code point; one that is not a scalar
// value is encoded as U+FFFD.
constexpr size_t UTF8Size(char32_t c) noexcept
{
    return c < 0x80 ? 1 : c < 0x800 ? 2 : (c < 0x10000 || !IsScalarValue(c)) ? 3 : 4;
}
constexpr size_t UTF16Size(char32_t c) noexcept
{
    return (c >= 0x10000 && c <= kMaxCodePoint) ? 2 : 1;
}
size_t EncodeUTF8(char32_t c, char* out) noexcept;
size_t EncodeUTF16(char32_t c, char16_t* out) noexcept;

// Number of leading bytes below 0x80.
size_t ASCIIPrefix(const char* text, size_t length) noexcept;

// True when text is well-formed UTF-8; *charCount (when given) receives the
// number of code points of a well-formed text.
bool ValidateUTF8(const char* text, size_t length, size_t* charCount = nullptr) noexcept;

// Size of text once its ill-formed parts are replaced by U+FFFD, and the
// conversion itself; out must hold SanitizedUTF8Size bytes.
size_t SanitizedUTF8Size(const char* text, size_t length, size_t* charCount = nullptr) noexcept;
size_t SanitizeUTF8(const char* text, size_t length, char* out) noexcept;

// UTF-16 to UTF-8 (unpaired surrogates become U+FFFD): the size, and the
// conversion; out must hold UTF16ToUTF8Size bytes.
size_t UTF16ToUTF8Size(const char16_t* text, size_t length, size_t* charCount = nullptr) noexcept;
size_t UTF16ToUTF8(const char16_t* text, size_t length, char* out) noexcept;

// UTF-8 to UTF-16: the unit count, and the conversion into at most capacity
// units, never splitting a surrogate pair. Returns the units written;
// *consumed (when given) receives the bytes read.
size_t UTF8ToUTF16Size(const char* text, size_t length) noexcept;
size_t UTF8ToUTF16(const char* text, size_t length, char16_t* out, size_t capacity,
                   size_t* consumed = nullptr) noexcept;

} // namespace KyrUnicodeCodec
