// The platform's Unicode string: one pointer to a counted, immutable UTF-8
// buffer. Copies share the buffer (the count is atomic, so copies may live on
// different threads); every change builds a new one. The handle holds no
// pointer into itself, so containers may move it with memmove. The empty
// string is the null handle. The stored text is always well-formed UTF-8.
//
// Bad arguments (null pointers, negative counts, positions past the end) give
// neutral results: an empty string, 0, -1 or an unchanged string. A result
// longer than 2^31 - 65 bytes is not built: the operation leaves the string as
// it was (the Build functions report E_INVALIDARG), and so does a failed
// allocation (E_OUTOFMEMORY from the Build functions).
#pragma once

#include "KyrPlatformTypes.h"

class KyrUnicodeString
{
public:
    KyrUnicodeString() noexcept : m_rep(nullptr) {}
    // From UTF-8 text; bytes that are not UTF-8 become U+FFFD, one per maximal
    // ill-formed subpart. A null pointer gives the empty string.
    KyrUnicodeString(const char* text);
    // The first byteCount bytes; a NUL among them is kept as U+0000. A count
    // below 1 gives the empty string.
    KyrUnicodeString(const char* text, int byteCount);
    KyrUnicodeString(const KyrUnicodeString& other) noexcept;
    KyrUnicodeString(KyrUnicodeString&& other) noexcept : m_rep(other.m_rep) { other.m_rep = nullptr; }
    ~KyrUnicodeString();

    KyrUnicodeString& operator=(const KyrUnicodeString& other) noexcept;
    KyrUnicodeString& operator=(KyrUnicodeString&& other) noexcept;
    KyrUnicodeString& operator=(const char* text);

    // Replaces the content with UTF-8 bytes. Bytes that are not well-formed
    // UTF-8 (overlongs, surrogates, values above U+10FFFF, cut sequences)
    // give E_INVALIDARG and leave the string unchanged. A null pointer with a
    // non-zero length gives E_POINTER.
    HRESULT BuildFromUTF8(const char* bytes, size_t length);
    // Replaces the content with UTF-16 text (count units, or up to a NUL when
    // count < 0). Unpaired surrogates become U+FFFD. A null pointer gives the
    // empty string when count <= 0, else E_POINTER.
    HRESULT BuildFromUCChar(const UCChar* text, int count = -1);

    // Writes the UTF-8 bytes into buffer (at most 4 per character), adds a NUL
    // when there is room, and returns the byte count written (without the NUL).
    // Stops at the last whole character that fits.
    int ConvertToUTF8(char* buffer, int bufferSize) const;
    // Writes the UTF-16 units into buffer, adds a NUL when there is room, and
    // returns the unit count written (without the NUL). Never splits a
    // surrogate pair.
    int ConvertToUCChar(UCChar* buffer, int bufferSize) const;
    // The 8-bit text: UTF-8 here, never null ("" for the empty string), valid
    // as long as the string holds the same buffer. An embedded U+0000 ends it
    // for C functions; GetLengthInByte counts every byte.
    const char* ConvertToChar() const noexcept { return CastToCharPtr(); }
    // Inline: loops over strings read their text through it.
    const char* CastToCharPtr() const noexcept
    {
        return m_rep ? reinterpret_cast<const char*>(m_rep) + kTextOffset : "";
    }

    int GetLengthInChar() const noexcept; // code points
    int GetLengthInByte() const noexcept; // UTF-8 bytes
    bool IsNull() const noexcept;         // true for the empty string

    // 0 when equal, otherwise negative or positive in code-point order.
    int Compare(const KyrUnicodeString& other) const noexcept;
    // A total order: code-point order.
    int SortCompare(const KyrUnicodeString& other) const noexcept;
    unsigned int ComputeHashKey() const noexcept;

    // Positions and counts are in characters (code points), from 0.
    // count < 0 means up to the end; a count past the end is cut; a start
    // below 0 or past the end gives the empty string.
    KyrUnicodeString SubString(int start, int count = -1) const;
    // Character position of the first occurrence of what at or after start, or
    // -1 (also for a start below 0 or past the end). An empty what is found at start.
    int SearchSubString(const KyrUnicodeString& what, int start = 0) const;
    // Replaces every non-overlapping occurrence, left to right; returns how
    // many. An empty what replaces nothing.
    int ReplaceAll(const KyrUnicodeString& what, const KyrUnicodeString& with);
    // Removes count characters from start (cut at the end); nothing for a
    // start outside the string or a count below 1.
    void Remove(int start, int count = 1);
    // Lower-cases the letters of ASCII, Latin-1, Latin Extended-A, Greek and
    // Cyrillic (simple one-to-one mappings; U+0130 becomes "i").
    void ToLower();

    KyrUnicodeString& Append(const KyrUnicodeString& other);
    KyrUnicodeString& Append(const char* text);
    KyrUnicodeString& operator+=(const KyrUnicodeString& other) { return Append(other); }

    friend KyrUnicodeString operator+(const KyrUnicodeString& a, const KyrUnicodeString& b);
    friend bool operator==(const KyrUnicodeString& a, const KyrUnicodeString& b) noexcept
    {
        return a.Compare(b) == 0;
    }
    friend bool operator!=(const KyrUnicodeString& a, const KyrUnicodeString& b) noexcept
    {
        return a.Compare(b) != 0;
    }

private:
    struct Rep;
    // Where the text begins in the buffer: after the header of Rep.
    static constexpr size_t kTextOffset = 16;
    // Takes over a buffer. A factory, not a constructor from a pointer, so
    // that KyrUnicodeString(nullptr) is not ambiguous.
    static KyrUnicodeString Adopt(Rep* rep) noexcept
    {
        KyrUnicodeString s;
        s.m_rep = rep;
        return s;
    }
    Rep* m_rep;
};

static_assert(sizeof(KyrUnicodeString) == 8, "KyrUnicodeString is one word");
