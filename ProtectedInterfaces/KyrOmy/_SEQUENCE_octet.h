// A sequence of octets: raw bytes with a capacity and a length in use.
#pragma once

#include "KyrOmy/sequence.h"
#include "KyrVltCollecManager.h"

class _SEQUENCE_octet : public sequence
{
public:
    _SEQUENCE_octet() noexcept = default;
    // max >= 1: room for max zero bytes, length 0; otherwise empty.
    explicit _SEQUENCE_octet(int max) noexcept : sequence(max, 1) {}
    // length >= 1: the length bytes at data (zero bytes when data is null).
    _SEQUENCE_octet(int length, const void* data) noexcept : sequence(length, data, 1) {}
    _SEQUENCE_octet(const _SEQUENCE_octet& other) noexcept : sequence(other, 1) {}
    ~_SEQUENCE_octet() = default;

    // When the buffer cannot be made, capacity and length become 0.
    _SEQUENCE_octet& operator=(const _SEQUENCE_octet& other) noexcept
    {
        copy(other, 1);
        return *this;
    }

    // Element index, 0 <= index < length. A bad index is reported and yields a
    // scratch byte, never memory outside the sequence.
    unsigned char& operator[](int index) noexcept;
    const unsigned char& operator[](int index) const noexcept;

    // Equal lengths and equal bytes over the length: 1, else 0.
    int operator==(const _SEQUENCE_octet& other) const noexcept;
    int operator!=(const _SEQUENCE_octet& other) const noexcept { return !(*this == other); }
    // The same answer as ==: 1 for equal, 0 for unequal (not an order).
    int compare(const _SEQUENCE_octet& other) const noexcept { return *this == other; }

    using sequence::max;
    // The capacity becomes the larger of n and the length; see sequence::max.
    int max(int n) noexcept { return sequence::max(n, 1); }

    // The buffer, the bytes in use first (null when the capacity is 0).
    unsigned char* data() noexcept { return static_cast<unsigned char*>(m_buffer); }
    const unsigned char* data() const noexcept { return static_cast<const unsigned char*>(m_buffer); }
};

static_assert(sizeof(_SEQUENCE_octet) == 24, "an octet sequence is 24 bytes");

// Octet sequences as container items (moved by raw memory moves): hashed by
// hashpjv over the bytes in use, ordered shorter first, then byte-wise.
template <> const KyrVltCollecManager& KyrVltDefaultCollecManager<_SEQUENCE_octet>::manager();
