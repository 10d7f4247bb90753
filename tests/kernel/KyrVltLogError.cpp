// The error log: severities and their destinations, options and rate limits,
// bodies, the session error log, dumps, abends, harness checks, platform
// errors, and records from several threads.
#include "KyrVltLogError.h"

#include "KyrError.h"
#include "KyrPlatformTest.h"
#include "KyrSystem.h"
#include "KyrTestSupport.h"
#include "KyrThreads.h"
#include "KyrVltAny.h"
#include "KyrVltAssert.h"
#include "KyrVltEnv.h"
#include "KyrVltErrorLogShared.h"
#include "KyrVltKeyString.h"
#include "KyrVltKeyValueBlock.h"
#include "KyrVltLogerr.h"
#include "KyrVltReportHooks.h"
#include "KyrVltTextStream.h"
#include "TqlSysTrace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Call sites are told apart by the address of their source text.
const char kSource[] = "KyrVltKernel.m/src/KyrVltFake";
// Backslashes, a drive letter and an extension: the location tests expect only the last component
// of it, extension kept, as in "Win.cpp(10)". The rate limit test also uses it as a second source
// at the same line number.
const char kOtherSource[] = "C:\\ws\\Other.m\\src\\Win.cpp";

// A plain int without a lock, so it may only be counted on the test's own thread. The tests that
// log from several threads bring atomic counters of their own.
int g_writerCalls = 0;

// A record whose writer counts its calls and writes body.
void Log(KyrVlt::Severity severity, const char* id, const std::string& body, int line = 10,
         const char* source = kSource)
{
    // The lambda holds body by reference, so it is good only while this call runs. Whether it runs
    // at all is up to the log: a record that is dropped leaves the counter as it was.
    KyrVlt::LogError(severity, source, line, id, [&body](KyrVltTextStream& s) {
        ++g_writerCalls;
        s << body.c_str();
    });
}

// One call of the XML hook. Source, identifier and body are copied into strings, so a test can
// compare them after the record that they came from is gone.
struct XmlCall
{
    int severity;
    std::string source;
    int line;
    std::string id;
    std::string body;
};
// Filled by RecordXml without a lock. That holds because the log serves the hook on the main
// thread only, which PlatformErrorLogAndXmlHookOnlyOnTheMainThread checks.
std::vector<XmlCall> g_xml;
void RecordXml(KyrVlt::Severity severity, const char* source, int line, const char* id,
               const KyrVltUTF8String& body)
{
    // The body is copied by its length rather than up to a terminator, so the comparison covers
    // every byte that the hook was given.
    g_xml.push_back(
        {severity, source, line, id, std::string(body.rawMeat(), static_cast<size_t>(body.length()))});
}

// The messages handed to the fatal-error function in the order of the calls. Tests read an empty
// list as "the record did not stop the test".
std::vector<std::string> g_hook;
void RecordHook(const char* message, const char*, const char*, const char*, const char*, int)
{
    g_hook.push_back(message);
}

// Whether text matches pattern, where "*" stands for any run of bytes and
// "#" for one decimal digit.
bool Glob(const std::string& text, const std::string& pattern, size_t t = 0, size_t p = 0)
{
    // Walks text and pattern in step and recurses at a "*". For "[12] x" against "[#*] x" the "#"
    // takes "1"; the "*" first tries the empty run, where "2" fails against "]", then the run "2",
    // after which "] x" matches.
    for (; p < pattern.size(); ++p, ++t) {
        if (pattern[p] == '*') {
            // The end of the text is included, so that a "*" can also stand for an empty run at
            // the end.
            for (size_t from = t; from <= text.size(); ++from)
                if (Glob(text, pattern, from, p + 1)) return true;
            return false;
        }
        if (t >= text.size()) return false;
        // The cast is needed because isdigit is undefined for negative values, which a plain char
        // above 0x7F may have.
        if (pattern[p] == '#' ? !std::isdigit(static_cast<unsigned char>(text[t])) : text[t] != pattern[p])
            return false;
    }
    // The pattern has to cover the whole text; anything left over is a mismatch, so tests end a
    // pattern with "*" where the tail does not matter.
    return t == text.size();
}

// The sequence number of a session record "[<n>] ...", 0 without one.
unsigned long long Sequence(const std::string& record)
{
    if (record.size() < 3 || record[0] != '[') return 0;
    // The conversion stops at the closing bracket, so "[17] x" gives 17. With no digits after the
    // bracket it gives 0, the same answer as for a text that is not a record.
    return std::strtoull(record.c_str() + 1, nullptr, 10);
}

// Lines of a text, without their line feeds.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A line feed at the end does not start another line: "a\nb\n" gives two lines and an empty
    // text none. The line counts in the tests rely on this.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The report part of the session error log, as the platform prints it.
std::vector<std::string> SessionRecords()
{
    std::vector<std::string> records;
    // The headings of the report start with a bracket too, hence the second condition. One line
    // can stand for one record because the log escapes line feeds in bodies and identifiers.
    for (const std::string& line : Lines(KyrTestCollectAbendInfo()))
        if (!line.empty() && line[0] == '[' && line.rfind("[ABEND INFO", 0) != 0) records.push_back(line);
    return records;
}

// A folder of this process's own under the temporary folder (tests run in
// parallel processes).
std::filesystem::path TempFolder(const char* name)
{
    // Only the path is built here. Creating the folder is left to the test or to the code under
    // test, and removing it to the test.
    return std::filesystem::temp_directory_path() / (std::string(name) + "." + std::to_string(getpid()));
}

void ClearEnvironment()
{
    // A value inherited from the calling shell would change the results; DWB_XML_TRACE alone, for
    // one, lifts the rate limit from every record.
    for (const char* name : {"VLT_LOG_ERROR_OPTIONS", "DWB_XML_TRACE", "PIX_HRN_IN", "VLTUT_HRN_IN",
                             "KyrTemp", "KyrInstallPath"})
        unsetenv(name);
}

// A fresh error log for each test, its outputs captured: the standard error
// stream, the platform's error log and the XML hook; development stage off.
class LogError : public ::testing::Test
{
protected:
    // The environment and the development stage come before the reset, since the log takes its
    // settings up when it starts anew. The capture of the standard error stream comes last, so
    // that Err() holds nothing from the set-up itself.
    void SetUp() override
    {
        ClearEnvironment();
        KyrTestSetDevelopmentStage(0);
        KyrTestSetErrLogCapture(1);
        // Taking the records also empties the list, so that whatever an earlier test in this
        // process left behind is not counted in this one.
        KyrTestTakeErrLogRecords();
        g_xml.clear();
        g_hook.clear();
        g_writerCalls = 0;
        KyrVltLogErrorInXmlTraces = &RecordXml;
        // Kept for TearDown, which puts it back; the hook is a global of the process and outlives
        // the test.
        m_prevHook = _KyrVltFatalError;
        _KyrVltFatalError = &RecordHook;
        _KyrVltLogErrorReset();
        m_err = std::make_unique<kyrtest::StderrCapture>();
    }
    void TearDown() override
    {
        // The capture ends first, so anything written during the rest of the clean-up goes to the
        // real stream. The reset stays last, after the environment is cleared, so that the next
        // test does not inherit options from this one.
        m_err.reset();
        KyrVltLogErrorInXmlTraces = nullptr;
        _KyrVltFatalError = m_prevHook;
        KyrTestSetErrLogCapture(0);
        KyrTestSetDevelopmentStage(0);
        // Undoes the tests that make another thread, or none, the main one.
        KyrTestSetMainThreadId(m_mainThread);
        ClearEnvironment();
        _KyrVltLogErrorReset();
    }
    // Sets the options and starts the error log anew.
    void Options(const char* value)
    {
        // A null value removes the variable, which gives the defaults; that is how the tables of
        // cases express "no options".
        if (value != nullptr)
            setenv("VLT_LOG_ERROR_OPTIONS", value, 1);
        else
            unsetenv("VLT_LOG_ERROR_OPTIONS");
        // Without the reset the new value would not be taken up. It also restarts the occurrence
        // counts and empties the session log, so each call begins a fresh series.
        _KyrVltLogErrorReset();
    }
    // Everything captured since the capture began. Tests that look at one step note the size
    // before it and compare only what was added.
    std::string Err() const { return m_err->text(); }

    // Held by pointer so that the capture can begin late in SetUp, end early in TearDown and be
    // restarted in the middle of a test.
    std::unique_ptr<kyrtest::StderrCapture> m_err;
    KyrVltFatalErrorFunction m_prevHook = nullptr;
    // Read when the fixture is built, before a test can replace the main thread's identity.
    const KyrThreadId m_mainThread = KyrThreads::GetCurrentThreadId();
};

std::string Field(const KyrTestErrLogRecord& record, const std::string& name)
{
    // A missing field gives "(none)" and not an empty string, because the tests must tell the two
    // apart: a record without an identifier has no Id field, while one without a body still has an
    // empty Message.
    for (const auto& field : record.fields)
        if (field.first == name) return field.second;
    return "(none)";
}

} // namespace

TEST_F(LogError, EachSeverityReachesItsDestinations)
{
    // The stage has to be on for the plain line to appear on the standard error stream. It is set
    // before the reset, so the log starts anew under it.
    KyrTestSetDevelopmentStage(1);
    _KyrVltLogErrorReset();
    struct Case
    {
        KyrVlt::Severity severity;
        bool outputs; // standard error, platform error log, session log, XML hook
    };
    const Case cases[] = {{KyrVlt::SevInfo, false},
                          {KyrVlt::SevError, true},
                          {KyrVlt::SevAssert, true},
                          {KyrVlt::SevDynamicId, true},
                          {KyrVlt::SevFunction, true}};
    int line = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.severity);
        g_xml.clear();
        const size_t errBefore = Err().size();
        const size_t sessionBefore = SessionRecords().size();
        g_writerCalls = 0;
        Log(c.severity, "VLT-T01", "went wrong", ++line);
        // In the development stage even the information record runs its writer, though none of the
        // destinations then receives it. The next test shows the other half: outside the stage the
        // writer is not run either.
        EXPECT_EQ(g_writerCalls, 1);

        const std::string err = Err().substr(errBefore);
        const std::vector<KyrTestErrLogRecord> records = KyrTestTakeErrLogRecords();
        const std::vector<std::string> session = SessionRecords();
        if (!c.outputs) {
            EXPECT_EQ(err, "");
            EXPECT_TRUE(records.empty());
            EXPECT_EQ(session.size(), sessionBefore);
            EXPECT_TRUE(g_xml.empty());
            continue;
        }
        const std::string location = "KyrVltFake(" + std::to_string(line) + ")";
        EXPECT_EQ(err, location + ": VLT-T01: went wrong\n");
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].kind, "Error");
        EXPECT_EQ(records[0].severity, 1);
        ASSERT_EQ(records[0].fields.size(), 3u);
        EXPECT_EQ(Field(records[0], "Id"), "VLT-T01");
        EXPECT_EQ(Field(records[0], "Source"), location);
        EXPECT_EQ(Field(records[0], "Message"), "went wrong");
        ASSERT_EQ(session.size(), sessionBefore + 1);
        // The leading "] " ties the text to the place right after the sequence number, so the
        // check does not depend on the number itself.
        EXPECT_NE(session.back().find("] " + location + ": VLT-T01: went wrong"), std::string::npos)
            << session.back();
        ASSERT_EQ(g_xml.size(), 1u);
        EXPECT_EQ(g_xml[0].severity, c.severity);
        // The hook gets the source text as the caller passed it, with its folders, while the other
        // destinations show the shortened location.
        EXPECT_EQ(g_xml[0].source, kSource);
        EXPECT_EQ(g_xml[0].line, line);
        EXPECT_EQ(g_xml[0].id, "VLT-T01");
        EXPECT_EQ(g_xml[0].body, "went wrong");
    }
}

TEST_F(LogError, OutsideTheDevelopmentStageOnlyTheQuietDestinationsAreServed)
{
    // SetUp has switched the development stage off, and no option asks for more, so these two
    // records see the plain defaults.
    Log(KyrVlt::SevInfo, "VLT-T02", "info");
    EXPECT_EQ(g_writerCalls, 0) << "a dropped information record never runs its writer";
    Log(KyrVlt::SevError, "VLT-T02", "error");
    EXPECT_EQ(g_writerCalls, 1);
    EXPECT_EQ(Err(), "");
    EXPECT_EQ(KyrTestTakeErrLogRecords().size(), 1u);
    EXPECT_EQ(g_xml.size(), 1u);
}

TEST_F(LogError, PlatformErrorLogAndXmlHookOnlyOnTheMainThread)
{
    // One more than this thread's own identity is enough to make the log believe that it runs on
    // some other thread.
    KyrTestSetMainThreadId(KyrThreads::GetCurrentThreadId() + 1);
    Log(KyrVlt::SevError, "VLT-T03", "elsewhere");
    EXPECT_TRUE(KyrTestTakeErrLogRecords().empty());
    EXPECT_TRUE(g_xml.empty());
    EXPECT_EQ(SessionRecords().size(), 1u);

    // No main thread known: served.
    KyrTestSetMainThreadId(0);
    // A line of its own makes this a first occurrence, independent of the record above.
    Log(KyrVlt::SevError, "VLT-T03", "anywhere", 11);
    EXPECT_EQ(KyrTestTakeErrLogRecords().size(), 1u);
    EXPECT_EQ(g_xml.size(), 1u);
}

TEST_F(LogError, MessageAndLocationTexts)
{
    KyrTestSetDevelopmentStage(1);
    _KyrVltLogErrorReset();
    // With 300 characters the name alone passes the limit, so the cut at 255 takes the whole
    // "(10)" away with it, and the expected line goes straight from the name to ": VLT-T04".
    const std::string longName(300, 'n');
    const std::string longSource = "dir/" + longName;
    struct Case
    {
        const char* id;
        std::string body;
        const char* source;
        std::string line; // on the standard error stream
        const char* idField;
    };
    const Case cases[] = {
        {"VLT-T04", "", kSource, "KyrVltFake(10): VLT-T04", "VLT-T04"},
        {nullptr, "body alone", kSource, "KyrVltFake(10): body alone", "(none)"},
        {"", "body alone", kSource, "KyrVltFake(10): body alone", "(none)"},
        {"VLT-T04", "x", kOtherSource, "Win.cpp(10): VLT-T04: x", "VLT-T04"},
        // The location is cut to 255 characters.
        {"VLT-T04", "x", longSource.c_str(), longName.substr(0, 255) + ": VLT-T04: x", "VLT-T04"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        _KyrVltLogErrorReset();
        const size_t before = Err().size();
        Log(KyrVlt::SevError, c.id, c.body, 10, c.source);
        EXPECT_EQ(Err().substr(before), c.line + "\n");
        const auto records = KyrTestTakeErrLogRecords();
        ASSERT_EQ(records.size(), 1u);
        // A null and an empty identifier both leave the Id field out altogether, and the line then
        // has no "id: " part.
        EXPECT_EQ(Field(records[0], "Id"), c.idField);
        EXPECT_EQ(Field(records[0], "Message"), c.body);
    }
}

TEST_F(LogError, BodyEscapesControlBytesAndIsBounded)
{
    struct Case
    {
        const char* name;
        std::string written;
        std::string body;
    };
    // A body may be at most 4095 characters long after escaping, and reaching that length already
    // counts as too long: 4094 characters stay whole, while 4095 become 4092 and "...", which is
    // 4095 again.
    const std::string full(4095, 'a');
    // Control bytes are escaped and bytes above 0x7F pass unchanged. In the last case 4093
    // characters and a four-character escape make 4097, and the cut at 4092 leaves no half escape
    // behind. The first literal is split because "\x07c" would be read as the one byte 0x7C.
    const Case cases[] = {
        {"line feed, bell, latin-1",
         "a\nb\x07"
         "c\xE9",
         "a\\nb\\x07c\xE9"},
        {"carriage return, tab, other controls", "\r\t\x01\x1f", "\\r\\t\\x01\\x1f"},
        {"just under the bound", std::string(4094, 'a'), std::string(4094, 'a')},
        {"exactly the bound", full, full.substr(0, 4092) + "..."},
        {"far beyond", std::string(5000, 'b'), std::string(4092, 'b') + "..."},
        {"an escape across the bound", std::string(4093, 'a') + "\x02", std::string(4092, 'a') + "..."},
    };
    int line = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The rising line number gives each case a call site of its own, so that none is lost to
        // the rate limit.
        Log(KyrVlt::SevError, "", c.written, ++line);
        const auto records = KyrTestTakeErrLogRecords();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(Field(records[0], "Message"), c.body);
    }
}

TEST_F(LogError, RateLimitAndOptions)
{
    struct Case
    {
        const char* options;
        const char* id;
        // Measured by the runs of the writer, since a record held back by the limit or by "hide"
        // never gets that far.
        int reported; // of ten records from one call site
        int lines;    // on the standard error stream (development stage off)
    };
    // An identifier's own entry takes the place of the "*" entry and is not added to it. With
    // "*:hide, A:minidump" the records of A are therefore still reported, at the usual four
    // occurrences, while under "*:verbose, A:hide" B takes the entry of "*" and loses none.
    const Case cases[] = {
        {nullptr, "A", 4, 0}, // occurrences 1, 2, 4 and 8
        {"*:verbose", "A", 10, 10},
        {"A:hide, B:promote|stacktrace, C", "A", 0, 0},
        {"A:hide, B:promote|stacktrace, C", "C", 4, 0}, // the piece without a colon is ignored
        {"A:verbose, A:hide", "A", 0, 0},               // a later piece replaces an earlier one
        {"A:hide, A:verbose", "A", 10, 10},
        {"  A : Verbose | bogus  ", "A", 10, 10}, // trimmed, lowered, unknown words add nothing
        {"a:b:verbose", "a", 4, 0},               // two colons: ignored
        {":verbose", "", 10, 10},                 // the records without an identifier
        {":verbose", "A", 4, 0},
        {"*:verbose, A:hide", "B", 10, 10},
        {"*:hide, A:minidump", "A", 4, 4}, // a dump shows the line; only verbose lifts the limit
        {"A:stacktrace", "A", 4, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.options ? c.options : "(unset)") + " / " + c.id);
        // One case asks for memory dumps. They go to a folder of this test, which is removed at
        // the end.
        setenv("KyrTemp", (TempFolder("kyr_rate_dumps")).c_str(), 1);
        Options(c.options);
        g_writerCalls = 0;
        const size_t before = Err().size();
        for (int i = 0; i < 10; ++i)
            Log(KyrVlt::SevError, c.id, "again");
        const std::string err = Err().substr(before);
        int lines = 0;
        // Counts only the lines of the records. Stack entries start with a space and so fail the
        // first condition; the lines that name a saved dump carry the same location and need the
        // second one.
        for (const std::string& l : Lines(err))
            if (l.rfind("KyrVltFake(10): ", 0) == 0 && l.find("dump saved") == std::string::npos) ++lines;
        EXPECT_EQ(g_writerCalls, c.reported);
        EXPECT_EQ(lines, c.lines) << err;
    }
    std::filesystem::remove_all(TempFolder("kyr_rate_dumps"));
}

TEST_F(LogError, RateLimitCountsPerCallSite)
{
    // The third turn is a third occurrence and is held back, so every site reports two of its
    // three records. A limit that ignored the line, the source or the identifier would give fewer
    // than eight.
    for (int i = 0; i < 3; ++i) {
        Log(KyrVlt::SevError, "A", "x", 10);
        Log(KyrVlt::SevError, "A", "x", 11);               // another line
        Log(KyrVlt::SevError, "A", "x", 10, kOtherSource); // another source
        Log(KyrVlt::SevError, "B", "x", 10);               // another identifier
    }
    EXPECT_EQ(g_writerCalls, 8) << "each of the four sites at its 1st and 2nd occurrence";

    // Identifiers built at run time count as one site once interned.
    g_writerCalls = 0;
    // Each turn passes a different string object, so the address of the identifier cannot be
    // relied on. Counted as one site, eight occurrences report at 1, 2, 4 and 8; counted by
    // address, they could report up to eight times.
    for (int i = 0; i < 8; ++i) {
        const std::string id = "VLT-DYN";
        // The temporary string lives until the end of the full expression, so the pointer stays
        // good for the whole call but not beyond it.
        Log(KyrVlt::SevDynamicId, std::string(id).c_str(), "x", 12);
    }
    EXPECT_EQ(g_writerCalls, 4);
}

TEST_F(LogError, PromoteMakesAnAssertionAndPrintsTheStack)
{
    // The stage is off here, so the plain line below appears only because of the stack trace
    // option.
    Options("A:hide, B:promote|stacktrace");
    // Promoted, an information record is not dropped and reaches the outputs.
    Log(KyrVlt::SevInfo, "B", "promoted");
    EXPECT_EQ(g_writerCalls, 1);
    ASSERT_EQ(g_xml.size(), 1u);
    EXPECT_EQ(g_xml[0].severity, KyrVlt::SevAssert);
    const std::vector<std::string> lines = Lines(Err());
    // An ASSERT, because lines[1] is read below and must exist.
    ASSERT_GE(lines.size(), 2u) << Err();
    EXPECT_EQ(lines[0], "KyrVltFake(10): B: promoted");
    EXPECT_EQ(lines[1][0], ' ') << "stack entries follow the line";
    EXPECT_NE(Err().find("<kernel_KyrVltLogError:0>"), std::string::npos) << "down to the test: " << Err();
}

TEST_F(LogError, XmlTraceSettingAndEnabledTraceMakeEverythingVerbose)
{
    // With the default limit the third of three records would be held back; all three writers run,
    // so the setting has lifted it.
    setenv("DWB_XML_TRACE", "", 1);
    _KyrVltLogErrorReset();
    for (int i = 0; i < 3; ++i)
        Log(KyrVlt::SevError, "A", "x");
    EXPECT_EQ(g_writerCalls, 3);

    // Not over an explicit "*" entry.
    g_writerCalls = 0;
    Options("*:hide");
    Log(KyrVlt::SevError, "A", "x");
    EXPECT_EQ(g_writerCalls, 0);
    // Removed before the next part, so that the trace alone has to account for the missing rate
    // limit there.
    unsetenv("DWB_XML_TRACE");

    // With the platform trace on, the record goes to the trace instead of
    // the plain line.
    KyrTestSetTraceEnabled("VLTError", 1);
    Options(nullptr);
    g_writerCalls = 0;
    const size_t before = Err().size();
    for (int i = 0; i < 3; ++i)
        Log(KyrVlt::SevError, "A", "traced");
    // Switched off before the checks, because TearDown does not do it and the setting would carry
    // over into later tests.
    KyrTestSetTraceEnabled("VLTError", 0);
    EXPECT_EQ(g_writerCalls, 3);
    // The trace shows the source with its folders, unlike the plain line. As this is the entire
    // output, no plain line was written next to it.
    EXPECT_EQ(Err().substr(before), "[VLTError] KyrVltKernel.m/src/KyrVltFake(10): A: traced\n"
                                    "[VLTError] KyrVltKernel.m/src/KyrVltFake(10): A: traced\n"
                                    "[VLTError] KyrVltKernel.m/src/KyrVltFake(10): A: traced\n");
}

TEST_F(LogError, ConditionHandlerFilterLiftsTheRateLimit)
{
    EXPECT_EQ(KyrVltGetErrorLogOptions(KyrVltKeyString("A")), 0u);
    // Added to the running log without a reset, which is how it differs from the environment
    // variable. All five records then run their writers, where the limit would allow three, at
    // occurrences 1, 2 and 4.
    KyrVltAddErrorLogOptions(KyrVltKeyString("*"), kVltLogOptionVerbose);
    for (int i = 0; i < 5; ++i)
        Log(KyrVlt::SevError, "A", "x");
    EXPECT_EQ(g_writerCalls, 5);
    // A reset forgets what was added.
    _KyrVltLogErrorReset();
    EXPECT_EQ(KyrVltGetErrorLogOptions(KyrVltKeyString("A")), 0u);
}

TEST_F(LogError, RecordWithoutSourceIsACheckFailure)
{
    // Constructed with 0, the handlers answer a failed check with "do not go on", so both records
    // are dropped before their writers run. The handlers made with 1 further down give the other
    // answer.
    kyrtest::RecordingHandlers handlers(0);
    Log(KyrVlt::SevError, "A", "x", 0);
    KyrVlt::LogError(KyrVlt::SevError, nullptr, 3, "A", [](KyrVltTextStream&) { ++g_writerCalls; });
    EXPECT_EQ(g_writerCalls, 0);
    ASSERT_EQ(handlers.checks().size(), 2u);
    EXPECT_EQ(handlers.checks()[0].message, "ExpressionCheck:source && *source && line > 0");

    // A record without identifier and body leaves the session log alone.
    handlers.clear();
    // The source and the line are valid, so the record passes the first check. The one check seen
    // here is that of the session log, which takes no record without a text.
    Log(KyrVlt::SevError, nullptr, "", 4);
    ASSERT_EQ(handlers.checks().size(), 1u);
    EXPECT_EQ(handlers.checks()[0].message, "ExpressionCheck:source && line > 0 && !message.IsNull()");
    EXPECT_TRUE(SessionRecords().empty());
    // The record still reached the platform error log. Its entry is taken away here, so that the
    // count further down sees only the next one.
    KyrTestTakeErrLogRecords();

    // A check answered "go on" logs the record all the same.
    kyrtest::RecordingHandlers goOn(1);
    KyrVlt::LogError(KyrVlt::SevError, nullptr, 3, "A", [](KyrVltTextStream& s) { s << "sourceless"; });
    const auto records = KyrTestTakeErrLogRecords();
    ASSERT_EQ(records.size(), 1u);
    // Without a source name the location is just the line number in brackets.
    EXPECT_EQ(Field(records[0], "Source"), "(3)");
}

TEST_F(LogError, WriterThatLogsDoesNotReenterTheLog)
{
    KyrTestSetDevelopmentStage(1);
    _KyrVltLogErrorReset();
    // The writer logs a record of its own while the outer one is still being put together; a lock
    // held around the writer, or a shared buffer, would show up here.
    KyrVlt::LogError(KyrVlt::SevError, kSource, 30, "OUTER", [](KyrVltTextStream& s) {
        s << "outer ";
        Log(KyrVlt::SevError, "INNER", "inner", 31);
        s << "done";
    });
    // The outer line can only be written once its writer has finished, so the inner line comes out
    // first, and neither text is mixed into the other.
    EXPECT_EQ(Err(), "KyrVltFake(31): INNER: inner\nKyrVltFake(30): OUTER: outer done\n");
    EXPECT_EQ(KyrTestTakeErrLogRecords().size(), 1u);
}

TEST_F(LogError, FormattedAssertionsAreRecordsOfTheLog)
{
    KyrTestSetDevelopmentStage(1);
    _KyrVltLogErrorReset();
    // The arguments are formatted into the body, and the record gets the identifier VLTASSERT and
    // the severity of an assertion.
    _KyrVltAssertionFailed(kSource, 40, "index %d is out of range", 7);
    EXPECT_EQ(Err(), "KyrVltFake(40): VLTASSERT: index 7 is out of range\n");
    const auto records = KyrTestTakeErrLogRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(Field(records[0], "Id"), "VLTASSERT");
    ASSERT_EQ(g_xml.size(), 1u);
    EXPECT_EQ(g_xml[0].severity, KyrVlt::SevAssert);
    ASSERT_EQ(g_hook.size(), 1u);
    // The fatal-error function gets the body without the identifier VLTASSERT. Compare the harness
    // tests, where a record's own identifier is part of the message.
    EXPECT_EQ(g_hook[0], "AssertionFailed: index 7 is out of range");
}

// ---------------------------------------------------------------------------
// Session error log

TEST_F(LogError, SessionLogReportFormat)
{
    Options("*:verbose");
    Log(KyrVlt::SevError, "A", "first", 50);
    // The report cuts more sharply than the body limit does: 300 characters become 251 and "...",
    // 254 in all.
    Log(KyrVlt::SevFunction, nullptr, std::string(300, 'z'), 51, kOtherSource);
    // A line feed in an identifier reaches the report escaped.
    Log(KyrVlt::SevError, "B\r\nC", "third", 52);
    const std::vector<std::string> records = SessionRecords();
    ASSERT_EQ(records.size(), 3u) << KyrTestCollectAbendInfo();
    ASSERT_TRUE(Glob(records[0], "[#*] KyrVltFake(50): A: first")) << records[0];
    // The first number is read and not assumed to be 1, because the numbering runs on over resets
    // and so over earlier tests in the same process. The other numbers are checked relative to it.
    const unsigned long long first = Sequence(records[0]);
    EXPECT_EQ(records[1],
              "[" + std::to_string(first + 1) + "] Win.cpp(51): " + std::string(251, 'z') + "...");
    EXPECT_EQ(records[2], "[" + std::to_string(first + 2) + "] KyrVltFake(52): B\\r\\nC: third");
    EXPECT_NE(KyrTestCollectAbendInfo().find("[ABEND INFO 8] SESSION ERROR LOG\n["), std::string::npos);

    // A reset empties it; the numbering goes on.
    _KyrVltLogErrorReset();
    EXPECT_TRUE(SessionRecords().empty());
    Options("*:verbose");
    Log(KyrVlt::SevError, "A", "after", 53);
    ASSERT_EQ(SessionRecords().size(), 1u);
    EXPECT_EQ(SessionRecords()[0], "[" + std::to_string(first + 3) + "] KyrVltFake(53): A: after");
}

TEST_F(LogError, SessionLogCompaction)
{
    Options("*:verbose");
    // The old capture has to end before the next begins. The assignment alone would construct the
    // new one while the old one was still active.
    m_err.reset(); // the verbose lines are not looked at here
    m_err = std::make_unique<kyrtest::StderrCapture>();

    auto sequence = Sequence;

    // 201 records of one site with the capacity 50: the newest 50 stay.
    ASSERT_EQ(KyrVltSessionLogCapacity(), 50);
    // 201 is the first count above 4 x 50, so it is the last of these records that sets off the
    // compaction and brings the log down to its capacity.
    for (int i = 0; i < 201; ++i)
        Log(KyrVlt::SevError, "A", "same", 7);
    EXPECT_EQ(KyrVltSessionLogSize(), 50);
    std::vector<std::string> records = SessionRecords();
    ASSERT_EQ(records.size(), 50u);
    const unsigned long long newest = sequence(records.back());
    // Entry 0 must be the oldest kept, newest - 49, and entry 49 the newest. A gap or a changed
    // order breaks the sequence.
    for (size_t i = 0; i < records.size(); ++i)
        EXPECT_EQ(sequence(records[i]), newest - 49 + i) << "the newest, in order";

    // 201 distinct sites: the capacity grows to 400 and nothing is removed.
    _KyrVltLogErrorReset();
    Options("*:verbose");
    // Each line number is a site of its own, so there is no repeated record that could be given
    // up. The capacity of 50 has to grow instead.
    for (int line = 1; line <= 201; ++line)
        Log(KyrVlt::SevError, "A", "distinct", line);
    EXPECT_EQ(KyrVltSessionLogCapacity(), 400);
    EXPECT_EQ(KyrVltSessionLogSize(), 201);

    // Mixed: the busiest site loses its oldest records first, the rare ones
    // stay. 1601 records (over 4 x 400): 1400 of one site, 201 distinct.
    _KyrVltLogErrorReset();
    Options("*:verbose");
    // This part builds on the one before: the capacity of 400 has to outlast the reset. Only then
    // is the 1601st record the first to pass 4 x 400, and one compaction sees them all. It keeps
    // the 201 rare records and fills the rest with 400 - 201 = 199 busy ones.
    for (int i = 0; i < 1400; ++i)
        Log(KyrVlt::SevError, "A", "busy", 1000);
    for (int line = 1; line <= 201; ++line)
        Log(KyrVlt::SevError, "A", "rare", line);
    EXPECT_EQ(KyrVltSessionLogSize(), 400);
    records = SessionRecords();
    int busy = 0, rare = 0;
    // The conditional picks one of the two counters, and the increment applies to the counter
    // itself.
    for (const std::string& record : records)
        (record.find("busy") != std::string::npos ? busy : rare)++;
    EXPECT_EQ(rare, 201);
    EXPECT_EQ(busy, 199);
}

// ---------------------------------------------------------------------------
// Memory dumps

namespace {
int g_failingWriterCalls = 0;
int FailingWriter(FILE* file, int, KyrThreadId, const char*)
{
    // Leaves half a file behind and reports failure by returning 0, so that the test can check
    // that the partial dump is removed.
    ++g_failingWriterCalls;
    std::fputs("half", file);
    return 0;
}
} // namespace

TEST_F(LogError, DumpsAreWrittenIntoTheDumpFolder)
{
    // Two levels below a folder that does not exist either: the log has to create the whole path.
    // Anything left by an earlier run is removed first.
    const std::filesystem::path folder = TempFolder("kyr_dumps") / "not" / "yet";
    std::filesystem::remove_all(folder.parent_path().parent_path());
    setenv("KyrTemp", folder.c_str(), 1);
    // Asking for both kinds gives one dump, the full one. The last identifier contains a path
    // separator and must not lead out of the dump folder; its slash becomes "_" in the file name.
    Options("VLT-MINI:minidump, VLT-FULL:fulldump|minidump, ../up:minidump");

    Log(KyrVlt::SevError, "VLT-MINI", "mini body", 60);
    Log(KyrVlt::SevError, "VLT-FULL", "full body", 61);
    Log(KyrVlt::SevError, "../up", "odd identifier", 62);

    char prefix[16];
    // File names start with the process number, padded to five digits, then a four-digit number
    // and the identifier. Even ten digits, the dash and the terminator fit into the 16 bytes.
    std::snprintf(prefix, sizeof prefix, "%05u-", static_cast<unsigned>(getpid()));
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 3u);
    const std::string numbered = std::string(prefix) + "####-";
    // With three names in the folder and one match for each suffix, no further file can have been
    // written.
    for (const char* suffix : {"VLT-MINI.dmp", "VLT-FULL.dmp", ".._up.dmp"})
        EXPECT_EQ(std::count_if(names.begin(), names.end(),
                                [&](const std::string& n) { return Glob(n, numbered + suffix); }),
                  1)
            << suffix;
    EXPECT_TRUE(std::filesystem::exists(folder.parent_path() / "up.dmp") == false);

    const std::vector<std::string> lines = Lines(Err());
    // Each of the three records gives its own line followed by the line that names its dump, hence
    // six lines, with the dumps at indexes 1, 3 and 5.
    ASSERT_EQ(lines.size(), 6u) << Err();
    EXPECT_EQ(lines[0], "KyrVltFake(60): VLT-MINI: mini body");
    EXPECT_TRUE(Glob(lines[1], "KyrVltFake(60): minidump saved to " + folder.string() + "/" + numbered +
                                   "VLT-MINI.dmp"))
        << lines[1];
    EXPECT_TRUE(Glob(lines[3], "KyrVltFake(61): fulldump saved to " + folder.string() + "/*-VLT-FULL.dmp"))
        << lines[3];

    // Finds a dump by the end of its name, since the number in the middle is not known. Without a
    // match it gives an empty text, on which the searches below fail.
    auto read = [&](const std::string& suffix) {
        for (const std::string& n : names)
            if (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0) {
                std::ifstream in(folder / n);
                return std::string(std::istreambuf_iterator<char>(in), {});
            }
        return std::string();
    };
    const std::string mini = read("VLT-MINI.dmp");
    EXPECT_NE(mini.find("memory dump (normal)"), std::string::npos) << mini;
    EXPECT_NE(mini.find("reason: VLT-MINI: mini body"), std::string::npos);
    EXPECT_NE(mini.find("stack:\n "), std::string::npos);
    EXPECT_NE(mini.find("SESSION ERROR LOG\n["), std::string::npos);
    // The location sets this apart from the reason line, which has none: the record is already in
    // the session log when the dump is written.
    EXPECT_NE(mini.find("KyrVltFake(60): VLT-MINI: mini body"), std::string::npos);
    EXPECT_EQ(mini.find("memory map:"), std::string::npos);
    const std::string full = read("VLT-FULL.dmp");
    EXPECT_NE(full.find("memory dump (full)"), std::string::npos);
    EXPECT_NE(full.find("memory map:\n"), std::string::npos);
    std::filesystem::remove_all(folder.parent_path().parent_path());
}

TEST_F(LogError, DumpThatCannotBeWrittenIsLeftOutAndTheRecordGoesOn)
{
    const std::filesystem::path base = TempFolder("kyr_dump_fail");
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base);
    {
        // An ordinary file where a folder would be needed, so creating "file/sub" fails whatever
        // rights the process has. The inner block only limits the scope of the statement; the
        // stream is closed at its end.
        std::ofstream(base / "file") << "x";
    }
    struct Case
    {
        const char* name;
        std::filesystem::path folder;
        void* writer; // registered as the dump writer; null: none
    };
    // The writer registered at present is fetched first, so that it can be put back after each
    // case.
    void* const standIn = KyrGetFunctionAddress("DbgHelp.dll", "MiniDumpWriteDump");
    ASSERT_NE(standIn, nullptr);
    const Case cases[] = {
        {"folder under a file", base / "file" / "sub", standIn},
        {"no dump writer", base / "ok", nullptr},
        {"writer fails", base / "ok", reinterpret_cast<void*>(&FailingWriter)},
    };
    int line = 70;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setenv("KyrTemp", c.folder.c_str(), 1);
        Options("VLT-D:minidump");
        KyrTestRegisterFunction("DbgHelp.dll", "MiniDumpWriteDump", c.writer);
        const size_t before = Err().size();
        Log(KyrVlt::SevError, "VLT-D", "no dump", ++line);
        // Put back before the checks, so that neither a later case nor a later test runs with a
        // missing or failing writer.
        KyrTestRegisterFunction("DbgHelp.dll", "MiniDumpWriteDump", standIn);
        EXPECT_EQ(Err().substr(before), "KyrVltFake(" + std::to_string(line) + "): VLT-D: no dump\n");
        EXPECT_EQ(KyrTestTakeErrLogRecords().size(), 1u) << "the other destinations are served";
        // In the first case the folder could not be created and there is nothing to look into. In
        // the other two it may exist, but it has to be empty.
        if (std::filesystem::exists(c.folder)) {
            EXPECT_TRUE(std::filesystem::is_empty(c.folder)) << "no partial dump is left";
        }
    }
    // Only the third case gets as far as a writer of the test's own; the first fails on the folder
    // and the second has none registered.
    EXPECT_EQ(g_failingWriterCalls, 1);
    std::filesystem::remove_all(base);
}

// ---------------------------------------------------------------------------
// Abends

namespace {
const char kEarlier[] = "KyrVltKernel.m/src/KyrVltEarlier";

// Run in the child process of a death test. It logs an ordinary record, then abends through one of
// four entry points, so that the report can be checked for both records in their order.
void AbendAfterARecord(int how)
{
    KyrTestSetErrLogCapture(0);
    // Empties the session log, so that the report holds only the two records made here.
    _KyrVltLogErrorReset();
    KyrVlt::LogError(KyrVlt::SevError, kEarlier, 5, "VLT-E1",
                     [](KyrVltTextStream& s) { s << "earlier\nrecord"; });
    // Used by case 3 only, where the attributes are appended to the message as JSON.
    KyrVltKeyValueBlock attributes;
    attributes.SetValue(KyrVltKeyString("file"), KyrVltAny("a.txt"));
    switch (how) {
    case 0:
        KyrVlt::LogError(KyrVlt::SevAbend, kSource, 80, nullptr,
                         [](KyrVltTextStream& s) { s << "going down"; });
        break;
    case 1:
        KyrVltLogAbendFunction("going down", kSource, 80);
        break;
    case 2:
        KyrVltLogAbendPrintfFunction(kSource, 80, "going %s", "down");
        break;
    case 3:
        KyrVltLogErrorFunction(kSource, 80, true, KyrUnicodeString("going down"), attributes);
        break;
    }
    // Reached only if the abend comes back. The function then returns normally, and EXPECT_DEATH
    // fails because the process did not end.
    std::fputs("returned from the abend\n", stderr);
}
} // namespace

TEST(LogErrorDeathTest, AbendPrintsTheSessionLogAndEndsTheProcess)
{
    // The record's escaped line feed is a backslash and "n" in the report.
    const std::string session = "\\[ABEND INFO 8\\] SESSION ERROR LOG\n\\[[0-9]+\\] KyrVltEarlier\\(5\\): "
                                "VLT-E1: earlier\\\\nrecord\n\\[[0-9]+\\] KyrVltFake\\(80\\): going down\n";
    // The four ways in must give the same first line. The first three are also held to the same
    // session report; the last one carries attributes in its text, so only its abend line is
    // compared.
    EXPECT_DEATH(AbendAfterARecord(0), "\\[ABEND\\] going down\n" + session);
    EXPECT_DEATH(AbendAfterARecord(1), "\\[ABEND\\] going down\n" + session);
    EXPECT_DEATH(AbendAfterARecord(2), "\\[ABEND\\] going down\n" + session);
    EXPECT_DEATH(AbendAfterARecord(3), "\\[ABEND\\] going down \\{\"file\":\"a.txt\"\\}\n");
}

namespace {
uint32_t Djb2Signed(const std::string& text)
{
    // Computes the expected label number independently of the code under test. For "a" it gives
    // 5381 * 33 + 97 = 177670. The unsigned type makes overflow wrap around in a defined way.
    uint32_t h = 5381;
    // Each byte is widened as a signed value, so 0xC3 counts as -61 and not as 195. An unsigned
    // version would give other labels for any text outside ASCII.
    for (char c : text)
        h = h * 33 + static_cast<uint32_t>(static_cast<int>(static_cast<signed char>(c)));
    // Clears the top bit, so the number is the same whether it is printed as signed or unsigned.
    return h & 0x7FFFFFFF;
}
} // namespace

TEST_F(LogError, AbendInAFilterableHarnessIsAContractCondition)
{
    // The input folder lies in a test framework, which makes errors filterable. The call on the
    // next line makes the environment take the new folder into account.
    vlt_env_modify().SetHarnessInputFolder(KyrVltUTF8String("C:\\hrn\\Fenmark.tst\\case1"));
    vlt_env_modify().on_PIX_HRN_IN_change();
    ASSERT_TRUE(vlt_env().IsKyrVltErrorFilterable());
    kyrtest::RecordingHandlers handlers;
    const std::string text = "stop \xC3\xA9t\xC3\xA9"; // bytes above 0x7F hash as signed
    // The handler is found by label, and the label is made from the hash of the abend's text; a
    // change of a single byte in the text gives another label.
    const std::string label = "OSM-ABEND_" + std::to_string(Djb2Signed(text));
    ASSERT_NE(Djb2Signed(text), 0u);
    {
        // The handler counts only inside this block. The same abend after the block meets no
        // handler and goes to the fatal-error function.
        KyrVltConditionHandler handler(label.c_str(), KyrVltConditionContinue, 1);
        KyrVltLogAbendFunction(text.c_str(), kSource, 90);
    }
    EXPECT_TRUE(handlers.fatal().empty()) << "an expected abend returns";
    // Without a handler it stops through the fatal-error function.
    KyrVltLogAbendFunction(text.c_str(), kSource, 91);
    ASSERT_EQ(handlers.fatal().size(), 1u);
    EXPECT_EQ(handlers.fatal()[0].message, "Invariant failed : " + text);
    EXPECT_EQ(handlers.fatal()[0].line, 91);

    // An abend takes no identifier: one is reported, and the abend goes on.
    {
        // The label is still the one made from the text alone, so the handler matches only if the
        // stray identifier is left out of the hash.
        KyrVltConditionHandler handler(label.c_str(), KyrVltConditionContinue, 1);
        KyrVlt::LogError(KyrVlt::SevAbend, kSource, 92, "VLT-AB",
                         [&text](KyrVltTextStream& s) { s << text.c_str(); });
    }
    ASSERT_EQ(handlers.checks().size(), 1u);
    EXPECT_EQ(handlers.checks()[0].message, "ExpressionCheck:!errorId || !*errorId");
    EXPECT_EQ(handlers.fatal().size(), 1u) << "the body alone makes the label";
    // The folder is set in an object that the whole process shares, and TearDown clears only the
    // variables. Left in place, it would make later tests run as if in the harness.
    vlt_env_modify().SetHarnessInputFolder(KyrVltUTF8String(""));
    vlt_env_modify().on_PIX_HRN_IN_change();
}

// ---------------------------------------------------------------------------
// Harness checks

TEST(LogErrorFramework, FrameworkOfAPath)
{
    struct Case
    {
        const char* path;
        const char* framework;
    };
    // The framework is the folder above a module, itself a folder ending in ".m", when "src" or
    // "LocalInterfaces" follows, or the folder above the interface folders and "FunctionTests".
    // Those names match in either case and with both kinds of slash; the result keeps its own
    // spelling.
    const Case cases[] = {
        {"/ws/Grindal/Kyr.m/src/X.cpp", "Grindal"},
        {"C:\\ws\\Grindal\\Kyr.m\\src\\X.cpp", "Grindal"},
        {"/ws/Grindal/Kyr.M/SRC/deeper/X.cpp", "Grindal"},
        {"/ws/Grindal/Kyr.m/LocalInterfaces/X.h", "Grindal"},
        {"/ws/Plovet/PublicInterfaces/X.h", "Plovet"},
        {"/ws/Plovet/protectedinterfaces/sub/X.h", "Plovet"},
        {"/ws/Plovet/PrivateInterfaces/X.h", "Plovet"},
        {"C:\\hrn\\Fenmark.tst\\FunctionTests\\InputData", "Fenmark.tst"},
        {"/ws/Grindal/Kyr/src/X.cpp", ""},    // the folder above src is not a module
        {"KyrVltKernel.m/src/KyrVltAny", ""}, // nothing above the module
        {"/ws/Grindal/X.cpp", ""},
        {"X.cpp", ""},
        {"", ""},
        {"/", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KyrVltFrameworkOfPath(c.path), c.framework) << c.path;
    EXPECT_EQ(KyrVltFrameworkOfPath(nullptr), "");
}

namespace {
const char kTestSource[] = "/ws/Fenmark.tst/FunctionTests/TestCase.cpp";
const char kGrindal[] = "/ws/Grindal/Kyr.m/src/X.cpp";
// Reached only through the import of Other.tst, so this path shows that imports are followed.
const char kPlovet[] = "/ws/Plovet/PublicInterfaces/X.h";
// The framework that Fenmark.tst tests: the same name without ".tst". Neither attached-frameworks
// file lists it.
const char kOwn[] = "/ws/Fenmark/Kyr.m/src/X.cpp";
const char kUnrelated[] = "/ws/Unrelated/Kyr.m/src/X.cpp";

// In the harness: development stage, the input folder of test framework
// Fenmark.tst, whose attached-frameworks file lists Grindal and imports
// Other.tst (which lists Plovet and imports Fenmark.tst back).
class LogErrorHarness : public LogError
{
protected:
    void SetUp() override
    {
        // The base class comes first because it clears the variables that are set below. The reset
        // at the end makes the log start anew with the harness settings.
        LogError::SetUp();
        m_install = TempFolder("kyr_hrn_install");
        const std::filesystem::path folder = m_install / "resources" / "KyrVltLogErrorAttachedFWs";
        std::filesystem::create_directories(folder);
        // Apart from the entry and the import, the file holds a blank line, leading spaces, a tab
        // and a carriage return, which must be tolerated, and two malformed lines: one with three
        // words and one name with an extension.
        std::ofstream(folder / "Fenmark.tst")
            << "Grindal\n\n  import \tOther.tst\r\nbad line here\nname.ext\n";
        std::ofstream(folder / "Other.tst") << "Plovet\nimport Fenmark.tst\n";
        // The install path is a list separated by colons. Its first folder does not exist, so the
        // files are found only if the search goes on to the second.
        setenv("KyrInstallPath", ("/nonexistent:" + m_install.string()).c_str(), 1);
        setenv("VLTUT_HRN_IN", "/ws/Fenmark.tst/FunctionTests/InputData", 1);
        KyrTestSetDevelopmentStage(1);
        _KyrVltLogErrorReset();
    }
    void TearDown() override
    {
        // The base class resets the log with a cleared environment before the folder goes away, so
        // the log does not start anew on files that are being removed.
        LogError::TearDown();
        std::filesystem::remove_all(m_install);
    }
    std::filesystem::path m_install;
};
} // namespace

TEST_F(LogErrorHarness, ErrorsOfTestedFrameworksStopTheTest)
{
    struct Case
    {
        const char* source;
        KyrVlt::Severity severity;
        bool asserts;
    };
    const Case cases[] = {
        {kGrindal, KyrVlt::SevError, true},       // listed
        {kPlovet, KyrVlt::SevError, true},        // listed by an import
        {kOwn, KyrVlt::SevError, true},           // the test framework itself
        {kUnrelated, KyrVlt::SevError, false},    // not tested here
        {kUnrelated, KyrVlt::SevAssert, true},    // assertions always
        {kUnrelated, KyrVlt::SevFunction, false}, // other severities never
        {kGrindal, KyrVlt::SevDynamicId, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " " + std::to_string(c.severity));
        // Emptied for each case, because the check below counts the messages of a single record.
        g_hook.clear();
        Log(c.severity, "VLT-H1", "broken", 5, c.source);
        if (c.asserts) {
            ASSERT_EQ(g_hook.size(), 1u);
            EXPECT_EQ(g_hook[0], "AssertionFailed: VLT-H1: broken");
        } else {
            EXPECT_TRUE(g_hook.empty());
        }
    }
    // The malformed lines of the attached-frameworks file were reported and
    // skipped; the import cycle ended.
    const std::string err = Err();
    EXPECT_NE(err.find("[W] VLT-LOG: fields.Size() == 1 failed in "), std::string::npos) << err;
    EXPECT_NE(err.find("[W] VLT-LOG: KyrVltFS::GetExtension(fwName).IsNull() failed in "), std::string::npos);
}

TEST_F(LogErrorHarness, ExpectedErrors)
{
    // Expected: the record does not stop the test, and its release is silent.
    IUnknown* expected = KyrVlt::ExpectErrorInHRN(kTestSource, 12, "VLT-H2");
    ASSERT_NE(expected, nullptr);
    for (int i = 0; i < 3; ++i)
        Log(KyrVlt::SevError, "VLT-H2", "expected", 6, kGrindal);
    EXPECT_EQ(g_writerCalls, 3) << "expecting makes every record verbose";
    expected->Release();
    EXPECT_TRUE(g_hook.empty());

    // Nested: the inner one is hit, the outer one is not and says so.
    IUnknown* outer = KyrVlt::ExpectErrorInHRN(kTestSource, 20, "VLT-OUT");
    IUnknown* inner = KyrVlt::ExpectErrorInHRN(kTestSource, 21, "VLT-IN");
    Log(KyrVlt::SevError, "VLT-IN", "inner", 7, kGrindal);
    // Neither expectation names this identifier, so it stops the test although two are active. The
    // single hook message also shows that VLT-IN did not.
    Log(KyrVlt::SevError, "VLT-OTHER", "not expected", 8, kGrindal);
    ASSERT_EQ(g_hook.size(), 1u);
    EXPECT_EQ(g_hook[0], "AssertionFailed: VLT-OTHER: not expected");
    // Released in the reverse order of their creation, as nested expectations are. The inner one
    // was hit and the outer one never, so the last message has to come from the outer release.
    inner->Release();
    outer->Release();
    ASSERT_GE(g_hook.size(), 2u);
    EXPECT_EQ(g_hook.back(), "AssertionFailed: Error 'VLT-OUT' was expected");
}

TEST_F(LogErrorHarness, ExpectationOutsideATestFrameworkIsABrokenPrecondition)
{
    kyrtest::RecordingHandlers handlers;
    EXPECT_EQ(KyrVlt::ExpectErrorInHRN(kTestSource, 1, ""), nullptr);
    // Grindal lacks the "tst" extension, so the precondition fails. Whether an object still comes
    // back is left open here, hence the test for null before the release.
    IUnknown* wrong = KyrVlt::ExpectErrorInHRN(kGrindal, 1, "VLT-X");
    ASSERT_FALSE(handlers.fatal().empty());
    EXPECT_EQ(handlers.fatal()[0].message, "AssertionFailed:errorId && *errorId");
    EXPECT_EQ(handlers.fatal().back().message,
              "AssertionFailed:FSEquals(KyrVltFS::GetExtension(frameworkName), \"tst\")");
    // Hits the expectation, in case one was set up, so that the release does not report it as
    // missing. The source is an untested framework, so the record itself does not stop the test.
    Log(KyrVlt::SevError, "VLT-X", "hit", 9, kUnrelated);
    if (wrong != nullptr) wrong->Release();
}

// ---------------------------------------------------------------------------
// Platform errors

TEST_F(LogError, PlatformErrorsAndTheirParameters)
{
    KyrError error("VLT-PE1", "KyrVltCat");
    error.SetNLSText(KyrErrorMessagePart, KyrUnicodeString("cannot read"));
    // The folder is dropped in the output, as for the location of a record: "Reader.cpp(42)".
    error.SetSourceLocation("C:\\src\\Reader.cpp", 42);
    KyrVltKeyValueBlock extra;
    extra.SetValue(KyrVltKeyString("path"), KyrVltAny("a.txt"));
    // The false is the abend flag; the death test passes true in the same place. The extra
    // attributes are merged with those of the error and come out in byte order, so "path" follows
    // the capitalised names.
    KyrVltLogErrorFunction(kSource, 95, false, error, extra);
    auto records = KyrTestTakeErrLogRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(Field(records[0], "Message"),
              "Error VLT-PE1@KyrVltCat.KyrNls has been raised {\"ErrorMessage\":\"cannot read\","
              "\"ErrorSource\":\"Reader.cpp(42)\",\"Type\":\"KyrError\",\"path\":\"a.txt\"}");
    EXPECT_EQ(Field(records[0], "Id"), "(none)");
    ASSERT_EQ(g_xml.size(), 1u);
    EXPECT_EQ(g_xml[0].severity, KyrVlt::SevFunction);

    // With a request text, the parts are named one by one; unknown names give "?".
    KyrError bare(nullptr, nullptr);
    bare.SetNLSText(KyrErrorRequestPart, KyrUnicodeString("open"));
    bare.SetNLSText(KyrErrorAdvicePart, KyrUnicodeString("retry"));
    KyrVltLogErrorFunction(kSource, 96, false, bare, KyrVltKeyValueBlock());
    records = KyrTestTakeErrLogRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(Field(records[0], "Message"),
              "Error ?@?.KyrNls has been raised "
              "{\"ErrorAdvice\":\"retry\",\"ErrorRequest\":\"open\",\"Type\":\"KyrError\"}");

    // A null error prints as "null". The number at the end shows that the stream goes back to
    // plain output after the error's JSON part.
    KyrVltTextStream s;
    s << static_cast<const KyrError*>(nullptr) << " " << &error << " " << 0.5;
    EXPECT_EQ(s.ToUTF8String().asChar(),
              std::string("null VLT-PE1@KyrVltCat.KyrNls, {\"ErrorMessage\":\"cannot read\","
                          "\"ErrorSource\":\"Reader.cpp(42)\",\"Type\":\"KyrError\"} 0.5"));
    EXPECT_FALSE(s.IsJsonMode()) << "the caller's stream keeps its mode";

    EXPECT_EQ(KyrVlt::GetErrorId(nullptr), nullptr);
    EXPECT_STREQ(KyrVlt::GetErrorId(&error), "VLT-PE1");
    // Built without an identifier, so the name that is set on the next line is used in its place.
    KyrError named;
    named.SetName("NamedError");
    EXPECT_STREQ(KyrVlt::GetErrorId(&named), "NamedError");
}

TEST(LogErrorParams, ExtractAndAssign)
{
    KyrError source("VLT-P");
    // Nine texts, one more than AssignToError hands over, so that the limit shows. The advice list
    // takes only the last one, "p9".
    std::vector<KyrUnicodeString> nine;
    for (int i = 1; i <= 9; ++i)
        nine.emplace_back(("p" + std::to_string(i)).c_str());
    source.SetNLSMessageParams(2, nine.data());
    source.SetNLSDiagnosticParams(9, nine.data());
    source.SetNLSAdviceParams(1, nine.data() + 8);

    const KyrVltErrorParams params = KyrVltErrorParams::ExtractFromError(source);
    EXPECT_EQ(params.m_message.Size(), 2);
    EXPECT_EQ(params.m_request.Size(), 0);
    ASSERT_EQ(params.m_diagnostic.Size(), 9);
    ASSERT_EQ(params.m_advice.Size(), 1);
    // These lists count from 1, unlike the plain arrays further down, where the eighth entry is
    // got[7].
    EXPECT_STREQ(params.m_advice[1].CastToCharPtr(), "p9");

    KyrError target("VLT-Q");
    // The source has no request parameters, so this one must survive the assignment.
    const KyrUnicodeString keep[] = {KyrUnicodeString("kept")};
    target.SetNLSRequestParams(1, keep);
    EXPECT_EQ(&params.AssignToError(target), &target);
    int count = 0;
    const KyrUnicodeString* got = nullptr;
    ASSERT_EQ(target.GetNLSParametersArray(&count, &got, KyrErrorDiagnosticPart), S_OK);
    EXPECT_EQ(count, 8) << "at most eight are handed over";
    EXPECT_STREQ(got[7].CastToCharPtr(), "p8");
    ASSERT_EQ(target.GetNLSParametersArray(&count, &got, KyrErrorRequestPart), S_OK);
    ASSERT_EQ(count, 1) << "an empty list leaves the error's own";
    EXPECT_STREQ(got[0].CastToCharPtr(), "kept");
    ASSERT_EQ(target.GetNLSParametersArray(&count, &got, KyrErrorAdvicePart), S_OK);
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(got[0].CastToCharPtr(), "p9");
}

TEST(LogErrorParams, BaseObjectText)
{
    kyrtest::CountingBaseUnknown* object = kyrtest::CountingBaseUnknown::Create();
    kyrtest::CountingBaseUnknown* impl = kyrtest::CountingBaseUnknown::Create();
    KyrVltTextStream s;
    s << static_cast<const KyrBaseUnknown*>(nullptr) << " " << static_cast<const KyrBaseUnknown*>(object);
    // With an implementation object attached, its class name follows in brackets. Both objects
    // here are of the same class, so the expected text repeats one name; the address stays that of
    // the outer object.
    object->SetImpl(impl);
    s << " " << static_cast<const KyrBaseUnknown*>(object);
    KyrVltTextStream address;
    // Printed through the same kind of stream, so that the expected address has the format that
    // the object text uses.
    address << static_cast<const void*>(object);
    const std::string a = address.ToUTF8String().asChar();
    const std::string name = object->GetClassName();
    EXPECT_EQ(s.ToUTF8String().asChar(), "null " + name + "@" + a + " " + name + "(" + name + ")@" + a);
    object->Release();
    impl->Release();
}

// ---------------------------------------------------------------------------
// Threads

TEST_F(LogError, RecordsFromEightThreadsAtOnce)
{
    constexpr int kThreads = 8;
    constexpr int kRecords = 200;
    // Only VLT-V is freed from the limit; VLT-R stays limited, so its count can be worked out
    // exactly. With the stage off, VLT-V alone shows on the standard error stream.
    Options("VLT-V:verbose");
    std::vector<std::thread> threads;
    std::atomic<int> limitedWriters{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &limitedWriters] {
            // Each thread fills its body with a letter of its own, so a line put together from two
            // threads cannot pass the comparison below.
            const std::string body =
                "thread " + std::to_string(t) + " " + std::string(200, static_cast<char>('a' + t));
            for (int i = 0; i < kRecords; ++i) {
                KyrVlt::LogError(KyrVlt::SevError, kSource, 100 + t, "VLT-V",
                                 [&body](KyrVltTextStream& s) { s << body.c_str(); });
                // One shared, rate-limited call site.
                KyrVlt::LogError(KyrVlt::SevError, kSource, 99, "VLT-R",
                                 [&limitedWriters](KyrVltTextStream&) { ++limitedWriters; });
            }
        });
    for (std::thread& thread : threads)
        thread.join();

    // Reported at occurrences 1, 2, 4, ..., 1024 of 1600.
    EXPECT_EQ(limitedWriters.load(), 11);
    std::vector<int> perThread(kThreads, 0);
    for (const std::string& line : Lines(Err())) {
        ASSERT_TRUE(Glob(line, "KyrVltFake(10#): VLT-V: thread # *")) << "interleaved or damaged: " << line;
        // "KyrVltFake(10" is 13 characters long, so index 13 is the thread's digit. The pattern
        // above has made sure that it is one, which holds only for up to ten threads.
        const int t = line[13] - '0';
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        EXPECT_EQ(line, "KyrVltFake(10" + std::to_string(t) + "): VLT-V: thread " + std::to_string(t) + " " +
                            std::string(200, static_cast<char>('a' + t)))
            << "interleaved or damaged";
        ++perThread[t];
    }
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(perThread[t], kRecords) << t;
    // Only the main thread writes platform error-log records; all reach the
    // session error log (compacted towards its capacity).
    EXPECT_TRUE(KyrTestTakeErrLogRecords().empty());
    EXPECT_GT(KyrVltSessionLogSize(), 0);
}

TEST_F(LogError, ResetWhileOtherThreadsLog)
{
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&stop, &written, t] {
            // The threads log without a pause until told to stop. They hold stop and written by
            // reference, so they have to be joined before the test returns.
            while (!stop.load())
                KyrVlt::LogError(KyrVlt::SevError, kSource, 200 + t, "VLT-RS",
                                 [&written](KyrVltTextStream& s) {
                                     ++written;
                                     s << "during resets";
                                 });
        });
    // Resets go on until the threads have written a good number of records
    // across them (bounded in time).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Goes on until there have been 200 resets and 2000 records, or until the deadline, so that a
    // slow machine still gets enough overlap but a blocked log cannot keep the loop running.
    for (int i = 0; (i < 200 || written.load() < 2000) && std::chrono::steady_clock::now() < deadline; ++i) {
        _KyrVltLogErrorReset();
        // Each reset forgets the added option, so it is added again. Between the two calls the
        // threads briefly run under the default limit, which is one more state for them to meet.
        KyrVltAddErrorLogOptions(KyrVltKeyString("*"), kVltLogOptionVerbose);
        std::this_thread::yield();
    }
    stop.store(true);
    for (std::thread& thread : threads)
        thread.join();
    // Also fails if the deadline ended the loop before enough records were written.
    EXPECT_GE(written.load(), 2000);
}
