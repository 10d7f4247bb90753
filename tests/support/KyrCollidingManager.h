// A manager of 32-bit integers whose hash the test chooses, to force
// collisions, chains and bucket growth in hash containers. Order and equality
// are those of the values, so equal items always hash alike.
#pragma once

#include "KyrVltManagers.h"

#include <atomic>
#include <cstdint>
#include <cstring>

namespace kyrtest {

class CollidingManager : public KyrVltBasicTypeManager
{
public:
    typedef unsigned int (*HashFunction)(int32_t value);

    // Without a function every item hashes to the same value.
    explicit CollidingManager(HashFunction hash = nullptr, unsigned int constant = 7)
        : KyrVltBasicTypeManager(sizeof(int32_t)), m_hash(hash), m_constant(constant)
    {
    }

    unsigned int Hash(const void* item) const override
    {
        ++m_hashCalls;
        const int32_t v = Load(item);
        return m_hash != nullptr ? m_hash(v) : m_constant;
    }
    int Compare(const void* a, const void* b) const override
    {
        ++m_compareCalls;
        const int32_t x = Load(a), y = Load(b);
        return (x > y) - (x < y);
    }

    void SetHash(HashFunction hash, unsigned int constant = 7)
    {
        m_hash = hash;
        m_constant = constant;
    }
    int64_t hashCalls() const { return m_hashCalls.load(); }
    int64_t compareCalls() const { return m_compareCalls.load(); }

private:
    static int32_t Load(const void* item)
    {
        int32_t v;
        std::memcpy(&v, item, sizeof v);
        return v;
    }

    HashFunction m_hash;
    unsigned int m_constant;
    mutable std::atomic<int64_t> m_hashCalls{0};
    mutable std::atomic<int64_t> m_compareCalls{0};
};

// One process-wide instance for typed templates (never destroyed); tests set
// its hash before use.
inline CollidingManager& colliding_manager()
{
    static CollidingManager* manager = new CollidingManager;
    return *manager;
}
inline const KyrVltCollecManager& CollidingManagerLocator()
{
    return colliding_manager();
}

} // namespace kyrtest
