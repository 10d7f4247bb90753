// The operator tables installed at start-up: coercions between kinds,
// comparisons, object creation and the map attribute operations.
#include "KyrOmpOperators.h"

#include "KyrOmpBinaryNode.h"
#include "KyrOmpClass.h"
#include "KyrOmpEnv.h"
#include "KyrOmpFacetHolder.h"
#include "KyrOmpInternal.h"
#include "KyrOmpRTEErrorDescription.h"
#include "KyrOmpValue.h"
#include "KyrVltNumberText.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <limits>

namespace {

// --- numbers and texts -----------------------------------------------------

void SetText(KyrOmpAny& value, const char* text)
{
    value = KyrOmpAny(KyrUnicodeString(text));
}

HRESULT SetDecimal(KyrOmpAny& value, int v)
{
    // The longest text, "-2147483648", needs 12 characters with its terminator.
    char text[16];
    std::snprintf(text, sizeof text, "%d", v);
    SetText(value, text);
    return S_OK;
}

// Truncated toward zero into the range of the type; NaN gives 0.
template <class T> T SaturatedTruncation(double d) noexcept
{
    // Every comparison with NaN is false, so it would slip past both bounds and reach a cast that
    // is undefined for it.
    if (std::isnan(d)) return 0;
    constexpr double low = static_cast<double>(std::numeric_limits<T>::min());
    // The upper bound is a power of two, exactly representable.
    constexpr double high = -low;
    // The bounds are tested before the cast because converting an out-of-range double is
    // undefined. For 32 bits, 2147483647.9 lies below the upper bound and truncates to 2147483647,
    // while 2147483648.0 returns the maximum.
    if (d <= low) return std::numeric_limits<T>::min();
    if (d >= high) return std::numeric_limits<T>::max();
    return static_cast<T>(d);
}

// The consistency setting picks the writer. On failure the value has already been replaced by a
// text, so callers must look at the result and not at the kind.
HRESULT DoubleToText(KyrOmpAny& value, double d)
{
    char text[64];
    if (KyrVlt::IsConsistentForCoercionToText()) {
        if (!KyrVltFtoA(d, text)) {
            SetText(value, "");
            return E_FAIL;
        }
    } else {
        // The legacy writer takes finite values only.
        if (!std::isfinite(d)) {
            SetText(value, "");
            return E_FAIL;
        }
        vltftoa(d, text, 5, 7, 0);
    }
    SetText(value, text);
    return S_OK;
}

// Under the consistent setting unreadable text gives 0.0 with E_FAIL. The other setting reports
// success with whatever vltatof returns.
HRESULT TextToDouble(KyrOmpAny& value, const char* text)
{
    if (KyrVlt::IsConsistentForCoercionFromText()) {
        double d = 0.0;
        if (!KyrVltAtoF(text, d)) {
            value = KyrOmpAny(0.0);
            return E_FAIL;
        }
        value = KyrOmpAny(d);
        return S_OK;
    }
    value = KyrOmpAny(vltatof(text));
    return S_OK;
}

// --- create and coerce to type of the plain kinds --------------------------

template <KyrVltKind kind> HRESULT ConvertTo(const KyrOmpAny& value, KyrOmpAny& out)
{
    return value.Coerce(kind, out);
}

// An octet is reached through an integer and has to fit: 255 passes and 256 fails. CoerceDouble
// and CoerceText differ, as they keep the low byte.
template <> HRESULT ConvertTo<vlt_octet>(const KyrOmpAny& value, KyrOmpAny& out)
{
    KyrOmpAny number;
    const HRESULT hr = value.Coerce(vlt_int, number);
    if (FAILED(hr)) return hr;
    const int v = number.GetInteger();
    if (!number.CheckType(vlt_int) || v < 0 || v > 255) return E_FAIL;
    out = KyrOmpAny(KyrVltAny(static_cast<unsigned char>(v)));
    return S_OK;
}

// Here extra is the value to convert. The type argument is ignored because the kind is fixed by
// the template.
template <KyrVltKind kind> HRESULT CreatePlain(KyrOmpAny& extra, const KyrOmpAny&, KyrOmpAny& object)
{
    return ConvertTo<kind>(extra, object);
}

template <KyrVltKind kind> HRESULT CoercePlainToType(const KyrOmpAny& value, const KyrOmpAny&, KyrOmpAny& out)
{
    return ConvertTo<kind>(value, out);
}

// --- objects -----------------------------------------------------------------

IUnknown* HeldObject(const KyrOmpAny& value)
{
    return value.CheckType(vlt_IUnknown) ? static_cast<IUnknown*>(value) : nullptr;
}

HRESULT SetBooleanValue(KyrOmpAny& value, bool b)
{
    value = KyrOmpAny::CreateBooleanValue(b);
    return S_OK;
}

// A named object (error, type): boolean true, its name as a string or an
// identifier, itself under its own kind.
HRESULT CoerceNamed(KyrOmpAny& value, KyrVltKind kind, KyrVltKind own, const KyrVltKeyString& name)
{
    switch (kind) {
    case vlt_boolean:
        return SetBooleanValue(value, true);
    case vlt_string:
        value = KyrOmpAny(name.asCUS());
        return S_OK;
    case vlt_identifier:
        value = KyrOmpAny::CreateIdentifier(name);
        return S_OK;
    default:
        // The value is already of its own kind and is left as it is.
        return kind == own ? S_OK : E_FAIL;
    }
}

HRESULT CoerceBinary(KyrOmpAny& value, KyrVltKind kind)
{
    if (kind == vlt_boolean)
        return SetBooleanValue(value, dynamic_cast<KyrOmpBinaryNode*>(value.AsNode()) != nullptr);
    return kind == vlt_binary ? S_OK : E_FAIL;
}

HRESULT CoerceError(KyrOmpAny& value, KyrVltKind kind)
{
    const KyrOmpRTEErrorDescription* error = dynamic_cast<KyrOmpRTEErrorDescription*>(value.AsNode());
    // Without an error node every conversion fails, even the one to vlt_exception.
    if (error == nullptr) return E_FAIL;
    return CoerceNamed(value, kind, vlt_exception, error->GetName());
}

template <KyrVltKind own> HRESULT CoerceHolder(KyrOmpAny& value, KyrVltKind kind)
{
    // True when an object is held; the number of entries in a map plays no part.
    if (kind == vlt_boolean) return SetBooleanValue(value, HeldObject(value) != nullptr);
    return kind == own ? S_OK : E_FAIL;
}

HRESULT CoerceClass(KyrOmpAny& value, KyrVltKind kind)
{
    const KyrOmp_type* type = value.AsMetaType();
    if (type == nullptr) return E_FAIL;
    return CoerceNamed(value, kind, vlt_class, type->get_name());
}

HRESULT CreateMap(KyrOmpAny& extra, const KyrOmpAny& type, KyrOmpAny& object)
{
    // The type argument only has to be some type; the new map does not record it.
    if (type.AsMetaType() == nullptr) return E_FAIL;
    extra.Unset();
    return object.MakeEmptyMap();
}

// Clears extra only once the instance exists, so a refused type leaves the caller's argument
// intact.
HRESULT CreateInstance(KyrOmpAny& extra, const KyrOmpAny& type, KyrOmpAny& object)
{
    // Only classes make instances; any other type is refused.
    KyrOmp_class* cls = KyrOmpDetail::FastCast<KyrOmp_class>(type.BestMetaType());
    if (cls == nullptr) return E_FAIL;
    KyrOmp_instance* instance = new KyrOmp_instance(cls);
    if (instance == nullptr) return E_OUTOFMEMORY;
    extra.Unset();
    return KyrOmpAny::BoxingSteal(instance, object);
}

int CompareAttributeLinks(const KyrOmpAny& a, const KyrOmpAny& b)
{
    const KyrVltSharable* x = dynamic_cast<KyrVltSharable*>(HeldObject(a));
    const KyrVltSharable* y = dynamic_cast<KyrVltSharable*>(HeldObject(b));
    // Without two link objects the values compare as kernel values.
    if (x == nullptr || y == nullptr) return KyrVltAny::Compare(a, b);
    // The link objects decide the order themselves, and this needs both sides to be links.
    return x->Cmp(y);
}

constexpr KyrOmpAttributeOperations kMapOperations = {.m_setAttribute = &KyrOmpFacetHolder::OpSetAttr,
                                                      .m_getAttribute = &KyrOmpFacetHolder::OpGetAttr};

} // namespace

// --- the coerce operators of the plain kinds ---------------------------------

namespace {

// An integer-like value v of kind own converted in place.
HRESULT CoerceIntegerLike(KyrOmpAny& value, KyrVltKind kind, int v, KyrVltKind own)
{
    if (kind == own) return S_OK;
    switch (kind) {
    case vlt_int:
        value = KyrOmpAny(v);
        return S_OK;
    case vlt_double:
        value = KyrOmpAny(static_cast<double>(v));
        return S_OK;
    case vlt_octet:
        // Refused rather than wrapped: 300 fails here, while the double 300.0 converts to 44.
        if (v < 0 || v > 255) return E_FAIL;
        value = KyrOmpAny(KyrVltAny(static_cast<unsigned char>(v)));
        return S_OK;
    case vlt_boolean:
        return SetBooleanValue(value, v != 0);
    case vlt_string:
        return SetDecimal(value, v);
    default:
        return E_FAIL;
    }
}

} // namespace

HRESULT KyrOmp::CoerceInteger(KyrOmpAny& value, KyrVltKind kind)
{
    return CoerceIntegerLike(value, kind, value.GetInteger(), vlt_int);
}

HRESULT KyrOmp::CoerceOctet(KyrOmpAny& value, KyrVltKind kind)
{
    return CoerceIntegerLike(value, kind, value.GetOctet(), vlt_octet);
}

HRESULT KyrOmp::CoerceBoolean(KyrOmpAny& value, KyrVltKind kind)
{
    // Reduced to 0 or 1, so the integer and octet forms hold nothing else. There is no case for
    // vlt_double, which therefore fails.
    const int v = value.GetBoolean() != 0 ? 1 : 0;
    switch (kind) {
    case vlt_int:
        value = KyrOmpAny(v);
        return S_OK;
    case vlt_octet:
        value = KyrOmpAny(KyrVltAny(static_cast<unsigned char>(v)));
        return S_OK;
    case vlt_boolean:
        return S_OK;
    case vlt_string:
        SetText(value, v != 0 ? "true" : "false");
        return S_OK;
    default:
        return E_FAIL;
    }
}

HRESULT KyrOmp::CoerceDouble(KyrOmpAny& value, KyrVltKind kind)
{
    const double d = static_cast<double>(value);
    switch (kind) {
    case vlt_int:
        // Out-of-range doubles stop at the limits: 1e10 becomes 2147483647.
        value = KyrOmpAny(SaturatedTruncation<int32_t>(d));
        return S_OK;
    case vlt_double:
        return S_OK;
    case vlt_octet:
        // Truncates to 64 bits and keeps the low byte, so 300.7 becomes 300 and then 44, and -1.0
        // becomes 255.
        value = KyrOmpAny(KyrVltAny(static_cast<unsigned char>(SaturatedTruncation<int64_t>(d) & 0xFF)));
        return S_OK;
    case vlt_boolean:
        // NaN differs from 0.0 and so counts as true.
        return SetBooleanValue(value, d != 0.0);
    case vlt_string:
        return DoubleToText(value, d);
    default:
        return E_FAIL;
    }
}

HRESULT KyrOmp::CoerceText(KyrOmpAny& value, KyrVltKind kind)
{
    // The text is taken out first, because the assignments below replace the value it comes from.
    const KyrUnicodeString text = value.KyrVltAny::GetString();
    switch (kind) {
    case vlt_int:
        value = KyrOmpAny(ParseInteger(text.ConvertToChar()));
        return S_OK;
    case vlt_double:
        return TextToDouble(value, text.ConvertToChar());
    case vlt_octet:
        // Keeps the low byte of the parsed integer: "300" gives 44 and "-1" gives 255.
        value = KyrOmpAny(KyrVltAny(static_cast<unsigned char>(ParseInteger(text.ConvertToChar()) & 0xFF)));
        return S_OK;
    case vlt_boolean:
        // Only the presence of text counts, so the texts "false" and "0" are both true.
        return SetBooleanValue(value, !text.IsNull());
    case vlt_string:
        // A string stays untouched and an identifier is turned into one; the vlt_identifier case
        // does the reverse.
        if (value.CheckType(vlt_identifier)) value = KyrOmpAny(text);
        return S_OK;
    case vlt_identifier:
        if (!value.CheckType(vlt_identifier)) value = KyrOmpAny::CreateIdentifier(KyrVltKeyString(text));
        return S_OK;
    default:
        return E_FAIL;
    }
}

// Compares with a relative tolerance, so close values count as equal at any magnitude. With NaN on
// either side no test succeeds and the result is -1.
int KyrOmp::CompareDouble(const KyrOmpAny& a, const KyrOmpAny& b)
{
    const double x = static_cast<double>(a);
    const double y = static_cast<double>(b);
    // Settles identical values first, including two equal infinities, whose quotient would be NaN.
    if (x == y) return 0;
    const int r = x > y ? 1 : -1;
    constexpr double tolerance = 5e-9;
    // A zero divisor has no relative difference, so the tolerance applies to x itself: 1e-9 equals
    // 0, 1e-8 does not.
    if (y == 0.0) return std::fabs(x) <= tolerance ? 0 : r;
    // For 1000000.001 against 1000000 the quotient is about 1 + 1e-9, so t is about -1e-9 and the
    // result is 0. For 1.00000001 against 1, t is about -1e-8 and the result is 1.
    const double t = 1.0 - x / y;
    return t >= -tolerance && t <= tolerance ? 0 : r;
}

// Skips leading white space, takes one optional sign and reads digits up to the first other
// character, so "12ab" gives 12. Null or text without digits gives 0, and values out of range stop
// at the limits.
int KyrOmp::ParseInteger(const char* text) noexcept
{
    if (text == nullptr) return 0;
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    // Accumulated as a negative number, whose range holds INT_MIN.
    long long v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        // "123" runs through -1, -12 and -123, and the sign is turned round at the end.
        v = v * 10 - (*p - '0');
        // Leaving as soon as the range is passed also keeps v from overflowing, however many
        // digits follow.
        if (v < INT_MIN) return negative ? INT_MIN : INT_MAX;
    }
    if (negative) return static_cast<int>(v);
    // Without a minus sign, 2147483648 reaches this point as INT_MIN, which has no positive int
    // counterpart, so it becomes INT_MAX.
    return v < -INT_MAX ? INT_MAX : static_cast<int>(-v);
}

namespace {

// The table of a plain kind: create and coerce to type convert to the kind.
template <KyrVltKind kind>
KyrOmpOperators PlainTable(HRESULT (*coerce)(KyrOmpAny&, KyrVltKind), const KyrOmpArithmetic* arithmetic,
                           int (*compare)(const KyrOmpAny&, const KyrOmpAny&) = nullptr)
{
    KyrOmpOperators t;
    t.m_create = &CreatePlain<kind>;
    t.m_coerceToType = &CoercePlainToType<kind>;
    // Null unless the kind brings its own comparison, as the double table does.
    t.m_compare = compare;
    t.m_coerce = coerce;
    t.m_arithmetic = arithmetic;
    return t;
}

KyrOmpOperators ObjectTable(HRESULT (*coerce)(KyrOmpAny&, KyrVltKind),
                            HRESULT (*create)(KyrOmpAny&, const KyrOmpAny&, KyrOmpAny&) = nullptr,
                            const KyrOmpAttributeOperations* attributes = nullptr)
{
    KyrOmpOperators t;
    t.m_coerce = coerce;
    // Kinds registered without a create function leave this null, as binaries, errors and classes
    // do.
    t.m_create = create;
    t.m_attributes = attributes;
    return t;
}

} // namespace

// Registers one table for each kind handled here. The host kinds that CreatePVariant checks for a
// coerce operator get none from this function.
void KyrOmpDetail::InstallBuiltinOperators(KyrOmpEnv& env) noexcept
{
    env.RegisterOperators(vlt_int, PlainTable<vlt_int>(&KyrOmp::CoerceInteger, &KyrOmp::IntegerArithmetic));
    env.RegisterOperators(vlt_double, PlainTable<vlt_double>(&KyrOmp::CoerceDouble, &KyrOmp::DoubleArithmetic,
                                                             &KyrOmp::CompareDouble));
    env.RegisterOperators(vlt_octet, PlainTable<vlt_octet>(&KyrOmp::CoerceOctet, &KyrOmp::IntegerArithmetic));
    env.RegisterOperators(vlt_boolean,
                          PlainTable<vlt_boolean>(&KyrOmp::CoerceBoolean, &KyrOmp::BooleanArithmetic));
    // One table for both text kinds: they convert to a string.
    const KyrOmpOperators text = PlainTable<vlt_string>(&KyrOmp::CoerceText, &KyrOmp::TextArithmetic);
    env.RegisterOperators(vlt_string, text);
    env.RegisterOperators(vlt_identifier, text);

    // Links get a comparison and nothing else, so their table offers no conversion or creation.
    KyrOmpOperators links;
    links.m_compare = &CompareAttributeLinks;
    env.RegisterOperators(vlt_attribute, links);
    env.RegisterOperators(vlt_binary, ObjectTable(&CoerceBinary));
    env.RegisterOperators(vlt_exception, ObjectTable(&CoerceError));
    env.RegisterOperators(vlt_map, ObjectTable(&CoerceHolder<vlt_map>, &CreateMap, &kMapOperations));
    env.RegisterOperators(vlt_class, ObjectTable(&CoerceClass, nullptr, &KyrOmp_class::ClassOperations()));
    env.RegisterOperators(vlt_instance, ObjectTable(&CoerceHolder<vlt_instance>, &CreateInstance,
                                                    &KyrOmp_instance::InstanceOperations()));
    // Modules register their own table.
}
