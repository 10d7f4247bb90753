// The process-wide settings: made at the first access, with its one-time
// actions. Runs in a process of its own with the environment of its sidecar.
#include "KyrVltEnv.h"

#include "KyrPlatformTest.h"
#include "KyrVltTextStream.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

int g_starts = 0;
uint32_t g_stateSeenByStart = 0;

// The backend start-up function; it may use the settings itself.
void FakeInitialize()
{
    ++g_starts;
    g_stateSeenByStart = vlt_env().State();
}

int g_drops = 0;
void CountDrop()
{
    ++g_drops;
}

std::string ReadAll(FILE* file)
{
    std::fflush(file);
    std::rewind(file);
    std::string text;
    for (int c; (c = std::fgetc(file)) != EOF;)
        text += static_cast<char>(c);
    return text;
}

} // namespace

TEST(KyrVltEnvFirstAccess, MadeOnceWithItsOneTimeActions)
{
    ASSERT_STREQ(std::getenv("OMD_LAUNCH"), "1") << "run through ctest";
    ASSERT_STREQ(std::getenv("PIX_HRN_IN"), "C:\\runs\\Fenmark.tst\\in");
    KyrTestRegisterFunction("KyrOmdBackend", "Initialize", reinterpret_cast<void*>(&FakeInitialize));
    KyrVltEnv::_SetCatalogDropper(&CountDrop);
    FILE* err = std::tmpfile();
    FILE* previous = KyrTestSetStdErr(err);

    const KyrVltEnv& env = vlt_env();
    EXPECT_EQ(&env, &vlt_env_modify());
    EXPECT_EQ(g_starts, 1);
    // The start-up saw the settings already made, with its state reset.
    EXPECT_EQ(g_stateSeenByStart & KyrVltEnv::kSynchronised, 0u);
    EXPECT_EQ(env.State(),
              KyrVltEnv::kBackendStarted | KyrVltEnv::kCaliperChecked | KyrVltEnv::kCaliperStarted);
    EXPECT_TRUE(env.IsTrace());
    EXPECT_TRUE(env.IsInModelerTestFramework());
    EXPECT_TRUE(env.IsKyrVltErrorFilterable());
    EXPECT_STREQ(env.DiffCommand().asChar(), "sh osm_diff.sh");
    // The first sync found the trace flag off: no trace line.
    EXPECT_EQ(ReadAll(err), "");

    // The first explicit sync only marks the settings synchronised; the
    // trace line names the first trace variable found.
    setenv("PIX_HRN_IN", "/not/a/harness", 1);
    vlt_env_modify().sync();
    EXPECT_EQ(g_drops, 0);
    EXPECT_EQ(env.HarnessMode(), KyrVltEnv::kOtherTestFramework);
    EXPECT_FALSE(env.IsKyrVltErrorFilterable());
    EXPECT_TRUE(env.State() & KyrVltEnv::kSynchronised);
    EXPECT_EQ(ReadAll(err), "[I] VLT-ENV: getenv : { key=\"OSM_TRACE\", value=true }\n");

    vlt_env_modify().sync();
    vlt_env_modify().sync();
    EXPECT_EQ(g_drops, 2);
    EXPECT_EQ(g_starts, 1); // never again, whatever the syncs find

    // The error stream: one per process, open on the standard error stream.
    KyrVltTextStream& serr = KyrVltEnv::serr();
    EXPECT_EQ(&serr, &KyrVltEnv::serr());
    EXPECT_TRUE(serr.IsOpened());
    EXPECT_TRUE(env.State() & KyrVltEnv::kStdErrOpened);

    KyrTestSetStdErr(previous);
    std::fclose(err);
    KyrVltEnv::_SetCatalogDropper(nullptr);
    KyrTestRegisterFunction("KyrOmdBackend", "Initialize", nullptr);
}
