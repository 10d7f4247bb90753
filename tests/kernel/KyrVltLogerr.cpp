// The log text stream: letters, context, near lines, catalogs, hooks,
// nesting and threads (without a log file: see KyrVltLogerrFile.cpp).
#include "KyrVltLogerr.h"

#include "KyrPlatformTest.h"
#include "KyrTestSupport.h"
#include "KyrVltEnv.h"
#include "KyrVltExpand.h"
#include "KyrVltLogHook.h"
#include "KyrVltLogerrHooks.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

// Tracing on or off, through the settings as a user sets it.
void SetTrace(bool on)
{
    // The last argument of setenv lets it overwrite a value inherited from the shell. OSM_TRACE
    // goes away in both branches, so a setting left in the caller's environment cannot blur the
    // result. sync() has to come after the changes, and since a later sync also drops catalog
    // bindings, a test must call NlsRegister after SetTrace, not before it.
    if (on)
        setenv("VLT_TRACE", "1", 1);
    else
        unsetenv("VLT_TRACE");
    unsetenv("OSM_TRACE");
    vlt_env_modify().sync();
}

// mkstemp writes the chosen name back into path, which is why path is a writable array and not a
// literal. fclose also closes the descriptor that fdopen took over. On failure the result is an
// empty string; otherwise the caller has to remove the file.
std::string TempFile(const std::string& text)
{
    char path[] = "/tmp/kyrlogerrXXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return std::string();
    FILE* f = fdopen(fd, "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
    return path;
}

// Tracing is reset both before and after each test, so a test that turns it on and then stops at a
// failed ASSERT does not pass the setting on to the next one.
class Logerr : public ::testing::Test
{
protected:
    void SetUp() override { SetTrace(false); }
    void TearDown() override { SetTrace(false); }
};

} // namespace

TEST_F(Logerr, LettersQuietnessAndTrace)
{
    struct Case
    {
        char letter;
        bool onStdErrWithoutTrace;
        char shown;
    };
    // A lower-case letter is a quiet message shown under its upper-case form: 'E' reaches the
    // error stream without tracing, while 'e' prints the same [E] line with tracing on and nothing
    // with it off.
    const Case cases[] = {{'E', true, 'E'},  {'F', true, 'F'},  {'X', true, 'X'},  {'W', false, 'W'},
                          {'I', false, 'I'}, {'D', false, 'D'}, {'w', false, 'W'}, {'e', false, 'E'}};
    for (bool trace : {false, true}) {
        SetTrace(trace);
        for (const Case& c : cases) {
            // Capture and recorder live for one case, so each comparison starts from empty text.
            kyrtest::StderrCapture err;
            kyrtest::LogerrRecorder recorder;
            logerr(c.letter, "TST-1", "text") << " and " << 42 << KyrVlt::endl;
            const std::string line = std::string("[") + c.shown + "] TST-1: text and 42\n";
            // The condition groups as (onStdErrWithoutTrace || trace) ? line : "". For 'w' with
            // tracing off the expected text is empty, and with tracing on it is "[W] TST-1: text
            // and 42" with a newline.
            EXPECT_EQ(err.text(), c.onStdErrWithoutTrace || trace ? line : "") << c.letter << trace;
            // The recorder is told about quiet messages too, and it receives the text handed to
            // logerr without what is streamed afterwards: "W|TST-1|text", with no " and 42".
            EXPECT_EQ(recorder.lines(), std::vector<std::string>{std::string(1, c.shown) + "|TST-1|text"});
        }
    }
}

// The recording handler lets execution go on after the assertion, so the test can also check that
// the message is still written, with the odd letter as it was given.
TEST_F(Logerr, LetterMustBeALetter)
{
    kyrtest::RecordingHandlers handlers;
    kyrtest::StderrCapture err;
    logerr('!', "TST-1", "text") << KyrVlt::endl;
    ASSERT_EQ(handlers.fatal().size(), 1u);
    EXPECT_EQ(handlers.fatal()[0].message, "AssertionFailed:isupper(sev)");
    EXPECT_EQ(err.text(), "[!] TST-1: text\n");
}

TEST_F(Logerr, SourceLineAndToken)
{
    struct Case
    {
        char letter;
        const char* source;
        int line;
        const char* token;
        const char* expected;
    };
    // The source prefix needs both a source and a line other than 0; a negative line such as -4 is
    // printed as it is. The token follows the message directly, and the letter decides the word
    // before it: 'E' puts in "error", 'F' just a space, and the 'W' case below "warning".
    const Case cases[] = {
        {'E', "a.osm", 12, "x", "a.osm(12) : [E] OSM-PAR: unexpected tokenerror  : near token 'x'\n"},
        {'F', "a.osm", 12, "x", "a.osm(12) : [F] OSM-PAR: unexpected token : near token 'x'\n"},
        {'E', "a.osm", 0, nullptr, "[E] OSM-PAR: unexpected token\n"},
        {'E', nullptr, 3, nullptr, "[E] OSM-PAR: unexpected token\n"},
        {'E', "b.osm", -4, nullptr, "b.osm(-4) : [E] OSM-PAR: unexpected token\n"},
    };
    for (const Case& c : cases) {
        kyrtest::StderrCapture err;
        KyrVltErrContext context;
        context.m_message = "unexpected token";
        context.m_source = c.source;
        context.m_line = c.line;
        context.m_token = c.token;
        logerr(c.letter, "OSM-PAR", context) << KyrVlt::endl;
        EXPECT_EQ(err.text(), c.expected);
    }
    // 'W' is quiet, so tracing must be on for this text to appear. The context has a token but no
    // source, which shows that the token part does not depend on the source prefix.
    SetTrace(true);
    kyrtest::StderrCapture err;
    KyrVltErrContext context;
    context.m_message = "m";
    context.m_token = "}";
    logerr('W', "OSM-PAR", context) << KyrVlt::endl;
    EXPECT_EQ(err.text(), "[W] OSM-PAR: mwarning  : near token '}'\n");
}

TEST_F(Logerr, NearLine)
{
    // The two files differ at their end: one closes its last line with a newline and the other
    // does not. Their names are known only at run time, so the expected texts are built from them.
    const std::string file = TempFile("first\nsecond\nthird\n");
    const std::string unterminated = TempFile("one\nlast");
    struct Case
    {
        std::string source;
        int line;
        std::string near;
    };
    const Case cases[] = {
        {file, 2, file + "(2) : near: second\n"},
        {file, 9, file + "(9) : near: third\n"},                // past the end: the last line read
        {unterminated, 2, unterminated + "(2) : near: last\n"}, // the record still ends its line
        {"/nonexistent/kyr.osm", 2, ""},                        // unreadable: no near line
    };
    for (const Case& c : cases) {
        kyrtest::StderrCapture err;
        KyrVltErrContext context;
        context.m_message = "bad";
        context.m_source = c.source.c_str();
        context.m_line = c.line;
        logerr('E', "OSM-PAR", context, kLogerrNearLine) << " thing" << KyrVlt::endl;
        EXPECT_EQ(err.text(),
                  c.source + "(" + std::to_string(c.line) + ") : [E] OSM-PAR: bad thing\n" + c.near);
    }
    // The EXPECT in the loop does not leave the test when it fails, so both files are removed in
    // that case as well.
    std::remove(file.c_str());
    std::remove(unterminated.c_str());
}

// Message A has no endl of its own; starting B supplies its newline. After B has ended, the second
// endl gives an empty line and "tail" is written without any prefix.
TEST_F(Logerr, MessagesEndAndTextOutsideAMessage)
{
    kyrtest::StderrCapture err;
    KyrVltTextStream& s = logerr('E', "A", "1");
    s << "x";
    // The next message ends the one in progress.
    logerr('E', "B", "2") << KyrVlt::endl << KyrVlt::endl << "tail" << KyrVlt::endl;
    // This comparison also starts message C, because its argument is a real logerr call. Both
    // calls give the same stream object, so the older reference s can finish C.
    EXPECT_EQ(&s, &logerr('E', "C", "3"));
    s << KyrVlt::endl;
    EXPECT_EQ(err.text(), "[E] A: 1x\n[E] B: 2\n\ntail\n[E] C: 3\n");
}

// The id of a message selects the catalog and its text serves as the key. A hit prints key and
// catalog text; an unknown key, a damaged catalog or an unbound id falls back to the key alone.
TEST_F(Logerr, Catalogs)
{
    KyrTestRegisterMsg("KyrTestCat", "Missing", "no such thing");
    // No value is supplied for /p1, so it vanishes and leaves two spaces in "the  is gone".
    KyrTestRegisterMsg("KyrTestCat", "Named", "the /p1 is gone");
    KyrTestRegisterMsg("KyrBadCat", "Missing", "never shown");
    KyrTestSetMsgCatalogDamage("KyrBadCat", "bad header");
    KyrVltLogerr::NlsRegister("TST-CAT", "KyrTestCat");
    KyrVltLogerr::NlsRegister("TST-BAD", "KyrBadCat");
    {
        kyrtest::StderrCapture err;
        kyrtest::LogerrRecorder recorder;
        logerr('E', "TST-CAT", "Missing") << KyrVlt::endl;
        logerr('E', "TST-CAT", "Named") << KyrVlt::endl;
        logerr('E', "TST-CAT", "Other") << KyrVlt::endl;
        logerr('E', "TST-BAD", "Missing") << KyrVlt::endl;
        logerr('E', "TST-BAD", "Missing") << KyrVlt::endl;
        logerr('E', "TST-NONE", "Missing") << KyrVlt::endl;
        // The damaged catalog is reported at its first use and not at the second. That warning
        // shows although tracing is off, and the recorder does not list it.
        EXPECT_EQ(err.text(), "[E] TST-CAT: Missing - no such thing\n"
                              "[E] TST-CAT: Named - the  is gone\n"
                              "[E] TST-CAT: Other\n"
                              "[W] VLT-LOG: KyrBadCat: nls file contaminated :bad header\n"
                              "[E] TST-BAD: Missing\n"
                              "[E] TST-BAD: Missing\n"
                              "[E] TST-NONE: Missing\n");
        // Where the catalog supplied the text, the recorder gets "(catalog)" in place of the key;
        // in the fallback cases it gets the key itself.
        EXPECT_EQ(recorder.lines(),
                  (std::vector<std::string>{"E|TST-CAT|(catalog)", "E|TST-CAT|(catalog)", "E|TST-CAT|Other",
                                            "E|TST-BAD|Missing", "E|TST-BAD|Missing", "E|TST-NONE|Missing"}));
    }
    // The second and later synchronisations of the settings drop the bindings.
    vlt_env_modify().sync();
    vlt_env_modify().sync();
    kyrtest::StderrCapture err;
    logerr('E', "TST-CAT", "Missing") << KyrVlt::endl;
    EXPECT_EQ(err.text(), "[E] TST-CAT: Missing\n");
    // The catalogs are not owned by the fixture, and the next test registers under KyrTestCat
    // again, so they are cleared here.
    KyrTestClearMsgCatalogs();
}

TEST_F(Logerr, TemplateExpansionOnlyWithAContextAndBraces)
{
    KyrVltExpandContext values;
    // Positions count named values as well: x is the first value and 7 the second, so {{2}} in the
    // catalog text becomes 7.
    values.parm("x", "X").parm(7);
    KyrTestRegisterMsg("KyrTestCat", "Key", "size {{2}}");
    KyrVltLogerr::NlsRegister("TST-CAT", "KyrTestCat");
    kyrtest::StderrCapture err;
    // The calls that pass values stream no endl, yet each expected line ends in a newline, the
    // last one included. The call without values keeps its braces untouched.
    logerr('E', "TST-1", "a {{x}} b", values);
    logerr('E', "TST-1", "no braces", values);
    logerr('E', "TST-1", "a {{x}} b") << KyrVlt::endl;
    logerr('E', "TST-CAT", "Key", values);
    // A placeholder without a value leaves the whole text as it is.
    logerr('E', "TST-1", "a {{x}} {{9}} b", values);
    EXPECT_EQ(err.text(), "[E] TST-1: a X b\n"
                          "[E] TST-1: no braces\n"
                          "[E] TST-1: a {{x}} b\n"
                          "[E] TST-CAT: Key - size 7\n"
                          "[E] TST-1: a {{x}} {{9}} b\n");
    KyrTestClearMsgCatalogs();
}

TEST_F(Logerr, NestedMessagesLeaveTheOuterIntact)
{
    SetTrace(true);
    {
        // A number whose short and exact texts differ warns while being
        // written on the log stream itself.
        kyrtest::StderrCapture err;
        // In binary floating point 0.1 + 0.2 is 0.30000000000000004, while the short text is 0.3,
        // and this difference triggers the warning. The warning is complete before the outer
        // message ends, so it comes first in the output, and the outer text continues as if
        // nothing had come between.
        logerr('E', "OUT", "value ") << 0.1 + 0.2 << " end" << KyrVlt::endl;
        EXPECT_EQ(err.text(), "[W] VLT-FTA_1: Invariant failed : Inconsistent legacy string value in "
                              "KyrVltTextStream.\n"
                              "[E] OUT: value 0.3 end\n");
    }
    {
        // A template that does not compile logs while the message is built.
        KyrVltExpandContext values;
        values.parm("x", 1);
        kyrtest::StderrCapture err;
        // The blank inside the braces makes the template invalid. Its two error lines come out
        // first, and then the outer message with the unexpanded text.
        logerr('E', "OUT", "a {{ x}}", values);
        EXPECT_EQ(err.text(), "[E] VLT-XPF: KyrVltExpand filter syntax error: invalid expand\n"
                              "[E] VLT-XPF: KyrVltExpand filter is incorrect: a {{ x}}\n"
                              "[E] OUT: a {{ x}}\n");
    }
    {
        kyrtest::StderrCapture err;
        KyrVltTextStream& s = logerr('E', "OUT", "a");
        // The inner call runs while "a" is still pending, and the "b" streamed afterwards must
        // join it as "ab". The "=" in front of the label does not appear in the output.
        KyrVltError("src.cpp", 5, "=LBL", "m");
        s << "b" << KyrVlt::endl;
        EXPECT_EQ(err.text(), "src.cpp(5) : [W] LBL: Invariant failed : m\n[E] OUT: ab\n");
    }
}

TEST_F(Logerr, ThreadsNeverMixTheirMessages)
{
    constexpr int kThreads = 4;
    constexpr int kMessages = 300;
    kyrtest::StderrCapture err;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while earlier threads are already
        // running.
        threads.emplace_back([t] {
            const std::string id = "T" + std::to_string(t);
            for (int i = 0; i < kMessages; ++i)
                logerr('E', id.c_str(), "part") << i << " and " << 2 * i << KyrVlt::endl;
        });
    }
    for (std::thread& t : threads)
        t.join();
    const std::string text = err.text();
    std::vector<int> next(kThreads, 0);
    size_t start = 0;
    int lines = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        const std::string line = text.substr(start, end - start);
        int t = -1, i = -1, j = -1;
        char tail = 0;
        // The trailing %c can match only if something follows the second number, so exactly 3
        // conversions mean that the line ends there. "[E] T2: part7 and 14" gives t=2, i=7 and
        // j=14.
        ASSERT_EQ(std::sscanf(line.c_str(), "[E] T%d: part%d and %d%c", &t, &i, &j, &tail), 3) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        // Lines of different threads may alternate, but within one thread the numbers must rise
        // from 0 without a gap, so each thread has its own counter.
        EXPECT_EQ(i, next[t]++) << line;
        EXPECT_EQ(j, 2 * i) << line;
        start = end + 1;
        ++lines;
    }
    EXPECT_EQ(lines, kThreads * kMessages);
}

TEST_F(Logerr, ReturnErrorWantsAFailure)
{
    kyrtest::RecordingHandlers handlers;
    EXPECT_EQ(KyrVltReturnError(E_INVALIDARG, 17), E_INVALIDARG);
    EXPECT_EQ(KyrVltReturnError(E_FAIL, 18), E_FAIL);
    // The 32-bit result type in and out: a failure code keeps its sign.
    static_assert(std::is_same_v<decltype(&KyrVltReturnError), HRESULT (*)(HRESULT, int)>);
    // As an unsigned number 0x80004005 is positive; as a 32-bit signed HRESULT its top bit makes
    // it negative, and that sign is what marks a failure.
    EXPECT_LT(KyrVltReturnError(static_cast<HRESULT>(0x80004005u), 18), 0);
    EXPECT_TRUE(handlers.fatal().empty());
    // A success code is reported through the assertion handler but still returned unchanged. The
    // second argument turns up as the line of the report, here 19.
    EXPECT_EQ(KyrVltReturnError(S_OK, 19), S_OK);
    ASSERT_EQ(handlers.fatal().size(), 1u);
    EXPECT_EQ(handlers.fatal()[0].message, "AssertionFailed:FAILED(hr)");
    EXPECT_EQ(handlers.fatal()[0].line, 19);
}
