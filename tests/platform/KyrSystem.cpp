// Environment, dynamic lookup and exit hooks.
#include "KyrSystem.h"
#include "KyrTestSupport.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>

namespace {

// Seven and Eight differ in address and result, so a test can tell which registration a lookup
// found.
int Seven()
{
    return 7;
}
int Eight()
{
    return 8;
}

TEST(KyrGetEnv, ValueOrNull)
{
    setenv("KYR_TEST_VARIABLE", "value", 1);
    ASSERT_NE(KyrGetEnv("KYR_TEST_VARIABLE"), nullptr);
    EXPECT_STREQ(KyrGetEnv("KYR_TEST_VARIABLE"), "value");
    unsetenv("KYR_TEST_VARIABLE");
    EXPECT_EQ(KyrGetEnv("KYR_TEST_VARIABLE"), nullptr);
    EXPECT_EQ(KyrGetEnv(nullptr), nullptr);
    EXPECT_EQ(KyrGetEnv(""), nullptr);
}

TEST(KyrGetFunctionAddress, RegistryComesFirst)
{
    void* seven = reinterpret_cast<void*>(&Seven);
    void* eight = reinterpret_cast<void*>(&Eight);
    // Registering returns the previous entry: null at first, seven when eight replaces it, and
    // eight when null removes it. Removal matters because the registry outlives the test.
    EXPECT_EQ(KyrTestRegisterFunction("KyrOmdBackend", "Initialize", seven), nullptr);
    EXPECT_EQ(KyrGetFunctionAddress("KyrOmdBackend", "Initialize", nullptr, -1, 1, 0), seven);
    // A registered module does not vouch for its other functions: an unknown name gives null.
    EXPECT_EQ(KyrGetFunctionAddress("KyrOmdBackend", "Other"), nullptr);
    EXPECT_EQ(KyrTestRegisterFunction("KyrOmdBackend", "Initialize", eight), seven);
    auto fn = reinterpret_cast<int (*)()>(KyrGetFunctionAddress("KyrOmdBackend", "Initialize"));
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(fn(), 8);
    EXPECT_EQ(KyrTestRegisterFunction("KyrOmdBackend", "Initialize", nullptr), eight);
    EXPECT_EQ(KyrGetFunctionAddress("KyrOmdBackend", "Initialize"), nullptr);

    // A registered host module export is found the same way.
    KyrTestRegisterFunction("ZqRuntime.dll", "ZqPrintf", seven);
    EXPECT_EQ(KyrGetLoadedModuleFunction("ZqRuntime.dll", "ZqPrintf"), seven);
    KyrTestRegisterFunction("ZqRuntime.dll", "ZqPrintf", nullptr);
    EXPECT_EQ(KyrGetLoadedModuleFunction("ZqRuntime.dll", "ZqPrintf"), nullptr);
}

TEST(KyrGetFunctionAddress, LoadsBareLibraryNames)
{
    // The bare name "z" has to reach the system's libz. Calling the result shows that it is the
    // real function, and the ASSERT keeps a null from being called.
    void* version = KyrGetFunctionAddress("z", "zlibVersion", nullptr, 0, 1, 0);
    ASSERT_NE(version, nullptr);
    EXPECT_NE(reinterpret_cast<const char* (*)()>(version)(), nullptr);
    EXPECT_EQ(KyrGetFunctionAddress("z", "NoSuchFunction"), nullptr);
    EXPECT_EQ(KyrGetFunctionAddress("NoSuchLibraryAnywhere", "f"), nullptr);
    // Already loaded: zlib is linked into this test.
    EXPECT_NE(KyrGetLoadedModuleFunction("libz.so.1", "zlibVersion"), nullptr);
    EXPECT_EQ(KyrGetLoadedModuleFunction("libNotLoaded.so", "f"), nullptr);
}

TEST(KyrGetFunctionAddress, RefusesPathsEvenWhenRegistered)
{
    void* seven = reinterpret_cast<void*>(&Seven);
    // Names with a slash, a backslash or "..", and the empty name, are refused, so no caller can
    // choose a folder to load from.
    const char* refused[] = {"../z", "sub/z", "sub\\z", "..", "z..", "/usr/lib/x86_64-linux-gnu/z", ""};
    for (const char* name : refused) {
        // Each name is registered first, so a null result proves that the name is checked before
        // the registry is asked.
        KyrTestRegisterFunction(name, "zlibVersion", seven);
        EXPECT_EQ(KyrGetFunctionAddress(name, "zlibVersion"), nullptr) << name;
        EXPECT_EQ(KyrGetLoadedModuleFunction(name, "zlibVersion"), nullptr) << name;
        KyrTestRegisterFunction(name, "zlibVersion", nullptr);
    }
    EXPECT_EQ(KyrGetFunctionAddress(nullptr, "f"), nullptr);
    EXPECT_EQ(KyrGetFunctionAddress("z", nullptr), nullptr);
    EXPECT_EQ(KyrGetFunctionAddress("z", ""), nullptr);
}

void AtExit()
{
    std::fputs("exit hook ran\n", stderr);
}

TEST(KyrCallOnExitDeathTest, RunsAtProcessEnd)
{
    // The block runs in a child process, so std::exit() does not end the test program. The child's
    // stderr is matched against the text, which is why AtExit() writes there.
    EXPECT_EXIT(
        {
            KyrCallOnExit(&AtExit, 3);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "exit hook ran");
    // A null hook is refused with a negative result.
    EXPECT_LT(KyrCallOnExit(nullptr, 3), 0);
}

// There is nothing to compare: the calls pass if they return, even with null arguments.
TEST(KyrMakeStartPoint, AreHarmless)
{
    KyrMakeStartPoint(nullptr, "VLT_SESSION_CALIPER", 0);
    KyrMakeStopPoint(nullptr, "VLT_SESSION_CALIPER", 0);
    KyrMakeStopPoint(nullptr, nullptr, 0);
}

} // namespace
