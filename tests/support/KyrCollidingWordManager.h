// Managers of 8-byte items whose hash the test chooses, to force collisions,
// long bucket vectors and exact table sizes in hash sets. Equality is that of
// the words (the pointer identity), so equal items always hash alike.
//
// CollidingWordManager: raw words (even integers or pointers), not owned.
// CollidingComManager: counted interface pointers, as com_manager counts them.
#pragma once

#include "KyrVltManagers.h"

#include <atomic>
#include <cstdint>
#include <cstring>

namespace kyrtest {

typedef unsigned int (*WordHashFunction)(uint64_t word);

template <class Base> class CollidingWordManagerOf : public Base
{
public:
    // Without a function every item hashes to the constant.
    explicit CollidingWordManagerOf(WordHashFunction hash = nullptr, unsigned int constant = 7)
        : m_hash(hash), m_constant(constant)
    {
    }

    unsigned int Hash(const void* item) const override
    {
        m_hashCalls.fetch_add(1, std::memory_order_relaxed);
        const WordHashFunction hash = m_hash.load(std::memory_order_relaxed);
        return hash != nullptr ? hash(Load(item)) : m_constant.load(std::memory_order_relaxed);
    }

    void SetHash(WordHashFunction hash, unsigned int constant = 7)
    {
        m_hash.store(hash);
        m_constant.store(constant);
    }
    int64_t hashCalls() const { return m_hashCalls.load(); }

    static uint64_t Load(const void* item)
    {
        uint64_t w;
        std::memcpy(&w, item, sizeof w);
        return w;
    }

private:
    std::atomic<WordHashFunction> m_hash;
    std::atomic<unsigned int> m_constant;
    mutable std::atomic<int64_t> m_hashCalls{0};
};

typedef CollidingWordManagerOf<KyrVltPtrManager> CollidingWordManager;
typedef CollidingWordManagerOf<KyrVltCOMCollecManager> CollidingComManager;

} // namespace kyrtest
