// CORBAAny: insertion and extraction by type code, equality, replace and
// value, box sharing, object references, object lists and the item manager.
#include "KyrOmy/CORBAAny.h"
#include "KyrOmy/_SEQUENCE_CORBAAny.h"
#include "KyrOmy/_SEQUENCE_octet.h"

#include "KyrListVal.h"
#include "KyrTestSupport.h"
#include "KyrTextBuilders.h"
#include "KyrUnicodeString.h"
#include "KyrVltBaseTuple.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using kyrtest::CountingBaseUnknown;
typedef CORBAAny::TCKind TC;

// Counting objects made by a test, released when it ends; the live count must
// then be back where it started.
class CORBAAnyTest : public ::testing::Test
{
protected:
    // The count is taken as a baseline and not assumed to be zero, so objects that were alive
    // before the test do not disturb the check.
    void SetUp() override { m_live = kyrtest::LiveObjectCount(); }
    void TearDown() override
    {
        // Every count is read before the first Release, so no object is inspected after it may
        // have gone. The anys of a test are locals of its body and are already destroyed here,
        // which is why exactly one reference, the one held for m_objects, must be left.
        for (CountingBaseUnknown* o : m_objects)
            EXPECT_EQ(o->GetRefCount(), 1u) << "an any kept or lost a reference";
        for (CountingBaseUnknown* o : m_objects)
            o->Release();
        EXPECT_EQ(kyrtest::LiveObjectCount(), m_live);
    }
    // The returned pointer is borrowed: its reference belongs to m_objects and is given up in
    // TearDown. A test releases only references it gained in some other way, such as by
    // extraction.
    CountingBaseUnknown* NewObject()
    {
        m_objects.push_back(CountingBaseUnknown::Create());
        return m_objects.back();
    }

private:
    int m_live = 0;
    std::vector<CountingBaseUnknown*> m_objects;
};

_SEQUENCE_octet Octets(std::vector<unsigned char> bytes)
{
    return _SEQUENCE_octet(static_cast<int>(bytes.size()), bytes.data());
}

using kyrtest::Anys;

// Wraps the insertion in an expression, so that a case table can build an any from a sequence in
// place.
template <class S> CORBAAny Holding(const S& s)
{
    CORBAAny a;
    a << s;
    return a;
}

// The three byte codes share one C++ type, so the from_ wrappers are what select the code. Any
// other code matches none of the tests and gives back an empty any.
CORBAAny Byte(TC code, unsigned char v)
{
    CORBAAny a;
    if (code == CORBAAny::tk_boolean) a << CORBAAny::from_boolean(v);
    if (code == CORBAAny::tk_char) a << CORBAAny::from_char(v);
    if (code == CORBAAny::tk_octet) a << CORBAAny::from_octet(v);
    return a;
}

// Copies the bytes out instead of casting the pointer, so alignment and aliasing do not matter.
// The any must have a value, since a null value() would be read through, and T must be no wider
// than what the code stores.
template <class T> T Read(const CORBAAny& a)
{
    T v;
    std::memcpy(&v, a.value(), sizeof v);
    return v;
}

// Null becomes a visible word because building a std::string from a null pointer is undefined. A
// missing text then shows up as an ordinary mismatch.
std::string Text(const void* p)
{
    return p ? static_cast<const char*>(p) : "<null>";
}

// --- insertion -----------------------------------------------------------------

TEST_F(CORBAAnyTest, InsertionGivesTheCodeTheFlagAndTheValue)
{
    KyrBaseUnknown* object = NewObject();
    // Only its address is used. It is static so that the lambdas below can name it without a
    // capture; the object, a plain local, needs the capturing ones.
    static int opaque = 0;
    struct Case
    {
        const char* name;
        std::function<void(CORBAAny&)> insert;
        // A plain number, so the table pins the numeric value of the code and not just the name of
        // the enumerator. It also has room for 20, which is made by a cast.
        unsigned int code;
        bool held;
        std::function<bool(const CORBAAny&)> holds; // the value, read through value()
    };
    // The flag and value() are separate facts and the rows keep them apart. An opaque pointer
    // counts as held although value() answers null, while a null object has both the flag clear
    // and a null value. A null text falls back to code 0, but replace with a null value keeps the
    // code it was given, here 3.
    const Case cases[] = {
        {"short", [](CORBAAny& a) { a << static_cast<short>(-3); }, 2, true,
         [](const CORBAAny& a) { return Read<int16_t>(a) == -3; }},
        {"unsigned short", [](CORBAAny& a) { a << static_cast<unsigned short>(65535); }, 4, true,
         [](const CORBAAny& a) { return Read<uint16_t>(a) == 65535; }},
        {"int", [](CORBAAny& a) { a << -70000; }, 3, true,
         [](const CORBAAny& a) { return Read<int32_t>(a) == -70000; }},
        {"unsigned int", [](CORBAAny& a) { a << 0xFFFFFFFFu; }, 5, true,
         [](const CORBAAny& a) { return Read<uint32_t>(a) == 0xFFFFFFFFu; }},
        {"double", [](CORBAAny& a) { a << 2.5; }, 6, true,
         [](const CORBAAny& a) { return Read<double>(a) == 2.5; }},
        {"boolean", [](CORBAAny& a) { a << CORBAAny::from_boolean(1); }, 7, true,
         [](const CORBAAny& a) { return Read<uint8_t>(a) == 1; }},
        {"char", [](CORBAAny& a) { a << CORBAAny::from_char('x'); }, 8, true,
         [](const CORBAAny& a) { return Read<uint8_t>(a) == 'x'; }},
        {"octet", [](CORBAAny& a) { a << CORBAAny::from_octet(0xFE); }, 9, true,
         [](const CORBAAny& a) { return Read<uint8_t>(a) == 0xFE; }},
        {"object", [&](CORBAAny& a) { a << object; }, 10, true,
         [&](const CORBAAny& a) {
             // For an object, value() is the object pointer itself and not the address of a place
             // that stores it, unlike the numeric codes, which are read through value().
             return a.value() == object && static_cast<const KyrBaseUnknown*>(a) == object;
         }},
        {"null object", [](CORBAAny& a) { a << static_cast<const KyrBaseUnknown*>(nullptr); }, 10, false,
         [](const CORBAAny& a) { return a.value() == nullptr; }},
        {"text", [](CORBAAny& a) { a << "abc"; }, 11, true,
         [](const CORBAAny& a) { return Text(a.value()) == "abc"; }},
        {"null text", [](CORBAAny& a) { a << static_cast<const char*>(nullptr); }, 0, false,
         [](const CORBAAny& a) { return a.value() == nullptr; }},
        {"any sequence",
         [](CORBAAny& a) {
             a << Anys({CORBAAny(1), CORBAAny("two")});
         },
         12, true,
         [](const CORBAAny& a) {
             return *static_cast<const _SEQUENCE_CORBAAny*>(a.value()) ==
                    Anys({CORBAAny(1), CORBAAny("two")});
         }},
        {"octet sequence",
         [](CORBAAny& a) {
             a << Octets({1, 2, 3});
         },
         13, true,
         [](const CORBAAny& a) {
             return *static_cast<const _SEQUENCE_octet*>(a.value()) == Octets({1, 2, 3});
         }},
        {"unicode text", [](CORBAAny& a) { a << KyrUnicodeString("h\xC3\xA9llo"); }, 14, true,
         [](const CORBAAny& a) { return Text(a.value()) == "h\xC3\xA9llo"; }},
        {"opaque pointer", [](CORBAAny& a) { a.replace(CORBAAny::tk_opaque, &opaque, 0); }, 1, true,
         [](const CORBAAny& a) { return a.value() == nullptr; }},
        {"code above 14", [](CORBAAny& a) { a.replace(static_cast<TC>(20), &opaque, 0); }, 20, true,
         [](const CORBAAny& a) { return a.value() == nullptr; }},
        {"replace with no value", [](CORBAAny& a) { a.replace(CORBAAny::tk_long, nullptr, 1); }, 3, false,
         [](const CORBAAny& a) { return a.value() == nullptr; }},
        {"copy of an empty any", [](CORBAAny& a) { a << CORBAAny(); }, 0, false,
         [](const CORBAAny& a) { return a.value() == nullptr; }},
    };
    for (const Case& c : cases) {
        // Into a fresh any, and over one that holds a box (which must go).
        CORBAAny fresh;
        CORBAAny reused("previous content");
        // Both anys must end up alike, so nothing of the old content may show through. Inserting a
        // null text over "previous content", for instance, has to bring the code from 11 down to 0
        // and value() back to null.
        for (CORBAAny* a : {&fresh, &reused}) {
            c.insert(*a);
            EXPECT_EQ(a->type(), c.code) << c.name;
            // operator! answers true when the flag is clear, hence the negation on both sides.
            EXPECT_EQ(!*a, !c.held) << c.name;
            EXPECT_TRUE(c.holds(*a)) << c.name;
        }
    }
}

TEST_F(CORBAAnyTest, ConstructorsInsertAsTheOperators)
{
    KyrBaseUnknown* object = NewObject();
    struct Case
    {
        const char* name;
        CORBAAny made;
        std::function<void(CORBAAny&)> insert;
    };
    // The last row hands over raw bytes: 01 00 00 00 is the number 1 only where the low byte comes
    // first, so this row relies on a little-endian machine.
    const Case cases[] = {
        {"short", CORBAAny(static_cast<short>(-2)), [](CORBAAny& a) { a << static_cast<short>(-2); }},
        {"unsigned short", CORBAAny(static_cast<unsigned short>(2)),
         [](CORBAAny& a) { a << static_cast<unsigned short>(2); }},
        {"int", CORBAAny(-9), [](CORBAAny& a) { a << -9; }},
        {"unsigned int", CORBAAny(9u), [](CORBAAny& a) { a << 9u; }},
        {"double", CORBAAny(0.25), [](CORBAAny& a) { a << 0.25; }},
        {"object", CORBAAny(object), [&](CORBAAny& a) { a << object; }},
        {"text", CORBAAny("t"), [](CORBAAny& a) { a << "t"; }},
        {"unicode text", CORBAAny(KyrUnicodeString("u")), [](CORBAAny& a) { a << KyrUnicodeString("u"); }},
        {"code and value", CORBAAny(CORBAAny::tk_ulong, "\x01\x00\x00\x00", 0), [](CORBAAny& a) { a << 1u; }},
    };
    for (const Case& c : cases) {
        CORBAAny inserted;
        c.insert(inserted);
        // The code is compared on its own first, because a failed == would not tell whether the
        // code or the value differs.
        EXPECT_EQ(c.made.type(), inserted.type()) << c.name;
        EXPECT_TRUE(c.made == inserted) << c.name;
    }
    // A null object keeps code 10 with the flag clear; a null value keeps the code given.
    CORBAAny noObject(static_cast<const KyrBaseUnknown*>(nullptr));
    EXPECT_EQ(noObject.type(), CORBAAny::tk_objref);
    EXPECT_TRUE(!noObject);
    CORBAAny noText(static_cast<const char*>(nullptr));
    EXPECT_EQ(noText.type(), CORBAAny::tk_null);
    EXPECT_TRUE(!noText);
    CORBAAny noValue(CORBAAny::tk_double, nullptr, 1);
    EXPECT_EQ(noValue.type(), CORBAAny::tk_double);
    EXPECT_TRUE(!noValue);
}

// --- extraction ----------------------------------------------------------------

// Every target of extraction, tried on one any: for each, 'T' when written
// and true, 'F' when written and false, 'N' when true with nothing written,
// '-' when false with nothing written.
std::string ExtractAll(const CORBAAny& a)
{
    std::string out;
    // Whether a target was written is judged by comparing it with its starting value. A case that
    // stored exactly that value, such as the double -999.0 or the int 0x5A5A5A5A, would be taken
    // for untouched, so the case table has to keep clear of these sentinels.
    auto mark = [&](unsigned char result, bool written) {
        out += written ? (result ? 'T' : 'F') : (result ? 'N' : '-');
    };
    unsigned char r;
    short s = 0x1234;
    r = a >> s;
    mark(r, s != 0x1234);
    unsigned short us = 0x4321;
    r = a >> us;
    mark(r, us != 0x4321);
    int i = 0x5A5A5A5A;
    r = a >> i;
    mark(r, i != 0x5A5A5A5A);
    unsigned int ui = 0x5A5A5A5A;
    r = a >> ui;
    mark(r, ui != 0x5A5A5A5A);
    double d = -999.0;
    r = a >> d;
    mark(r, d != -999.0);
    static char sentinelText[] = "sentinel";
    char* text = sentinelText;
    r = a >> text;
    mark(r, text != sentinelText);
    // A changed pointer is a fresh copy that belongs to the caller. The sentinel is static storage
    // and must never reach free.
    if (text != sentinelText) std::free(text);
    static int sentinelObject;
    // This address is only compared, never followed. Null cannot serve as the sentinel here,
    // because extracting a null object writes null and has to be told apart from writing nothing.
    KyrBaseUnknown* const sentinel = reinterpret_cast<KyrBaseUnknown*>(&sentinelObject);
    KyrBaseUnknown* object = sentinel;
    r = a >> object;
    mark(r, object != sentinel);
    // Extraction gave this function a reference of its own. Keeping it would leave the object with
    // a count above one and fail the check in TearDown.
    if (object != sentinel && object) object->Release();
    for (int k = 0; k < 3; ++k) {
        unsigned char byte = 0xAA;
        // The order boolean, char, octet decides which letters these three take in the result: the
        // eighth, ninth and tenth.
        r = k == 0   ? a >> CORBAAny::to_boolean(byte)
            : k == 1 ? a >> CORBAAny::to_char(byte)
                     : a >> CORBAAny::to_octet(byte);
        mark(r, byte != 0xAA);
    }
    KyrUnicodeString u("sentinel");
    r = a >> u;
    mark(r, u != KyrUnicodeString("sentinel"));
    // The starting sequence is kept apart from the target, so the target can be compared with it
    // after the call.
    const _SEQUENCE_CORBAAny sentinelAnys = Anys({CORBAAny(99)});
    _SEQUENCE_CORBAAny anys = sentinelAnys;
    r = a >> anys;
    mark(r, !(anys == sentinelAnys));
    const _SEQUENCE_octet sentinelOctets = Octets({0xEE});
    _SEQUENCE_octet octets = sentinelOctets;
    r = a >> octets;
    mark(r, octets != sentinelOctets);
    CORBAAny target(99);
    r = a >> target;
    // The expected strings all end in N: extraction into another any answers true and leaves the
    // target equal to 99.
    mark(r, target != CORBAAny(99));
    return out;
}

TEST_F(CORBAAnyTest, ExtractionByTargetAndCode)
{
    KyrBaseUnknown* object = NewObject();
    static int opaque;
    struct Case
    {
        const char* name;
        CORBAAny a;
        // short, ushort, int, uint, double, text, object, boolean, char, octet,
        // unicode text, any sequence, octet sequence, any
        const char* expected;
    };
    // The place of a letter names the target. In the short row, the leading T is the matching
    // short target and the F is the unsigned short target, written but answered false; eleven
    // dashes follow and the closing N is the any. Both text codes have a T in the sixth and
    // eleventh places, since either kind of text can be read as a char pointer or as a Unicode
    // string.
    const Case cases[] = {
        {"short", CORBAAny(static_cast<short>(5)), "TF-----------N"},
        {"unsigned short", CORBAAny(static_cast<unsigned short>(7)), "FT-----------N"},
        {"int", CORBAAny(5), "--TF---------N"},
        {"unsigned int", CORBAAny(5u), "--FT---------N"},
        {"double", CORBAAny(1.5), "----T--------N"},
        {"text", CORBAAny("abc"), "-----T----T--N"},
        {"object", CORBAAny(object), "------T------N"},
        // Writes the null object and answers true.
        {"null object", CORBAAny(static_cast<const KyrBaseUnknown*>(nullptr)), "------T------N"},
        {"boolean", Byte(CORBAAny::tk_boolean, 1), "-------T-----N"},
        {"char", Byte(CORBAAny::tk_char, 'c'), "--------T----N"},
        {"octet", Byte(CORBAAny::tk_octet, 9), "---------T---N"},
        {"unicode text", CORBAAny(KyrUnicodeString("w")), "-----T----T--N"},
        {"any sequence", Holding(Anys({CORBAAny(1)})), "-----------T-N"},
        {"octet sequence", Holding(Octets({1})), "------------TN"},
        {"empty", CORBAAny(), "-------------N"},
        {"opaque", CORBAAny(CORBAAny::tk_opaque, &opaque, 0), "-------------N"},
        {"above 14", CORBAAny(static_cast<TC>(15), &opaque, 0), "-------------N"},
        // Extraction does not consult the flag: no box, no value; inline codes read 0.
        {"double without a box", CORBAAny(CORBAAny::tk_double, nullptr, 0), "-------------N"},
        {"text without a box", CORBAAny(CORBAAny::tk_string, nullptr, 0), "-------------N"},
        {"unicode text without a box", CORBAAny(CORBAAny::tk_wstring, nullptr, 0), "-------------N"},
        {"sequences without a box", CORBAAny(CORBAAny::tk_anyseq, nullptr, 0), "-------------N"},
        {"short without a value", CORBAAny(CORBAAny::tk_short, nullptr, 0), "TF-----------N"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ExtractAll(c.a), c.expected) << c.name;
}

TEST_F(CORBAAnyTest, ExtractedValues)
{
    // A signed/unsigned mismatch writes the bits and answers false.
    short s = 0;
    // The answer depends on the code and not on the range: 7 fits a short, yet the result is false
    // because the any holds an unsigned short.
    EXPECT_FALSE(CORBAAny(static_cast<unsigned short>(7)) >> s);
    EXPECT_EQ(s, 7);
    // 65535 is the bit pattern 0xFFFF, which a short reads as -1.
    EXPECT_FALSE(CORBAAny(static_cast<unsigned short>(65535)) >> s);
    EXPECT_EQ(s, -1);
    unsigned short us = 0;
    EXPECT_TRUE(CORBAAny(static_cast<unsigned short>(7)) >> us);
    EXPECT_EQ(us, 7);
    // The same in the other direction: -2 is 0xFFFE, which is 65534 without a sign.
    EXPECT_FALSE(CORBAAny(static_cast<short>(-2)) >> us);
    EXPECT_EQ(us, 65534);
    int i = 0;
    // 0x80000000 has only the top bit set, which is the smallest int.
    EXPECT_FALSE(CORBAAny(0x80000000u) >> i);
    EXPECT_EQ(i, std::numeric_limits<int>::min());
    unsigned int ui = 0;
    EXPECT_FALSE(CORBAAny(-1) >> ui);
    EXPECT_EQ(ui, 0xFFFFFFFFu);

    double d = 0;
    EXPECT_TRUE(CORBAAny(-0.125) >> d);
    EXPECT_EQ(d, -0.125);

    // Texts come out as new copies the caller frees; a Unicode text as UTF-8.
    CORBAAny text("narrow");
    char* copy = nullptr;
    ASSERT_TRUE(text >> copy);
    EXPECT_STREQ(copy, "narrow");
    // Different addresses show that the text was copied and not lent from the box, which is what
    // makes the free below correct.
    EXPECT_NE(copy, text.value());
    std::free(copy);
    // copy still holds the freed address from the text before, so a failure has to end the test
    // here, before that address is compared or freed again. The any is a temporary that is gone
    // after this statement, and the copy must outlive it.
    ASSERT_TRUE(CORBAAny(KyrUnicodeString("\xE2\x82\xAC")) >> copy);
    EXPECT_STREQ(copy, "\xE2\x82\xAC");
    std::free(copy);
    KyrUnicodeString u;
    EXPECT_TRUE(text >> u);
    EXPECT_EQ(u, KyrUnicodeString("narrow"));

    unsigned char b = 0;
    EXPECT_TRUE(Byte(CORBAAny::tk_char, 'q') >> CORBAAny::to_char(b));
    EXPECT_EQ(b, 'q');

    // Sequences come out as copies of the whole sequence, capacity included.
    _SEQUENCE_octet held(8);
    held.length(2);
    held[0] = 4;
    held[1] = 5;
    _SEQUENCE_octet octets;
    EXPECT_TRUE(CORBAAny(CORBAAny::tk_octetseq, &held, 0) >> octets);
    // Checked apart from the contents because equality of sequences ignores capacity: an empty one
    // equals one created with room for 5.
    EXPECT_EQ(octets.max(), 8);
    EXPECT_TRUE(octets == held);
    _SEQUENCE_CORBAAny anys;
    EXPECT_TRUE(Holding(Anys({CORBAAny(3), CORBAAny(4.0)})) >> anys);
    EXPECT_TRUE(anys == Anys({CORBAAny(3), CORBAAny(4.0)}));
}

// --- equality ------------------------------------------------------------------

TEST_F(CORBAAnyTest, EqualityByCode)
{
    // first and twin lie at different addresses but share an implementation, so the row that
    // expects them to be equal fails if equality looks at pointers alone.
    CountingBaseUnknown* first = NewObject();
    CountingBaseUnknown* twin = NewObject();
    CountingBaseUnknown* other = NewObject();
    twin->SetImpl(first); // IsEqual compares implementations
    static int p1, p2;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case
    {
        const char* name;
        CORBAAny a;
        CORBAAny b;
        bool equal;
    };
    // The code takes part in equality, so a short 5 and an unsigned short 5 differ although their
    // bits agree. Doubles compare as numbers and not as bytes: 0.0 equals -0.0 with different
    // bits, and a NaN differs from a NaN with the same bits. The flag counts too: a stored short 0
    // is not equal to a short without a value, although both read as 0. Above code 14 the pointer
    // is ignored.
    const Case cases[] = {
        {"two empties", CORBAAny(), CORBAAny(), true},
        {"short vs unsigned short holding 5", CORBAAny(static_cast<short>(5)),
         CORBAAny(static_cast<unsigned short>(5)), false},
        {"same shorts", CORBAAny(static_cast<short>(5)), CORBAAny(static_cast<short>(5)), true},
        {"different ints", CORBAAny(5), CORBAAny(6), false},
        {"int vs unsigned int", CORBAAny(5), CORBAAny(5u), false},
        {"same unsigned ints", CORBAAny(5u), CORBAAny(5u), true},
        {"NaN and NaN", CORBAAny(nan), CORBAAny(nan), false},
        {"0.0 and -0.0", CORBAAny(0.0), CORBAAny(-0.0), true},
        {"different doubles", CORBAAny(1.0), CORBAAny(2.0), false},
        {"same bytes", Byte(CORBAAny::tk_octet, 7), Byte(CORBAAny::tk_octet, 7), true},
        {"boolean vs char", Byte(CORBAAny::tk_boolean, 1), Byte(CORBAAny::tk_char, 1), false},
        {"different chars", Byte(CORBAAny::tk_char, 'a'), Byte(CORBAAny::tk_char, 'b'), false},
        {"same object", CORBAAny(first), CORBAAny(first), true},
        {"objects IsEqual", CORBAAny(twin), CORBAAny(first), true},
        {"different objects", CORBAAny(first), CORBAAny(other), false},
        {"two null objects", CORBAAny(static_cast<const KyrBaseUnknown*>(nullptr)),
         CORBAAny(static_cast<const KyrBaseUnknown*>(nullptr)), true},
        {"object vs null object", CORBAAny(first), CORBAAny(static_cast<const KyrBaseUnknown*>(nullptr)),
         false},
        {"equal texts", CORBAAny("abc"), CORBAAny("abc"), true},
        {"texts differing past a prefix", CORBAAny("abc"), CORBAAny("abcd"), false},
        {"text vs unicode text", CORBAAny("abc"), CORBAAny(KyrUnicodeString("abc")), false},
        {"equal unicode texts", CORBAAny(KyrUnicodeString("\xC3\xA9")),
         CORBAAny(KyrUnicodeString("\xC3\xA9")), true},
        {"different unicode texts", CORBAAny(KyrUnicodeString("a")), CORBAAny(KyrUnicodeString("b")), false},
        {"equal octet sequences", Holding(Octets({1, 2})), Holding(Octets({1, 2})), true},
        {"octet sequences of other lengths", Holding(Octets({1})), Holding(Octets({1, 2})), false},
        {"octet sequences of other bytes", Holding(Octets({1, 3})), Holding(Octets({1, 2})), false},
        {"empty octet sequences", Holding(Octets({})), Holding(_SEQUENCE_octet(5)), true},
        {"equal any sequences", Holding(Anys({CORBAAny(1), CORBAAny("x")})),
         Holding(Anys({CORBAAny(1), CORBAAny("x")})), true},
        {"any sequences differing in one element", Holding(Anys({CORBAAny(1), CORBAAny("x")})),
         Holding(Anys({CORBAAny(1), CORBAAny("y")})), false},
        {"any sequences of other lengths", Holding(Anys({CORBAAny(1)})),
         Holding(Anys({CORBAAny(1), CORBAAny(1)})), false},
        {"empty any sequences", Holding(Anys({})), Holding(_SEQUENCE_CORBAAny(3)), true},
        {"same opaque pointer", CORBAAny(CORBAAny::tk_opaque, &p1, 0), CORBAAny(CORBAAny::tk_opaque, &p1, 0),
         true},
        {"different opaque pointers", CORBAAny(CORBAAny::tk_opaque, &p1, 0),
         CORBAAny(CORBAAny::tk_opaque, &p2, 0), false},
        {"code above 14, any pointers", CORBAAny(static_cast<TC>(16), &p1, 0),
         CORBAAny(static_cast<TC>(16), &p2, 0), true},
        {"held vs clear of one code", CORBAAny(static_cast<short>(0)),
         CORBAAny(CORBAAny::tk_short, nullptr, 0), false},
        {"clear anys of one code", CORBAAny(CORBAAny::tk_double, nullptr, 0),
         CORBAAny(CORBAAny::tk_double, nullptr, 0), true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.name;
        // Swapping the sides catches a comparison that looks at one side only, for example one
        // that stops at the end of "abc" when the other text is "abcd".
        EXPECT_EQ(c.b == c.a, c.equal) << c.name << " (swapped)";
        EXPECT_EQ(c.a != c.b, !c.equal) << c.name;
    }
    // A copy of an unowned pointer keeps it, and so equals its source.
    const CORBAAny opaque(CORBAAny::tk_opaque, &p1, 0);
    // An opaque any shows null through value(), so equality is the way to see here that the copy
    // kept the pointer. The next line rules out that opaque anys are simply always equal.
    EXPECT_TRUE(CORBAAny(opaque) == opaque);
    EXPECT_FALSE(CORBAAny(opaque) == CORBAAny(CORBAAny::tk_opaque, &p2, 0));
    // A NaN is unequal even to itself, inside a sequence too.
    CORBAAny n(nan);
    // Both sides are one any with one box, so equality may not take a shared box as proof that the
    // values are equal.
    EXPECT_FALSE(n == n);
    CORBAAny inSequence;
    inSequence << Anys({CORBAAny(nan)});
    // The copy shares the box of the sequence, so the comparison must still go down to the
    // elements to find the NaN.
    EXPECT_FALSE(inSequence == CORBAAny(inSequence));
}

// --- replace and value ---------------------------------------------------------

// Sequences nested far deeper than a small stack allows recursion compare
// and release; an object at every level is released exactly once.
TEST_F(CORBAAnyTest, DeepSequencesCompareAndReleaseWithoutRecursion)
{
    constexpr int kLevels = 100000;
    const CORBAAny beside(NewObject());
    // Wraps bottom in one more sequence per round, next to an any that holds the object. Copies
    // share boxes, so a round costs the same at any depth and does not copy the chain below. Each
    // level adds one reference to the object, 100000 for a chain, and TearDown finds any that was
    // not given back.
    const auto nested = [&](CORBAAny bottom) {
        for (int i = 0; i < kLevels; ++i)
            bottom = Holding(Anys({beside, bottom}));
        return bottom;
    };
    struct Deep
    {
        CORBAAny a, same, other;
        // The flags start as the opposite of what is expected, so a comparison that never ran
        // cannot pass.
        bool aEqualsSame = false, aEqualsOther = true;
    } deep{nested(CORBAAny(1)), nested(CORBAAny(1)), nested(CORBAAny(2))};
    kyrtest::RunOnSmallStack(
        [](void* p) {
            // The function captures nothing, so its input and its results travel through this
            // pointer.
            Deep& d = *static_cast<Deep*>(p);
            // The two chains were built separately and share no sequence boxes, so the comparison
            // really has to walk down the levels. The chain called other differs only in its
            // innermost number, 2 instead of 1, and so cannot be told apart any earlier.
            d.aEqualsSame = d.a == d.same;
            d.aEqualsOther = d.a == d.other;
            // The chains are dropped here, while still on the small stack. Left to the end of the
            // test, they would be released on the normal stack and recursion could go unnoticed.
            d.a = d.same = d.other = CORBAAny();
        },
        &deep);
    EXPECT_TRUE(deep.aEqualsSame);
    EXPECT_FALSE(deep.aEqualsOther);
}

TEST_F(CORBAAnyTest, ReplaceAlwaysCopiesTheValue)
{
    int i = 41;
    CORBAAny a;
    // The last argument is 1 in some calls of this test and 0 in others. The sources are changed
    // afterwards in both kinds, so neither value may make the any keep the caller's memory.
    a.replace(CORBAAny::tk_long, &i, 1);
    i = 42;
    int out = 0;
    EXPECT_TRUE(a >> out);
    EXPECT_EQ(out, 41);

    char text[] = "mutable";
    a.replace(CORBAAny::tk_string, text, 1);
    text[0] = 'M';
    EXPECT_EQ(Text(a.value()), "mutable");

    double d = 3.5;
    a.replace(CORBAAny::tk_double, &d, 0);
    d = 0;
    EXPECT_EQ(Read<double>(a), 3.5);

    KyrUnicodeString u("wide");
    // For this code replace takes the address of a KyrUnicodeString, while value() gives back
    // UTF-8 characters. The two pointers are therefore not interchangeable, as they are for
    // tk_string.
    a.replace(CORBAAny::tk_wstring, &u, 1);
    u = KyrUnicodeString("changed");
    EXPECT_EQ(Text(a.value()), "wide");

    _SEQUENCE_octet octets = Octets({1, 2});
    a.replace(CORBAAny::tk_octetseq, &octets, 1);
    octets[0] = 9;
    EXPECT_TRUE(*static_cast<const _SEQUENCE_octet*>(a.value()) == Octets({1, 2}));

    // 16-bit and 8-bit codes read only their width.
    const unsigned char wide[4] = {0x34, 0x12, 0xFF, 0xFF};
    // The bytes 34 12 give 0x1234 with the low byte first, so a little-endian machine is assumed.
    // The FF bytes behind them are there to spoil the result if more than the width of the code is
    // taken in.
    a.replace(CORBAAny::tk_ushort, wide, 0);
    unsigned short us = 0;
    EXPECT_TRUE(a >> us);
    EXPECT_EQ(us, 0x1234);
    a.replace(CORBAAny::tk_octet, wide, 0);
    EXPECT_EQ(Read<uint8_t>(a), 0x34);

    // An object gets a reference of its own; the caller keeps its own.
    CountingBaseUnknown* object = NewObject();
    // The count goes from 1 to 2 even though the last argument is 1, so the caller's reference is
    // not handed over and still has to be released by its owner.
    a.replace(CORBAAny::tk_objref, object, 1);
    EXPECT_EQ(object->GetRefCount(), 2u);
    // Replacing the object with a number must give up the reference of the any at once and not
    // wait for its destruction.
    a.replace(CORBAAny::tk_long, &i, 0);
    EXPECT_EQ(object->GetRefCount(), 1u);
}

TEST_F(CORBAAnyTest, ValueLiesInsideTheAnyOrItsBox)
{
    // Inline codes: inside the any itself.
    CORBAAny inl(7u);
    const char* begin = reinterpret_cast<const char*>(&inl);
    const char* at = static_cast<const char*>(inl.value());
    // The value has to start within the bytes of the any. A pointer obtained this way is thus tied
    // to that one any and does not outlive it or follow a copy.
    EXPECT_TRUE(at >= begin && at < begin + sizeof(CORBAAny));
    // Boxed codes: copies share one box, so their values lie at one address.
    const CORBAAny boxed[] = {CORBAAny(1.0), CORBAAny("t"), CORBAAny(KyrUnicodeString("u")),
                              Holding(Octets({1})), Holding(Anys({CORBAAny(1)}))};
    for (const CORBAAny& a : boxed) {
        CORBAAny copy(a);
        CORBAAny assigned;
        assigned = a;
        // Checked before the comparisons below, because two null values would also be equal and
        // would prove nothing about sharing.
        EXPECT_NE(a.value(), nullptr) << a.type();
        EXPECT_EQ(copy.value(), a.value()) << a.type();
        EXPECT_EQ(assigned.value(), a.value()) << a.type();
    }
    // Fresh insertions make fresh boxes.
    EXPECT_NE(CORBAAny(1.0).value(), boxed[0].value());
}

// --- ownership -----------------------------------------------------------------

TEST_F(CORBAAnyTest, CopiesShareTheBoxAndTheLastOneFreesIt)
{
    // Held by pointer so that the first owner can be destroyed at a chosen moment, while the
    // others are still in use.
    auto first = std::make_unique<CORBAAny>(6.25);
    CORBAAny second(*first);
    CORBAAny third;
    third = second;
    const void* where = first->value();
    first.reset();
    EXPECT_EQ(second.value(), where);
    EXPECT_EQ(Read<double>(second), 6.25);
    // second leaves the box for an inline value, which makes third the last owner. The double must
    // still be readable through it.
    second = CORBAAny(1);
    EXPECT_EQ(Read<double>(third), 6.25);
    // Self-assignment keeps the box.
    CORBAAny& alias = third;
    // Source and target are one any and the only owner of the box. Dropping the old content before
    // sharing the new would free the very box that is about to be kept.
    third = alias;
    third << alias;
    EXPECT_EQ(third.value(), where);
    EXPECT_EQ(Read<double>(third), 6.25);
    // Leaks or double frees of the boxes show under the address sanitizer.
}

TEST_F(CORBAAnyTest, ObjectReferences)
{
    CountingBaseUnknown* object = NewObject();
    {
        // The counts can be followed from the test's own reference: a makes 2, b and c make 4,
        // extraction makes 5 and its release 4 again, and storing 3 in b leaves 3. The end of the
        // block takes away a and c, which leaves 1.
        CORBAAny a(object);
        EXPECT_EQ(object->GetRefCount(), 2u);
        CORBAAny b(a);
        CORBAAny c;
        c = a;
        EXPECT_EQ(object->GetRefCount(), 4u);
        // Self-assignment must balance: a reference gained without one released would show as 5,
        // the reverse as 3.
        a = a;
        EXPECT_EQ(object->GetRefCount(), 4u);
        // The conversion lends the object; extraction gives the caller a reference.
        EXPECT_EQ(static_cast<const KyrBaseUnknown*>(a), object);
        EXPECT_EQ(object->GetRefCount(), 4u);
        KyrBaseUnknown* out = nullptr;
        EXPECT_TRUE(a >> out);
        EXPECT_EQ(out, object);
        EXPECT_EQ(object->GetRefCount(), 5u);
        out->Release();
        b << 3;
        EXPECT_EQ(object->GetRefCount(), 3u);
        // Objects are lent only for code 10.
        EXPECT_EQ(static_cast<const KyrBaseUnknown*>(b), nullptr);
    }
    EXPECT_EQ(object->GetRefCount(), 1u);
}

TEST_F(CORBAAnyTest, StoringWhatTheAnyItselfHolds)
{
    // The new content is built before the old one goes.
    CORBAAny text("self");
    // The source characters lie in the box that this insertion replaces. The cast selects the text
    // overload, since value() returns an untyped pointer.
    text << static_cast<const char*>(text.value());
    EXPECT_EQ(Text(text.value()), "self");
    text.replace(CORBAAny::tk_string, text.value(), 0);
    EXPECT_EQ(Text(text.value()), "self");

    CORBAAny number(2.0);
    number.replace(CORBAAny::tk_double, number.value(), 0);
    EXPECT_EQ(Read<double>(number), 2.0);

    // An element of the any's own sequence, stored into the any.
    CountingBaseUnknown* object = NewObject();
    CORBAAny outer;
    outer << Anys({CORBAAny(object), CORBAAny("inner")});
    const _SEQUENCE_CORBAAny* held = static_cast<const _SEQUENCE_CORBAAny*>(outer.value());
    // The element lives in a box that outer alone owns, so the assignment destroys its own source
    // once the new content is in place. From here on held points to freed memory and may not be
    // used until it is set again.
    outer = (*held)[1];
    EXPECT_EQ(Text(outer.value()), "inner");
    outer << Anys({CORBAAny(object)});
    held = static_cast<const _SEQUENCE_CORBAAny*>(outer.value());
    // Here the element holds an object. Its reference must be taken before the old sequence goes,
    // as the sequence releases its own.
    outer << (*held)[0];
    EXPECT_EQ(outer.value(), object);
    outer << Anys({CORBAAny(5)});
    // The whole sequence is its own source, so the elements have to be taken over before the box
    // that contains them is dropped.
    outer << *static_cast<const _SEQUENCE_CORBAAny*>(outer.value());
    EXPECT_TRUE(*static_cast<const _SEQUENCE_CORBAAny*>(outer.value()) == Anys({CORBAAny(5)}));
}

TEST_F(CORBAAnyTest, CopiesOnManyThreads)
{
    // Box counts are atomic: copies of one any may live on different threads.
    const CORBAAny shared("shared between threads");
    const void* where = shared.value();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // Each pass adds two owners to the box and removes them again, which makes 160000
            // additions over the four threads. An update lost between threads could free the box
            // early, or leave it behind at the end.
            for (int k = 0; k < 20000; ++k) {
                CORBAAny copy(shared);
                CORBAAny other;
                other = copy;
            }
        });
    // The threads use the shared any by reference, so they must have finished before it goes out
    // of scope.
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(shared.value(), where);
    EXPECT_EQ(Text(shared.value()), "shared between threads");
}

// --- object lists ----------------------------------------------------------

TEST_F(CORBAAnyTest, ObjectListsToAndFromAnys)
{
    KyrBaseUnknown* objects[] = {NewObject(), NewObject(), NewObject()};
    KyrListValKyrBaseUnknown_var list;
    // The list ends up with a reference of its own for each object, and the test keeps the one it
    // had.
    for (KyrBaseUnknown* o : objects)
        list.Append(KyrBaseUnknown_var(o));

    CORBAAny a;
    a << list;
    ASSERT_EQ(a.type(), CORBAAny::tk_anyseq);
    // This refers into the box of a, so a must stay alive and unchanged as long as s is used.
    const _SEQUENCE_CORBAAny& s = *static_cast<const _SEQUENCE_CORBAAny*>(a.value());
    ASSERT_EQ(s.length(), 3);
    EXPECT_EQ(s.max(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(s[i].type(), CORBAAny::tk_objref);
        EXPECT_EQ(static_cast<const KyrBaseUnknown*>(s[i]), objects[i]);
        EXPECT_EQ(objects[i]->GetRefCount(), 3u); // ours, the list's, the any's
    }

    // The list starts with an item so that the extraction shows it replaces the content: appending
    // would give a size of 4 instead of 3.
    KyrListValKyrBaseUnknown_var back;
    back.Append(KyrBaseUnknown_var(objects[2]));
    back << a;
    ASSERT_EQ(back.Size(), 3);
    // The list counts from 1 while the array and the sequence count from 0, hence the shift by
    // one.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(back[i + 1].Get(), objects[i]);

    // Any element that is not an object leaves the list as it was.
    KyrListValKyrBaseUnknown_var kept;
    kept.Append(KyrBaseUnknown_var(objects[0]));
    // The valid object comes first on purpose. Code that changed the list while still checking the
    // elements would already have put it in before reaching the 3.
    kept << Anys({CORBAAny(objects[1]), CORBAAny(3)});
    ASSERT_EQ(kept.Size(), 1);
    EXPECT_EQ(kept[1].Get(), objects[0]);
    // An any that holds no sequence at all is treated the same way and leaves the list alone.
    kept << CORBAAny(7);
    EXPECT_EQ(kept.Size(), 1);
    // Null objects (code 10, flag clear) come out as null items.
    kept << Anys({CORBAAny(static_cast<const KyrBaseUnknown*>(nullptr)), CORBAAny(objects[1])});
    ASSERT_EQ(kept.Size(), 2);
    EXPECT_EQ(kept[1].Get(), nullptr);
    EXPECT_EQ(kept[2].Get(), objects[1]);
    // Code 12 without a box is an empty sequence: the list is emptied.
    kept << CORBAAny(CORBAAny::tk_anyseq, nullptr, 0);
    EXPECT_EQ(kept.Size(), 0);
    // Elements past the length do not count.
    _SEQUENCE_CORBAAny partial = Anys({CORBAAny(objects[0]), CORBAAny(2)});
    // Shortening hides the number 2 from the list. If it were still looked at, the extraction
    // would be refused and the list would stay empty.
    partial.length(1);
    kept << partial;
    ASSERT_EQ(kept.Size(), 1);

    // An empty list gives code 12 with an empty sequence.
    CORBAAny none;
    none << KyrListValKyrBaseUnknown_var();
    EXPECT_EQ(none.type(), CORBAAny::tk_anyseq);
    // value() is followed here, so even an empty list has to produce a real sequence in a box and
    // not just the bare code.
    EXPECT_EQ(static_cast<const _SEQUENCE_CORBAAny*>(none.value())->length(), 0);
}

// --- as container items ----------------------------------------------------

TEST_F(CORBAAnyTest, ManagerKeepsAnysInTuples)
{
    const KyrVltCollecManager& mgr = KyrVltDefaultCollecManager<CORBAAny>::manager();
    // Pins the size of an any, so a field that makes it larger fails here.
    EXPECT_EQ(mgr.SizeOf(), 16u);
    // Zero goes with the raw memory moves used further down: an any must stay valid when its bytes
    // are moved to another address, so it may not store a pointer into itself.
    EXPECT_EQ(mgr.ManagedMoves(), 0u);
    EXPECT_EQ(&mgr, &KyrVltDefaultCollecManager<CORBAAny>::manager());

    typedef KyrVltTuple<CORBAAny> Tuple;
    CountingBaseUnknown* object = NewObject();
    {
        const CORBAAny first[] = {CORBAAny(object), CORBAAny("text")};
        Tuple* t = Tuple::Create(2, first);
        // Inserting at the front moves the items by raw memory moves.
        for (int k = 0; k < 40; ++k)
            t = t->Insert(0, CORBAAny(static_cast<double>(k)));
        // The 40 insertions push the two first items back: the object from 0 to 40 and the text
        // from 1 to 41. The last number inserted, 39, ends up at index 0.
        ASSERT_EQ(t->Size(), 42);
        EXPECT_EQ(object->GetRefCount(), 3u); // ours, the array's, the tuple's
        // A shared tuple is copied at the first write: the copy shares the boxes.
        t->IncrementCRef();
        // The tuple has two owners at this point, so Set may not write in place. It returns a
        // separate tuple and gives up one of the two, which is why a single Release of t is enough
        // later. Index 40 is the place of the object, so the new tuple holds the number 1 there
        // and t keeps the object.
        Tuple* copy = t->Set(40, CORBAAny(1));
        EXPECT_NE(copy, t);
        EXPECT_EQ(object->GetRefCount(), 3u); // the copy shares the object
        // Equal addresses show that the text was shared and not duplicated when the tuple was
        // copied.
        EXPECT_EQ(copy->Get(41)->value(), t->Get(41)->value());
        EXPECT_EQ(Text(t->Get(41)->value()), "text");
        // t must not have noticed the write: its numbers, its text and its object are still those
        // from before.
        EXPECT_EQ(Read<double>(*t->Get(0)), 39.0);
        EXPECT_EQ(static_cast<const KyrBaseUnknown*>(*t->Get(40)), object);
        // Takes out the first 41 of the 42 items and leaves only the text. Remove may return
        // another tuple, so its result has to be stored.
        copy = copy->Remove(0, 41, false);
        EXPECT_EQ(copy->Size(), 1);
        copy->Release();
        t->Release();
    }

    // Default items are empty anys; hash and order do not exist.
    alignas(CORBAAny) unsigned char raw[sizeof(CORBAAny)];
    // Filled with a non-zero pattern so that InitVect has to build the any itself; zeroed memory
    // might pass for an empty any without any work being done.
    std::memset(raw, 0xEE, sizeof raw);
    mgr.InitVect(raw, 1);
    EXPECT_TRUE(!*reinterpret_cast<CORBAAny*>(raw));
    {
        // The recorder lives only for this block, around the two calls that are expected to report
        // an error.
        kyrtest::RecordingHandlers handlers;
        EXPECT_EQ(mgr.Hash(raw), 0u);
        EXPECT_EQ(mgr.Compare(raw, raw), 0);
        // One report for Hash and one for Compare. The number is asserted because the next line
        // reads the first report.
        ASSERT_EQ(handlers.fatal().size(), 2u);
        EXPECT_EQ(handlers.fatal()[0].message, "AssertionFailed:0");
    }
    // The any was built in raw bytes, so no destructor runs for it by itself. This call is the
    // counterpart of InitVect.
    mgr.UnsetVect(raw, 1);
}

} // namespace
