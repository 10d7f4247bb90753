// The platform's growable byte buffer: one pointer to a heap block holding
// the length, the room and the bytes, so that containers may move it with
// memmove. A copy owns its own bytes.
#pragma once

#include "KyrPlatformTypes.h"

class KyrBinary
{
public:
    KyrBinary() noexcept : m_rep(nullptr) {}
    // When memory is short the copy stays empty.
    KyrBinary(const KyrBinary& other) noexcept;
    KyrBinary(KyrBinary&& other) noexcept : m_rep(other.m_rep) { other.m_rep = nullptr; }
    ~KyrBinary();

    // When memory is short the target stays unchanged.
    KyrBinary& operator=(const KyrBinary& other) noexcept;
    KyrBinary& operator=(KyrBinary&& other) noexcept;

    // The bytes; never null (an empty buffer gives a valid pointer that must
    // not be written through).
    unsigned char* getArray() noexcept;
    const unsigned char* getArray() const noexcept;
    int getLength() const noexcept;

    // Sets the length; new bytes are zero. 0 on success; negative (buffer
    // unchanged) for a negative length or when memory is short.
    int Resize(int length) noexcept;
    // Replaces the content with length bytes from data. 0 on success;
    // negative (buffer unchanged) for a negative length, a null data with a
    // positive length, or when memory is short.
    int CopyFromBuffer(const void* data, int length) noexcept;

    // Byte i from 0. An index outside the buffer reports a failed check and
    // gives a scratch byte, never memory outside the buffer.
    unsigned char& operator[](int i) noexcept;
    unsigned char operator[](int i) const noexcept;

    // The heap block behind a handle (opaque).
    struct Rep;

private:
    Rep* m_rep;
};

static_assert(sizeof(KyrBinary) == 8, "KyrBinary is one word");
