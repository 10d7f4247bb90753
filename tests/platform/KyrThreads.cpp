// Platform threads and thread identifiers.
#include "KyrThreads.h"
#include "KyrTestSupport.h"

#include <atomic>
#include <gtest/gtest.h>

namespace {

// Runs on the started thread and stores that thread's id where the test can read it. The 41 is the
// exit code that Join() hands out.
int Work(void* data)
{
    auto* seen = static_cast<std::atomic<KyrThreadId>*>(data);
    seen->store(KyrThreads::GetCurrentThreadId());
    return 41;
}

TEST(KyrThreads, RunAndJoin)
{
    std::atomic<KyrThreadId> seen{0};
    KyrThreads thread(&seen, "worker");
    EXPECT_STREQ(thread.GetName(), "worker");
    EXPECT_EQ(thread.GetData(), &seen);
    // This failure does not use up the one permitted start: after SetFunction() the same object
    // runs.
    EXPECT_EQ(thread.Run(0), E_FAIL); // no function yet
    EXPECT_EQ(thread.Join(), E_FAIL);
    thread.SetFunction(&Work);
    ASSERT_EQ(thread.Run(0), S_OK);
    EXPECT_EQ(thread.Run(0), E_FAIL); // once only
    int code = 0;
    EXPECT_EQ(thread.Join(&code), S_OK);
    EXPECT_EQ(code, 41);
    EXPECT_EQ(thread.Join(&code), E_FAIL);
    EXPECT_NE(seen.load(), 0u);
    EXPECT_EQ(thread.GetThreadId(), seen.load());
    // CompareThreadId returns 1 for equal ids and 0 for different ones, unlike strcmp().
    EXPECT_EQ(KyrThreads::CompareThreadId(seen.load(), KyrThreads::GetCurrentThreadId()), 0);
}

// The end of the inner block must wait for Work(), or seen could still be 0. seen is declared
// outside the block because the thread writes to it until then.
TEST(KyrThreads, DestructorJoinsRunningThread)
{
    std::atomic<KyrThreadId> seen{0};
    {
        KyrThreads thread(&seen);
        thread.SetFunction(&Work);
        ASSERT_EQ(thread.Run(), S_OK);
    }
    EXPECT_NE(seen.load(), 0u);
}

TEST(KyrThreads, MainThreadAndOverride)
{
    KyrThreads* main = KyrThreads::GetMainThread();
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(KyrThreads::CompareThreadId(main->GetThreadId(), KyrThreads::GetCurrentThreadId()), 1);

    // The override returns the id in force before, which is kept so that later tests see the true
    // main thread again. An override of 0 means there is no main thread, and GetMainThread() then
    // gives null.
    KyrThreadId previous = KyrTestSetMainThreadId(12345);
    EXPECT_EQ(KyrThreads::GetMainThread()->GetThreadId(), 12345u);
    EXPECT_EQ(KyrThreads::CompareThreadId(KyrThreads::GetMainThread()->GetThreadId(),
                                          KyrThreads::GetCurrentThreadId()),
              0);
    KyrTestSetMainThreadId(0);
    EXPECT_EQ(KyrThreads::GetMainThread(), nullptr);
    KyrTestSetMainThreadId(previous);
    EXPECT_EQ(KyrThreads::GetMainThread()->GetThreadId(), KyrThreads::GetCurrentThreadId());
}

TEST(KyrThreads, InjectedStartFailures)
{
    std::atomic<KyrThreadId> seen{0};
    // The next two starts fail, whichever objects make them: a and b fail and c runs.
    EXPECT_EQ(KyrTestFailThreadStarts(2), 0);
    KyrThreads a(&seen), b(&seen), c(&seen);
    a.SetFunction(&Work);
    b.SetFunction(&Work);
    c.SetFunction(&Work);
    EXPECT_EQ(a.Run(), E_FAIL);
    EXPECT_EQ(b.Run(), E_FAIL);
    EXPECT_EQ(c.Run(), S_OK);
    EXPECT_EQ(c.Join(), S_OK);
    // A thread whose start failed has nothing to join.
    EXPECT_EQ(a.Join(), E_FAIL);
    // The 0 returned shows that both failures were used up and none is left for another test.
    EXPECT_EQ(KyrTestFailThreadStarts(0), 0);
}

} // namespace
