// The memory manager and the pools behind it: strategies, limits, reports,
// live-block counts and use from several threads.
#include "KyrVltMemoryManager.h"
#include "KyrPoolCounters.h"
#include "KyrSysPool.h"
#include "KyrTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using kyrtest::PoolBaseline;
using kyrtest::RecordingHandlers;
using MM = KyrVltMemoryManager;

TEST(MemoryManager, PoolStrategiesCountTheirBlocks)
{
    // Deltas are read against this object, so it has to exist before the first allocation of the
    // test.
    PoolBaseline pools;
    const MM::Strategy strategies[] = {MM::Document, MM::Modification, MM::Transitory};
    for (MM::Strategy s : strategies) {
        std::vector<void*> blocks;
        // The sizes sit around the 16-byte alignment checked below and end at 2048, the largest
        // request the pools are shown to take: 2049 is refused in a later test. Size 0 must still
        // give a real block that is counted and freed like the others.
        for (size_t size :
             {size_t{0}, size_t{1}, size_t{16}, size_t{17}, size_t{64}, size_t{1000}, size_t{2048}}) {
            void* block = MM::Alloc(s, size);
            ASSERT_NE(block, nullptr) << s << " " << size;
            EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
            std::memset(block, 0x5A, size);
            blocks.push_back(block);
        }
        // Seven sizes give 7 for the strategy in use and 0 for the other two. The zeros also prove
        // the previous round's frees: in the Modification round, the Document count must already
        // be back to 0.
        EXPECT_EQ(pools.DocumentDelta(), s == MM::Document ? 7 : 0);
        EXPECT_EQ(pools.ModificationDelta(), s == MM::Modification ? 7 : 0);
        EXPECT_EQ(pools.TransitoryDelta(), s == MM::Transitory ? 7 : 0);
        for (void* block : blocks)
            MM::Free(s, block);
    }
    // Freeing null must be accepted without a crash.
    MM::Free(MM::Document, nullptr);
}

TEST(MemoryManager, BlocksAreDistinctAndReused)
{
    PoolBaseline pools;
    std::vector<unsigned char*> blocks;
    // Staying below 256 blocks gives each one its own fill byte.
    for (int i = 0; i < 200; ++i) {
        unsigned char* b = static_cast<unsigned char*>(MM::Alloc(MM::Document, 48));
        ASSERT_NE(b, nullptr);
        std::memset(b, i, 48);
        blocks.push_back(b);
    }
    // The check waits until all blocks are written, so a later block lying over the end of an
    // earlier one would show in its last byte, index 47.
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(blocks[i][47], static_cast<unsigned char>(i)) << "block " << i << " overlaps";
    for (unsigned char* b : blocks)
        MM::Free(MM::Document, b);
}

TEST(MemoryManager, PoolsRefuseLargeBlocksTheHeapDoesNot)
{
    PoolBaseline pools;
    // With this object alive, a fatal report is recorded and the refused call returns null;
    // without it the process can end, as the death test for an unknown strategy shows.
    RecordingHandlers handlers;
    EXPECT_EQ(MM::Alloc(MM::Document, 4096), nullptr);
    ASSERT_EQ(handlers.fatal().size(), 1u);
    EXPECT_NE(handlers.fatal()[0].message.find("Cannot allocate 4096 bytes"), std::string::npos);
    EXPECT_EQ(handlers.fatal()[0].file, "KyrVltKernel.m/src/KyrVltMemoryManager");
    EXPECT_EQ(handlers.fatal()[0].line, 76);
    // One byte past the size that the first test allocates successfully.
    EXPECT_EQ(MM::Alloc(MM::Transitory, 2049), nullptr);
    EXPECT_EQ(handlers.fatal().size(), 2u);

    void* big = MM::Alloc(MM::Heap, 4096);
    ASSERT_NE(big, nullptr);
    std::memset(big, 1, 4096);
    MM::Free(MM::Heap, big);
    // The list accumulates: two pool refusals so far, and the heap request has added none.
    EXPECT_EQ(handlers.fatal().size(), 2u);
}

TEST(MemoryManager, OutOfMemoryReports)
{
    RecordingHandlers handlers;
    EXPECT_EQ(MM::OutOfMemory(), E_OUTOFMEMORY);
    ASSERT_EQ(handlers.fatal().size(), 1u);
    EXPECT_NE(handlers.fatal()[0].message.find("Cannot allocate memory"), std::string::npos);
    EXPECT_EQ(handlers.fatal()[0].line, 100);
}

TEST(MemoryManager, UnknownStrategyIsABrokenInvariant)
{
    // This must run before the handlers below exist, since with them the same call returns null
    // instead of dying. The death test runs the call in a child process, so the test itself goes
    // on.
    EXPECT_DEATH(MM::Alloc(static_cast<MM::Strategy>(7), 8), "AssertionFailed:strategy <= Transitory");
    RecordingHandlers handlers;
    EXPECT_EQ(MM::Alloc(static_cast<MM::Strategy>(7), 8), nullptr);
    EXPECT_EQ(handlers.fatal().size(), 1u);
}

TEST(Pool, WrongPoolAndSecondReleaseAreReportedAndHarmless)
{
    PoolBaseline pools;
    KyrSysPool* document = KyrSysFindPool("KyrVltDocument");
    KyrSysPool* modification = KyrSysFindPool("KyrVltModification");
    ASSERT_NE(document, nullptr);
    ASSERT_NE(modification, nullptr);
    void* block = KyrSpecializedNew(40, document, nullptr, 0, 0x400000);
    ASSERT_NE(block, nullptr);
    {
        // The inner scope ends this recording before the proper release, and the next recorder
        // starts again from an empty list.
        RecordingHandlers handlers;
        KyrSpecializedDelete(block, modification, 0x400000);
        ASSERT_EQ(handlers.fatal().size(), 1u);
        EXPECT_NE(handlers.fatal()[0].message.find("does not belong"), std::string::npos);
        // The refused release leaves the block live in its own pool, so the count stays 1 and the
        // correct release below is still due.
        EXPECT_EQ(pools.DocumentDelta(), 1);
    }
    KyrSpecializedDelete(block, document, 0x400000);
    EXPECT_EQ(pools.DocumentDelta(), 0);
#if !defined(__SANITIZE_ADDRESS__)
    // (Under the address sanitizer each block goes back to the heap, which reports this itself.)
    {
        RecordingHandlers handlers;
        KyrSpecializedDelete(block, document, 0x400000);
        ASSERT_EQ(handlers.fatal().size(), 1u);
        EXPECT_NE(handlers.fatal()[0].message.find("twice"), std::string::npos);
        // A second release must not count down again, which would give -1.
        EXPECT_EQ(pools.DocumentDelta(), 0);
    }
#endif
    EXPECT_STREQ(KyrSysPoolName(document), "KyrVltDocument");
    EXPECT_EQ(KyrSysFindPool("no such pool"), nullptr);
}

TEST(Pool, LargeBlocksOfAPoolAreCountedToo)
{
    // A new pool starts with no live blocks, so absolute counts can be tested here instead of
    // deltas.
    KyrSysPool* pool = KyrSysCreatePool(0, 0, "KyrTestLargeBlocks");
    void* big = KyrSpecializedNew(100000, pool, nullptr, 0, 0);
    ASSERT_NE(big, nullptr);
    std::memset(big, 7, 100000);
    EXPECT_EQ(KyrSysPoolLiveBlocks(pool), 1);
    KyrSpecializedDelete(big, pool, 0);
    EXPECT_EQ(KyrSysPoolLiveBlocks(pool), 0);
}

// A thread frees far more blocks of one size than its own lists keep, so
// they go back to the pool in batches; another thread then takes them all
// and more: every block it gets is distinct and its own, and the counts come
// back to where they were.
TEST(MemoryManager, BlocksGivenBackInBatchesServeAnotherThread)
{
    PoolBaseline pools;
    constexpr int kBlocks = 3000;
    for (size_t size : {size_t{16}, size_t{40}, size_t{500}}) {
        SCOPED_TRACE(size);
        // Joined at once, so all 3000 blocks are freed and the thread has ended before the next
        // one starts. The two never overlap, which is why the vector below needs no lock.
        std::thread([size] {
            std::vector<void*> blocks;
            for (int i = 0; i < kBlocks; ++i)
                blocks.push_back(MM::Alloc(MM::Document, size));
            for (void* b : blocks)
                MM::Free(MM::Document, b);
        }).join();
        std::vector<unsigned char*> taken;
        std::thread([&taken, size] {
            for (int i = 0; i < kBlocks + 100; ++i) {
                unsigned char* b = static_cast<unsigned char*>(MM::Alloc(MM::Document, size));
                // Stopping early leaves the vector short, and the size check after the join
                // reports it.
                if (b == nullptr) return;
                std::memset(b, i & 0xFF, size);
                taken.push_back(b);
            }
        }).join();
        ASSERT_EQ(taken.size(), size_t{kBlocks + 100});
        // Fill bytes repeat every 256 blocks, so blocks 0 and 256 hold the same value and a
        // duplicate could pass the byte check. The set catches equal addresses, the byte check
        // partial overlaps.
        std::set<unsigned char*> distinct(taken.begin(), taken.end());
        EXPECT_EQ(distinct.size(), taken.size()) << "a block was handed out twice";
        for (size_t i = 0; i < taken.size(); ++i)
            ASSERT_EQ(taken[i][size - 1], static_cast<unsigned char>(i & 0xFF))
                << "block " << i << " overlaps";
        // These frees happen on the main thread, a third one, not on the thread that allocated.
        for (unsigned char* b : taken)
            MM::Free(MM::Document, b);
    }
}

// Threads allocate, hand half of their blocks to a neighbour to free, and end:
// the counts come back to where they were, whichever thread freed a block.
TEST(MemoryManager, BlocksMayBeFreedOnAnyThread)
{
    PoolBaseline pools;
    constexpr int kThreads = 8;
    constexpr int kBlocks = 2000;
    std::vector<std::vector<void*>> handOver(kThreads);
    std::mutex handOverLock;
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<void*> mine;
            for (int i = 0; i < kBlocks; ++i) {
                // Sizes run from 8 to 307: for t = 0 and i = 9, 333 % 300 = 33 gives 41. The
                // minimum of 8 keeps the first and last byte apart.
                const size_t size = 8 + static_cast<size_t>((i * 37 + t) % 300);
                unsigned char* b = static_cast<unsigned char*>(MM::Alloc(MM::Document, size));
                if (b == nullptr) {
                    ++bad;
                    continue;
                }
                b[0] = static_cast<unsigned char>(t);
                b[size - 1] = static_cast<unsigned char>(t);
                mine.push_back(b);
            }
            for (void* b : mine)
                if (static_cast<unsigned char*>(b)[0] != t) ++bad;
            {
                std::lock_guard<std::mutex> lock(handOverLock);
                // The second half goes to the next thread's slot, wrapping round so that thread 7
                // fills slot 0.
                handOver[(t + 1) % kThreads].assign(mine.begin() + kBlocks / 2, mine.end());
            }
            // Dropping the handed-over half here keeps each block with one owner, so it is freed
            // once.
            mine.resize(kBlocks / 2);
            for (void* b : mine)
                MM::Free(MM::Document, b);
            ++ready;
            // Wait until every thread has filled its neighbour's slot. Without this a thread could
            // find its own slot still empty and end, and those 1000 blocks would never be freed.
            while (ready.load() < kThreads)
                std::this_thread::yield();
            std::vector<void*> theirs;
            {
                std::lock_guard<std::mutex> lock(handOverLock);
                // The swap keeps the lock short; the frees then run side by side on all threads.
                theirs.swap(handOver[t]);
            }
            for (void* b : theirs)
                MM::Free(MM::Document, b);
        });
    }
    // The threads hold references to the locals above, so they must end before the test returns
    // and before the error count is final.
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(bad.load(), 0);
}

} // namespace
