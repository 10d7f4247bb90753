// The operator tables: arithmetic per kind pair, the coercions between kinds,
// the double order, creation and registration.
#include "KyrOmpOperators.h"
#include "KyrOmpClass.h"
#include "KyrOmpEnv.h"
#include "KyrOmpFacetHolder.h"
#include "KyrOmpTestValues.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>

using namespace kyrtest;

namespace {

// One entry per operation slot of KyrOmpArithmetic; neg and bnot are the two unary ones. A new
// entry also needs a case in Apply, otherwise Apply reports InvalidOperation for it.
enum class Op { add, sub, neg, mul, div, mod, band, bnot, bor, bxor };

// What the machine does: the operation of a's table, "InvalidOperation" when
// the table has none.
std::string Apply(Op op, const KyrOmpAny& a, const KyrOmpAny& b = KyrOmpAny())
{
    // Only the left operand picks the table; the right one is sorted out inside the operation.
    // That is why 5+void gives 5 while void+1 is an InvalidOperation.
    const KyrOmpArithmetic* t = a.GetOperators()->m_arithmetic;
    if (t == nullptr) return "InvalidOperation";
    KyrOmpAny out;
    // The switch fills at most one of these two pointers, and which one is set later decides
    // whether b is passed on.
    KyrOmpBinaryOperator binary = nullptr;
    KyrOmpUnaryOperator unary = nullptr;
    switch (op) {
    case Op::add:
        binary = t->m_add;
        break;
    case Op::sub:
        binary = t->m_sub;
        break;
    case Op::neg:
        unary = t->m_neg;
        break;
    case Op::mul:
        binary = t->m_mul;
        break;
    case Op::div:
        binary = t->m_div;
        break;
    case Op::mod:
        binary = t->m_mod;
        break;
    case Op::band:
        binary = t->m_band;
        break;
    case Op::bnot:
        unary = t->m_bnot;
        break;
    case Op::bor:
        binary = t->m_bor;
        break;
    case Op::bxor:
        binary = t->m_bxor;
        break;
    }
    // A table may exist and still lack this one operation: doubles have arithmetic but no
    // remainder, so 1.5%1 ends here.
    if (binary == nullptr && unary == nullptr) return "InvalidOperation";
    if (binary != nullptr)
        binary(out, a, b);
    else
        unary(out, a);
    // Failures inside an operation are read from the result value itself, for example
    // error:DivisionByZero, so they need no separate path here.
    return Show(out);
}

// One row of the arithmetic table. Unary operations ignore b, and their rows pass a void value for
// it.
struct ArithmeticCase
{
    const char* what;
    Op op;
    KyrOmpAny a;
    KyrOmpAny b;
    const char* expected;
};

} // namespace

TEST(OmpArithmetic, ResultKindAndValueByKindPair)
{
    // Worked values: 12 is 1100 and 10 is 1010 in binary, so and gives 1000 (8), or gives 1110
    // (14) and xor gives 0110 (6). INT_MAX*2 is 4294967294, which wraps to -2 in 32 bits. With
    // text on the right, an int is joined to it as text (1+"a" gives "1a"), but a double reads the
    // text as a number (1.5+"2.5" gives 4). Show writes whole doubles with a bare trailing point,
    // as in 5.
    const ArithmeticCase cases[] = {
        // integers: truncating division, remainder with the dividend's sign
        {"7/2", Op::div, 7, 2, "int:3"},
        {"-7/2", Op::div, -7, 2, "int:-3"},
        {"-7%2", Op::mod, -7, 2, "int:-1"},
        {"7%-2", Op::mod, 7, -2, "int:1"},
        {"band", Op::band, 12, 10, "int:8"},
        {"bor", Op::bor, 12, 10, "int:14"},
        {"bxor", Op::bxor, 12, 10, "int:6"},
        {"neg", Op::neg, 5, KyrOmpAny(), "int:-5"},
        {"bnot", Op::bnot, 0, KyrOmpAny(), "int:-1"},
        // 32-bit wrapping, never undefined
        {"max+1", Op::add, INT_MAX, 1, "int:-2147483648"},
        {"min-1", Op::sub, INT_MIN, 1, "int:2147483647"},
        {"max*2", Op::mul, INT_MAX, 2, "int:-2"},
        {"-min", Op::neg, INT_MIN, KyrOmpAny(), "int:-2147483648"},
        {"min%-1", Op::mod, INT_MIN, -1, "int:0"},
        // division by zero (void counts as 0) and the one overflowing quotient
        {"1/0", Op::div, 1, 0, "error:DivisionByZero"},
        {"1%0", Op::mod, 1, 0, "error:DivisionByZero"},
        {"1/void", Op::div, 1, KyrOmpAny(), "error:DivisionByZero"},
        {"min/-1", Op::div, INT_MIN, -1, "error:ArithmeticOverflow"},
        // void is 0
        {"5+void", Op::add, 5, KyrOmpAny(), "int:5"},
        {"5*void", Op::mul, 5, KyrOmpAny(), "int:0"},
        {"5|void", Op::bor, 5, KyrOmpAny(), "int:5"},
        // octets and booleans on the right are integers; octets compute as int
        {"int+octet", Op::add, 250, Octet(10), "int:260"},
        {"octet+octet", Op::add, Octet(200), Octet(100), "int:300"},
        {"int+true", Op::add, 1, Bool(true), "int:2"},
        // mixed: the right operand's kind decides
        {"7/2.0", Op::div, 7, 2.0, "double:3.5"},
        {"1+2.5", Op::add, 1, 2.5, "double:3.5"},
        {"1+\"a\"", Op::add, 1, Str("a"), "string:\"1a\""},
        {"3+\"ab\"", Op::add, 3, Str("ab"), "string:\"3ab\""},
        {"1-\"a\"", Op::sub, 1, Str("a"), "error:TypeMismatchError"},
        {"1%2.0", Op::mod, 1, 2.0, "error:TypeMismatchError"},
        {"1+[1,2]", Op::add, 1, Typed({1, 2}), "error:TypeMismatchError"},
        {"1+map", Op::add, 1, KyrOmpAny(KyrVltAny::CreateMap()), "error:TypeMismatchError"},
        // booleans: integers, except the three logical operations
        {"true+true", Op::add, Bool(true), Bool(true), "int:2"},
        {"~true", Op::bnot, Bool(true), KyrOmpAny(), "int:-2"},
        {"true^true", Op::bxor, Bool(true), Bool(true), "boolean:false"},
        {"true|false", Op::bor, Bool(true), Bool(false), "boolean:true"},
        {"true&5", Op::band, Bool(true), 5, "boolean:false"},
        {"true+1.5", Op::add, Bool(true), 1.5, "error:TypeMismatchError"},
        // doubles
        {"1.0/0", Op::div, 1.0, 0, "double:inf"},
        {"2.5*2", Op::mul, 2.5, 2, "double:5."},
        {"2.5-true", Op::sub, 2.5, Bool(true), "double:1.5"},
        {"2.5+void", Op::add, 2.5, KyrOmpAny(), "double:2.5"},
        {"-2.5", Op::neg, 2.5, KyrOmpAny(), "double:-2.5"},
        {"1.5+\"2.5\"", Op::add, 1.5, Str("2.5"), "double:4."},
        {"1.5+[1,2]", Op::add, 1.5, Typed({1, 2}), "error:TypeMismatchError"},
        {"1.5%1", Op::mod, 1.5, 1, "InvalidOperation"},
        // texts: only concatenation, of texts
        {"ab+cd", Op::add, Str("ab"), Str("cd"), "string:\"abcd\""},
        {"ab+3", Op::add, Str("ab"), 3, "string:\"ab\""},
        {"ab+`id`", Op::add, Str("ab"), Ident("id"), "string:\"abid\""},
        {"ab-a", Op::sub, Str("ab"), Str("a"), "InvalidOperation"},
        // kinds without arithmetic
        {"void+1", Op::add, KyrOmpAny(), 1, "InvalidOperation"},
        {"map+1", Op::add, KyrOmpAny(KyrVltAny::CreateMap()), 1, "InvalidOperation"},
    };
    for (const ArithmeticCase& c : cases)
        EXPECT_EQ(Apply(c.op, c.a, c.b), c.expected) << c.what;
}

TEST(OmpArithmetic, TextAdditionPastTheLimitIsAnError)
{
    // SetTextLimit returns the limit it replaces, which is kept here for restoring. With a limit
    // of 5, "ab"+"cde" just fits at five bytes and "ab"+"cdef" is refused at six.
    const size_t previous = KyrOmp::SetTextLimit(5);
    EXPECT_EQ(Apply(Op::add, Str("ab"), Str("cde")), "string:\"abcde\"");
    EXPECT_EQ(Apply(Op::add, Str("ab"), Str("cdef")), "error:OutOfBound");
    EXPECT_EQ(Apply(Op::add, Str("abcde"), Str("\xC3\xA9")), "error:OutOfBound"); // bytes, not characters
    // Zero is not a limit of no bytes but selects the default: the next call gets
    // kDefaultTextLimit back as the value it replaces.
    EXPECT_EQ(KyrOmp::SetTextLimit(0), 5u);
    // The default is the platform's bound, so nothing shorter is refused.
    EXPECT_EQ(KyrOmp::SetTextLimit(previous), KyrOmp::kDefaultTextLimit);
    // The same six bytes that were refused above now pass, which shows that the limit is no longer
    // 5.
    EXPECT_EQ(Apply(Op::add, Str("ab"), Str("cdef")), "string:\"abcdef\"");
}

TEST(OmpArithmetic, ResultDropsWhatOutHeld)
{
    KyrOmpAny out(KyrVltAny(7));
    // Gives out an extended kind on top of its int. If the addition wrote only the number, the
    // result would still be marked as a short, so the whole descriptor is checked and not just the
    // value.
    out.SetExtendedKind(vlt_short);
    KyrOmp::IntegerArithmetic.m_add(out, KyrOmpAny(1), KyrOmpAny(2));
    EXPECT_EQ(out.Descriptor(), KyrOmpAny::kIntDescriptor);
    EXPECT_EQ(out.GetInteger(), 3);
}

namespace {

// One row of the conversion matrix. The expected text describes the output value, which is
// compared after failures as well.
struct CoerceCase
{
    KyrOmpAny value;
    KyrVltKind to;
    HRESULT hr;
    const char* expected;
};

} // namespace

TEST(OmpCoerce, MatrixOfThePlainKinds)
{
    // Numbers convert to octet in two ways. An int must fit, so 300 fails and stays int:300. A
    // double or a text goes through int and keeps the low byte: 258.7 becomes 258, then 258-256=2,
    // and -1.0 becomes 255. Conversions to int saturate, so 1e20 gives 2147483647, and NaN gives
    // 0. Most failing rows leave a copy of the source in the output, but infinity to string leaves
    // an empty string.
    const CoerceCase cases[] = {
        {7, vlt_int, S_OK, "int:7"},
        {7, vlt_double, S_OK, "double:7."},
        {255, vlt_octet, S_OK, "octet:255"},
        {300, vlt_octet, E_FAIL, "int:300"},
        {-1, vlt_octet, E_FAIL, "int:-1"},
        {0, vlt_boolean, S_OK, "boolean:false"},
        {-3, vlt_boolean, S_OK, "boolean:true"},
        {-42, vlt_string, S_OK, "string:\"-42\""},
        {7, vlt_identifier, E_FAIL, "int:7"},
        {7, vlt_int64, E_FAIL, "int:7"},
        {Octet(200), vlt_int, S_OK, "int:200"},
        {Octet(200), vlt_double, S_OK, "double:200."},
        {Octet(0), vlt_boolean, S_OK, "boolean:false"},
        {Octet(9), vlt_string, S_OK, "string:\"9\""},
        {Bool(true), vlt_int, S_OK, "int:1"},
        {Bool(true), vlt_octet, S_OK, "octet:1"},
        {Bool(true), vlt_double, E_FAIL, "boolean:true"},
        {Bool(false), vlt_string, S_OK, "string:\"false\""},
        {2.9, vlt_int, S_OK, "int:2"},
        {-2.9, vlt_int, S_OK, "int:-2"},
        {1e20, vlt_int, S_OK, "int:2147483647"},
        {-1e20, vlt_int, S_OK, "int:-2147483648"},
        {std::nan(""), vlt_int, S_OK, "int:0"},
        {258.7, vlt_octet, S_OK, "octet:2"},
        {-1.0, vlt_octet, S_OK, "octet:255"},
        {std::nan(""), vlt_octet, S_OK, "octet:0"},
        {0.0, vlt_boolean, S_OK, "boolean:false"},
        {0.5, vlt_boolean, S_OK, "boolean:true"},
        {2.5, vlt_string, S_OK, "string:\"2.5\""},
        {std::numeric_limits<double>::infinity(), vlt_string, E_FAIL, "string:\"\""},
        {2.5, vlt_uuid, E_FAIL, "double:2.5"},
        // texts: atoi (blanks, sign, digits, saturation), IsNull for truth
        {Str("12ab"), vlt_int, S_OK, "int:12"},
        {Str("  +7"), vlt_int, S_OK, "int:7"},
        {Str(" -8x"), vlt_int, S_OK, "int:-8"},
        {Str("ab"), vlt_int, S_OK, "int:0"},
        {Str("99999999999"), vlt_int, S_OK, "int:2147483647"},
        {Str("-99999999999"), vlt_int, S_OK, "int:-2147483648"},
        {Str("-2147483648"), vlt_int, S_OK, "int:-2147483648"},
        {Str("258"), vlt_octet, S_OK, "octet:2"},
        {Str("2.5"), vlt_double, S_OK, "double:2.5"},
        {Str("abc"), vlt_double, S_OK, "double:0."},
        {Str("false"), vlt_boolean, S_OK, "boolean:true"},
        {Str(""), vlt_boolean, S_OK, "boolean:false"},
        {Str("x"), vlt_identifier, S_OK, "identifier:x"},
        {Ident("x"), vlt_string, S_OK, "string:\"x\""},
        {Ident("x"), vlt_identifier, S_OK, "identifier:x"},
        {Str("x"), vlt_map, E_FAIL, "string:\"x\""},
    };
    for (const CoerceCase& c : cases) {
        // A fresh output for each row, so that nothing left over from an earlier conversion can
        // satisfy the comparison.
        KyrOmpAny out;
        const std::string before = Show(c.value);
        EXPECT_EQ(c.value.Coerce(c.to, out), c.hr) << before << " to " << c.to;
        EXPECT_EQ(Show(out), c.expected) << before << " to " << c.to;
    }
}

TEST(OmpCoerce, ObjectKinds)
{
    KyrOmpAny error;
    // An exception converts to text and to an identifier through its name, and counts as true, but
    // it has no integer form.
    error.NewException(KyrVltKeyString("Oops"), 'E');
    EXPECT_EQ(Show(error.Coerce(vlt_string)), "string:\"Oops\"");
    EXPECT_EQ(Show(error.Coerce(vlt_identifier)), "identifier:Oops");
    EXPECT_TRUE(error.IsTrue());
    KyrOmpAny out;
    EXPECT_EQ(error.Coerce(vlt_int, out), E_FAIL);

    const KyrOmpAny map(KyrVltAny::CreateMap());
    // A newly created map is already true. Truth depends on whether there is a map object, not on
    // its entries, as the null pointer stored with kind vlt_map shows below.
    EXPECT_TRUE(map.IsTrue());
    EXPECT_EQ(map.Coerce(vlt_map, out), S_OK);
    EXPECT_EQ(map.Coerce(vlt_string, out), E_FAIL);
    KyrOmpAny emptyMap;
    emptyMap.SetIUnknown(nullptr, vlt_map);
    EXPECT_FALSE(emptyMap.IsTrue());

    const KyrOmpAny binary = KyrOmpAny::CreateBinary("0a0b", 4);
    EXPECT_TRUE(binary.IsTrue());
    // Converting a binary value to its own kind succeeds, while text is refused: the bytes have no
    // implicit string form.
    EXPECT_EQ(binary.Coerce(vlt_binary, out), S_OK);
    EXPECT_EQ(binary.Coerce(vlt_string, out), E_FAIL);

    // A type object is named by its type's name.
    KyrOmp_class* type = KyrOmpEnv::env().basic_kind(vlt_double);
    const KyrOmpAny cls(type, vlt_class);
    EXPECT_EQ(Show(cls.Coerce(vlt_string)), "string:\"double\"");
    EXPECT_TRUE(cls.IsTrue());

    // Kinds without a coerce operator: Coerce fails, IsTrue is false.
    EXPECT_EQ(KyrOmpAny().Coerce(vlt_boolean, out), E_FAIL);
    EXPECT_FALSE(KyrOmpAny(KyrVltAny(5ll)).IsTrue());
}

TEST(OmpCoerce, TruthOfPlainValues)
{
    EXPECT_TRUE(KyrOmpAny(1).IsTrue());
    EXPECT_FALSE(KyrOmpAny(0).IsTrue());
    // Truth of a double is a test against zero, not a conversion to int, which would cut -0.5 to 0
    // and make it false. NaN is true because it does not equal zero.
    EXPECT_TRUE(KyrOmpAny(-0.5).IsTrue());
    EXPECT_FALSE(KyrOmpAny(0.0).IsTrue());
    EXPECT_TRUE(KyrOmpAny(std::nan("")).IsTrue());
    EXPECT_TRUE(Bool(true).IsTrue());
    EXPECT_FALSE(Bool(false).IsTrue());
    // Text is true when it is not empty. Its content is not read as a number, so "0" is true.
    EXPECT_TRUE(Str("0").IsTrue());
    EXPECT_FALSE(Str("").IsTrue());
    EXPECT_FALSE(KyrOmpAny().IsTrue());
    // An extended kind picks another table: a short has none.
    EXPECT_FALSE(KyrOmpAny(WithExtended(KyrVltAny(1), vlt_short)).IsTrue());
    // A true boolean of a kind without coercion stays true.
    EXPECT_TRUE(KyrOmpAny(WithExtended(KyrVltAny::CreateBoolean(1), vlt_short)).IsTrue());
}

TEST(OmpCompare, DoubleToleranceIsRelativeToTheRightOperand)
{
    // The tolerance scales with b, so swapping the operands can change the answer: 1e-10 against
    // 0.0 is equal, yet 0.0 against 1e-10 is less. Near 1.0 a difference of 1e-10 is ignored, and
    // so is 1e-8 at -2.0. NaN gives -1 on either side, so callers can't rely on a consistent order
    // once NaN is involved.
    struct
    {
        double a, b;
        int expected;
    } cases[] = {
        {1.0, 1.0, 0},           {1.0, 1.0000000001, 0},  {1.0, 1.1, -1},         {1.1, 1.0, 1},
        {1e-10, 0.0, 0},         {1e-8, 0.0, 1},          {-1e-8, 0.0, -1},       {0.0, 1e-10, -1},
        {std::nan(""), 1.0, -1}, {1.0, std::nan(""), -1}, {-2.0, -2.00000001, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KyrOmp::CompareDouble(KyrOmpAny(c.a), KyrOmpAny(c.b)), c.expected) << c.a << " vs " << c.b;
        // The general comparison must agree with the direct one in each row, including the
        // tolerance and the NaN results.
        EXPECT_EQ(KyrOmpAny(c.a).NaturalOpCmp(KyrOmpAny(c.b)), c.expected) << c.a << " vs " << c.b;
    }
}

TEST(OmpOperators, CreateAndCoerceToTypeConvertToTheTablesKind)
{
    KyrOmpEnv& env = KyrOmpEnv::env();
    // Every row passes this same int type, so the results show that the table and not the type
    // argument picks the target kind: the double table still turns 3 into double:3.
    const KyrOmpAny type(env.basic_kind(vlt_int), vlt_class);
    struct
    {
        KyrVltKind table;
        KyrOmpAny value;
        HRESULT hr;
        const char* expected;
    } cases[] = {
        {vlt_int, Str("12"), S_OK, "int:12"},        {vlt_double, 3, S_OK, "double:3."},
        {vlt_octet, 200, S_OK, "octet:200"},         {vlt_octet, Str("300"), E_FAIL, "void:null"},
        {vlt_octet, 2.5, S_OK, "octet:2"},           {vlt_boolean, 0, S_OK, "boolean:false"},
        {vlt_string, 2.5, S_OK, "string:\"2.5\""},   {vlt_identifier, 4, S_OK, "string:\"4\""},
        {vlt_int, KyrOmpAny(), E_FAIL, "void:null"},
    };
    for (const auto& c : cases) {
        const KyrOmpOperators* ops = env.GetOperators(c.table);
        ASSERT_NE(ops->m_coerceToType, nullptr);
        KyrOmpAny out;
        EXPECT_EQ(ops->m_coerceToType(c.value, type, out), c.hr) << Show(c.value);
        // The expected text is checked only after success; in the failing rows it is just a
        // placeholder for the reader.
        if (SUCCEEDED(c.hr)) {
            EXPECT_EQ(Show(out), c.expected) << Show(c.value);
        }
        // m_create gets a copy of its own, because a create operator may empty the value it is
        // given, as the map and instance tables do in the next test.
        KyrOmpAny extra(c.value), object;
        EXPECT_EQ(ops->m_create(extra, type, object), c.hr) << Show(c.value);
        if (SUCCEEDED(c.hr)) {
            EXPECT_EQ(Show(object), c.expected) << Show(c.value);
        }
    }
}

TEST(OmpOperators, MapAndInstanceCreation)
{
    KyrOmpEnv& env = KyrOmpEnv::env();
    // The value 5 is there to be consumed: successful creation must leave extra void. The first
    // call passes 1 as the type and fails, since that is not a type object.
    KyrOmpAny extra(5), object;
    // A map needs a type.
    EXPECT_EQ(env.GetOperators(vlt_map)->m_create(extra, KyrOmpAny(1), object), E_FAIL);
    const KyrOmpAny setType(env.Set(), vlt_class);
    ASSERT_EQ(env.GetOperators(vlt_map)->m_create(extra, setType, object), S_OK);
    EXPECT_TRUE(extra.IsVoid());
    EXPECT_EQ(object.ExtendedKindField(), vlt_map);
    EXPECT_EQ(object.GetOmpType(), env.Set());

    // An instance keeps its class.
    KyrOmp_class* cls = KyrOmp_class::Create(KyrVltKeyString("Point"));
    ASSERT_NE(cls, nullptr);
    KyrOmpAny clsValue;
    // Hands the reference from Create over to clsValue without adding one. The raw cls pointer
    // stays usable below only because clsValue lives until the end of the test.
    KyrOmpAny::BoxingSteal(cls, vlt_class, clsValue);
    KyrOmpAny instance;
    // Filled again because the map creation emptied it; otherwise the void check after the next
    // creation would prove nothing.
    extra = KyrOmpAny(5);
    ASSERT_EQ(env.GetOperators(vlt_instance)->m_create(extra, clsValue, instance), S_OK);
    EXPECT_TRUE(extra.IsVoid());
    EXPECT_EQ(instance.ExtendedKindField(), vlt_instance);
    EXPECT_EQ(instance.GetOmpType(), cls);
    // One reference belongs to clsValue and one to the instance. Unsetting the instance must give
    // back exactly its own, which brings the count from 2 to 1.
    EXPECT_EQ(cls->GetRefCount(), 2u);
    instance.Unset();
    EXPECT_EQ(cls->GetRefCount(), 1u);
}

namespace {

// The register entry is a plain function pointer with no room for test state, so the callback
// reports through these two globals.
int g_registered = 0;
KyrVltKind g_registeredKind = vlt_void;

void CountRegistration(KyrOmpEnv&, KyrVltKind kind, KyrOmpOperators& table)
{
    ++g_registered;
    g_registeredKind = kind;
    EXPECT_NE(table.m_attributes, nullptr);
}

// Answers -1 even for equal values, which the built-in order never does for 5 against 5, so a
// result of -1 there can only come from this function.
int AlwaysLess(const KyrOmpAny&, const KyrOmpAny&)
{
    return -1;
}

} // namespace

TEST(OmpOperators, RegisterStoresACopyAndCallsTheRegisterEntry)
{
    KyrOmpEnv& env = KyrOmpEnv::env();
    const KyrOmpOperators saved = *env.GetOperators(vlt_component);
    // Static because the table holds just a pointer to it, and the stored copy of the table keeps
    // that pointer after the call. The entries not named here are null.
    static const KyrOmpAttributeOperations attributes = {.m_register = &CountRegistration};
    KyrOmpOperators table;
    table.m_attributes = &attributes;
    table.m_compare = &AlwaysLess;
    ASSERT_EQ(env.RegisterOperators(vlt_component, table), S_OK);
    // Changes the caller's table after registration. The lookup below must still find AlwaysLess,
    // which shows that the environment holds its own copy.
    table.m_compare = nullptr;
    EXPECT_EQ(env.GetOperators(vlt_component)->m_compare, &AlwaysLess);
    EXPECT_EQ(g_registered, 1);
    EXPECT_EQ(g_registeredKind, vlt_component);
    // vlt_LASTKIND is one past the last kind that can be registered, and -1 lies below the first,
    // so the two calls check both ends of the range.
    EXPECT_EQ(env.RegisterOperators(vlt_LASTKIND, table), E_INVALIDARG);
    EXPECT_EQ(env.RegisterOperators(static_cast<KyrVltKind>(-1), table), E_INVALIDARG);
    // Kinds outside the table read the empty table.
    EXPECT_EQ(env.GetOperators(static_cast<KyrVltKind>(500))->m_coerce, nullptr);
    env.RegisterOperators(vlt_component, saved);
}

TEST(OmpOperators, FastPathsGiveWayToARegisteredTable)
{
    KyrOmpEnv& env = KyrOmpEnv::env();
    const KyrOmpOperators saved = *env.GetOperators(vlt_int);
    // Starts from the current int table and replaces only the comparison, so the other int
    // operators keep working while it is registered.
    KyrOmpOperators table = saved;
    table.m_compare = &AlwaysLess;
    env.RegisterOperators(vlt_int, table);
    // Two equal ints would compare as 0 on the built-in path, so -1 proves that the registered
    // comparison was used. Once the saved table is back, the same pair must give 0 again.
    EXPECT_EQ(KyrOmpAny(5).NaturalOpCmp(KyrOmpAny(5)), -1);
    env.RegisterOperators(vlt_int, saved);
    EXPECT_EQ(KyrOmpAny(5).NaturalOpCmp(KyrOmpAny(5)), 0);
}
