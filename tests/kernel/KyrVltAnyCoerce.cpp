// Kind coercion of variant values (the kinds table, the lossless numeric
// steps, lists and one-item any lists, nesting) and copying values out to
// arrays and raw buffers.
#include "KyrVltAnyConvert.h"

#include "KyrAnyBuilders.h"
#include "KyrTestSupport.h"
#include "KyrVltAny.h"
#include "KyrVltArray.h"
#include "KyrVltKeyString.h"
#include "KyrVltLogHook.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

namespace {

using kyrtest::AnyList;
using kyrtest::Ident;
using kyrtest::Nested;
using kyrtest::Typed;
using kyrtest::Uuid;
using kyrtest::WithExtended;

// --- building and reading values ---------------------------------------------

KyrVltAny Pointer(const void* p)
{
    KyrVltAny v;
    v.SetPointer(p);
    return v;
}

KyrVltAny Octet(unsigned char v)
{
    // The argument type selects the octet constructor; a plain literal such as KyrVltAny(1) would
    // make an int.
    return KyrVltAny(v);
}

std::string Describe(const KyrVltAny& v)
{
    // Gives the kind as a number, then the list size or "single". The extended kind is added only
    // when one is set, as it is what often tells two otherwise equal values apart.
    std::string s =
        std::to_string(v.Kind()) + (v.IsList() ? " list of " + std::to_string(v.Size()) : " single");
    if (v.ExtendedKindField() != vlt_void) s += " ext " + std::to_string(v.ExtendedKindField());
    return s;
}

// The number a value of a numeric kind holds.
double NumberOf(const KyrVltAny& v)
{
    // Double and int64 need their own conversions, because GetInteger gives 0 for them. It serves
    // int, octet and boolean. A kind that is not a number would also read as 0, so callers pass
    // numeric values.
    switch (v.Kind()) {
    case vlt_double:
        return static_cast<double>(v);
    case vlt_int64:
        return static_cast<double>(static_cast<long long>(v));
    default:
        return v.GetInteger();
    }
}

bool Same(const KyrVltAny& a, const KyrVltAny& b)
{
    // Compare takes no account of the extended kind, so the descriptors are compared too. They
    // cover the kind, the list bit and the extended kind.
    return a.Descriptor() == b.Descriptor() && KyrVltAny::Compare(a, b) == 0;
}

// --- recorded conditions -------------------------------------------------------

// Conditions are recorded as they start on the log text stream.
using LogCapture = kyrtest::LogerrRecorder;

// Expected when unwrapping a one-item list changes the number of items; the coercion itself still
// succeeds.
const char kCoercionIssue[] = "W|VLT-ANY_2|Precondition failed : Coercition issue";
// Expected when the coerced items do not match the size of the value being copied out; the copy is
// then refused.
const char kCopyOutIssue[] = "W|VLT-ANY_3|Precondition failed : CopyToCArray, coercition issue";

} // namespace

// --- the kinds table ---------------------------------------------------------

// The target kinds of the tables below, in the order of their expectation texts.
const KyrVltKind kTargets[] = {vlt_int,  vlt_double,     vlt_octet,    vlt_boolean, vlt_string,
                               vlt_any,  vlt_void,       vlt_IUnknown, vlt_pointer, vlt_int64,
                               vlt_uuid, vlt_identifier, vlt_short};

// A source value and, per target, '=' already of the kind (S_FALSE), 'k'
// converted (S_OK), 'x' no conversion (VLT_E_VALUE_KIND).
struct CoerceRow
{
    const char* name;
    KyrVltAny value;
    // One character per entry of kTargets, at the same position, thirteen in all. A new target
    // needs a new character in each row.
    const char* expected;
};

// Coerces every row to every target; '=' and 'x' must leave the value as it
// was, and converted must check a successful result.
template <class Converted> void CheckCoerceTable(std::initializer_list<CoerceRow> rows, Converted converted)
{
    // Collects fatal conditions for the whole table; a refused conversion is an ordinary result
    // and must not raise one.
    kyrtest::RecordingHandlers handlers;
    for (const CoerceRow& row : rows) {
        for (size_t t = 0; t < std::size(kTargets); ++t) {
            const KyrVltKind target = kTargets[t];
            // A fresh copy for each target, so one conversion does not feed the next and row.value
            // stays available as the original.
            KyrVltAny v = row.value;
            const HRESULT hr = v.Coerce(target);
            const std::string where = std::string(row.name) + " to kind " + std::to_string(target);
            switch (row.expected[t]) {
            case '=':
                EXPECT_EQ(hr, S_FALSE) << where;
                EXPECT_TRUE(Same(v, row.value)) << where;
                break;
            case 'x':
                EXPECT_EQ(hr, VLT_E_VALUE_KIND) << where;
                EXPECT_TRUE(Same(v, row.value)) << where;
                break;
            default:
                // The callback reads the converted value, which makes sense only after a success,
                // so a failure here ends the table.
                ASSERT_EQ(hr, S_OK) << where;
                converted(v, row, target, where);
            }
        }
    }
    EXPECT_TRUE(handlers.fatal().empty());
}

// Every source holds the number 1 where it is a number.
TEST(KyrVltAnyCoerce, SingleValuesAcrossKinds)
{
    // Serves only as an address for the pointer row; its content is not used.
    int object = 0;
    // For int, "=kkkxxxxxkxxx" reads: already int, converts to double, octet and boolean, not to
    // the next five, converts to int64, not to the last three. The time row has '=' for int64 and
    // keeps its tag. The text "1" is not parsed into a number. No row reaches short, not even the
    // one tagged short, because it is an extended kind and not a kind of storage.
    CheckCoerceTable(
        {
            {"int", KyrVltAny(1), "=kkkxxxxxkxxx"},
            {"double", KyrVltAny(1.0), "k=kkxxxxxkxxx"},
            {"octet", Octet(1), "kk=kxxxxxkxxx"},
            {"boolean", KyrVltAny::CreateBoolean(1), "kkk=xxxxxkxxx"},
            {"int64", KyrVltAny(1LL), "kkkkxxxxx=xxx"},
            {"time", KyrVltAny::CreateTime(1LL), "kkkkxxxxx=xxx"},
            {"short", WithExtended(KyrVltAny(1), vlt_short), "=kkkxxxxxkxxx"},
            {"string", KyrVltAny("1"), "xxxx=xxxxxxxx"},
            {"identifier", Ident("a"), "xxxxxxxxxxx=x"},
            {"IUnknown", KyrVltAny(static_cast<const IUnknown*>(nullptr)), "xxxxxxx=xxxxx"},
            {"pointer", Pointer(&object), "xxxxxxxx=xxxx"},
            {"uuid", Uuid(1), "xxxxxxxxxx=xx"},
        },
        [](const KyrVltAny& v, const CoerceRow&, KyrVltKind target, const std::string& where) {
            EXPECT_TRUE(v.CheckType(target)) << where << ": " << Describe(v);
            // A converted value is a plain one: the tag of the time and short rows must not
            // survive.
            EXPECT_EQ(v.ExtendedKindField(), vlt_void) << where;
            EXPECT_EQ(NumberOf(v), 1.0) << where;
        });
}

// Void and lists: 'k' gives a list of the target kind with the source's size.
TEST(KyrVltAnyCoerce, VoidAndListsAcrossKinds)
{
    // Void becomes an empty list of the target kind, and an empty list can change to any kind that
    // has lists, since no item stands in the way. With items, the rules for single values apply to
    // each. Short is refused in every row, void in all but the void row.
    CheckCoerceTable(
        {
            {"void", KyrVltAny(), "kkkkkk=kkkkkx"},
            {"empty int list", KyrVltAny::CreateList(vlt_int), "=kkkkkxkkkkkx"},
            {"int list", Typed({KyrVltAny(0), KyrVltAny(1)}), "=kkkxxxxxkxxx"},
            {"int64 list", Typed({KyrVltAny(0LL), KyrVltAny(1LL)}), "kkkkxxxxx=xxx"},
            {"any list", AnyList({KyrVltAny(0), KyrVltAny(1.0)}), "kkkkx=xxxkxxx"},
            {"string list", Typed({KyrVltAny("a"), KyrVltAny("b")}), "xxxx=xxxxxxxx"},
            {"uuid list", Typed({Uuid(1), Uuid(2)}), "xxxxxxxxxx=xx"},
        },
        [](const KyrVltAny& v, const CoerceRow& row, KyrVltKind target, const std::string& where) {
            EXPECT_TRUE(v.IsList() && v.Kind() == target) << where << ": " << Describe(v);
            EXPECT_EQ(v.Size(), row.value.Size()) << where;
            // The numeric lists hold 0 and 1, which fit all numeric targets including boolean, so
            // item i must read as i - 1. The empty lists skip the loop.
            for (int i = 1; i <= v.Size(); ++i)
                EXPECT_EQ(NumberOf(v.Get(i)), i - 1) << where << " item " << i;
        });
}

// --- the numeric steps ---------------------------------------------------------

TEST(KyrVltAnyCoerce, NumericStepsConvertOnlyWithoutLoss)
{
    // The first double above the int64 range, so it must be refused, while its negative is exactly
    // INT64_MIN and converts.
    const double two63 = 9223372036854775808.0;
    // A double holds every whole number up to 2^53. The next one, 2^53 + 1, has no double of its
    // own and would be rounded, which counts as a loss.
    const long long two53 = 1LL << 53;
    struct Case
    {
        const char* name;
        KyrVltAny from;
        KyrVltKind to;
        // E_FAIL means that the kinds have a conversion but this number would not survive it;
        // VLT_E_VALUE_KIND would mean that there is no conversion. INT64_MAX fails towards double
        // because it would round up to 2^63, while INT64_MIN is a power of two and exact. For
        // boolean, 0, 1 and 255 are accepted, and 2 and 254 are refused.
        HRESULT hr;
        KyrVltAny expected; // when converted
    } cases[] = {
        {"int 3 to double", KyrVltAny(3), vlt_double, S_OK, KyrVltAny(3.0)},
        {"double 2.5 to int", KyrVltAny(2.5), vlt_int, E_FAIL, {}},
        {"double -2.5 to int64", KyrVltAny(-2.5), vlt_int64, E_FAIL, {}},
        {"double 1.0 to boolean", KyrVltAny(1.0), vlt_boolean, S_OK, KyrVltAny::CreateBoolean(1)},
        {"double 2.0 to boolean", KyrVltAny(2.0), vlt_boolean, E_FAIL, {}},
        {"double 255.0 to boolean", KyrVltAny(255.0), vlt_boolean, S_OK, KyrVltAny::CreateBoolean(1)},
        {"double -0.0 to int64", KyrVltAny(-0.0), vlt_int64, S_OK, KyrVltAny(0LL)},
        {"double NaN to int", KyrVltAny(std::nan("")), vlt_int, E_FAIL, {}},
        {"double inf to int64", KyrVltAny(HUGE_VAL), vlt_int64, E_FAIL, {}},
        {"double 2^63 to int64", KyrVltAny(two63), vlt_int64, E_FAIL, {}},
        {"double -2^63 to int64", KyrVltAny(-two63), vlt_int64, S_OK, KyrVltAny(INT64_MIN)},
        {"double 1e300 to int64", KyrVltAny(1e300), vlt_int64, E_FAIL, {}},
        {"double 2^31 to int", KyrVltAny(2147483648.0), vlt_int, E_FAIL, {}},
        {"int64 2^53 to double", KyrVltAny(two53), vlt_double, S_OK, KyrVltAny(9007199254740992.0)},
        {"int64 2^53+1 to double", KyrVltAny(two53 + 1), vlt_double, E_FAIL, {}},
        {"int64 max to double", KyrVltAny(INT64_MAX), vlt_double, E_FAIL, {}},
        {"int64 min to double", KyrVltAny(INT64_MIN), vlt_double, S_OK, KyrVltAny(-two63)},
        {"int64 2^31 to int", KyrVltAny(2147483648LL), vlt_int, E_FAIL, {}},
        {"int64 -2^31 to int", KyrVltAny(-2147483648LL), vlt_int, S_OK, KyrVltAny(INT32_MIN)},
        {"int 300 to octet", KyrVltAny(300), vlt_octet, E_FAIL, {}},
        {"int -1 to octet", KyrVltAny(-1), vlt_octet, E_FAIL, {}},
        {"int 255 to octet", KyrVltAny(255), vlt_octet, S_OK, Octet(255)},
        {"int -7 to double", KyrVltAny(-7), vlt_double, S_OK, KyrVltAny(-7.0)},
        {"octet 255 to boolean", Octet(255), vlt_boolean, S_OK, KyrVltAny::CreateBoolean(1)},
        {"octet 254 to boolean", Octet(254), vlt_boolean, E_FAIL, {}},
        {"octet 0 to boolean", Octet(0), vlt_boolean, S_OK, KyrVltAny::CreateBoolean(0)},
        {"octet 200 to int64", Octet(200), vlt_int64, S_OK, KyrVltAny(200LL)},
        {"boolean to double", KyrVltAny::CreateBoolean(1), vlt_double, S_OK, KyrVltAny(1.0)},
        {"time to double", KyrVltAny::CreateTime(86400LL), vlt_double, S_OK, KyrVltAny(86400.0)},
        {"ushort to int64", WithExtended(KyrVltAny(7), vlt_ushort), vlt_int64, S_OK, KyrVltAny(7LL)},
    };
    for (const Case& c : cases) {
        KyrVltAny v = c.from;
        EXPECT_EQ(v.Coerce(c.to), c.hr) << c.name;
        if (c.hr == S_OK) {
            // Written as a plain value of the target kind.
            EXPECT_EQ(v.Descriptor(), c.expected.Descriptor()) << c.name << ": " << Describe(v);
            EXPECT_EQ(KyrVltAny::Compare(v, c.expected), 0) << c.name;
        } else {
            EXPECT_EQ(v.Descriptor(), c.from.Descriptor()) << c.name;
            // Compares the sixteen bytes, so the payload must be untouched as well. This also
            // works for the NaN row, where a comparison of numbers would find the value unequal to
            // itself.
            EXPECT_EQ(std::memcmp(&v, &c.from, sizeof v), 0) << c.name << ": the value changed";
        }
    }
    // Negative zero equals zero, so losing its sign is not treated as a loss.
    KyrVltAny negativeZero(-0.0);
    ASSERT_EQ(negativeZero.Coerce(vlt_int), S_OK);
    EXPECT_EQ(static_cast<int>(negativeZero), 0);
}

// --- lists ---------------------------------------------------------------------

TEST(KyrVltAnyCoerce, ListsGoItemByItemAndFailWhole)
{
    KyrVltAny ints = Typed({KyrVltAny(1), KyrVltAny(2)});
    EXPECT_EQ(ints.Coerce(vlt_int), S_FALSE);

    KyrVltAny mixed = AnyList({KyrVltAny(1), KyrVltAny(2.5)});
    KyrVltAny toDouble = mixed;
    // The 1 is converted and the 2.5 is taken as it is. With all items of one kind, the result is
    // a typed list and no longer a vlt_any list.
    ASSERT_EQ(toDouble.Coerce(vlt_double), S_OK);
    EXPECT_TRUE(Same(toDouble, Typed({KyrVltAny(1.0), KyrVltAny(2.5)})));
    KyrVltAny toInt = mixed;
    // The first item would fit an int, the second would not. The list must not be left half
    // converted, so its bytes and its tuple are compared with the copy.
    EXPECT_EQ(toInt.Coerce(vlt_int), E_FAIL);
    EXPECT_EQ(std::memcmp(&toInt, &mixed, sizeof toInt), 0) << "a failed coercion changed the list";
    EXPECT_EQ(toInt._Tuple(), mixed._Tuple());

    // A typed list fails at its first lossy item and keeps its tuple.
    KyrVltAny wide = Typed({KyrVltAny(1), KyrVltAny(300)});
    // Kept to show that no new tuple was put in place: 1 fits an octet, 300 exceeds 255 and stops
    // the coercion.
    const KyrVltBaseTuple* tuple = wide._Tuple();
    EXPECT_EQ(wide.Coerce(vlt_octet), E_FAIL);
    EXPECT_EQ(wide._Tuple(), tuple);

    // A typed list has no way into a vlt_any list: its items have no rank.
    KyrVltAny typed = Typed({KyrVltAny(1), KyrVltAny(2)});
    EXPECT_EQ(typed.Coerce(vlt_any), VLT_E_VALUE_KIND);

    // Items that keep an extended kind of their own still make a list of the kind.
    KyrVltAny shorts =
        AnyList({WithExtended(KyrVltAny(1), vlt_short), WithExtended(KyrVltAny(2), vlt_short)});
    // Such an item is already an int, so its tag could be carried along. The result must still
    // equal a list built from plain ints.
    ASSERT_EQ(shorts.Coerce(vlt_int), S_OK);
    EXPECT_TRUE(shorts.IsList() && shorts.Kind() == vlt_int) << Describe(shorts);
    EXPECT_TRUE(Same(shorts, Typed({KyrVltAny(1), KyrVltAny(2)})));

    // A copy sharing the tuple is never written.
    KyrVltAny source = Typed({KyrVltAny(3), KyrVltAny(4)});
    // Both values share one tuple from here on. The coercion has to build a new one, or the source
    // would change its kind as well.
    KyrVltAny shared = source;
    ASSERT_EQ(shared.Coerce(vlt_double), S_OK);
    EXPECT_TRUE(Same(source, Typed({KyrVltAny(3), KyrVltAny(4)})));
    EXPECT_TRUE(Same(shared, Typed({KyrVltAny(3.0), KyrVltAny(4.0)})));
}

TEST(KyrVltAnyCoerce, OneItemAnyListsUnwrapUnlessKept)
{
    // Must exist before the first coercion, since it records conditions as they occur.
    LogCapture log;
    struct Case
    {
        const char* name;
        KyrVltAny from;
        // Zero asks for the default, where a list with one item is replaced by that item. With the
        // keep flag, [7] gives [7.0] instead of 7.0.
        unsigned int flags;
        KyrVltAny expected;
        // Set for the row where the size goes from 1 to 2, because the single item is itself a
        // list of two.
        bool logged;
    } cases[] = {
        {"[7] to double", AnyList({KyrVltAny(7)}), 0, KyrVltAny(7.0), false},
        {"[7] to double, kept", AnyList({KyrVltAny(7)}), KyrVltCoerceKeepAnyList, AnyList({KyrVltAny(7.0)}),
         false},
        {"[7.0] to double", AnyList({KyrVltAny(7.0)}), 0, KyrVltAny(7.0), false},
        // An item that is an any list itself stays wrapped.
        {"[[7]] to double", AnyList({AnyList({KyrVltAny(7)})}), 0, AnyList({KyrVltAny(7.0)}), false},
        // An unwrapped list item changes the size: reported, and the result stands.
        {"[[1, 2]] to double", AnyList({Typed({KyrVltAny(1), KyrVltAny(2)})}), 0,
         Typed({KyrVltAny(1.0), KyrVltAny(2.0)}), true},
        {"[] to double", KyrVltAny::CreateList(vlt_any), 0, KyrVltAny::CreateList(vlt_double), false},
    };
    for (const Case& c : cases) {
        // Leaves only the lines of the current row, so the check below can ask for exactly one
        // line or none.
        log.clear();
        KyrVltAny v = c.from;
        EXPECT_EQ(v.Coerce(vlt_double, c.flags), S_OK) << c.name;
        EXPECT_TRUE(Same(v, c.expected)) << c.name << ": " << Describe(v);
        EXPECT_EQ(log.lines(),
                  c.logged ? std::vector<std::string>{kCoercionIssue} : std::vector<std::string>{})
            << c.name;
    }
    KyrVltAny lossy = AnyList({KyrVltAny(2.5)});
    // The lossy item makes the whole call fail, and the value must not come out unwrapped.
    EXPECT_EQ(lossy.Coerce(vlt_int), E_FAIL);
    EXPECT_TRUE(Same(lossy, AnyList({KyrVltAny(2.5)})));
}

TEST(KyrVltAnyCoerce, NestedListsStayNestedAndDepthIsBounded)
{
    // Lists inside a list are coerced in place and the list stays a vlt_any list.
    KyrVltAny nested = AnyList({Typed({KyrVltAny(1), KyrVltAny(2)}), KyrVltAny(3)});
    // Traced through: [[1, 2], 3] becomes [[1.0, 2.0], 3.0]. The outer list has a list among its
    // items, so it cannot turn into a typed list of doubles.
    ASSERT_EQ(nested.Coerce(vlt_double), S_OK);
    EXPECT_TRUE(Same(nested, AnyList({Typed({KyrVltAny(1.0), KyrVltAny(2.0)}), KyrVltAny(3.0)})))
        << Describe(nested);

    KyrVltAny fine = Nested(32);
    // The flag keeps each of the 32 one-item lists; without it, levels would be unwrapped on the
    // way and the loop below would not count right.
    ASSERT_EQ(fine.Coerce(vlt_double, KyrVltCoerceKeepAnyList), S_OK);
    KyrVltAny inner = fine;
    for (int i = 0; i < 32; ++i)
        inner = inner.Get(1);
    EXPECT_TRUE(Same(inner, KyrVltAny(1.0)));

    // Too deep: refused whole, nothing changed, no stack exhausted.
    KyrVltAny deep = Nested(KyrVltAnyMaxNesting + 10);
    // Shares the tuple and keeps it alive, so an equal address afterwards really means that the
    // tuple was not replaced.
    const KyrVltAny before = deep;
    EXPECT_EQ(deep.Coerce(vlt_double), E_FAIL);
    EXPECT_EQ(deep._Tuple(), before._Tuple());
}

// --- copying out ---------------------------------------------------------------

TEST(KyrVltAnyCopyToCArray, CoercedItemsIntoTheBuffer)
{
    // The call is given no length. The caller must provide room for as many items of the target
    // kind as the value has, here two doubles.
    double doubles[2] = {};
    EXPECT_EQ(Typed({KyrVltAny(1), KyrVltAny(2)}).CopyToCArray(vlt_double, doubles), S_OK);
    EXPECT_EQ(doubles[0], 1.0);
    EXPECT_EQ(doubles[1], 2.0);

    int ints[3] = {};
    EXPECT_EQ(Typed({KyrVltAny(4), KyrVltAny(5), KyrVltAny(6)}).CopyToCArray(vlt_int, ints), S_OK);
    EXPECT_EQ(ints[2], 6);

    // A single value and a one-item any list give one item.
    unsigned char byte = 0;
    EXPECT_EQ(KyrVltAny(200).CopyToCArray(vlt_octet, &byte), S_OK);
    EXPECT_EQ(byte, 200);
    double one = 0;
    // Both levels are unwrapped and the bare number is copied. This goes further than Coerce with
    // default flags, which turns [[7]] into [7.0].
    EXPECT_EQ(AnyList({AnyList({KyrVltAny(7)})}).CopyToCArray(vlt_double, &one), S_OK);
    EXPECT_EQ(one, 7.0);

    // Strings of the same kind are constructed in the buffer.
    alignas(KyrUnicodeString) unsigned char raw[2 * sizeof(KyrUnicodeString)];
    EXPECT_EQ(Typed({KyrVltAny("a"), KyrVltAny("bc")}).CopyToCArray(vlt_string, raw), S_OK);
    KyrUnicodeString* strings = reinterpret_cast<KyrUnicodeString*>(raw);
    EXPECT_STREQ(strings[1].ConvertToChar(), "bc");
    // The storage is a byte array, so no destructor runs by itself; the caller owns the copied
    // strings and must end both.
    strings[0].~KyrUnicodeString();
    strings[1].~KyrUnicodeString();
}

TEST(KyrVltAnyCopyToCArray, FailuresWriteNothing)
{
    LogCapture log;
    struct Case
    {
        const char* name;
        KyrVltAny value;
        KyrVltKind kind;
        HRESULT hr;
        bool logged;
    } cases[] = {
        {"kind void", Typed({KyrVltAny(1), KyrVltAny(2)}), vlt_void, E_INVALIDARG, false},
        {"kind without lists", KyrVltAny(1), vlt_short, E_INVALIDARG, false},
        {"strings to double", Typed({KyrVltAny("a"), KyrVltAny("b")}), vlt_double, VLT_E_VALUE_KIND, false},
        {"lossy item", AnyList({KyrVltAny(1), KyrVltAny(2.5)}), vlt_int, E_FAIL, false},
        {"uuid to double", Uuid(1), vlt_double, VLT_E_VALUE_KIND, false},
        // Nested lists: the coerced copy holds more values than the buffer has room for.
        {"[[1, 2], 3]", AnyList({Typed({KyrVltAny(1), KyrVltAny(2)}), KyrVltAny(3)}), vlt_double, E_FAIL,
         true},
        {"[[1, 2]]", AnyList({Typed({KyrVltAny(1), KyrVltAny(2)})}), vlt_double, E_FAIL, true},
    };
    kyrtest::RecordingHandlers handlers;
    for (const Case& c : cases) {
        log.clear();
        // Room for Size() doubles, then a guard that must stay.
        const int n = c.value.Size();
        // One double more than the size serves as the guard. The value -1.0 occurs in no row, so a
        // write anywhere in the buffer is noticed.
        std::vector<double> buffer(static_cast<size_t>(n) + 1, -1.0);
        EXPECT_EQ(c.value.CopyToCArray(c.kind, buffer.data()), c.hr) << c.name;
        for (double d : buffer)
            EXPECT_EQ(d, -1.0) << c.name << ": written";
        const std::vector<std::string> lines = log.lines();
        if (c.logged) {
            // The next check steps back from the end of the vector, which needs at least one line.
            ASSERT_FALSE(lines.empty()) << c.name;
            // Only the last line is compared, since the coercion inside may record a condition of
            // its own first.
            EXPECT_EQ(std::vector<std::string>(lines.end() - 1, lines.end()),
                      std::vector<std::string>{kCopyOutIssue})
                << c.name;
        } else {
            EXPECT_TRUE(log.lines().empty()) << c.name;
        }
    }
    // The refusals are reported as warnings or plain results and must not count as fatal.
    EXPECT_TRUE(handlers.fatal().empty());
}

TEST(KyrVltAnyCopyToCArray, NullBufferOnlyForEmptyValues)
{
    EXPECT_EQ(KyrVltAny().CopyToCArray(vlt_int, nullptr), S_OK);
    // Strings do not convert to doubles, yet this succeeds: an empty list has no item to convert
    // or to write, so the null buffer is not used.
    EXPECT_EQ(KyrVltAny::CreateList(vlt_string).CopyToCArray(vlt_double, nullptr), S_OK);
    double d = 0;
    EXPECT_EQ(KyrVltAny().CopyToCArray(vlt_double, &d), S_OK);
    // One item and no buffer is a broken precondition and not an ordinary failure, so a fatal
    // assertion is expected and not just a result code.
    KYR_EXPECT_FATAL(KyrVltAny(1).CopyToCArray(vlt_int, nullptr),
                     "KyrVltKernel.m/src/KyrVltAny\\([0-9]+\\): AssertionFailed:Size\\(\\)==0");
    // With the recording handlers in place the same call returns: the message is recorded and the
    // caller gets E_INVALIDARG.
    kyrtest::RecordingHandlers handlers;
    EXPECT_EQ(KyrVltAny(1).CopyToCArray(vlt_int, nullptr), E_INVALIDARG);
    // Must hold before the first entry is read.
    ASSERT_EQ(handlers.fatal().size(), 1u);
    EXPECT_EQ(handlers.fatal()[0].message, "AssertionFailed:Size()==0");
}

TEST(KyrVltAnyCopyToArray, SharesListsAndCoercesTheRest)
{
    KyrVltAny ints = Typed({KyrVltAny(1), KyrVltAny(2), KyrVltAny(3)});
    KyrVltArray<int> same;
    // The kind already matches, so no item is copied and the array takes the list's own tuple, as
    // the equal addresses show.
    EXPECT_EQ(ints.CopyToArray(vlt_int, same), S_OK);
    EXPECT_EQ(same.GetTuple(), ints._Tuple()) << "a list of the kind shares its tuple";

    KyrVltArray<double> doubles;
    // Old content that must be replaced and not added to: the size afterwards is 3, not 4.
    doubles.Append(9.0);
    EXPECT_EQ(ints.CopyToArray(vlt_double, doubles), S_OK);
    ASSERT_EQ(doubles.Size(), 3);
    // Array positions start at 1, so this is the last of the three items.
    EXPECT_EQ(*static_cast<const double*>(doubles.GetR(3)), 3.0);

    KyrVltArray<double> single;
    EXPECT_EQ(KyrVltAny(5).CopyToArray(vlt_double, single), S_OK);
    ASSERT_EQ(single.Size(), 1);
    EXPECT_EQ(*static_cast<const double*>(single.GetR(1)), 5.0);
    // Unwrapped down to the number, as in the copy to a buffer, and again replacing the previous
    // item.
    EXPECT_EQ(AnyList({AnyList({KyrVltAny(7)})}).CopyToArray(vlt_double, single), S_OK);
    ASSERT_EQ(single.Size(), 1);
    EXPECT_EQ(*static_cast<const double*>(single.GetR(1)), 7.0);

    // A void value has no items, so the call succeeds and empties the array.
    EXPECT_EQ(KyrVltAny().CopyToArray(vlt_double, single), S_OK);
    EXPECT_EQ(single.Size(), 0);
    // Puts an item back, so that the refused call which follows has something it could wrongly
    // clear.
    single.Append(1.0);
    EXPECT_EQ(ints.CopyToArray(vlt_void, single), E_INVALIDARG);
    EXPECT_EQ(single.Size(), 1) << "refused before the array was touched";

    KyrVltArray<int> failed;
    EXPECT_EQ(AnyList({KyrVltAny(1), KyrVltAny(2.5)}).CopyToArray(vlt_int, failed), E_FAIL);
    // The 1 could have been converted, but the lossy 2.5 fails the call as a whole and no partial
    // result is left in the array.
    EXPECT_EQ(failed.Size(), 0);

    LogCapture log;
    kyrtest::RecordingHandlers handlers;
    // The value has two items, but one of them is a list, so after coercion it still cannot be
    // laid out as two doubles. The call fails with one recorded warning, and the array stays
    // empty.
    KyrVltArray<double> nested;
    EXPECT_EQ(AnyList({Typed({KyrVltAny(1), KyrVltAny(2)}), KyrVltAny(3)}).CopyToArray(vlt_double, nested),
              E_FAIL);
    EXPECT_EQ(nested.Size(), 0);
    EXPECT_EQ(log.lines(), std::vector<std::string>{kCopyOutIssue});
    EXPECT_TRUE(handlers.fatal().empty());
}
