// Settings read once per process by other parts of the kernel. Runs in a
// process of its own with the environment of its sidecar.
#include "KyrVltEnv.h"

#include <gtest/gtest.h>

#include <cstdlib>

TEST(KyrVltEnvReadOnce, KeptForTheLifeOfTheProcess)
{
    ASSERT_STREQ(std::getenv("VLT_STACK_DUMPER"), "default") << "run through ctest";
    EXPECT_STREQ(KyrVltEnv::GetStackDumperName().asChar(), "default");
    EXPECT_STREQ(KyrVltEnv::GetEventDebugPattern(), "/add*");
    setenv("VLT_STACK_DUMPER", "other", 1);
    unsetenv("VLT_EVENT_DBG");
    EXPECT_STREQ(KyrVltEnv::GetStackDumperName().asChar(), "default");
    EXPECT_STREQ(KyrVltEnv::GetEventDebugPattern(), "/add*");

    // Not positive: the default, and the variable is read again next time.
    EXPECT_EQ(KyrVltEnv::GetStreamBufferSize(), 131072);
    setenv("VLT_KYRSTREAM_BUFFER_SIZE", "0", 1);
    EXPECT_EQ(KyrVltEnv::GetStreamBufferSize(), 131072);
    setenv("VLT_KYRSTREAM_BUFFER_SIZE", "4096 bytes", 1);
    EXPECT_EQ(KyrVltEnv::GetStreamBufferSize(), 4096);
    setenv("VLT_KYRSTREAM_BUFFER_SIZE", "8192", 1);
    EXPECT_EQ(KyrVltEnv::GetStreamBufferSize(), 4096);
}

TEST(KyrVltEnvReadOnce, DefaultsWhenUnset)
{
    ASSERT_EQ(std::getenv("VLT_STACK_DUMPER"), nullptr) << "run through ctest";
    EXPECT_STREQ(KyrVltEnv::GetStackDumperName().asChar(), "safer");
    EXPECT_EQ(KyrVltEnv::GetEventDebugPattern(), nullptr);
    setenv("VLT_EVENT_DBG", "late", 1);
    EXPECT_EQ(KyrVltEnv::GetEventDebugPattern(), nullptr);
    EXPECT_EQ(KyrVltEnv::GetStreamBufferSize(), 131072);
    setenv("VLT_KYRSTREAM_BUFFER_SIZE", "64", 1);
    EXPECT_EQ(KyrVltEnv::GetStreamBufferSize(), 131072); // the default is positive: kept
}

TEST(KyrVltEnvReadOnce, HugeBufferSizeIsCapped)
{
    ASSERT_STREQ(std::getenv("VLT_KYRSTREAM_BUFFER_SIZE"), "2147483647") << "run through ctest";
    EXPECT_EQ(KyrVltEnv::GetStreamBufferSize(), KyrVltEnv::kMaxStreamBufferSize);
    EXPECT_EQ(KyrVltEnv::kMaxStreamBufferSize, 64 * 1024 * 1024);
}
