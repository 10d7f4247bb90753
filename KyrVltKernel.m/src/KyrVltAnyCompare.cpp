// The order and hash of variant values: by kind, then by the items through
// the kind's collection manager. The extended kind takes no part, so values
// that compare equal hash equal.
#include "KyrVltAny.h"

#include "KyrVltBaseTuple.h"

namespace {

bool HasManager(int kind) noexcept
{
    return KyrVltAny::IsListableKind(kind) ||
           KyrVltGetLocator(static_cast<KyrVltKind>(kind)) != &KyrVltNoManagerLocator;
}

int CompareWords(const void* a, const void* b) noexcept
{
    const uint64_t x = *static_cast<const uint64_t*>(a), y = *static_cast<const uint64_t*>(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

// Two single values of one kind.
int CompareSingles(int kind, const KyrVltAny& a, const KyrVltAny& b)
{
    if (kind == vlt_void) return 0;
    const void* x = a._ItemImage();
    const void* y = b._ItemImage();
    // A kind without a manager holds a plain word (a zero payload).
    if (!HasManager(kind)) return CompareWords(x, y);
    const int c = KyrVltAnyItemManager(kind).Compare(x, y);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

} // namespace

int KyrVltAnyCompare(const KyrVltAny& a, const KyrVltAny& b)
{
    const int ka = a.Kind(), kb = b.Kind();
    if (ka != kb) return ka < kb ? -1 : 1;
    if (a.IsList() == b.IsList()) {
        if (!a.IsList()) return CompareSingles(ka, a, b);
        const KyrVltBaseTuple* ta = a._Tuple();
        const KyrVltBaseTuple* tb = b._Tuple();
        if (ta == tb) return 0;
        if (ta == nullptr) return tb->Size() > 0 ? -1 : 0;
        const int c = ta->_Compare(tb, KyrVltAnyItemManager(ka));
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    // One list and one single value of the same kind: sizes, then items.
    const int sa = a.Size(), sb = b.Size();
    if (sa != sb) return sa < sb ? -1 : 1;
    for (int i = 1; i <= sa; ++i) {
        const int c = KyrVltAnyCompare(a.Get(i), b.Get(i));
        if (c != 0) return c;
    }
    return 0;
}

unsigned int KyrVltAnyHash(const KyrVltAny& a)
{
    const int kind = a.Kind();
    uint32_t h = 0;
    if (a.IsList()) {
        const KyrVltBaseTuple* t = a._Tuple();
        int size = 0;
        const char* items = t != nullptr ? static_cast<const char*>(t->GetInfos(size)) : nullptr;
        if (size > 0) {
            const KyrVltCollecManager& mgr = KyrVltAnyItemManager(kind);
            for (int i = 0; i < size; ++i)
                h = h * 31u + mgr.Hash(items + static_cast<size_t>(i) * mgr.SizeOf());
        }
    } else if (kind != vlt_void) {
        const void* item = a._ItemImage();
        if (HasManager(kind)) {
            h = KyrVltAnyItemManager(kind).Hash(item);
        } else {
            const uint64_t w = *static_cast<const uint64_t*>(item);
            h = static_cast<uint32_t>(w) ^ static_cast<uint32_t>(w >> 32);
        }
    }
    return ((static_cast<uint32_t>(kind) + 1u) << 16) + h * 31u;
}
