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

TEST(KyrVltLog, DefaultWritesOneLineOnTheErrorStream)
{
    kyrtest::StderrCapture capture;
    KyrVltLog('W', "VLT-FTA_1", "Invariant failed : text");
    KyrVltLog('w', nullptr, nullptr);
    EXPECT_EQ(capture.text(), "[W] VLT-FTA_1: Invariant failed : text\n[w] : \n");
}

TEST(KyrVltLog, ReplacedStepAndItsRestoration)
{
    g_seen.clear();
    const KyrVltLogFunction previous = KyrVltSetLogFunction(&Record);
    EXPECT_EQ(previous, &KyrVltDefaultLog);
    KyrVltLog('E', "OMP-CVT", "message");
    EXPECT_EQ(KyrVltSetLogFunction(nullptr), &Record);
    EXPECT_EQ(g_seen, std::vector<std::string>{"E|OMP-CVT|message"});

    kyrtest::StderrCapture capture;
    KyrVltLog('I', "VLT-ENV", "back to the default");
    EXPECT_EQ(capture.text(), "[I] VLT-ENV: back to the default\n");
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
