// Assertion, expression check, formatted assertion, checked narrowing and
// checked allocation reports.
#include "KyrVltAssert.h"
#include "KyrTestSupport.h"
#include "KyrVltReportHooks.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// The assertion and check macros report this name as the file, so the expectations below compare
// against it.
static const char VLT_SOURCE_NAME[] = "tests/kernel/KyrVltAssert";

namespace {

// Escapes a text for the regular expression of a death test.
std::string Quote(const std::string& text)
{
    std::string out;
    for (char c : text) {
        // A backslash goes before each character with a meaning in regular expressions, so "f(1)"
        // becomes "f\(1\)" and matches literally.
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) out += '\\';
        out += c;
    }
    return out;
}

// Everything the fatal-error hook and the error-log step received.
struct HookCall
{
    std::string message;
    // True if the three texts between message and file were all null.
    bool nullTexts = false;
    std::string file;
    int line = 0;
};
struct LogCall
{
    int severity = 0;
    std::string file;
    int line = 0;
    std::string errorId;
    std::string message;
};
// Hook and log step are plain function pointers without a context argument, so the recorders have
// to write to globals. Tests clear them before counting.
std::vector<HookCall> g_hookCalls;
std::vector<LogCall> g_logCalls;

// Has the signature of both the hook and the platform's fatal-error handler and is used for both.
// It returns, so the code that reported goes on. Message and file must not be null, as they are
// copied into strings.
void RecordHook(const char* message, const char* t2, const char* t3, const char* t4, const char* file,
                int line)
{
    g_hookCalls.push_back({message, !t2 && !t3 && !t4, file, line});
}
void RecordLog(int severity, const char* file, int line, const char* errorId, const char* message)
{
    g_logCalls.push_back({severity, file, line, errorId, message});
}

// Replaces the fatal-error hook and the error-log step by recorders.
class FormattedAssertion : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_hookCalls.clear();
        g_logCalls.clear();
        // The former functions are kept so that TearDown can put them back.
        m_prevHook = _KyrVltFatalError;
        _KyrVltFatalError = &RecordHook;
        m_prevLog = KyrVltSetAssertLogFunction(&RecordLog);
    }
    // Runs even when an ASSERT left the test early, so no recorder stays installed for later
    // tests, one of which expects the hook to be the platform function.
    void TearDown() override
    {
        _KyrVltFatalError = m_prevHook;
        KyrVltSetAssertLogFunction(m_prevLog);
    }
    // The one report made, checked to reach both the log and the hook alike.
    const HookCall& Single()
    {
        EXPECT_EQ(g_hookCalls.size(), 1u);
        EXPECT_EQ(g_logCalls.size(), 1u);
        // Looks into the vectors only if both hold exactly one entry; a wrong count has already
        // been reported above.
        if (g_hookCalls.size() == 1 && g_logCalls.size() == 1) {
            EXPECT_EQ(g_logCalls[0].severity, 2);
            EXPECT_EQ(g_logCalls[0].errorId, "VLTASSERT");
            EXPECT_EQ(g_logCalls[0].file, g_hookCalls[0].file);
            EXPECT_EQ(g_logCalls[0].line, g_hookCalls[0].line);
            // The log gets the bare message, the hook the same one with the prefix and a space in
            // front.
            EXPECT_EQ("AssertionFailed: " + g_logCalls[0].message, g_hookCalls[0].message);
            EXPECT_TRUE(g_hookCalls[0].nullTexts);
        }
        // Gives the caller something to refer to when nothing was recorded. Otherwise the result
        // points into g_hookCalls and is valid only until that vector is cleared or grows.
        static const HookCall none;
        return g_hookCalls.empty() ? none : g_hookCalls[0];
    }

private:
    KyrVltFatalErrorFunction m_prevHook = nullptr;
    KyrVltAssertLogFunction m_prevLog = nullptr;
};

// Installed where the hook must stay unused: any call fails the test.
void UnexpectedHook(const char* message, const char*, const char*, const char*, const char*, int)
{
    ADD_FAILURE() << "hook called with " << message;
}

int g_evaluations = 0;
// Counts its calls, so a macro that evaluates its expression more than once is noticed.
bool CountedFalse()
{
    ++g_evaluations;
    return false;
}

} // namespace

TEST(Assertion, HookStartsAsThePlatformFunction)
{
    EXPECT_EQ(_KyrVltFatalError, &KyrFatalError);
}

TEST(AssertionDeathTest, ReportsTheExpressionWithoutSpace)
{
    // The macro must stay on the very next line, since the expected report contains that line
    // number.
    const int line = __LINE__ + 1;
    EXPECT_DEATH(VLTASSERT(1 + 1 == 3), Quote(std::string(VLT_SOURCE_NAME) + "(" + std::to_string(line) +
                                              "): AssertionFailed:1 + 1 == 3"));
    // Here both text and line come from the arguments; the expression itself appears nowhere in
    // the report. The plain assertion has no space after the colon.
    EXPECT_DEATH(VLTASSERT_TL(false, "!m_tuple", 601),
                 Quote("tests/kernel/KyrVltAssert(601): AssertionFailed:!m_tuple"));
}

TEST(Assertion, ReportsStraightToThePlatformAndGoesOn)
{
    // Even a replaced hook is not used by the plain assertion.
    g_hookCalls.clear();
    KyrVltFatalErrorFunction prev = _KyrVltFatalError;
    // Two replacements at once: the hook fails the test if used, and the platform handler records,
    // so the report's path is visible.
    _KyrVltFatalError = &UnexpectedHook;
    KyrFatalErrorHandler prevPlatform = KyrTestSetFatalErrorHandler(&RecordHook);
    g_evaluations = 0;
    // The recorder returns, so the macro does too, handing back the value of the expression.
    const bool held = VLTASSERT(CountedFalse());
    const bool heldToo = VLTASSERT_L(3 > 2, 77);
    // Both are restored before the expectations, as a failing ASSERT leaves the test at once and
    // would keep them replaced.
    _KyrVltFatalError = prev;
    KyrTestSetFatalErrorHandler(prevPlatform);

    EXPECT_FALSE(held);
    EXPECT_TRUE(heldToo);
    EXPECT_EQ(g_evaluations, 1);
    ASSERT_EQ(g_hookCalls.size(), 1u);
    EXPECT_EQ(g_hookCalls[0].message, "AssertionFailed:CountedFalse()");
    EXPECT_TRUE(g_hookCalls[0].nullTexts);
    EXPECT_EQ(g_hookCalls[0].file, VLT_SOURCE_NAME);
}

TEST(Assertion, ExplicitTextAndLine)
{
    kyrtest::RecordingHandlers handlers;
    VLTASSERT_T(false, "SizeOf()==m_realManager.SizeOf()");
    // Refers to the assertion one line up, so the two lines must stay together.
    const int line = __LINE__ - 1;
    VLTASSERT_L(false, 565);
    ASSERT_EQ(handlers.fatal().size(), 2u);
    // VLTASSERT_T replaces the text and keeps the real line; VLTASSERT_L keeps the expression as
    // text and replaces the line.
    EXPECT_EQ(handlers.fatal()[0].message, "AssertionFailed:SizeOf()==m_realManager.SizeOf()");
    EXPECT_EQ(handlers.fatal()[0].line, line);
    EXPECT_EQ(handlers.fatal()[1].message, "AssertionFailed:false");
    EXPECT_EQ(handlers.fatal()[1].line, 565);
}

TEST(ExpressionCheck, AnswerOfThePlatformDecides)
{
    // Zero means stop and any other answer means go on, so -1 counts as going on just as 1 does.
    for (int answer : {0, 1, -1}) {
        // Created anew in each round, so exactly one check is recorded per answer.
        kyrtest::RecordingHandlers handlers(answer);
        int hr = -1;
        const bool goOn = VLTCHECK(hr >= 0);
        EXPECT_EQ(goOn, answer != 0) << answer;
        ASSERT_EQ(handlers.checks().size(), 1u);
        EXPECT_EQ(handlers.checks()[0].message, "ExpressionCheck:hr >= 0");
        EXPECT_EQ(handlers.checks()[0].file, VLT_SOURCE_NAME);
        // A failed check only asks; it does not reach the fatal-error handler as well.
        EXPECT_TRUE(handlers.fatal().empty());
    }
}

TEST(ExpressionCheck, HoldingCheckReportsNothing)
{
    // With the answer 0 a reported check returns false, so the true below can only come from the
    // expression holding.
    kyrtest::RecordingHandlers handlers(0);
    EXPECT_TRUE(VLTCHECK(2 > 1));
    EXPECT_FALSE(VLTCHECK_TL(false, "SUCCEEDED(hr)", 12));
    // Only the second check was reported; the one that holds did not ask the platform.
    ASSERT_EQ(handlers.checks().size(), 1u);
    EXPECT_EQ(handlers.checks()[0].message, "ExpressionCheck:SUCCEEDED(hr)");
    EXPECT_EQ(handlers.checks()[0].line, 12);
}

TEST_F(FormattedAssertion, LogsWithoutPrefixAndHandsTheWholeMessageToTheHook)
{
    _KyrVltAssertionFailed("KyrVltKernel.m/src/KyrVltArray", 88, "index %d is out of range [0,%d[", 5, 3);
    const HookCall& call = Single();
    EXPECT_EQ(call.message, "AssertionFailed: index 5 is out of range [0,3[");
    EXPECT_EQ(call.file, "KyrVltKernel.m/src/KyrVltArray");
    EXPECT_EQ(call.line, 88);
}

TEST_F(FormattedAssertion, LongMessageIsCutAt254Characters)
{
    // The prefix with its space takes 17 of the 254 characters, which leaves 237 for the text; the
    // other 63 are cut off.
    const std::string expansion(300, 'x');
    _KyrVltAssertionFailed("f", 1, "%s", expansion.c_str());
    const HookCall& call = Single();
    EXPECT_EQ(call.message.size(), 254u);
    EXPECT_EQ(call.message, "AssertionFailed: " + std::string(237, 'x'));

    // A message that just fits is kept whole.
    g_hookCalls.clear();
    g_logCalls.clear();
    // 17 + 237 is exactly 254, the longest message that loses nothing. The vectors were cleared
    // because Single() expects exactly one report.
    _KyrVltAssertionFailed("f", 1, "%s", std::string(237, 'y').c_str());
    EXPECT_EQ(Single().message, "AssertionFailed: " + std::string(237, 'y'));
}

TEST_F(FormattedAssertion, HookIsReadAtEachCall)
{
    _KyrVltAssertionFailed("f", 1, "first");
    kyrtest::RecordingHandlers handlers;
    // Changed between two calls: the second report must follow the new pointer, so it lands in
    // handlers while g_hookCalls stays at one. The log step was not changed and sees both.
    _KyrVltFatalError = &KyrFatalError;
    _KyrVltAssertionFailed("f", 2, "second");
    EXPECT_EQ(g_hookCalls.size(), 1u);
    ASSERT_EQ(handlers.fatal().size(), 1u);
    EXPECT_EQ(handlers.fatal()[0].message, "AssertionFailed: second");
    EXPECT_EQ(g_logCalls.size(), 2u);
}

namespace {
// A log step that fails itself. Without a guard against nesting, its assertion would call it again
// without end. The empty entry only counts the call, and line + 1 tells the inner report from the
// outer one.
void AssertWhileLogging(int, const char*, int line, const char*, const char*)
{
    g_logCalls.push_back({});
    _KyrVltAssertionFailed("inner", line + 1, "raised while reporting");
}
} // namespace

TEST_F(FormattedAssertion, AssertionWhileReportingGoesToTheHookOnly)
{
    KyrVltSetAssertLogFunction(&AssertWhileLogging);
    EXPECT_FALSE(KyrVltIsReporting());
    _KyrVltAssertionFailed("outer", 10, "first");
    EXPECT_FALSE(KyrVltIsReporting());
    ASSERT_EQ(g_logCalls.size(), 1u);
    ASSERT_EQ(g_hookCalls.size(), 2u);
    EXPECT_EQ(g_hookCalls[0].message, "AssertionFailed: raised while reporting");
    EXPECT_EQ(g_hookCalls[0].line, 11);
    EXPECT_EQ(g_hookCalls[1].message, "AssertionFailed: first");

    // Under a guard held by a reporter, nothing reaches the log.
    g_hookCalls.clear();
    g_logCalls.clear();
    KyrVltSetAssertLogFunction(&RecordLog);
    {
        // Guards may nest, and only the first one counts as the outermost.
        KyrVltReportingGuard outer;
        KyrVltReportingGuard inner;
        EXPECT_TRUE(outer.IsOutermost());
        EXPECT_FALSE(inner.IsOutermost());
        _KyrVltAssertionFailed("f", 1, "guarded");
    }
    // The state ends with the block, when both guards are gone.
    EXPECT_FALSE(KyrVltIsReporting());
    EXPECT_TRUE(g_logCalls.empty());
    // A held guard silences the log only; the report still reaches the hook.
    EXPECT_EQ(g_hookCalls.size(), 1u);
}

TEST_F(FormattedAssertion, PlainLogStepWritesOneLine)
{
    KyrVltSetAssertLogFunction(&KyrVltDefaultAssertLog);
    FILE* capture = std::tmpfile();
    ASSERT_NE(capture, nullptr);
    // The platform's error stream is exchanged only after the file is known to exist, and is
    // restored before anything is checked.
    FILE* prevErr = KyrTestSetStdErr(capture);
    _KyrVltAssertionFailed("KyrVltKernel.m/src/KyrVltSafeAlloc", 21, "allocation of %llu bytes failed",
                           12ull);
    // The written line keeps only the last part of the path. Both kinds of slash separate, and an
    // extension stays, as Win.cpp shows.
    _KyrVltAssertionFailed("C:\\src\\Win.cpp", 3, "back");
    KyrTestSetStdErr(prevErr);
    // Going back to the start is also what allows reading after writing on the same stream.
    std::rewind(capture);
    char text[256] = {};
    const size_t n = std::fread(text, 1, sizeof(text) - 1, capture);
    std::fclose(capture);
    EXPECT_EQ(std::string(text, n), "KyrVltSafeAlloc(21): VLTASSERT: allocation of 12 bytes failed\n"
                                    "Win.cpp(3): VLTASSERT: back\n");
    EXPECT_EQ(g_hookCalls.size(), 2u);
}

TEST(FormattedAssertionDeathTest, DefaultHookStopsTheProcess)
{
    EXPECT_DEATH(_KyrVltAssertionFailed("src/X", 7, "value %d", 42),
                 Quote("src/X(7): AssertionFailed: value 42"));
    // The allocation and cast reports name a fixed place in the kernel, not the line of the
    // caller, so these numbers do not depend on this file.
    EXPECT_DEATH(
        KyrVltCheckMalloc(nullptr, 100),
        Quote("KyrVltKernel.m/src/KyrVltSafeAlloc(21): AssertionFailed: allocation of 100 bytes failed"));
    EXPECT_DEATH(KyrVltCheckNew(static_cast<int*>(nullptr)),
                 Quote("KyrVltKernel.m/src/KyrVltSafeAlloc(14): AssertionFailed: allocation failed"));
    // 1 << 31 is 2147483648, one more than the largest int.
    EXPECT_DEATH(
        KyrVltCheckedCast<int>(uint64_t{1} << 31),
        Quote("KyrVltKernel.m/src/KyrVltAssert(64): AssertionFailed: Cannot cast integer '2147483648'"));
}

TEST_F(FormattedAssertion, IntegerOverflowTextByTypeCode)
{
    struct Case
    {
        uint64_t typeCode;
        int64_t value; // read through its low bytes (little-endian)
        const char* text;
    };
    // The code decides both width and sign. -5 & 0xFF is stored as 251, and code 3 reads that one
    // byte as -5; the same -1 prints as the largest 64-bit number under 16 and as -1 under 17. A
    // code the function does not handle gives a question mark.
    const Case cases[] = {
        {2, 200, "200"},
        {3, -5 & 0xFF, "-5"},
        {4, 65535, "65535"},
        {5, -300 & 0xFFFF, "-300"},
        {8, 4294967295LL, "4294967295"},
        {9, INT_MIN & 0xFFFFFFFFLL, "-2147483648"},
        {16, -1, "18446744073709551615"},
        {17, -1, "-1"},
        {6, 7, "?"},
        {0, 7, "?"},
        {1, 7, "?"},
        {18, 7, "?"},
    };
    for (const Case& c : cases) {
        g_hookCalls.clear();
        g_logCalls.clear();
        KyrVltOnIntegerOverflow(&c.value, c.typeCode);
        const HookCall& call = Single();
        EXPECT_EQ(call.message, std::string("AssertionFailed: Cannot cast integer '") + c.text + "'")
            << c.typeCode;
        EXPECT_EQ(call.file, "KyrVltKernel.m/src/KyrVltAssert");
        EXPECT_EQ(call.line, 64);
    }
    g_hookCalls.clear();
    g_logCalls.clear();
    // Called without a value there is nothing to print, so the text is the question mark again.
    KyrVltOnIntegerOverflow();
    EXPECT_EQ(Single().message, "AssertionFailed: Cannot cast integer '?'");
}

TEST_F(FormattedAssertion, CheckedCastAtTheBoundaries)
{
    // Values on the very edge of the target type pass unchanged and without a report.
    EXPECT_EQ(KyrVltCheckedCast<int>(uint64_t{2147483647}), 2147483647);
    EXPECT_EQ(KyrVltCheckedCast<unsigned>(int64_t{4294967295LL}), 4294967295u);
    EXPECT_EQ(KyrVltCheckedCast<unsigned>(int64_t{0}), 0u);
    EXPECT_EQ(KyrVltCheckedCast<int>(int64_t{INT_MIN}), INT_MIN);
    EXPECT_EQ(KyrVltCheckedCast<char>(127), 127);
    EXPECT_EQ(KyrVltCheckedCast<uint64_t>(uint8_t{255}), 255u);
    EXPECT_TRUE(g_hookCalls.empty());

    struct Case
    {
        int64_t result;
        int64_t expected;
        const char* text;
    };
    // The casts run while this table is being filled, from the first row to the last, so report i
    // belongs to row i. Each cast still returns after its report, with the value wrapped to the
    // target's width: 70000 becomes 70000 - 65536 = 4464, and 1 << 40 has only zeros in its low 32
    // bits.
    const Case cases[] = {
        {KyrVltCheckedCast<int>(uint64_t{2147483648u}), INT_MIN, "2147483648"},
        {KyrVltCheckedCast<unsigned>(int64_t{-1}), 4294967295LL, "-1"},
        {KyrVltCheckedCast<unsigned>(int64_t{4294967296LL}), 0, "4294967296"},
        {KyrVltCheckedCast<int>(int64_t{INT_MIN} - 1), INT_MAX, "-2147483649"},
        {static_cast<int64_t>(KyrVltCheckedCast<size_t>(-2)), -2, "-2"},
        {KyrVltCheckedCast<int>(4294967295u), -1, "4294967295"},
        {KyrVltCheckedCast<int16_t>(70000), 70000 - 65536, "70000"},
        {KyrVltCheckedCast<unsigned char>(static_cast<signed char>(-1)), 255, "-1"},
        {KyrVltCheckedCast<int>(long{1} << 40), 0, "1099511627776"},
    };
    // Must hold before the loop, which uses the same index for both lists.
    ASSERT_EQ(g_hookCalls.size(), sizeof(cases) / sizeof(cases[0]));
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        EXPECT_EQ(cases[i].result, cases[i].expected) << i;
        EXPECT_EQ(g_hookCalls[i].message,
                  std::string("AssertionFailed: Cannot cast integer '") + cases[i].text + "'")
            << i;
    }
}

TEST_F(FormattedAssertion, CheckedAllocationReportsNullAndReturnsIt)
{
    int object = 0;
    char block[4];
    // A valid pointer comes back as it is, so the checks can be wrapped around an allocation.
    EXPECT_EQ(KyrVltCheckNew(&object), &object);
    EXPECT_EQ(KyrVltCheckMalloc(block, 4), block);
    EXPECT_TRUE(g_hookCalls.empty());

    // The largest 64-bit size shows that the number is printed as unsigned. The recorder returns,
    // so the null pointer reaches the caller.
    EXPECT_EQ(KyrVltCheckMalloc(nullptr, 18446744073709551615ull), nullptr);
    EXPECT_EQ(Single().message, "AssertionFailed: allocation of 18446744073709551615 bytes failed");
    EXPECT_EQ(g_hookCalls[0].file, "KyrVltKernel.m/src/KyrVltSafeAlloc");
    EXPECT_EQ(g_hookCalls[0].line, 21);

    g_hookCalls.clear();
    g_logCalls.clear();
    EXPECT_EQ(KyrVltCheckNew(static_cast<double*>(nullptr)), nullptr);
    EXPECT_EQ(Single().message, "AssertionFailed: allocation failed");
    EXPECT_EQ(g_hookCalls[0].file, "KyrVltKernel.m/src/KyrVltSafeAlloc");
    EXPECT_EQ(g_hookCalls[0].line, 14);
}

TEST(ForceUMRDetection, UnsetGivesZero)
{
    // The variable changes what the function answers, so the test says nothing when the
    // environment sets it.
    if (std::getenv("ReplayPurify")) GTEST_SKIP() << "ReplayPurify is set for this process";
    const unsigned char bytes[] = {0x01, 0x02, 0x7F, 0x80};
    // The answer is zero although the bytes are not, both for the whole block and for a single
    // byte.
    EXPECT_EQ(KyrVltForceUMRDetection(bytes, sizeof(bytes)), 0);
    EXPECT_EQ(KyrVltForceUMRDetection(bytes, 1), 0);
}
