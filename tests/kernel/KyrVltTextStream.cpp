// Text stream: targets, line tracking, escaping, quoting, numbers and the
// text form of values in the normal and the JSON mode.
#include "KyrVltTextStream.h"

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

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

using KyrVlt::endl;
using KyrVlt::json_mode;

namespace {

std::string Text(const KyrVltTextStream& s)
{
    const KyrVltUTF8String out = s.ToUTF8String();
    return std::string(out.rawMeat() != nullptr ? out.rawMeat() : "", static_cast<size_t>(out.length()));
}

std::vector<std::string> g_logged;
void Record(char severity, const char* id, const char*)
{
    g_logged.push_back(std::string(1, severity) + id);
}

struct LogCapture
{
    KyrVltLogFunction m_previous;
    LogCapture() : m_previous(KyrVltSetLogFunction(&Record)) { g_logged.clear(); }
    ~LogCapture() { KyrVltSetLogFunction(m_previous); }
};

// A strict JSON validator (RFC 8259 grammar, no extensions).
class JsonCheck
{
public:
    explicit JsonCheck(const std::string& t) : m_t(t) {}
    bool Valid()
    {
        Ws();
        if (!Value(0)) return false;
        Ws();
        return m_i == m_t.size();
    }

private:
    bool Value(int depth)
    {
        if (depth > 1000 || m_i >= m_t.size()) return false;
        const char c = m_t[m_i];
        if (c == '{') return Object(depth);
        if (c == '[') return Array(depth);
        if (c == '"') return String();
        if (c == '-' || (c >= '0' && c <= '9')) return Number();
        return Word("true") || Word("false") || Word("null");
    }
    bool Word(const char* w)
    {
        const std::string s(w);
        if (m_t.compare(m_i, s.size(), s) != 0) return false;
        m_i += s.size();
        return true;
    }
    void Ws()
    {
        while (m_i < m_t.size() &&
               (m_t[m_i] == ' ' || m_t[m_i] == '\t' || m_t[m_i] == '\n' || m_t[m_i] == '\r'))
            ++m_i;
    }
    bool Object(int depth)
    {
        ++m_i;
        Ws();
        if (m_i < m_t.size() && m_t[m_i] == '}') return ++m_i, true;
        for (;;) {
            Ws();
            if (m_i >= m_t.size() || m_t[m_i] != '"' || !String()) return false;
            Ws();
            if (m_i >= m_t.size() || m_t[m_i++] != ':') return false;
            Ws();
            if (!Value(depth + 1)) return false;
            Ws();
            if (m_i >= m_t.size()) return false;
            if (m_t[m_i] == '}') return ++m_i, true;
            if (m_t[m_i++] != ',') return false;
        }
    }
    bool Array(int depth)
    {
        ++m_i;
        Ws();
        if (m_i < m_t.size() && m_t[m_i] == ']') return ++m_i, true;
        for (;;) {
            Ws();
            if (!Value(depth + 1)) return false;
            Ws();
            if (m_i >= m_t.size()) return false;
            if (m_t[m_i] == ']') return ++m_i, true;
            if (m_t[m_i++] != ',') return false;
        }
    }
    bool String()
    {
        ++m_i;
        while (m_i < m_t.size()) {
            const unsigned char c = static_cast<unsigned char>(m_t[m_i++]);
            if (c == '"') return true;
            if (c < 0x20) return false;
            if (c == '\\') {
                if (m_i >= m_t.size()) return false;
                const char e = m_t[m_i++];
                if (e == 'u') {
                    for (int k = 0; k < 4; ++k, ++m_i)
                        if (m_i >= m_t.size() || !isxdigit(static_cast<unsigned char>(m_t[m_i])))
                            return false;
                } else if (std::string("\"\\/bfnrt").find(e) == std::string::npos) {
                    return false;
                }
            }
        }
        return false;
    }
    bool Digits()
    {
        const size_t start = m_i;
        while (m_i < m_t.size() && m_t[m_i] >= '0' && m_t[m_i] <= '9')
            ++m_i;
        return m_i > start;
    }
    bool Number()
    {
        if (m_t[m_i] == '-') ++m_i;
        if (m_i < m_t.size() && m_t[m_i] == '0')
            ++m_i;
        else if (!Digits())
            return false;
        if (m_i < m_t.size() && m_t[m_i] == '.') {
            ++m_i;
            if (!Digits()) return false;
        }
        if (m_i < m_t.size() && (m_t[m_i] == 'e' || m_t[m_i] == 'E')) {
            ++m_i;
            if (m_i < m_t.size() && (m_t[m_i] == '+' || m_t[m_i] == '-')) ++m_i;
            if (!Digits()) return false;
        }
        return true;
    }
    const std::string& m_t;
    size_t m_i = 0;
};

bool IsJson(const std::string& t)
{
    return JsonCheck(t).Valid();
}

KyrVltAny IntList(int n)
{
    KyrVltAny v = KyrVltAny::CreateList(vlt_int);
    for (int i = 1; i <= n; ++i)
        v.Append(KyrVltAny(i));
    return v;
}

KyrVltAny Typed(int value, KyrVltKind kind)
{
    KyrVltAny v(value);
    v.SetExtendedKind(kind);
    return v;
}

} // namespace

TEST(KyrVltJsonCheck, RejectsWhatIsNotJson)
{
    for (const char* bad : {"abc", "0x1", "1.", "5.e-2", "\"\\x01\"", "[1,]", "{\"a\" 1}", "", "[]]"})
        EXPECT_FALSE(IsJson(bad)) << bad;
    for (const char* good : {"[]", "{}", "1.5e-3", "-0", "\"\\u0001\"", "{\"a\":[true,null]}"})
        EXPECT_TRUE(IsJson(good)) << good;
}

TEST(KyrVltTextStream, LinesAndIndentation)
{
    {
        KyrVltTextStream s;
        s.Indent(1);
        s << "a\nb"
          << "c";
        EXPECT_EQ(Text(s), "a\nb\tc");
    }
    {
        KyrVltTextStream s;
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
        s.set_url_escape(1);
        s << "\n"
          << "z";
        EXPECT_EQ(Text(s), "\n  y%0a++z");
    }
    KyrVltTextStream empty;
    EXPECT_EQ(Text(empty), "");
    EXPECT_EQ(empty.Size(), 0);
    EXPECT_FALSE(empty.IsOpened());
}

TEST(KyrVltTextStream, FlagsAndSetters)
{
    KyrVltTextStream s;
    const unsigned short base = s.GetIFlags();
    EXPECT_FALSE(s.set_xml_escape(1));
    EXPECT_TRUE(s.set_xml_escape(0));
    EXPECT_FALSE(s.SetJsonEscaping(1));
    EXPECT_EQ(s.GetIFlags(), base | 0x00C);
    EXPECT_TRUE(s.SetJsonEscaping(0));
    s.SetIFlags(0x004);
    EXPECT_FALSE(s.SetJsonEscaping(1)); // only one of the two was set
    s.ResetIFlags(0x00C);
    s << KyrVlt::pedantic_identifier << KyrVlt::float_with_zero;
    EXPECT_EQ(s.GetIFlags(), base | 0x014);
}

TEST(KyrVltTextStream, Escaping)
{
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
    f.facet(nullptr);
    EXPECT_EQ(Text(f), " #name(\"v w\") #");
}

TEST(KyrVltTextStream, NumbersAndTheirWarning)
{
    LogCapture log;
    KyrVltTextStream s;
    s.ResetIFlags(0x100);
    s << 0.5;
    EXPECT_TRUE(g_logged.empty());
    s << " " << 0.1;
    ASSERT_EQ(g_logged.size(), 1u);
    EXPECT_EQ(g_logged[0], "WVLT-FTA_1");
    EXPECT_EQ(Text(s), "0.5 0.1");

    KyrVltTextStream c;
    c.SetIFlags(0x100);
    c << 0.1 << " " << 3.0;
    EXPECT_EQ(Text(c), "0.10000000000000001 3.0");
    EXPECT_EQ(g_logged.size(), 1u);

    KyrVltTextStream j;
    j.ResetIFlags(0x100);
    j.SetJsonEscaping(1);
    g_logged.clear();
    j << 3.0 << " " << 0.05;
    EXPECT_EQ(Text(j), "3.0 5.0e-2");
    ASSERT_FALSE(g_logged.empty());
    EXPECT_EQ(g_logged[0], "WVLT-FTA_2");

    KyrVltTextStream n;
    n << KyrString("s") << KyrUnicodeString("u") << 1.0 / 0.0 << " " << -7 << " " << 42u << " " << -5LL << " "
      << static_cast<size_t>(9) << 'c';
    EXPECT_EQ(Text(n), "suinf -7 42 -5 9c");
    KyrVltTextStream jn;
    jn << json_mode << 1.0 / 0.0;
    EXPECT_EQ(Text(jn), "null");
}

TEST(KyrVltTextStream, BytesUuidsIntegersPointers)
{
    const unsigned char bytes[] = {1, 255};
    KyrUuid u("00112233-4455-6677-8899-aabbccddeeff");
    KyrVltTextStream s;
    s.binary(bytes, 2);
    s << " " << u << " ";
    s.write_integer(5, vlt_time);
    s << " " << static_cast<const void*>(nullptr);
    EXPECT_EQ(Text(s), "b'01ff' 0u00112233-4455-6677-8899aabbccddeeff cast 5 as time 0x0000000000000000");
    KyrVltTextStream j;
    j << json_mode;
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
        EXPECT_TRUE(IsJson(Text(j))) << Text(j);
    }
    KyrVltAny p = KyrVltAny::CreatePointer(nullptr, vlt_pointer);
    KyrVltTextStream j;
    j << json_mode << p;
    EXPECT_TRUE(IsJson(Text(j))) << Text(j);
}

TEST(KyrVltTextStream, LongListsBreakAndIndent)
{
    KyrVltTextStream s;
    s << IntList(12);
    EXPECT_EQ(Text(s), "[1,2,3,4,5,6,7,8,\n\t9,10,11,12]");
    EXPECT_EQ(s.GetIndent(), 0);
    KyrVltTextStream t;
    t << IntList(21);
    EXPECT_EQ(Text(t), "[1,2,3,4,5,6,7,8,\n\t9,10,11,12,13,14,15,16,17,18,\n\t19,20,21]");
    KyrVltTextStream j;
    j << json_mode << IntList(21);
    EXPECT_TRUE(IsJson(Text(j)));
}

TEST(KyrVltTextStream, DeepNestingIsCut)
{
    KyrVltAny v = KyrVltAny::CreateList(vlt_any);
    for (int i = 0; i < 1000; ++i) {
        KyrVltAny outer = KyrVltAny::CreateList(vlt_any);
        outer.Append(v);
        v = outer;
    }
    KyrVltTextStream j;
    j << json_mode << v;
    EXPECT_TRUE(IsJson(Text(j)));
}

TEST(KyrVltTextStream, MemoryChunkBoundaries)
{
    for (int n : {1023, 1024, 1025, 3000}) {
        KyrVltTextStream s;
        std::string expected;
        for (int i = 0; i < n; ++i) {
            const char c = static_cast<char>('a' + i % 26);
            s << c;
            expected += c;
        }
        EXPECT_EQ(s.Size(), n);
        EXPECT_EQ(Text(s), expected);
        const KyrVltUTF8String viaHook(s);
        EXPECT_EQ(viaHook.length(), n);
    }
}

TEST(KyrVltTextStream, Parameters)
{
    KyrVltParameters p;
    p.Parameter("a") << 1;
    p.Parameter(nullptr) << "x";
    const KyrVltUTF8String out = p.end_block();
    EXPECT_EQ(std::string(out.rawMeat()), ": { a=1, <undefined>=x }");
}

TEST(KyrVltTextStream, FileTargets)
{
    char dir[] = "/tmp/kyrtsXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/log.txt";
    {
        KyrVltTextStream s;
        EXPECT_EQ(s.Open(KyrVltUTF8String(path.c_str()), 0), 1);
        s << "one";
        EXPECT_EQ(s.Size(), 3);
        EXPECT_EQ(s.Close(), 1);
        EXPECT_EQ(s.Open(KyrVltUTF8String((">>" + path).c_str()), 0), 1);
        s << "two";
    }
    std::ifstream in(path);
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_EQ(got.str(), "onetwo");
    KyrVltTextStream bad;
    EXPECT_EQ(bad.Open(KyrVltUTF8String((std::string(dir) + "/no/such/file").c_str()), 0), 0);
    EXPECT_FALSE(bad.IsOpened());
    bad << "dropped";
    EXPECT_EQ(Text(bad), "");
    {
        kyrtest::StderrCapture capture;
        KyrVltTextStream e;
        EXPECT_EQ(e.Open(KyrVltUTF8String(">stderr"), 0), 1);
        e << "to stderr";
        e.flush();
        e.Close();
        EXPECT_EQ(capture.text(), "to stderr");
    }
    std::remove(path.c_str());
    rmdir(dir);
}

TEST(KyrVltTextStream, CorbaAnyForms)
{
    const unsigned char raw[] = {1, 255};
    _SEQUENCE_octet octets(2, raw);
    _SEQUENCE_CORBAAny seq;
    CORBAAny items;
    items << seq;
    CORBAAny oct;
    oct << CORBAAny::from_octet(7);
    CORBAAny boolean;
    boolean << CORBAAny::from_boolean(1);
    CORBAAny bytes;
    bytes << octets;
    struct Case
    {
        CORBAAny value;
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
        {bytes, "b'01ff'", "{ \"type\": \"binary/Base64\", \"value\": \"Af8=\" }"},
    };
    for (const Case& c : cases) {
        KyrVltTextStream s;
        s << c.value;
        EXPECT_EQ(Text(s), c.normal);
        KyrVltTextStream j;
        j << json_mode << c.value;
        EXPECT_EQ(Text(j), c.json);
        EXPECT_TRUE(IsJson(Text(j))) << Text(j);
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
    EXPECT_EQ(Text(s), "{\"a\":\"x\",\"b\":1,\"c d\":[2.5,null]}");
    KyrVltTextStream o;
    o.SetIFlags(KyrVltTextStream::kBlockIterationOrder);
    o << json_mode << block;
    EXPECT_EQ(Text(o), "{\"b\":1,\"a\":\"x\",\"c d\":[2.5,null]}");
    EXPECT_TRUE(IsJson(Text(o)));
    KyrVltTextStream e;
    e << KyrVltKeyValueBlock();
    EXPECT_EQ(Text(e), "{}");
}

TEST(KyrVltTextStream, ObjectsWithoutTextHook)
{
    kyrtest::CountingUnknown* object = kyrtest::CountingUnknown::Create();
    {
        const KyrVltAny v(object, vlt_component);
        char address[32];
        std::snprintf(address, sizeof address, "0x%016" PRIXPTR, reinterpret_cast<uintptr_t>(object));
        KyrVltTextStream s;
        s << v;
        EXPECT_EQ(Text(s), std::string("cast ") + address + " /* to implement */ as component");
        KyrVltTextStream j;
        j << json_mode << v;
        EXPECT_EQ(Text(j), std::string("{\"type\":\"component\",\"value\":\"") + address + "\"}");
        EXPECT_TRUE(IsJson(Text(j)));
    }
    object->Release();
}

TEST(KyrVltTextStreamDeathTest, FileTargetHasNoCollectedOutput)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    char path[] = "/tmp/kyrtsfileXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_DEATH(
        {
            KyrVltTextStream s;
            s.Open(KyrVltUTF8String(path), 0);
            s.ToUTF8String();
        },
        "AssertionFailed:false");
    std::remove(path);
}

namespace {
class ExceptionNode : public KyrVltScriptNode
{
public:
    KyrVltKeyValueBlock* AsFacetHolder() override { return &m_block; }
    KyrVltKeyValueBlock m_block;
};
KyrVltUTF8String NameOf(IUnknown*)
{
    return KyrVltUTF8String("Oops");
}
} // namespace

TEST(KyrVltTextStream, ExceptionForm)
{
    ExceptionNode* node = new ExceptionNode();
    node->m_block.SetValue(KyrVltKeyString("b"), KyrVltAny("t"));
    node->m_block.SetValue(KyrVltKeyString("a"), KyrVltAny(1));
    {
        const KyrVltAny v(static_cast<IUnknown*>(node), vlt_exception);
        KyrVltTextStream s;
        s << v;
        EXPECT_EQ(Text(s), " exception: { b=\"t\", a=1 }");
        const KyrVltExceptionNameFunction previous = KyrVltSetExceptionNameFunction(&NameOf);
        KyrVltTextStream j;
        j << json_mode << v;
        EXPECT_EQ(Text(j), "{\"type\":\"exception\",\"name\":\"Oops\",\"value\":{\"a\":1,\"b\":\"t\"}}");
        EXPECT_TRUE(IsJson(Text(j)));
        KyrVltSetExceptionNameFunction(previous);
    }
    node->Release();
}
