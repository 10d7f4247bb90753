// Arrays share their items until one copy is written; variant values carry
// numbers, strings and lists; key strings are interned once.
#include "KyrVltAny.h"
#include "KyrVltArray.h"
#include "KyrVltKeyString.h"

#include <cstdio>

int main()
{
    KyrVltArray<int> a;
    for (int i = 1; i <= 5; ++i)
        a.Append(i * 10);
    KyrVltArray<int> b = a; // shares a's items
    b.Set(1, 11);           // b copies them now; a is unchanged
    std::printf("a[1]=%d b[1]=%d size=%d\n", a[1], b[1], a.Size());

    KyrVltAny list;
    list.Append(KyrVltAny(1));
    list.Append(KyrVltAny(2));
    std::printf("list of %d items\n", list.Size());

    KyrVltKeyString k1("width"), k2("width");
    std::printf("one key: %s\n", k1 == k2 ? "yes" : "no");
    return (a[1] == 10 && b[1] == 11 && k1 == k2) ? 0 : 1;
}
