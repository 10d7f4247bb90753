// Key strings: interned, immutable UTF-8 texts that name attributes, map keys,
// events, modules and script identifiers.
//
// A key string is one word, the address of its record's characters, so the
// handle is itself a NUL-terminated text and the record's fields lie at fixed
// distances before it. Interning makes the handle unique per text within a
// namespace (KyrVltKeyNS.h): equality, identity hash and identity order read
// no text. A key owns no reference; its record lives as long as the namespace
// that holds it (the global namespace: until the process ends).
//
// A zero handle (zero-filled memory, or a failed allocation) behaves as the
// empty text everywhere, but is not identical to the null key.
#pragma once

#include "KyrUnicodeString.h"
#include "KyrVltArray.h"
#include "KyrVltCollecManager.h"
#include "KyrVltOrderedOSet.h"
#include "KyrVltSharable.h"

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>

class KyrString;
class KyrVltKeyNS;
class KyrVltUTF8String;

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace KyrVlt {
#if defined(__SSE2__)
namespace HashDetail {
// The hash's share of 16 bytes, the sum of byte i times 37^(15 - i) (32-bit
// wrapping): byte pairs and then pairs of pairs by 16-bit multiply-adds
// (|b * 37 + b'| stays below 2^15), the four groups by 32-bit products.
inline uint32_t Block16(__m128i x) noexcept
{
    const __m128i lo = _mm_srai_epi16(_mm_unpacklo_epi8(x, x), 8);
    const __m128i hi = _mm_srai_epi16(_mm_unpackhi_epi8(x, x), 8);
    const __m128i times37 = _mm_set1_epi32(0x00010025);   // (37, 1) per pair
    const __m128i times1369 = _mm_set1_epi32(0x00010559); // (37^2, 1)
    const __m128i pairs = _mm_packs_epi32(_mm_madd_epi16(lo, times37), _mm_madd_epi16(hi, times37));
    const __m128i groups = _mm_madd_epi16(pairs, times1369);
    // 37^12, 37^8, 37^4 and 1, modulo 2^32.
    const __m128i even = _mm_mul_epu32(groups, _mm_set_epi32(0, 1874161, 0, static_cast<int>(2844417489u)));
    const __m128i odd =
        _mm_mul_epu32(_mm_srli_epi64(groups, 32), _mm_set_epi32(0, 1, 0, static_cast<int>(3491173089u)));
    const __m128i sum = _mm_add_epi64(even, odd);
    return static_cast<uint32_t>(_mm_cvtsi128_si32(sum)) +
           static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(sum, sum)));
}
inline __m128i Load16(const char* p) noexcept
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
template <class W> inline W LoadWord(const char* p) noexcept
{
    W w;
    std::memcpy(&w, p, sizeof w);
    return w;
}
// 16 bytes of zeros, then 16 of ones: from offset r on, a mask of the last r.
inline constexpr unsigned char kLastBytes[32] = {
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// 37^r modulo 2^32.
inline constexpr uint32_t kPower37[16] = {
    1u,          37u,        1369u,       50653u,      1874161u,    69343957u,   2565726409u, 442596621u,
    3491173089u, 324385413u, 3412325689u, 1701998909u, 2844417489u, 2164231989u, 2767172265u, 3601125997u};
// The hash of 4 to 399 bytes. A text below 16 bytes goes into the last
// lanes of one block from two overlapping loads (the bytes both loads hold
// taken once); a longer text is cut into blocks, the last one loaded to end
// with the text and masked to its new bytes. No loop runs per byte.
inline uint32_t Hash4To399(const char* text, int length) noexcept
{
    if (length < 16) {
        uint64_t low = 0, high;
        if (length >= 8) {
            low = (LoadWord<uint64_t>(text) << (8 * (15 - length))) << 8;
            high = LoadWord<uint64_t>(text + length - 8);
        } else {
            high =
                (static_cast<uint64_t>(LoadWord<uint32_t>(text + length - 4)) << 32) |
                static_cast<uint32_t>(static_cast<uint64_t>(LoadWord<uint32_t>(text)) << (8 * (8 - length)));
        }
        return Block16(_mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low)));
    }
    uint32_t h = 0;
    int i = 0;
    for (; i + 16 <= length; i += 16)
        h = h * 97675713u + Block16(Load16(text + i)); // 37^16
    const int rest = length - i;
    if (rest != 0)
        h = h * kPower37[rest] +
            Block16(_mm_and_si128(Load16(text + length - 16),
                                  _mm_loadu_si128(reinterpret_cast<const __m128i*>(kLastBytes + rest))));
    return h;
}
} // namespace HashDetail
#endif

// The key hash of length bytes: 0 for no bytes; else h = h * 37 + signed byte
// (32-bit wrapping) over every byte, or over every (length / 64)-th byte from
// 400 bytes on; a running hash of 0 becomes 1; the result is masked with
// 0x7FFFFFFF (so a running hash of exactly 0x80000000 gives 0 as well).
inline unsigned int ComputeHashKeyV2(const char* text, int length) noexcept
{
    if (text == nullptr || length <= 0) return 0;
    const signed char* p = reinterpret_cast<const signed char*>(text);
    uint32_t h = 0;
    if (length < 400) {
#if defined(__SSE2__)
        if (length >= 4) {
            h = HashDetail::Hash4To399(text, length);
        } else {
            for (int i = 0; i < length; ++i)
                h = h * 37u + static_cast<uint32_t>(p[i]);
        }
#else
        // Four steps of h * 37 + b at once: the products are independent, so
        // the chain of multiplications is a quarter as long. Same value.
        int i = 0;
        for (; i + 4 <= length; i += 4)
            h = h * 1874161u + static_cast<uint32_t>(p[i]) * 50653u +
                static_cast<uint32_t>(p[i + 1]) * 1369u + static_cast<uint32_t>(p[i + 2]) * 37u +
                static_cast<uint32_t>(p[i + 3]);
        for (; i < length; ++i)
            h = h * 37u + static_cast<uint32_t>(p[i]);
#endif
    } else {
        const int step = length / 64;
        int i = 0;
        for (; i + 3 * step < length; i += 4 * step)
            h = h * 1874161u + static_cast<uint32_t>(p[i]) * 50653u +
                static_cast<uint32_t>(p[i + step]) * 1369u + static_cast<uint32_t>(p[i + 2 * step]) * 37u +
                static_cast<uint32_t>(p[i + 3 * step]);
        for (; i < length; i += step)
            h = h * 37u + static_cast<uint32_t>(p[i]);
    }
    if (h == 0) h = 1;
    return h & 0x7FFFFFFFu;
}
} // namespace KyrVlt

// The probe of a lookup: the text, its key hash and its length in bytes.
struct KyrVltKSTemporary
{
    const char* m_text;
    unsigned int m_hash;
    int m_length;

    KyrVltKSTemporary(const char* text, int length) noexcept
        : m_text(text), m_hash(KyrVlt::ComputeHashKeyV2(text, length)), m_length(length)
    {
    }
    KyrVltKSTemporary(const char* text, unsigned int hash, int length) noexcept
        : m_text(text), m_hash(hash), m_length(length)
    {
    }
};

// The interned record: after the shared-object header, the key hash, the
// length, the text as a platform string (made once) and the characters with
// a NUL after them, all in one heap block. Records are untracked.
class KyrVltKSCommon final : public KyrVltSharable
{
public:
    // Flags of every record, and where it was made.
    static constexpr unsigned int kRecordFlags = 0x80 | 0x40;
    static constexpr unsigned int kMadeInGlobal = 0x10;
    static constexpr unsigned int kMadeInOther = 0x20;

    // A new record of the probe's text with one reference (the hash is taken
    // again from the text, so a record always carries its text's hash); null
    // after a reported allocation failure or for a probe that holds no text.
    static KyrVltKSCommon* Create(const KyrVltKSTemporary& probe, unsigned int whereFlags);

    // The key hash.
    unsigned int Hash() const override { return m_hash; }
    // The text order with another record (KyrVltKeyString::StrCompare); the
    // address order of the base for any other object.
    int Cmp(const KyrVltSharable* other) const override;
    ~KyrVltKSCommon() override;
    // The address of the characters.
    virtual const char* GetChars() const noexcept;

    const char* Chars() const noexcept { return reinterpret_cast<const char*>(this + 1); }
    unsigned int KeyHash() const noexcept { return m_hash; }
    unsigned int Length() const noexcept { return m_length; }
    const KyrUnicodeString& String() const noexcept { return m_string; }
    bool MadeInGlobal() const noexcept { return (m_flags & kMadeInGlobal) != 0; }
    // The record of a handle (the characters' address).
    static const KyrVltKSCommon* FromChars(const char* chars) noexcept
    {
        return reinterpret_cast<const KyrVltKSCommon*>(chars) - 1;
    }
    // Whether n bytes at a and b are equal: word loads in place of a call
    // for the short texts that names are.
    static bool SameBytes(const char* a, const char* b, unsigned int n) noexcept
    {
        if (n > 32) return std::memcmp(a, b, n) == 0;
        if (n >= 8) {
            unsigned int i = 0;
            for (; i + 8 < n; i += 8)
                if (Load<uint64_t>(a + i) != Load<uint64_t>(b + i)) return false;
            return Load<uint64_t>(a + n - 8) == Load<uint64_t>(b + n - 8);
        }
        if (n >= 4)
            return Load<uint32_t>(a) == Load<uint32_t>(b) &&
                   Load<uint32_t>(a + n - 4) == Load<uint32_t>(b + n - 4);
        for (unsigned int i = 0; i < n; ++i)
            if (a[i] != b[i]) return false;
        return true;
    }
    // Byte order of two texts: the first differing byte (unsigned) decides,
    // on a common prefix the shorter first; -1, 0 or 1.
    static int TextCompare(const char* a, unsigned int lengthA, const char* b, unsigned int lengthB) noexcept
    {
        const unsigned int common = lengthA < lengthB ? lengthA : lengthB;
        if (common >= 8) {
            // Names mostly differ within their first eight bytes: one word
            // compare, in byte order, decides those without a call.
            uint64_t x = Load<uint64_t>(a), y = Load<uint64_t>(b);
            if constexpr (std::endian::native == std::endian::little) {
                x = __builtin_bswap64(x);
                y = __builtin_bswap64(y);
            }
            if (x != y) return x < y ? -1 : 1;
        }
        const int c = common != 0 ? std::memcmp(a, b, common) : 0;
        if (c != 0) return c < 0 ? -1 : 1;
        return lengthA < lengthB ? -1 : (lengthA > lengthB ? 1 : 0);
    }

    // The block came from the heap with room for the characters.
    static void operator delete(void* block) noexcept;

private:
    friend class KyrVltKeyNS;

    KyrVltKSCommon(const KyrVltKSTemporary& probe, unsigned int hash, unsigned int flags) noexcept;
    // Create for a probe that holds text and whose hash is its text's.
    static KyrVltKSCommon* Make(const KyrVltKSTemporary& probe, unsigned int whereFlags);
    template <class W> static W Load(const char* p) noexcept
    {
        W w;
        std::memcpy(&w, p, sizeof(w));
        return w;
    }

    uint32_t m_hash;
    uint32_t m_length;
    KyrUnicodeString m_string;
};
static_assert(sizeof(KyrVltKSCommon) % alignof(KyrVltKSCommon) == 0, "the characters follow the record");

class KyrVltKeyString
{
public:
    // The null key: the empty text of the global namespace.
    KyrVltKeyString() noexcept : m_handle(NullHandle()) {}
    // Intern the text in the global namespace (a null text counts as "").
    KyrVltKeyString(const char* text) : m_handle(put(text, -1)) {}
    // The first length bytes (a negative length: up to the NUL).
    KyrVltKeyString(const char* text, int length) : m_handle(put(text, length)) {}
    KyrVltKeyString(const KyrVltUTF8String& text);
    KyrVltKeyString(const KyrString& text);
    // The platform string's UTF-8 bytes.
    KyrVltKeyString(const KyrUnicodeString& text);
    // Intern in the given namespace (null: the global one).
    KyrVltKeyString(KyrVltKeyNS* ns, const char* text);
    KyrVltKeyString(KyrVltKeyNS* ns, const char* text, int length);
    KyrVltKeyString(KyrVltKeyNS* ns, const KyrVltUTF8String& text);
    KyrVltKeyString(KyrVltKeyNS* ns, const KyrUnicodeString& text);

    KyrVltKeyString(const KyrVltKeyString&) noexcept = default;
    KyrVltKeyString& operator=(const KyrVltKeyString&) noexcept = default;
    // Intern in the global namespace and take the handle.
    KyrVltKeyString& operator=(const char* text)
    {
        m_handle = put(text, -1);
        return *this;
    }
    KyrVltKeyString& operator=(const KyrVltUTF8String& text);
    KyrVltKeyString& operator=(const KyrUnicodeString& text);

    // The null key, made once.
    static KyrVltKeyString Null() noexcept { return KyrVltKeyString(); }
    static KyrVltKeyString null() noexcept { return KyrVltKeyString(); }

    // The text, NUL-terminated UTF-8 (a NUL inside the text cuts it short).
    const char* asChar() const noexcept { return m_handle != nullptr ? m_handle : ""; }
    const char* AsChar() const noexcept { return asChar(); }
    const char* ConvertToChar() const noexcept { return asChar(); }
    // The record's platform string, by reference; asString copies it.
    const KyrUnicodeString& asCUS() const noexcept
    {
        return m_handle != nullptr ? Record()->String() : EmptyString();
    }
    const KyrUnicodeString& AsCUS() const noexcept { return asCUS(); }
    const KyrUnicodeString& AsString() const noexcept { return asCUS(); }
    KyrUnicodeString asString() const { return asCUS(); }
    // Bytes of the text.
    int length() const noexcept { return m_handle != nullptr ? static_cast<int>(Record()->Length()) : 0; }
    // The key hash of the text.
    unsigned int GetHashKey() const noexcept { return m_handle != nullptr ? Record()->KeyHash() : 0; }
    // The identity hash: the low 32 bits of the handle.
    unsigned int Hash() const noexcept
    {
        return static_cast<unsigned int>(reinterpret_cast<uintptr_t>(m_handle));
    }
    unsigned int hash() const noexcept { return Hash(); }
    // True for the empty text.
    bool IsNull() const noexcept { return length() == 0; }
    bool isNull() const noexcept { return IsNull(); }

    // Handle identity.
    bool operator==(const KyrVltKeyString& other) const noexcept { return m_handle == other.m_handle; }
    bool operator!=(const KyrVltKeyString& other) const noexcept { return m_handle != other.m_handle; }
    // The text of a key of the global namespace equals text (null counts as
    // ""); a key made in another namespace never equals a text.
    bool operator==(const char* text) const noexcept;
    bool operator!=(const char* text) const noexcept { return !(*this == text); }

    // Order of the handles as unsigned addresses: -1, 0 or 1.
    static int Compare(const KyrVltKeyString& a, const KyrVltKeyString& b) noexcept
    {
        const uintptr_t x = reinterpret_cast<uintptr_t>(a.m_handle),
                        y = reinterpret_cast<uintptr_t>(b.m_handle);
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    // 0 for the same handle, else the byte order of the texts.
    static int StrCompare(const KyrVltKeyString& a, const KyrVltKeyString& b) noexcept
    {
        if (a.m_handle == b.m_handle) return 0;
        return KyrVltKSCommon::TextCompare(a.asChar(), a.length(), b.asChar(), b.length());
    }
    // 0 for the same handle, else by key hash (unsigned), then by text.
    static int HashCompare(const KyrVltKeyString& a, const KyrVltKeyString& b) noexcept
    {
        if (a.m_handle == b.m_handle) return 0;
        const unsigned int ha = a.GetHashKey(), hb = b.GetHashKey();
        if (ha != hb) return ha < hb ? -1 : 1;
        return KyrVltKSCommon::TextCompare(a.asChar(), a.length(), b.asChar(), b.length());
    }

    // For the library's own holders (values, streams): the handle itself, and
    // a key from a handle that a namespace handed out (or null).
    const char* _Handle() const noexcept { return m_handle; }
    static KyrVltKeyString _FromHandle(const char* handle) noexcept { return KyrVltKeyString(handle, Raw()); }
    // The record, or null for a zero handle.
    const KyrVltKSCommon* _Record() const noexcept { return m_handle != nullptr ? Record() : nullptr; }

private:
    struct Raw
    {
    };
    KyrVltKeyString(const char* handle, Raw) noexcept : m_handle(handle) {}

    // Intern in the global namespace; the handle (null only after a failure).
    static const char* put(const char* text, int length);
    static const char* put(KyrVltKeyNS* ns, const char* text, int length);

    static const char* NullHandle() noexcept
    {
        const char* h = s_null.load(std::memory_order_acquire);
        return h != nullptr ? h : MakeNull();
    }
    static const char* MakeNull() noexcept;
    static const KyrUnicodeString& EmptyString() noexcept;
    const KyrVltKSCommon* Record() const noexcept { return KyrVltKSCommon::FromChars(m_handle); }

    const char* m_handle;

    static std::atomic<const char*> s_null;
};
static_assert(sizeof(KyrVltKeyString) == sizeof(void*), "a key string is one word");

// Key strings as items: handle copies, the null key as default, nothing to
// destroy; the identity hash and the text order (StrCompare). The two agree
// only among keys of one namespace: keys of equal text from two roots are
// equal for the order but hash apart.
template <> const KyrVltCollecManager& KyrVltDefaultCollecManager<KyrVltKeyString>::manager();
// Arrays and ordered sets of key strings as items of other containers.
template <> const KyrVltCollecManager& KyrVltDefaultCollecManager<KyrVltArray<KyrVltKeyString>>::manager();
template <>
const KyrVltCollecManager& KyrVltDefaultCollecManager<KyrVltOrderedOSet<KyrVltKeyString>>::manager();
