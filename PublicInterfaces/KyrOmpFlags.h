// The options of a session or a run: a 32-bit flag word and a key-value block
// of named options. Copies copy both; the bits' meanings belong to their users
// (module sessions, the run-time context).
#pragma once

#include "KyrVltKeyValueBlock.h"

#include <cstdint>

class KyrOmpFlags
{
public:
    KyrOmpFlags() noexcept = default;
    explicit KyrOmpFlags(unsigned int word) noexcept : m_word(word) {}
    KyrOmpFlags(unsigned int word, const KyrVltKeyValueBlock& options) noexcept
        : m_word(word), m_options(options)
    {
    }

    operator unsigned int() const noexcept { return m_word; }
    KyrOmpFlags& operator&=(unsigned int bits) noexcept
    {
        m_word &= bits;
        return *this;
    }
    KyrOmpFlags& operator|=(unsigned int bits) noexcept
    {
        m_word |= bits;
        return *this;
    }

    const KyrVltKeyValueBlock& Options() const noexcept { return m_options; }
    KyrVltKeyValueBlock& Options() noexcept { return m_options; }

private:
    uint32_t m_word = 0;
    KyrVltKeyValueBlock m_options;
};
