// Operator tables: every script operation that depends on the kind of a value
// (arithmetic, comparison, conversion between kinds, object creation,
// attribute access) goes through the table of that kind. The environment
// holds one table per kind; a value finds its own with
// KyrOmpAny::GetOperators. A null entry means the operation does not exist
// for the kind: the virtual machine raises "InvalidOperation".
//
// Arithmetic never fails by result code: a failed operation gives an error
// value (vlt_exception, "TypeMismatchError" and the like) that the machine
// raises. Coerce operators convert a value in place and answer S_OK or
// E_FAIL; an unsupported target leaves the value unchanged.
#pragma once

#include "KyrOmpAny.h"
#include "KyrPlatformTypes.h"
#include "KyrVltKind.h"

#include <cstddef>

class KyrOmpEnv;
class KyrOmpValue;
class KyrOmpMethodEntry;
class KyrOmpAddDef;
class KyrVltKeyString;
struct KyrOmpOperators;

// Binary arithmetic: out = a op b (out may not be a or b); returns out.
typedef KyrOmpAny& (*KyrOmpBinaryOperator)(KyrOmpAny& out, const KyrOmpAny& a, const KyrOmpAny& b);
// Unary arithmetic: out = op a; returns out.
typedef KyrOmpAny& (*KyrOmpUnaryOperator)(KyrOmpAny& out, const KyrOmpAny& a);

struct KyrOmpArithmetic
{
    KyrOmpBinaryOperator m_add;
    KyrOmpBinaryOperator m_sub;
    KyrOmpUnaryOperator m_neg;
    KyrOmpBinaryOperator m_mul;
    KyrOmpBinaryOperator m_div;
    KyrOmpBinaryOperator m_mod;
    KyrOmpBinaryOperator m_band;
    KyrOmpUnaryOperator m_bnot;
    KyrOmpBinaryOperator m_bor;
    KyrOmpBinaryOperator m_bxor;
};

// One attribute or facet access (the record says which).
typedef HRESULT (*KyrOmpAttributeFunction)(KyrOmpValue& value);

struct KyrOmpAttributeOperations
{
    // Called when a table holding these operations is registered.
    void (*m_register)(KyrOmpEnv& env, KyrVltKind kind, KyrOmpOperators& table) = nullptr;
    KyrOmpAttributeFunction m_getFacetValue = nullptr;
    KyrOmpAttributeFunction m_setFacetValue = nullptr;
    KyrOmpAttributeFunction m_setAttribute = nullptr;
    KyrOmpAttributeFunction m_getAttribute = nullptr;
    KyrOmpAttributeFunction m_setFacetAttribute = nullptr;
    KyrOmpAttributeFunction m_getFacetAttribute = nullptr;
    const KyrOmpMethodEntry* (*m_locateMethod)(const KyrOmpAny& value, const KyrVltKeyString& name) = nullptr;
    HRESULT (*m_addMethod)(const KyrOmpAny& value, KyrOmpMethodEntry& entry) = nullptr;
    HRESULT (*m_defineAttribute)(KyrOmpAddDef& definition) = nullptr;
};

struct KyrOmpOperators
{
    const KyrOmpAttributeOperations* m_attributes = nullptr;
    // Makes a new object of the type into object; extra becomes the argument
    // of "__init__".
    HRESULT (*m_create)(KyrOmpAny& extra, const KyrOmpAny& type, KyrOmpAny& object) = nullptr;
    // out = value converted to the table's type.
    HRESULT (*m_coerceToType)(const KyrOmpAny& value, const KyrOmpAny& type, KyrOmpAny& out) = nullptr;
    // Negative, 0 or positive.
    int (*m_compare)(const KyrOmpAny& a, const KyrOmpAny& b) = nullptr;
    // Converts value in place to the kind.
    HRESULT (*m_coerce)(KyrOmpAny& value, KyrVltKind kind) = nullptr;
    const KyrOmpArithmetic* m_arithmetic = nullptr;
    const void* m_reserved = nullptr;

    // The table of the value's script type (KyrOmpAny::GetOperators).
    static const KyrOmpOperators* GetOperators(const KyrOmpAny& value) noexcept
    {
        return value.GetOperators();
    }
};

namespace KyrOmp {
// The built-in arithmetic of the integer-like kinds (vlt_int, vlt_octet), of
// booleans, doubles and texts, and the coerce operators of the plain kinds:
// exported so that callers may compare a table's entries against them.
extern const KyrOmpArithmetic IntegerArithmetic;
extern const KyrOmpArithmetic BooleanArithmetic;
extern const KyrOmpArithmetic DoubleArithmetic;
extern const KyrOmpArithmetic TextArithmetic;
// The longest text (in UTF-8 bytes) a script's text addition builds; a longer
// result raises "OutOfBound". The default is the platform's own bound on a
// string; hosts that run untrusted scripts set a smaller one. 0 restores the
// default; returns the previous limit.
constexpr size_t kDefaultTextLimit = (size_t{1} << 31) - 65;
size_t SetTextLimit(size_t bytes) noexcept;
HRESULT CoerceInteger(KyrOmpAny& value, KyrVltKind kind);
HRESULT CoerceOctet(KyrOmpAny& value, KyrVltKind kind);
HRESULT CoerceBoolean(KyrOmpAny& value, KyrVltKind kind);
HRESULT CoerceDouble(KyrOmpAny& value, KyrVltKind kind);
HRESULT CoerceText(KyrOmpAny& value, KyrVltKind kind);
// The double order: equal within a relative tolerance of 5e-9 of b (an
// absolute one when b is 0.0), else 1 when a > b and -1 otherwise (NaN too).
int CompareDouble(const KyrOmpAny& a, const KyrOmpAny& b);
// The C atoi of a text, saturating at the int range: leading blanks, a sign
// and digits; 0 without digits. A null text gives 0.
int ParseInteger(const char* text) noexcept;
} // namespace KyrOmp
