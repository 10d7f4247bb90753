// Conversions of variant values: the exchange with the platform's lists and
// byte types and with CORBAAny, the global type codes and the order of maps.
// Coercion, order, hash and copying out are members of KyrVltAny.
//
// Coercion is numeric and lossless only: double, int64, int, octet and boolean
// form a chain, and a value moves along it one step at a time; a step that
// would lose information fails and leaves the value as it was. Lists are
// coerced item by item. Text and numbers are not converted into each other
// here (the script language's operators do that).
//
// Values nested in lists deeper than KyrVltAnyMaxNesting levels are not
// followed: coercion and exchange fail on them, and order and hash look at
// the deep values by identity only. Nothing recurses without bound.
#pragma once

#include "KyrPlatformTypes.h"
#include "KyrVltAny.h"
#include "KyrVltKind.h"

class CORBAAny;
class KyrBinary;
class KyrListValKyrBaseUnknown_var;
class KyrListValKyrUnicodeString;
class KyrRawColldouble;
class KyrRawCollint;
class KyrVltBaseArray;
class KyrVltKeyValueBlock;
class _SEQUENCE_octet;

// Levels of lists within lists that conversions follow.
constexpr int KyrVltAnyMaxNesting = 256;

// --- exchange with platform types ---------------------------------------
// operator>> exports the value, operator<< imports into it (the value is
// replaced as a whole, also when the source lies inside it).

// The items as octets, resized to Size() bytes; the coercion's failure (the
// binary then unchanged); E_OUTOFMEMORY.
HRESULT operator>>(const KyrVltAny& value, KyrBinary& out) noexcept;
// An octet list of the bytes (one byte gives a single octet). S_OK.
HRESULT operator<<(KyrVltAny& value, const KyrBinary& in) noexcept;

// vlt_IUnknown values only (else E_FAIL, list unchanged): item i becomes
// item i's platform base object (null when it is none).
HRESULT operator>>(const KyrVltAny& value, KyrListValKyrBaseUnknown_var& out) noexcept;
// The objects as vlt_IUnknown items; an empty list gives an empty list.
HRESULT operator<<(KyrVltAny& value, const KyrListValKyrBaseUnknown_var& in) noexcept;

// vlt_string values only: the items' texts; another kind empties the list
// and gives E_FAIL.
HRESULT operator>>(const KyrVltAny& value, KyrListValKyrUnicodeString& out) noexcept;
HRESULT operator<<(KyrVltAny& value, const KyrListValKyrUnicodeString& in) noexcept;

// Size() numbers coerced to vlt_double resp. vlt_int; on failure the
// collection is emptied and the failure returned.
HRESULT operator>>(const KyrVltAny& value, KyrRawColldouble& out) noexcept;
HRESULT operator<<(KyrVltAny& value, const KyrRawColldouble& in) noexcept;
HRESULT operator>>(const KyrVltAny& value, KyrRawCollint& out) noexcept;
HRESULT operator<<(KyrVltAny& value, const KyrRawCollint& in) noexcept;

// Size() bytes from element 0 (the capacity raised when short); on failure
// the length becomes 0 and the failure is returned.
HRESULT operator>>(const KyrVltAny& value, _SEQUENCE_octet& out) noexcept;
HRESULT operator<<(KyrVltAny& value, const _SEQUENCE_octet& in) noexcept;

// Export: a single value or an empty list of int, double, boolean or string
// gives its number, boolean or 8-bit text (an empty list the neutral value);
// void an empty any; a uuid its 16 bytes as an octet sequence; other single
// kinds E_NOTIMPL (the any unchanged). Two or more items, or any vlt_any
// list: an octet list gives an octet sequence, any other list a sequence of
// its items exported by these rules; an item that cannot be exported is left
// empty there and its failure returned after the whole sequence is built.
HRESULT operator>>(const KyrVltAny& value, CORBAAny& out) noexcept;
// Import by the any's type code: nothing held gives void; short, unsigned
// short and unsigned long give vlt_int with the extended kinds vlt_short,
// vlt_ushort, vlt_uint; long gives vlt_int; double, boolean and octet their
// kinds; both texts vlt_string; a sequence of anys a vlt_any list of the
// imported elements; an octet sequence octets. Any other code logs
// "VLT-ANY_1" and gives void. Always S_OK.
HRESULT operator<<(KyrVltAny& value, const CORBAAny& in) noexcept;

// --- type codes ---------------------------------------------------------

// The global type codes of the kinds (not the codes of CORBAAny).
enum TCKind : int {
    tc_null = 0,
    tc_void = 1,
    tc_int64 = 3,
    tc_double = 7,
    tc_boolean = 8,
    tc_octet = 10,
    tc_any = 11,
    tc_objref = 14,
    tc_string = 18,
    tc_specobject = 23,
    tc_external = 24,
    tc_component = 26,
    tc_error = 27,
    tc_int = 28,
    tc_techno = 29
};

// Kinds without a code give tc_null; codes without a kind give vlt_void.
TCKind VltKindToTCKind(KyrVltKind kind) noexcept;
KyrVltKind TCKindToVltKind(TCKind code) noexcept;

// --- order of maps ------------------------------------------------------

// The order of two key-value blocks, used for map values. The default orders
// distinct blocks by address (a block equals only itself); the key-value
// block installs its own order. Null restores the default.
typedef int (*KyrVltBlockCompareFunction)(const KyrVltKeyValueBlock& a, const KyrVltKeyValueBlock& b);
KyrVltBlockCompareFunction KyrVltSetBlockCompareFunction(KyrVltBlockCompareFunction function) noexcept;
