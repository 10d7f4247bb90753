// The number-text switches in a process whose environment sets them (see
// the sidecar KyrVltNumberTextSwitches.cmake): each is read once, with its own
// comparison, and a later change of the environment has no effect.
#include "KyrVltNumberText.h"

#include <gtest/gtest.h>

#include <cstdlib>

TEST(NumberTextSwitches, ReadOnceFromTheEnvironment)
{
    if (std::getenv("KyrVltActivateConsistentVltFtoAForKyrVltTextStream") == nullptr)
        GTEST_SKIP() << "needs its own process";
    // " 2abc" reads as 2 (greater than 0), "-1" is not 0, "0" is 0, and the
    // catalog switch is unset.
    EXPECT_TRUE(KyrVlt::IsConsistentForTextStream());
    EXPECT_TRUE(KyrVlt::IsConsistentForJson());
    EXPECT_FALSE(KyrVlt::IsConsistentForCatalogStream());

    // The coercion reads the variable once per direction, at each one's first
    // use: the text direction saw "0", the other direction reads "5".
    EXPECT_FALSE(KyrVlt::IsConsistentForCoercionToText());
    setenv("KyrVltActivateConsistentVltAtoFAndVltFtoADuringKindCoercion", "5", 1);
    EXPECT_TRUE(KyrVlt::IsConsistentForCoercionFromText());
    EXPECT_FALSE(KyrVlt::IsConsistentForCoercionToText());

    // Nothing is read again.
    setenv("KyrVltActivateConsistentVltFtoAForKyrVltTextStream", "0", 1);
    setenv("KyrVltActivateConsistentVltFtoAAndVltAtoFForKyrVltJson", "0", 1);
    setenv("KyrOsmActivateConsistentVltFtoAAndVltAtoFForCatalogStreamAndUnstream", "1", 1);
    EXPECT_TRUE(KyrVlt::IsConsistentForTextStream());
    EXPECT_TRUE(KyrVlt::IsConsistentForJson());
    EXPECT_FALSE(KyrVlt::IsConsistentForCatalogStream());
}

TEST(NumberTextSwitches, TextStreamSwitchMustBePositive)
{
    // Read in a process of its own (see the sidecar): "-3" is not above 0.
    if (std::getenv("KYRTEST_NEGATIVE_TEXT_STREAM_SWITCH") == nullptr)
        GTEST_SKIP() << "needs its own process";
    EXPECT_FALSE(KyrVlt::IsConsistentForTextStream());
    EXPECT_TRUE(KyrVlt::IsConsistentForJson());
}
