// The replaceable log step of the kernel's messages.
#include "KyrVltLogHook.h"

#include "KyrTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> g_seen;
void Record(char severity, const char* id, const char* text)
{
    g_seen.push_back(std::string(1, severity) + "|" + id + "|" + text);
}
// Logs again from inside the step: that message must take the default step.
void Reenter(char severity, const char* id, const char* text)
{
    g_seen.push_back(std::string("outer ") + text);
    KyrVltLog(severity, id, "inner");
}

} // namespace

TEST(KyrVltLog, DefaultWritesAWholeMessageOnTheLogStream)
{
    kyrtest::StderrCapture capture;
    kyrtest::LogerrRecorder recorder;
    KyrVltLog('E', "VLT-FTA_1", "Invariant failed : text");
    // Warnings are quiet: without tracing and without a log file they reach
    // nothing but the observers of the log stream.
    KyrVltLog('W', nullptr, nullptr);
    EXPECT_EQ(capture.text(), "[E] VLT-FTA_1: Invariant failed : text\n");
    EXPECT_EQ(recorder.lines(), (std::vector<std::string>{"E|VLT-FTA_1|Invariant failed : text", "W||"}));
}

TEST(KyrVltLog, ReplacedStepAndItsRestoration)
{
    g_seen.clear();
    const KyrVltLogFunction previous = KyrVltSetLogFunction(&Record);
    EXPECT_EQ(previous, &KyrVltLogToLogerr);
    KyrVltLog('E', "OMP-CVT", "message");
    EXPECT_EQ(KyrVltSetLogFunction(nullptr), &Record);
    EXPECT_EQ(g_seen, std::vector<std::string>{"E|OMP-CVT|message"});

    kyrtest::StderrCapture capture;
    KyrVltLog('F', "VLT-ENV", "back to the default");
    EXPECT_EQ(capture.text(), "[F] VLT-ENV: back to the default\n");
}

TEST(KyrVltLog, NoStepRunsInsideItself)
{
    g_seen.clear();
    kyrtest::StderrCapture capture;
    KyrVltSetLogFunction(&Reenter);
    KyrVltLog('W', "VLT-X", "first");
    KyrVltSetLogFunction(nullptr);
    EXPECT_EQ(g_seen, std::vector<std::string>{"outer first"});
    EXPECT_EQ(capture.text(), "[W] VLT-X: inner\n");
}
