// The byte stream over a memory block (meta class "KyrVltMemoryStream").
//
// A stream made with size -1 starts empty and grows as it is written: by at
// least half its capacity, in steps of 4096 bytes. A stream on a caller's
// buffer never grows: a write that would pass the buffer's end writes nothing
// and answers E_OUTOFMEMORY. Buffers the stream owns come from malloc; a
// buffer handed over with ownsBuffer, or handed out by Detach, is freed with
// free.
#pragma once

#include "KyrVltBinaryStreamBase.h"

#include <cstring>

class KyrVltMemoryStream final : public KyrVltBinaryStreamBase
{
public:
    // size -1: empty and growable, owning its (not yet allocated) buffer.
    // A null buffer with a positive size: an owned, zero-filled buffer of that
    // size. Otherwise the caller's buffer of size bytes, owned when
    // ownsBuffer is true. The content is size bytes from position 0.
    // Another negative size is a broken invariant (the stream is then empty).
    // Null when memory is short.
    static KyrVltMemoryStream* Create(void* buffer, int64_t size, bool ownsBuffer);

    HRESULT Seek(int origin, int64_t offset) override;
    HRESULT Write(int64_t count, const void* bytes) override;
    HRESULT Read(int64_t count, void* bytes, int64_t* readCount) override;
    HRESULT Tell(int64_t* position) override;
    HRESULT Flush() override { return S_OK; }
    const KyrMetaClass* GetMetaObject() const override;

    // Makes the buffer hold at least n bytes (a caller's buffer cannot grow:
    // E_OUTOFMEMORY). S_OK when it already does.
    HRESULT Reserve(int64_t n);
    // The buffer and its content's size; with detach the stream forgets the
    // buffer (empty, position 0) and the caller owns it.
    void GetBuffer(bool detach, char** buffer, int64_t* size);

    int64_t GetCapacity() const noexcept { return m_capacity; }
    int64_t GetSize() const noexcept { return m_size; }
    int64_t GetPosition() const noexcept { return m_position; }
    bool OwnsBuffer() const noexcept { return m_deleteBuffer; }
    // Bytes between the position and the end of the content.
    int64_t Remaining() const noexcept { return m_size - m_position; }

    // The paths the binary stream takes without a virtual call; the bytes and
    // results are those of Write and Read.
    HRESULT WriteInline(int64_t count, const void* bytes)
    {
        if (__builtin_expect(count > 0 && count <= m_capacity - m_position && bytes != nullptr, 1)) {
            std::memcpy(m_buffer + m_position, bytes, static_cast<size_t>(count));
            m_position += count;
            if (m_position > m_size) m_size = m_position;
            return S_OK;
        }
        return Write(count, bytes);
    }
    HRESULT ReadInline(int64_t count, void* bytes, int64_t* readCount)
    {
        if (__builtin_expect(count > 0 && count <= m_size - m_position && bytes != nullptr, 1)) {
            std::memcpy(bytes, m_buffer + m_position, static_cast<size_t>(count));
            m_position += count;
            *readCount = count;
            return S_OK;
        }
        return Read(count, bytes, readCount);
    }

    // Direct access for encoders: room for n bytes at the position without
    // growing (null when there is none), then Wrote with the bytes used.
    char* WriteWindow(int64_t n) noexcept
    {
        return n <= m_capacity - m_position ? m_buffer + m_position : nullptr;
    }
    void Wrote(int64_t n) noexcept
    {
        m_position += n;
        if (m_position > m_size) m_size = m_position;
    }
    // The content from the position (*available bytes), then Consumed with
    // the bytes used (at most *available).
    const char* ReadWindow(int64_t* available) const noexcept
    {
        *available = m_size - m_position;
        return m_buffer + m_position;
    }
    void Consumed(int64_t n) noexcept { m_position += n; }

private:
    KyrVltMemoryStream() noexcept = default;
    ~KyrVltMemoryStream() override;
    // Grows to hold n bytes (n + 4096 - n % 4096).
    HRESULT Grow(int64_t n);

    int64_t m_capacity = 0;
    bool m_deleteBuffer = true;
    char* m_buffer = nullptr;
    int64_t m_position = 0;
    int64_t m_size = 0;
};
