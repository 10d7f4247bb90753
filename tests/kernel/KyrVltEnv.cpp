// Settings read from the environment, on settings objects of the test's own
// (the process-wide one is tested in KyrVltEnvFirstAccess).
#include "KyrVltEnv.h"

#include "KyrPlatformTest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Lets the tests call get_envb directly; it adds no state and changes no behaviour.
class Env : public KyrVltEnv
{
public:
    using KyrVltEnv::get_envb;
};

// The variables the tests below set. They are removed before and after each test, so neither the
// caller's environment nor an earlier test can decide a result. A variable used by a new test
// belongs here too.
const char* const kVariables[] = {"OSM_TRACE",
                                  "VLT_TRACE",
                                  "Trelwick_CALIPER",
                                  "PIX_HRN_IN",
                                  "PIX_HRN_OUT",
                                  "PIX_HRN_TMP",
                                  "HRN_LOG_NAME",
                                  "OSM_DIFF",
                                  "VLT_DIFF",
                                  "KyrInstallPath",
                                  "KyrFeatureCatalogPath",
                                  "KyrGraphicPath",
                                  "KYRTEST_FLAG",
                                  "TMPDIR",
                                  "KyrTemp",
                                  "VLTUT_HRN_IN"};

// Gives each test an environment without the listed variables and counts how often sync() drops
// the catalogs. The dropper is shared by all settings objects, so it is installed and taken out
// again around each test.
class KyrVltEnvTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (const char* name : kVariables)
            unsetenv(name);
        KyrVltEnv::_SetCatalogDropper(&CountDrop);
        // The counter is static and keeps its value from one test to the next unless it is reset
        // here.
        s_drops = 0;
    }
    void TearDown() override
    {
        KyrVltEnv::_SetCatalogDropper(nullptr);
        for (const char* name : kVariables)
            unsetenv(name);
    }
    // Static, because the dropper is a plain function that receives no fixture object.
    static void CountDrop() { ++s_drops; }
    static int s_drops;
};
int KyrVltEnvTest::s_drops = 0;

// What the code under test prints on the library's standard error stream.
class StdErrCapture
{
public:
    // Keeps the stream that was in use, so that captures can be nested as long as they end in
    // reverse order.
    StdErrCapture() : m_file(std::tmpfile()) { m_previous = KyrTestSetStdErr(m_file); }
    ~StdErrCapture()
    {
        // The previous stream goes back before the file is closed, so the library never holds a
        // closed stream.
        KyrTestSetStdErr(m_previous);
        std::fclose(m_file);
    }
    std::string Text()
    {
        // Pushes out buffered output before the file is read from its start. Reading up to the end
        // leaves the position there, so later output is appended and a second call returns the old
        // text as well.
        std::fflush(m_file);
        std::string text;
        std::rewind(m_file);
        // An int, so that EOF stays distinct from every byte value.
        for (int c; (c = std::fgetc(m_file)) != EOF;)
            text += static_cast<char>(c);
        return text;
    }

private:
    FILE* m_file;
    FILE* m_previous;
};

} // namespace

TEST_F(KyrVltEnvTest, HarnessModeFromTheInputFolder)
{
    struct Case
    {
        const char* folder; // null: unset
        // 0 is no input folder, 1 the modeler framework, 2 the cleaner framework, 3 any other
        // folder that is not empty. Mode 1 alone also makes errors filterable and turns the trace
        // on.
        unsigned mode;
    };
    // A known name counts when it stands between two backslashes anywhere in the folder. In the
    // last row the cleaner's name comes first in the text, yet the result is 1: the order of the
    // library's table decides, not the position in the folder.
    const Case cases[] = {
        {nullptr, 0},
        {"", 0},
        {"C:\\runs\\Halvorn.tst\\in", 1},
        {"C:\\runs\\Pellicot.tst\\in", 1},
        {"C:\\runs\\Tamsworth.tst\\in", 1},
        {"D:\\x\\Fenmark.tst\\", 1},
        {"D:\\x\\Ruddleby.tst\\data", 2},
        {"/runs/Fenmark.tst/in", 3},   // forward slashes are not the harness's folders
        {"Fenmark.tst", 3},            // nor a name without its backslashes
        {"D:\\x\\fenmark.tst\\in", 3}, // case-sensitive
        {"/tmp/anything", 3},
        {"\\Ruddleby.tst\\\\Fenmark.tst\\", 1}, // the first row that matches wins
    };
    for (const Case& c : cases) {
        if (c.folder)
            setenv("PIX_HRN_IN", c.folder, 1);
        else
            unsetenv("PIX_HRN_IN");
        // A new object for each row, so no bit from the row before can remain.
        Env env;
        env.sync();
        const char* label = c.folder ? c.folder : "(unset)";
        EXPECT_EQ(env.HarnessMode(), c.mode) << label;
        EXPECT_EQ(env.IsInModelerTestFramework(), c.mode == 1) << label;
        EXPECT_EQ(env.IsInCleanerTestFramework(), c.mode == 2) << label;
        EXPECT_EQ(env.IsKyrVltErrorFilterable(), c.mode == 1) << label;
        EXPECT_EQ(env.IsTrace(), c.mode == 1) << label; // no trace variable is set
        EXPECT_EQ(env.IsHarnessInUse(), c.mode != 0) << label;
        // An unset variable is held as an empty text, not as null.
        EXPECT_STREQ(env.HarnessInputFolder().asChar(), c.folder ? c.folder : "") << label;
    }
}

TEST_F(KyrVltEnvTest, HarnessInUseByOutputFolderOrLogName)
{
    Env env;
    env.sync();
    EXPECT_FALSE(env.IsHarnessInUse());
    setenv("PIX_HRN_OUT", "/out", 1);
    env.sync();
    EXPECT_TRUE(env.IsHarnessInUse());
    // An output folder puts a harness in use without giving it a mode; the mode comes from the
    // input folder alone.
    EXPECT_EQ(env.HarnessMode(), 0u);
    EXPECT_FALSE(env.IsKyrVltErrorFilterable());
    // Removed first, so that the log name is shown to be enough by itself.
    unsetenv("PIX_HRN_OUT");
    setenv("HRN_LOG_NAME", "run1", 1);
    env.sync();
    EXPECT_TRUE(env.IsHarnessInUse());
    EXPECT_STREQ(env.LogName().asChar(), "run1");
    // The temporary folder alone is not a harness.
    unsetenv("HRN_LOG_NAME");
    setenv("PIX_HRN_TMP", "/htmp", 1);
    env.sync();
    EXPECT_FALSE(env.IsHarnessInUse());
}

TEST_F(KyrVltEnvTest, HarnessBitsFollowTheHeldTexts)
{
    Env env;
    env.sync();
    // The environment is left alone here: the bits are worked out from the text the object holds,
    // and they change when on_PIX_HRN_IN_change is called.
    env.SetHarnessInputFolder(KyrVltUTF8String("x\\Fenmark.tst\\y"));
    env.on_PIX_HRN_IN_change();
    EXPECT_TRUE(env.IsInModelerTestFramework());
    EXPECT_TRUE(env.IsKyrVltErrorFilterable());
    EXPECT_TRUE(env.IsTrace());
    // Leaving the modeler harness clears the mode and the filter, not the trace.
    env.SetHarnessInputFolder(KyrVltUTF8String("x\\Ruddleby.tst\\y"));
    env.on_PIX_HRN_IN_change();
    EXPECT_TRUE(env.IsInCleanerTestFramework());
    EXPECT_FALSE(env.IsKyrVltErrorFilterable());
    EXPECT_TRUE(env.IsTrace());
    env.SetHarnessInputFolder(KyrVltUTF8String());
    env.on_PIX_HRN_IN_change();
    EXPECT_EQ(env.HarnessMode(), 0u);
    EXPECT_FALSE(env.IsHarnessInUse());
    // The next sync decides the trace from the variables again.
    env.sync();
    EXPECT_FALSE(env.IsTrace());
}

// The line is printed when a trace variable is found while the trace is already on from before.
// The order of the syncs on this one object therefore matters.
TEST_F(KyrVltEnvTest, TraceFromEitherVariableAndItsLineOnlyWhenAlreadyOn)
{
    Env env;
    setenv("VLT_TRACE", "", 1); // any value, the empty one too
    {
        StdErrCapture err;
        // The trace is still off when the variable is read, so this sync turns it on silently.
        env.sync();
        EXPECT_TRUE(env.IsTrace());
        EXPECT_EQ(err.Text(), "");
    }
    {
        StdErrCapture err;
        env.sync();
        EXPECT_EQ(err.Text(), "[I] VLT-ENV: getenv : { key=\"VLT_TRACE\", value=true }\n");
    }
    // Being set is what counts, so "0" turns the trace on too. VLT_TRACE is still set, but the
    // output names OSM_TRACE alone: the search ends at the first variable found.
    setenv("OSM_TRACE", "0", 1);
    {
        StdErrCapture err;
        env.sync();
        EXPECT_TRUE(env.IsTrace());
        EXPECT_EQ(err.Text(), "[I] VLT-ENV: getenv : { key=\"OSM_TRACE\", value=true }\n");
    }
    unsetenv("OSM_TRACE");
    unsetenv("VLT_TRACE");
    {
        // The trace is on when this sync starts, but with neither variable set there is nothing to
        // print, and the trace goes off.
        StdErrCapture err;
        env.sync();
        EXPECT_FALSE(env.IsTrace());
        EXPECT_EQ(err.Text(), "");
    }
}

TEST_F(KyrVltEnvTest, GetEnvbTracesASetVariableWhileTraceIsOn)
{
    Env env;
    env.sync();
    StdErrCapture err;
    EXPECT_EQ(env.get_envb("KYRTEST_FLAG"), 0u);
    // The result says whether the variable is set, not what it says: "no" gives 1.
    setenv("KYRTEST_FLAG", "no", 1);
    EXPECT_EQ(env.get_envb("KYRTEST_FLAG"), 1u);
    EXPECT_EQ(err.Text(), "");
    setenv("PIX_HRN_IN", "\\Halvorn.tst\\", 1); // the modeler harness turns the trace on
    env.sync();
    EXPECT_EQ(env.get_envb("KYRTEST_FLAG"), 1u);
    unsetenv("KYRTEST_FLAG");
    EXPECT_EQ(env.get_envb("KYRTEST_FLAG"), 0u);
    EXPECT_EQ(env.get_envb(nullptr), 0u);
    // The capture spans the whole test, so this one line is the output of all the calls: nothing
    // while the trace was off, nothing from sync(), and nothing for an unset variable or a null
    // name.
    EXPECT_EQ(err.Text(), "[I] VLT-ENV: getenv : { key=\"KYRTEST_FLAG\", value=true }\n");
    EXPECT_EQ(KyrVltEnv::GetEnv(nullptr), nullptr);
    EXPECT_STREQ(KyrVltEnv::GetEnv("PIX_HRN_IN"), "\\Halvorn.tst\\");
}

// OSM_DIFF is taken before VLT_DIFF, and the built-in command comes last. An empty text is passed
// over like an unset variable: "" with "vdiff -u" gives "vdiff -u".
TEST_F(KyrVltEnvTest, DiffCommandFallsBackOnEmptyTexts)
{
    struct Case
    {
        const char* osmDiff; // null: unset
        const char* vltDiff;
        const char* expected;
    };
    const Case cases[] = {
        {nullptr, nullptr, "sh osm_diff.sh"}, {"", nullptr, "sh osm_diff.sh"}, {"", "", "sh osm_diff.sh"},
        {"", "vdiff -u", "vdiff -u"},         {"odiff", "vdiff", "odiff"},     {nullptr, "vdiff", "vdiff"},
    };
    for (const Case& c : cases) {
        // The conditional is used for its effect: a null column removes the variable, so nothing
        // is left from the row before.
        c.osmDiff ? setenv("OSM_DIFF", c.osmDiff, 1) : unsetenv("OSM_DIFF");
        c.vltDiff ? setenv("VLT_DIFF", c.vltDiff, 1) : unsetenv("VLT_DIFF");
        Env env;
        env.sync();
        EXPECT_STREQ(env.DiffCommand().asChar(), c.expected);
    }
}

TEST_F(KyrVltEnvTest, CaliperModuleIsASubstringOfTheModuleList)
{
    struct Case
    {
        const char* value;
        bool expected;
    };
    // The value is looked for inside the list, not the list's names inside the value. So "grindal"
    // matches as part of a name, "Model|hosken" matches across a separator, and "" matches because
    // an empty text is part of any text. Unset is different from empty and gives false.
    const Case cases[] = {
        {nullptr, false},       {"", true},
        {"plovet", true},       {"grindalrt", true},
        {"Model|hosken", true}, {"grindal", true},
        {"Plovet", false},      {"other", false},
        {"|grindalrt|", false}, {"hoskenModel|", true},
    };
    // One object serves all rows, so a sync must also clear the result of the one before, as from
    // "grindal" to "Plovet".
    Env env;
    for (const Case& c : cases) {
        c.value ? setenv("Trelwick_CALIPER", c.value, 1) : unsetenv("Trelwick_CALIPER");
        env.sync();
        EXPECT_EQ(env.IsCaliperModule(), c.expected) << (c.value ? c.value : "(unset)");
    }
}

TEST_F(KyrVltEnvTest, TextsAndTemporaryFolder)
{
    setenv("KyrFeatureCatalogPath", "/a;/b", 1);
    setenv("KyrGraphicPath", "/g", 1);
    setenv("KyrInstallPath", "/i", 1);
    setenv("PIX_HRN_OUT", "/out", 1);
    setenv("TMPDIR", "/platform-tmp", 1);
    Env env;
    env.sync();
    EXPECT_STREQ(env.FeatureCatalogPath().asChar(), "/a;/b");
    EXPECT_STREQ(env.GraphicPath().asChar(), "/g");
    EXPECT_STREQ(env.InstallPath().asChar(), "/i");
    EXPECT_STREQ(env.HarnessOutputFolder().asChar(), "/out");
    // The harness folder stays empty; the fallback to the platform's folder happens in
    // TempFolder() and does not fill it.
    EXPECT_STREQ(env.HarnessTempFolder().asChar(), "");
    EXPECT_STREQ(env.TempFolder().asChar(), "/platform-tmp");
    setenv("PIX_HRN_TMP", "/htmp", 1);
    env.sync();
    EXPECT_STREQ(env.TempFolder().asChar(), "/htmp");
    // Set but empty is treated as no harness folder, so the platform's folder is used again.
    setenv("PIX_HRN_TMP", "", 1);
    env.sync();
    EXPECT_STREQ(env.TempFolder().asChar(), "/platform-tmp");
    // A variable gone since the last sync leaves an empty text.
    unsetenv("KyrGraphicPath");
    env.sync();
    EXPECT_STREQ(env.GraphicPath().asChar(), "");
}

// The first sync finds the state at 0, drops nothing and marks the object synchronised. That mark
// makes each later sync call the dropper once.
TEST_F(KyrVltEnvTest, CatalogsDroppedFromTheSecondSyncOn)
{
    Env env;
    EXPECT_EQ(env.State(), 0u);
    env.sync();
    EXPECT_EQ(s_drops, 0);
    EXPECT_EQ(env.State(), KyrVltEnv::kSynchronised);
    env.sync();
    EXPECT_EQ(s_drops, 1);
    env.sync();
    EXPECT_EQ(s_drops, 2);
}

TEST_F(KyrVltEnvTest, CopiesCarryEveryField)
{
    setenv("PIX_HRN_IN", "\\Fenmark.tst\\", 1);
    setenv("Trelwick_CALIPER", "plovet", 1);
    setenv("KyrInstallPath", "/i", 1);
    Env env;
    env.sync();
    // Copied after the sync, so that flags, state and texts all hold something other than their
    // initial values.
    Env copy(env);
    EXPECT_EQ(copy.Flags(), env.Flags());
    EXPECT_EQ(copy.State(), env.State());
    EXPECT_TRUE(copy.IsKyrVltErrorFilterable());
    EXPECT_STREQ(copy.InstallPath().asChar(), "/i");
    EXPECT_STREQ(copy.HarnessInputFolder().asChar(), "\\Fenmark.tst\\");

    Env other;
    // Shows that the equal flags below come from the assignment and were not there before.
    EXPECT_EQ(other.Flags(), 0u);
    other = env;
    EXPECT_EQ(other.Flags(), env.Flags());
    EXPECT_TRUE(other.IsKyrVltErrorFilterable());
    EXPECT_STREQ(other.DiffCommand().asChar(), "sh osm_diff.sh");
    other.sync(); // the copied state says synchronised already
    // The single drop comes from other.sync(), though it is that object's first sync; env.sync()
    // above was a first sync on a fresh state and dropped nothing.
    EXPECT_EQ(s_drops, 1);
}

// These are static functions that need no settings object and no sync: a changed variable shows in
// the next call. KyrTemp goes before the platform's temporary folder.
TEST_F(KyrVltEnvTest, FoldersReadAtEachCall)
{
    setenv("TMPDIR", "/platform-tmp", 1);
    unsetenv("KyrTemp");
    EXPECT_STREQ(KyrVltEnv::GetDumpFolder().asChar(), "/platform-tmp");
    setenv("KyrTemp", "/dumps", 1);
    EXPECT_STREQ(KyrVltEnv::GetDumpFolder().asChar(), "/dumps");
    unsetenv("KyrTemp");

    unsetenv("VLTUT_HRN_IN");
    EXPECT_STREQ(KyrVltEnv::GetErrorLogHarnessInput().asChar(), "");
    setenv("VLTUT_HRN_IN", "\\ut\\", 1);
    EXPECT_STREQ(KyrVltEnv::GetErrorLogHarnessInput().asChar(), "\\ut\\");
    // An empty PIX_HRN_IN does not hide VLTUT_HRN_IN; once it has a text, as below, it wins
    // although both are set.
    setenv("PIX_HRN_IN", "", 1);
    EXPECT_STREQ(KyrVltEnv::GetErrorLogHarnessInput().asChar(), "\\ut\\");
    setenv("PIX_HRN_IN", "\\pix\\", 1);
    EXPECT_STREQ(KyrVltEnv::GetErrorLogHarnessInput().asChar(), "\\pix\\");
    unsetenv("VLTUT_HRN_IN");
}
