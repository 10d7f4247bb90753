// The platform's 8-bit string and its conversions.
#include "KyrString.h"

#include "KyrUnicodeString.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

// Holds a reference-counted text that is not changed once built: copied strings share one Rep, and
// the last to drop it frees it. An empty string has a null m_rep, and NewRep returns null both for
// no bytes and on failure, so the functions that report failure rule out empty input first. Append
// builds a new Rep because the old one may be shared. The Copy functions convert by bytes and
// length and assign the target only after the conversion has worked.
struct KyrString::Rep
{
    std::atomic<int> count;
    int length;
    char text[1];
};

namespace {
// Longest text a string holds; keeps every length an int.
constexpr size_t kMaxLength = 0x7FFFFF00u;

KyrString::Rep* NewRep(const char* a, size_t na, const char* b, size_t nb)
{
    // nb is compared with the room na leaves, so the sum is formed only when it cannot wrap.
    if (na > kMaxLength || nb > kMaxLength - na) return nullptr;
    size_t n = na + nb;
    if (n == 0) return nullptr;
    // Header and text share one block: "ab" and "c" give n = 3 and need four bytes after the
    // header, the last for the terminator.
    auto* rep = static_cast<KyrString::Rep*>(std::malloc(offsetof(KyrString::Rep, text) + n + 1));
    if (!rep) return nullptr;
    // malloc gives raw memory, so the atomic is constructed in place; its 1 is the reference of
    // the string that takes the Rep.
    new (&rep->count) std::atomic<int>(1);
    rep->length = static_cast<int>(n);
    if (na) std::memcpy(rep->text, a, na);
    if (nb) std::memcpy(rep->text + na, b, nb);
    rep->text[n] = '\0';
    return rep;
}

void Drop(KyrString::Rep* rep)
{
    // Only the holder that takes the count from 1 to 0 frees the block. The acquire-release order
    // makes other threads' earlier uses of the text happen before that.
    if (rep && rep->count.fetch_sub(1, std::memory_order_acq_rel) == 1) std::free(rep);
}
} // namespace

KyrString::KyrString(const char* text) noexcept : m_rep(nullptr)
{
    if (text) m_rep = NewRep(text, std::strlen(text), nullptr, 0);
}

KyrString::KyrString(const char* text, int length) noexcept : m_rep(nullptr)
{
    if (!text) return;
    // A negative length means the text ends at its terminator; a given length may span zero bytes.
    m_rep = NewRep(text, length < 0 ? std::strlen(text) : static_cast<size_t>(length), nullptr, 0);
}

KyrString::KyrString(const KyrString& other) noexcept : m_rep(other.m_rep)
{
    if (m_rep) m_rep->count.fetch_add(1, std::memory_order_relaxed);
}

KyrString::~KyrString()
{
    Drop(m_rep);
}

KyrString& KyrString::operator=(const KyrString& other) noexcept
{
    // The new reference is taken before the old one is dropped, so assigning a string to itself
    // cannot free its Rep midway.
    if (other.m_rep) other.m_rep->count.fetch_add(1, std::memory_order_relaxed);
    Rep* old = m_rep;
    m_rep = other.m_rep;
    Drop(old);
    return *this;
}

KyrString& KyrString::operator=(KyrString&& other) noexcept
{
    if (this != &other) {
        Drop(m_rep);
        m_rep = other.m_rep;
        other.m_rep = nullptr;
    }
    return *this;
}

KyrString& KyrString::operator=(const char* text) noexcept
{
    return *this = KyrString(text);
}

const char* KyrString::CastToCharPtr() const noexcept
{
    return m_rep ? m_rep->text : "";
}

int KyrString::GetLengthInByte() const noexcept
{
    return m_rep ? m_rep->length : 0;
}

int KyrString::Compare(const KyrString& other) const noexcept
{
    // Covers strings that share a Rep and also two empty ones.
    if (m_rep == other.m_rep) return 0;
    int na = GetLengthInByte(), nb = other.GetLengthInByte();
    int common = na < nb ? na : nb;
    int c = common ? std::memcmp(CastToCharPtr(), other.CastToCharPtr(), static_cast<size_t>(common)) : 0;
    if (c != 0) return c < 0 ? -1 : 1;
    // With equal common bytes the shorter string sorts first: "ab" comes before "abc".
    return na < nb ? -1 : (na > nb ? 1 : 0);
}

unsigned int KyrString::ComputeHashKey() const noexcept
{
    // FNV-1a over the bytes.
    uint32_t h = 2166136261u;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(CastToCharPtr());
    for (int i = 0, n = GetLengthInByte(); i < n; ++i)
        h = (h ^ p[i]) * 16777619u;
    return h;
}

int KyrString::Append(const KyrString& other) noexcept
{
    if (other.IsNull()) return 0;
    if (IsNull()) {
        *this = other;
        return 0;
    }
    // The old Rep is dropped only once the new one is complete, since other may be this same
    // string. On failure the text stays as it was.
    Rep* rep = NewRep(CastToCharPtr(), static_cast<size_t>(GetLengthInByte()), other.CastToCharPtr(),
                      static_cast<size_t>(other.GetLengthInByte()));
    if (!rep) return -1;
    Drop(m_rep);
    m_rep = rep;
    return 0;
}

int KyrString::Append(const char* text) noexcept
{
    if (!text || !*text) return 0;
    // text may point into this string's own Rep, so it too must be copied before the Drop.
    Rep* rep = NewRep(CastToCharPtr(), static_cast<size_t>(GetLengthInByte()), text, std::strlen(text));
    if (!rep) return -1;
    Drop(m_rep);
    m_rep = rep;
    return 0;
}

namespace Tql {
HRESULT Copy(const KyrString& source, KyrUnicodeString& target)
{
    if (source.IsNull()) {
        target = KyrUnicodeString();
        return S_OK;
    }
    KyrUnicodeString text(source.CastToCharPtr(), source.GetLengthInByte());
    // The source is not empty here, so an empty result is taken as a lack of memory.
    if (text.IsNull()) return E_OUTOFMEMORY;
    target = static_cast<KyrUnicodeString&&>(text);
    return S_OK;
}

HRESULT Copy(const KyrUnicodeString& source, KyrString& target)
{
    if (source.IsNull()) {
        target = KyrString();
        return S_OK;
    }
    KyrString text(source.CastToCharPtr(), source.GetLengthInByte());
    if (text.IsNull()) return E_OUTOFMEMORY;
    target = static_cast<KyrString&&>(text);
    return S_OK;
}

int GetMainRepEncoding(const KyrString&) noexcept
{
    return 1;
}
int GetMainRepEncoding(const KyrUnicodeString&) noexcept
{
    return 1;
}
} // namespace Tql
