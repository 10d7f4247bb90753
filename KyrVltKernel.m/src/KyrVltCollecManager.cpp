// Collection managers of bitwise items: the base rules, plain bytes, pointers,
// items without order, and the singletons of the built-in types.
#include "KyrVltAssert.h"
#include "KyrVltManagers.h"

#include <cstring>
#include <type_traits>

// Carries out what containers need done to runs of items whose type they do not know: build,
// assign, clear, hash and compare. The byte manager treats an item as m_width plain bytes, and the
// pointer, integer and floating managers replace its hashing or ordering with one suited to the
// value. The no-order manager reports the calls it cannot serve.
// KyrVltDefaultCollecManager<T>::manager() picks the manager of a type and returns a reference to
// one static object, so managers can be told apart by address.
static const char VLT_SOURCE_NAME[] = "KyrVltKernel.m/src/KyrVltCollecManager";

// Takes in one byte per four-bit shift: bytes 0x61, 0x62 give 0x61, then 0x610 + 0x62 = 0x672. A
// null or empty run hashes to 0.
unsigned int hashpjv(int length, const void* bytes) noexcept
{
    if (length <= 0 || bytes == nullptr) return 0;
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    uint32_t h = 0;
    for (int i = 0; i < length; ++i) {
        h = (h << 4) + p[i];
        const uint32_t g = h & 0xF0000000u;
        // Folds the top four bits into bits 4 to 7 and clears them: 0x12345678 becomes 0x02345668.
        // h thus stays below 2^28 and the next shift drops no bits.
        if (g != 0) h = h ^ (g >> 24) ^ g;
    }
    return h;
}

// --- base ---------------------------------------------------------------------

void KyrVltCollecManager::InitVect(void* dst, const void* src, unsigned int n) const
{
    // SetVect may release what it finds in dst, so the items are first given an empty value; raw
    // memory would be taken for live items.
    InitVect(dst, n);
    SetVect(dst, src, n);
}

// --- plain bytes ----------------------------------------------------------------

static inline size_t RunBytes(unsigned int width, unsigned int n) noexcept
{
    // Widened before the product: 0x20000000 items of 8 bytes make 2^32 bytes, which would wrap to
    // 0 in 32 bits.
    return static_cast<size_t>(width) * n;
}

// One item of a common width goes through a register: appends and single
// assignments are the hot path of every container. Loading before storing keeps
// it overlap-safe, as memmove is.
template <class W> static inline void MoveOne(void* dst, const void* src) noexcept
{
    W w;
    std::memcpy(&w, src, sizeof w);
    std::memcpy(dst, &w, sizeof w);
}

static inline void MoveItems(void* dst, const void* src, unsigned int width, unsigned int n) noexcept
{
    // Other widths, such as 3 or 16, and longer runs go on to memmove. An n of 0 touches neither
    // pointer, so an empty run may come with null ones.
    if (n == 1) {
        switch (width) {
        case 1:
            return MoveOne<uint8_t>(dst, src);
        case 2:
            return MoveOne<uint16_t>(dst, src);
        case 4:
            return MoveOne<uint32_t>(dst, src);
        case 8:
            return MoveOne<uint64_t>(dst, src);
        default:
            break;
        }
    }
    if (n != 0) std::memmove(dst, src, RunBytes(width, n));
}

void KyrVltBasicTypeManager::InitVect(void* dst, const void* src, unsigned int n) const
{
    MoveItems(dst, src, m_width, n);
}

void KyrVltBasicTypeManager::InitVect(void* dst, unsigned int n) const
{
    if (n != 0) std::memset(dst, 0, RunBytes(m_width, n));
}

// For plain bytes, assigning equals building: nothing in dst has to be released first.
void KyrVltBasicTypeManager::SetVect(void* dst, const void* src, unsigned int n) const
{
    MoveItems(dst, src, m_width, n);
}

// Zeroes the bytes, so a cleared slot reads the same as one built without a source.
void KyrVltBasicTypeManager::UnsetVect(void* dst, unsigned int n) const
{
    if (n != 0) std::memset(dst, 0, RunBytes(m_width, n));
}

unsigned int KyrVltBasicTypeManager::Hash(const void* item) const
{
    return hashpjv(static_cast<int>(m_width), item);
}

// This is byte order, not number order: on a little-endian machine 256 is stored as 00 01 and 1 as
// 01 00, so 256 sorts first. The number managers below override it to order by value.
int KyrVltBasicTypeManager::Compare(const void* a, const void* b) const
{
    const int c = std::memcmp(a, b, m_width);
    return (c > 0) - (c < 0);
}

// --- pointers -------------------------------------------------------------------

static inline uint64_t Word(const void* item) noexcept
{
    // memcpy reads the word whatever the alignment or declared type of the item.
    uint64_t w;
    std::memcpy(&w, item, sizeof w);
    return w;
}

unsigned int KyrVltPtrManager::Hash(const void* item) const
{
    return KyrVlt::HashPointerWord(Word(item));
}

int KyrVltPtrManager::Compare(const void* a, const void* b) const
{
    const uint64_t x = Word(a), y = Word(b);
    // Compared rather than subtracted, since a 64-bit difference does not fit the int result.
    return (x > y) - (x < y);
}

// --- no order -------------------------------------------------------------------

void KyrVltNoCompareManager::InitVect(void* dst, unsigned int n) const
{
    VLTASSERT(0);
    // Leave defined bytes behind in case the report returns.
    KyrVltBasicTypeManager::InitVect(dst, n);
}

// Should the report return, all items share hash 0 and Compare calls them equal, so the answers at
// least do not vary.
unsigned int KyrVltNoCompareManager::Hash(const void*) const
{
    VLTASSERT(0);
    return 0;
}

int KyrVltNoCompareManager::Compare(const void*, const void*) const
{
    VLTASSERT(0);
    return 0;
}

// --- numbers --------------------------------------------------------------------

namespace {

template <class T> inline T Load(const void* item) noexcept
{
    T v;
    std::memcpy(&v, item, sizeof v);
    return v;
}

// Integers hash by their own value (sign-extended for signed types; 8-byte
// ones fold their high half in) and order by value.
template <class T> class KyrVltIntegerManager final : public KyrVltBasicTypeManager
{
public:
    constexpr KyrVltIntegerManager() noexcept : KyrVltBasicTypeManager(sizeof(T), 0, true) {}

    unsigned int Hash(const void* item) const override
    {
        const T v = Load<T>(item);
        // Settled at compile time. A signed char of -1 goes in as 0xFFFFFFFF, the same word as an
        // int of -1, while an unsigned char of 255 goes in as 0xFF.
        if constexpr (sizeof(T) <= 4) {
            if constexpr (std::is_signed_v<T>)
                return KyrVlt::HashWord32(static_cast<uint32_t>(static_cast<int32_t>(v)));
            else
                return KyrVlt::HashWord32(static_cast<uint32_t>(v));
        } else {
            return KyrVlt::HashWord64(static_cast<uint64_t>(v));
        }
    }
    int Compare(const void* a, const void* b) const override
    {
        const T x = Load<T>(a), y = Load<T>(b);
        // Subtracting would overflow for values far apart, such as INT_MIN and 1.
        return (x > y) - (x < y);
    }
};

// Floating items hash their bytes; unordered values (NaN) compare equal to anything.
template <class T> class KyrVltFloatManager final : public KyrVltBasicTypeManager
{
public:
    constexpr KyrVltFloatManager() noexcept : KyrVltBasicTypeManager(sizeof(T), 0, true) {}

    int Compare(const void* a, const void* b) const override
    {
        // On a little-endian machine the inherited memcmp would put -1.0f after 1.0f: their bytes
        // differ in the last one, 0xBF against 0x3F.
        const T x = Load<T>(a), y = Load<T>(b);
        if (x < y) return -1;
        if (x > y) return 1;
        return 0;
    }
};

} // namespace

// The managers are constant-initialised objects with trivial destructors: they
// exist before the first call and are never destroyed.
#define KYRVLT_SINGLETON(Type, expr)                                                                         \
    static constinit const Type s_manager{expr};                                                             \
    return s_manager;

// The empty macro argument builds the object as s_manager{}. The static belongs to this one
// specialisation, so repeated calls return the same address.
template <> const KyrVltCollecManager& KyrVltDefaultCollecManager<char>::manager()
{
    // char is treated as signed whatever the compiler's choice.
    KYRVLT_SINGLETON(KyrVltIntegerManager<signed char>, )
}
template <> const KyrVltCollecManager& KyrVltDefaultCollecManager<unsigned char>::manager()
{
    KYRVLT_SINGLETON(KyrVltIntegerManager<unsigned char>, )
}
template <> const KyrVltCollecManager& KyrVltDefaultCollecManager<short>::manager()
{
    KYRVLT_SINGLETON(KyrVltIntegerManager<short>, )
}
template <> const KyrVltCollecManager& KyrVltDefaultCollecManager<unsigned short>::manager()
{
    KYRVLT_SINGLETON(KyrVltIntegerManager<unsigned short>, )
}
template <> const KyrVltCollecManager& KyrVltDefaultCollecManager<int>::manager()
{
    KYRVLT_SINGLETON(KyrVltIntegerManager<int32_t>, )
}
template <> const KyrVltCollecManager& KyrVltDefaultCollecManager<unsigned int>::manager()
{
    KYRVLT_SINGLETON(KyrVltIntegerManager<uint32_t>, )
}
template <> const KyrVltCollecManager& KyrVltDefaultCollecManager<long long>::manager()
{
    KYRVLT_SINGLETON(KyrVltIntegerManager<long long>, )
}
template <> const KyrVltCollecManager& KyrVltDefaultCollecManager<unsigned long long>::manager()
{
    KYRVLT_SINGLETON(KyrVltIntegerManager<unsigned long long>, )
}
// long is 8 bytes: it shares the 64-bit managers so that the two always agree.
static_assert(sizeof(long) == sizeof(long long));
// Hands out the long long object itself, so code that compares managers by address sees one
// manager for both types.
template <> const KyrVltCollecManager& KyrVltDefaultCollecManager<long>::manager()
{
    return KyrVltDefaultCollecManager<long long>::manager();
}
template <> const KyrVltCollecManager& KyrVltDefaultCollecManager<unsigned long>::manager()
{
    return KyrVltDefaultCollecManager<unsigned long long>::manager();
}
template <> const KyrVltCollecManager& KyrVltDefaultCollecManager<float>::manager()
{
    KYRVLT_SINGLETON(KyrVltFloatManager<float>, )
}
template <> const KyrVltCollecManager& KyrVltDefaultCollecManager<double>::manager()
{
    KYRVLT_SINGLETON(KyrVltFloatManager<double>, )
}

// One object serves both void* and KyrMetaClass*, which therefore have the same manager by
// address.
const KyrVltCollecManager& naive_manager()
{
    KYRVLT_SINGLETON(KyrVltPtrManager, )
}
template <> const KyrVltCollecManager& KyrVltDefaultCollecManager<void*>::manager()
{
    return naive_manager();
}
template <> const KyrVltCollecManager& KyrVltDefaultCollecManager<KyrMetaClass*>::manager()
{
    return naive_manager();
}
