// The common base of the CORBA-style sequences: a capacity, a length in use
// and a buffer. The element size is not stored: the caller passes it to every
// operation that needs it. The sequence holds no pointer into itself, so
// containers may move it with memmove.
//
// Buffers are zero-filled when made, so a length raised within the capacity
// never exposes bytes that were not written. A buffer wider than 0x7FFFFFFF
// bytes is never requested: such a capacity fails as an allocation would.
#pragma once

class sequence
{
public:
    // Capacity 0, length 0, no buffer.
    sequence() noexcept : m_max(0), m_length(0), m_buffer(nullptr) {}
    // max >= 1: room for max elements, length 0; otherwise empty.
    sequence(int max, int elemSize) noexcept;
    // length >= 1: capacity and length `length`, the elements copied from data
    // (zero bytes when data is null); otherwise empty.
    sequence(int length, const void* data, int elemSize) noexcept;
    // The source's capacity, and as many of its elements as fit.
    sequence(const sequence& other, int elemSize) noexcept;
    // The buffer is freed; elements are the derived class's to destroy first.
    ~sequence();

    // A shallow copy would free the buffer twice: copies always name the size.
    sequence(const sequence&) = delete;
    sequence& operator=(const sequence&) = delete;

    // Replaces the content with a copy of other; a sequence copied onto itself
    // is unchanged. When the buffer cannot be made, capacity and length become 0.
    sequence& copy(const sequence& other, int elemSize) noexcept;

    // Sets the length to n clamped to [0, capacity]; no element is made or destroyed.
    int length(int n) noexcept;
    int length() const noexcept { return m_length; }
    int max() const noexcept { return m_max; }
    // The capacity becomes the larger of n and the length (so it may shrink to
    // the length). When the new buffer cannot be made, capacity and length
    // become 0. Returns the capacity.
    int max(int n, int elemSize) noexcept;

protected:
    // Kept for the layout of the sequence classes; does nothing.
    virtual void Assignation(const void* data, int count);
    // Reports index as outside [0, length).
    void bound_error(int index) const noexcept;

    // Zero-filled room for count elements, or null (also when count < 1 or
    // the block would pass 0x7FFFFFFF bytes).
    static void* AllocBuffer(int count, int elemSize) noexcept;
    static void FreeBuffer(void* buffer) noexcept;

    int m_max;      // capacity, in elements
    int m_length;   // elements in use, 0 <= m_length <= m_max
    void* m_buffer; // null when the capacity is 0
};

static_assert(sizeof(sequence) == 24, "a sequence is a table pointer, two counts and a buffer");
