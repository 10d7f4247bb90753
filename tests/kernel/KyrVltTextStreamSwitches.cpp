// The consistent-number switches as a text stream sees them.
#include "KyrVltLogHook.h"
#include "KyrVltTextStream.h"

#include <gtest/gtest.h>

#include <string>

namespace {
// Count raises this on each call, whatever the arguments, so a final zero means nothing was
// logged.
int g_warnings = 0;
void Count(char, const char*, const char*)
{
    ++g_warnings;
}
} // namespace

TEST(TextStreamSwitches, ConsistentNumbers)
{
    const KyrVltLogFunction previous = KyrVltSetLogFunction(&Count);
    KyrVltTextStream s;
    EXPECT_EQ(s.GetIFlags(), 0x100);
    s << 0.1;
    KyrVltTextStream j;
    j.ResetIFlags(0x100);
    j << KyrVlt::json_mode;
    // 0x10C is 0x100 plus the bits 0x0C, so json_mode adds to the flags already set.
    EXPECT_EQ(j.GetIFlags(), 0x10C);
    j << " " << 0.1;
    const KyrVltUTF8String a = s.ToUTF8String();
    const KyrVltUTF8String b = j.ToUTF8String();
    EXPECT_EQ(std::string(a.rawMeat()), "0.10000000000000001");
    EXPECT_EQ(std::string(b.rawMeat()), " 0.10000000000000001");
    EXPECT_EQ(g_warnings, 0);
    // Put the earlier function back, or later tests would go on logging into Count.
    KyrVltSetLogFunction(previous);
}
