// The order and hash of variant values.
//
// Values of different base kinds order by descending kind number; a list and
// a single value of one kind by size first; maps by their key-value blocks;
// everything else by the items, through the kind's collection manager. The
// extended kind takes no part in the order but is mixed into the hash.
//
// One of the KyrVltAny sources: its checks report under the family's name.
#include "KyrVltAnyConvert.h"

#include "KyrVltAny.h"
#include "KyrVltAssert.h"
#include "KyrVltBaseTuple.h"
#include "KyrVltScriptNode.h"

#include <atomic>
#include <cstdint>
#include <cstring>

static const char VLT_SOURCE_NAME[] = "KyrVltKernel.m/src/KyrVltAny";

namespace {

int Sign(int c) noexcept
{
    return (c > 0) - (c < 0);
}

template <class T> int Order(T a, T b) noexcept
{
    return a < b ? -1 : (a > b ? 1 : 0);
}

int OrderAddresses(const void* a, const void* b) noexcept
{
    return Order(reinterpret_cast<uintptr_t>(a), reinterpret_cast<uintptr_t>(b));
}

int DefaultBlockCompare(const KyrVltKeyValueBlock& a, const KyrVltKeyValueBlock& b)
{
    return OrderAddresses(&a, &b);
}

constinit std::atomic<KyrVltBlockCompareFunction> g_blockCompare{&DefaultBlockCompare};

// Kinds whose items have a collection manager; the others hold a plain word
// (a zero payload made by Init).
bool HasManager(int kind) noexcept
{
    return KyrVltAny::IsListableKind(kind) || kind == vlt_specobject || kind == vlt_component;
}

uint64_t Word(const void* image) noexcept
{
    uint64_t w;
    std::memcpy(&w, image, sizeof w);
    return w;
}

// Levels of lists and maps being compared on this thread: maps compare
// through their blocks, which compare their values here again, so the count
// lives with the thread rather than in the arguments.
thread_local int t_nesting = 0;

class NestingGuard
{
public:
    NestingGuard() noexcept { ++t_nesting; }
    ~NestingGuard() { --t_nesting; }
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;
    bool TooDeep() const noexcept { return t_nesting > KyrVltAnyMaxNesting; }
};

bool IsMap(const KyrVltAny& v) noexcept
{
    return v.CheckType(vlt_IUnknown) && v.ExtendedKindField() == vlt_map;
}

bool IsMapList(const KyrVltAny& v) noexcept
{
    return v.IsList() && v.Kind() == vlt_IUnknown && v.ExtendedKindField() == vlt_map;
}

int CompareMaps(IUnknown* p, IUnknown* q) noexcept
{
    if (p == q) return 0;
    KyrVltKeyValueBlock* kvb1 = KyrVltScriptNode::BlockOf(p);
    KyrVltKeyValueBlock* kvb2 = KyrVltScriptNode::BlockOf(q);
    // Objects that are no nodes with a block order as pointers.
    if (kvb1 == nullptr || kvb2 == nullptr) return OrderAddresses(p, q);
    if (kvb1 == kvb2) return 0;
    NestingGuard guard;
    if (guard.TooDeep()) return OrderAddresses(kvb1, kvb2);
    return Sign(g_blockCompare.load(std::memory_order_acquire)(*kvb1, *kvb2));
}

int CompareSingles(int kind, const KyrVltAny& a, const KyrVltAny& b) noexcept
{
    if (kind == vlt_void) return 0;
    if (IsMap(a) && IsMap(b)) return CompareMaps(a.GetIUnknown(vlt_map), b.GetIUnknown(vlt_map));
    const void* x = a._ItemImage();
    const void* y = b._ItemImage();
    if (!HasManager(kind)) return Order(Word(x), Word(y));
    return Sign(KyrVltAnyItemManager(kind).Compare(x, y));
}

// Two lists of one kind: the first differing item, else the shorter first.
int CompareLists(int kind, const KyrVltAny& a, const KyrVltAny& b) noexcept
{
    const KyrVltBaseTuple* ta = a._Tuple();
    const KyrVltBaseTuple* tb = b._Tuple();
    // Lists always hold a tuple; a missing one reads as empty.
    VLTASSERT_T(ta != nullptr && tb != nullptr, "val1.m.t && val2.m.t");
    if (ta == tb) return 0;
    int na = 0, nb = 0;
    const char* ia = ta != nullptr ? static_cast<const char*>(ta->GetInfos(na)) : nullptr;
    const char* ib = tb != nullptr ? static_cast<const char*>(tb->GetInfos(nb)) : nullptr;
    if (kind != vlt_any) {
        if (ta == nullptr || tb == nullptr || !HasManager(kind)) return Order(na, nb);
        return Sign(ta->_Compare(tb, KyrVltAnyItemManager(kind)));
    }
    // Items are values again: followed to a bounded depth, then by identity.
    NestingGuard guard;
    if (guard.TooDeep()) return na != nb ? Order(na, nb) : OrderAddresses(ta, tb);
    const KyrVltAny* va = reinterpret_cast<const KyrVltAny*>(ia);
    const KyrVltAny* vb = reinterpret_cast<const KyrVltAny*>(ib);
    const int n = na < nb ? na : nb;
    for (int i = 0; i < n; ++i) {
        const int c = KyrVltAny::Compare(va[i], vb[i]);
        if (c != 0) return c;
    }
    return Order(na, nb);
}

// A list against a single value of its kind, or two map lists: sizes first,
// then the items one by one.
int CompareItemwise(const KyrVltAny& a, const KyrVltAny& b) noexcept
{
    const int na = a.Size(), nb = b.Size();
    if (na != nb) return Order(na, nb);
    for (int i = 1; i <= na; ++i) {
        const int c = KyrVltAny::Compare(a.Get(i), b.Get(i));
        if (c != 0) return c;
    }
    return 0;
}

uint32_t HashAt(const KyrVltAny& v, int depth) noexcept;

uint32_t ItemsHash(const KyrVltAny& v, int depth) noexcept
{
    const int kind = v.Kind();
    if (v.IsList()) {
        const KyrVltBaseTuple* t = v._Tuple();
        int n = 0;
        const char* items = t != nullptr ? static_cast<const char*>(t->GetInfos(n)) : nullptr;
        uint32_t h = 0;
        if (n == 0 || !HasManager(kind)) return h;
        if (kind == vlt_any) {
            // Deeper items count as nothing: equal values still hash equal.
            if (depth >= KyrVltAnyMaxNesting) return h;
            const KyrVltAny* values = reinterpret_cast<const KyrVltAny*>(items);
            for (int i = 0; i < n; ++i)
                h = h * 31u + HashAt(values[i], depth + 1);
            return h;
        }
        const KyrVltCollecManager& mgr = KyrVltAnyItemManager(kind);
        for (int i = 0; i < n; ++i)
            h = h * 31u + mgr.Hash(items + static_cast<size_t>(i) * mgr.SizeOf());
        return h;
    }
    if (v.IsVoid()) return 0;
    const void* image = v._ItemImage();
    if (HasManager(kind)) return KyrVltAnyItemManager(kind).Hash(image);
    const uint64_t w = Word(image);
    return static_cast<uint32_t>(w) ^ static_cast<uint32_t>(w >> 32);
}

uint32_t HashAt(const KyrVltAny& v, int depth) noexcept
{
    const uint32_t h = ItemsHash(v, depth);
    const uint32_t e = static_cast<uint32_t>(v.ExtendedKind());
    return ((e + 1u) << 16) + h * 31u;
}

} // namespace

int KyrVltAny::Compare(const KyrVltAny& a, const KyrVltAny& b) noexcept
{
    const int ka = a.Kind(), kb = b.Kind();
    // Descending kind numbers: a double before an int, a string before both.
    if (ka != kb) return ka < kb ? 1 : -1;
    if (a.IsList() == b.IsList()) {
        if (!a.IsList()) return CompareSingles(ka, a, b);
        if (IsMapList(a) && IsMapList(b)) return CompareItemwise(a, b);
        return CompareLists(ka, a, b);
    }
    return CompareItemwise(a, b);
}

int KyrVltAnyCompare(const KyrVltAny& a, const KyrVltAny& b)
{
    return KyrVltAny::Compare(a, b);
}

unsigned int KyrVltAnyHash(const KyrVltAny& a)
{
    return HashAt(a, 0);
}

KyrVltBlockCompareFunction KyrVltSetBlockCompareFunction(KyrVltBlockCompareFunction function) noexcept
{
    return g_blockCompare.exchange(function != nullptr ? function : &DefaultBlockCompare,
                                   std::memory_order_acq_rel);
}
