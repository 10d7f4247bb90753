// Collection managers: the run-time description of a container's items. A
// container stores raw, contiguous items and handles them only through the
// manager it is given (or a locator, a function returning one).
#pragma once

#include "KyrPlatformTypes.h"
#include "KyrVltKind.h"

#include <cstdint>

class KyrVltCollecManager
{
public:
    // Slot 0: construct n items at dst as copies of the n items at src.
    // The base does slot 1 on dst, then slot 2 from src.
    virtual void InitVect(void* dst, const void* src, unsigned int n) const;
    // Slot 1: construct n default items at dst.
    virtual void InitVect(void* dst, unsigned int n) const = 0;
    // Slot 2: assign the n items at src over the n live items at dst.
    virtual void SetVect(void* dst, const void* src, unsigned int n) const = 0;
    // Slot 3: destroy the n items at dst, leaving raw memory.
    virtual void UnsetVect(void* dst, unsigned int n) const = 0;
    // Slot 4: hash of one item.
    virtual unsigned int Hash(const void* item) const = 0;
    // Slot 5: negative, zero or positive as a orders before, equal to, or after b.
    virtual int Compare(const void* a, const void* b) const = 0;

    unsigned int SizeOf() const noexcept { return m_width; }
    // Non-zero: items are moved only through the manager, never by raw memory moves.
    unsigned int ManagedMoves() const noexcept { return m_managedMoves; }
    // True when copying and assigning items is a plain copy of their bytes and
    // destroying an item zeroes it, so that containers may copy and remove
    // single items inline without calling the manager.
    bool PlainCopies() const noexcept { return m_plainCopies != 0; }

protected:
    constexpr KyrVltCollecManager(unsigned int width, unsigned int managedMoves,
                                  bool plainCopies = false) noexcept
        : m_width(width), m_managedMoves(managedMoves), m_plainCopies(plainCopies ? 1u : 0u)
    {
    }
    constexpr KyrVltCollecManager(const KyrVltCollecManager&) = default;
    // Managers are process-wide and never destroyed through the base.
    ~KyrVltCollecManager() = default;

    unsigned int m_width;
    unsigned int m_managedMoves;
    unsigned int m_plainCopies;
};

typedef const KyrVltCollecManager& (*KyrVltCollecManagerLocator)();

// The hashes of the common item types, each defined once: their managers and
// the containers' inline lookups both call them, so a probe always picks the
// buckets the table was built with.
namespace KyrVlt {
// Integers of up to 4 bytes, sign-extended to 32 bits: the bit pattern.
constexpr unsigned int HashWord32(uint32_t v) noexcept
{
    return v;
}
// 8-byte integers: the high half folded into the low one.
constexpr unsigned int HashWord64(uint64_t u) noexcept
{
    return static_cast<uint32_t>(u * 31u + (u >> 32));
}
// Pointers hashed by identity: the address's low 32 bits.
constexpr unsigned int HashPointerWord(uint64_t w) noexcept
{
    return static_cast<uint32_t>(w);
}
} // namespace KyrVlt

// The process-wide manager of an item type T. Each one is created once and
// lives until the process ends.
template <class T> struct KyrVltDefaultCollecManager
{
    static const KyrVltCollecManager& manager();
};

struct IUnknown;
class KyrBaseUnknown;
class KyrMetaClass;
class KyrVltSharable;
class KyrSysWeakRef;
class KyrUnicodeString;
class KyrString;
class KyrTime;
class KyrUuid;
class KyrBinary;
class KyrListValKyrString;
class KyrListValKyrUnicodeString;
class KyrListValKyrBaseUnknown_var;

// Managers of the built-in item types. C++ long is 8 bytes here and shares
// the manager of long long; the 4-byte integers are int and unsigned int.
#define KYRVLT_DECLARE_DEFAULT_MANAGER(T)                                                                    \
    template <> const KyrVltCollecManager& KyrVltDefaultCollecManager<T>::manager();
KYRVLT_DECLARE_DEFAULT_MANAGER(char)
KYRVLT_DECLARE_DEFAULT_MANAGER(unsigned char)
KYRVLT_DECLARE_DEFAULT_MANAGER(short)
KYRVLT_DECLARE_DEFAULT_MANAGER(unsigned short)
KYRVLT_DECLARE_DEFAULT_MANAGER(int)
KYRVLT_DECLARE_DEFAULT_MANAGER(unsigned int)
KYRVLT_DECLARE_DEFAULT_MANAGER(long)
KYRVLT_DECLARE_DEFAULT_MANAGER(unsigned long)
KYRVLT_DECLARE_DEFAULT_MANAGER(long long)
KYRVLT_DECLARE_DEFAULT_MANAGER(unsigned long long)
KYRVLT_DECLARE_DEFAULT_MANAGER(float)
KYRVLT_DECLARE_DEFAULT_MANAGER(double)
KYRVLT_DECLARE_DEFAULT_MANAGER(void*)
KYRVLT_DECLARE_DEFAULT_MANAGER(KyrMetaClass*)
KYRVLT_DECLARE_DEFAULT_MANAGER(IUnknown*)
KYRVLT_DECLARE_DEFAULT_MANAGER(KyrBaseUnknown*)
KYRVLT_DECLARE_DEFAULT_MANAGER(KyrVltSharable*)
KYRVLT_DECLARE_DEFAULT_MANAGER(KyrSysWeakRef*)
// Managers of the platform's value types.
KYRVLT_DECLARE_DEFAULT_MANAGER(KyrUnicodeString)
KYRVLT_DECLARE_DEFAULT_MANAGER(KyrString)
KYRVLT_DECLARE_DEFAULT_MANAGER(KyrTime)
KYRVLT_DECLARE_DEFAULT_MANAGER(KyrUuid)
KYRVLT_DECLARE_DEFAULT_MANAGER(KyrBinary)
KYRVLT_DECLARE_DEFAULT_MANAGER(KyrListValKyrString)
KYRVLT_DECLARE_DEFAULT_MANAGER(KyrListValKyrUnicodeString)
KYRVLT_DECLARE_DEFAULT_MANAGER(KyrListValKyrBaseUnknown_var)

// Raw pointers, neither owned nor counted; hashed and ordered by address.
const KyrVltCollecManager& naive_manager();
// Counted interface pointers (IUnknown* or KyrBaseUnknown*); pointer identity.
const KyrVltCollecManager& com_manager();
// Counted KyrVltSharable pointers, hashed and ordered by the objects themselves.
const KyrVltCollecManager& sharable_manager();
// Counted KyrBaseUnknown pointers, hashed and ordered by their implementation.
const KyrVltCollecManager& cbu_manager();
// Counted interface pointers, hashed and ordered by their IUnknown identity.
const KyrVltCollecManager& genuine_com_manager();

// True when locator gives the built-in manager of the number or raw pointer
// type T: items copy as plain bytes, the default item is all zero bytes and
// destroying an item zeroes it. Typed containers then do their common cases
// inline, with the outcome of the manager's own operations. (Specialisations
// name the locators, so that matching is by identity, never by comparing
// function addresses.)
template <class T, KyrVltCollecManagerLocator locator> inline constexpr bool KyrVltPlainItems = false;
#define KYRVLT_PLAIN_ITEMS(T, locator) template <> inline constexpr bool KyrVltPlainItems<T, locator> = true;
#define KYRVLT_PLAIN_DEFAULT_ITEMS(T) KYRVLT_PLAIN_ITEMS(T, &KyrVltDefaultCollecManager<T>::manager)
KYRVLT_PLAIN_DEFAULT_ITEMS(char)
KYRVLT_PLAIN_DEFAULT_ITEMS(unsigned char)
KYRVLT_PLAIN_DEFAULT_ITEMS(short)
KYRVLT_PLAIN_DEFAULT_ITEMS(unsigned short)
KYRVLT_PLAIN_DEFAULT_ITEMS(int)
KYRVLT_PLAIN_DEFAULT_ITEMS(unsigned int)
KYRVLT_PLAIN_DEFAULT_ITEMS(long)
KYRVLT_PLAIN_DEFAULT_ITEMS(unsigned long)
KYRVLT_PLAIN_DEFAULT_ITEMS(long long)
KYRVLT_PLAIN_DEFAULT_ITEMS(unsigned long long)
KYRVLT_PLAIN_DEFAULT_ITEMS(float)
KYRVLT_PLAIN_DEFAULT_ITEMS(double)
KYRVLT_PLAIN_DEFAULT_ITEMS(void*)
KYRVLT_PLAIN_DEFAULT_ITEMS(KyrMetaClass*)
KYRVLT_PLAIN_ITEMS(void*, &naive_manager)
KYRVLT_PLAIN_ITEMS(KyrMetaClass*, &naive_manager)
#undef KYRVLT_PLAIN_DEFAULT_ITEMS
#undef KYRVLT_PLAIN_ITEMS

// The PJW hash of length bytes (0 for a length of 0 or less); never above 0x0FFFFFFF.
unsigned int hashpjv(int length, const void* bytes) noexcept;

// The manager locator of a value kind; kinds without a manager get a fallback
// locator that reports "No collec manager defined for this kind" at every call
// and serves naive_manager.
KyrVltCollecManagerLocator KyrVltGetLocator(KyrVltKind kind);
// The manager of a value kind, cached per kind (so the fallback reports once per kind).
const KyrVltCollecManager& KyrVltGetManager(KyrVltKind kind);
// The fallback locator itself, for callers that only ask whether a kind has a
// manager: compare KyrVltGetLocator(kind) with it, never call it.
const KyrVltCollecManager& KyrVltNoManagerLocator();
