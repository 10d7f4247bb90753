// Key strings: construction by interning, and comparison with texts.
#include "KyrVltKeyString.h"

#include "KyrString.h"
#include "KyrVltKeyNS.h"
#include "KyrVltUTF8String.h"

#include <cstring>

#include <sys/single_threaded.h>

constinit std::atomic<const char*> KyrVltKeyString::s_null{nullptr};

namespace {

// Records of the global namespace live until the process ends, so a cache may
// keep the records interned last and find a repeated text again without the
// key hash and without the namespace's lock: one for the process while it has
// one thread, one per thread after. A slot is chosen by a cheap mix of the
// text's length and first and last bytes; the rest of the mix and the length
// tell a stale slot without reading its record. A miss costs the mix and one
// slot, a few cycles beside the key hash it saves on a hit.
struct Recent
{
    const KyrVltKSCommon* m_record;
    uint32_t m_tag;
    uint32_t m_length;
};
constexpr unsigned int kRecentSlots = 128;
thread_local Recent t_recent[kRecentSlots];
// Read and written only while the process has one thread.
Recent s_recent[kRecentSlots];

inline uint64_t Load64(const char* p) noexcept
{
    uint64_t w;
    std::memcpy(&w, p, sizeof(w));
    return w;
}

inline uint64_t Mix(const char* text, int length) noexcept
{
    uint64_t x;
    if (length >= 8) {
        x = Load64(text) ^ (Load64(text + length - 8) * 0x9E3779B97F4A7C15ull);
    } else {
        x = 0;
        for (int i = 0; i < length; ++i)
            x = (x << 8) | static_cast<unsigned char>(text[i]);
    }
    return (x ^ static_cast<uint64_t>(length)) * 0xD6E8FEB86659FD93ull;
}

inline const char* CharsOf(const KyrVltKSCommon* record) noexcept
{
    return record != nullptr ? record->Chars() : nullptr;
}

} // namespace

const char* KyrVltKeyString::put(KyrVltKeyNS* ns, const char* text, int length)
{
    if (text == nullptr)
        length = 0;
    else if (length < 0)
        length = strlen_i32(text);
    if (length == 0) text = "";
    // The key hash is taken once; every step below takes it along.
    if (ns != nullptr && !ns->IsGlobal())
        return CharsOf(
            ns->PutHashed(KyrVltKSTemporary(text, KyrVlt::ComputeHashKeyV2(text, length), length)));
    // The empty text of the global namespace is kept at hand.
    if (length == 0) return NullHandle();
    const bool alone = __libc_single_threaded;
    const uint64_t mix = Mix(text, length);
    Recent& recent = (alone ? s_recent : t_recent)[mix >> 57];
    static_assert(kRecentSlots == 128, "the top 7 bits of the mix choose the slot");
    const uint32_t tag = static_cast<uint32_t>(mix);
    if (recent.m_tag == tag && recent.m_length == static_cast<uint32_t>(length) &&
        recent.m_record != nullptr &&
        KyrVltKSCommon::SameBytes(recent.m_record->Chars(), text, static_cast<unsigned int>(length)))
        return recent.m_record->Chars();
    KyrVltKeyNS* global = KyrVltKeyNS::Global();
    if (global == nullptr) return nullptr;
    const KyrVltKSTemporary probe(text, KyrVlt::ComputeHashKeyV2(text, length), length);
    // With one thread the index is read in place, without the lock.
    const KyrVltKSCommon* record = alone ? global->Find(probe) : nullptr;
    if (record == nullptr) record = global->PutHashed(probe);
    if (record == nullptr) return nullptr;
    recent = Recent{record, tag, static_cast<uint32_t>(length)};
    return record->Chars();
}

const char* KyrVltKeyString::put(const char* text, int length)
{
    return put(nullptr, text, length);
}

const char* KyrVltKeyString::MakeNull() noexcept
{
    KyrVltKeyNS* global = KyrVltKeyNS::Global();
    if (global == nullptr) return nullptr;
    const char* made = global->PutS(KyrVltKSTemporary("", 0u, 0));
    if (made == nullptr) return nullptr;
    // Every thread interns the same record; the first store wins all the same.
    const char* expected = nullptr;
    if (s_null.compare_exchange_strong(expected, made, std::memory_order_acq_rel, std::memory_order_acquire))
        return made;
    return expected;
}

const KyrUnicodeString& KyrVltKeyString::EmptyString() noexcept
{
    static const KyrUnicodeString s_empty;
    return s_empty;
}

KyrVltKeyString::KyrVltKeyString(const KyrVltUTF8String& text)
    : m_handle(put(nullptr, text.rawMeat(), text.length()))
{
}

KyrVltKeyString::KyrVltKeyString(const KyrString& text)
    : m_handle(put(nullptr, text.CastToCharPtr(), text.GetLengthInByte()))
{
}

// The platform string keeps UTF-8: its bytes are the converted text.
KyrVltKeyString::KyrVltKeyString(const KyrUnicodeString& text)
    : m_handle(put(nullptr, text.CastToCharPtr(), text.GetLengthInByte()))
{
}

KyrVltKeyString::KyrVltKeyString(KyrVltKeyNS* ns, const char* text) : m_handle(put(ns, text, -1)) {}

KyrVltKeyString::KyrVltKeyString(KyrVltKeyNS* ns, const char* text, int length)
    : m_handle(put(ns, text, length))
{
}

KyrVltKeyString::KyrVltKeyString(KyrVltKeyNS* ns, const KyrVltUTF8String& text)
    : m_handle(put(ns, text.rawMeat(), text.length()))
{
}

KyrVltKeyString::KyrVltKeyString(KyrVltKeyNS* ns, const KyrUnicodeString& text)
    : m_handle(put(ns, text.CastToCharPtr(), text.GetLengthInByte()))
{
}

KyrVltKeyString& KyrVltKeyString::operator=(const KyrVltUTF8String& text)
{
    m_handle = put(nullptr, text.rawMeat(), text.length());
    return *this;
}

KyrVltKeyString& KyrVltKeyString::operator=(const KyrUnicodeString& text)
{
    m_handle = put(nullptr, text.CastToCharPtr(), text.GetLengthInByte());
    return *this;
}

bool KyrVltKeyString::operator==(const char* text) const noexcept
{
    if (text == nullptr) text = "";
    // A zero handle stands for the global empty text.
    if (m_handle == nullptr) return *text == '\0';
    if (!Record()->MadeInGlobal()) return false;
    const size_t n = std::strlen(text);
    return n == Record()->Length() && std::memcmp(m_handle, text, n) == 0;
}
