// Key strings: construction by interning, and comparison with texts.
#include "KyrVltKeyString.h"

#include "KyrString.h"
#include "KyrVltKeyNS.h"
#include "KyrVltUTF8String.h"

#include <cstring>

#include <sys/single_threaded.h>

constinit std::atomic<const char*> KyrVltKeyString::s_null{nullptr};

namespace {

// Records of the global namespace live until the process ends, so once the
// process has a second thread (and the namespace takes its lock), each thread
// keeps the records it interned last and finds a repeated text again without
// the lock. A slot is chosen by the key hash; the hash and the length tell a
// stale slot without reading its record. While the process has one thread
// the namespace's index is read in place, which costs no more than a slot.
struct Recent
{
    const KyrVltKSCommon* m_record;
    uint32_t m_hash;
    uint32_t m_length;
};
constexpr unsigned int kRecentSlots = 128;
thread_local Recent t_recent[kRecentSlots];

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
    // The text is hashed here once; every step below takes the hash along.
    const KyrVltKSTemporary probe(text, KyrVlt::ComputeHashKeyV2(text, length), length);
    if (ns != nullptr && !ns->IsGlobal()) return CharsOf(ns->PutHashed(probe));
    // The empty text of the global namespace is kept at hand.
    if (length == 0) return NullHandle();
    KyrVltKeyNS* global = KyrVltKeyNS::Global();
    if (global == nullptr) return nullptr;
    if (__libc_single_threaded) {
        if (const KyrVltKSCommon* found = global->Find(probe)) return found->Chars();
        return CharsOf(global->PutHashed(probe));
    }
    Recent& recent = t_recent[(probe.m_hash * 0x9E3779B97F4A7C15ull) >> 57];
    static_assert(kRecentSlots == 128, "the top 7 bits of the mix choose the slot");
    if (recent.m_hash == probe.m_hash && recent.m_length == static_cast<uint32_t>(length) &&
        recent.m_record != nullptr &&
        KyrVltKSCommon::SameBytes(recent.m_record->Chars(), text, static_cast<unsigned int>(length)))
        return recent.m_record->Chars();
    const KyrVltKSCommon* record = global->PutHashed(probe);
    if (record == nullptr) return nullptr;
    recent = Recent{record, probe.m_hash, static_cast<uint32_t>(length)};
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
