// The JSON reader and writer: what is taken and what is refused, the shapes
// of the values read under each flag set, numbers at their limits, nesting,
// files, the writer's layout, and round trips through the writer and through
// the text stream's JSON mode.
#include "KyrVltJson.h"
#include "KyrAnyBuilders.h"
#include "KyrTestSupport.h"
#include "KyrTextBuilders.h"
#include "KyrVltAny.h"
#include "KyrVltAssocKind.h"
#include "KyrVltJsonWriter.h"
#include "KyrVltKeyString.h"
#include "KyrVltNumberText.h"
#include "KyrVltTextStream.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using kyrtest::Make;

// A readable picture of a value's shape: void, 7, 7L (int64), 0.5d, true,
// "s", nullptr (a null vlt_IUnknown), [..] (a vlt_any list), int[..] (a
// typed list), {k:..} (a map, in its own order).
std::string Shape(const KyrVltAny& v)
{
    // Void is settled first, so an empty value never reaches the kind switch and its default
    // branch.
    if (v.IsVoid()) return "void";
    if (v.IsList()) {
        // The kind label keeps apart two lists with the same items: a vlt_any list shows as
        // [1,2,3], a list typed vlt_int as int[1,2,3].
        std::string s = v.Kind() == vlt_any ? "" : KyrVlt::GetKindLabel(v.Kind());
        s += "[";
        // Items are numbered from 1, so the loop runs up to and including Size(). Shape calls
        // itself for each item and so uses stack per level; the nesting test counts levels with a
        // loop instead.
        for (int i = 1; i <= v.Size(); ++i)
            s += (i > 1 ? "," : "") + Shape(v.Get(i));
        return s + "]";
    }
    // Room for the longest double: sign, 17 digits, point, an exponent such as e-308, the d and
    // the final NUL make 26 characters.
    char number[40];
    switch (v.Kind()) {
    case vlt_int:
        return std::to_string(static_cast<int>(v));
    case vlt_int64:
        return std::to_string(static_cast<long long>(v)) + "L";
    case vlt_double:
        // Seventeen significant digits tell any two finite doubles apart, so a reading that is off
        // in the last bit shows. The price is a text such as 1.5000000000000001e+300d for 1.5e300.
        // The d keeps 1.0 (1d) apart from the integer 1.
        std::snprintf(number, sizeof number, "%.17gd", static_cast<double>(v));
        return number;
    case vlt_boolean:
        return v.GetBoolean() ? "true" : "false";
    case vlt_string:
        // The text goes between the quotes unescaped, so a shape is not JSON: the string R"d shows
        // as "R"d". Expected shapes must be written the same way.
        return "\"" + std::string(v.GetString().ConvertToChar()) + "\"";
    case vlt_IUnknown:
        // A map and a null pointer share the kind vlt_IUnknown. The extended kind picks out the
        // map, and has to be asked before the pointer test below.
        if (v.ExtendedKindField() == vlt_map) {
            std::string s = "{";
            bool first = true;
            KyrVltIter<KyrVltPair<KyrVltKeyString, KyrVltAny>> it = v.MapItems();
            // Next() gives null at the end. Members are printed as the iterator yields them, so an
            // expected shape pins the order of a map as well as its content.
            while (const KyrVltPair<KyrVltKeyString, KyrVltAny>* p = it.Next()) {
                s += (first ? "" : ",") + std::string(p->Key().asChar()) + ":" + Shape(p->Value());
                first = false;
            }
            return s + "}";
        }
        return static_cast<IUnknown*>(v) == nullptr ? "nullptr" : "object";
    default:
        // A kind no branch expects still gives a text, so the comparison fails with the kind's
        // number in the message.
        return std::string("kind ") + std::to_string(v.Kind());
    }
}

HRESULT Parse(const std::string& text, KyrVltAny& out, unsigned int flags = 0)
{
    // A new reader serves each call, so flags set for one case cannot carry over into the next.
    return KyrVltJson().SetFlags(flags).ParseString(Make(text), out);
}

// The shape read, or "fail" when the text is refused.
std::string Read(const std::string& text, unsigned int flags = 0)
{
    KyrVltAny v;
    // The word fail stands without quotes, so it cannot be mistaken for a string value, which
    // Shape puts in quotes. Any result other than S_OK counts as refused.
    return Parse(text, v, flags) == S_OK ? Shape(v) : "fail";
}

// A marker that a failed parse must leave in place.
KyrVltAny Sentinel()
{
    // Shape shows this as "untouched" with its quotes, a result none of the refused texts could
    // produce by being read.
    return KyrVltAny("untouched");
}

TEST(KyrVltJson, AcceptsAndRefuses)
{
    struct Case
    {
        // A std::string, because the last cases hold a NUL and give their length. As a plain C
        // string, "[1]\0junk" would end after "[1]" and be taken.
        std::string text;
        bool taken;
    } cases[] = {
        // Top level: an object or an array, once, and nothing else.
        {"{}", true},
        {"[]", true},
        {" \t\r\n[ ]\n", true},
        {"", false},
        {"   ", false},
        {"1", false},
        {"\"a\"", false},
        {"true", false},
        {"null", false},
        {"[] []", false},
        {"[1] x", false},
        {"[1] 2", false},
        {"{}}", false},
        {"[", false},
        {"[}", false},
        {"{]", false},
        // Comments anywhere white space may stand.
        {"[1] // end", true},
        {"/* c */ [1]", true},
        {"//a\n[1]//b", true},
        {"/*a*/{/*b*/\"k\"/*c*/:/*d*/1/*e*/,/*f*/\"l\"//g\n://h\n[/*i*/2/*j*/,3//k\n]/*l*/}/*m*/", true},
        {"/**/[/***/]/*\n*\n*/", true},
        {"[1] /* open", false},
        {"[1] /", false},
        {"[1] / x", false},
        {"[1 /* */ 2]", false},
        // Punctuation.
        {"[1,]", false},
        {"[,1]", false},
        {"[1,,2]", false},
        {"[1 2]", false},
        {"{\"a\":1,}", false},
        {"{,}", false},
        {"{\"a\" 1}", false},
        {"{\"a\"}", false},
        {"{\"a\":}", false},
        {"{\"a\":1 \"b\":2}", false},
        {"{1:2}", false},
        {"{true:2}", false},
        {"{\"a\":1:2}", false},
        {"[\"a\":1]", false},
        // Words.
        {"[true,false,null]", true},
        {"[tru]", false},
        {"[nul]", false},
        {"[truex]", false},
        {"[True]", false},
        {"[fals", false},
        // Numbers.
        {"[+1,007,-0,1.5,1e5,1E+5,1e-5,0.0e0]", true},
        {"[-]", false},
        {"[+]", false},
        {"[.5]", false},
        {"[5.]", false},
        {"[5.e3]", false},
        {"[1e]", false},
        {"[1e+]", false},
        {"[--1]", false},
        {"[1.5.3]", false},
        {"[1-2]", false},
        {"[0x10]", false},
        {"[Infinity]", false},
        {"[NaN]", false},
        // Strings.
        {"[\"\"]", true},
        {"[\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\"]", true},
        {"[\"raw\tcontrol\x01 and\nline feed\"]", true},
        {"[\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"]", true},
        {"[\"abc]", false},
        {"[\"abc\\\"]", false},
        {"[\"a\\'b\"]", false},
        {"[\"a\\x41\"]", false},
        {"[\"a\\0\"]", false},
        {"[\"\\u0000\"]", false},
        {"[\"\\u12\"]", false},
        {"[\"\\ud800\"]", false},
        {"[\"\\ude00\\ud83d\"]", false},
        {"['a']", false},
        // UTF-8: whole sequences of scalar values only, in strings only.
        {"[\"\xc3\"]", false},
        {"[\"\xc3x\"]", false},
        {"[\"\x80\"]", false},
        {"[\"\xc0\x80\"]", false},
        {"[\"\xe0\x80\xaf\"]", false},
        {"[\"\xed\xa0\x80\"]", false},
        {"[\"\xf4\x90\x80\x80\"]", false},
        {"[\"\xf5\x80\x80\x80\"]", false},
        {"[\"\xe2\x82\"]", false},
        {"[\"\xe2\x82", false},
        {"[\xc3\xa9]", false},
        {"{\"\xff\":1}", false},
        // A NUL is a byte, not the end of the text.
        {std::string("[1]\0junk", 8), false},
        {std::string("[1]\0", 4), false},
        {std::string("[\"a\0b\"]", 7), false},
        {std::string("[1] //\0", 7), false},
    };
    for (const Case& c : cases) {
        // The marker is set anew for each case, so a value read by an earlier case cannot pass for
        // an untouched one.
        KyrVltAny v = Sentinel();
        const HRESULT hr = Parse(c.text, v);
        if (c.taken) {
            // Taken texts are checked for the result code alone; the tests below look at the
            // values.
            EXPECT_EQ(hr, S_OK) << c.text;
        } else {
            // Refusal has two parts: the code is E_FAIL, and the caller's value stays as it was.
            // The second part matters most for faults found late: in "[1] x" the array is already
            // complete when the x is met, so the result may be handed over only once the rest of
            // the text has been checked.
            EXPECT_EQ(hr, E_FAIL) << c.text;
            EXPECT_EQ(Shape(v), "\"untouched\"") << c.text;
        }
    }
}

TEST(KyrVltJson, ValueShapesUnderEachFlagSet)
{
    constexpr unsigned int kPointer = VLT_JSON_NULL_AS_POINTER;
    // Under this flag an array of one int, map or null pointer becomes that item, and several
    // items of one kind become a typed list. Mixed and empty arrays stay vlt_any lists, as do
    // [null] read as void and [[]]. Arrays are compacted from the inside out: in [[1],[2,3]] the
    // parts become 1 and int[2,3], which differ in kind, so the outer list stays untyped.
    constexpr unsigned int kCompact = VLT_JSON_COMPACT_ARRAYS;
    struct Case
    {
        const char* text;
        // Flags 0, null as pointer, compact, both.
        const char* shape[4];
    } cases[] = {
        {"[]", {"[]", "[]", "[]", "[]"}},
        {"{}", {"{}", "{}", "{}", "{}"}},
        {"[7]", {"[7]", "[7]", "7", "7"}},
        {"[1,2,3]", {"[1,2,3]", "[1,2,3]", "int[1,2,3]", "int[1,2,3]"}},
        {"[1,\"a\"]", {"[1,\"a\"]", "[1,\"a\"]", "[1,\"a\"]", "[1,\"a\"]"}},
        {"[1,2147483648]", {"[1,2147483648L]", "[1,2147483648L]", "[1,2147483648L]", "[1,2147483648L]"}},
        {"[true,false]", {"[true,false]", "[true,false]", "boolean[true,false]", "boolean[true,false]"}},
        {"[null]", {"[void]", "[nullptr]", "[void]", "nullptr"}},
        {"[null,null]", {"[void,void]", "[nullptr,nullptr]", "[void,void]", "IUnknown[nullptr,nullptr]"}},
        {"[[]]", {"[[]]", "[[]]", "[[]]", "[[]]"}},
        {"[[1],[2,3]]", {"[[1],[2,3]]", "[[1],[2,3]]", "[1,int[2,3]]", "[1,int[2,3]]"}},
        {"[[1,2],3]", {"[[1,2],3]", "[[1,2],3]", "[int[1,2],3]", "[int[1,2],3]"}},
        {"{\"a\":[]}", {"{a:[]}", "{a:[]}", "{a:[]}", "{a:[]}"}},
        {"{\"a\":[5],\"b\":null}",
         {"{a:[5],b:void}", "{a:[5],b:nullptr}", "{a:5,b:void}", "{a:5,b:nullptr}"}},
        {"[{\"a\":1}]", {"[{a:1}]", "[{a:1}]", "{a:1}", "{a:1}"}},
        {"{\"o\":{\"p\":{}},\"q\":\"s\"}",
         {"{o:{p:{}},q:\"s\"}", "{o:{p:{}},q:\"s\"}", "{o:{p:{}},q:\"s\"}", "{o:{p:{}},q:\"s\"}"}},
        // The last of duplicate keys wins, in the place of the first.
        {"{\"k\":1,\"j\":0,\"k\":2}", {"{k:2,j:0}", "{k:2,j:0}", "{k:2,j:0}", "{k:2,j:0}"}},
    };
    // The same index f picks the flags here and the column in shape, so the two orders must match.
    // For [null], column 3 has both flags: the null is a pointer, and the single item replaces its
    // array, giving nullptr.
    const unsigned int flagSets[4] = {0, kPointer, kCompact, kPointer | kCompact};
    for (const Case& c : cases)
        for (int f = 0; f < 4; ++f)
            EXPECT_EQ(Read(c.text, flagSets[f]), c.shape[f]) << c.text << " flags " << flagSets[f];
}

TEST(KyrVltJson, ArrayOfMapsUnderCompactArraysIsAListOfMaps)
{
    KyrVltAny v;
    ASSERT_EQ(Parse("[{\"a\":1},{\"a\":2}]", v, VLT_JSON_COMPACT_ARRAYS), S_OK);
    // The size is asserted before the items are fetched. Two maps with the same key must stay two
    // items, each with its own value.
    ASSERT_EQ(v.Size(), 2);
    EXPECT_EQ(Shape(v.Get(1)), "{a:1}");
    EXPECT_EQ(Shape(v.Get(2)), "{a:2}");
}

TEST(KyrVltJson, NumberLimits)
{
    // An integer takes the narrowest kind that holds it: 2147483647 is an int, 2147483648 an
    // int64. Past 64 bits it is refused, not turned into a double. 18446744073709551616 is 2^64,
    // which would wrap round to 0 in a 64-bit sum, so overflow has to be noticed while the digits
    // are read. Leading zeros do not count towards the size. A fraction or an exponent makes a
    // double even of a whole number: 1e2 is 100d.
    struct Case
    {
        const char* text;
        const char* shape;
    } cases[] = {
        {"[2147483647,-2147483648]", "[2147483647,-2147483648]"},
        {"[2147483648,-2147483649]", "[2147483648L,-2147483649L]"},
        {"[9223372036854775807]", "[9223372036854775807L]"},
        {"[-9223372036854775808]", "[-9223372036854775808L]"},
        {"[999999999999999999,-999999999999999999]", "[999999999999999999L,-999999999999999999L]"},
        {"[9223372036854775808]", "fail"},
        {"[-9223372036854775809]", "fail"},
        {"[18446744073709551616]", "fail"},
        {"[+1,007,-0,+0]", "[1,7,0,0]"},
        {"[00000000000000000009]", "[9]"},
        {"[1.0,1e2,1E-2,-2.5e+1]", "[1d,100d,0.01d,-25d]"},
        {"[0.5,-0.5,1.5e300]", "[0.5d,-0.5d,1.5000000000000001e+300d]"},
        {"[-.5]", "[-0.5d]"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Read(c.text), c.shape) << c.text;
}

TEST(KyrVltJson, InconsistentDoubleReadingWarnsAndKeepsTheLegacyValue)
{
    // The expectations below hold only while the legacy value is kept. KeepsTheConsistentReading
    // in KyrVltJsonConsistent.cpp skips on the opposite condition, so a given environment runs one
    // of the two.
    if (KyrVlt::IsConsistentForJson()) GTEST_SKIP() << "the legacy reading is not kept in this environment";
    kyrtest::LogerrRecorder log;
    KyrVltAny v;
    // These three have exact binary forms on which both readings agree, so nothing may be logged.
    ASSERT_EQ(Parse("[0.5,1.25,100.0]", v), S_OK);
    EXPECT_TRUE(log.lines().empty());

    ASSERT_EQ(Parse("[0.3]", v), S_OK);
    ASSERT_EQ(log.lines(),
              std::vector<std::string>{"W|VLT-ATF_3|Inconsistent legacy double value in KyrVltJson."});
    double legacy = 0.0;
    ASSERT_EQ(v.Get(1).TryGetDouble(legacy), S_OK);
    // The value kept is the one vltatof gives. The next check shows that it really differs from
    // the compiler's 0.3; if the two were equal, there would be no disagreement here to test.
    EXPECT_EQ(legacy, vltatof("0.3"));
    EXPECT_NE(legacy, 0.3);

    // The legacy reading saturates where the consistent one fails: a warning,
    // and the legacy value.
    log.clear();
    // Once per text, however many numbers disagree.
    log.clear();
    // Three numbers disagree, one of them inside a nested map, yet a single line is logged for the
    // whole parse.
    ASSERT_EQ(Parse("[0.3,0.3,{\"a\":0.7}]", v), S_OK);
    EXPECT_EQ(log.lines().size(), 1u);
    // The expected shape is built from vltatof itself, so no digits of the legacy result are
    // written down here.
    EXPECT_EQ(Shape(v), "[" + Shape(KyrVltAny(vltatof("0.3"))) + "," + Shape(KyrVltAny(vltatof("0.3"))) +
                            ",{a:" + Shape(KyrVltAny(vltatof("0.7"))) + "}]");

    // Where it would overflow to infinity, it saturates all the same.
    log.clear();
    // All three lie beyond the largest double, 1.7976931348623157e+308; the last is that limit
    // rounded up to fifteen digits. Each is clamped to the limit with its sign kept, and the parse
    // still succeeds.
    ASSERT_EQ(Parse("[1e400,-922e308,1.79769313486232e+308]", v), S_OK);
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(Shape(v), "[1.7976931348623157e+308d,-1.7976931348623157e+308d,1.7976931348623157e+308d]");
}

TEST(KyrVltJson, StringsAndKeys)
{
    KyrVltAny v;
    ASSERT_EQ(Parse("[\"a\\nb\",\"\\u00e9\\ud83d\\ude00\",\"\xc3\xa9\",\"\",\"x\\/y\"]", v), S_OK);
    EXPECT_STREQ(v.Get(1).GetString().ConvertToChar(), "a\nb");
    EXPECT_STREQ(v.Get(2).GetString().ConvertToChar(), "\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_STREQ(v.Get(3).GetString().ConvertToChar(), "\xc3\xa9");
    // An empty text must stay a string and not turn into void, hence the check of the kind beside
    // that of the characters.
    EXPECT_EQ(v.Get(4).Kind(), vlt_string);
    EXPECT_STREQ(v.Get(4).GetString().ConvertToChar(), "");
    EXPECT_STREQ(v.Get(5).GetString().ConvertToChar(), "x/y");

    ASSERT_EQ(Parse("{\"a\\tb\":1,\"\\u00e9\":2,\"\":3}", v), S_OK);
    EXPECT_EQ(Shape(v.MapGetValue(KyrVltKeyString("a\tb"))), "1");
    EXPECT_EQ(Shape(v.MapGetValue(KyrVltKeyString("\xc3\xa9"))), "2");
    EXPECT_EQ(Shape(v.MapGetValue(KyrVltKeyString(""))), "3");
}

TEST(KyrVltJson, NestingIsBoundedAndNeverRecurses)
{
    // Builds open repeated, then inner, then close repeated: nested(2, "[", "1", "]") is [[1]]. An
    // empty close leaves all the levels open.
    const auto nested = [](int levels, const char* open, const char* inner, const char* close) {
        std::string s;
        for (int i = 0; i < levels; ++i)
            s += open;
        s += inner;
        for (int i = 0; i < levels; ++i)
            s += close;
        return s;
    };
    KyrVltAny v;
    // The limit itself is still accepted; the refused cases below start one level above it.
    ASSERT_EQ(Parse(nested(KyrVltJsonMaxNesting, "[", "1", "]"), v), S_OK);
    int depth = 0;
    // Goes down through the first item of each list until it meets the 1, which is not a list. A
    // loop keeps the test's own stack flat at this depth.
    for (KyrVltAny item = v; item.IsList(); item = item.Get(1))
        ++depth;
    EXPECT_EQ(depth, KyrVltJsonMaxNesting);
    EXPECT_EQ(Parse(nested(KyrVltJsonMaxNesting, "{\"a\":", "1", "}"), v), S_OK);
    // Each repetition opens an object and an array, two levels, so half the count is enough to
    // come up to the limit.
    EXPECT_EQ(Parse(nested(KyrVltJsonMaxNesting / 2, "{\"a\":[", "", "]}"), v), S_OK);

    struct Case
    {
        // A million levels would exhaust the stack of a reader that called itself per level. The
        // two unclosed texts must be refused just as calmly, with everything still open.
        std::string text;
    } refused[] = {
        {nested(KyrVltJsonMaxNesting + 1, "[", "", "]")},
        {nested(KyrVltJsonMaxNesting + 1, "{\"a\":", "1", "}")},
        {nested(1000000, "[", "", "]")},
        {nested(1000000, "[", "", "")},
        {nested(1000000, "{\"a\":", "", "")},
    };
    for (const Case& c : refused) {
        v = Sentinel();
        // Prints the length, since the texts run to millions of characters.
        EXPECT_EQ(Parse(c.text, v), E_FAIL) << c.text.size();
        EXPECT_EQ(Shape(v), "\"untouched\"");
    }
}

TEST(KyrVltJson, ParsesOnSeveralThreadsAtOnce)
{
    // One const reader and one text serve all the threads, so a parse must keep its working state
    // out of the reader object.
    const KyrVltJson reader;
    const KyrVltUTF8String text("{\"a\":[1,2.5,\"x\",{\"b\":null}],\"c\":true}");
    // Sized before the threads start, and each thread writes to its own element, so no lock is
    // needed.
    std::vector<std::string> shapes(4);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < shapes.size(); ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                KyrVltAny v;
                if (reader.ParseString(text, v) == S_OK) shapes[t] = Shape(v);
            }
        });
    // The joins come before the shapes are read: they make the threads' writes visible here, and
    // keep the captured locals alive while they are in use.
    for (std::thread& t : threads)
        t.join();
    for (const std::string& s : shapes)
        EXPECT_EQ(s, "{a:[1,2.5d,\"x\",{b:void}],c:true}");
}

// A scratch file that goes away with the test.
class TempFile
{
public:
    explicit TempFile(const std::string& bytes)
    {
        // mkstemp writes the final name over the six X characters, so this has to be a writable
        // array and not a pointer to a literal. The path is copied after that call.
        char name[] = "/tmp/kyrvlt_json_XXXXXX";
        const int fd = mkstemp(name);
        m_path = name;
        if (fd >= 0) {
            // Written by length, so bytes after a NUL reach the file too.
            EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
            close(fd);
        }
    }
    ~TempFile() { std::remove(m_path.c_str()); }
    // The file is removed when the object dies, so the tests hold each TempFile in a named local
    // for as long as its path is used.
    KyrVltUTF8String Path() const { return KyrVltUTF8String(m_path.c_str()); }

private:
    std::string m_path;
};

TEST(KyrVltJson, ParseFile)
{
    const KyrVltJson reader;
    KyrVltAny v;
    // A leading byte order mark is skipped. A raw CR LF becomes a single line feed, even inside a
    // string, while the escape \r is kept: x, CR, LF, y, \r is read as "x\ny\r". Line ends are
    // therefore folded before escapes are resolved.
    const TempFile good("\xEF\xBB\xBF{\"a\":\r\n\"x\r\ny\\r\"}\r\n");
    ASSERT_EQ(reader.parse_file(good.Path(), v), S_OK);
    EXPECT_STREQ(v.MapGetValue(KyrVltKeyString("a")).GetString().ConvertToChar(), "x\ny\r");

    const TempFile nul(std::string("[1] /*\0*/", 9));
    // The bad byte is in a comment, so the check for UTF-8 cannot be limited to strings.
    const TempFile notUtf8("[1] // \xff\n");
    const TempFile syntax("[1,]");
    const TempFile empty("");
    struct Case
    {
        // The path type carries a length, which the last case needs: read as a C string, its path
        // would name the directory /tmp.
        KyrVltUTF8String path;
        HRESULT hr;
    } cases[] = {
        {nul.Path(), E_FAIL},
        {notUtf8.Path(), E_FAIL},
        {syntax.Path(), E_FAIL},
        {empty.Path(), E_FAIL},
        {KyrVltUTF8String("/nonexistent/kyrvlt.json"), E_FAIL},
        {KyrVltUTF8String(""), E_FAIL},
        {Make(std::string("/tmp\0/x", 7)), E_FAIL},
    };
    for (const Case& c : cases) {
        v = Sentinel();
        EXPECT_EQ(reader.ParseFile(c.path, v), c.hr) << kyrtest::Bytes(c.path);
        EXPECT_EQ(Shape(v), "\"untouched\"");
    }
}

// The building steps stay available to derived readers.
TEST(KyrVltJson, BuildingStepsDoWhatTheirNamesSay)
{
    KyrVltJson reader;
    // The null variable starts out as 5, so make_null has something to clear. The same item goes
    // into the map and then the list, so adding it must leave it usable.
    KyrVltAny map, list, item(3), null(5);
    // Opening turns the void value into a container, and must come before items are added; closing
    // comes last.
    reader.open_map(map);
    KyrVltKeyString key("k");
    reader.add_item(map, key, item);
    reader.close_map(map);
    EXPECT_EQ(Shape(map), "{k:3}");
    reader.open_seq(list);
    reader.add_item(list, item);
    reader.close_seq(list);
    EXPECT_EQ(Shape(list), "[3]");
    reader.make_null(null);
    EXPECT_TRUE(null.IsVoid());
}

std::string Text(const KyrVltTextStream& s)
{
    return kyrtest::Bytes(s.ToUTF8String());
}

// n items and n members get n-1 commas, plain and pretty.
TEST(KyrVltJsonWriter, CommasBetweenItemsOnly)
{
    const char* lists[] = {"[]", "[1]", "[1,2]", "[1,2,3]"};
    const char* objects[] = {"{}", "{\"k\":1}", "{\"k\":1,\"k\":2}", "{\"k\":1,\"k\":2,\"k\":3}"};
    for (int n = 0; n < 4; ++n) {
        KyrVltTextStream s;
        // Write(true) opens the list and Write(false) closes it. In between, Item() puts the comma
        // before every item but the first, and Count() tells how many there were.
        KyrVltJsonWriter::List list(s, false);
        list.Write(true);
        for (int i = 1; i <= n; ++i)
            list.Item(i);
        list.Write(false);
        EXPECT_EQ(Text(s), lists[n]);
        EXPECT_EQ(list.Count(), n);

        KyrVltTextStream o;
        KyrVltJsonWriter::Object object(o, false);
        object.Write(true);
        for (int i = 1; i <= n; ++i) {
            KyrVltJsonWriter::Attribute member(o, false);
            // The value is passed to Start by address, so the atom must live until that call
            // returns.
            const KyrVltJsonWriter::Atom value(i);
            // Start is given the enclosing object, which is how a new Attribute knows whether a
            // comma is due. Names are not compared: the key k is written again each time.
            member.Start(object, KyrVltKeyString("k"), &value);
        }
        object.Write(false);
        EXPECT_EQ(Text(o), objects[n]);
    }
}

// Writes {"name":"x","empty":{},"list":[1,[],{"a":true}],"later":null}.
void WriteSample(KyrVltTextStream& s, bool pretty)
{
    using namespace KyrVltJsonWriter;
    // The writer objects share one stream and write to it at once, so the calls must follow the
    // order of the text: a nested object or list is closed before its parent goes on.
    Object root(s, pretty);
    root.Write(true);
    const Atom name("x");
    Attribute(s, pretty).Start(root, KyrVltKeyString("name"), &name);
    Attribute empty(s, pretty);
    // With a null value Start writes just the name, and the caller must supply the value next:
    // here the object written by inner.
    empty.Start(root, KyrVltKeyString("empty"), nullptr);
    Object inner(s, pretty);
    inner.Write(true);
    inner.Write(false);
    Attribute list(s, pretty);
    list.Start(root, KyrVltKeyString("list"), nullptr);
    List items(s, pretty);
    items.Write(true);
    // An empty list passed to Item is written as [] on the spot, in the pretty layout too, unlike
    // the empty object above, which gets lines of its own.
    items.Item(1).Item(KyrVltAny::CreateList(vlt_any));
    // Without this call the third object would follow the [] with no separator, since it goes to
    // the stream without passing through Item().
    items.Comma(); // an item the caller writes itself
    Object third(s, pretty);
    third.Write(true);
    Attribute(s, pretty).Start(third, KyrVltKeyString("a"), nullptr);
    // Plain text sent straight to the stream serves as the value of "a"; it has to be valid JSON
    // as it stands.
    s << "true";
    third.Write(false);
    items.Write(false);
    Attribute later(s, pretty);
    later.Start(root, KyrVltKeyString("later"), nullptr);
    later.Value(Atom::Null());
    root.Write(false);
}

TEST(KyrVltJsonWriter, PlainAndPrettyLayout)
{
    KyrVltTextStream plain;
    WriteSample(plain, false);
    EXPECT_EQ(Text(plain), "{\"name\":\"x\",\"empty\":{},\"list\":[1,[],{\"a\":true}],\"later\":null}");

    KyrVltTextStream pretty;
    WriteSample(pretty, true);
    EXPECT_EQ(Text(pretty), "{\n"
                            "\t\"name\": \"x\",\n"
                            "\t\"empty\": {\n"
                            "\n"
                            "\t},\n"
                            "\t\"list\": [\n"
                            "\t\t1,\n"
                            "\t\t[],\n"
                            "\t\t{\n"
                            "\t\t\t\"a\": true\n"
                            "\t\t}\n"
                            "\t],\n"
                            "\t\"later\": null\n"
                            "}");
    // Each opening raised the indent and each closing lowered it again, so the stream is handed
    // back at the left margin.
    EXPECT_EQ(pretty.GetIndent(), 0);
}

TEST(KyrVltJsonWriter, EscapesKeysAndValuesAndRestoresTheStreamFlags)
{
    KyrVltTextStream s;
    // A flag is set beforehand so that the comparison further down can tell restored flags from
    // flags merely reset.
    s << KyrVlt::float_with_zero;
    const unsigned short before = s.GetIFlags();
    KyrVltJsonWriter::Object object(s, false);
    object.Write(true);
    const KyrVltJsonWriter::Atom value("q\"\x01\\");
    KyrVltJsonWriter::Attribute(s, false).Start(object, KyrVltKeyString("k\"\t"), &value);
    object.Write(false);
    EXPECT_EQ(Text(s), "{\"k\\\"\\t\":\"q\\\"\\u0001\\\\\"}");
    EXPECT_EQ(s.GetIFlags(), before);
    EXPECT_FALSE(s.IsJsonMode());
}

// What the writer writes, the reader reads back as it was built.
TEST(KyrVltJsonWriter, RoundTripsThroughTheReader)
{
    for (const bool pretty : {false, true}) {
        KyrVltTextStream s;
        WriteSample(s, pretty);
        // Both layouts must give the same shape, as white space carries no meaning. The null comes
        // back as void because Read is called without flags.
        EXPECT_EQ(Read(Text(s)), "{name:\"x\",empty:{},list:[1,[],{a:true}],later:void}") << Text(s);
    }

    KyrVltAny map = KyrVltAny::CreateMap();
    // 2.5 has an exact binary form, so the expected shape is the same whichever number reading is
    // in force.
    map.MapSetValue(KyrVltKeyString("b\xc3\xa9"), kyrtest::AnyList({KyrVltAny(2.5), KyrVltAny("\x7f\n")}));
    const KyrVltAny values[] = {
        KyrVltAny(INT32_MIN),
        KyrVltAny(static_cast<long long>(INT64_MAX)),
        KyrVltAny("tab\there \"quoted\" \\ / \xe2\x82\xac"),
        KyrVltAny::CreateBoolean(0),
        KyrVltAny(),
        map,
        kyrtest::AnyList({KyrVltAny(1), kyrtest::AnyList({}), KyrVltAny("s")}),
    };
    KyrVltTextStream s;
    KyrVltJsonWriter::List list(s, true);
    list.Write(true);
    for (const KyrVltAny& v : values)
        list.Item(v);
    list.Write(false);
    EXPECT_EQ(Read(Text(s)), "[-2147483648,9223372036854775807L,\"tab\there \"quoted\" \\ / \xe2\x82\xac\","
                             "false,void,{b\xc3\xa9:[2.5d,\"\x7f\n\"]},[1,[],\"s\"]]")
        << Text(s);
}

// The text stream's JSON mode is read back by the reader: scalars as
// themselves, lists as arrays, maps as objects, typed values as objects of
// their type and value.
TEST(KyrVltJson, ReadsTheTextStreamJsonMode)
{
    std::string awkward = "q\"b\\s/\x7f \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
    // Adds all the control characters from 1 to 0x1f. Zero is left out, because the value is made
    // from a C string, which would end there.
    for (char c = 1; c < 0x20; ++c)
        awkward += c;
    KyrVltAny twelve = KyrVltAny::CreateList(vlt_int);
    for (int i = 1; i <= 12; ++i)
        twelve.Append(KyrVltAny(i));
    // The bytes 00 7f ff split into the 6-bit groups 0, 7, 63, 63, which Base64 writes as AH//.
    // Three bytes fill the four characters exactly, so there is no padding.
    KyrVltAny bytes = KyrVltAny::CreateList(vlt_octet);
    for (unsigned char b : {0x00, 0x7f, 0xff})
        bytes.Append(KyrVltAny(b));
    KyrVltAny map = KyrVltAny::CreateMap();
    map.MapSetValue(KyrVltKeyString("k\"1"), KyrVltAny(1));
    map.MapSetValue(KyrVltKeyString("\xc3\xa9"), kyrtest::AnyList({KyrVltAny(), KyrVltAny("v")}));
    struct Case
    {
        // The value goes in and the shape is what comes back, which need not be the same kind: an
        // octet of 200 returns as an int, an identifier as a string, and a typed list as a vlt_any
        // list.
        KyrVltAny value;
        std::string shape;
    } cases[] = {
        {KyrVltAny(), "void"},
        {KyrVltAny(INT32_MIN), "-2147483648"},
        {KyrVltAny(static_cast<long long>(INT64_MIN)), "-9223372036854775808L"},
        {KyrVltAny(0.5), "0.5d"},
        {KyrVltAny::CreateBoolean(1), "true"},
        {KyrVltAny(awkward.c_str()), "\"" + awkward + "\""},
        {kyrtest::Ident("a b"), "\"a b\""},
        {KyrVltAny(static_cast<unsigned char>(200)), "200"},
        {twelve, "[1,2,3,4,5,6,7,8,9,10,11,12]"},
        {KyrVltAny::CreateList(vlt_string), "[]"},
        {kyrtest::AnyList({KyrVltAny(1), kyrtest::AnyList({KyrVltAny("x")}), KyrVltAny()}),
         "[1,[\"x\"],void]"},
        {map, "{k\"1:1,\xc3\xa9:[void,\"v\"]}"},
        {bytes, "{type:\"binary/Base64\",value:\"AH//\"}"},
        {KyrVltAny::CreateTime(5LL), "{type:\"time\",value:5}"},
        {kyrtest::Uuid(0xab), "{type:\"uuid\",value:\"ab020304-0506-0708-090a0b0c0d0e0f10\"}"},
        {KyrVltAny::CreateEnum(KyrVltKeyString("R\"d"), 1), "{type:\"enum\",value:\"R\"d\"}"},
    };
    for (const Case& c : cases) {
        KyrVltTextStream s;
        // The value is wrapped in a list of one, because the reader refuses a bare scalar at the
        // top level. Get(1) takes it out again, which relies on parsing without the compact flag:
        // that would replace [0.5] by 0.5.
        s << KyrVlt::json_mode << kyrtest::AnyList({c.value});
        KyrVltAny v;
        ASSERT_EQ(Parse(Text(s), v), S_OK) << Text(s);
        EXPECT_EQ(Shape(v.Get(1)), c.shape) << Text(s);
    }
}

} // namespace
