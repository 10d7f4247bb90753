// The shared copy-on-write UTF-8 string: its buffer, the shared empty buffer,
// the cached hash and classification, the handle's operations, concatenation
// and the collection manager of strings.
#include "KyrVltUTF8String.h"

#include "KyrVltAllocHooks.h"
#include "KyrVltAssert.h"
#include "KyrVltKeyNS.h"
#include "KyrVltKeyString.h"
#include "KyrVltManagers.h"
#include "KyrVltUTF8StringHooks.h"

#include <cstdlib>
#include <cstring>
#include <new>

// Implements a reference-counted, copy-on-write UTF-8 string in which a handle points to a counted
// buffer and the text sits behind the header in the same block. Constructors, mapping and
// concatenation build a fresh buffer, and fall back to one shared empty buffer when there is
// nothing to store. In-place edits first go through isolate, which copies a buffer that is not
// private and clears what was cached about its bytes. Hash and ASCII classification are worked out
// on demand and kept as flag bits in the buffer, so a change of bytes has to drop them. Reading a
// text stream or a file goes through function pointers that can be replaced at run time.
static const char VLT_SOURCE_NAME[] = "KyrVltKernel.m/src/KyrVltUTF8String";

namespace {

// The count checks of the shared-object base, reported as the base does.
const char kSharableSource[] = "KyrVltKernel.m/src/KyrVltSharable";
constexpr int kAddRefLine = 57;
constexpr int kReleaseLine = 64;

// The top bit of each of the eight bytes in a word, and below it a one in each byte: the masks
// with which IsAscii tests eight bytes at once.
constexpr uint64_t kHighBits = 0x8080808080808080ull;
constexpr uint64_t kLowBits = 0x0101010101010101ull;

// The copy allows any alignment of p and breaks no aliasing rule, which a cast to uint64_t* would.
inline uint64_t LoadWord(const char* p) noexcept
{
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// Reports a length that does not fit an int; true when it fits.
inline bool FitsLength(int64_t length) noexcept
{
    if (__builtin_expect(KyrVltFitsIn<int32_t>(length), 1)) return true;
    KyrVltOnIntegerOverflow(&length, 2u * sizeof(length) + 1u);
    return false;
}

} // namespace

// ---- the buffer --------------------------------------------------------------------------

// The shared empty buffer: its counting does nothing and it is never destroyed.
class KyrVltUTF8StringEmpty final : public KyrVltUTF8StringInternal
{
public:
    KyrVltUTF8StringEmpty() noexcept : KyrVltUTF8StringInternal(0, kSharedEmpty) {}
    // The fixed results are not zero, so a caller that reads them as the remaining count does not
    // take the buffer for destroyed. As no counter is touched, handles in many threads can share
    // it without contention.
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    ~KyrVltUTF8StringEmpty() override { VLTASSERT_T(false, "false"); }
};
// Create sizes a block as the base header plus the text, so a data member added to the empty class
// would give the two kinds of buffer different layouts.
static_assert(sizeof(KyrVltUTF8StringEmpty) == sizeof(KyrVltUTF8StringInternal));

// Null until MakeSharedEmpty has run. The null is set at compile time, so static constructors in
// other files can already use strings.
std::atomic<KyrVltUTF8StringInternal*> KyrVltUTF8StringInternal::s_sharedEmpty{nullptr};

// The guard of the function-local static lets one thread build the buffer while others wait. Later
// calls store the same pointer again, which changes nothing; the release order makes the finished
// buffer visible to a thread that loads the pointer with acquire.
KyrVltUTF8StringInternal* KyrVltUTF8StringInternal::MakeSharedEmpty() noexcept
{
    // Static storage, made once by the first caller and never destroyed:
    // creating it cannot fail, and no exit-time destructor reaches it.
    alignas(KyrVltUTF8StringEmpty) static unsigned char s_block[sizeof(KyrVltUTF8StringEmpty) + 8];
    static KyrVltUTF8StringInternal* const s_made = [] {
        KyrVltUTF8StringInternal* made = ::new (static_cast<void*>(s_block)) KyrVltUTF8StringEmpty();
        // The text of the empty buffer is this one terminator, which lies in the extra bytes
        // reserved behind the object.
        made->Bytes()[0] = '\0';
        return made;
    }();
    s_sharedEmpty.store(s_made, std::memory_order_release);
    return s_made;
}

// Makes a buffer whose text is still uninitialised apart from its terminator, so the caller has to
// fill it before anyone reads it. A length of 5 takes the header plus 6 bytes. A negative length
// counts as 0; a length beyond int or a failed allocation gives null.
KyrVltUTF8StringInternal* KyrVltUTF8StringInternal::Create(int64_t length)
{
    if (length < 0) length = 0;
    if (!FitsLength(length)) return nullptr;
    const size_t size = sizeof(KyrVltUTF8StringInternal) + static_cast<size_t>(length) + 1;
    void* block = KyrVltCheckMalloc(KyrVltMalloc(size), size);
    if (block == nullptr) return nullptr;
    KyrVltUTF8StringInternal* made = ::new (block) KyrVltUTF8StringInternal(static_cast<int>(length), 0);
    made->Bytes()[length] = '\0';
    return made;
}

// With a length of 0 or less the source is not read and may be null; otherwise it must have that
// many readable bytes.
KyrVltUTF8StringInternal* KyrVltUTF8StringInternal::Create(const char* bytes, int64_t length)
{
    KyrVltUTF8StringInternal* made = Create(length);
    if (made != nullptr && length > 0) std::memcpy(made->Bytes(), bytes, static_cast<size_t>(length));
    return made;
}

// Buffers are built by placement new in a malloc block, so the delete in Release has to end here
// and not in the global operator delete.
void KyrVltUTF8StringInternal::operator delete(void* block) noexcept
{
    std::free(block);
}

ULONG KyrVltUTF8StringInternal::AddRef()
{
    // A count of zero means the object is already being destroyed, so it is reported and not
    // brought back to life.
    if (!_KyrVltAssert(m_cRef.load(std::memory_order_relaxed) != 0, "AssertionFailed:m_cRef.counter",
                       kSharableSource, kAddRefLine))
        return 0;
    // Relaxed order is enough: the caller already holds a reference, so the object cannot go away,
    // and no data is published by counting up.
    return m_cRef.fetch_add(1, std::memory_order_relaxed) + 1;
}

ULONG KyrVltUTF8StringInternal::Release()
{
    if (!_KyrVltAssert(m_cRef.load(std::memory_order_relaxed) != 0, "AssertionFailed:m_cRef.counter",
                       kSharableSource, kReleaseLine))
        return 0;
    // Release order publishes what this owner did to the buffer, and acquire order lets the last
    // owner see it before deleting.
    const uint32_t old = m_cRef.fetch_sub(1, std::memory_order_acq_rel);
    if (old == 1) {
        delete this;
        return 0;
    }
    // Computed from the old value: once the count is down another thread may have deleted the
    // object, so m_cRef must not be read again.
    return old - 1;
}

KyrVltUTF8StringInternal::~KyrVltUTF8StringInternal() = default;

const char* KyrVltUTF8StringInternal::GetBytes() const noexcept
{
    return Bytes();
}

unsigned int KyrVltUTF8StringInternal::Hash() const
{
    // The empty buffers are never written, not even their caches.
    if (m_length == 0) return 0;
    // The hash is stored before its flag is set, so a reader that sees the
    // flag sees the hash. Two readers may compute it at once: same value.
    if (FlagsRef().load(std::memory_order_acquire) & kHashValid)
        return m_hash.load(std::memory_order_relaxed);
    const unsigned int h = KyrVltUTF8String::ComputeHash(Bytes(), m_length);
    m_hash.store(h, std::memory_order_relaxed);
    // Or-ing the bit in keeps classification bits that IsAscii may be setting at the same moment;
    // a plain store could lose them.
    FlagsRef().fetch_or(kHashValid, std::memory_order_release);
    return h;
}

// An object of another type, or null, fails the cast and is left to the comparison of the base
// class. Two strings are compared by bytes with their lengths, so a NUL inside the text does not
// end the comparison.
int KyrVltUTF8StringInternal::Cmp(const KyrVltSharable* other) const
{
    const KyrVltUTF8StringInternal* s = dynamic_cast<const KyrVltUTF8StringInternal*>(other);
    if (s == nullptr) return KyrVltSharable::Cmp(other);
    if (s == this) return 0;
    return KyrVltUTF8String::CompareBytes(Bytes(), m_length, s->Bytes(), s->m_length);
}

// True when the text has neither a byte from 0x80 up nor a NUL; text with an embedded NUL
// therefore counts as not ASCII. The first call scans and stores the answer, later calls read the
// flags. Empty text answers before the store, since the shared empty buffer must stay unwritten.
bool KyrVltUTF8StringInternal::IsAscii() const noexcept
{
    const uint32_t flags = Flags();
    if (flags & kAscii) return true;
    if (flags & kNotAscii) return false;
    if (m_length == 0) return true;
    // One pass finds both a high byte and a NUL anywhere, so that the flags
    // tell the whole truth about the bytes.
    const char* p = Bytes();
    const size_t n = static_cast<size_t>(m_length);
    uint64_t high = 0, zero = 0;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const uint64_t w = LoadWord(p + i);
        high |= w;
        // Leaves the top bit set in a byte that is zero: 0x00 gives 0xFF & 0xFF, while 0x41 gives
        // 0x40 & 0xBE = 0. A borrow can also mark a 0x01 byte next to a zero one, but a borrow
        // starts only at a real zero, so the answer to "is there one" stays exact.
        zero |= (w - kLowBits) & ~w;
    }
    bool hasHigh = (high & kHighBits) != 0;
    bool hasNul = (zero & kHighBits) != 0;
    // The last bytes that do not fill a word: with 13 bytes, the loop above takes 0 to 7 and this
    // one 8 to 12.
    for (; i < n; ++i) {
        const unsigned char b = static_cast<unsigned char>(p[i]);
        hasHigh |= b >= 0x80;
        hasNul |= b == 0;
    }
    const uint32_t bits = (hasHigh || hasNul) ? (kNotAscii | (hasNul ? kHasNul : 0u)) : kAscii;
    // Two threads scanning at once set the same bits, and or-ing keeps kHashValid.
    FlagsRef().fetch_or(bits, std::memory_order_relaxed);
    return bits == kAscii;
}

// Replaces the three classification bits and keeps the others; a NUL overrides the ASCII claim.
// The load and the store are two steps, so a bit set by another thread in between would be lost:
// call it before the buffer is shared, as MapBytes does.
void KyrVltUTF8StringInternal::SetClassification(bool ascii, bool hasNul) noexcept
{
    const uint32_t bits = ascii && !hasNul ? kAscii : (kNotAscii | (hasNul ? kHasNul : 0u));
    std::atomic_ref<uint32_t> flags = FlagsRef();
    flags.store((flags.load(std::memory_order_relaxed) & ~uint32_t(kNotAscii | kAscii | kHasNul)) | bits,
                std::memory_order_relaxed);
}

// Can only shorten: a buffer of 10 asked for 12 stays at 10, because the block has no known room
// beyond its length. For the same reason a shortened buffer cannot be lengthened again. The caches
// are left alone, so a caller whose buffer may have been hashed or classified clears them first,
// as trim does.
void KyrVltUTF8StringInternal::SetLength(int length) noexcept
{
    if (length < 0) length = 0;
    if (length > m_length) length = m_length;
    m_length = length;
    Bytes()[length] = '\0';
}

// ---- free helpers ----------------------------------------------------------------------------

int strlen_i32(const char* text)
{
    if (text == nullptr) return 0;
    const size_t n = std::strlen(text);
    // A text too long for an int is reported and then measured as 0, so callers go on as if it
    // were empty.
    if (__builtin_expect(!KyrVltFitsIn<int32_t>(n), 0)) {
        KyrVltOnIntegerOverflow(&n, 2u * sizeof(n));
        return 0;
    }
    return static_cast<int>(n);
}

unsigned int KyrVltUTF8String::ComputeHash(const char* bytes, int length) noexcept
{
    // The key hash: a string and the key of its text hash alike.
    return KyrVlt::ComputeHashKeyV2(bytes, length);
}

// ---- the handle ----------------------------------------------------------------------------

KyrVltUTF8String::KyrVltUTF8String(const char* text, int length) : m_payload(nullptr)
{
    // A null text is the empty text, whatever length comes with it.
    if (text == nullptr) {
        text = "";
        length = 0;
    }
    // A negative length means "up to the NUL". An explicit length is taken as it is, so the text
    // may then contain NULs.
    if (length < 0) length = strlen_i32(text);
    KyrVltUTF8StringInternal* made = length > 0 ? KyrVltUTF8StringInternal::Create(text, length) : nullptr;
    // Empty text and a failed allocation both end on the shared empty buffer, so the payload is
    // not null after construction.
    m_payload = made != nullptr ? made : KyrVltUTF8StringInternal::SharedEmpty();
}

KyrVltUTF8String::KyrVltUTF8String(const KyrUnicodeString& text) : m_payload(nullptr)
{
    // The platform keeps UTF-8, so its byte count is the exact size.
    const int bytes = text.IsNull() ? 0 : text.GetLengthInByte();
    KyrVltUTF8StringInternal* made = bytes > 0 ? KyrVltUTF8StringInternal::Create(bytes) : nullptr;
    if (made != nullptr) {
        // The extra byte is the room for the terminator that Create allocated beyond the length.
        const int written = text.ConvertToUTF8(made->Bytes(), bytes + 1);
        // The count reported by the conversion decides the length: a short one cuts the buffer, a
        // negative one is clamped to 0.
        made->SetLength(written);
        // A buffer that ended up without text is given back and replaced by the shared empty one.
        if (made->Length() == 0) {
            made->Drop();
            made = nullptr;
        }
    }
    m_payload = made != nullptr ? made : KyrVltUTF8StringInternal::SharedEmpty();
}

KyrVltUTF8String::KyrVltUTF8String(const KyrVltKeyString& key) : m_payload(nullptr)
{
    const int n = key.length();
    KyrVltUTF8StringInternal* made = n > 0 ? KyrVltUTF8StringInternal::Create(key.asChar(), n) : nullptr;
    m_payload = made != nullptr ? made : KyrVltUTF8StringInternal::SharedEmpty();
}

namespace {

// Stands in until an output function is installed: the result is an empty string.
// NoTextFileReader, by contrast, leaves its output as it was.
HRESULT NoTextStreamOutput(const KyrVltTextStream&, KyrVltUTF8String& output)
{
    output = KyrVltUTF8String();
    return E_NOTIMPL;
}

HRESULT NoTextFileReader(const char*, unsigned int, KyrVltUTF8String&)
{
    return E_NOTIMPL;
}

// These pointers are never null, since the setters below turn a null into the default function;
// the callers can therefore call through them unchecked.
std::atomic<KyrVltTextStreamOutputFunction> g_textStreamOutput{&NoTextStreamOutput};
std::atomic<KyrVltReadTextFileFunction> g_readTextFile{&NoTextFileReader};

} // namespace

// Returns the function that was installed before, so that a caller can put it back later.
KyrVltTextStreamOutputFunction
KyrVltSetTextStreamOutputFunction(KyrVltTextStreamOutputFunction function) noexcept
{
    return g_textStreamOutput.exchange(function != nullptr ? function : &NoTextStreamOutput,
                                       std::memory_order_acq_rel);
}

KyrVltReadTextFileFunction KyrVltSetReadTextFileFunction(KyrVltReadTextFileFunction function) noexcept
{
    return g_readTextFile.exchange(function != nullptr ? function : &NoTextFileReader,
                                   std::memory_order_acq_rel);
}

// The payload is set first because the output function receives this object as its target and may
// assign to it, which needs a valid handle. The string keeps whatever that function leaves in it.
KyrVltUTF8String::KyrVltUTF8String(const KyrVltTextStream& stream)
    : m_payload(KyrVltUTF8StringInternal::SharedEmpty())
{
    g_textStreamOutput.load(std::memory_order_acquire)(stream, *this);
}

HRESULT KyrVltUTF8String::ReadFile(const char* path)
{
    return g_readTextFile.load(std::memory_order_acquire)(path, 1u, *this);
}

// Replaces the content by n zero bytes and returns them for the caller to fill; the handle keeps
// ownership. Write at most n bytes, and finish before the string is copied, hashed or classified,
// since later writes through the pointer clear no cache. Null is returned only when the allocation
// fails, and the string is then empty. For n = 0 the pointer leads to a scratch byte per thread,
// so that a stray terminator does not land in the shared empty buffer.
char* KyrVltUTF8String::CreatePayload(int n)
{
    // Room for a caller that writes its terminator into an empty payload.
    static thread_local char s_scratch[1];
    if (!VLTASSERT_T(n >= 0, "n >= 0")) n = 0;
    if (n == 0) {
        Hold(KyrVltUTF8StringInternal::SharedEmpty());
        s_scratch[0] = '\0';
        return s_scratch;
    }
    KyrVltUTF8StringInternal* made = KyrVltUTF8StringInternal::Create(n);
    if (made == nullptr) {
        Hold(KyrVltUTF8StringInternal::SharedEmpty());
        return nullptr;
    }
    std::memset(made->Bytes(), 0, static_cast<size_t>(n) + 1);
    Hold(made);
    return made->Bytes();
}

// Replaces the content by a copy of text. The copy is made before Hold gives up the old buffer, so
// text may point into this very string. A null text or a failed allocation leaves the old content
// in place.
void KyrVltUTF8String::MapBytes(const char* text, int length, bool ascii)
{
    if (!VLTASSERT_T(text != nullptr, "iUTF8String")) return;
    if (length < 0) length = strlen_i32(text);
    if (length == 0) {
        if (m_payload != nullptr && m_payload != KyrVltUTF8StringInternal::SharedEmpty())
            Hold(KyrVltUTF8StringInternal::SharedEmpty());
        return;
    }
    KyrVltUTF8StringInternal* made = KyrVltUTF8StringInternal::Create(text, length);
    if (made == nullptr) return;
    // The flag is the caller's promise and is not checked here; it saves the scan, and asString
    // and asKey then take the bytes without decoding.
    if (ascii) made->SetClassification(true, false);
    Hold(made);
}

void KyrVltUTF8String::Map(const char* text, int length)
{
    MapBytes(text, length, false);
}

void KyrVltUTF8String::MapAscii(const char* text, int length)
{
    MapBytes(text, length, true);
}

// The pointer belongs to the buffer and is good only until the string changes or goes away.
const char* KyrVltUTF8String::asChar() const
{
    if (m_payload == nullptr) return "";
    // Reading at index Length stays inside the block, as Create allocates one byte more than the
    // length.
    if (__builtin_expect(m_payload->Bytes()[m_payload->Length()] != '\0', 0)) {
        // A writer overwrote the terminator: only a private buffer can have
        // been written, and isolate keeps it; terminate it again.
        KyrVltUTF8StringInternal* mine = const_cast<KyrVltUTF8String*>(this)->isolate();
        if (mine == nullptr) return "";
        mine->Bytes()[mine->Length()] = '\0';
    }
    return m_payload->Bytes();
}

KyrUnicodeString KyrVltUTF8String::asString() const
{
    const int n = length();
    if (n == 0) return KyrUnicodeString();
    const char* bytes = m_payload->Bytes();
    if (m_payload->IsAscii()) return KyrUnicodeString(bytes, n);
    KyrUnicodeString text;
    if (text.BuildFromUTF8(bytes, static_cast<size_t>(n)) >= 0) return text;
    // Bytes that are not UTF-8 (decoded escapes, raw payloads) are kept as
    // U+FFFD rather than losing the whole text.
    return KyrUnicodeString(bytes, n);
}

KyrVltKeyString KyrVltUTF8String::asKey() const
{
    const int n = length();
    if (n == 0) return KyrVltKeyString();
    // ASCII bytes are their own UTF-8: no decoding needed.
    if (m_payload->IsAscii()) return KyrVltKeyString(KyrVltKeyNS::Global(), m_payload->Bytes(), n);
    return KyrVltKeyString(asString());
}

int KyrVltUTF8String::FindCharset(const char* set) const noexcept
{
    if (set == nullptr) return -1;
    const int n = length();
    if (n == 0 || *set == '\0') return -1;
    if (set[1] == '\0') return FindChar(*set);
    // A lookup table makes this one pass over the text whatever the size of the set. Matching is
    // by byte: a set holding the two-byte character C3 A9 also stops at a C3 that belongs to
    // another character.
    bool member[256] = {};
    for (const unsigned char* s = reinterpret_cast<const unsigned char*>(set); *s; ++s)
        member[*s] = true;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(m_payload->Bytes());
    for (int i = 0; i < n; ++i)
        if (member[bytes[i]]) return i;
    return -1;
}

int KyrVltUTF8String::operator==(const KyrVltUTF8String& other) const noexcept
{
    if (m_payload == other.m_payload) return 1;
    const int n = length();
    if (n != other.length()) return 0;
    // Must come before the payloads are used: an empty string may have a null one.
    if (n == 0) return 1;
    // Two known hashes that differ settle it without reading the bytes.
    if ((m_payload->Flags() & other.m_payload->Flags() & KyrVltUTF8StringInternal::kHashValid) &&
        m_payload->Hash() != other.m_payload->Hash())
        return 0;
    return std::memcmp(m_payload->Bytes(), other.m_payload->Bytes(), static_cast<size_t>(n)) == 0 ? 1 : 0;
}

int KyrVltUTF8String::iCompare(const KyrVltUTF8String& other) const
{
    return asString().Compare(other.asString());
}

int KyrVltUTF8String::iCompare(const char* text) const
{
    return asString().Compare(KyrUnicodeString(text));
}

// For n >= 0, compares the first n bytes as strncmp does: "abc" against "abc" with n = 5 stops at
// index 3, where both have ended, and is true. For negative n, compares the last -n bytes of this
// string with the first -n bytes of other: "foobar" against "bar" with n = -3 compares from index
// 3 and is true.
bool KyrVltUTF8String::RangeCompare(const KyrVltUTF8String& other, int n) const noexcept
{
    const char* mine = m_payload ? m_payload->Bytes() : "";
    const char* theirs = other.m_payload ? other.m_payload->Bytes() : "";
    if (n >= 0) {
        // strncmp, with the terminators at the lengths: a writer may have
        // overwritten a NUL, and nothing past the bytes is read.
        const int la = length(), lb = other.length();
        for (int i = 0; i < n; ++i) {
            const char a = i < la ? mine[i] : '\0', b = i < lb ? theirs[i] : '\0';
            if (a != b) return false;
            if (a == '\0') return true;
        }
        return true;
    }
    // Widened before negating, as the smallest int has no positive counterpart in 32 bits.
    const int64_t count = -static_cast<int64_t>(n);
    if (length() < count || other.length() < count) return false;
    return std::memcmp(mine + (length() - count), theirs, static_cast<size_t>(count)) == 0;
}

// Prepares the string for writing: on success this handle is the sole user of the returned buffer.
// When the copy cannot be made the result is null and the string still holds its old, shared
// content. Pointers to the bytes taken before the call may be stale afterwards, so fetch them
// again from the result.
KyrVltUTF8StringInternal* KyrVltUTF8String::isolate()
{
    if (m_payload == nullptr) m_payload = KyrVltUTF8StringInternal::SharedEmpty();
    if (!m_payload->IsPrivate()) {
        KyrVltUTF8StringInternal* copy =
            KyrVltUTF8StringInternal::Create(m_payload->Bytes(), m_payload->Length());
        if (copy == nullptr) return nullptr;
        Hold(copy);
    }
    // Needed even when nothing was copied: the caller is about to change the bytes that the cached
    // hash and classification describe.
    m_payload->ClearCaches();
    return m_payload;
}

HRESULT KyrVltUTF8String::Translate(char from, char to)
{
    // Searching first means that a string without the byte is not copied. The index stays good
    // after isolate, since a copy has the same bytes.
    const int found = FindChar(from);
    if (found < 0 || from == to) return S_OK;
    KyrVltUTF8StringInternal* mine = isolate();
    if (mine == nullptr) return S_OK;
    char* bytes = mine->Bytes();
    for (int i = found, n = mine->Length(); i < n; ++i)
        if (bytes[i] == from) bytes[i] = to;
    return S_OK;
}

HRESULT KyrVltUTF8String::Translate(const char* fromSet, const char* toSet)
{
    const int count = strlen_i32(fromSet);
    if (!VLTASSERT_T(count == strlen_i32(toSet), "strlen(iFromChars) == strlen(iToChars)"))
        return E_INVALIDARG;
    // The byte of toSet at the first occurrence of each byte in fromSet.
    int16_t map[256];
    for (int16_t& m : map)
        m = -1;
    // Runs backwards so that the first of several equal bytes wins: with "aa" and "xy", a is
    // mapped to y and then to x.
    for (int i = count - 1; i >= 0; --i)
        map[static_cast<unsigned char>(fromSet[i])] = static_cast<unsigned char>(toSet[i]);
    const int n = length();
    const unsigned char* bytes = n > 0 ? reinterpret_cast<const unsigned char*>(m_payload->Bytes()) : nullptr;
    int first = 0;
    // Skips bytes that would not change; if that is the whole text, the buffer stays shared.
    while (first < n && (map[bytes[first]] < 0 || map[bytes[first]] == bytes[first]))
        ++first;
    if (first == n) return S_OK;
    KyrVltUTF8StringInternal* mine = isolate();
    if (mine == nullptr) return S_OK;
    unsigned char* out = reinterpret_cast<unsigned char*>(mine->Bytes());
    // Each byte is looked up once by its original value, so "ab" to "ba" is a true swap: "abba"
    // becomes "baab".
    for (int i = first; i < n; ++i)
        if (map[out[i]] >= 0) out[i] = static_cast<unsigned char>(map[out[i]]);
    return S_OK;
}

// Removes one final newline together with the spaces and tabs after it. "ab\n  " becomes "ab" (the
// scan stops at index 2), "a\n\n" becomes "a\n", and "ab  " stays as it is because no newline
// precedes the blanks.
void KyrVltUTF8String::trim()
{
    const int n = length();
    if (n == 0) return;
    const char* bytes = m_payload->Bytes();
    int lf = n - 1;
    while (lf >= 0 && (bytes[lf] == ' ' || bytes[lf] == '\t'))
        --lf;
    if (lf < 0 || bytes[lf] != '\n') return;
    if (lf == 0) {
        Hold(KyrVltUTF8StringInternal::SharedEmpty());
        return;
    }
    if (m_payload->IsPrivate()) {
        m_payload->ClearCaches();
        m_payload->SetLength(lf);
        return;
    }
    // The source bytes lie in the buffer still held, so the copy has to exist before Hold lets go
    // of it.
    KyrVltUTF8StringInternal* cut = KyrVltUTF8StringInternal::Create(bytes, lf);
    if (cut != nullptr) Hold(cut);
}

// ---- concatenation -----------------------------------------------------------------------

namespace {

KyrVltUTF8String Concat(const char* a, int la, const char* b, int lb)
{
    // Added in 64 bits: 2147483647 + 1 would wrap in an int, whereas here the sum reaches Create,
    // which reports it and returns null; the result is then empty.
    const int64_t total = static_cast<int64_t>(la) + lb;
    if (total == 0) return KyrVltUTF8String();
    KyrVltUTF8StringInternal* made = KyrVltUTF8StringInternal::Create(total);
    if (made == nullptr) return KyrVltUTF8String();
    if (la > 0) std::memcpy(made->Bytes(), a, static_cast<size_t>(la));
    if (lb > 0) std::memcpy(made->Bytes() + la, b, static_cast<size_t>(lb));
    // Hands the new buffer to the result together with its reference, without counting again.
    return KyrVltUTF8String::_Steal(made);
}

} // namespace

// With one side empty the other operand is returned as it is, and no new text buffer is built.
KyrVltUTF8String operator+(const KyrVltUTF8String& a, const KyrVltUTF8String& b)
{
    if (b.length() == 0) return a.length() == 0 ? KyrVltUTF8String() : a;
    if (a.length() == 0) return b;
    return Concat(a.rawMeat(), a.length(), b.rawMeat(), b.length());
}

KyrVltUTF8String operator+(const KyrVltUTF8String& a, const char* s)
{
    const int ls = strlen_i32(s);
    if (ls == 0) return a.length() == 0 ? KyrVltUTF8String() : a;
    return Concat(a.rawMeat(), a.length(), s, ls);
}

KyrVltUTF8String operator+(const char* s, const KyrVltUTF8String& b)
{
    const int ls = strlen_i32(s);
    if (ls == 0) return b.length() == 0 ? KyrVltUTF8String() : b;
    return Concat(s, ls, b.rawMeat(), b.length());
}

// ---- the collection manager ----------------------------------------------------------------

namespace {

// Lets collections hash and order strings. The two functions have to agree: strings that compare
// equal must also hash alike, or a lookup by hash misses them.
class KyrVltUTF8StringManager final : public KyrVltTypedManager<KyrVltUTF8String>
{
public:
    constexpr KyrVltUTF8StringManager() noexcept : KyrVltTypedManager(0) {}
    unsigned int Hash(const void* item) const override
    {
        return static_cast<const KyrVltUTF8String*>(item)->GetHashKey();
    }
    int Compare(const void* a, const void* b) const override
    {
        return KyrVltUTF8String::StrCompare(*static_cast<const KyrVltUTF8String*>(a),
                                            *static_cast<const KyrVltUTF8String*>(b));
    }
};

} // namespace

template <> const KyrVltCollecManager& KyrVltDefaultCollecManager<KyrVltUTF8String>::manager()
{
    // Built at compile time, so it is usable from static constructors in other files, whatever
    // their order.
    static constinit const KyrVltUTF8StringManager s_manager;
    return s_manager;
}
