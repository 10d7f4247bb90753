// The kernel's own string: UTF-8 bytes in one counted buffer, shared between
// copies and copied only when a copy is about to change (copy on write).
//
// A handle is one pointer to a KyrVltUTF8StringInternal; a null pointer is
// the empty string. Every empty result is the process-wide shared empty
// buffer, so empty strings never allocate. A buffer with one reference is
// private to its handle and written in place; any other is copied first.
//
// A shared buffer is never written, except for its caches (hash and ASCII
// classification), which readers on several threads may fill at once: they
// are atomic words. One handle must not be changed by two threads at once.
#pragma once

#include "KyrPlatformTypes.h"
#include "KyrUnicodeString.h"
#include "KyrVltCollecManager.h"
#include "KyrVltSharable.h"

#include <atomic>
#include <cstdint>
#include <cstring>

class KyrVltKeyString;
class KyrVltTextStream;

// The length of a NUL-terminated text; 0 for a null pointer. A length that
// does not fit an int is reported as an integer overflow and answers 0.
int strlen_i32(const char* text);

// The counted buffer behind KyrVltUTF8String: the shared-object header, the
// cached hash, the byte count and the bytes with a NUL after them, in one
// allocation. The low byte of the shared-object flags holds the string's own
// flags below.
class KyrVltUTF8StringInternal : public KyrVltSharable
{
public:
    enum : uint32_t {
        kNotAscii = 0x01,    // holds a byte of 0x80 or more, or a NUL
        kAscii = 0x02,       // every byte is 0x01 to 0x7F
        kHasNul = 0x04,      // holds a NUL byte (always with kNotAscii)
        kHashValid = 0x40,   // the hash field is valid
        kSharedEmpty = 0x80, // the shared empty buffer
        kCacheBits = kNotAscii | kAscii | kHasNul | kHashValid,
    };

    // A new private buffer of length bytes (not initialised) and a NUL after
    // them, with one reference; null after a reported allocation failure or
    // integer overflow. A length of 0 gives a private empty buffer: use
    // SharedEmpty() for an empty result.
    static KyrVltUTF8StringInternal* Create(int64_t length);
    // A new private buffer holding a copy of the bytes; null as above.
    static KyrVltUTF8StringInternal* Create(const char* bytes, int64_t length);
    // The shared empty buffer: immortal, its count never changes.
    static KyrVltUTF8StringInternal* SharedEmpty() noexcept
    {
        KyrVltUTF8StringInternal* empty = s_sharedEmpty.load(std::memory_order_acquire);
        return empty != nullptr ? empty : MakeSharedEmpty();
    }

    // The counted operations; the shared empty buffer's do nothing (AddRef
    // answers 2 and Release 1).
    ULONG AddRef() override;
    ULONG Release() override;
    // The cached hash of the bytes (KyrVltUTF8String::ComputeHash).
    unsigned int Hash() const override;
    // Byte order with another string buffer (KyrVltUTF8String::StrCompare);
    // the address order of the base for any other object.
    int Cmp(const KyrVltSharable* other) const override;
    ~KyrVltUTF8StringInternal() override;
    // The address of the bytes.
    virtual const char* GetBytes() const noexcept;

    // Inline reference counting of the handles: the same as AddRef and
    // Release without the virtual call.
    void Retain() noexcept
    {
        if (!IsSharedEmpty()) m_cRef.fetch_add(1, std::memory_order_relaxed);
    }
    void Drop() noexcept
    {
        if (!IsSharedEmpty() && m_cRef.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

    int Length() const noexcept { return m_length; }
    char* Bytes() noexcept { return reinterpret_cast<char*>(this) + sizeof(KyrVltUTF8StringInternal); }
    const char* Bytes() const noexcept
    {
        return reinterpret_cast<const char*>(this) + sizeof(KyrVltUTF8StringInternal);
    }
    // The flags word, read atomically (readers may be filling the caches).
    uint32_t Flags() const noexcept { return FlagsRef().load(std::memory_order_relaxed); }
    bool IsSharedEmpty() const noexcept { return (Flags() & kSharedEmpty) != 0; }
    // Private: one reference and not the shared empty buffer; may be written.
    bool IsPrivate() const noexcept
    {
        return m_cRef.load(std::memory_order_acquire) == 1 && !IsSharedEmpty();
    }

    // Cached state of the bytes. Only a private buffer may use the writers.
    bool IsAscii() const noexcept;
    // Forgets the hash and the classification, before the bytes change.
    void ClearCaches() noexcept { FlagsRef().fetch_and(~uint32_t(kCacheBits), std::memory_order_relaxed); }
    // Sets the classification (kAscii, or kNotAscii with kHasNul when asked).
    void SetClassification(bool ascii, bool hasNul) noexcept;
    // Cuts the bytes to length (not more than the current one) and writes
    // the NUL after them.
    void SetLength(int length) noexcept;

    // Allocation of the header and the bytes as one block from the heap.
    static void operator delete(void* block) noexcept;

private:
    KyrVltUTF8StringInternal(int length, uint32_t flags) noexcept
        : KyrVltSharable(kUntracked | flags), m_hash(0), m_length(length)
    {
    }
    friend class KyrVltUTF8StringEmpty;

    static KyrVltUTF8StringInternal* MakeSharedEmpty() noexcept;
    std::atomic_ref<uint32_t> FlagsRef() const noexcept
    {
        return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(m_flags));
    }

    mutable std::atomic<uint32_t> m_hash;
    int32_t m_length;

    static std::atomic<KyrVltUTF8StringInternal*> s_sharedEmpty;
};

class KyrVltUTF8String
{
public:
    // The shared empty buffer.
    KyrVltUTF8String() noexcept : m_payload(KyrVltUTF8StringInternal::SharedEmpty()) {}
    // Shares the buffer.
    KyrVltUTF8String(const KyrVltUTF8String& other) noexcept : m_payload(other.m_payload)
    {
        if (m_payload != nullptr) m_payload->Retain();
    }
    // Takes the buffer over; the other is left null (empty).
    KyrVltUTF8String(KyrVltUTF8String&& other) noexcept : m_payload(other.m_payload)
    {
        other.m_payload = nullptr;
    }
    // A copy of the key string's bytes.
    explicit KyrVltUTF8String(const KyrVltKeyString& key);
    // The stream's collected output as UTF-8.
    explicit KyrVltUTF8String(const KyrVltTextStream& stream);
    // The UTF-8 form of the platform string; an empty one gives the shared
    // empty buffer.
    explicit KyrVltUTF8String(const KyrUnicodeString& text);
    // A copy of length bytes of text; -1 (any negative length) means up to
    // the NUL, a null text counts as "", and length 0 gives the shared empty
    // buffer.
    KyrVltUTF8String(const char* text, int length = -1);
    // Releases the buffer.
    ~KyrVltUTF8String()
    {
        if (m_payload != nullptr) m_payload->Drop();
        m_payload = nullptr;
    }

    // Shares the source's buffer (self-assignment does nothing).
    KyrVltUTF8String& operator=(const KyrVltUTF8String& other) noexcept
    {
        if (m_payload != other.m_payload) {
            if (other.m_payload != nullptr) other.m_payload->Retain();
            if (m_payload != nullptr) m_payload->Drop();
            m_payload = other.m_payload;
        }
        return *this;
    }
    KyrVltUTF8String& operator=(KyrVltUTF8String&& other) noexcept
    {
        if (this != &other) {
            KyrVltUTF8StringInternal* old = m_payload;
            m_payload = other.m_payload;
            other.m_payload = nullptr;
            if (old != nullptr) old->Drop();
        }
        return *this;
    }

    // Replaces the content with a new zero-filled buffer of n bytes and
    // returns its writable bytes (n + 1 with the NUL). n of 0 gives the shared
    // empty buffer and a scratch byte that nobody reads.
    char* CreatePayload(int n);
    // Replaces the content with a copy of length bytes of text (-1: up to the
    // NUL). A null text is a broken precondition. Length 0 makes a non-empty
    // string the shared empty buffer; a null handle stays null.
    void Map(const char* text, int length);
    // As Map, and the new buffer is marked ASCII without checking.
    void MapAscii(const char* text, int length);

    int length() const noexcept { return m_payload != nullptr ? m_payload->Length() : 0; }
    // The bytes, no check and no copy; null for a null handle.
    const char* rawMeat() const noexcept { return m_payload != nullptr ? m_payload->Bytes() : nullptr; }
    // The bytes as a NUL-terminated text ("" for a null handle).
    const char* asChar() const;
    // The platform string of the bytes (bytes that are not UTF-8 become U+FFFD).
    KyrUnicodeString asString() const;
    operator KyrUnicodeString() const { return asString(); }
    // The key string of the bytes: the null key for an empty string, else a
    // key in the global namespace.
    KyrVltKeyString asKey() const;
    // True when every byte is 0x01 to 0x7F (computed once per buffer).
    bool IsAscii() const noexcept { return m_payload == nullptr || m_payload->IsAscii(); }
    // Index of the first byte equal to c, or -1.
    int FindChar(char c) const noexcept
    {
        const int n = length();
        const void* hit =
            n > 0 ? std::memchr(m_payload->Bytes(), static_cast<unsigned char>(c), static_cast<size_t>(n))
                  : nullptr;
        return hit != nullptr ? static_cast<int>(static_cast<const char*>(hit) - m_payload->Bytes()) : -1;
    }
    // Index of the first byte that occurs in set (a NUL byte never does), or
    // -1; a null set gives -1.
    int FindCharset(const char* set) const noexcept;
    // The cached hash (ComputeHash of the bytes).
    unsigned int GetHashKey() const noexcept { return m_payload != nullptr ? m_payload->Hash() : 0; }
    // 1 when both hold the same buffer or equal bytes, else 0.
    int operator==(const KyrVltUTF8String& other) const noexcept;
    int operator!=(const KyrVltUTF8String& other) const noexcept { return !(*this == other); }
    // Byte order: 0 for the same buffer; a non-zero memcmp result as it is;
    // on a common prefix the shorter first (-1, 0 or 1). Null is "".
    static int StrCompare(const KyrVltUTF8String& a, const KyrVltUTF8String& b) noexcept
    {
        if (a.m_payload == b.m_payload) return 0;
        return CompareBytes(a.rawMeat(), a.length(), b.rawMeat(), b.length());
    }
    // The byte order of two byte texts (null with length 0 is "").
    static int CompareBytes(const char* a, int lengthA, const char* b, int lengthB) noexcept
    {
        const int n = lengthA < lengthB ? lengthA : lengthB;
        if (n > 0) {
            const int c = std::memcmp(a, b, static_cast<size_t>(n));
            if (c != 0) return c;
        }
        return lengthA < lengthB ? -1 : lengthA == lengthB ? 0 : 1;
    }
    // The platform's Compare of both sides as platform strings.
    int iCompare(const KyrVltUTF8String& other) const;
    int iCompare(const char* text) const;

    // The private buffer, copied first when shared or the shared empty one
    // (a null handle first gets the shared empty buffer). Its caches are
    // cleared: the caller is about to write.
    KyrVltUTF8StringInternal* isolate();
    // isolate, and the address of the private bytes.
    char* Isolate() { return isolate()->Bytes(); }
    // Replaces every byte from by to; a string without from stays shared.
    // Returns S_OK.
    HRESULT Translate(char from, char to);
    // Replaces every byte of fromSet by the byte of toSet at the position of
    // its first occurrence in fromSet; the sets must have the same length.
    // A string without any such byte stays shared. Returns S_OK.
    HRESULT Translate(const char* fromSet, const char* toSet);
    // Cuts the text at its last line feed when only spaces and tabs follow
    // it; one line feed per call.
    void trim();
    // Escapes control bytes, the backslash and the quote with backslash forms
    // ("\x%02x" for the other control bytes, or "\u%04x" when unicodeStyle is
    // non-zero). Quote 0, or one above 0x7F, quotes nothing. Returns the
    // number of bytes added; 0 leaves the string unchanged and shared; -1
    // when the escaped text could not be made (too long for a string, or
    // memory short), the string then unchanged.
    int escape(char quote, unsigned char unicodeStyle);
    // Reads the whole text file (CR LF read as LF) into this string; the
    // reader's result.
    HRESULT ReadFile(const char* path);

    // The hash of a byte text: 0 for an empty text, else from 1 to 0x7FFFFFFF
    // (h * 37 + signed byte over every byte, or about 64 sampled bytes from
    // 400 bytes on). The same as the key hash of key strings.
    static unsigned int ComputeHash(const char* bytes, int length) noexcept;

    // For the library's own holders (values, managers): the buffer held (may
    // be null), giving it back (the handle becomes null) and adopting one
    // whose reference the caller hands over.
    KyrVltUTF8StringInternal* _Payload() const noexcept { return m_payload; }
    KyrVltUTF8StringInternal* _GiveBack() noexcept
    {
        KyrVltUTF8StringInternal* p = m_payload;
        m_payload = nullptr;
        return p;
    }
    static KyrVltUTF8String _Steal(KyrVltUTF8StringInternal* payload) noexcept
    {
        KyrVltUTF8String s(nullptr, Stolen());
        s.m_payload = payload;
        return s;
    }

private:
    struct Stolen
    {
    };
    KyrVltUTF8String(std::nullptr_t, Stolen) noexcept : m_payload(nullptr) {}
    // Holds payload (already counted), releasing the old buffer.
    void Hold(KyrVltUTF8StringInternal* payload) noexcept
    {
        KyrVltUTF8StringInternal* old = m_payload;
        m_payload = payload;
        if (old != nullptr) old->Drop();
    }
    void MapBytes(const char* text, int length, bool ascii);

    // n >= 0: the first n bytes of this string equal the first n of other
    // (strncmp: a NUL ends the comparison). n < 0: the last -n bytes of this
    // string equal the first -n of other; false when this one is shorter.
    bool RangeCompare(const KyrVltUTF8String& other, int n) const noexcept;
    friend struct KyrVltUTF8StringAccess;

    // Mutable for asChar, which terminates the bytes when a writer did not.
    mutable KyrVltUTF8StringInternal* m_payload;
};
static_assert(sizeof(KyrVltUTF8String) == 8, "a UTF-8 string is one pointer");
static_assert(sizeof(KyrVltUTF8StringInternal) == 32, "the bytes follow a 32-byte header");

// Concatenation; a new handle each time, sharing the non-empty side when the
// other is empty. A null text counts as "".
KyrVltUTF8String operator+(const KyrVltUTF8String& a, const KyrVltUTF8String& b);
KyrVltUTF8String operator+(const KyrVltUTF8String& a, const char* s);
KyrVltUTF8String operator+(const char* s, const KyrVltUTF8String& b);

// Default items are the shared empty buffer, copies share it, order is
// StrCompare and the hash GetHashKey.
template <> const KyrVltCollecManager& KyrVltDefaultCollecManager<KyrVltUTF8String>::manager();
