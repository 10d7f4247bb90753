// The hash and equality of the item types whose default managers the
// typed hash maps, ordered sets and ordered hash maps take inline on lookup,
// without the managers' virtual calls.
#pragma once

#include "KyrVltManagers.h"

#include <cstdint>
#include <cstring>
#include <type_traits>

class KyrVltKeyString;

namespace KyrVltMapDetail {

template <class T> inline T LoadAs(const void* p) noexcept
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The hash and equality of the keys whose default managers a hash map's
// lookups may take inline, without the pair manager's calls. Hash calls the
// manager's own hash function (KyrVltCollecManager.h), and Same is true
// exactly when the manager's Compare gives 0.

// 32-bit integers.
struct Word32Key
{
    static unsigned int Hash(const void* key) noexcept { return KyrVlt::HashWord32(LoadAs<uint32_t>(key)); }
    static bool Same(const void* a, const void* b) noexcept
    {
        return LoadAs<uint32_t>(a) == LoadAs<uint32_t>(b);
    }
};

// 64-bit integers.
struct Int64Key
{
    static unsigned int Hash(const void* key) noexcept { return KyrVlt::HashWord64(LoadAs<uint64_t>(key)); }
    static bool Same(const void* a, const void* b) noexcept
    {
        return LoadAs<uint64_t>(a) == LoadAs<uint64_t>(b);
    }
};

// Pointers under naive_manager and com_manager: the addresses' identity.
struct WordKey
{
    static unsigned int Hash(const void* key) noexcept
    {
        return KyrVlt::HashPointerWord(LoadAs<uint64_t>(key));
    }
    static bool Same(const void* a, const void* b) noexcept
    {
        return LoadAs<uint64_t>(a) == LoadAs<uint64_t>(b);
    }
};

// Key strings: the handle's low 32 bits; equal for one handle, or for the
// same text (keys of two namespaces), as the text order has it.
template <class K> struct KeyStringKey
{
    static unsigned int Hash(const void* key) noexcept { return static_cast<const K*>(key)->Hash(); }
    static bool Same(const void* a, const void* b) noexcept
    {
        const K& x = *static_cast<const K*>(a);
        const K& y = *static_cast<const K*>(b);
        if (x == y) return true;
        using Record = std::remove_cvref_t<decltype(*x._Record())>;
        const int length = x.length();
        return length == y.length() &&
               Record::SameBytes(x.asChar(), y.asChar(), static_cast<unsigned int>(length));
    }
};

// The inline key of K's default manager; void for the other key types.
template <class K, class = void> struct InlineKeyOf
{
    typedef void type;
};
template <class K>
struct InlineKeyOf<K, std::enable_if_t<std::is_same_v<K, int> || std::is_same_v<K, unsigned int>>>
{
    typedef Word32Key type;
};
template <class K>
struct InlineKeyOf<K, std::enable_if_t<std::is_same_v<K, long> || std::is_same_v<K, unsigned long> ||
                                       std::is_same_v<K, long long> || std::is_same_v<K, unsigned long long>>>
{
    typedef Int64Key type;
};
template <class K>
struct InlineKeyOf<K, std::enable_if_t<std::is_same_v<K, void*> || std::is_same_v<K, KyrMetaClass*> ||
                                       std::is_same_v<K, IUnknown*> || std::is_same_v<K, KyrBaseUnknown*>>>
{
    typedef WordKey type;
};
template <class K> struct InlineKeyOf<K, std::enable_if_t<std::is_same_v<K, KyrVltKeyString>>>
{
    typedef KeyStringKey<K> type;
};
template <class K> using InlineKey = typename InlineKeyOf<K>::type;

// Whether a map keyed by K through keyLocator may look its keys up inline.
template <class K, KyrVltCollecManagerLocator keyLocator> constexpr bool HasInlineKeys()
{
    // The same locator by template argument identity (not every build
    // evaluates a comparison of two functions' addresses at compile time).
    typedef KyrVltCollecManagerLocator L;
    if constexpr (!std::is_void_v<InlineKey<K>>)
        return std::is_same_v<std::integral_constant<L, keyLocator>,
                              std::integral_constant<L, &KyrVltDefaultCollecManager<K>::manager>>;
    else
        return false;
}

} // namespace KyrVltMapDetail
