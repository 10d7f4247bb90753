// Fatal errors, failed checks, abends, the platform error log, traces,
// stack traces and the development stage.
#include "KyrDiagnostics.h"
#include "KyrAbendInfo.h"
#include "KyrStackTrace.h"
#include "KyrSysErrLog.h"
#include "KyrTestSupport.h"
#include "TqlSysTrace.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

// The statement runs in a child process, whose error output must begin with file(line): message.
// The backslashes keep the dot and parentheses literal in the pattern.
TEST(KyrFatalErrorDeathTest, DefaultPrintsFileLineMessageAndAborts)
{
    EXPECT_DEATH(
        KyrFatalError("AssertionFailed:x", nullptr, nullptr, nullptr, "KyrVltKernel.m/src/KyrVltAny", 42),
        "^KyrVltKernel\\.m/src/KyrVltAny\\(42\\): AssertionFailed:x\n");
}

// The child redirects the stream to a file and dies, then the parent reads that file. The expected
// death output is empty because the message does not go to the real stderr. A null file name is
// printed as "?".
TEST(KyrFatalErrorDeathTest, DefaultWritesOnRedirectedStream)
{
    char path[] = "/tmp/kyrfatalXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Only the unique path is needed, since the child opens the file again by name.
    close(fd);
    EXPECT_DEATH(
        {
            KyrTestSetStdErr(std::fopen(path, "w"));
            KyrFatalError("redirected", nullptr, nullptr, nullptr, nullptr, 7);
        },
        "");
    FILE* in = std::fopen(path, "r");
    ASSERT_NE(in, nullptr);
    char text[128] = {};
    size_t n = std::fread(text, 1, sizeof text - 1, in);
    std::fclose(in);
    std::remove(path);
    EXPECT_EQ(std::string(text, n), "?(7): redirected\n");
}

TEST(KyrFatalError, HandlersReplaceAndRestore)
{
    {
        // The argument 1 is what the check handler answers, so KyrSysCheckFailure returns 1 here
        // and 0 once the scope has ended. With the handlers installed, KyrFatalError returns to
        // its caller instead of aborting.
        kyrtest::RecordingHandlers handlers(1);
        KyrFatalError("broken", nullptr, nullptr, nullptr, "src/a", 3);
        EXPECT_EQ(KyrSysCheckFailure("check", nullptr, nullptr, nullptr, "src/b", 4), 1);
        ASSERT_EQ(handlers.fatal().size(), 1u);
        EXPECT_EQ(handlers.fatal()[0].message, "broken");
        EXPECT_EQ(handlers.fatal()[0].file, "src/a");
        EXPECT_EQ(handlers.fatal()[0].line, 3);
        ASSERT_EQ(handlers.checks().size(), 1u);
        EXPECT_EQ(handlers.checks()[0].line, 4);
    }
    EXPECT_EQ(KyrSysCheckFailure("check", nullptr, nullptr, nullptr, "src/b", 4), 0);
    // The setters return the handler they replace, so null shows that the recorder put the
    // defaults back when it was destroyed.
    EXPECT_EQ(KyrTestSetFatalErrorHandler(nullptr), nullptr);
    EXPECT_EQ(KyrTestSetCheckFailureHandler(nullptr), nullptr);
}

TEST(KyrDiagnostics, StdErrRedirection)
{
    EXPECT_EQ(KyrPlatformStdErr(), stderr);
    std::string text;
    {
        kyrtest::StderrCapture capture;
        EXPECT_NE(KyrPlatformStdErr(), stderr);
        KyrSysLogAbend("going down");
        // Copied while the capture is alive, because the stream is back to stderr after the scope.
        text = capture.text();
    }
    EXPECT_EQ(KyrPlatformStdErr(), stderr);
    EXPECT_NE(text.find("going down"), std::string::npos);
}

TEST(KyrDiagnostics, DevelopmentStage)
{
    EXPECT_EQ(KyrDevelopmentStage(0), 0);
    // The setter returns the former stage. The last call puts 0 back, so later tests are not
    // affected.
    EXPECT_EQ(KyrTestSetDevelopmentStage(1), 0);
    EXPECT_EQ(KyrDevelopmentStage(0), 1);
    EXPECT_EQ(KyrTestSetDevelopmentStage(0), 1);
}

class SessionInfo : public KyrAbendInfo
{
public:
    explicit SessionInfo(const char* text) : KyrAbendInfo(8), m_text(text) {}
    // Returns a fresh malloc copy on each call, so whoever receives it can free it without
    // touching m_text, which is only borrowed and must outlive the object.
    char* GetInformationText() override { return strdup(m_text); }

private:
    const char* m_text;
};

TEST(KyrAbendInfo, AbendCarriesLiveProvidersReports)
{
    kyrtest::AbendCapture capture;
    {
        SessionInfo info("\n[1] a.cpp(3): first");
        EXPECT_EQ(info.SetInformationSpecs(8, "SESSION ERROR LOG", 10, 0), S_OK);
        EXPECT_STREQ(info.GetTitle(), "SESSION ERROR LOG");
        // A provider without text adds nothing to the report, not even its heading.
        KyrAbendInfo silent(9); // gives no text
        // The text follows the title directly, so the line break between them comes from the
        // leading newline in the provider's own text.
        EXPECT_EQ(KyrTestCollectAbendInfo(), "[ABEND INFO 8] SESSION ERROR LOG\n[1] a.cpp(3): first\n");
        KyrSysLogAbend("Failed to start thread");
    }
    // Both providers are gone by now, so this abend has an empty report. A null message is
    // recorded as an empty string.
    KyrSysLogAbend(nullptr);
    auto abends = capture.abends();
    ASSERT_EQ(abends.size(), 2u);
    EXPECT_EQ(abends[0].text, "Failed to start thread");
    EXPECT_EQ(abends[0].report, "[ABEND INFO 8] SESSION ERROR LOG\n[1] a.cpp(3): first\n");
    EXPECT_EQ(abends[1].text, "");
    EXPECT_EQ(abends[1].report, "");
}

// With capture off, the calls still succeed but leave no record to take. The second half repeats
// them with capture on.
TEST(KyrSysErrLog, RecordsAreCapturedOnlyWhenAsked)
{
    int handle = -1;
    ASSERT_EQ(KyrSysErrLogExBegin("Error", KyrSysErrLogError, nullptr, nullptr, &handle, 0), S_OK);
    EXPECT_EQ(KyrSysErrLogExAddField(handle, "Id", "X"), S_OK);
    EXPECT_EQ(KyrSysErrLogExEnd(handle), S_OK);
    EXPECT_TRUE(KyrTestTakeErrLogRecords().empty());

    EXPECT_EQ(KyrTestSetErrLogCapture(1), 0);
    ASSERT_EQ(KyrSysErrLogExBegin("Error", KyrSysErrLogError, nullptr, nullptr, &handle, 0), S_OK);
    EXPECT_EQ(KyrSysErrLogExAddField(handle, "Source", "a.cpp(3)"), S_OK);
    // A null value is stored as an empty string, while a null name is refused, so the record ends
    // up with two fields.
    EXPECT_EQ(KyrSysErrLogExAddField(handle, "Message", nullptr), S_OK);
    EXPECT_EQ(KyrSysErrLogExAddField(handle, nullptr, "v"), E_INVALIDARG);
    EXPECT_EQ(KyrSysErrLogExEnd(handle), S_OK);
    // Ending a record invalidates its handle, both for a second end and for late fields.
    EXPECT_EQ(KyrSysErrLogExEnd(handle), E_INVALIDARG);
    EXPECT_EQ(KyrSysErrLogExAddField(handle, "late", "v"), E_INVALIDARG);
    EXPECT_EQ(KyrSysErrLogExBegin("Error", 1, nullptr, nullptr, nullptr, 0), E_POINTER);
    EXPECT_EQ(KyrTestSetErrLogCapture(0), 1);

    auto records = KyrTestTakeErrLogRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].kind, "Error");
    EXPECT_EQ(records[0].severity, 1);
    ASSERT_EQ(records[0].fields.size(), 2u);
    EXPECT_EQ(records[0].fields[0], std::make_pair(std::string("Source"), std::string("a.cpp(3)")));
    EXPECT_EQ(records[0].fields[1].second, "");
}

// Opens records without ending them until Begin refuses with E_FAIL, which must happen within 1000
// attempts. The collected handles are then ended so that the open records do not use up the limit
// for later tests.
TEST(KyrSysErrLog, RecordsLeftOpenAreBounded)
{
    std::vector<int> handles;
    HRESULT hr = S_OK;
    for (int i = 0; i < 1000 && SUCCEEDED(hr); ++i) {
        int handle = -1;
        hr = KyrSysErrLogExBegin("Error", 1, nullptr, nullptr, &handle, 0);
        if (SUCCEEDED(hr)) handles.push_back(handle);
    }
    EXPECT_EQ(hr, E_FAIL);
    for (int handle : handles)
        EXPECT_EQ(KyrSysErrLogExEnd(handle), S_OK);
}

TEST(TqlSysTrace, WritesOnlyWhileEnabled)
{
    kyrtest::StderrCapture capture;
    TqlSysTrace trace("VLTError");
    EXPECT_EQ(trace.IsActive(), 0);
    // Disabled here, so nothing is written. The final comparison covers the whole output, which
    // also proves that the call with a null trace prints nothing.
    TqlSysTrace::Error(&trace, "a.cpp", 3, "%s", "hidden");
    EXPECT_EQ(KyrTestSetTraceEnabled("VLTError", 1), 0);
    EXPECT_EQ(TqlSysTrace::IsEnabled("VLTError"), 1);
    EXPECT_EQ(TqlSysTrace::IsEnabled("Other"), 0);
    TqlSysTrace::Error(&trace, "a.cpp", 3, "%s=%d", "shown", 5);
    TqlSysTrace::Error(nullptr, "a.cpp", 3, "%s", "no trace");
    EXPECT_EQ(KyrTestSetTraceEnabled("VLTError", 0), 1);
    EXPECT_EQ(capture.text(), "[VLTError] a.cpp(3): shown=5\n");
}

std::string g_trace;

// Runs inside KyrSysLogAbend, so that function's frame is on the stack being recorded. The result
// goes to a global because a plain function pointer cannot carry state.
void TraceInRecorder(const char*, const char*)
{
    KyrStackTrace trace;
    trace.GetTrace();
    for (int i = 0; i < trace.GetDepth(); ++i)
        g_trace += std::string(trace.GetEntry(i)->m_text.CastToCharPtr()) + "\n";
}

TEST(KyrStackTrace, NamesExportedFramesWithoutParameters)
{
    KyrAbendRecorder previous = KyrTestSetAbendRecorder(&TraceInRecorder);
    g_trace.clear();
    KyrSysLogAbend("m");
    KyrTestSetAbendRecorder(previous);
    // Each entry ends in a newline, so the leading one in the pattern requires an earlier frame
    // and makes the name start its line. The name must stand without a parameter list.
    EXPECT_NE(g_trace.find("\nKyrSysLogAbend<libKyrPlatform.so:0>\n"), std::string::npos) << g_trace;

    KyrStackTrace trace;
    // The second argument caps the number of frames. Valid entries run from 0 to depth - 1, and
    // indexes on either side of that range give null.
    EXPECT_GT(trace.GetTrace(0, 3), 0);
    EXPECT_LE(trace.GetDepth(), 3);
    EXPECT_NE(trace.GetEntry(0)->m_address, nullptr);
    EXPECT_EQ(trace.GetEntry(-1), nullptr);
    EXPECT_EQ(trace.GetEntry(trace.GetDepth()), nullptr);
    // Taken before the trace is collected again with a cap of 0, so the printing below still has
    // frames to show.
    KyrStackTrace copy = trace;
    EXPECT_EQ(copy.GetDepth(), trace.GetDepth());
    EXPECT_EQ(trace.GetTrace(0, 0), 0);

    kyrtest::StderrCapture capture;
    KyrBasicStackTrace::Print(copy, 0, 0);
    std::string text = capture.text();
    EXPECT_EQ(text.substr(0, 1), " ");
    // Print writes one line for each frame of the copy.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), copy.GetDepth());
}

} // namespace
