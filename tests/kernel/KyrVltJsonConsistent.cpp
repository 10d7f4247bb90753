// The JSON reader with the consistent number reading switched on (see the
// sidecar KyrVltJsonConsistent.cmake): the consistent value is kept, the
// warning still names a disagreement, and a number only the legacy reading
// takes is refused.
#include "KyrTestSupport.h"
#include "KyrTextBuilders.h"
#include "KyrVltJson.h"
#include "KyrVltNumberText.h"
#include "KyrVltTextStream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(KyrVltJsonConsistent, KeepsTheConsistentReading)
{
    if (!KyrVlt::IsConsistentForJson()) GTEST_SKIP() << "needs the switch set in its own process";
    kyrtest::LogerrRecorder log;
    KyrVltAny v;
    ASSERT_EQ(KyrVltJson().parse(kyrtest::Make("[0.3,0.5,0.7]"), v), S_OK);
    EXPECT_EQ(static_cast<double>(v.Get(1)), 0.3);
    EXPECT_EQ(static_cast<double>(v.Get(2)), 0.5);
    EXPECT_EQ(static_cast<double>(v.Get(3)), 0.7);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"W|VLT-ATF_3|Inconsistent legacy double value in KyrVltJson."});

    log.clear();
    v = KyrVltAny(1);
    EXPECT_EQ(KyrVltJson().parse(kyrtest::Make("[1e400]"), v), E_FAIL);
    EXPECT_EQ(static_cast<int>(v), 1);
    EXPECT_EQ(log.lines().size(), 1u);
}

// Doubles the JSON mode writes come back as the same doubles.
TEST(KyrVltJsonConsistent, DoublesRoundTripThroughTheTextStream)
{
    if (!KyrVlt::IsConsistentForJson()) GTEST_SKIP() << "needs the switch set in its own process";
    const double values[] = {0.1, -0.0, 1e-300, 123456789.123456789, 5e-324, 1.7976931348623157e308};
    for (double d : values) {
        KyrVltTextStream s;
        s << KyrVlt::json_mode << "[" << d << "]";
        KyrVltAny v;
        ASSERT_EQ(KyrVltJson().parse(s.ToUTF8String(), v), S_OK) << kyrtest::Bytes(s.ToUTF8String());
        EXPECT_EQ(static_cast<double>(v.Get(1)), d);
    }
}
