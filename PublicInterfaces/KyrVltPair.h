// A key and a value: the layout of a key-value entry's first two fields, and,
// with reference members, the item a map's range-for yields.
#pragma once

// Key first, then value; an aggregate, so structured bindings take the two
// members in that order.
template <class K, class V> struct KyrVltPair
{
    K m_key;
    V m_value;

    const K& Key() const noexcept { return m_key; }
    const V& Value() const noexcept { return m_value; }
};
