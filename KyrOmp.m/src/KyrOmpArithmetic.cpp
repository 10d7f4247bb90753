// Arithmetic of scripts: integers (32-bit, wrapping, never undefined),
// booleans, doubles (IEEE) and texts, and the mixed case where the right
// operand decides the kind.
#include "KyrOmpEnv.h"
#include "KyrOmpInternal.h"
#include "KyrOmpOperators.h"

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>

namespace {

using Op = KyrOmpDetail::ArithOp;

KyrOmpAny& TypeMismatch(KyrOmpAny& out)
{
    return KyrOmpDetail::ErrorValue(out, "TypeMismatchError");
}

// A fresh single vlt_int (no extended kind left from what out held).
KyrOmpAny& SetInt(KyrOmpAny& out, int v)
{
    if (out.Descriptor() == KyrOmpAny::kIntDescriptor)
        out.SetInteger(v);
    else
        out = KyrOmpAny(v);
    return out;
}

KyrOmpAny& SetDouble(KyrOmpAny& out, double v)
{
    if (out.Descriptor() == KyrOmpAny::kDoubleDescriptor)
        out.SetDouble(v);
    else
        out = KyrOmpAny(v);
    return out;
}

// A right operand that integer arithmetic takes as it is.
bool IntegerLike(const KyrOmpAny& b)
{
    // A list of integers reports an integer kind too, so the size has to be tested as well.
    if (b.Size() > 1) return false;
    const int k = b.ExtendedKind();
    return k == vlt_int || k == vlt_octet || k == vlt_boolean;
}

// x and y are already read out of the operands, so out may be the same object as a or b. When
// IntegerOp refuses, y alone picks the error name: DivisionByZero for 0, ArithmeticOverflow for
// anything else.
template <Op op> KyrOmpAny& IntegerResult(KyrOmpAny& out, int x, int y)
{
    int r;
    if (!KyrOmpDetail::IntegerOp(op, x, y, r))
        return KyrOmpDetail::ErrorValue(out, y == 0 ? "DivisionByZero" : "ArithmeticOverflow");
    return SetInt(out, r);
}

// Lets Mixed pick the entry for its operation out of whatever table b has. A new ArithOp needs a
// case here, as the final nullptr is no usable slot.
template <Op op> constexpr KyrOmpBinaryOperator KyrOmpArithmetic::*Slot()
{
    switch (op) {
    case Op::add:
        return &KyrOmpArithmetic::m_add;
    case Op::sub:
        return &KyrOmpArithmetic::m_sub;
    case Op::mul:
        return &KyrOmpArithmetic::m_mul;
    case Op::div:
        return &KyrOmpArithmetic::m_div;
    case Op::mod:
        return &KyrOmpArithmetic::m_mod;
    case Op::band:
        return &KyrOmpArithmetic::m_band;
    case Op::bor:
        return &KyrOmpArithmetic::m_bor;
    case Op::bxor:
        return &KyrOmpArithmetic::m_bxor;
    }
    return nullptr;
}

template <Op op> KyrOmpAny& Integer(KyrOmpAny& out, const KyrOmpAny& a, const KyrOmpAny& b);

// The right operand's kind decides: a copy of a, coerced to that kind, takes
// the operation of b's table.
template <Op op> KyrOmpAny& Mixed(KyrOmpAny& out, const KyrOmpAny& a, const KyrOmpAny& b)
{
    // If b is 1.5 with DoubleArithmetic as its table and a is 2, add finds the double addition, a
    // becomes 2.0 and the result is 3.5. For mod that table holds null, which ends in
    // TypeMismatchError.
    const KyrOmpArithmetic* arithmetic = b.GetOperators()->m_arithmetic;
    const KyrOmpBinaryOperator f = arithmetic != nullptr ? arithmetic->*Slot<op>() : nullptr;
    // Integer arithmetic again (b a list of integers) would never end.
    if (f == nullptr || f == &Integer<op>) return TypeMismatch(out);
    KyrOmpAny converted;
    if (FAILED(a.Coerce(b.GetVltKind(), converted))) return TypeMismatch(out);
    return f(out, converted, b);
}

// Two plain ints skip the kind tests. Otherwise a single int, octet or boolean b is taken as it
// is, a void b counts as 0 (7 + void is 7), and lists and other kinds go to Mixed.
template <Op op> KyrOmpAny& Integer(KyrOmpAny& out, const KyrOmpAny& a, const KyrOmpAny& b)
{
    if (__builtin_expect(
            a.Descriptor() == KyrOmpAny::kIntDescriptor && b.Descriptor() == KyrOmpAny::kIntDescriptor, 1))
        return IntegerResult<op>(out, static_cast<int>(a), static_cast<int>(b));
    int y;
    if (IntegerLike(b))
        y = b.GetInteger();
    else if (b.IsVoid())
        y = 0;
    else
        return Mixed<op>(out, a, b);
    return IntegerResult<op>(out, a.GetInteger(), y);
}

// Negates in unsigned arithmetic, where wrapping is defined: 5 gives -5, and INT_MIN, which has no
// positive counterpart in 32 bits, stays INT_MIN.
KyrOmpAny& IntegerNeg(KyrOmpAny& out, const KyrOmpAny& a)
{
    return SetInt(out, static_cast<int>(0u - static_cast<uint32_t>(a.GetInteger())));
}

KyrOmpAny& IntegerNot(KyrOmpAny& out, const KyrOmpAny& a)
{
    return SetInt(out, static_cast<int>(~static_cast<uint32_t>(a.GetInteger())));
}

// Instantiated for band, bor and bxor alone, so the last branch is exclusive or. Operands are
// reduced to truth values first and the result is a boolean: true bxor true gives false.
template <Op op> KyrOmpAny& Boolean(KyrOmpAny& out, const KyrOmpAny& a, const KyrOmpAny& b)
{
    const bool x = a.GetBoolean() != 0, y = b.GetBoolean() != 0;
    const bool r = op == Op::band ? (x && y) : op == Op::bor ? (x || y) : (x != y);
    out = KyrOmpAny::CreateBooleanValue(r);
    return out;
}

// The right operand of double arithmetic as a double, when it has one.
bool ReadDouble(const KyrOmpAny& b, double& y)
{
    if (b.Size() > 1) return false;
    switch (b.ExtendedKind()) {
    case vlt_int:
    case vlt_octet:
    case vlt_boolean:
        y = b.GetInteger();
        return true;
    case vlt_double:
        y = static_cast<double>(b);
        return true;
    case vlt_void:
        y = 0.0;
        return true;
    // Other kinds are tried through a coerced copy. CheckType refuses a coercion that reports
    // success yet leaves something other than a double.
    default: {
        KyrOmpAny copy;
        if (FAILED(b.Coerce(vlt_double, copy)) || !copy.CheckType(vlt_double)) return false;
        y = static_cast<double>(copy);
        return true;
    }
    }
}

template <Op op> KyrOmpAny& Double(KyrOmpAny& out, const KyrOmpAny& a, const KyrOmpAny& b)
{
    const double x = static_cast<double>(a);
    double y;
    if (__builtin_expect(b.Descriptor() == KyrOmpAny::kDoubleDescriptor, 1))
        y = static_cast<double>(b);
    else if (!ReadDouble(b, y))
        return TypeMismatch(out);
    switch (op) {
    case Op::add:
        return SetDouble(out, x + y);
    case Op::sub:
        return SetDouble(out, x - y);
    case Op::mul:
        return SetDouble(out, x * y);
    // Division is the one operation left. It has no zero test: IEEE gives infinity for 1.0 / 0.0
    // and NaN for 0.0 / 0.0.
    default:
        return SetDouble(out, x / y);
    }
}

KyrOmpAny& DoubleNeg(KyrOmpAny& out, const KyrOmpAny& a)
{
    return SetDouble(out, -static_cast<double>(a));
}

std::atomic<size_t> s_textLimit{KyrOmp::kDefaultTextLimit};

// A text longer than the limit, or one the platform could not build (too long
// or out of memory), is an error and never a silently shorter text.
KyrOmpAny& TextAdd(KyrOmpAny& out, const KyrOmpAny& a, const KyrOmpAny& b)
{
    KyrUnicodeString x = a.KyrVltAny::GetString();
    const KyrUnicodeString y = b.KyrVltAny::GetString();
    // The length is worked out before joining, so an oversized pair is refused without building
    // the text. The limit itself is allowed: with a limit of 10, 6 + 4 bytes pass and 6 + 5 give
    // OutOfBound.
    const size_t length = static_cast<size_t>(x.GetLengthInByte()) + static_cast<size_t>(y.GetLengthInByte());
    if (length > s_textLimit.load(std::memory_order_relaxed))
        return KyrOmpDetail::ErrorValue(out, "OutOfBound");
    x.Append(y);
    if (static_cast<size_t>(x.GetLengthInByte()) != length)
        return KyrOmpDetail::ErrorValue(out, "OutOfBound");
    out = KyrOmpAny(x);
    return out;
}

} // namespace

// The limit holds for the whole process. Passing 0 restores kDefaultTextLimit, and the return
// value is the limit just replaced, so a caller can put it back.
size_t KyrOmp::SetTextLimit(size_t bytes) noexcept
{
    return s_textLimit.exchange(bytes == 0 ? kDefaultTextLimit : bytes, std::memory_order_relaxed);
}

// Entries are positional: add, subtract, negate, multiply, divide, modulo, and, not, or, exclusive
// or. Two swapped binary entries would still compile.
const KyrOmpArithmetic KyrOmp::IntegerArithmetic = {
    &Integer<Op::add>, &Integer<Op::sub>,  &IntegerNeg, &Integer<Op::mul>, &Integer<Op::div>,
    &Integer<Op::mod>, &Integer<Op::band>, &IntegerNot, &Integer<Op::bor>, &Integer<Op::bxor>};

// Only and, or and exclusive or differ from the integer table, so adding two booleans yields an
// integer.
const KyrOmpArithmetic KyrOmp::BooleanArithmetic = {
    &Integer<Op::add>, &Integer<Op::sub>,  &IntegerNeg, &Integer<Op::mul>, &Integer<Op::div>,
    &Integer<Op::mod>, &Boolean<Op::band>, &IntegerNot, &Boolean<Op::bor>, &Boolean<Op::bxor>};

const KyrOmpArithmetic KyrOmp::DoubleArithmetic = {
    &Double<Op::add>, &Double<Op::sub>, &DoubleNeg, &Double<Op::mul>, &Double<Op::div>,
    nullptr,          nullptr,          nullptr,    nullptr,          nullptr};

// Texts can only be added. An integer on the left of a text also gets here, once Mixed has coerced
// it to b's kind.
const KyrOmpArithmetic KyrOmp::TextArithmetic = {&TextAdd, nullptr, nullptr, nullptr, nullptr,
                                                 nullptr,  nullptr, nullptr, nullptr, nullptr};

KyrOmpAny& KyrOmpDetail::ErrorValue(KyrOmpAny& out, const char* name) noexcept
{
    out.NewException(KyrVltKeyString(name), 'E');
    return out;
}
