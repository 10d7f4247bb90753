// The byte sum with "ReplayPurify" set; this executable runs with it set (see
// its .cmake sidecar), since the variable is read once per process.
#include "KyrVltAssert.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

TEST(ForceUMRDetection, SumsSignedBytesOnceSet)
{
    ASSERT_NE(std::getenv("ReplayPurify"), nullptr) << "run through ctest, which sets ReplayPurify";
    const unsigned char pair[] = {0x01, 0xFF};
    EXPECT_EQ(KyrVltForceUMRDetection(pair, 2), 0);
    const unsigned char bytes[] = {0x7F, 0x80, 0x05, 0xFE};
    EXPECT_EQ(KyrVltForceUMRDetection(bytes, 4), 127 - 128 + 5 - 2);
    EXPECT_EQ(KyrVltForceUMRDetection(bytes + 1, 1), -128);
    EXPECT_EQ(KyrVltForceUMRDetection(bytes, 0), 0);
    EXPECT_EQ(KyrVltForceUMRDetection(bytes, -4), 0);

    // Read once: clearing the variable now changes nothing.
    unsetenv("ReplayPurify");
    EXPECT_EQ(KyrVltForceUMRDetection(bytes, 1), 127);
}

TEST(ForceUMRDetection, SumWrapsIn32Bits)
{
    // 127 * 16909321 = 2147483767, past INT_MAX by 120.
    const std::vector<unsigned char> big(16909321, 0x7F);
    const int64_t n = static_cast<int64_t>(big.size());
    EXPECT_EQ(KyrVltForceUMRDetection(big.data(), n), static_cast<int>(2147483767u));
}
