// Text stream: targets, line tracking, escaping, quoting, numbers and the
// text form of values in the normal and the JSON mode.
#include "KyrVltTextStream.h"

#include "KyrAnyBuilders.h"
#include "KyrOmy/CORBAAny.h"
#include "KyrOmy/_SEQUENCE_CORBAAny.h"
#include "KyrOmy/_SEQUENCE_octet.h"
#include "KyrTestSupport.h"
#include "KyrVltAny.h"
#include "KyrVltKeyString.h"
#include "KyrVltKeyValueBlock.h"
#include "KyrVltLogHook.h"
#include "KyrVltScriptNode.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

using KyrVlt::endl;
using KyrVlt::json_mode;

namespace {

// The length is taken from the string, so a NUL in the output does not shorten the text under
// comparison, and a null buffer becomes an empty string.
std::string Text(const KyrVltTextStream& s)
{
    const KyrVltUTF8String out = s.ToUTF8String();
    return std::string(out.rawMeat() != nullptr ? out.rawMeat() : "", static_cast<size_t>(out.length()));
}

// The log hook is a plain function without a context argument, so what it receives has to go into
// a global. LogCapture empties it at the start of each capture.
std::vector<std::string> g_logged;
void Record(char severity, const char* id, const char*)
{
    // Severity and id are joined into one key: 'W' with "VLT-FTA_1" gives "WVLT-FTA_1". The
    // message text is not kept, so tests do not depend on its wording.
    g_logged.push_back(std::string(1, severity) + id);
}

// Holds the Record hook for the length of a scope and then puts the former hook back, also when an
// ASSERT leaves the test early.
struct LogCapture
{
    KyrVltLogFunction m_previous;
    LogCapture() : m_previous(KyrVltSetLogFunction(&Record)) { g_logged.clear(); }
    ~LogCapture() { KyrVltSetLogFunction(m_previous); }
};

// Parses text as strict JSON (no comments, nothing after the value); the
// failure names the parser's complaint and the text.
::testing::AssertionResult ParsesAsJson(const std::string& text, nlohmann::json* out = nullptr)
{
    try {
        // The third argument makes the parser throw on bad text, which the handler below turns
        // into a test failure; the fourth refuses comments. On failure *out keeps its old value.
        nlohmann::json value = nlohmann::json::parse(text, nullptr, true, false);
        if (out != nullptr) *out = std::move(value);
        return ::testing::AssertionSuccess();
    } catch (const nlohmann::json::exception& e) {
        return ::testing::AssertionFailure() << e.what() << " in: " << text;
    }
}

std::string JsonText(const KyrVltAny& v)
{
    KyrVltTextStream s;
    s << json_mode << v;
    return Text(s);
}

// The elements are 1 to n, so a missing or swapped element shows in the text. An n of 0 gives an
// empty list that still has the element kind int.
KyrVltAny IntList(int n)
{
    KyrVltAny v = KyrVltAny::CreateList(vlt_int);
    for (int i = 1; i <= n; ++i)
        v.Append(KyrVltAny(i));
    return v;
}

// The number is stored as an int and only its kind is changed afterwards. This allows pairs such
// as -1 with vlt_uint, whose text must be 4294967295.
KyrVltAny Typed(int value, KyrVltKind kind)
{
    KyrVltAny v(value);
    v.SetExtendedKind(kind);
    return v;
}

} // namespace

TEST(KyrVltTextStream, LinesAndIndentation)
{
    {
        KyrVltTextStream s;
        s.Indent(1);
        // A newline inside the text marks a new line, but the indentation is written only with the
        // next write. The tab therefore lands before "c" and not before "b".
        s << "a\nb"
          << "c";
        EXPECT_EQ(Text(s), "a\nb\tc");
    }
    {
        KyrVltTextStream s;
        // begin_block writes " {" with a newline and indents by one level; end_block takes the
        // level back before it writes the brace, so "}" stands at the margin.
        s.begin_block();
        s << "x" << endl;
        s.end_block();
        EXPECT_EQ(Text(s), " {\n\tx\n}\n");
    }
    {
        KyrVltTextStream s;
        s.set_indent_with_space(1);
        s.Indent(2);
        s << "\n"
          << "y";
        // Indentation passes through the escaping like other text: the newline becomes %0a and the
        // two indenting spaces become "++". The line written before the switch stays as it was.
        s.set_url_escape(1);
        s << "\n"
          << "z";
        EXPECT_EQ(Text(s), "\n  y%0a++z");
    }
    // A stream without a target collects in memory, and IsOpened is false for it because it tells
    // of an opened target.
    KyrVltTextStream empty;
    EXPECT_EQ(Text(empty), "");
    EXPECT_EQ(empty.Size(), 0);
    EXPECT_FALSE(empty.IsOpened());
}

TEST(KyrVltTextStream, FlagsAndSetters)
{
    KyrVltTextStream s;
    // The default flags are read instead of assumed, so the comparisons below hold whatever bits a
    // new stream starts with.
    const unsigned short base = s.GetIFlags();
    // Each setter returns the state from before the call, which lets a caller switch a mode and
    // restore it later.
    EXPECT_FALSE(s.set_xml_escape(1));
    EXPECT_TRUE(s.set_xml_escape(0));
    EXPECT_FALSE(s.SetJsonEscaping(1));
    EXPECT_EQ(s.GetIFlags(), base | 0x00C);
    EXPECT_TRUE(s.SetJsonEscaping(0));
    // JSON escaping counts as on only when both 0x004 and 0x008 are set. With one bit present the
    // setter still reports that it was off.
    s.SetIFlags(0x004);
    EXPECT_FALSE(s.SetJsonEscaping(1)); // only one of the two was set
    s.ResetIFlags(0x00C);
    s << KyrVlt::pedantic_identifier << KyrVlt::float_with_zero;
    // The two manipulators add 0x010 and 0x004 to the defaults. The 0x00C bits were cleared just
    // before, so 0x004 can only come from here.
    EXPECT_EQ(s.GetIFlags(), base | 0x014);
}

TEST(KyrVltTextStream, Escaping)
{
    // When both escapes are on, XML goes first: "<" becomes "&lt;", and then its ampersand becomes
    // %26, giving "%26lt;". URL escaping writes a space as "+", uses lower-case hex digits and
    // works byte by byte, so a two-byte character gives two groups.
    struct Case
    {
        bool xml, url;
        const char* in;
        const char* out;
    } cases[] = {
        {false, true, "a b/c", "a+b%2fc"},
        {true, true, "<", "%26lt;"},
        {true, false, "\"&<>x", "&quot;&amp;&lt;&gt;x"},
        {false, true, "a#b\"<>\x7f", "a%23b%22%3c%3e%7f"},
        {false, true, "-._!*'()", "-._!*'()"},
        {false, true, "\xc3\xa9@", "%c3%a9%40"},
        {false, false, "<&>", "<&>"},
    };
    for (const Case& c : cases) {
        KyrVltTextStream s;
        s.set_xml_escape(c.xml);
        s.set_url_escape(c.url);
        s << c.in;
        EXPECT_EQ(Text(s), c.out) << c.in;
    }
}

TEST(KyrVltTextStream, Quoting)
{
    struct Case
    {
        // A backquote asks for identifier quoting, which is left out when the text is a plain name
        // such as "$x_1". With 0 the text is quoted only when it needs it: a"b stays bare, but a
        // tab forces quotes, and then the inner quote is escaped as well.
        char q;
        const char* text;
        unsigned short flags;
        const char* out;
    } cases[] = {
        {'`', "abc", 0, "abc"},
        {'`', "abc", 0x010, "`abc`"},
        {'`', "link", 0, "`link`"},
        {'`', "a b", 0, "`a b`"},
        {'`', "$x_1", 0, "$x_1"},
        {'`', "1x", 0, "`1x`"},
        {'`', "", 0, "``"},
        {'`', "a b", 0x00C, "\"a b\""},
        {'`', "abc", 0x00C, "\"abc\""},
        {'"', "a\tb", 0, "\"a\\tb\""},
        {'"', "a\x01", 0, "\"a\\x01\""},
        {'"', "a\x01", 0x00C, "\"a\\u0001\""},
        {0, "plain", 0, "plain"},
        {0, "a\"b", 0, "a\"b"},
        {0, "a\t\"", 0, "\"a\\t\\\"\""},
    };
    for (const Case& c : cases) {
        KyrVltTextStream s;
        s.SetIFlags(c.flags);
        s.quote(c.q, c.text);
        EXPECT_EQ(Text(s), c.out) << c.text;
    }
    KyrVltTextStream f;
    f.facet("name", "v w", '"');
    // Without a name only the " #" introducer is written, with no parentheses.
    f.facet(nullptr);
    EXPECT_EQ(Text(f), " #name(\"v w\") #");
}

TEST(KyrVltTextStream, NumbersAndTheirWarning)
{
    LogCapture log;
    KyrVltTextStream s;
    // Without 0x100 the stream writes the legacy number text, and logs when that differs from the
    // consistent text.
    s.ResetIFlags(0x100);
    s << 0.5;
    // 0.5 has the same text in both forms, so nothing is logged. 0.1 is written as "0.1" where the
    // consistent form has 17 digits, and gives one warning.
    EXPECT_TRUE(g_logged.empty());
    s << " " << 0.1;
    ASSERT_EQ(g_logged.size(), 1u);
    EXPECT_EQ(g_logged[0], "WVLT-FTA_1");
    EXPECT_EQ(Text(s), "0.5 0.1");

    KyrVltTextStream c;
    // With the flag set the full digits are written and nothing is compared, so the log still
    // holds the single entry from above.
    c.SetIFlags(0x100);
    c << 0.1 << " " << 3.0;
    EXPECT_EQ(Text(c), "0.10000000000000001 3.0");
    EXPECT_EQ(g_logged.size(), 1u);

    KyrVltTextStream j;
    j.ResetIFlags(0x100);
    j.SetJsonEscaping(1);
    // Cleared so that the first entry below comes from the JSON stream, whose warning has an id of
    // its own.
    g_logged.clear();
    j << 3.0 << " " << 0.05;
    EXPECT_EQ(Text(j), "3.0 5.0e-2");
    ASSERT_FALSE(g_logged.empty());
    EXPECT_EQ(g_logged[0], "WVLT-FTA_2");

    KyrVltTextStream n;
    n << KyrString("s") << KyrUnicodeString("u") << 1.0 / 0.0 << " " << -7 << " " << 42u << " " << -5LL << " "
      << static_cast<size_t>(9) << 'c';
    // size_t 9 is written as a number but 'c' as a character, and infinity as "inf".
    EXPECT_EQ(Text(n), "suinf -7 42 -5 9c");
    KyrVltTextStream jn;
    jn << json_mode << 1.0 / 0.0;
    // JSON has no number for infinity, so null takes its place.
    EXPECT_EQ(Text(jn), "null");
}

TEST(KyrVltTextStream, BytesUuidsIntegersPointers)
{
    const unsigned char bytes[] = {1, 255};
    // The uuid is given in five groups but written in four: the last hyphen is left out in both
    // modes, and the normal mode puts 0u in front.
    KyrUuid u("00112233-4455-6677-8899-aabbccddeeff");
    KyrVltTextStream s;
    s.binary(bytes, 2);
    s << " " << u << " ";
    s.write_integer(5, vlt_time);
    // The cast selects the pointer overload. A null pointer is written at full width, with 16 hex
    // digits.
    s << " " << static_cast<const void*>(nullptr);
    EXPECT_EQ(Text(s), "b'01ff' 0u00112233-4455-6677-8899aabbccddeeff cast 5 as time 0x0000000000000000");
    KyrVltTextStream j;
    j << json_mode;
    // Bytes 01 ff are the bits 000000 011111 1111, filled up with 00, which in Base64 reads "Af8"
    // and one padding sign.
    j.binary(bytes, 2);
    j << u;
    j.write_integer(5, vlt_time);
    EXPECT_EQ(Text(j), "{ \"type\": \"binary/Base64\", \"value\": \"Af8=\" }"
                       "{\"type\":\"uuid\",\"value\":\"00112233-4455-6677-8899aabbccddeeff\"}"
                       "{\"type\":\"time\",\"value\":5}");
}

TEST(KyrVltTextStream, ValueForms)
{
    KyrVltAny bools = KyrVltAny::CreateList(vlt_boolean);
    bools.Append(KyrVltAny::CreateBoolean(1));
    bools.Append(KyrVltAny::CreateBoolean(0));
    KyrVltAny octets = KyrVltAny::CreateList(vlt_octet);
    octets.Append(KyrVltAny(static_cast<unsigned char>(1)));
    octets.Append(KyrVltAny(static_cast<unsigned char>(255)));
    KyrVltAny ident;
    ident.SetIdentifier(KyrVltKeyString("a b"));
    KyrVltAny mixed = KyrVltAny::CreateList(vlt_any);
    mixed.Append(KyrVltAny(1));
    mixed.Append(KyrVltAny("x\ty"));
    struct Case
    {
        KyrVltAny value;
        // The normal text names a kind only where the value alone would not show it: an int, a
        // long long and a single octet are bare digits, while a short gets a cast. An empty int
        // list is "0" here but "[]" in JSON, whereas an empty list of vlt_any is "[]" in both.
        const char* normal;
        const char* json;
    } cases[] = {
        {KyrVltAny(), "null", "null"},
        {KyrVltAny(7), "7", "7"},
        {KyrVltAny(7LL), "7", "7"},
        {bools, "[true,false]", "[true,false]"},
        {octets, "b'01ff'", "{ \"type\": \"binary/Base64\", \"value\": \"Af8=\" }"},
        {KyrVltAny(static_cast<unsigned char>(9)), "9", "9"},
        {KyrVltAny("a\tb"), "\"a\\tb\"", "\"a\\tb\""},
        {KyrVltAny("a\x02"), "\"a\\x02\"", "\"a\\u0002\""},
        {KyrVltAny::CreateTime(5LL), "cast 5 as time", "{\"type\":\"time\",\"value\":5}"},
        {Typed(3, vlt_short), "cast 3 as short", "{\"type\":\"short\",\"value\":3}"},
        {ident, "`a b`", "\"a b\""},
        {KyrVltAny::CreateList(vlt_int), "0", "[]"},
        {mixed, "[1,\"x\\ty\"]", "[1,\"x\\ty\"]"},
        {KyrVltAny::CreateList(vlt_any), "[]", "[]"},
        {KyrVltAny::CreateEnum(KyrVltKeyString("Red"), 1), "cast Red as enum",
         "{\"type\":\"enum\",\"value\":\"Red\"}"},
    };
    for (const Case& c : cases) {
        KyrVltTextStream s;
        s << c.value;
        EXPECT_EQ(Text(s), c.normal);
        KyrVltTextStream j;
        j << json_mode << c.value;
        EXPECT_EQ(Text(j), c.json);
        // The exact text is compared above; this also makes sure that the expected JSON strings in
        // the table are themselves valid.
        EXPECT_TRUE(ParsesAsJson(Text(j)));
    }
    KyrVltAny p = KyrVltAny::CreatePointer(nullptr, vlt_pointer);
    nlohmann::json parsed;
    ASSERT_TRUE(ParsesAsJson(JsonText(p), &parsed));
    // The address is a JSON string, since JSON has no hexadecimal numbers. Comparing parsed values
    // leaves spacing and member order open.
    EXPECT_EQ(parsed, nlohmann::json::parse(R"({"type":"pointer","value":"0x0000000000000000"})"));
}

// JSON-mode text parses, and what it reads back as is what was written.
TEST(KyrVltTextStream, JsonReadsBack)
{
    using nlohmann::json;
    // Every byte JSON must escape, DEL, and non-ASCII text of 2, 3 and 4 bytes.
    std::string awkward = "q\"b\\s/\x7f \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
    // The loop starts at 1 because the text is handed on through c_str(), which would end at a
    // NUL. The case "a\0b" covers that byte with an explicit length.
    for (char c = 1; c < 0x20; ++c)
        awkward += c;
    KyrVltAny bytes = KyrVltAny::CreateList(vlt_octet);
    // Six bytes make two full Base64 groups, so there is no padding, and 00 01 7f encodes to
    // "AAF/", which brings a slash into the text.
    for (unsigned char b : {0x00, 0x01, 0x7f, 0x80, 0xff, 0x78})
        bytes.Append(KyrVltAny(b));
    KyrVltAny strings = kyrtest::Typed({KyrVltAny("a"), KyrVltAny(awkward.c_str())});
    json twelve = json::array();
    for (int i = 1; i <= 12; ++i)
        twelve.push_back(i);
    // Builds the object with type and value that the stream writes for kinds JSON cannot express
    // directly.
    const auto typed = [](const char* type, const json& value) {
        return json{{"type", type}, {"value", value}};
    };
    struct Case
    {
        KyrVltAny value;
        // Identifiers such as "true" and "null" must come back as strings, not as the JSON
        // literals. Empty lists of each element kind must come back as empty arrays.
        json expected;
    } cases[] = {
        {KyrVltAny(), nullptr},
        {KyrVltAny(INT32_MIN), INT32_MIN},
        {KyrVltAny(INT32_MAX), INT32_MAX},
        {KyrVltAny(static_cast<long long>(INT64_MIN)), INT64_MIN},
        {KyrVltAny(9007199254740993LL), 9007199254740993LL}, // not exact as a double
        {KyrVltAny::CreateBoolean(0), false},
        {KyrVltAny(awkward.c_str()), awkward},
        {KyrVltAny(KyrVltUTF8String("a\0b", 3)), std::string("a\0b", 3)},
        {kyrtest::Ident("a b"), "a b"},
        {kyrtest::Ident("abc"), "abc"},
        {kyrtest::Ident("true"), "true"},
        {kyrtest::Ident("null"), "null"},
        {kyrtest::Ident("q\"\x01"), "q\"\x01"},
        {bytes, typed("binary/Base64", "AAF/gP94")},
        {KyrVltAny(static_cast<unsigned char>(200)), 200},
        {kyrtest::Uuid(0xab), typed("uuid", "ab020304-0506-0708-090a0b0c0d0e0f10")},
        {IntList(12), twelve},
        {strings, json::array({"a", awkward})},
        {KyrVltAny::CreateList(vlt_int), json::array()},
        {KyrVltAny::CreateList(vlt_double), json::array()},
        {KyrVltAny::CreateList(vlt_string), json::array()},
        {KyrVltAny::CreateList(vlt_boolean), json::array()},
        {KyrVltAny::CreateList(vlt_octet), json::array()},
        {kyrtest::AnyList({KyrVltAny(1), kyrtest::AnyList({KyrVltAny(2), KyrVltAny("x")}),
                           KyrVltAny::CreateList(vlt_any), KyrVltAny(), KyrVltAny(2.5), IntList(12)}),
         json::array({1, json::array({2, "x"}), json::array(), nullptr, 2.5, twelve})},
        {KyrVltAny::CreateTime(5LL), typed("time", 5)},
        {Typed(-3, vlt_short), typed("short", -3)},
        {Typed(65535, vlt_ushort), typed("ushort", 65535)},
        {Typed(-1, vlt_uint), typed("uint", 4294967295u)},
        {KyrVltAny::CreateEnum(KyrVltKeyString("R\"d"), 1), typed("enum", "R\"d")},
    };
    for (const Case& c : cases) {
        const std::string text = JsonText(c.value);
        json parsed;
        EXPECT_TRUE(ParsesAsJson(text, &parsed));
        // Parsed values are compared, so line breaks, indentation and the choice of escapes do not
        // matter, only what a reader of the text gets.
        EXPECT_EQ(parsed, c.expected) << text;
    }

    KyrVltKeyValueBlock block;
    block.SetValue(KyrVltKeyString("a\\b"), KyrVltAny(awkward.c_str()));
    // Keys need the same escaping as values: this one holds two control characters, and the others
    // a backslash and a three-byte character.
    block.SetValue(KyrVltKeyString("\x01\t"),
                   kyrtest::AnyList({KyrVltAny(1), KyrVltAny::CreateList(vlt_int)}));
    block.SetValue(KyrVltKeyString("\xe2\x82\xac"), kyrtest::Uuid(1));
    KyrVltTextStream b;
    b << json_mode << block;
    json parsed;
    ASSERT_TRUE(ParsesAsJson(Text(b), &parsed));
    EXPECT_EQ(parsed, (json{{"a\\b", awkward},
                            {"\x01\t", json::array({1, json::array()})},
                            {"\xe2\x82\xac", typed("uuid", "01020304-0506-0708-090a0b0c0d0e0f10")}}));
}

// A map value is its key-value block; in JSON mode it must read back as an
// object of its entries.
TEST(KyrVltTextStream, JsonMapValueReadsBack)
{
    KyrVltAny map = KyrVltAny::CreateMap();
    map.MapSetValue(KyrVltKeyString("k\"1"), KyrVltAny(1));
    map.MapSetValue(KyrVltKeyString("\xc3\xa9"), kyrtest::AnyList({KyrVltAny(), KyrVltAny("v")}));
    nlohmann::json parsed;
    // The map is placed inside a list, so the test also covers an object nested in an array.
    ASSERT_TRUE(ParsesAsJson(JsonText(kyrtest::AnyList({map})), &parsed));
    EXPECT_EQ(parsed, nlohmann::json::parse(R"([{"k\"1":1,"\u00e9":[null,"v"]}])"));
}

// In JSON mode the consistent number text reads back to the same double. The
// legacy text has 14 significant digits, no sign for -0.0, and 0.0 for
// magnitudes below 1e-307: it reads back to that rounded value.
TEST(KyrVltTextStream, JsonNumbersReadBack)
{
    LogCapture log; // the legacy text logs its differences
    struct Case
    {
        double value;
        // The value that the legacy text reads back as. For example 1/3 keeps 14 digits, and 0.1 +
        // 0.2 becomes 0.3 because its difference lies beyond them. The largest double is cut to a
        // smaller number and so does not overflow when read.
        double legacy;
    } cases[] = {
        {0.1, 0.1},
        {0.05, 0.05},
        {3.0, 3.0},
        {123456.789, 123456.789},
        {1e21, 1e21},
        {1e-7, 1e-7},
        {-2.5e-300, -2.5e-300},
        {1e300, 1e300},
        {-0.0, 0.0},
        {4.9406564584124654e-324, 0.0},
        {2.2250738585072014e-308, 0.0},
        {1.0 / 3, 0.33333333333333},
        {-2.0 / 3, -0.66666666666667},
        {0.1 + 0.2, 0.3},
        {1.7976931348623157e308, 1.7976931348623e308},
    };
    for (const Case& c : cases) {
        // Both number forms are tried for each value, and each time on a new stream, so no flag or
        // text carries over.
        for (const bool consistent : {true, false}) {
            KyrVltTextStream s;
            s << json_mode;
            if (consistent)
                s.SetIFlags(KyrVltTextStream::kConsistentNumbers);
            else
                s.ResetIFlags(KyrVltTextStream::kConsistentNumbers);
            s << c.value;
            nlohmann::json parsed;
            ASSERT_TRUE(ParsesAsJson(Text(s), &parsed));
            // Checked before get, because null is valid JSON and would pass the parse above
            // without being a number.
            ASSERT_TRUE(parsed.is_number()) << Text(s);
            const double back = parsed.get<double>();
            const double expected = consistent ? c.value : c.legacy;
            EXPECT_EQ(back, expected) << Text(s);
            // -0.0 and 0.0 compare as equal, so the sign needs a check of its own. The consistent
            // form has to keep it, the legacy form loses it.
            EXPECT_EQ(std::signbit(back), std::signbit(expected)) << Text(s);
        }
    }
}

TEST(KyrVltTextStream, LongListsBreakAndIndent)
{
    KyrVltTextStream s;
    s << IntList(12);
    // The first break comes after 8 elements and later ones after every 10, so 21 elements break
    // after 8 and after 18. The continuation lines are indented by one level.
    EXPECT_EQ(Text(s), "[1,2,3,4,5,6,7,8,\n\t9,10,11,12]");
    // The level raised for the continuation lines is given back at the end of the list; otherwise
    // whatever is written next would be indented too.
    EXPECT_EQ(s.GetIndent(), 0);
    KyrVltTextStream t;
    t << IntList(21);
    EXPECT_EQ(Text(t), "[1,2,3,4,5,6,7,8,\n\t9,10,11,12,13,14,15,16,17,18,\n\t19,20,21]");
    KyrVltTextStream j;
    // The breaks fall between elements, where JSON allows white space, so the long list still
    // parses to all of its elements in order.
    j << json_mode << IntList(21);
    nlohmann::json parsed;
    ASSERT_TRUE(ParsesAsJson(Text(j), &parsed));
    ASSERT_TRUE(parsed.is_array());
    ASSERT_EQ(parsed.size(), 21u);
    for (int i = 0; i < 21; ++i)
        EXPECT_EQ(parsed[static_cast<size_t>(i)], i + 1);
}

TEST(KyrVltTextStream, DeepNestingIsCut)
{
    KyrVltAny v = KyrVltAny::CreateList(vlt_any);
    for (int i = 0; i < 1000; ++i) {
        // Each round wraps the former list in a new one, which ends in 1001 levels.
        KyrVltAny outer = KyrVltAny::CreateList(vlt_any);
        outer.Append(v);
        v = outer;
    }
    KyrVltTextStream j;
    j << json_mode << v;
    // Only validity is required: the text must stay well formed however the inner levels are
    // written. The shape of the cut is left open on purpose of this check.
    EXPECT_TRUE(ParsesAsJson(Text(j)));
}

TEST(KyrVltTextStream, MemoryChunkBoundaries)
{
    // The sizes lie just below, at and just above 1024, and 3000 spans several such chunks.
    for (int n : {1023, 1024, 1025, 3000}) {
        KyrVltTextStream s;
        std::string expected;
        for (int i = 0; i < n; ++i) {
            // The letters repeat every 26 characters, which does not divide 1024, so a lost,
            // doubled or swapped piece at a boundary changes the text.
            const char c = static_cast<char>('a' + i % 26);
            s << c;
            expected += c;
        }
        EXPECT_EQ(s.Size(), n);
        EXPECT_EQ(Text(s), expected);
        // Building a string directly from the stream is a second way to the collected text, and
        // must give the full length as well.
        const KyrVltUTF8String viaHook(s);
        EXPECT_EQ(viaHook.length(), n);
    }
}

TEST(KyrVltTextStream, Parameters)
{
    KyrVltParameters p;
    p.Parameter("a") << 1;
    // A null name is written as <undefined> and the value still follows. The separator is put
    // between parameters only, and end_block closes the brace and returns the text.
    p.Parameter(nullptr) << "x";
    const KyrVltUTF8String out = p.end_block();
    EXPECT_EQ(std::string(out.rawMeat()), ": { a=1, <undefined>=x }");
}

namespace {
// A fresh folder in the platform's temporary folder, removed with its files.
struct TempFolder
{
    std::string m_path;
    // If no folder can be made, m_path stays empty and nothing is thrown. A test has to check it
    // before building paths, or they would start at the root of the file system.
    TempFolder()
    {
        std::error_code error;
        std::string pattern = (std::filesystem::temp_directory_path(error) / "kyrtsXXXXXX").string();
        // mkdtemp writes the generated name over the X characters, so it needs the string's own
        // writable buffer.
        if (!error && mkdtemp(pattern.data()) != nullptr) m_path = pattern;
    }
    ~TempFolder()
    {
        std::error_code ignored;
        // Runs only for a folder created here. The error argument keeps a failed removal from
        // throwing out of the destructor.
        if (!m_path.empty()) std::filesystem::remove_all(m_path, ignored);
    }
};

// Reads in binary mode, so bytes compare as they are on disk. A file that cannot be opened gives
// an empty text.
std::string FileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream got;
    got << in.rdbuf();
    return got.str();
}

// Sends file descriptor 1 to a temporary file until text() is called.
class StdoutCapture
{
public:
    StdoutCapture() : m_file(std::tmpfile())
    {
        // Text still buffered from earlier has to leave before the switch, or it would end up in
        // the capture.
        std::fflush(stdout);
        if (m_file != nullptr) m_saved = dup(1);
        // If the redirection fails, Restore closes the saved descriptor and sets m_saved to -1, so
        // active() reports false.
        if (m_saved >= 0 && dup2(fileno(m_file), 1) < 0) Restore();
    }
    ~StdoutCapture()
    {
        // Restoring comes before closing the file, so descriptor 1 is back in place even if text()
        // was never called.
        Restore();
        if (m_file != nullptr) std::fclose(m_file);
    }
    // A copy would restore the same descriptor and close the same file a second time.
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;
    bool active() const { return m_saved >= 0; }
    // Restores file descriptor 1 and returns what reached it.
    std::string text()
    {
        Restore();
        if (m_file == nullptr) return std::string();
        std::string out;
        // After dup2, descriptor 1 and m_file share one file position, which stands behind the
        // last byte written. Reading has to start over from the beginning.
        std::rewind(m_file);
        char buffer[256];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, m_file)) > 0)
            out.append(buffer, n);
        return out;
    }

private:
    void Restore()
    {
        // A negative m_saved means that nothing is redirected, so text() followed by the
        // destructor restores only once.
        if (m_saved < 0) return;
        // Flushed while descriptor 1 still leads to the temporary file, so buffered output belongs
        // to the capture and does not appear on the real output afterwards.
        std::fflush(stdout);
        dup2(m_saved, 1);
        close(m_saved);
        m_saved = -1;
    }
    FILE* m_file;
    int m_saved = -1;
};
} // namespace

TEST(KyrVltTextStream, FileTargets)
{
    TempFolder dir;
    ASSERT_FALSE(dir.m_path.empty());
    const std::string path = dir.m_path + "/log.txt";
    std::string backslashed = path;
    std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
    // Each step opens the file (replacing, and so closing, the previous one),
    // and checks the size before writing: the end of the file when appending.
    struct Step
    {
        // A leading ">>" appends even when the append argument is 0, and ">" replaces the file
        // like a bare path does.
        std::string open;
        unsigned char append;
        int sizeBefore;
        std::string text;
        const char* content;
    } steps[] = {
        {path, 0, 0, "one", "one"},      {">>" + path, 0, 3, "two", "onetwo"},
        {path, 1, 6, "3", "onetwo3"},    {">" + path, 0, 0, "x", "x"},
        {backslashed, 0, 0, "bs", "bs"}, {">>" + backslashed, 0, 2, "!", "bs!"},
    };
    {
        KyrVltTextStream s;
        for (const Step& step : steps) {
            EXPECT_EQ(s.Open(KyrVltUTF8String(step.open.c_str()), step.append), 1) << step.open;
            EXPECT_TRUE(s.IsOpened());
            EXPECT_EQ(s.Size(), step.sizeBefore) << step.open;
            s << step.text.c_str();
            EXPECT_EQ(s.Size(), step.sizeBefore + static_cast<int>(step.text.size())) << step.open;
            // The file is read while the stream is still open and without a flush, so each write
            // must already have reached it.
            EXPECT_EQ(FileText(path), step.content) << step.open;
        }
        EXPECT_EQ(s.Close(), 1);
        EXPECT_FALSE(s.IsOpened());
    }
    // Without the folder separators it would be a file of that name here.
    std::remove(backslashed.c_str());

    KyrVltTextStream bad;
    EXPECT_EQ(bad.Open(KyrVltUTF8String((dir.m_path + "/no/such/file").c_str()), 0), 0);
    EXPECT_FALSE(bad.IsOpened());
    // After a failed Open the output is discarded and not collected in memory, so the text stays
    // empty.
    bad << "dropped";
    EXPECT_EQ(Text(bad), "");
    // A NUL inside the path must not open the file named by its start; the
    // extended-length form opens the plain file.
    const std::string withNul = path + std::string("\0.x", 3);
    EXPECT_EQ(bad.Open(KyrVltUTF8String(withNul.data(), static_cast<int>(withNul.size())), 0), 0);
    EXPECT_EQ(FileText(path), "bs!");
    // The same stream can be opened again after failures. The append argument of 1 keeps "bs!" and
    // adds to it.
    EXPECT_EQ(bad.Open(KyrVltUTF8String(("\\\\?\\" + backslashed).c_str()), 1), 1);
    bad << "?";
    bad.Close();
    EXPECT_EQ(FileText(path), "bs!?");
    {
        kyrtest::StderrCapture capture;
        KyrVltTextStream e;
        EXPECT_EQ(e.Open(KyrVltUTF8String(">stderr"), 0), 1);
        e << "to stderr";
        e.flush();
        e.Close();
        EXPECT_EQ(capture.text(), "to stderr");
    }
    {
        // Nothing may be reported while the capture holds file descriptor 1.
        StdoutCapture capture;
        ASSERT_TRUE(capture.active());
        // Results are kept in variables and checked only after text() has restored the descriptor,
        // since a failure message printed earlier would go into the capture.
        int opened = 0;
        int closed = 0;
        bool stillOpen = false;
        {
            KyrVltTextStream o;
            opened = o.Open(KyrVltUTF8String(">stdout"), 0);
            o << "to stdout";
            closed = o.Close();
            // Closing the stream must not close descriptor 1 itself. fcntl returns -1 for a closed
            // descriptor, and the write that follows shows that stdout still works.
            stillOpen = fcntl(1, F_GETFD) != -1;
            if (stillOpen) stillOpen = std::fputs(" and after", stdout) >= 0 && std::fflush(stdout) == 0;
        }
        const std::string text = capture.text();
        EXPECT_EQ(opened, 1);
        EXPECT_EQ(closed, 1);
        EXPECT_TRUE(stillOpen);
        EXPECT_EQ(text, "to stdout and after");
    }
}

TEST(KyrVltTextStream, CorbaAnyForms)
{
    const unsigned char raw[] = {1, 255};
    _SEQUENCE_octet octets(2, raw);
    _SEQUENCE_CORBAAny seq;
    CORBAAny items;
    items << seq;
    CORBAAny oct;
    // CORBA wraps octets and booleans in helper types, because their C++ types may be the same as
    // other basic types and overloading could not tell them apart.
    oct << CORBAAny::from_octet(7);
    CORBAAny boolean;
    boolean << CORBAAny::from_boolean(1);
    CORBAAny bytes;
    bytes << octets;
    _SEQUENCE_CORBAAny three(3);
    // The constructor argument only reserves room. The length has to be set before elements are
    // assigned by index.
    three.length(3);
    three[0] = CORBAAny(1);
    three[1] = CORBAAny("a\"\x01");
    three[2] << seq;
    CORBAAny nested;
    nested << three;
    struct Case
    {
        CORBAAny value;
        // An octet in a CORBAAny gets a cast, unlike the single octet of a KyrVltAny, which is
        // bare digits. A wide string has the prefix u in the normal text and none in JSON.
        const char* normal;
        const char* json;
    } cases[] = {
        {CORBAAny(), "null", "null"},
        {CORBAAny(5), "5", "5"},
        {CORBAAny(static_cast<short>(-2)), "cast -2 as short", "{\"type\":\"short\",\"value\":-2}"},
        {CORBAAny(0.5), "0.5", "0.5"},
        {boolean, "true", "true"},
        {oct, "cast 7 as octet", "{\"type\":\"octet\",\"value\":7}"},
        {CORBAAny("a\tb"), "\"a\\tb\"", "\"a\\tb\""},
        {CORBAAny(KyrUnicodeString("w")), "u\"w\"", "\"w\""},
        {items, "[]", "[]"},
        {nested, "[1,\"a\\\"\\x01\",[]]", "[1,\"a\\\"\\u0001\",[]]"},
        {bytes, "b'01ff'", "{ \"type\": \"binary/Base64\", \"value\": \"Af8=\" }"},
    };
    for (const Case& c : cases) {
        KyrVltTextStream s;
        s << c.value;
        EXPECT_EQ(Text(s), c.normal);
        KyrVltTextStream j;
        j << json_mode << c.value;
        EXPECT_EQ(Text(j), c.json);
        EXPECT_TRUE(ParsesAsJson(Text(j)));
    }
}

TEST(KyrVltTextStream, KeyValueBlocks)
{
    KyrVltKeyValueBlock block;
    block.SetValue(KyrVltKeyString("b"), KyrVltAny(1));
    block.SetValue(KyrVltKeyString("a"), KyrVltAny("x"));
    KyrVltAny list = KyrVltAny::CreateList(vlt_any);
    list.Append(KyrVltAny(2.5));
    list.Append(KyrVltAny());
    block.SetValue(KyrVltKeyString("c d"), list);
    KyrVltTextStream s;
    s << block;
    // The keys were set as b, a, "c d" but are written sorted. They are quoted in the normal mode
    // too, even where they are plain names.
    EXPECT_EQ(Text(s), "{\"a\":\"x\",\"b\":1,\"c d\":[2.5,null]}");
    KyrVltTextStream o;
    // This flag writes the entries in the block's own order, which here is the order they were set
    // in.
    o.SetIFlags(KyrVltTextStream::kBlockIterationOrder);
    o << json_mode << block;
    EXPECT_EQ(Text(o), "{\"b\":1,\"a\":\"x\",\"c d\":[2.5,null]}");
    EXPECT_TRUE(ParsesAsJson(Text(o)));
    KyrVltTextStream e;
    e << KyrVltKeyValueBlock();
    EXPECT_EQ(Text(e), "{}");
}

TEST(KyrVltTextStream, ObjectsWithoutTextHook)
{
    // The test keeps its own reference until the final Release, so the address stays valid while
    // the inner scope holds the value and the streams.
    kyrtest::CountingUnknown* object = kyrtest::CountingUnknown::Create();
    {
        const KyrVltAny v(object, vlt_component);
        char address[32];
        // The expected address is built with 16 upper-case hex digits. Only the normal text
        // carries the remark after it; in JSON the address stands alone as a string.
        std::snprintf(address, sizeof address, "0x%016" PRIXPTR, reinterpret_cast<uintptr_t>(object));
        KyrVltTextStream s;
        s << v;
        EXPECT_EQ(Text(s), std::string("cast ") + address + " /* to implement */ as component");
        KyrVltTextStream j;
        j << json_mode << v;
        EXPECT_EQ(Text(j), std::string("{\"type\":\"component\",\"value\":\"") + address + "\"}");
        EXPECT_TRUE(ParsesAsJson(Text(j)));
    }
    object->Release();
}

TEST(KyrVltTextStreamDeathTest, FileTargetHasNoCollectedOutput)
{
    // In this style the child process starts the test program again and runs this test from the
    // beginning, rather than continuing from a fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A file target that leaves nothing behind, even in the re-run child.
    EXPECT_DEATH(
        {
            KyrVltTextStream s;
            s.Open(KyrVltUTF8String("/dev/null"), 0);
            s.ToUTF8String();
        },
        "AssertionFailed:false");
}

namespace {
// The smallest node that can stand for an exception: the stream reaches the entries through
// AsFacetHolder, which hands out the node's own block.
class ExceptionNode : public KyrVltScriptNode
{
public:
    KyrVltKeyValueBlock* AsFacetHolder() override { return &m_block; }
    KyrVltKeyValueBlock m_block;
};
// Returns the same name for whatever object it is given, so the test shows only where the name
// appears in the text.
KyrVltUTF8String NameOf(IUnknown*)
{
    return KyrVltUTF8String("Oops");
}
} // namespace

TEST(KyrVltTextStream, ExceptionForm)
{
    ExceptionNode* node = new ExceptionNode();
    // The keys are set out of alphabetical order, so the two forms can be told apart: the normal
    // text keeps b before a, the JSON text sorts them.
    node->m_block.SetValue(KyrVltKeyString("b"), KyrVltAny("t"));
    node->m_block.SetValue(KyrVltKeyString("a"), KyrVltAny(1));
    {
        const KyrVltAny v(static_cast<IUnknown*>(node), vlt_exception);
        KyrVltTextStream s;
        s << v;
        EXPECT_EQ(Text(s), " exception: { b=\"t\", a=1 }");
        // The name function is shared by the whole process. It is installed after the normal text
        // was checked, and the former one is put back below so that later tests are not affected.
        const KyrVltExceptionNameFunction previous = KyrVltSetExceptionNameFunction(&NameOf);
        KyrVltTextStream j;
        j << json_mode << v;
        EXPECT_EQ(Text(j), "{\"type\":\"exception\",\"name\":\"Oops\",\"value\":{\"a\":1,\"b\":\"t\"}}");
        EXPECT_TRUE(ParsesAsJson(Text(j)));
        KyrVltSetExceptionNameFunction(previous);
    }
    // Gives back the test's own reference after the value in the inner scope is gone.
    node->Release();
}
