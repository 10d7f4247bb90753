// The platform's Unicode string over a counted, immutable UTF-8 buffer.
#include "KyrUnicodeString.h"

#include "KyrUnicodeCodec.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <new>
#include <string_view>
#include <type_traits>

// Implements a string value whose m_rep points to a shared, reference-counted buffer of
// well-formed UTF-8, or is null for empty text. Input is checked, repaired or converted by the
// codec on the way in, so the other methods can rely on valid sequences. Copies share a buffer;
// the editing methods fill a new one and only then release the old, which leaves other holders
// untouched and lets arguments alias the string. Positions and counts are in characters, and
// Rep::Advance and Rep::CountChars translate between them and byte offsets.
static_assert(std::is_standard_layout_v<KyrUnicodeString>);
static_assert(alignof(KyrUnicodeString) == alignof(void*));

namespace codec = KyrUnicodeCodec;

// One allocation: this header, then the bytes and a NUL. The buffer never
// changes once published, so readers on other threads need no lock; only the
// count and the cached hash are shared writes.
struct KyrUnicodeString::Rep
{
    // One count for each string object that holds the buffer; the last Release frees it.
    std::atomic<int32_t> m_refs;
    int32_t m_byteLength; // always > 0: the empty string has no buffer
    // Code points, not bytes or UTF-16 units. Whoever allocates must pass the exact number, since
    // IsASCII and the index arithmetic depend on it.
    int32_t m_charCount;
    std::atomic<uint32_t> m_hash; // 0 until computed

    // Keeps every allocation below 2^31 bytes.
    static constexpr size_t kMaxBytes = INT32_MAX - 64;

    // The text follows the header (CastToCharPtr reads it inline).
    char* Bytes() noexcept { return reinterpret_cast<char*>(this + 1); }
    const char* Bytes() const noexcept { return reinterpret_cast<const char*>(this + 1); }
    // Every character outside ASCII takes at least two bytes, so equal counts mean one byte per
    // character.
    bool IsASCII() const noexcept { return m_byteLength == m_charCount; }

    // A buffer for byteLength bytes (1 to kMaxBytes), NUL-terminated, with a
    // count of 1; null when too large or out of memory.
    static Rep* Allocate(size_t byteLength, size_t charCount) noexcept
    {
        // Adding or reordering header fields so that its size changes must go together with
        // kTextOffset.
        static_assert(sizeof(Rep) == kTextOffset, "the text follows the header");
        if (byteLength == 0 || byteLength > kMaxBytes) return nullptr;
        void* mem = std::malloc(sizeof(Rep) + byteLength + 1);
        if (!mem) return nullptr;
        Rep* r = static_cast<Rep*>(mem);
        // malloc gives raw memory, so the atomics have to be constructed in place before use.
        new (&r->m_refs) std::atomic<int32_t>(1);
        r->m_byteLength = static_cast<int32_t>(byteLength);
        r->m_charCount = static_cast<int32_t>(charCount);
        new (&r->m_hash) std::atomic<uint32_t>(0);
        r->Bytes()[byteLength] = '\0';
        return r;
    }

    static void AddRef(Rep* r) noexcept
    {
        // Relaxed is enough: the caller already reaches the buffer through a live reference, so it
        // cannot be freed meanwhile.
        if (r) r->m_refs.fetch_add(1, std::memory_order_relaxed);
    }
    static void Release(Rep* r) noexcept
    {
        // fetch_sub returns the count before the decrement, so 1 marks the last holder.
        // Acquire-release ordering puts the other holders' reads before the free.
        if (r && r->m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1) std::free(r);
    }

    // Copies bytes already known to be well-formed UTF-8.
    static Rep* FromValid(const char* bytes, size_t length, size_t charCount) noexcept
    {
        Rep* r = Allocate(length, charCount);
        if (r) std::memcpy(r->Bytes(), bytes, length);
        return r;
    }

    // Any bytes, with ill-formed parts replaced by U+FFFD.
    static Rep* FromAnyBytes(const char* bytes, size_t length) noexcept
    {
        if (!bytes || length == 0) return nullptr;
        size_t chars = 0;
        // Valid input takes the short way with a plain copy; chars is then already counted.
        if (codec::ValidateUTF8(bytes, length, &chars)) return FromValid(bytes, length, chars);
        // Repair can lengthen the text: a lone FF byte becomes the three bytes of U+FFFD. The size
        // is therefore measured first, and Allocate applies the limit to that result.
        const size_t size = codec::SanitizedUTF8Size(bytes, length, &chars);
        Rep* r = Allocate(size, chars);
        if (r) codec::SanitizeUTF8(bytes, length, r->Bytes());
        return r;
    }

    // Byte offset of character index chars, counted from byte offset from.
    // Walks lead bytes: the text is well-formed, so each non-continuation byte
    // starts one character.
    size_t Advance(size_t from, size_t chars) const noexcept
    {
        // No bounds check on this path: callers must keep from + chars within the text.
        if (IsASCII()) return from + chars;
        const auto* s = reinterpret_cast<const unsigned char*>(Bytes());
        const size_t end = static_cast<size_t>(m_byteLength);
        size_t i = from;
        while (chars > 0 && i < end) {
            // Steps over the lead byte, then over its continuation bytes. In "aéb" (61 C3 A9 62),
            // two characters from offset 0 lead to offset 3.
            ++i;
            while (i < end && (s[i] & 0xC0) == 0x80)
                ++i;
            --chars;
        }
        return i;
    }

    // Number of characters in the bytes [from, to).
    size_t CountChars(size_t from, size_t to) const noexcept
    {
        // Both offsets must lie on character boundaries for the count to be exact.
        if (IsASCII()) return to - from;
        const auto* s = reinterpret_cast<const unsigned char*>(Bytes());
        size_t n = 0;
        for (size_t i = from; i < to; ++i)
            n += (s[i] & 0xC0) != 0x80;
        return n;
    }

    // Byte order of well-formed UTF-8 is code-point order.
    static int Compare(const Rep* a, const Rep* b) noexcept
    {
        // Also covers two empty strings, which both have a null buffer.
        if (a == b) return 0;
        const size_t la = a ? static_cast<size_t>(a->m_byteLength) : 0;
        const size_t lb = b ? static_cast<size_t>(b->m_byteLength) : 0;
        const size_t n = la < lb ? la : lb;
        if (n > 0) {
            // memcmp compares bytes as unsigned, which the code-point order needs for bytes from
            // 80 up.
            const int c = std::memcmp(a->Bytes(), b->Bytes(), n);
            if (c != 0) return c < 0 ? -1 : 1;
        }
        // With an equal common part the shorter text sorts first: "ab" before "abc", and empty
        // before everything else.
        return la < lb ? -1 : la > lb ? 1 : 0;
    }
};

namespace {

// Lower case of the letters of ASCII, Latin-1, Latin Extended-A, Greek and
// Cyrillic; every other code point is its own lower case. No mapping makes a
// character longer in UTF-8.
char32_t LowerOf(char32_t c) noexcept
{
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 0x20 : c;
    // D7 is the multiplication sign, not a letter, though it lies among the capitals.
    if (c < 0x100) return (c >= 0xC0 && c <= 0xDE && c != 0xD7) ? c + 0x20 : c;
    if (c < 0x180) {
        // The only mapping here from a non-ASCII letter to an ASCII one; it shrinks two bytes to
        // one, so ToLower must measure its result.
        if (c == 0x130) return 'i';
        if (c == 0x178) return 0xFF;
        // Capitals are even in these ranges and the small letter follows: 100 becomes 101, while
        // 101 stays.
        if ((c <= 0x137) || (c >= 0x14A && c <= 0x177)) return (c % 2 == 0) ? c + 1 : c;
        // Here the pairs start on odd values instead: 139 becomes 13A. The values 138, 149 and 17F
        // fall between the ranges and stay as they are.
        if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c % 2 == 1) ? c + 1 : c;
        return c;
    }
    if (c >= 0x370 && c <= 0x3FF) {
        if (c == 0x386) return 0x3AC;
        // The accented capitals do not share the offset of the plain ones: 388 + 37 gives 3AD.
        if (c >= 0x388 && c <= 0x38A) return c + 37;
        if (c == 0x38C) return 0x3CC;
        if (c == 0x38E || c == 0x38F) return c + 63;
        // 3A2 is a gap in the Greek capitals with no letter assigned.
        if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 0x20;
        return c;
    }
    if (c >= 0x400 && c <= 0x52F) {
        if (c <= 0x40F) return c + 0x50;
        if (c <= 0x42F) return c + 0x20;
        // The even-odd pairing again; 482 to 489 are signs and marks without case, so they are
        // left out.
        if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || c >= 0x4D0)
            return (c % 2 == 0) ? c + 1 : c;
        if (c == 0x4C0) return 0x4CF;
        if (c >= 0x4C1 && c <= 0x4CE) return (c % 2 == 1) ? c + 1 : c;
        return c;
    }
    return c;
}

// Counts UTF-16 units up to the terminating zero; text must not be null.
size_t StrLen16(const UCChar* text) noexcept
{
    size_t n = 0;
    while (text[n] != 0)
        ++n;
    return n;
}

} // namespace

KyrUnicodeString::KyrUnicodeString(const char* text)
    : m_rep(text ? Rep::FromAnyBytes(text, std::strlen(text)) : nullptr)
{
}

// A byteCount of zero or less gives the empty string. NUL bytes within the count are kept as
// characters.
KyrUnicodeString::KyrUnicodeString(const char* text, int byteCount)
    : m_rep(byteCount > 0 ? Rep::FromAnyBytes(text, static_cast<size_t>(byteCount)) : nullptr)
{
}

KyrUnicodeString::KyrUnicodeString(const KyrUnicodeString& other) noexcept : m_rep(other.m_rep)
{
    Rep::AddRef(m_rep);
}

KyrUnicodeString::~KyrUnicodeString()
{
    Rep::Release(m_rep);
}

KyrUnicodeString& KyrUnicodeString::operator=(const KyrUnicodeString& other) noexcept
{
    Rep* old = m_rep;
    // Taken before the old buffer is released, so that assigning a string to itself cannot free
    // the buffer in between.
    Rep::AddRef(other.m_rep);
    m_rep = other.m_rep;
    Rep::Release(old);
    return *this;
}

KyrUnicodeString& KyrUnicodeString::operator=(KyrUnicodeString&& other) noexcept
{
    // Without this test a self-move would null m_rep and lose the text.
    if (this != &other) {
        Rep* old = m_rep;
        m_rep = other.m_rep;
        other.m_rep = nullptr;
        Rep::Release(old);
    }
    return *this;
}

KyrUnicodeString& KyrUnicodeString::operator=(const char* text)
{
    // Built before the old buffer goes: text may point into it.
    Rep* fresh = text ? Rep::FromAnyBytes(text, std::strlen(text)) : nullptr;
    Rep::Release(m_rep);
    m_rep = fresh;
    return *this;
}

// Unlike the constructors, rejects ill-formed bytes instead of repairing them. On any error the
// string keeps its earlier value.
HRESULT KyrUnicodeString::BuildFromUTF8(const char* bytes, size_t length)
{
    if (length == 0) {
        *this = KyrUnicodeString();
        return S_OK;
    }
    if (!bytes) return E_POINTER;
    if (length > Rep::kMaxBytes) return E_INVALIDARG;
    size_t chars = 0;
    if (!codec::ValidateUTF8(bytes, length, &chars)) return E_INVALIDARG;
    Rep* fresh = Rep::FromValid(bytes, length, chars);
    if (!fresh) return E_OUTOFMEMORY;
    Rep::Release(m_rep);
    m_rep = fresh;
    return S_OK;
}

// A negative count means that text ends at its first zero unit; otherwise exactly count units are
// read, zeros included. Lone surrogates become U+FFFD rather than an error.
HRESULT KyrUnicodeString::BuildFromUCChar(const UCChar* text, int count)
{
    if (!text) {
        if (count > 0) return E_POINTER;
        *this = KyrUnicodeString();
        return S_OK;
    }
    const size_t length = count < 0 ? StrLen16(text) : static_cast<size_t>(count);
    if (length == 0) {
        *this = KyrUnicodeString();
        return S_OK;
    }
    size_t chars = 0;
    // The size pass and the writing pass below decode alike, so the buffer is filled exactly.
    const size_t size = codec::UTF16ToUTF8Size(text, length, &chars);
    if (size > Rep::kMaxBytes) return E_INVALIDARG;
    Rep* fresh = Rep::Allocate(size, chars);
    if (!fresh) return E_OUTOFMEMORY;
    codec::UTF16ToUTF8(text, length, fresh->Bytes());
    Rep::Release(m_rep);
    m_rep = fresh;
    return S_OK;
}

// Writes as many whole characters as fit and returns their byte count. A NUL follows only if there
// is room left, so a full buffer is not terminated.
int KyrUnicodeString::ConvertToUTF8(char* buffer, int bufferSize) const
{
    if (!buffer || bufferSize <= 0) return 0;
    size_t n = m_rep ? static_cast<size_t>(m_rep->m_byteLength) : 0;
    const size_t room = static_cast<size_t>(bufferSize);
    if (n > room) {
        // Back up to the start of the character cut by the end of the buffer.
        n = room;
        const auto* s = reinterpret_cast<const unsigned char*>(m_rep->Bytes());
        // With "aéb" and room for 2 bytes, offset 2 is the second byte of "é", so n drops to 1 and
        // only "a" is copied.
        while (n > 0 && (s[n] & 0xC0) == 0x80)
            --n;
    }
    if (n > 0) std::memcpy(buffer, m_rep->Bytes(), n);
    if (n < room) buffer[n] = '\0';
    return static_cast<int>(n);
}

// The size and the result are in UTF-16 units. The codec stops before a surrogate pair that does
// not fit, so a pair is never split.
int KyrUnicodeString::ConvertToUCChar(UCChar* buffer, int bufferSize) const
{
    if (!buffer || bufferSize <= 0) return 0;
    size_t n = 0;
    if (m_rep)
        n = codec::UTF8ToUTF16(m_rep->Bytes(), static_cast<size_t>(m_rep->m_byteLength), buffer,
                               static_cast<size_t>(bufferSize));
    // As in ConvertToUTF8, the terminator is written only if a unit is left over.
    if (n < static_cast<size_t>(bufferSize)) buffer[n] = 0;
    return static_cast<int>(n);
}

int KyrUnicodeString::GetLengthInChar() const noexcept
{
    return m_rep ? m_rep->m_charCount : 0;
}

int KyrUnicodeString::GetLengthInByte() const noexcept
{
    return m_rep ? m_rep->m_byteLength : 0;
}

bool KyrUnicodeString::IsNull() const noexcept
{
    return m_rep == nullptr;
}

int KyrUnicodeString::Compare(const KyrUnicodeString& other) const noexcept
{
    return Rep::Compare(m_rep, other.m_rep);
}

// The same code-point order as Compare; no locale rules are applied.
int KyrUnicodeString::SortCompare(const KyrUnicodeString& other) const noexcept
{
    return Rep::Compare(m_rep, other.m_rep);
}

unsigned int KyrUnicodeString::ComputeHashKey() const noexcept
{
    // FNV-1a over the UTF-8 bytes, cached in the shared buffer. Racing
    // threads compute the same value, so a relaxed store is enough.
    uint32_t h = 2166136261u;
    // The empty string has no buffer to cache in; its hash is the start value.
    if (!m_rep) return h;
    const uint32_t cached = m_rep->m_hash.load(std::memory_order_relaxed);
    if (cached != 0) return cached;
    const auto* s = reinterpret_cast<const unsigned char*>(m_rep->Bytes());
    for (int32_t i = 0; i < m_rep->m_byteLength; ++i)
        h = (h ^ s[i]) * 16777619u;
    // A true hash of 0 looks the same as "not computed", so it is left uncached and worked out
    // anew on each call.
    if (h != 0) m_rep->m_hash.store(h, std::memory_order_relaxed);
    return h;
}

// A negative count, or one past the end, means the rest of the string; a start outside the text
// gives the empty string.
KyrUnicodeString KyrUnicodeString::SubString(int start, int count) const
{
    const int length = GetLengthInChar();
    if (start < 0 || start >= length || count == 0) return KyrUnicodeString();
    const int available = length - start;
    const int n = (count < 0 || count > available) ? available : count;
    // The whole text is wanted, so the buffer is shared instead of copied.
    if (n == length) return *this;
    const size_t b0 = m_rep->Advance(0, static_cast<size_t>(start));
    // Continues from b0 rather than from the beginning, so the bytes are walked only once.
    const size_t b1 = m_rep->Advance(b0, static_cast<size_t>(n));
    return Adopt(Rep::FromValid(m_rep->Bytes() + b0, b1 - b0, static_cast<size_t>(n)));
}

// Returns the character index of the first match at or after start, or -1.
int KyrUnicodeString::SearchSubString(const KyrUnicodeString& what, int start) const
{
    const int length = GetLengthInChar();
    // start may equal the length, so that an empty needle is still found at the very end.
    if (start < 0 || start > length) return -1;
    if (!what.m_rep) return start;
    if (!m_rep) return -1;
    // Well-formed UTF-8 is self-synchronising: a byte match of a well-formed
    // needle always starts and ends on character boundaries.
    const size_t b0 = m_rep->Advance(0, static_cast<size_t>(start));
    const std::string_view hay(m_rep->Bytes() + b0, static_cast<size_t>(m_rep->m_byteLength) - b0);
    const size_t pos =
        hay.find(std::string_view(what.m_rep->Bytes(), static_cast<size_t>(what.m_rep->m_byteLength)));
    if (pos == std::string_view::npos) return -1;
    // pos is a byte offset from b0. For "b" in "aéb" from index 1, b0 is 1 and pos is 2; the one
    // character between them gives 2.
    return start + static_cast<int>(m_rep->CountChars(b0, b0 + pos));
}

// Returns the number of replacements, or 0 with the string unchanged if there is no match, the
// result is too large or memory runs out.
int KyrUnicodeString::ReplaceAll(const KyrUnicodeString& what, const KyrUnicodeString& with)
{
    if (!m_rep || !what.m_rep) return 0;
    const std::string_view text(m_rep->Bytes(), static_cast<size_t>(m_rep->m_byteLength));
    const std::string_view needle(what.m_rep->Bytes(), static_cast<size_t>(what.m_rep->m_byteLength));
    const std::string_view repl =
        with.m_rep ? std::string_view(with.m_rep->Bytes(), static_cast<size_t>(with.m_rep->m_byteLength))
                   : std::string_view();
    size_t count = 0;
    // Resumes after each match, so matches do not overlap: "aaa" holds "aa" once. The copying loop
    // below must step in the same way, or the computed size would be wrong.
    for (size_t pos = text.find(needle); pos != std::string_view::npos;
         pos = text.find(needle, pos + needle.size()))
        ++count;
    if (count == 0) return 0;

    // Sizes in 64 bits: the result may be far larger than either input.
    const int64_t bytes =
        static_cast<int64_t>(text.size()) +
        static_cast<int64_t>(count) * (static_cast<int64_t>(repl.size()) - int64_t(needle.size()));
    const int64_t chars =
        int64_t(m_rep->m_charCount) +
        static_cast<int64_t>(count) * (int64_t(with.GetLengthInChar()) - int64_t(what.m_rep->m_charCount));
    if (bytes > static_cast<int64_t>(Rep::kMaxBytes) || count > static_cast<size_t>(INT_MAX)) return 0;
    Rep* fresh = nullptr;
    // Replacing the whole text with nothing leaves fresh null, which is the empty string.
    if (bytes > 0) {
        fresh = Rep::Allocate(static_cast<size_t>(bytes), static_cast<size_t>(chars));
        if (!fresh) return 0;
        char* out = fresh->Bytes();
        size_t from = 0;
        for (size_t pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, from)) {
            // Copies the text between the last match and this one. With "X" replaced by "yz",
            // "aXbX" needs 4 + 2 * (2 - 1) = 6 bytes.
            std::memcpy(out, text.data() + from, pos - from);
            out += pos - from;
            if (!repl.empty()) std::memcpy(out, repl.data(), repl.size());
            out += repl.size();
            from = pos + needle.size();
        }
        // The part after the last match, possibly of zero length.
        std::memcpy(out, text.data() + from, text.size() - from);
    }
    // what and with may be this very string: they are read to the end above.
    Rep::Release(m_rep);
    m_rep = fresh;
    return static_cast<int>(count);
}

void KyrUnicodeString::Remove(int start, int count)
{
    const int length = GetLengthInChar();
    if (start < 0 || start >= length || count <= 0) return;
    // Compared by subtraction, since start + count could overflow an int.
    const int n = count > length - start ? length - start : count;
    // Handled apart because Allocate refuses a length of zero.
    if (n == length) {
        *this = KyrUnicodeString();
        return;
    }
    const size_t b0 = m_rep->Advance(0, static_cast<size_t>(start));
    const size_t b1 = m_rep->Advance(b0, static_cast<size_t>(n));
    const size_t total = static_cast<size_t>(m_rep->m_byteLength);
    Rep* fresh = Rep::Allocate(total - (b1 - b0), static_cast<size_t>(length - n));
    // Out of memory leaves the string as it was, and the caller is not told.
    if (!fresh) return;
    std::memcpy(fresh->Bytes(), m_rep->Bytes(), b0);
    std::memcpy(fresh->Bytes() + b0, m_rep->Bytes() + b1, total - b1);
    Rep::Release(m_rep);
    m_rep = fresh;
}

void KyrUnicodeString::ToLower()
{
    if (!m_rep) return;
    const char* s = m_rep->Bytes();
    const size_t length = static_cast<size_t>(m_rep->m_byteLength);
    // First pass: is there anything to change, and how long is the result?
    size_t size = 0;
    bool changed = false;
    // Ends because the text is non-empty at i and the decoder advances by at least one byte.
    for (size_t i = 0; i < length;) {
        const codec::Decoded d = codec::DecodeUTF8(s + i, length - i);
        const char32_t lower = LowerOf(d.codePoint);
        changed = changed || lower != d.codePoint;
        size += codec::UTF8Size(lower);
        i += d.length;
    }
    // Text already in lower case keeps its shared buffer and cached hash.
    if (!changed) return;
    // Each character maps to exactly one other, so the character count carries over while the byte
    // size may shrink.
    Rep* fresh = Rep::Allocate(size, static_cast<size_t>(m_rep->m_charCount));
    if (!fresh) return;
    char* out = fresh->Bytes();
    for (size_t i = 0; i < length;) {
        const codec::Decoded d = codec::DecodeUTF8(s + i, length - i);
        out += codec::EncodeUTF8(LowerOf(d.codePoint), out);
        i += d.length;
    }
    Rep::Release(m_rep);
    m_rep = fresh;
}

KyrUnicodeString& KyrUnicodeString::Append(const KyrUnicodeString& other)
{
    if (!other.m_rep) return *this;
    // Nothing to join, so the other buffer is shared.
    if (!m_rep) return *this = other;
    const size_t la = static_cast<size_t>(m_rep->m_byteLength);
    const size_t lb = static_cast<size_t>(other.m_rep->m_byteLength);
    // Each length is below 2^31, so the sum cannot wrap. A result over the limit is dropped and
    // the string stays as it was.
    if (la + lb > Rep::kMaxBytes) return *this;
    Rep* fresh =
        Rep::Allocate(la + lb, static_cast<size_t>(m_rep->m_charCount) + size_t(other.m_rep->m_charCount));
    if (!fresh) return *this;
    std::memcpy(fresh->Bytes(), m_rep->Bytes(), la);
    std::memcpy(fresh->Bytes() + la, other.m_rep->Bytes(), lb);
    // other may be this string: both were read above.
    Rep::Release(m_rep);
    m_rep = fresh;
    return *this;
}

KyrUnicodeString& KyrUnicodeString::Append(const char* text)
{
    // The temporary holds its own copy, so text may point into this string. Ill-formed bytes are
    // repaired on the way, and null appends nothing.
    return Append(KyrUnicodeString(text));
}

KyrUnicodeString operator+(const KyrUnicodeString& a, const KyrUnicodeString& b)
{
    // Shares a's buffer at first; Append then gives result a buffer of its own, so a does not
    // change.
    KyrUnicodeString result(a);
    result.Append(b);
    return result;
}
