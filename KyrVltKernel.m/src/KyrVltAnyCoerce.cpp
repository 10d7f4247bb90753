// Kind coercion of variant values along the numeric chain, and copying a
// value's items out to arrays and raw buffers.
//
// One of the KyrVltAny sources: its checks report under the family's name.
#include "KyrVltAnyConvert.h"

#include "KyrVltAny.h"
#include "KyrVltAnyCondition.h"
#include "KyrVltAssert.h"
#include "KyrVltBaseArray.h"
#include "KyrVltBaseTuple.h"

#include <cmath>
#include <cstdint>
#include <cstring>

static const char VLT_SOURCE_NAME[] = "KyrVltKernel.m/src/KyrVltAny";

namespace {

// --- the numeric chain ----------------------------------------------------

// Ranks of the chain, from the widest kind to the narrowest.
enum Rank { kDoubleRank = 0, kInt64Rank = 1, kIntRank = 2, kOctetRank = 3, kBooleanRank = 4 };
constexpr int kRankCount = 5;

int RankOf(int kind) noexcept
{
    switch (kind) {
    case vlt_double:
        return kDoubleRank;
    case vlt_int64:
        return kInt64Rank;
    case vlt_int:
        return kIntRank;
    case vlt_octet:
        return kOctetRank;
    case vlt_boolean:
        return kBooleanRank;
    default:
        return -1;
    }
}

// A number on the chain: doubles in d, every integer kind in i.
struct Num
{
    int rank;
    double d;
    long long i;
};

// One step rewrites n into the next rank; false when it would lose information.
typedef bool (*Step)(Num& n);

// 2^63: the first double above every int64.
constexpr double kTwo63 = 9223372036854775808.0;

bool DoubleToInt64(Num& n) noexcept
{
    // Checked before the cast: NaN and values out of range have no int64.
    if (!(n.d >= -kTwo63 && n.d < kTwo63)) return false;
    const double t = std::trunc(n.d);
    if (t != n.d) return false;
    n.i = static_cast<long long>(t);
    n.rank = kInt64Rank;
    return true;
}
bool Int64ToDouble(Num& n) noexcept
{
    const double d = static_cast<double>(n.i);
    // INT64_MAX rounds to 2^63, which has no way back.
    if (!(d < kTwo63) || static_cast<long long>(d) != n.i) return false;
    n.d = d;
    n.rank = kDoubleRank;
    return true;
}
bool Int64ToInt(Num& n) noexcept
{
    if (n.i < INT32_MIN || n.i > INT32_MAX) return false;
    n.rank = kIntRank;
    return true;
}
bool IntToInt64(Num& n) noexcept
{
    n.rank = kInt64Rank;
    return true;
}
bool IntToOctet(Num& n) noexcept
{
    if (n.i < 0 || n.i > 255) return false;
    n.rank = kOctetRank;
    return true;
}
bool OctetToInt(Num& n) noexcept
{
    n.rank = kIntRank;
    return true;
}
bool OctetToBoolean(Num& n) noexcept
{
    if (n.i != 0 && n.i != 1 && n.i != 255) return false;
    n.i = n.i != 0 ? 1 : 0;
    n.rank = kBooleanRank;
    return true;
}
bool BooleanToOctet(Num& n) noexcept
{
    n.rank = kOctetRank;
    return true;
}

// Step from rank r to r + 1, and from rank r to r - 1.
constexpr Step kStepDown[kRankCount] = {&DoubleToInt64, &Int64ToInt, &IntToOctet, &OctetToBoolean, nullptr};
constexpr Step kStepUp[kRankCount] = {nullptr, &Int64ToDouble, &IntToInt64, &OctetToInt, &BooleanToOctet};

// Walks n to the target rank one step at a time.
HRESULT Walk(Num& n, int target) noexcept
{
    while (n.rank != target) {
        const Step conv = n.rank < target ? kStepDown[n.rank] : kStepUp[n.rank];
        if (!VLTASSERT(conv)) return E_UNEXPECTED;
        if (!conv(n)) return E_FAIL;
    }
    return S_OK;
}

// An item of a ranked kind, as the kind's manager stores it.
Num ReadItem(int rank, const void* item) noexcept
{
    Num n{rank, 0.0, 0};
    switch (rank) {
    case kDoubleRank:
        std::memcpy(&n.d, item, sizeof n.d);
        break;
    case kInt64Rank:
        std::memcpy(&n.i, item, sizeof n.i);
        break;
    case kIntRank: {
        int32_t v;
        std::memcpy(&v, item, sizeof v);
        n.i = v;
        break;
    }
    default:
        n.i = *static_cast<const unsigned char*>(item);
        break;
    }
    return n;
}

void WriteItem(const Num& n, void* item) noexcept
{
    switch (n.rank) {
    case kDoubleRank:
        std::memcpy(item, &n.d, sizeof n.d);
        break;
    case kInt64Rank:
        std::memcpy(item, &n.i, sizeof n.i);
        break;
    case kIntRank: {
        const int32_t v = static_cast<int32_t>(n.i);
        std::memcpy(item, &v, sizeof v);
        break;
    }
    default:
        *static_cast<unsigned char*>(item) = static_cast<unsigned char>(n.i);
        break;
    }
}

// A single value of the rank's kind, extended kind vlt_void.
KyrVltAny MakeSingle(const Num& n) noexcept
{
    KyrVltAny v;
    switch (n.rank) {
    case kDoubleRank:
        v.SetDouble(n.d);
        break;
    case kInt64Rank:
        v.SetInt64(n.i);
        break;
    case kIntRank:
        v.SetInteger(static_cast<int>(n.i));
        break;
    case kOctetRank:
        v.SetOctet(static_cast<unsigned char>(n.i));
        break;
    default:
        v.SetBoolean(static_cast<unsigned char>(n.i));
        break;
    }
    return v;
}

// --- coercion -------------------------------------------------------------

HRESULT CoerceSingle(KyrVltAny& value, int kind) noexcept
{
    // A uuid, kept in a one-item tuple, is a single value off the chain too.
    const int source = RankOf(value.Kind()), target = RankOf(kind);
    if (source < 0 || target < 0) return VLT_E_VALUE_KIND;
    Num n = ReadItem(source, value._ItemImage());
    const HRESULT hr = Walk(n, target);
    if (FAILED(hr)) return hr;
    KyrVltAny result = MakeSingle(n);
    KyrVltAny::Swap(value, result);
    return S_OK;
}

// A typed list of a ranked kind to another ranked kind, item by item in the
// raw items: the same values as coercing each item on its own.
HRESULT CoerceTypedList(KyrVltAny& value, int kind) noexcept
{
    const int source = RankOf(value.Kind()), target = RankOf(kind);
    // Items off the chain fail as the first of them would.
    if (source < 0 || target < 0) return VLT_E_VALUE_KIND;
    const KyrVltBaseTuple* from = value._Tuple();
    int n = 0;
    const char* items = from != nullptr ? static_cast<const char*>(from->GetInfos(n)) : nullptr;
    const KyrVltCollecManager& fromMgr = KyrVltAnyItemManager(value.Kind());
    const KyrVltCollecManager& toMgr = KyrVltAnyItemManager(kind);
    KyrVltBaseTuple* to = KyrVltBaseTuple::_Create(n, n, toMgr);
    if (to == nullptr || to->Size() != n) {
        if (to != nullptr) to->_DecrementCRef(toMgr);
        return E_OUTOFMEMORY;
    }
    char* out = static_cast<char*>(to->_GetArray());
    for (int i = 0; i < n; ++i) {
        Num x = ReadItem(source, items + static_cast<size_t>(i) * fromMgr.SizeOf());
        const HRESULT hr = Walk(x, target);
        if (FAILED(hr)) {
            to->_DecrementCRef(toMgr);
            return hr;
        }
        WriteItem(x, out + static_cast<size_t>(i) * toMgr.SizeOf());
    }
    KyrVltAny result;
    const HRESULT hr = result.BuildFromTuple(static_cast<KyrVltKind>(kind), to);
    to->_DecrementCRef(toMgr);
    if (FAILED(hr)) return hr;
    KyrVltAny::Swap(value, result);
    return S_OK;
}

HRESULT CoerceAt(KyrVltAny& value, int kind, unsigned int flags, int depth) noexcept;

// An item read from the source, coerced; S_OK or the failure.
HRESULT CoerceItem(const KyrVltAny& source, KyrVltAny& item, int kind, unsigned int flags, int depth) noexcept
{
    // An item that is the value itself would be coerced without end.
    if (!VLTASSERT_T(!(item.Descriptor() == source.Descriptor() && item._Tuple() == source._Tuple()),
                     "tmp != *this"))
        return E_UNEXPECTED;
    return CoerceAt(item, kind, flags, depth + 1);
}

// A vlt_any list, or void, item by item.
HRESULT CoerceAnyList(KyrVltAny& value, int kind, unsigned int flags, int depth) noexcept
{
    if (depth >= KyrVltAnyMaxNesting) return E_FAIL;
    const int n = value.Size();
    KyrVltAny copy;
    if (n == 1 && value.Kind() == vlt_any) {
        KyrVltAny item = value.Get(1);
        const bool itemIsAnyList = item.Kind() == vlt_any;
        const HRESULT hr = CoerceItem(value, item, kind, flags, depth);
        if (FAILED(hr)) return hr;
        if ((flags & KyrVltCoerceKeepAnyList) == 0 && !itemIsAnyList && item.Kind() == kind) {
            KyrVltAny::Swap(copy, item);
        } else {
            copy = value;
            copy.Set(1, item);
        }
    } else {
        copy.BuildFromCArray(static_cast<KyrVltKind>(kind), nullptr, n);
        for (int i = 1; i <= n; ++i) {
            KyrVltAny item = value.Get(i);
            const HRESULT hr = CoerceItem(value, item, kind, flags, depth);
            if (FAILED(hr)) return hr;
            // The list of the kind holds its items without extended kinds: an
            // item that kept its own (it had the kind already) is stored as
            // its plain item, not turned into an item of a vlt_any list.
            if (item.CheckType(kind)) item.SetExtendedKind(copy.ExtendedKindField());
            copy.Set(i, item);
        }
    }
    if (copy.Size() != n)
        KyrVltAnyConditionFailed(VLT_SOURCE_NAME, __LINE__, ">VLT-ANY_2", "Coercition issue");
    KyrVltAny::Swap(value, copy);
    return S_OK;
}

HRESULT CoerceAt(KyrVltAny& value, int kind, unsigned int flags, int depth) noexcept
{
    if (value.Kind() == kind) return S_FALSE;
    if (!value.IsList() && !value.IsVoid()) return CoerceSingle(value, kind);
    // The result is a list (or void's empty list) of the kind.
    if (!KyrVltAny::IsListableKind(kind)) return VLT_E_VALUE_KIND;
    if (value.Kind() != vlt_any && value.Size() > 0) return CoerceTypedList(value, kind);
    return CoerceAnyList(value, kind, flags, depth);
}

// --- copying out ------------------------------------------------------------

// The items that a coercion for copying out gave: the copy itself when it is
// of the kind, or the item of a one-item vlt_any list of one item of the
// kind; null when neither (lists left nested inside). n is the number of
// items the caller has room for, or -1 for any.
const KyrVltAny* ItemsOfKind(const KyrVltAny& copy, int kind, int n, KyrVltAny& holder) noexcept
{
    if (copy.Kind() == kind && (n < 0 || copy.Size() == n)) return &copy;
    if (copy.IsList() && copy.Kind() == vlt_any && copy.Size() == 1 && (n < 0 || n == 1)) {
        copy.Get(1, holder);
        if (holder.CheckType(kind)) return &holder;
    }
    return nullptr;
}

HRESULT CopyOutFailed(int line) noexcept
{
    KyrVltAnyConditionFailed(VLT_SOURCE_NAME, line, ">VLT-ANY_3", "CopyToCArray, coercition issue");
    return E_FAIL;
}

// The items of a value of the kind into the buffer.
void ConstructItems(const KyrVltAny& value, int kind, void* buffer) noexcept
{
    const KyrVltCollecManager& mgr = KyrVltAnyItemManager(kind);
    if (value.IsList()) {
        const KyrVltBaseTuple* t = value._Tuple();
        int n = 0;
        const void* items = t != nullptr ? t->GetInfos(n) : nullptr;
        if (n > 0) mgr.InitVect(buffer, items, static_cast<unsigned int>(n));
        return;
    }
    if (!value.IsVoid()) mgr.InitVect(buffer, value._ItemImage(), 1);
}

// The items of a value of the kind appended to the array.
void AppendItems(const KyrVltAny& value, KyrVltCollecManagerLocator loc, KyrVltBaseArray& array)
{
    if (value.IsList()) {
        const KyrVltBaseTuple* t = value._Tuple();
        if (t != nullptr && t->Size() > 0) array.BuildFromTuple(t, loc);
        return;
    }
    if (!value.IsVoid()) array.Append(value._ItemImage(), loc);
}

} // namespace

HRESULT KyrVltAny::Coerce(KyrVltKind kind, unsigned int flags) noexcept
{
    return CoerceAt(*this, kind, flags, 0);
}

HRESULT KyrVltAny::CopyToArray(KyrVltKind kind, KyrVltBaseArray& array) const noexcept
{
    const KyrVltAny& value = *this;
    if (kind == vlt_void || !KyrVltAny::IsListableKind(kind)) return E_INVALIDARG;
    const KyrVltCollecManagerLocator loc = KyrVltGetLocator(kind);
    array.RemoveAll(false, loc);
    if (value.IsVoid()) return S_OK;
    if (value.Kind() == kind) {
        AppendItems(value, loc, array);
        return S_OK;
    }
    KyrVltAny copy(value);
    const HRESULT hr = copy.Coerce(kind, 0);
    if (FAILED(hr)) return hr;
    KyrVltAny holder;
    const KyrVltAny* items = ItemsOfKind(copy, kind, -1, holder);
    if (items == nullptr) return CopyOutFailed(__LINE__);
    AppendItems(*items, loc, array);
    return S_OK;
}

HRESULT KyrVltAny::CopyToCArray(KyrVltKind kind, void* buffer) const noexcept
{
    const KyrVltAny& value = *this;
    const int n = value.Size();
    if (buffer == nullptr) {
        if (!VLTASSERT_T(n == 0, "Size()==0")) return E_INVALIDARG;
        return S_OK;
    }
    if (kind == vlt_void || !KyrVltAny::IsListableKind(kind)) return E_INVALIDARG;
    if (value.Kind() == kind) {
        ConstructItems(value, kind, buffer);
        return S_OK;
    }
    KyrVltAny copy(value);
    const HRESULT hr = copy.Coerce(kind, 0);
    if (FAILED(hr)) return hr;
    // The buffer has room for n items of the kind: anything else (a nested
    // list, an unwrapped list item) is not written.
    KyrVltAny holder;
    const KyrVltAny* items = ItemsOfKind(copy, kind, n, holder);
    if (items == nullptr) return CopyOutFailed(__LINE__);
    ConstructItems(*items, kind, buffer);
    return S_OK;
}
