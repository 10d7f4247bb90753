// The platform's 8-bit string: one pointer to a counted, immutable buffer.
// Copies share the buffer (atomic count); a change builds a new one. The
// empty string is the null handle. The bytes are taken as they are given;
// converting to a KyrUnicodeString reads them as UTF-8.
#pragma once

#include "KyrPlatformTypes.h"

class KyrUnicodeString;

class KyrString
{
public:
    KyrString() noexcept : m_rep(nullptr) {}
    // A null text gives the empty string. When memory is short the string
    // stays empty.
    KyrString(const char* text) noexcept;
    // The first length bytes; a negative length reads up to the NUL.
    KyrString(const char* text, int length) noexcept;
    KyrString(const KyrString& other) noexcept;
    KyrString(KyrString&& other) noexcept : m_rep(other.m_rep) { other.m_rep = nullptr; }
    ~KyrString();

    KyrString& operator=(const KyrString& other) noexcept;
    KyrString& operator=(KyrString&& other) noexcept;
    KyrString& operator=(const char* text) noexcept;

    // The text, NUL-terminated; never null ("" for the empty string).
    const char* CastToCharPtr() const noexcept;
    int GetLengthInByte() const noexcept;
    // True for the empty string.
    bool IsNull() const noexcept { return m_rep == nullptr; }

    // 0 when equal, otherwise negative or positive in unsigned byte order.
    int Compare(const KyrString& other) const noexcept;
    // Stable within a process.
    unsigned int ComputeHashKey() const noexcept;

    // Appends; returns negative (string unchanged) when memory is short.
    int Append(const KyrString& other) noexcept;
    int Append(const char* text) noexcept;

    friend bool operator==(const KyrString& a, const KyrString& b) noexcept { return a.Compare(b) == 0; }
    friend bool operator!=(const KyrString& a, const KyrString& b) noexcept { return a.Compare(b) != 0; }

    // The heap block behind a handle (opaque).
    struct Rep;

private:
    Rep* m_rep;
};

static_assert(sizeof(KyrString) == 8, "KyrString is one word");

namespace Tql {
// Converts between the two string types. The 8-bit bytes are read as UTF-8
// (bytes that are not become U+FFFD); the Unicode text is written as UTF-8.
HRESULT Copy(const KyrString& source, KyrUnicodeString& target);
HRESULT Copy(const KyrUnicodeString& source, KyrString& target);

// 1 when the string's main form is 8-bit text: always, since both strings
// keep 8-bit text (UTF-8 for KyrUnicodeString).
int GetMainRepEncoding(const KyrString& text) noexcept;
int GetMainRepEncoding(const KyrUnicodeString& text) noexcept;
} // namespace Tql
