// Exchange of variant values with the platform's byte buffer, value lists,
// raw collections, octet sequences and CORBAAny, both ways, and the global
// type codes.
#include "KyrVltAnyConvert.h"

#include "KyrAnyBuilders.h"
#include "KyrBinary.h"
#include "KyrListVal.h"
#include "KyrOmy/CORBAAny.h"
#include "KyrOmy/_SEQUENCE_CORBAAny.h"
#include "KyrOmy/_SEQUENCE_octet.h"
#include "KyrRawColl.h"
#include "KyrTestSupport.h"
#include "KyrUuid.h"
#include "KyrVltAny.h"
#include "KyrVltLogHook.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

using kyrtest::AnyList;
using kyrtest::Typed;

using kyrtest::CountingBaseUnknown;
using kyrtest::CountingUnknown;
typedef CORBAAny::TCKind TC;

// Each int is converted to unsigned char, so values outside 0 to 255 would wrap around; callers
// keep to that range.
KyrVltAny Octets(std::initializer_list<int> bytes)
{
    std::vector<unsigned char> b(bytes.begin(), bytes.end());
    KyrVltAny v;
    v.BuildFromCArray(vlt_octet, b.data(), static_cast<int>(b.size()));
    return v;
}

// Stricter than Compare, which returns 0 for a time 5 against an int64 5, because the descriptors
// must match as well.
bool Same(const KyrVltAny& a, const KyrVltAny& b)
{
    return a.Descriptor() == b.Descriptor() && KyrVltAny::Compare(a, b) == 0;
}

// Gives failure messages the kind number, the shape and the extended field; a list of three reads
// as its kind followed by " list of 3 ext " and a number.
std::string Describe(const KyrVltAny& v)
{
    return std::to_string(v.Kind()) + (v.IsList() ? " list of " + std::to_string(v.Size()) : " single") +
           " ext " + std::to_string(v.ExtendedKindField());
}

// Conditions are recorded as they start on the log text stream.
using LogCapture = kyrtest::LogerrRecorder;

// Compared with the whole recorded line, so a change to the severity, the condition name or the
// text breaks the import tests.
const char kUnsupported[] = "W|VLT-ANY_1|Precondition failed : unsupported kind";

// Copies length() bytes and not max(), so spare capacity never enters a comparison.
std::vector<unsigned char> BytesOf(const _SEQUENCE_octet& s)
{
    return std::vector<unsigned char>(s.data(), s.data() + s.length());
}

// The constructor argument sets only the capacity; the length has to be set before the items can
// be assigned by index. No items give a sequence of length 0.
_SEQUENCE_CORBAAny AnySeq(std::vector<CORBAAny> items)
{
    _SEQUENCE_CORBAAny s(static_cast<int>(items.size()));
    s.length(static_cast<int>(items.size()));
    for (size_t i = 0; i < items.size(); ++i)
        s[static_cast<int>(i)] = items[i];
    return s;
}

// Fills the any through operator <<, which accepts the from_boolean, from_octet and from_char
// wrappers as well as whole sequences.
template <class T> CORBAAny Holding(const T& v)
{
    CORBAAny a;
    a << v;
    return a;
}

// The cast checks nothing, so the any must hold tk_anyseq; the tests assert the type first or have
// just exported a list. The reference points at the any's own value and must not be used once that
// any is changed or gone.
const _SEQUENCE_CORBAAny& SeqOf(const CORBAAny& a)
{
    return *static_cast<const _SEQUENCE_CORBAAny*>(a.value());
}

} // namespace

// --- KyrBinary -------------------------------------------------------------------

TEST(KyrVltAnyExchange, Binary)
{
    KyrBinary b;
    // Ints are accepted as bytes as long as each lies within 0 to 255.
    EXPECT_EQ(Typed({KyrVltAny(1), KyrVltAny(200), KyrVltAny(0)}) >> b, S_OK);
    ASSERT_EQ(b.getLength(), 3);
    EXPECT_EQ(b[1], 200);

    // A failure leaves the binary as it was.
    EXPECT_EQ(Typed({KyrVltAny(1), KyrVltAny(300)}) >> b, E_FAIL);
    EXPECT_EQ(KyrVltAny("text") >> b, VLT_E_VALUE_KIND);
    // Still the three bytes of the first export, not the one byte that was converted before 300
    // failed.
    EXPECT_EQ(b.getLength(), 3);
    // Void is a success with no bytes, so unlike the failures above it does replace the content.
    EXPECT_EQ(KyrVltAny() >> b, S_OK);
    EXPECT_EQ(b.getLength(), 0);

    const unsigned char bytes[] = {9, 8, 7};
    KyrBinary in;
    in.CopyFromBuffer(bytes, 3);
    // Starts as a double so that an import which left the old value in place would be noticed.
    KyrVltAny v(1.5);
    EXPECT_EQ(v << in, S_OK);
    EXPECT_TRUE(Same(v, Octets({9, 8, 7})));
    in.CopyFromBuffer(bytes, 1);
    EXPECT_EQ(v << in, S_OK);
    EXPECT_TRUE(Same(v, KyrVltAny(static_cast<unsigned char>(9)))) << "one byte is a single octet";
    EXPECT_EQ(v << KyrBinary(), S_OK);
    // Zero bytes come back as an empty octet list and not as void, so a void value does not
    // survive the way through a binary.
    EXPECT_TRUE(Same(v, KyrVltAny::CreateList(vlt_octet)));
}

// --- object lists -------------------------------------------------------------

TEST(KyrVltAnyExchange, ObjectLists)
{
    // Taken before any object exists and compared at the end, so a reference leaked by either
    // direction of the exchange shows as a higher count.
    const int live = kyrtest::LiveObjectCount();
    CountingBaseUnknown* a = CountingBaseUnknown::Create();
    CountingBaseUnknown* b = CountingBaseUnknown::Create();
    CountingUnknown* plain = CountingUnknown::Create();
    {
        // The middle object is deliberately not a base object, to show what the export does with
        // an item it cannot represent.
        KyrVltAny objects =
            Typed({KyrVltAny(static_cast<IUnknown*>(a)), KyrVltAny(static_cast<IUnknown*>(plain)),
                   KyrVltAny(static_cast<IUnknown*>(b))});
        ASSERT_EQ(objects.Size(), 3);
        KyrListValKyrBaseUnknown_var list;
        EXPECT_EQ(objects >> list, S_OK);
        ASSERT_EQ(list.Size(), 3);
        EXPECT_EQ(list[1].Get(), a);
        // The entry stays as null instead of being dropped, so position 3 of the list still
        // matches item 3 of the value. Positions count from 1.
        EXPECT_EQ(list[2].Get(), nullptr) << "an object that is no base object";
        EXPECT_EQ(list[3].Get(), b);
        // The third reference is the one from Create. The plain object has only two, as the list
        // holds null in its place.
        EXPECT_EQ(a->GetRefCount(), 3u) << "one reference for the value, one for the list";
        EXPECT_EQ(plain->RefCount(), 2u);

        // Only interface values export.
        EXPECT_EQ(KyrVltAny(1) >> list, E_FAIL);
        // A refused export leaves this list alone, whereas string lists and raw collections are
        // emptied.
        EXPECT_EQ(list.Size(), 3);

        KyrVltAny back;
        EXPECT_EQ(back << list, S_OK);
        // The null entry counts as an item, so the size is 3 and not 2.
        EXPECT_TRUE(back.IsList() && back.Kind() == vlt_IUnknown && back.Size() == 3) << Describe(back);
        IUnknown* item = nullptr;
        EXPECT_EQ(back.GetIUnknown(3, item), S_OK);
        EXPECT_EQ(item, static_cast<IUnknown*>(b));

        KyrListValKyrBaseUnknown_var one;
        one.Append(KyrBaseUnknown_var(a));
        // A list of one object becomes a single value and an empty one an empty interface list,
        // the same rule the other imports follow.
        EXPECT_EQ(back << one, S_OK);
        EXPECT_TRUE(back.CheckType(vlt_IUnknown));
        EXPECT_EQ(static_cast<IUnknown*>(back), static_cast<IUnknown*>(a));
        EXPECT_EQ(back << KyrListValKyrBaseUnknown_var(), S_OK);
        EXPECT_TRUE(Same(back, KyrVltAny::CreateList(vlt_IUnknown)));
    }
    // Values and lists made in the inner block are destroyed by now, so only the creation
    // references may be left.
    EXPECT_EQ(a->GetRefCount(), 1u);
    EXPECT_EQ(plain->RefCount(), 1u);
    a->Release();
    b->Release();
    plain->Release();
    EXPECT_EQ(kyrtest::LiveObjectCount(), live);
}

// --- strings and numbers ---------------------------------------------------------

TEST(KyrVltAnyExchange, StringLists)
{
    KyrListValKyrUnicodeString list;
    EXPECT_EQ(Typed({KyrVltAny("a"), KyrVltAny("b\xC3\xA9")}) >> list, S_OK);
    ASSERT_EQ(list.Size(), 2);
    EXPECT_STREQ(list[2].ConvertToChar(), "b\xC3\xA9");
    EXPECT_EQ(KyrVltAny("one") >> list, S_OK);
    // An export replaces the content: one entry, not the two earlier ones plus one.
    ASSERT_EQ(list.Size(), 1);
    EXPECT_EQ(KyrVltAny(1) >> list, E_FAIL);
    // The three later appends and removals rely on this empty list, since they count positions
    // from its start.
    EXPECT_EQ(list.Size(), 0) << "another kind empties the list";

    KyrVltAny v;
    list.Append(KyrUnicodeString("x"));
    list.Append(KyrUnicodeString("y"));
    EXPECT_EQ(v << list, S_OK);
    EXPECT_TRUE(Same(v, Typed({KyrVltAny("x"), KyrVltAny("y")})));
    // Leaves only "x", so the next import has to give a single string and not a list of one.
    list.RemovePosition(2);
    EXPECT_EQ(v << list, S_OK);
    EXPECT_TRUE(Same(v, KyrVltAny("x")));
    EXPECT_EQ(v << KyrListValKyrUnicodeString(), S_OK);
    EXPECT_TRUE(Same(v, KyrVltAny::CreateList(vlt_string)));
}

TEST(KyrVltAnyExchange, RawCollections)
{
    KyrRawColldouble doubles;
    // Int items are widened, so a list need not hold doubles to fill a double collection.
    EXPECT_EQ(Typed({KyrVltAny(1), KyrVltAny(2)}) >> doubles, S_OK);
    ASSERT_EQ(doubles.Size(), 2);
    EXPECT_EQ(doubles[2], 2.0);
    EXPECT_EQ(Typed({KyrVltAny("a"), KyrVltAny("b")}) >> doubles, VLT_E_VALUE_KIND);
    EXPECT_EQ(doubles.Size(), 0) << "emptied on failure";

    KyrRawCollint ints;
    // The any list mixes kinds on purpose: 2.0 is accepted because it has no fraction, and the
    // octet becomes 3.
    EXPECT_EQ(AnyList({KyrVltAny(1), KyrVltAny(2.0), KyrVltAny(static_cast<unsigned char>(3))}) >> ints,
              S_OK);
    ASSERT_EQ(ints.Size(), 3);
    EXPECT_EQ(ints[3], 3);
    // 2.5 cannot become an int without loss, so the export fails, and the 1 before it is not kept
    // either.
    EXPECT_EQ(AnyList({KyrVltAny(1), KyrVltAny(2.5)}) >> ints, E_FAIL);
    EXPECT_EQ(ints.Size(), 0);
    EXPECT_EQ(KyrVltAny() >> ints, S_OK);
    EXPECT_EQ(ints.Size(), 0);

    KyrVltAny v;
    ints.Append(4);
    ints.Append(5);
    EXPECT_EQ(v << ints, S_OK);
    EXPECT_TRUE(Same(v, Typed({KyrVltAny(4), KyrVltAny(5)})));
    // The collection was emptied by the failed export above, so it now has exactly one item and
    // imports as a single double.
    doubles.Append(0.5);
    EXPECT_EQ(v << doubles, S_OK);
    EXPECT_TRUE(Same(v, KyrVltAny(0.5)));
    EXPECT_EQ(v << KyrRawCollint(), S_OK);
    EXPECT_TRUE(Same(v, KyrVltAny::CreateList(vlt_int)));
}

TEST(KyrVltAnyExchange, OctetSequences)
{
    _SEQUENCE_octet s;
    EXPECT_EQ(Typed({KyrVltAny(1), KyrVltAny(2), KyrVltAny(255)}) >> s, S_OK);
    EXPECT_EQ(BytesOf(s), (std::vector<unsigned char>{1, 2, 255}));

    // A larger capacity stays; the length follows the value.
    _SEQUENCE_octet roomy(10);
    // Two bytes go into a sequence with room for ten: max() stays 10 while length() becomes 2.
    EXPECT_EQ(Octets({4, 5}) >> roomy, S_OK);
    EXPECT_EQ(roomy.max(), 10);
    EXPECT_EQ(BytesOf(roomy), (std::vector<unsigned char>{4, 5}));

    // 256 is one above the largest byte. The length drops to 0, where a KyrBinary would have kept
    // its earlier content.
    EXPECT_EQ(Typed({KyrVltAny(1), KyrVltAny(256)}) >> roomy, E_FAIL);
    EXPECT_EQ(roomy.length(), 0);
    EXPECT_EQ(KyrVltAny() >> roomy, S_OK);
    EXPECT_EQ(roomy.length(), 0);

    KyrVltAny v;
    EXPECT_EQ(v << s, S_OK);
    EXPECT_TRUE(Same(v, Octets({1, 2, 255})));
    const unsigned char one = 42;
    // With a data pointer the first argument is the number of bytes to take, unlike the capacity
    // given for roomy.
    EXPECT_EQ(v << _SEQUENCE_octet(1, &one), S_OK);
    EXPECT_TRUE(Same(v, KyrVltAny(static_cast<unsigned char>(42))));
    EXPECT_EQ(v << _SEQUENCE_octet(), S_OK);
    EXPECT_TRUE(Same(v, KyrVltAny::CreateList(vlt_octet)));
}

// --- CORBAAny ----------------------------------------------------------------------

TEST(KyrVltAnyExchange, ExportToCORBAAny)
{
    unsigned char uuidBytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    KyrUuid u;
    u.set(uuidBytes);
    int object = 0;
    KyrVltAny pointer;
    pointer.SetPointer(&object);
    struct Case
    {
        const char* name;
        KyrVltAny value;
        HRESULT hr;
        // For E_NOTIMPL rows this is the code of the -1 placed in the target beforehand, not one
        // chosen by the export.
        TC code;
        CORBAAny expected; // compared when the code holds a plain value
    } cases[] = {
        {"int", KyrVltAny(5), S_OK, CORBAAny::tk_long, CORBAAny(5)},
        {"short int", KyrVltAny(7), S_OK, CORBAAny::tk_long, CORBAAny(7)},
        {"double", KyrVltAny(2.5), S_OK, CORBAAny::tk_double, CORBAAny(2.5)},
        {"boolean", KyrVltAny::CreateBoolean(1), S_OK, CORBAAny::tk_boolean,
         Holding(CORBAAny::from_boolean(1))},
        {"string", KyrVltAny("h\xC3\xA9"), S_OK, CORBAAny::tk_string, CORBAAny("h\xC3\xA9")},
        {"void", KyrVltAny(), S_OK, CORBAAny::tk_null, CORBAAny()},
        {"uuid", KyrVltAny::CreateUuid(u), S_OK, CORBAAny::tk_octetseq,
         Holding(_SEQUENCE_octet(16, uuidBytes))},
        // Empty lists of these kinds give the neutral value.
        {"empty int list", KyrVltAny::CreateList(vlt_int), S_OK, CORBAAny::tk_long, CORBAAny(0)},
        {"empty double list", KyrVltAny::CreateList(vlt_double), S_OK, CORBAAny::tk_double, CORBAAny(0.0)},
        {"empty string list", KyrVltAny::CreateList(vlt_string), S_OK, CORBAAny::tk_string, CORBAAny("")},
        {"octet list", Octets({1, 2}), S_OK, CORBAAny::tk_octetseq, Holding(_SEQUENCE_octet(2, "\x01\x02"))},
        // Kinds without a code: nothing.
        {"single octet", KyrVltAny(static_cast<unsigned char>(1)), E_NOTIMPL, CORBAAny::tk_long,
         CORBAAny(-1)},
        {"empty octet list", KyrVltAny::CreateList(vlt_octet), E_NOTIMPL, CORBAAny::tk_long, CORBAAny(-1)},
        {"int64", KyrVltAny(5LL), E_NOTIMPL, CORBAAny::tk_long, CORBAAny(-1)},
        {"pointer", pointer, E_NOTIMPL, CORBAAny::tk_long, CORBAAny(-1)},
    };
    for (const Case& c : cases) {
        // The start value -1 makes an untouched target visible: an int64 must leave tk_long and
        // -1, while void must turn it into tk_null.
        CORBAAny out(-1);
        EXPECT_EQ(c.value >> out, c.hr) << c.name;
        EXPECT_EQ(out.type(), c.code) << c.name;
        EXPECT_TRUE(out == c.expected) << c.name;
    }

    // Lists: sequences of their items, nested as they are.
    CORBAAny out;
    EXPECT_EQ(Typed({KyrVltAny(1), KyrVltAny(2)}) >> out, S_OK);
    ASSERT_EQ(out.type(), CORBAAny::tk_anyseq);
    // The sequence's own comparison reports equality as 1, so the result is compared with a
    // number.
    EXPECT_EQ(SeqOf(out) == AnySeq({CORBAAny(1), CORBAAny(2)}), 1);

    EXPECT_EQ(AnyList({KyrVltAny(1), KyrVltAny("a"), Typed({KyrVltAny(2.5), KyrVltAny(3.5)})}) >> out, S_OK);
    ASSERT_EQ(out.type(), CORBAAny::tk_anyseq);
    ASSERT_EQ(SeqOf(out).length(), 3);
    // Index 2 is the third item, as sequences count from 0. The typed double list inside turned
    // into a sequence of its own.
    EXPECT_TRUE(SeqOf(out)[2] == Holding(AnySeq({CORBAAny(2.5), CORBAAny(3.5)})));
    EXPECT_EQ(KyrVltAny::CreateList(vlt_any) >> out, S_OK);
    ASSERT_EQ(out.type(), CORBAAny::tk_anyseq);
    // An empty any list stays a sequence of length 0, unlike an empty int list, which the table
    // above expects as the single value 0.
    EXPECT_EQ(SeqOf(out).length(), 0);

    // An item without a code: the sequence is built, the item left empty, and
    // the failure reported.
    EXPECT_EQ(AnyList({KyrVltAny(1), pointer, KyrVltAny(3)}) >> out, E_NOTIMPL);
    // A list behaves differently from a single pointer, which leaves its target alone: here the
    // target is overwritten despite the error code, so callers must not take E_NOTIMPL to mean
    // that nothing changed.
    ASSERT_EQ(out.type(), CORBAAny::tk_anyseq);
    EXPECT_EQ(SeqOf(out) == AnySeq({CORBAAny(1), CORBAAny(), CORBAAny(3)}), 1);
}

TEST(KyrVltAnyExchange, ImportFromCORBAAny)
{
    LogCapture log;
    const unsigned char bytes[] = {5, 6, 7};
    CountingBaseUnknown* object = CountingBaseUnknown::Create();
    // The values keep their bits and the extended field records the lost type. The unsigned long
    // 4000000000 does not fit an int and becomes 4000000000 - 4294967296 = -294967296, with
    // vlt_uint as the extended kind.
    struct Case
    {
        const char* name;
        CORBAAny in;
        KyrVltAny expected;
        // The raw extended field, where vlt_void means that none was set, as for a plain long or
        // double.
        int extended;
        // True for codes that are turned into void with a log line; their import still returns
        // S_OK, so the log is the only sign of the loss.
        bool logged;
    } cases[] = {
        {"empty", CORBAAny(), KyrVltAny(), vlt_void, false},
        {"short", CORBAAny(static_cast<short>(-7)), KyrVltAny(-7), vlt_short, false},
        {"long", CORBAAny(7), KyrVltAny(7), vlt_void, false},
        {"unsigned short", CORBAAny(static_cast<unsigned short>(7)), KyrVltAny(7), vlt_ushort, false},
        {"unsigned long", CORBAAny(4000000000u), KyrVltAny(static_cast<int>(4000000000u)), vlt_uint, false},
        {"double", CORBAAny(0.25), KyrVltAny(0.25), vlt_void, false},
        {"boolean", Holding(CORBAAny::from_boolean(1)), KyrVltAny::CreateBoolean(1), vlt_void, false},
        {"octet", Holding(CORBAAny::from_octet(200)), KyrVltAny(static_cast<unsigned char>(200)), vlt_void,
         false},
        {"string", CORBAAny("h\xC3\xA9"), KyrVltAny("h\xC3\xA9"), vlt_void, false},
        {"unicode string", CORBAAny(KyrUnicodeString("w")), KyrVltAny("w"), vlt_void, false},
        {"octet sequence", Holding(_SEQUENCE_octet(3, bytes)), Octets({5, 6, 7}), vlt_void, false},
        {"one octet", Holding(_SEQUENCE_octet(1, bytes)), KyrVltAny(static_cast<unsigned char>(5)), vlt_void,
         false},
        {"any sequence", Holding(AnySeq({CORBAAny(1), CORBAAny("x"), Holding(AnySeq({CORBAAny(2.0)}))})),
         AnyList({KyrVltAny(1), KyrVltAny("x"), AnyList({KyrVltAny(2.0)})}), vlt_void, false},
        {"empty any sequence", Holding(AnySeq({})), KyrVltAny::CreateList(vlt_any), vlt_void, false},
        // Codes with no kind: reported, and void.
        {"char", Holding(CORBAAny::from_char('c')), KyrVltAny(), vlt_void, true},
        {"object", CORBAAny(static_cast<const KyrBaseUnknown*>(object)), KyrVltAny(), vlt_void, true},
        {"opaque", CORBAAny(CORBAAny::tk_opaque, &bytes, 0), KyrVltAny(), vlt_void, true},
    };
    for (const Case& c : cases) {
        // The recorder spans all rows, so lines from an earlier row would otherwise count against
        // this one.
        log.clear();
        // A double appears as the start value so that rows expecting void prove that the old value
        // was replaced.
        KyrVltAny v(1.5);
        EXPECT_EQ(v << c.in, S_OK) << c.name;
        EXPECT_EQ(KyrVltAny::Compare(v, c.expected), 0) << c.name << ": " << Describe(v);
        // Compare ignores the extended kind, and the expected values carry none, so kind and
        // extended field are checked on their own.
        EXPECT_EQ(v.Kind(), c.expected.Kind()) << c.name;
        EXPECT_EQ(v.ExtendedKindField(), c.extended) << c.name;
        EXPECT_EQ(log.lines(), c.logged ? std::vector<std::string>{kUnsupported} : std::vector<std::string>{})
            << c.name;
    }
    // The "object" row holds a reference through its any, and the table lives to the end of the
    // test; emptying the anys first lets the count below return to 1.
    for (Case& c : cases)
        c.in = CORBAAny();
    EXPECT_EQ(object->GetRefCount(), 1u);
    object->Release();
}

TEST(KyrVltAnyExchange, CORBAAnyRoundTrips)
{
    // Only values that export to a code which leads back to the same kind belong here; an int64 or
    // a single octet would fail with E_NOTIMPL.
    const KyrVltAny values[] = {
        KyrVltAny(3),
        KyrVltAny(-0.5),
        KyrVltAny::CreateBoolean(0),
        KyrVltAny("t"),
        KyrVltAny(),
        Octets({1, 2, 3}),
        AnyList({KyrVltAny(1), AnyList({KyrVltAny("deep"), KyrVltAny(2)}), KyrVltAny()}),
        AnyList({KyrVltAny(9)}),
    };
    for (const KyrVltAny& value : values) {
        CORBAAny a;
        ASSERT_EQ(value >> a, S_OK) << Describe(value);
        KyrVltAny back;
        EXPECT_EQ(back << a, S_OK);
        EXPECT_EQ(KyrVltAny::Compare(back, value), 0)
            << Describe(value) << " came back as " << Describe(back);
    }
    // A typed list comes back as an any list of its items.
    CORBAAny doubles;
    // The sequence stores a type for each item but none for the list as a whole, so the import
    // cannot tell that all items shared one kind.
    ASSERT_EQ(Typed({KyrVltAny(1.5), KyrVltAny(2.5)}) >> doubles, S_OK);
    KyrVltAny back;
    EXPECT_EQ(back << doubles, S_OK);
    EXPECT_TRUE(Same(back, AnyList({KyrVltAny(1.5), KyrVltAny(2.5)})));

    // An import replaces a list as a whole.
    KyrVltAny list = AnyList({KyrVltAny(1), KyrVltAny(2)});
    CORBAAny a;
    ASSERT_EQ(list >> a, S_OK);
    // Index 1 is the second item, 2. The list is both the source of the export and the target
    // here, and ends as a single int with nothing of its former items.
    EXPECT_EQ(list << SeqOf(a)[1], S_OK);
    EXPECT_TRUE(Same(list, KyrVltAny(2)));
}

TEST(KyrVltAnyExchange, CORBAAnyNestingIsBounded)
{
    // Eight levels past the limit, so that both directions are certain to meet it.
    const int levels = KyrVltAnyMaxNesting + 8;
    CORBAAny deep(1);
    // Each pass wraps the any so far in a one-item sequence, leaving the 1 at the very bottom.
    for (int i = 0; i < levels; ++i)
        deep = Holding(AnySeq({deep}));
    LogCapture log;
    KyrVltAny v;
    EXPECT_EQ(v << deep, S_OK);
    // One line is enough because each level has a single item, so the limit is met just once. The
    // levels above it are kept, as the any kind checked next shows.
    EXPECT_EQ(log.lines(), std::vector<std::string>{kUnsupported}) << "the part too deep is left void";
    EXPECT_EQ(v.Kind(), vlt_any);

    KyrVltAny nested(1);
    for (int i = 0; i < levels; ++i)
        nested = AnyList({nested});
    CORBAAny out;
    // Export treats the same depth as a failure, while the import above returned S_OK and only
    // logged.
    EXPECT_EQ(nested >> out, E_FAIL);
}

// --- type codes ----------------------------------------------------------------------

TEST(KyrVltAnyExchange, TypeCodes)
{
    // Several kinds share a code: string and identifier both give 18, any and attribute both give
    // 11. Kinds without a code give 0, and so do numbers outside the enum such as -1.
    const struct
    {
        KyrVltKind kind;
        int code;
    } forward[] = {
        {vlt_int, 28},      {vlt_double, 7},      {vlt_octet, 10},      {vlt_boolean, 8},
        {vlt_string, 18},   {vlt_identifier, 18}, {vlt_specobject, 23}, {vlt_component, 26},
        {vlt_external, 24}, {vlt_any, 11},        {vlt_attribute, 11},  {vlt_techno, 29},
        {vlt_void, 1},      {vlt_IUnknown, 14},   {vlt_int64, 3},       {vlt_error, 27},
        {vlt_uuid, 0},      {vlt_map, 0},         {vlt_LASTKIND, 0},    {static_cast<KyrVltKind>(-1), 0}};
    for (const auto& f : forward)
        EXPECT_EQ(VltKindToTCKind(f.kind), f.code) << f.kind;
    // Not a full inverse of the first table: 18 leads back to string and 11 to any, so identifier
    // and attribute are lost on the way. Codes that match no kind, such as 2, 30 or -5, give void.
    const struct
    {
        int code;
        KyrVltKind kind;
    } back[] = {{3, vlt_int64},     {7, vlt_double},     {8, vlt_boolean}, {10, vlt_octet},
                {11, vlt_any},      {14, vlt_IUnknown},  {18, vlt_string}, {23, vlt_specobject},
                {24, vlt_external}, {26, vlt_component}, {27, vlt_error},  {28, vlt_int},
                {29, vlt_techno},   {0, vlt_void},       {1, vlt_void},    {2, vlt_void},
                {30, vlt_void},     {-5, vlt_void}};
    for (const auto& b : back)
        EXPECT_EQ(TCKindToVltKind(static_cast<TCKind>(b.code)), b.kind) << b.code;
}
