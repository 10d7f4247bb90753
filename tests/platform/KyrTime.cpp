// The platform's point in time.
#include "KyrTime.h"
#include "KyrTestSupport.h"

#include <cstring>
#include <gtest/gtest.h>

namespace {

// Checks that microseconds outside one second carry into the seconds and that order uses both
// parts.
TEST(KyrTime, OrderAndNormalisation)
{
    KyrTime t(100, 1500000);
    EXPECT_EQ(t.Gettime_t(), 101);
    EXPECT_EQ(t.GetMicroseconds(), 500000);
    KyrTime n(100, -1);
    // One microsecond before 100 s is 99 s plus 999999 µs.
    EXPECT_EQ(n.Gettime_t(), 99);
    EXPECT_EQ(n.GetMicroseconds(), 999999);
    EXPECT_TRUE(n < KyrTime(100));
    EXPECT_FALSE(KyrTime(100) < n);
    EXPECT_TRUE(KyrTime(100, 1) < KyrTime(100, 2));
    EXPECT_GT(KyrTime::Now().Gettime_t(), 1600000000);
}

} // namespace
