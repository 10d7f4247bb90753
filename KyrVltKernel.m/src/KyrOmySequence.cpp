// The CORBA-style sequences: the common base, octet sequences and sequences
// of CORBAAny values.
#include "KyrOmy/_SEQUENCE_CORBAAny.h"
#include "KyrOmy/_SEQUENCE_octet.h"
#include "KyrOmy/sequence.h"
#include "KyrOmy/sequence_impl.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// The largest buffer a sequence asks for: counts and sizes are 32-bit signed.
constexpr size_t kMaxBufferBytes = 0x7FFFFFFF;

// When low exceeds high, a small n still gives low, since that test comes first.
inline int Clamp(int n, int low, int high) noexcept
{
    return n < low ? low : (n > high ? high : n);
}

// The capacity and length a copy of a sequence takes.
inline void CopyShape(int sourceMax, int sourceLength, int& max, int& length) noexcept
{
    // A negative capacity counts as 0, and no capacity forces length 0. A source with max 4 and
    // length 9 is copied as 4 and 4.
    max = sourceMax < 0 ? 0 : sourceMax;
    length = max == 0 ? 0 : Clamp(sourceLength, 0, max);
}

} // namespace

// --- sequence ------------------------------------------------------------

void* sequence::AllocBuffer(int count, int elemSize) noexcept
{
    if (count < 1 || elemSize < 1) return nullptr;
    // Both factors are widened before the multiplication, so the limit is tested on the product
    // and not on a wrapped int.
    size_t bytes = static_cast<size_t>(count) * static_cast<size_t>(elemSize);
    if (bytes > kMaxBufferBytes) return nullptr;
    // Zeroed memory matters: octets between length and capacity read as 0 when length(n) first
    // uncovers them.
    return std::calloc(bytes, 1);
}

void sequence::FreeBuffer(void* buffer) noexcept
{
    std::free(buffer);
}

sequence::sequence(int max, int elemSize) noexcept : sequence()
{
    if (max < 1) return;
    m_buffer = AllocBuffer(max, elemSize);
    // The capacity is set only once the buffer exists; after a failed allocation the sequence
    // stays empty. The length stays 0 either way.
    if (m_buffer) m_max = max;
}

sequence::sequence(int length, const void* data, int elemSize) noexcept : sequence()
{
    if (length < 1) return;
    m_buffer = AllocBuffer(length, elemSize);
    if (!m_buffer) return;
    m_max = m_length = length;
    // Without data the sequence still has its full length, with zeroed elements.
    if (data) std::memcpy(m_buffer, data, static_cast<size_t>(length) * static_cast<size_t>(elemSize));
}

sequence::sequence(const sequence& other, int elemSize) noexcept : sequence()
{
    // copy() frees the buffer it finds, so the delegated sequence() has to run first.
    copy(other, elemSize);
}

sequence::~sequence()
{
    // Frees raw memory and runs no element destructors. A derived class with real objects must
    // destroy them and clear m_buffer beforehand, as _SEQUENCE_CORBAAny does.
    FreeBuffer(m_buffer);
}

sequence& sequence::copy(const sequence& other, int elemSize) noexcept
{
    if (&other == this) return *this;
    int max, length;
    // The copy takes over the capacity of the source as well as its elements.
    CopyShape(other.m_max, other.m_length, max, length);
    void* buffer = nullptr;
    if (max > 0) {
        buffer = AllocBuffer(max, elemSize);
        if (!buffer) {
            // A failed allocation leaves this sequence empty: the old content is dropped below all
            // the same.
            max = length = 0;
        } else if (length > 0 && other.m_buffer) {
            std::memcpy(buffer, other.m_buffer, static_cast<size_t>(length) * static_cast<size_t>(elemSize));
        }
    }
    FreeBuffer(m_buffer);
    m_buffer = buffer;
    m_max = max;
    m_length = length;
    return *this;
}

int sequence::length(int n) noexcept
{
    // Changes the count only and allocates nothing: asking for 10 with capacity 4 gives 4. Callers
    // should use the returned value. Octets cut off by a shorter length show again when it grows.
    m_length = Clamp(n, 0, m_max);
    return m_length;
}

int sequence::max(int n, int elemSize) noexcept
{
    // The capacity may shrink, but not below the length: with length 3 and capacity 8, max(0)
    // reallocates to 3. With length 0 it frees the buffer.
    int target = n > m_length ? n : m_length;
    if (target == m_max) return m_max;
    void* buffer = target < 1 ? nullptr : AllocBuffer(target, elemSize);
    if (!buffer) {
        // No room (asked for, or to be had): the content goes.
        FreeBuffer(m_buffer);
        m_buffer = nullptr;
        m_max = m_length = 0;
        return 0;
    }
    if (m_length > 0 && m_buffer)
        std::memcpy(buffer, m_buffer, static_cast<size_t>(m_length) * static_cast<size_t>(elemSize));
    FreeBuffer(m_buffer);
    m_buffer = buffer;
    m_max = target;
    return m_max;
}

void sequence::Assignation(const void*, int) {}

void sequence::bound_error(int index) const noexcept
{
    // May return, so the index operators need a fallback element after calling it.
    KyrOmySequenceImpl::ReportBadIndex(index);
}

// --- _SEQUENCE_octet -----------------------------------------------------

namespace {
// What a bad index yields when the report returns: never memory outside.
unsigned char& ScratchOctet() noexcept
{
    // One octet per thread, cleared on each call, so what was written through an earlier bad index
    // is not read back by the next.
    static thread_local unsigned char scratch;
    scratch = 0;
    return scratch;
}
} // namespace

unsigned char& _SEQUENCE_octet::operator[](int index) noexcept
{
    // The bound is the length, not the capacity: allocated octets past m_length are refused too.
    if (index < 0 || index >= m_length) {
        bound_error(index);
        return ScratchOctet();
    }
    return static_cast<unsigned char*>(m_buffer)[index];
}

const unsigned char& _SEQUENCE_octet::operator[](int index) const noexcept
{
    if (index < 0 || index >= m_length) {
        bound_error(index);
        return ScratchOctet();
    }
    return static_cast<const unsigned char*>(m_buffer)[index];
}

int _SEQUENCE_octet::operator==(const _SEQUENCE_octet& other) const noexcept
{
    if (&other == this) return 1;
    if (m_length != other.m_length) return 0;
    // Keeps memcmp away from a null buffer. Capacities take no part in the comparison.
    if (m_length <= 0) return 1;
    return std::memcmp(m_buffer, other.m_buffer, static_cast<size_t>(m_length)) == 0;
}

// --- _SEQUENCE_CORBAAny --------------------------------------------------

namespace {
CORBAAny& ScratchAny() noexcept
{
    // Same role as ScratchOctet: per thread, and reset so that no earlier payload lingers in the
    // result.
    static thread_local CORBAAny scratch;
    scratch = CORBAAny();
    return scratch;
}
} // namespace

CORBAAny* _SEQUENCE_CORBAAny::MakeBuffer(int count) noexcept
{
    void* raw = AllocBuffer(count, static_cast<int>(sizeof(CORBAAny)));
    if (!raw) return nullptr;
    CORBAAny* items = static_cast<CORBAAny*>(raw);
    // Each slot up to the capacity is constructed, not just those in use. DestroyBuffer,
    // assignment and length(n) rely on that.
    for (int i = 0; i < count; ++i)
        ::new (static_cast<void*>(items + i)) CORBAAny();
    return items;
}

void _SEQUENCE_CORBAAny::DestroyBuffer(CORBAAny* buffer, int count) noexcept
{
    if (!buffer) return;
    // count must be the capacity given to MakeBuffer; passing the length would leave the spare
    // slots undestroyed.
    for (int i = 0; i < count; ++i)
        buffer[i].~CORBAAny();
    FreeBuffer(buffer);
}

bool _SEQUENCE_CORBAAny::CopyBuffer(const _SEQUENCE_CORBAAny& other, CORBAAny*& buffer, int& max,
                                    int& length) noexcept
{
    CopyShape(other.m_max, other.m_length, max, length);
    buffer = nullptr;
    if (max == 0) return true;
    buffer = MakeBuffer(max);
    if (!buffer) {
        // The three outputs stay consistent on failure, so the callers can store them without
        // looking at the result: they simply become empty.
        max = length = 0;
        return false;
    }
    const CORBAAny* source = other.Items();
    for (int i = 0; i < length; ++i)
        buffer[i] = source[i];
    return true;
}

_SEQUENCE_CORBAAny::_SEQUENCE_CORBAAny(int max) noexcept
{
    if (max < 1) return;
    CORBAAny* buffer = MakeBuffer(max);
    if (!buffer) return;
    m_buffer = buffer;
    m_max = max;
}

_SEQUENCE_CORBAAny::_SEQUENCE_CORBAAny(const _SEQUENCE_CORBAAny& other) noexcept : sequence()
{
    // The elements are copied one by one, because a raw memory copy would leave two owners of each
    // payload. The base starts from sequence() for the same reason.
    CORBAAny* buffer;
    CopyBuffer(other, buffer, m_max, m_length);
    m_buffer = buffer;
}

_SEQUENCE_CORBAAny::~_SEQUENCE_CORBAAny()
{
    DestroyBuffer(Items(), m_max);
    // The base destructor runs next and frees m_buffer; cleared here, it gets null instead of the
    // block already freed.
    m_buffer = nullptr;
    m_max = m_length = 0;
}

_SEQUENCE_CORBAAny& _SEQUENCE_CORBAAny::operator=(const _SEQUENCE_CORBAAny& other) noexcept
{
    if (&other == this) return *this;
    // The copy is made first: other may live inside one of our own elements.
    CORBAAny* buffer;
    int max, length;
    CopyBuffer(other, buffer, max, length);
    // Must run before m_max is overwritten, since the old capacity says how many elements to
    // destroy.
    DestroyBuffer(Items(), m_max);
    m_buffer = buffer;
    m_max = max;
    m_length = length;
    return *this;
}

CORBAAny& _SEQUENCE_CORBAAny::operator[](int index) noexcept
{
    if (index < 0 || index >= m_length) {
        bound_error(index);
        return ScratchAny();
    }
    return Items()[index];
}

const CORBAAny& _SEQUENCE_CORBAAny::operator[](int index) const noexcept
{
    if (index < 0 || index >= m_length) {
        bound_error(index);
        return ScratchAny();
    }
    return Items()[index];
}

int _SEQUENCE_CORBAAny::max(int n) noexcept
{
    // Unlike sequence::max this only grows: a smaller n returns the present capacity, and when no
    // buffer can be had the content stays.
    int target = n > m_max ? n : m_max;
    if (target == m_max) return m_max;
    CORBAAny* buffer = MakeBuffer(target);
    if (!buffer) return m_max;
    CORBAAny* old = Items();
    // Only elements in use are carried over; the slots above m_length keep the default value from
    // MakeBuffer.
    for (int i = 0; i < m_length; ++i)
        buffer[i] = old[i];
    DestroyBuffer(old, m_max);
    m_buffer = buffer;
    m_max = target;
    return m_max;
}

// The equality of any sequences lives with the equality of anys (CORBAAny.cpp).
