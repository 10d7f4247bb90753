// The error log with a host tool loaded: its print function is found once
// per process, before any record, so this runs in a process of its own.
#include "KyrVltLogError.h"

#include "KyrPlatformTest.h"
#include "KyrTestSupport.h"
#include "KyrVltTextStream.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace {

const char kSource[] = "KyrVltKernel.m/src/KyrVltFake";

std::vector<std::string> g_printed;
int HostPrint(const char* format, ...)
{
    char text[8192];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    g_printed.emplace_back(text);
    return n;
}

// The last of the three host modules: found since the others are missing.
const bool s_registered =
    KyrTestRegisterFunction("ZqBatch.exe", "ZqPrintf", reinterpret_cast<void*>(&HostPrint)) == nullptr;

} // namespace

TEST(LogErrorHostPrint, SeveritiesUpToDynamicIdReachTheHostTool)
{
    ASSERT_TRUE(s_registered);
    kyrtest::StderrCapture err;
    _KyrVltLogErrorReset();
    struct Case
    {
        KyrVlt::Severity severity;
        bool printed;
    };
    const Case cases[] = {{KyrVlt::SevInfo, true},
                          {KyrVlt::SevError, true},
                          {KyrVlt::SevAssert, true},
                          {KyrVlt::SevDynamicId, true},
                          {KyrVlt::SevFunction, false}};
    int line = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.severity);
        g_printed.clear();
        int calls = 0;
        // Outside the harness and the development stage an information record
        // still runs, for the host tool.
        KyrVlt::LogError(c.severity, kSource, ++line, "VLT-HP", [&calls](KyrVltTextStream& s) {
            ++calls;
            s << "to the host";
        });
        EXPECT_EQ(calls, 1);
        if (c.printed) {
            ASSERT_EQ(g_printed.size(), 1u);
            EXPECT_EQ(g_printed[0], "VLT-HP: to the host\n");
        } else {
            EXPECT_TRUE(g_printed.empty());
        }
    }
    EXPECT_EQ(err.text(), "");
}
