// Interface queries and identity tests.
#include "KyrVltQIPtr.h"

#include "KyrVltAssert.h"

// Answers whether two interface pointers mean the same object and whether one counts as null. Both
// tests on IUnknown first query for KyrBaseUnknown, whose own IsEqual and IsNull then decide; the
// equality test falls back to comparing IUnknown pointers. Each successful query adds a reference,
// which the tests release before they return.
static const char VLT_SOURCE_NAME[] = "KyrVltKernel.m/src/KyrVltQIPtr";

// The line numbers its reports give: fixed, so that a message reads the same
// whatever the code around its check becomes.
constexpr int kLineIsNull = 38;
constexpr int kLineEqualBase1 = 65;
constexpr int kLineEqualBase2 = 73;
constexpr int kLineEqualUnknown1 = 86;
constexpr int kLineEqualUnknown2 = 93;

namespace {

// The queried pointer, or null when the query fails.
void* Query(IUnknown* p, const IID& iid) noexcept
{
    void* out = nullptr;
    if (FAILED(p->QueryInterface(iid, &out))) return nullptr;
    return out;
}

// The implementation's IsNull; an object without an implementation counts as null.
int ImplIsNull(KyrBaseUnknown* bu)
{
    KyrBaseUnknown* impl = bu->GetImpl(0);
    return impl != nullptr ? impl->IsNull() : 1;
}

} // namespace

// Unless mode is vlt_share, the caller's reference to p is used up, even when the query fails and
// null is returned. The release comes after the query, so p stays alive during it.
IUnknown* KyrVltQI(IUnknown* p, const IID& iid, KyrVltSRSharingMode mode)
{
    if (p == nullptr) return nullptr;
    IUnknown* result = static_cast<IUnknown*>(Query(p, iid));
    if (mode != vlt_share) p->Release();
    return result;
}

// Line numbers of the checks are fixed: reports quote them.
int KyrVltAreCOMEqual(IUnknown* a, IUnknown* b)
{
    if (a == b) return 1;
    if (a == nullptr || b == nullptr) return 0;

    void* out = nullptr;
    if (SUCCEEDED(a->QueryInterface(KyrBaseUnknown::ClassId(), &out))) {
        KyrBaseUnknown* bu1 = static_cast<KyrBaseUnknown*>(static_cast<IUnknown*>(out));
        if (!VLTASSERT_TL(bu1, "bu1", kLineEqualBase1)) return 0;
        if (static_cast<IUnknown*>(bu1) == b) {
            bu1->Release();
            return 1;
        }
        void* out2 = nullptr;
        if (FAILED(b->QueryInterface(KyrBaseUnknown::ClassId(), &out2))) {
            bu1->Release();
            // Only the first object answers for KyrBaseUnknown, so the two are unequal and the
            // IUnknown comparison is not tried.
            return 0;
        }
        KyrBaseUnknown* bu2 = static_cast<KyrBaseUnknown*>(static_cast<IUnknown*>(out2));
        int equal = 0;
        if (VLTASSERT_TL(bu2, "bu2", kLineEqualBase2)) {
            equal = bu1 == bu2 ? 1 : bu1->IsEqual(bu2);
            bu2->Release();
        }
        bu1->Release();
        return equal;
    }

    // COM requires an object to return the same pointer for every IUnknown query, so comparing
    // these pointers compares identity even when a and b are different interfaces.
    IUnknown* iu1 = static_cast<IUnknown*>(Query(a, IID_IUnknown));
    if (!VLTASSERT_TL(iu1, "iu1", kLineEqualUnknown1)) return 0;
    if (iu1 == b) {
        iu1->Release();
        return 1;
    }
    IUnknown* iu2 = static_cast<IUnknown*>(Query(b, IID_IUnknown));
    int equal = 0;
    if (VLTASSERT_TL(iu2, "iu2", kLineEqualUnknown2)) {
        equal = iu1 == iu2 ? 1 : 0;
        iu2->Release();
    }
    iu1->Release();
    return equal;
}

int KyrVltAreCOMEqual(KyrBaseUnknown* a, KyrBaseUnknown* b)
{
    if (a == b) return 1;
    if (a == nullptr || b == nullptr) return 0;
    return a->IsEqual(b);
}

int KyrVltIsNull(IUnknown* p)
{
    if (p == nullptr) return 1;
    void* out = nullptr;
    // An object that does not know KyrBaseUnknown is not null, whereas one that does but has no
    // implementation is.
    if (FAILED(p->QueryInterface(KyrBaseUnknown::ClassId(), &out))) return 0;
    KyrBaseUnknown* bu = static_cast<KyrBaseUnknown*>(static_cast<IUnknown*>(out));
    if (!VLTASSERT_TL(bu, "bu", kLineIsNull)) return 0;
    const int isNull = ImplIsNull(bu);
    bu->Release();
    return isNull;
}

int KyrVltIsNull(KyrBaseUnknown* p)
{
    if (p == nullptr) return 1;
    // Brings any nonzero answer of the implementation to 1.
    return ImplIsNull(p) != 0 ? 1 : 0;
}
