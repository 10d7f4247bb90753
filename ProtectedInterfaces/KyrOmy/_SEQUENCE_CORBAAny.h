// A sequence of CORBAAny values. Its buffer always holds `max` constructed
// anys (empty when made), all destroyed with it.
#pragma once

#include "KyrOmy/CORBAAny.h"
#include "KyrOmy/sequence.h"

class _SEQUENCE_CORBAAny : public sequence
{
public:
    _SEQUENCE_CORBAAny() noexcept = default;
    // max >= 1: room for max empty anys, length 0; otherwise empty (also when
    // the buffer cannot be made).
    explicit _SEQUENCE_CORBAAny(int max) noexcept;
    // The source's capacity; its elements in use shared, the rest empty.
    _SEQUENCE_CORBAAny(const _SEQUENCE_CORBAAny& other) noexcept;
    ~_SEQUENCE_CORBAAny();

    // A copy as the copy constructor makes; when the buffer cannot be made,
    // capacity and length become 0.
    _SEQUENCE_CORBAAny& operator=(const _SEQUENCE_CORBAAny& other) noexcept;

    // Element index, 0 <= index < length. A bad index is reported and yields
    // an empty scratch any, never memory outside the sequence.
    CORBAAny& operator[](int index) noexcept;
    const CORBAAny& operator[](int index) const noexcept;

    int max() const noexcept { return m_max; }
    // The capacity becomes the larger of n and the current one: it never
    // shrinks. When the new buffer cannot be made, nothing changes. Returns
    // the capacity.
    int max(int n) noexcept;

private:
    // The byte-wise forms of the base would not copy or destroy the anys.
    using sequence::copy;

    // Room for count empty anys, or null.
    static CORBAAny* MakeBuffer(int count) noexcept;
    static void DestroyBuffer(CORBAAny* buffer, int count) noexcept;
    CORBAAny* Items() const noexcept { return static_cast<CORBAAny*>(m_buffer); }
    // A copy of other's buffer; false when it cannot be made.
    static bool CopyBuffer(const _SEQUENCE_CORBAAny& other, CORBAAny*& buffer, int& max,
                           int& length) noexcept;
};

static_assert(sizeof(_SEQUENCE_CORBAAny) == 24, "an any sequence is 24 bytes");

// Equal lengths and elements pairwise equal by CORBAAny ==; 1 or 0.
int operator==(const _SEQUENCE_CORBAAny& a, const _SEQUENCE_CORBAAny& b) noexcept;
