// Builders of variant values shared by the conversion, order and exchange tests.
#pragma once

#include "KyrUuid.h"
#include "KyrVltAny.h"
#include "KyrVltKeyString.h"

#include <initializer_list>

namespace kyrtest {

// An any list of the given items.
inline KyrVltAny AnyList(std::initializer_list<KyrVltAny> items)
{
    KyrVltAny v = KyrVltAny::CreateList(vlt_any);
    for (const KyrVltAny& item : items)
        v.Append(item);
    return v;
}

// Items of one kind appended to void: a typed list (or a single value).
inline KyrVltAny Typed(std::initializer_list<KyrVltAny> items)
{
    KyrVltAny v;
    for (const KyrVltAny& item : items)
        v.Append(item);
    return v;
}

inline KyrVltAny WithExtended(KyrVltAny v, int extended)
{
    v.SetExtendedKind(extended);
    return v;
}

inline KyrVltAny Ident(const char* text)
{
    KyrVltAny v;
    v.SetIdentifier(KyrVltKeyString(text));
    return v;
}

// A uuid whose first byte is first and the others 2 to 16.
inline KyrVltAny Uuid(unsigned char first)
{
    unsigned char bytes[16] = {first, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    KyrUuid u;
    u.set(bytes);
    return KyrVltAny::CreateUuid(u);
}

// The int 1 wrapped in levels one-item any lists.
inline KyrVltAny Nested(int levels)
{
    KyrVltAny v(1);
    for (int i = 0; i < levels; ++i)
        v = AnyList({v});
    return v;
}

} // namespace kyrtest
