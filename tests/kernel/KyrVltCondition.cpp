// Contract conditions and condition handlers, inside and outside a harness
// whose errors are filterable.
#include "KyrVltLogerr.h"

#include "KyrPlatformTest.h"
#include "KyrTestSupport.h"
#include "KyrVltEnv.h"
#include "KyrVltErrorLogShared.h"
#include "KyrVltKeyString.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Compared whole with the reported message, and with the text behind "[F] VLT-H: " on the error
// stream, so it must match the library's wording to the letter.
const char kNotReached[] = "??? failed : a KyrVltCondition has not been reached, check your hrn";
// The report about an unreached filter carries this path as its file, not the "src.cpp" that the
// tests pass to KyrVltError.
const char kConditionSource[] = "KyrVltKernel.m/src/KyrVltCondition";

// Inside: the harness input folder names a test of the modeler framework,
// which makes conditions filterable (and turns tracing on). Outside, tracing
// stays on so that the warnings reach the standard error stream.
void SetFilterable(bool on)
{
    // This changes the held text of the process-wide settings, not the environment. The harness
    // bits follow it once on_PIX_HRN_IN_change has run, so the two calls belong together in this
    // order.
    vlt_env_modify().SetHarnessInputFolder(KyrVltUTF8String(on ? "C:\\hrn\\Fenmark.tst\\case1" : ""));
    vlt_env_modify().on_PIX_HRN_IN_change();
    if (!on) {
        // The variable must be gone before sync() reads the environment again, or a folder left in
        // it would bring a harness mode back.
        unsetenv("PIX_HRN_IN");
        setenv("VLT_TRACE", "1", 1);
        vlt_env_modify().sync();
    }
}

// The settings outlive a test, so both ends put them back outside the harness. A test that needs
// filterable conditions calls SetFilterable(true) itself.
class Condition : public ::testing::Test
{
protected:
    void SetUp() override { SetFilterable(false); }
    void TearDown() override { SetFilterable(false); }
};

// Keeps the texts in order, so that one comparison checks the number of reports, their order and
// their wording.
std::vector<std::string> Messages(const std::vector<kyrtest::Report>& reports)
{
    std::vector<std::string> out;
    for (const kyrtest::Report& r : reports)
        out.push_back(r.message);
    return out;
}

} // namespace

TEST_F(Condition, KindsOfLabelsOutsideAHarness)
{
    struct Case
    {
        const char* label;
        const char* expected;
    };
    const Case cases[] = {
        {"<VLT-A", "src.cpp(7) : [W] VLT-A: Postcondition failed : msg\n"},
        {"=VLT-B", "src.cpp(7) : [W] VLT-B: Invariant failed : msg\n"},
        {">VLT-C", "src.cpp(7) : [W] VLT-C: Precondition failed : msg\n"},
        {"VLT-D", "src.cpp(7) : [W] VLT-D: ??? failed : msg\n"},
        {"", "src.cpp(7) : [W] : ??? failed : msg\n"},
    };
    kyrtest::RecordingHandlers handlers;
    for (const Case& c : cases) {
        // A new capture for each row, as text() is compared with the line of that row alone.
        kyrtest::StderrCapture err;
        EXPECT_EQ(KyrVltError("src.cpp", 7, c.label, "msg"), 0);
        EXPECT_EQ(err.text(), c.expected);
    }
    EXPECT_TRUE(handlers.fatal().empty());
    // A null label, unlike the empty one above, breaks an assertion and does reach the fatal
    // handler.
    KyrVltError("src.cpp", 7, nullptr, "msg");
    EXPECT_EQ(Messages(handlers.fatal()), std::vector<std::string>{"AssertionFailed:label"});
}

TEST_F(Condition, InAHarnessByHandler)
{
    enum Handler { kNone, kAbort, kContinue, kOtherLabel };
    struct Case
    {
        Handler handler;
        bool fatal;
    };
    // kOtherLabel holds a filter for VLT-X while VLT-B is raised, so the condition stays fatal as
    // if there were no handler.
    const Case cases[] = {{kNone, true}, {kAbort, true}, {kContinue, false}, {kOtherLabel, true}};
    kyrtest::RecordingHandlers handlers;
    SetFilterable(true);
    for (const Case& c : cases) {
        handlers.clear();
        {
            // Declared before the handler and therefore destroyed after it, so what the handler's
            // destructor prints is still captured.
            kyrtest::StderrCapture err;
            KyrVltConditionHandler handler;
            // Filters take the label without its kind mark: "VLT-B" matches a condition raised as
            // "=VLT-B".
            if (c.handler == kAbort) handler.AddFilter("VLT-B", KyrVltConditionAbort, 1);
            if (c.handler == kContinue) handler.AddFilter("VLT-B", KyrVltConditionContinue, 1);
            if (c.handler == kOtherLabel) handler.AddFilter("VLT-X", KyrVltConditionContinue, -1);
            // Construction alone does not make a handler the active one; adding a filter does.
            if (c.handler == kNone) {
                EXPECT_EQ(KyrVltConditionHandler::Active(), nullptr);
            }
            EXPECT_EQ(KyrVltError("src.cpp", 7, "=VLT-B", "msg"), 0);
            // The handler's choice changes just the severity letter. The text is read while the
            // handler still lives, so a report from its destructor cannot be part of it.
            EXPECT_EQ(err.text(), std::string("src.cpp(7) : [") + (c.fatal ? 'F' : 'W') +
                                      "] VLT-B: Invariant failed : msg\n")
                << c.handler;
            if (c.fatal) {
                // ASSERT rather than EXPECT, because the next lines index the first report.
                ASSERT_FALSE(handlers.fatal().empty()) << c.handler;
                EXPECT_EQ(handlers.fatal()[0].message, "Invariant failed : msg");
                EXPECT_EQ(handlers.fatal()[0].file, "src.cpp");
                EXPECT_EQ(handlers.fatal()[0].line, 7);
            }
            // Drops the report of the condition itself, so that what is found after the block
            // comes from the handler's destructor.
            handlers.clear();
        }
        // Abort and Continue were hit once as expected; the other label never.
        if (c.handler == kOtherLabel)
            EXPECT_EQ(Messages(handlers.fatal()), std::vector<std::string>{kNotReached});
        else
            EXPECT_TRUE(handlers.fatal().empty()) << c.handler;
        EXPECT_EQ(KyrVltConditionHandler::Active(), nullptr);
    }
}

TEST_F(Condition, HitCounts)
{
    struct Case
    {
        // A positive count is the exact number of hits expected: 2 with one hit is reported. A
        // negative count accepts any number of hits from one up, whatever its size: -7 with three
        // hits passes, -1 with none is reported.
        int count;
        int hits;
        bool reported;
    };
    const Case cases[] = {{2, 1, true},   {2, 2, false},  {-1, 0, true},
                          {-1, 1, false}, {-7, 3, false}, {1, 0, true}};
    kyrtest::RecordingHandlers handlers;
    SetFilterable(true);
    for (const Case& c : cases) {
        handlers.clear();
        // Lives outside the inner block, since the report is written when the handler is destroyed
        // and is read after that.
        kyrtest::StderrCapture err;
        {
            KyrVltConditionHandler handler("VLT-H", KyrVltConditionContinue, c.count);
            for (int i = 0; i < c.hits; ++i)
                EXPECT_EQ(KyrVltError("src.cpp", 9, ">VLT-H", "expected"), 0);
            // Every positive count used up empties the list: no handler is left.
            EXPECT_EQ(KyrVltConditionHandler::Active() == nullptr, c.count > 0 && c.hits == c.count);
        }
        if (c.reported) {
            ASSERT_EQ(handlers.fatal().size(), 1u) << c.count << "/" << c.hits;
            EXPECT_EQ(handlers.fatal()[0].message, kNotReached);
            EXPECT_EQ(handlers.fatal()[0].file, kConditionSource);
            EXPECT_NE(err.text().find("[F] VLT-H: " + std::string(kNotReached) + "\n"), std::string::npos);
        } else {
            EXPECT_TRUE(handlers.fatal().empty()) << c.count << "/" << c.hits;
        }
        EXPECT_EQ(KyrVltConditionHandler::Active(), nullptr);
    }
}

TEST_F(Condition, OneMoreHitThanExpectedIsFatal)
{
    kyrtest::RecordingHandlers handlers;
    SetFilterable(true);
    kyrtest::StderrCapture err;
    KyrVltConditionHandler handler("VLT-H", KyrVltConditionContinue, 1);
    // Keeps the handler active once the single hit of VLT-H is used up, so the second hit meets an
    // active handler that no longer has a filter for its label.
    handler.AddFilter("VLT-K", KyrVltConditionContinue, -1);
    KyrVltError("src.cpp", 9, ">VLT-H", "once");
    EXPECT_TRUE(handlers.fatal().empty());
    KyrVltError("src.cpp", 9, ">VLT-H", "twice");
    EXPECT_EQ(Messages(handlers.fatal()), std::vector<std::string>{"Precondition failed : twice"});
    handlers.clear();
    // Satisfies the filter on VLT-K, which would otherwise be reported as not reached when the
    // handler is destroyed.
    KyrVltError("src.cpp", 9, ">VLT-K", "any");
}

TEST_F(Condition, BrokenRulesOfHandlers)
{
    kyrtest::RecordingHandlers handlers;
    {
        // Outside a filterable harness.
        KyrVltConditionHandler handler;
        // The constructor itself checks the settings: no filter has been added at this point.
        EXPECT_EQ(Messages(handlers.fatal()),
                  std::vector<std::string>{"AssertionFailed:vlt_env().IsKyrVltErrorFilterable()"});
    }
    SetFilterable(true);
    handlers.clear();
    {
        // Active without a filter: the destructor reports it, and still leaves
        // no destroyed handler active.
        KyrVltConditionHandler handler;
        // A count of 0 makes the handler active but leaves it nothing to wait for, which is the
        // state the destructor asserts against.
        handler.AddFilter("VLT-H", KyrVltConditionContinue, 0);
        EXPECT_EQ(KyrVltConditionHandler::Active(), &handler);
    }
    EXPECT_EQ(Messages(handlers.fatal()),
              std::vector<std::string>{"AssertionFailed:!s_KyrVltConditionHandler"});
    EXPECT_EQ(KyrVltConditionHandler::Active(), nullptr);
    handlers.clear();
    {
        KyrVltConditionHandler first("VLT-H", KyrVltConditionContinue, -1);
        // Constructing a second handler is allowed; the assertion comes when it is given a filter
        // while the first one is active.
        KyrVltConditionHandler second;
        second.AddFilter("VLT-K", KyrVltConditionContinue, -1);
        EXPECT_EQ(Messages(handlers.fatal()),
                  std::vector<std::string>{"AssertionFailed:!s_KyrVltConditionHandler || "
                                           "s_KyrVltConditionHandler == this"});
        handlers.clear();
        // Both handlers are called directly with their own labels, so these hits do not depend on
        // which of them is active.
        second.HandleError("VLT-K", "");
        first.HandleError("VLT-H", "");
    }
    EXPECT_EQ(KyrVltConditionHandler::Active(), nullptr);
    handlers.clear();
    {
        // The cast passes a behaviour by number to reach the branch that asserts 0. HandleError
        // still returns 0 after the assertion.
        KyrVltConditionHandler handler("VLT-H", static_cast<KyrVltConditionHandlerBehaviour>(1), 1);
        EXPECT_EQ(handler.HandleError("VLT-H", "text"), 0);
        EXPECT_EQ(Messages(handlers.fatal()), std::vector<std::string>{"AssertionFailed:0"});
    }
}

TEST_F(Condition, AFilterMakesErrorLogRecordsVerbose)
{
    SetFilterable(true);
    // VLT-ANY has no filter of its own: the verbose option depends on a filter being present, not
    // on the label asked for.
    EXPECT_EQ(KyrVltGetErrorLogOptions(KyrVltKeyString("VLT-ANY")) & kVltLogOptionVerbose, 0u);
    KyrVltConditionHandler handler("VLT-H", KyrVltConditionContinue, -1);
    EXPECT_NE(KyrVltGetErrorLogOptions(KyrVltKeyString("VLT-ANY")) & kVltLogOptionVerbose, 0u);
    // Gives the filter its one required hit. No recording handlers are installed here, so a report
    // from the destructor would not be caught by the test.
    handler.HandleError("VLT-H", "");
}
