// Live-block counters of the memory manager's pools, for leak checks: a
// PoolBaseline taken at the start of a test expects every pool back at the
// same count when it goes out of scope.
#pragma once

#include "KyrSysPool.h"
#include "KyrVltMemoryManager.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace kyrtest {

struct PoolCounts
{
    int64_t document = 0;
    int64_t modification = 0;
    int64_t transitory = 0;

    static PoolCounts Take()
    {
        // Make sure the pools exist before they are looked up.
        KyrVltMemoryManager::Free(KyrVltMemoryManager::Document,
                                  KyrVltMemoryManager::Alloc(KyrVltMemoryManager::Document, 1));
        PoolCounts c;
        c.document = KyrSysPoolLiveBlocks(KyrSysFindPool("KyrVltDocument"));
        c.modification = KyrSysPoolLiveBlocks(KyrSysFindPool("KyrVltModification"));
        c.transitory = KyrSysPoolLiveBlocks(KyrSysFindPool("KyrVltTransitory"));
        return c;
    }
};

class PoolBaseline
{
public:
    PoolBaseline() : m_start(PoolCounts::Take()) {}
    ~PoolBaseline() { Expect(); }
    PoolBaseline(const PoolBaseline&) = delete;
    PoolBaseline& operator=(const PoolBaseline&) = delete;

    // Blocks taken since the baseline, per pool.
    int64_t DocumentDelta() const { return PoolCounts::Take().document - m_start.document; }
    int64_t ModificationDelta() const { return PoolCounts::Take().modification - m_start.modification; }
    int64_t TransitoryDelta() const { return PoolCounts::Take().transitory - m_start.transitory; }

    void Expect() const
    {
        const PoolCounts now = PoolCounts::Take();
        EXPECT_EQ(now.document, m_start.document) << "KyrVltDocument blocks leaked or freed twice";
        EXPECT_EQ(now.modification, m_start.modification)
            << "KyrVltModification blocks leaked or freed twice";
        EXPECT_EQ(now.transitory, m_start.transitory) << "KyrVltTransitory blocks leaked or freed twice";
    }

private:
    PoolCounts m_start;
};

} // namespace kyrtest
