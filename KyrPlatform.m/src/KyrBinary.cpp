// The platform's growable byte buffer.
#include "KyrBinary.h"

#include "KyrDiagnostics.h"

#include <cstdlib>
#include <cstring>

// Keeps a byte buffer in one malloc'ed block that holds the length, the room and the bytes; a null
// block pointer stands for an empty buffer. Growing allocates exactly the requested size and
// shrinking keeps the block, so the length never exceeds the room. Resize and CopyFromBuffer
// return -1 on failure and leave the old contents alone, and copy construction and copy assignment
// rest on the latter.
struct KyrBinary::Rep
{
    int length;
    int room;
    unsigned char bytes[1];
};

namespace {
// Gives getArray a non-null address when there is no block; it does not count as an element.
unsigned char g_empty[1];

KyrBinary::Rep* NewRep(int room)
{
    // Counts from the offset of bytes, not the struct's size: with 4-byte ints, a room of 10 takes
    // 8 + 10 = 18 bytes.
    auto* rep = static_cast<KyrBinary::Rep*>(
        std::malloc(offsetof(KyrBinary::Rep, bytes) + static_cast<size_t>(room)));
    if (rep) {
        rep->length = 0;
        rep->room = room;
    }
    return rep;
}

unsigned char& ScratchByte(int i)
{
    KyrSysCheckFailure("KyrBinary index outside the buffer", nullptr, nullptr, nullptr,
                       "KyrPlatform.m/src/KyrBinary", __LINE__);
    (void)i;
    static thread_local unsigned char scratch;
    // Cleared on each call, so a value written through an earlier bad index is not read back.
    scratch = 0;
    return scratch;
}
} // namespace

KyrBinary::KyrBinary(const KyrBinary& other) noexcept : m_rep(nullptr)
{
    CopyFromBuffer(other.getArray(), other.getLength());
}

KyrBinary::~KyrBinary()
{
    std::free(m_rep);
}

KyrBinary& KyrBinary::operator=(const KyrBinary& other) noexcept
{
    if (this != &other) CopyFromBuffer(other.getArray(), other.getLength());
    return *this;
}

KyrBinary& KyrBinary::operator=(KyrBinary&& other) noexcept
{
    if (this != &other) {
        std::free(m_rep);
        m_rep = other.m_rep;
        other.m_rep = nullptr;
    }
    return *this;
}

unsigned char* KyrBinary::getArray() noexcept
{
    return m_rep ? m_rep->bytes : g_empty;
}
const unsigned char* KyrBinary::getArray() const noexcept
{
    return m_rep ? m_rep->bytes : g_empty;
}
int KyrBinary::getLength() const noexcept
{
    return m_rep ? m_rep->length : 0;
}

int KyrBinary::Resize(int length) noexcept
{
    if (length < 0 || length > 0x7FFFFF00) return -1;
    int old = getLength();
    if (!m_rep || length > m_rep->room) {
        Rep* rep = NewRep(length);
        if (!rep) return -1;
        if (old) std::memcpy(rep->bytes, m_rep->bytes, static_cast<size_t>(old));
        std::free(m_rep);
        m_rep = rep;
    }
    // Growing from 3 to 5 clears bytes 3 and 4. This is needed without a new block too, since
    // bytes cut off by an earlier shrink are still there.
    if (length > old) std::memset(m_rep->bytes + old, 0, static_cast<size_t>(length - old));
    m_rep->length = length;
    return 0;
}

int KyrBinary::CopyFromBuffer(const void* data, int length) noexcept
{
    if (length < 0 || length > 0x7FFFFF00 || (!data && length > 0)) return -1;
    // Must come before the reallocation below, which would free the source. With "abcdef", taking
    // 3 bytes from offset 2 leaves "cde".
    if (data && m_rep && data >= static_cast<const void*>(m_rep->bytes) &&
        data < static_cast<const void*>(m_rep->bytes + m_rep->room)) {
        // A piece of this buffer: move it down in place.
        std::memmove(m_rep->bytes, data, static_cast<size_t>(length));
        m_rep->length = length;
        return 0;
    }
    if (!m_rep || length > m_rep->room) {
        Rep* rep = NewRep(length);
        if (!rep) return -1;
        std::free(m_rep);
        m_rep = rep;
    }
    if (length) std::memcpy(m_rep->bytes, data, static_cast<size_t>(length));
    m_rep->length = length;
    return 0;
}

unsigned char& KyrBinary::operator[](int i) noexcept
{
    // Without a block the length is 0, so this test also guards the dereference below.
    if (i < 0 || i >= getLength()) return ScratchByte(i);
    return m_rep->bytes[i];
}

unsigned char KyrBinary::operator[](int i) const noexcept
{
    if (i < 0 || i >= getLength()) return ScratchByte(i);
    return m_rep->bytes[i];
}
