// Exchange of variant values with the platform's byte buffer, value lists and
// raw collections, with octet sequences and CORBAAny; the global type codes;
// the conditions the conversions report.
#include "KyrVltAnyConvert.h"

#include "KyrBaseUnknown.h"
#include "KyrBinary.h"
#include "KyrListVal.h"
#include "KyrOmy/CORBAAny.h"
#include "KyrOmy/_SEQUENCE_CORBAAny.h"
#include "KyrOmy/_SEQUENCE_octet.h"
#include "KyrRawColl.h"
#include "KyrUnicodeString.h"
#include "KyrVltAny.h"
#include "KyrVltAnyCondition.h"
#include "KyrVltAssert.h"
#include "KyrVltBaseTuple.h"
#include "KyrVltLogHook.h"
#include "KyrVltLogerr.h"
#include "KyrVltMemoryManager.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Moves variant values out to and in from several carriers, and maps value kinds to type codes and
// back. Outward conversions copy items into the caller's object, mostly through CopyToCArray. Most
// inward ones end in BuildFrom, which builds a fresh value and swaps it in. CORBAAny needs more:
// ExportAt and ImportAt recurse through nested lists with a depth limit, borrowing the octet
// sequence operators for byte data. The lists and raw collections count from 1, while the
// sequences and C arrays count from 0, so the index shifts wherever the two meet.
static const char VLT_SOURCE_NAME[] = "KyrVltKernel.m/src/KyrVltAnyConvert";

// A contract condition: a warning, or fatal where a harness says so.
void KyrVltAnyConditionFailed(const char* source, int line, const char* label, const char* message) noexcept
{
    KyrVltError(source, line, label, message);
}

namespace {

// Room for count items of width bytes, or null after the out-of-memory report.
void* Scratch(size_t count, size_t width) noexcept
{
    // A zero size still asks for one byte, because malloc(0) may return null and callers read null
    // as out of memory.
    const size_t bytes = count * width;
    return KyrVltCheckMalloc(std::malloc(bytes != 0 ? bytes : 1), bytes);
}

// The items of a list of the kind, or the single value's image; n is set to
// the count.
const void* ItemsOf(const KyrVltAny& value, int& n) noexcept
{
    // A list without a tuple gives a count of 0 and null, so callers must go by n before touching
    // the pointer.
    if (value.IsList()) {
        const KyrVltBaseTuple* t = value._Tuple();
        n = 0;
        return t != nullptr ? t->GetInfos(n) : nullptr;
    }
    // A void value counts as no items although an image pointer is still returned.
    n = value.IsVoid() ? 0 : 1;
    return value._ItemImage();
}

// A value made from count items of the kind (a single value for one item, an
// empty list for none), put in place of the target as a whole.
HRESULT BuildFrom(KyrVltAny& target, KyrVltKind kind, const void* items, int count) noexcept
{
    // Building in a local keeps the target unchanged on failure. It also lets items point into the
    // target itself: the old content moves into v by the swap and goes only when v is destroyed,
    // after the copy is done.
    KyrVltAny v;
    const HRESULT hr = v.BuildFromCArray(kind, count > 0 ? items : nullptr, count > 0 ? count : 0);
    if (FAILED(hr)) return hr;
    KyrVltAny::Swap(target, v);
    return S_OK;
}

// Sizes the collection first, then lets CopyToCArray write straight into its storage from item 1
// on, converting to the requested kind. With no items the call is still made with a null buffer,
// so its result decides what is returned.
template <class List, class T> HRESULT ExportNumbers(const KyrVltAny& value, KyrVltKind kind, List& out)
{
    const int n = value.Size();
    if (out.Resize(n) < 0) return KyrVltMemoryManager::OutOfMemory();
    T* buffer = n > 0 ? &out[1] : nullptr;
    const HRESULT hr = value.CopyToCArray(kind, buffer);
    // A conversion that fails part way must not leave half-filled numbers behind.
    if (FAILED(hr)) out.RemoveAll(1);
    return hr;
}

template <class List> HRESULT ImportItems(KyrVltAny& value, KyrVltKind kind, const List& in)
{
    // Item 1 is addressed only when it exists; an empty collection passes null and becomes an
    // empty list of the kind.
    const int n = in.Size();
    return BuildFrom(value, kind, n > 0 ? &in[1] : nullptr, n);
}

// --- CORBAAny -------------------------------------------------------------

HRESULT ExportOctets(const KyrVltAny& value, CORBAAny& out) noexcept
{
    // The bytes go through a local sequence, so out is not touched when the conversion fails.
    _SEQUENCE_octet s;
    const HRESULT hr = value >> s;
    if (FAILED(hr)) return hr;
    out << s;
    return S_OK;
}

// Fewer than two items of a kind other than vlt_any go out as a plain value, so a list holding one
// integer looks the same as that integer. A vlt_any value is sent as a sequence whatever its size.
// A list of three integers becomes a sequence of three CORBAAny, each filled by a recursive call.
HRESULT ExportAt(const KyrVltAny& value, CORBAAny& out, int depth) noexcept
{
    const int n = value.Size();
    const int kind = value.Kind();
    if (n < 2 && kind != vlt_any) {
        // Single values, and the empty lists of these kinds as the neutral value.
        switch (kind) {
        case vlt_int:
            out << value.GetInteger();
            return S_OK;
        case vlt_double:
            out << static_cast<double>(value);
            return S_OK;
        case vlt_boolean:
            // The wrapper tells CORBAAny which type is meant, since CORBA booleans and octets can
            // share one C++ type.
            out << CORBAAny::from_boolean(value.GetBoolean());
            return S_OK;
        case vlt_string: {
            const KyrUnicodeString s = value.GetString();
            // A null conversion result is sent as empty text, so the receiver still gets a string.
            const char* text = s.ConvertToChar();
            out << (text != nullptr ? text : "");
            return S_OK;
        }
        case vlt_void:
            out = CORBAAny();
            return S_OK;
        case vlt_uuid: {
            unsigned char bytes[16] = {};
            KyrUuid u;
            // An empty uuid list has no bytes.
            const int count = SUCCEEDED(value.GetUuid(u)) ? 16 : 0;
            u.get(bytes);
            out << _SEQUENCE_octet(count, bytes);
            return S_OK;
        }
        case vlt_binary:
            return ExportOctets(value, out);
        default:
            return E_NOTIMPL;
        }
    }
    // Two or more octets travel as one byte sequence rather than as one CORBAAny per byte.
    if (kind == vlt_octet) return ExportOctets(value, out);
    // The outermost value has depth 0. A list that reaches the limit is refused, while single
    // values at that depth have already been exported above.
    if (depth >= KyrVltAnyMaxNesting) return E_FAIL;
    _SEQUENCE_CORBAAny s(n);
    // A sequence whose capacity stayed below n could not get its memory.
    if (s.max() < n) return KyrVltMemoryManager::OutOfMemory();
    s.length(n);
    HRESULT first = S_OK;
    for (int i = 1; i <= n; ++i) {
        // Item 1 of the value goes to element 0 of the sequence, and so on. If item 2 of 3 fails,
        // item 3 is still exported.
        const HRESULT hr = ExportAt(value.Get(i), s[i - 1], depth + 1);
        // The sequence is built whole; the first item that could not be
        // exported (left empty) is reported.
        if (FAILED(hr) && SUCCEEDED(first)) first = hr;
    }
    // Here out is written even when an error is returned, unlike the failures above, which leave
    // it alone.
    out << s;
    return first;
}

// Import has no result code to pass up: the condition is reported and the value becomes void.
void Unsupported(KyrVltAny& out) noexcept
{
    KyrVltAnyConditionFailed(VLT_SOURCE_NAME, __LINE__, ">VLT-ANY_1", "unsupported kind");
    out.Unset();
}

// Chooses the setter from the type the CORBAAny carries. Narrow and unsigned integers are stored
// as plain integers, with the extended kind recording what they were.
void ImportAt(KyrVltAny& out, const CORBAAny& in, int depth) noexcept
{
    if (!in) {
        out.Unset();
        return;
    }
    switch (in.type()) {
    case CORBAAny::tk_short: {
        short v = 0;
        in >> v;
        out.SetInteger(v);
        out.SetExtendedKind(vlt_short);
        return;
    }
    case CORBAAny::tk_long: {
        int v = 0;
        in >> v;
        out.SetInteger(v);
        return;
    }
    case CORBAAny::tk_ushort: {
        unsigned short v = 0;
        in >> v;
        out.SetInteger(v);
        out.SetExtendedKind(vlt_ushort);
        return;
    }
    case CORBAAny::tk_ulong: {
        // The bits of the unsigned value, read back through the extended kind.
        unsigned int v = 0;
        in >> v;
        // 3000000000, for example, is stored as -1294967296; without the extended kind on the next
        // line it would read as a negative number.
        out.SetInteger(static_cast<int>(v));
        out.SetExtendedKind(vlt_uint);
        return;
    }
    case CORBAAny::tk_double: {
        double v = 0.0;
        in >> v;
        out.SetDouble(v);
        return;
    }
    case CORBAAny::tk_boolean: {
        unsigned char v = 0;
        in >> CORBAAny::to_boolean(v);
        out.SetBoolean(v);
        return;
    }
    case CORBAAny::tk_octet: {
        unsigned char v = 0;
        in >> CORBAAny::to_octet(v);
        out.SetOctet(v);
        return;
    }
    case CORBAAny::tk_string:
    case CORBAAny::tk_wstring: {
        KyrUnicodeString s;
        in >> s;
        out.SetString(s);
        return;
    }
    case CORBAAny::tk_anyseq: {
        // The same limit as on export. Only the sequence nested too deeply turns void; the
        // elements around it are still imported.
        if (depth >= KyrVltAnyMaxNesting) {
            Unsupported(out);
            return;
        }
        // The cast relies on the type code just tested. The pointer is borrowed from in and is not
        // freed here.
        const _SEQUENCE_CORBAAny* s = static_cast<const _SEQUENCE_CORBAAny*>(in.value());
        // Starting from a vlt_any list allows elements of mixed kinds, and leaves an empty list
        // rather than void when there are no elements.
        out.BuildDefaultValue(vlt_any, true);
        const int n = s != nullptr ? s->length() : 0;
        for (int i = 0; i < n; ++i) {
            KyrVltAny item;
            ImportAt(item, (*s)[i], depth + 1);
            // Whatever ImportAt produced is appended, so an unsupported element is passed on as
            // void instead of being skipped.
            out.Append(item);
        }
        return;
    }
    case CORBAAny::tk_octetseq: {
        const _SEQUENCE_octet* s = static_cast<const _SEQUENCE_octet*>(in.value());
        if (s != nullptr)
            out << *s;
        else
            out.BuildDefaultValue(vlt_octet, true);
        return;
    }
    default:
        Unsupported(out);
        return;
    }
}

} // namespace

// --- KyrBinary --------------------------------------------------------------

HRESULT operator>>(const KyrVltAny& value, KyrBinary& out) noexcept
{
    const int n = value.Size();
    // The extra byte keeps the buffer non-empty for a value of size 0. Converting into scratch
    // first means out is not changed if the kind does not fit.
    unsigned char* scratch = static_cast<unsigned char*>(Scratch(static_cast<size_t>(n) + 1, 1));
    if (scratch == nullptr) return E_OUTOFMEMORY;
    HRESULT hr = value.CopyToCArray(vlt_octet, scratch);
    if (SUCCEEDED(hr)) {
        // Other success codes are folded into S_OK.
        hr = S_OK;
        if (out.CopyFromBuffer(scratch, n) < 0) hr = KyrVltMemoryManager::OutOfMemory();
    }
    std::free(scratch);
    return hr;
}

HRESULT operator<<(KyrVltAny& value, const KyrBinary& in) noexcept
{
    return BuildFrom(value, vlt_octet, in.getArray(), in.getLength());
}

// --- KyrListValKyrBaseUnknown_var ---------------------------------------------

HRESULT operator>>(const KyrVltAny& value, KyrListValKyrBaseUnknown_var& out) noexcept
{
    // Checked before the resize, so a value of another kind leaves the list as it was.
    if (value.Kind() != vlt_IUnknown) return E_FAIL;
    const int n = value.Size();
    if (out.Resize(n) < 0) return KyrVltMemoryManager::OutOfMemory();
    for (int i = 1; i <= n; ++i) {
        IUnknown* p = nullptr;
        value.GetIUnknown(i, p);
        void* object = nullptr;
        // An object that does not offer the interface gives a null entry, which keeps the
        // positions of the others.
        if (p != nullptr && FAILED(p->QueryInterface(KyrBaseUnknown::ClassId(), &object))) object = nullptr;
        KyrBaseUnknown* b = static_cast<KyrBaseUnknown*>(static_cast<IUnknown*>(object));
        out[i] = b;
        // The query's own reference; the list holds its own.
        if (b != nullptr) b->Release();
    }
    return S_OK;
}

HRESULT operator<<(KyrVltAny& value, const KyrListValKyrBaseUnknown_var& in) noexcept
{
    const int n = in.Size();
    IUnknown* few[8] = {};
    // Up to 8 pointers fit the local array; a ninth moves them all to the heap, and only that
    // buffer is freed below.
    IUnknown** items =
        n <= 8 ? few : static_cast<IUnknown**>(Scratch(static_cast<size_t>(n), sizeof(IUnknown*)));
    if (items == nullptr) return E_OUTOFMEMORY;
    for (int i = 0; i < n; ++i)
        items[i] = in[i + 1].Get();
    const HRESULT hr = BuildFrom(value, vlt_IUnknown, items, n);
    if (items != few) std::free(items);
    return hr;
}

// --- KyrListValKyrUnicodeString -----------------------------------------------

HRESULT operator>>(const KyrVltAny& value, KyrListValKyrUnicodeString& out) noexcept
{
    // Cleared before the kind check, so a mismatch returns an empty list, unlike the object list
    // above.
    out.RemoveAll(1);
    if (value.Kind() != vlt_string) return E_FAIL;
    int n = 0;
    const KyrUnicodeString* items = static_cast<const KyrUnicodeString*>(ItemsOf(value, n));
    // Reserving the whole count avoids repeated growth. If an append still fails, the strings
    // added so far remain in out.
    if (out.Reserve(n) < 0) return KyrVltMemoryManager::OutOfMemory();
    for (int i = 0; i < n; ++i)
        if (out.Append(items[i]) < 0) return KyrVltMemoryManager::OutOfMemory();
    return S_OK;
}

HRESULT operator<<(KyrVltAny& value, const KyrListValKyrUnicodeString& in) noexcept
{
    return ImportItems(value, vlt_string, in);
}

// --- raw collections ----------------------------------------------------------

HRESULT operator>>(const KyrVltAny& value, KyrRawColldouble& out) noexcept
{
    return ExportNumbers<KyrRawColldouble, double>(value, vlt_double, out);
}

HRESULT operator<<(KyrVltAny& value, const KyrRawColldouble& in) noexcept
{
    return ImportItems(value, vlt_double, in);
}

HRESULT operator>>(const KyrVltAny& value, KyrRawCollint& out) noexcept
{
    return ExportNumbers<KyrRawCollint, int>(value, vlt_int, out);
}

HRESULT operator<<(KyrVltAny& value, const KyrRawCollint& in) noexcept
{
    return ImportItems(value, vlt_int, in);
}

// --- _SEQUENCE_octet ----------------------------------------------------------

HRESULT operator>>(const KyrVltAny& value, _SEQUENCE_octet& out) noexcept
{
    const int n = value.Size();
    // Capacity only grows, so a sequence that is already large enough keeps its buffer. A failed
    // allocation shows up in the test of max and length below.
    if (out.max() < n) out.max(n);
    out.length(n);
    if (out.max() < n || out.length() < n) return KyrVltMemoryManager::OutOfMemory();
    // Returns before any conversion, so a value of size 0 succeeds whatever its kind.
    if (n == 0) return S_OK;
    const HRESULT hr = value.CopyToCArray(vlt_octet, out.data());
    if (FAILED(hr)) {
        // Hides bytes that may have been written before the failure.
        out.length(0);
        return hr;
    }
    return S_OK;
}

HRESULT operator<<(KyrVltAny& value, const _SEQUENCE_octet& in) noexcept
{
    return BuildFrom(value, vlt_octet, in.data(), in.length());
}

// --- CORBAAny -----------------------------------------------------------------

HRESULT operator>>(const KyrVltAny& value, CORBAAny& out) noexcept
{
    return ExportAt(value, out, 0);
}

HRESULT operator<<(KyrVltAny& value, const CORBAAny& in) noexcept
{
    // The old value stays in place until the import is complete. S_OK is returned even for
    // unsupported content, which shows only as a reported condition and a void value.
    KyrVltAny v;
    ImportAt(v, in, 0);
    KyrVltAny::Swap(value, v);
    return S_OK;
}

// --- type codes ---------------------------------------------------------------

TCKind VltKindToTCKind(KyrVltKind kind) noexcept
{
    // Not reversible for every kind: identifiers share a code with strings, and attributes share
    // one with vlt_any. Kinds without a case give tc_null.
    switch (kind) {
    case vlt_int:
        return tc_int;
    case vlt_double:
        return tc_double;
    case vlt_octet:
        return tc_octet;
    case vlt_boolean:
        return tc_boolean;
    case vlt_string:
    case vlt_identifier:
        return tc_string;
    case vlt_specobject:
        return tc_specobject;
    case vlt_component:
        return tc_component;
    case vlt_external:
        return tc_external;
    case vlt_any:
    case vlt_attribute:
        return tc_any;
    case vlt_techno:
        return tc_techno;
    case vlt_void:
        return tc_void;
    case vlt_IUnknown:
        return tc_objref;
    case vlt_int64:
        return tc_int64;
    case vlt_error:
        return tc_error;
    default:
        return tc_null;
    }
}

KyrVltKind TCKindToVltKind(TCKind code) noexcept
{
    // Shared codes come back as the general kind, so an identifier returns as vlt_string. tc_void
    // and tc_null have no case of their own and reach vlt_void through the default.
    switch (code) {
    case tc_int64:
        return vlt_int64;
    case tc_double:
        return vlt_double;
    case tc_boolean:
        return vlt_boolean;
    case tc_octet:
        return vlt_octet;
    case tc_any:
        return vlt_any;
    case tc_objref:
        return vlt_IUnknown;
    case tc_string:
        return vlt_string;
    case tc_specobject:
        return vlt_specobject;
    case tc_external:
        return vlt_external;
    case tc_component:
        return vlt_component;
    case tc_error:
        return vlt_error;
    case tc_int:
        return vlt_int;
    case tc_techno:
        return vlt_techno;
    default:
        return vlt_void;
    }
}
