// Message templates: compiling (every syntax error, its log lines, what is
// kept), evaluating (positions, names, value forms, features, filters,
// escaping state), attributes through kind hooks, long paths, derived
// contexts, sharing and threads.
#include "KyrVltExpand.h"

#include "KyrTestSupport.h"
#include "KyrVltAssocKind.h"
#include "KyrVltLogHook.h"
#include "KyrVltTextStream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Compiles message templates with {{...}} placeholders and evaluates them against contexts of
// named and numbered values. Most tests run a table of cases through Expand, which gives back the
// result code together with the text written. LogRecorder swaps the kernel's log function for
// RecordLog, which appends to a global list under this lock, because a plain function cannot carry
// the recorder along. Attribute hooks are installed once for the process and serve paths such as
// {{1.name}}. The last tests cover shared and derived contexts and one template used by several
// threads.
std::mutex g_logLock;
std::vector<std::string> g_logs;

// Joins a message into one line such as "E|VLT-XPF|text", the form the expected lists use.
void RecordLog(char severity, const char* id, const char* text)
{
    std::lock_guard<std::mutex> hold(g_logLock);
    g_logs.push_back(std::string(1, severity) + "|" + id + "|" + text);
}

// Catches the messages of the kernel while it lives.
class LogRecorder
{
public:
    // The list is cleared after the function is installed, so a recorder starts empty. The list is
    // shared: a second recorder made during the life of a first one wipes the lines of the first.
    // Recorders must end in reverse order, as each puts back the function it found.
    LogRecorder() : m_previous(KyrVltSetLogFunction(&RecordLog))
    {
        std::lock_guard<std::mutex> hold(g_logLock);
        g_logs.clear();
    }
    ~LogRecorder() { KyrVltSetLogFunction(m_previous); }
    // Returns a copy made under the lock, so the caller can compare it while messages still
    // arrive.
    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> hold(g_logLock);
        return g_logs;
    }

private:
    KyrVltLogFunction m_previous;
};

// Guards against a null buffer, from which std::string must not be built, and passes the length so
// that a zero byte inside the output does not cut it.
std::string Text(const KyrVltTextStream& s)
{
    KyrVltUTF8String out;
    s.GetOutputUTF8(out);
    return std::string(out.rawMeat() ? out.rawMeat() : "", static_cast<size_t>(out.length()));
}

// Both parts are needed, because a failed evaluation can leave text behind: what was written
// before the failing placeholder stays.
struct Outcome
{
    HRESULT hr;
    std::string text;
};

// Passes the length, so a zero byte inside the template reaches the compiler. The status of the
// template needs no check here, since Eval of a failed template returns E_FAIL and writes nothing.
Outcome Expand(const std::string& templateText, KyrVltExpandContext& context)
{
    const KyrVltExpand t(KyrVltUTF8String(templateText.data(), static_cast<int>(templateText.size())));
    KyrVltTextStream out;
    const HRESULT hr = t.Eval(context, out);
    return {hr, Text(out)};
}

// Makes a value that SMART_QUOTE puts in back quotes, where a text gets double quotes.
KyrVltAny Identifier(const char* text)
{
    KyrVltAny v;
    v.SetIdentifier(KyrVltKeyString(text));
    return v;
}

// Maps answer their entries as attributes, as the script layer's hook does;
// values of kind vlt_specobject answer themselves for any name.
HRESULT MapAttribute(const KyrVltAny& value, const KyrVltKeyString& name, KyrVltAny& out)
{
    // Only S_OK counts as found. Any other result of the lookup, another success code included,
    // becomes E_FAIL and ends the evaluation.
    return value.MapGetValue(name, out) == S_OK ? S_OK : E_FAIL;
}
// Ignores the name, so a path of any length leads back to the same object. The test of long paths
// relies on this.
HRESULT SelfAttribute(const KyrVltAny& value, const KyrVltKeyString&, KyrVltAny& out)
{
    out = value;
    return S_OK;
}
// The lambda runs when the globals of this file are initialised, so the hooks are in place for
// every test here without a fixture.
const bool s_hooksInstalled = [] {
    KyrVltAssocKind::InstallAttributeHook(vlt_map, &MapAttribute);
    KyrVltAssocKind::InstallAttributeHook(vlt_specobject, &SelfAttribute);
    return true;
}();

} // namespace

TEST(Expand, SyntaxErrorsAreLoggedAndDropTheRest)
{
    struct Case
    {
        std::string text;
        const char* why;
        // Kinds of the nodes kept: 't' text, 's' path, 'x' filter.
        const char* kept;
    };
    // 256 characters are the longest keyword allowed. The cases add one more "k" to get 257;
    // Evaluation uses the 256 as they are.
    const std::string longest(256, 'k');
    const Case cases[] = {
        {"{{ name }}", "invalid expand", ""},
        {"{{name", "premature end", ""},
        {"ab{{", "premature end", "t"},
        {"{{a}", "premature end", ""},
        {"{{a.b|xml_escape.c}}", "filter does not accept dot '.' character", ""},
        {"{{}}", "empty statement", ""},
        {"{{a.}}", "empty statement", ""},
        {"{{a|}}", "empty statement", ""},
        {"{{.a}}", "empty statement", ""},
        {"{{|xml_escape}}", "empty statement", ""},
        {"{{a..b}}", "empty statement", ""},
        {"{{a|upper}}", "filter does not exists", ""},
        {"{{a|xml_escape|XML_ESCAPE}}", "filter does not exists", ""},
        {"{{a}b}}", "invalid expand", ""},
        {"{{a-b}}", "invalid expand", ""},
        {"{{{a}}}", "invalid expand", ""},
        {"{{a\nb}}", "invalid expand", ""},
        {"{{" + longest + "k}}", "keyword is to big", ""},
        {"{{a." + longest + "k}}", "keyword is to big", ""},
        {"x {{a}} y {{b c}} z {{d}}", "invalid expand", "tst"},
        {"{{a|xml_escape}}-{{b|x}}{{c}}", "filter does not exists", "xt"},
        {std::string("{{a\0b}}", 7), "invalid expand", ""},
    };
    for (const Case& c : cases) {
        LogRecorder log;
        const KyrVltExpand t(KyrVltUTF8String(c.text.data(), static_cast<int>(c.text.size())));
        EXPECT_EQ(t.GetStatus(), E_FAIL) << c.text;
        // Each failure logs two lines, the cause and the template. The template is expected only
        // up to its first zero byte: for "{{a\0b}}" the line ends in "{{a".
        const std::vector<std::string> expected = {
            std::string("E|VLT-XPF|KyrVltExpand filter syntax error: ") + c.why,
            "E|VLT-XPF|KyrVltExpand filter is incorrect: " + std::string(c.text.c_str())};
        EXPECT_EQ(log.lines(), expected) << c.text;

        // One letter per top node in order, '?' for a kind not known here. "x {{a}} y {{b c}} z
        // {{d}}" gives "tst": the text, the path a and the next text are kept, and everything from
        // the bad placeholder on is dropped, even the correct {{d}}.
        std::string kinds;
        for (int i = 0; i < t.Nodes().Size(); ++i) {
            KyrVltExpandNode* node = t.Nodes()[i];
            kinds += dynamic_cast<KyrVltExpandText*>(node)        ? 't'
                     : dynamic_cast<KyrVltExpandStep*>(node)      ? 's'
                     : dynamic_cast<KyrVltExpandXmlEscape*>(node) ? 'x'
                                                                  : '?';
        }
        EXPECT_EQ(kinds, c.kept) << c.text;

        // A failed template writes nothing, whatever its context holds.
        KyrVltExpandContext context;
        // The names used by the correct placeholders have values, so an evaluation of the kept
        // nodes would show up as text.
        context.parm("a", "A").parm("b", "B").parm("d", "D");
        KyrVltTextStream out;
        EXPECT_EQ(t.Eval(context, out), E_FAIL) << c.text;
        EXPECT_EQ(Text(out), "") << c.text;
    }
}

TEST(Expand, CompiledForm)
{
    LogRecorder log;
    // Braces that open no placeholder are text: one node.
    const KyrVltExpand plain("a { b } c }} {x");
    ASSERT_EQ(plain.Nodes().Size(), 1);
    auto* text = dynamic_cast<KyrVltExpandText*>(plain.Nodes()[0]);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text->Text().rawMeat()), "a { b } c }} {x");
    EXPECT_EQ(KyrVltExpand("").Nodes().Size(), 0);

    // A path is a chain of steps from its last keyword; a filter wraps it.
    const KyrVltExpand t("<{{a.b.c|xml_escape}}>{{d}}");
    EXPECT_EQ(t.GetStatus(), S_OK);
    // The four nodes are "<", the filter around a.b.c, ">" and the path d.
    ASSERT_EQ(t.Nodes().Size(), 4);
    auto* filter = dynamic_cast<KyrVltExpandXmlEscape*>(t.Nodes()[1]);
    ASSERT_NE(filter, nullptr);
    // The filter holds the last step c. Previous leads from there to b and a, and is null at the
    // first keyword.
    auto* c = dynamic_cast<KyrVltExpandStep*>(filter->Filtered());
    ASSERT_NE(c, nullptr);
    ASSERT_NE(c->Previous(), nullptr);
    ASSERT_NE(c->Previous()->Previous(), nullptr);
    EXPECT_EQ(c->Previous()->Previous()->Previous(), nullptr);
    EXPECT_STREQ(c->Keyword().asChar(), "c");
    EXPECT_STREQ(c->Previous()->Previous()->Keyword().asChar(), "a");
    EXPECT_TRUE(log.lines().empty());

    // Copies share the nodes and keep the status.
    const KyrVltExpand copy = t;
    EXPECT_EQ(copy.Nodes()[1], t.Nodes()[1]);
    // Takes the messages of the two broken templates below. It also clears the shared list, so the
    // check of log has to come before it.
    LogRecorder quiet;
    KyrVltExpand failed("{{");
    failed = copy;
    EXPECT_EQ(failed.GetStatus(), S_OK);
    KyrVltExpand moved(KyrVltExpand("{{x"));
    EXPECT_EQ(moved.GetStatus(), E_FAIL);
}

TEST(Expand, Evaluation)
{
    using Fill = std::function<void(KyrVltExpandContext&)>;
    struct Case
    {
        const char* text;
        // Fills a fresh context for each case, so no value or feature is carried from one case to
        // the next.
        Fill fill;
        const char* out;
        HRESULT hr;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Positions count from 1, so {{0}} fails, while {{01}} is position 1. "1abc" and a number of
    // twenty digits name no position. In "[{{1}}] [{{3}}] tail" with two values, "[a] [" is
    // written, then {{3}} fails and the tail is left out. A named value also takes a position:
    // after n=a and n=b, {{n}} is b but {{1}} is still a. With SMART_QUOTE and NO_NULL together a
    // void value is written as null all the same.
    const Case cases[] = {
        {"Hello {{name}}!", [](auto& c) { c.parm("name", "World"); }, "Hello World!", S_OK},
        {"{{1}} and {{2}}", [](auto& c) { c.parm("a").parm("b"); }, "a and b", S_OK},
        {"[{{1}}] [{{3}}] tail", [](auto& c) { c.parm("a").parm("b"); }, "[a] [", E_FAIL},
        {"{{0}}", [](auto& c) { c.parm("a"); }, "", E_FAIL},
        {"x{{1}}", [](auto&) {}, "x", E_FAIL},
        {"{{01}}", [](auto& c) { c.parm("a"); }, "a", S_OK},
        {"{{1abc}}", [](auto& c) { c.parm("a"); }, "", E_FAIL},
        {"{{99999999999999999999}}", [](auto& c) { c.parm("a"); }, "", E_FAIL},
        {"{{name}}", [](auto& c) { c.parm("other", "a"); }, "", E_FAIL},
        // Names come before positions; a name given twice names the later value.
        {"{{1}}", [](auto& c) { c.parm("a").parm("b").parm("1", "c"); }, "c", S_OK},
        {"{{n}}/{{1}}", [](auto& c) { c.parm("n", "a").parm("n", "b"); }, "b/a", S_OK},
        {"{{a#b:c$_9}}", [](auto& c) { c.parm("a#b:c$_9", 5); }, "5", S_OK},
        // Value forms without and with SMART_QUOTE.
        {"{{1}}|{{2}}|{{3}}|{{4}}",
         [](auto& c) { c.parm(42).parm(2.5).parm(KyrVltAny::CreateBoolean(1)).parm(-7LL); }, "42|2.5|true|-7",
         S_OK},
        {"{{1}} {{2}}", [](auto& c) { c.parm("s t").parm(Identifier("i d")); }, "s t i d", S_OK},
        {"{{1}} {{2}} {{3}}",
         [](auto& c) { c.setup("SMART_QUOTE").parm("s\"t").parm(Identifier("i d")).parm(3); },
         "\"s\\\"t\" `i d` 3", S_OK},
        {"[{{1}}]", [](auto& c) { c.parm(KyrVltAny()); }, "[null]", S_OK},
        {"[{{1}}]", [](auto& c) { c.setup("NO_NULL").parm(KyrVltAny()); }, "[]", S_OK},
        {"[{{1}}]", [](auto& c) { c.setup("NO_NULL").setup("SMART_QUOTE").parm(KyrVltAny()); }, "[null]",
         S_OK},
        {"{{1}}", [nan](auto& c) { c.parm(nan); }, "nan", S_OK},
        // Escaping: by the filter, by the feature (text too), never twice.
        {"{{1|xml_escape}}", [](auto& c) { c.parm("a<b"); }, "a&lt;b", S_OK},
        {"{{1}}", [](auto& c) { c.parm("a<b"); }, "a<b", S_OK},
        {"<{{1}}>", [](auto& c) { c.setup("XML_ESCAPE").parm("a&b"); }, "&lt;a&amp;b&gt;", S_OK},
        {"{{1|xml_escape|xml_escape}}", [](auto& c) { c.parm("a<b"); }, "a&lt;b", S_OK},
        {"<{{1|xml_escape}}>", [](auto& c) { c.setup("XML_ESCAPE").parm("a<b"); }, "&lt;a&lt;b&gt;", S_OK},
        {"{{1|xml_escape}}", [](auto& c) { c.setup("SMART_QUOTE").parm("a<b"); }, "&quot;a&lt;b&quot;", S_OK},
        {"{{1|xml_escape}}<", [](auto& c) { c.parm("a"); }, "a<", S_OK},
        {"", [](auto& c) { c.parm("a"); }, "", S_OK},
        // Values are written, never expanded again.
        {"{{1}}{{1}}", [](auto& c) { c.parm("{{1}}"); }, "{{1}}{{1}}", S_OK},
    };
    for (const Case& c : cases) {
        kyrtest::RecordingHandlers handlers;
        KyrVltExpandContext context;
        c.fill(context);
        const Outcome o = Expand(c.text, context);
        EXPECT_EQ(o.hr, c.hr) << c.text;
        EXPECT_EQ(o.text, c.out) << c.text;
        // A placeholder without a value is told by the result code alone and must not reach the
        // fatal handler.
        EXPECT_TRUE(handlers.fatal().empty()) << c.text;
    }
    // The longest keyword names a value.
    const std::string longest(256, 'k');
    KyrVltExpandContext context;
    context.parm(KyrVltKeyString(longest.c_str()), "long");
    EXPECT_EQ(Expand("{{" + longest + "}}", context).text, "long");
}

TEST(Expand, XmlEscapingOfTheStreamIsRestored)
{
    KyrVltExpandContext escaping;
    escaping.setup("XML_ESCAPE").parm("<");
    KyrVltExpandContext plain;
    plain.parm("<");
    struct Case
    {
        const char* text;
        KyrVltExpandContext* context;
        bool escapedBefore;
    };
    // The cases with a second position fail halfway, as each context holds one value. So the flag
    // is checked after success, after failure inside a filter, and for a stream that was already
    // escaping.
    const Case cases[] = {
        {"{{1}}", &escaping, false},         {"{{1}}{{2}}", &escaping, false},
        {"{{1|xml_escape}}", &plain, false}, {"{{2|xml_escape}}", &plain, false},
        {"{{1}}{{2}}", &escaping, true},     {"{{1|xml_escape}}", &plain, true},
    };
    for (const Case& c : cases) {
        KyrVltTextStream out;
        out.set_xml_escape(c.escapedBefore);
        KyrVltExpand(c.text).Eval(*c.context, out);
        EXPECT_EQ((out.GetIFlags() & KyrVltTextStream::kXmlEscape) != 0, c.escapedBefore) << c.text;
        // Switching escaping off once must be enough. If some of it were left, "<" would come out
        // as "&lt;" and the last character would be ';'.
        out.set_xml_escape(0);
        out << "<";
        EXPECT_EQ(Text(out).back(), '<') << c.text;
    }
}

TEST(Expand, AttributesThroughKindHooks)
{
    ASSERT_TRUE(s_hooksInstalled);
    KyrVltAny inner = KyrVltAny::CreateMap();
    inner.MapSetValue("leaf", "L");
    KyrVltAny map = KyrVltAny::CreateMap();
    map.MapSetValue("name", "N");
    map.MapSetValue("inner", inner);
    map.MapSetValue("nothing", KyrVltAny());

    KyrVltExpandContext context;
    // The map is position 1 and the 7 is position 2. "x" has a value of its own, so a failed
    // attribute that fell back to the parameters would write "WRONG" instead of ending the
    // evaluation.
    context.parm(map).parm(7).parm("x", "WRONG");
    struct Case
    {
        const char* text;
        const char* out;
        HRESULT hr;
    };
    const Case cases[] = {
        {"{{1.name}}", "N", S_OK},
        {"{{1.inner.leaf|xml_escape}}", "L", S_OK},
        {"a{{1.missing}}", "a", E_FAIL},
        // A kind without a hook has no attributes.
        {"a{{2.x}}", "a", E_FAIL},
        {"{{1.nothing}}", "null", S_OK},
        // A void value has no attributes either: "x" is not looked up as a
        // parameter again.
        {"a{{1.nothing.x}}", "a", E_FAIL},
    };
    for (const Case& c : cases) {
        const Outcome o = Expand(c.text, context);
        EXPECT_EQ(o.hr, c.hr) << c.text;
        EXPECT_EQ(o.text, c.out) << c.text;
    }
}

TEST(Expand, LongPathsAndManyPlaceholders)
{
    // Paths as long as the template allows are evaluated and released
    // without nesting calls per keyword.
    IUnknown* object = kyrtest::CountingUnknown::Create();
    const KyrVltAny value(object, vlt_specobject);
    // Gives up the reference of the creator; from here on the value keeps the object alive.
    object->Release();
    KyrVltExpandContext context;
    context.parm(value);
    KyrVltTextStream form;
    // The text of the object is not spelled out here, so it is taken from a stream that writes the
    // value directly.
    form << value;
    std::string text = "{{1";
    // Each ".s" adds one step, 200000 in all. A call nested per step could use up the stack, in
    // the evaluation or when the chain is released.
    for (int i = 0; i < 200000; ++i)
        text += ".s";
    text += "|xml_escape}}";
    const Outcome o = Expand(text, context);
    EXPECT_EQ(o.hr, S_OK);
    EXPECT_EQ(o.text, Text(form));

    std::string many, expected;
    for (int i = 0; i < 20000; ++i) {
        many += "{{1}},";
        expected += "v,";
    }
    KyrVltExpandContext one;
    one.parm("v");
    EXPECT_EQ(Expand(many, one).text, expected);
}

TEST(Expand, ContextFeaturesAndSharing)
{
    KyrVltExpandContext empty;
    EXPECT_EQ(empty.get_flags(), 0u);
    EXPECT_EQ(empty.is_feature_on("NO_NULL"), 0);
    EXPECT_EQ(empty.Size(), 0);

    KyrVltExpandContext a;
    // Features add up, and an unknown one such as "BOLD" is ignored: the flags hold exactly two
    // bits, and asking for it gives 0.
    a.setup("SMART_QUOTE").setup("NO_NULL").setup("BOLD").setup("smart_quote");
    EXPECT_EQ(a.get_flags(), KyrVltExpandContext::kSmartQuote | KyrVltExpandContext::kNoNull);
    EXPECT_EQ(a.is_feature_on("SMART_QUOTE"), 1);
    EXPECT_EQ(a.is_feature_on("XML_ESCAPE"), 0);
    EXPECT_EQ(a.is_feature_on("BOLD"), 0);

    // Copies share the parameters, whichever copy adds them.
    KyrVltExpandContext b = a;
    // Changing b changes a as well: the value and the feature set here are both read back through
    // a.
    b.parm("n", "x").setup("XML_ESCAPE");
    EXPECT_EQ(a.Size(), 1);
    EXPECT_NE(a.get_flags() & KyrVltExpandContext::kXmlEscape, 0u);
    KyrVltExpandContext c;
    c = b;
    c.parm(2);
    // The 2 was added through c and is position 2, after "n". The quotes come from SMART_QUOTE,
    // set through a, and are escaped by XML_ESCAPE, set through b; the number gets none.
    EXPECT_EQ(Expand("{{n}}{{2}}", a).text, "&quot;x&quot;2");
    // A move, unlike a copy, parts the two: d keeps both values and c is empty afterwards.
    KyrVltExpandContext d(std::move(c));
    EXPECT_EQ(d.Size(), 2);
    EXPECT_EQ(c.Size(), 0);
}

namespace {

// Serves "user" itself and leaves the rest to the parameters.
class UserContext : public KyrVltExpandContext
{
public:
    // The parent is void for the first keyword of a path and holds the value so far for the later
    // ones. Without the check of the parent, "user" would also be served as an attribute, as in
    // {{host.user}}.
    HRESULT get(KyrVltAny& parent, KyrVltKeyString& key, KyrVltAny& value) override
    {
        ++calls;
        if (parent.IsVoid() && key == "user") {
            value = "root";
            return S_OK;
        }
        return KyrVltExpandContext::get(parent, key, value);
    }
    int calls = 0;
};

} // namespace

TEST(Expand, DerivedContextsServeTheirOwnValues)
{
    UserContext context;
    context.parm("host", "h1");
    EXPECT_EQ(Expand("{{user}}@{{host}}", context).text, "root@h1");
    EXPECT_EQ(context.calls, 2);
    const Outcome o = Expand("{{user.x}}", context);
    EXPECT_EQ(o.hr, E_FAIL);
    // {{user.x}} adds two calls to the first two: one gives "root" for user, the next asks "root"
    // for x and fails in the base class.
    EXPECT_EQ(context.calls, 4);
}

TEST(Expand, OneTemplateOnSeveralThreads)
{
    // The threads share only this constant template; each round has a context and a stream of its
    // own.
    const KyrVltExpand t("{{who}} counts {{1}}{{n|xml_escape}};");
    // Sized before the threads start, so the vector never moves and each thread writes to its own
    // element.
    std::vector<std::string> results(4);
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; ++k) {
        threads.emplace_back([&t, &results, k] {
            for (int i = 0; i < 200; ++i) {
                KyrVltExpandContext context;
                context.parm("who", std::to_string(k).c_str()).parm("n", "<");
                KyrVltTextStream out;
                // Only the last round is kept. If it fails, the element stays empty and the
                // comparison below shows it.
                if (t.Eval(context, out) == S_OK && i == 199) results[k] = Text(out);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    // The value of "who" is also position 1, so thread 2 gives "2 counts 2&lt;;". The last
    // semicolon is text of the template.
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(results[k], std::to_string(k) + " counts " + std::to_string(k) + "&lt;;");
}
