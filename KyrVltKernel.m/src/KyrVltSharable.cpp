// The counted base object and its leak-tracker reports.
#include "KyrVltSharable.h"

#include "KyrMetaClass.h"
#include "KyrVltAssert.h"
#include "KyrVltMemoryManager.h"

#include <new>

#include <sys/single_threaded.h>

static const char VLT_SOURCE_NAME[] = "KyrVltKernel.m/src/KyrVltSharable";

// The line numbers its reports give: fixed, so that a message reads the same
// whatever the code around its check becomes.
constexpr int kLineAddRef = 57;
constexpr int kLineRelease = 64;
constexpr int kLineDestructor = 95;
constexpr int kLineAutomaticRelease = 110;

constinit KyrVltMlkTracker KyrVltSharable::s_tracker;

namespace {
constexpr size_t kPoolLimit = 2048;

// While the process has never had a second thread, nobody can race on a
// count: a plain read and write then does what the atomic operation does, at
// a fraction of its cost. The C library clears the flag for good before a
// second thread starts.
inline uint32_t CountUp(std::atomic<uint32_t>& count) noexcept
{
    if (__libc_single_threaded) {
        const uint32_t old = count.load(std::memory_order_relaxed);
        count.store(old + 1, std::memory_order_relaxed);
        return old;
    }
    return count.fetch_add(1, std::memory_order_relaxed);
}

inline uint32_t CountDown(std::atomic<uint32_t>& count) noexcept
{
    if (__libc_single_threaded) {
        const uint32_t old = count.load(std::memory_order_relaxed);
        count.store(old - 1, std::memory_order_relaxed);
        return old;
    }
    return count.fetch_sub(1, std::memory_order_acq_rel);
}
} // namespace

const KyrMetaClass* KyrVltSharable::ClassMetaObject()
{
    // Made once even when the first tracked constructions race; never destroyed.
    static const KyrMetaClass* const meta = new (std::nothrow) KyrMetaClass("KyrVltSharable");
    return meta;
}

void KyrVltSharable::TrackConstruction() noexcept
{
    if (s_tracker.m_counter.load(std::memory_order_acquire) == 0) {
        const KyrMetaClass* meta = ClassMetaObject();
        s_tracker.m_meta.store(meta, std::memory_order_release);
        // Concurrent first constructions may register twice; the tracker accepts that.
        KyrVltMlkTracker::Register(&s_tracker, meta, "Fenmark",
                                   KyrVltMlkCallbackSet{{nullptr, nullptr, nullptr}});
    }
    const unsigned int serial = s_tracker.m_counter.fetch_add(1, std::memory_order_acq_rel) + 1;
    const KyrVltMlkObjectCallbacks* callbacks = s_tracker.m_objectCallbacks.load(std::memory_order_acquire);
    if (callbacks != nullptr && callbacks->m_created != nullptr) callbacks->m_created(this, serial);
}

KyrVltSharable::KyrVltSharable() noexcept : m_cRef(1), m_flags(0), m_meta(nullptr)
{
    TrackConstruction();
}

KyrVltSharable::KyrVltSharable(unsigned int flags) noexcept : m_cRef(1), m_flags(flags), m_meta(nullptr)
{
    if (IsTracked()) TrackConstruction();
}

KyrVltSharable::KyrVltSharable(const KyrMetaClass* meta) noexcept
    : m_cRef(1), m_flags(meta != nullptr ? 0u : kUntracked), m_meta(meta)
{
    if (IsTracked()) TrackConstruction();
}

KyrVltSharable::KyrVltSharable(const KyrVltSharable& other) noexcept
    : IUnknown(), m_cRef(1), m_flags(other.m_flags), m_meta(other.m_meta)
{
    if (IsTracked()) TrackConstruction();
}

// Line numbers of the checks are fixed: reports quote them.
// A count of 0 is seen in the result of the change itself, which is then
// undone: an untracked object costs one atomic operation per change.
ULONG KyrVltSharable::AddRef()
{
    if (IsTracked()) {
        const KyrVltMlkRefCallbacks* callbacks = s_tracker.m_refCallbacks.load(std::memory_order_acquire);
        if (__builtin_expect(callbacks != nullptr && callbacks->m_addRef != nullptr, 0)) {
            const uint32_t before = m_cRef.load(std::memory_order_relaxed);
            if (!VLTASSERT_TL(before != 0, "m_cRef.counter", kLineAddRef)) return 0;
            callbacks->m_addRef(this, before);
        }
    }
    const uint32_t old = CountUp(m_cRef);
    if (__builtin_expect(old == 0, 0)) {
        m_cRef.fetch_sub(1, std::memory_order_relaxed);
        VLTASSERT_TL(old != 0, "m_cRef.counter", kLineAddRef);
        return 0;
    }
    return old + 1;
}

ULONG KyrVltSharable::Release()
{
    if (IsTracked()) {
        const KyrVltMlkRefCallbacks* callbacks = s_tracker.m_refCallbacks.load(std::memory_order_acquire);
        if (__builtin_expect(callbacks != nullptr && callbacks->m_release != nullptr, 0)) {
            const uint32_t before = m_cRef.load(std::memory_order_relaxed);
            if (!VLTASSERT_TL(before != 0, "m_cRef.counter", kLineRelease)) return 0;
            callbacks->m_release(this, before);
        }
    }
    const uint32_t old = CountDown(m_cRef);
    if (__builtin_expect(old == 1, 0)) {
        delete this;
        return 0;
    }
    if (__builtin_expect(old == 0, 0)) {
        m_cRef.fetch_add(1, std::memory_order_relaxed);
        VLTASSERT_TL(old != 0, "m_cRef.counter", kLineRelease);
        return 0;
    }
    return old - 1;
}

KyrVltSharable::~KyrVltSharable()
{
    if (IsTracked()) {
        const KyrVltMlkObjectCallbacks* callbacks =
            s_tracker.m_objectCallbacks.load(std::memory_order_acquire);
        if (callbacks != nullptr && callbacks->m_destroyed != nullptr) callbacks->m_destroyed(this);
    }
    VLTASSERT_TL(m_cRef.load(std::memory_order_relaxed) == 0, "m_cRef == 0", kLineDestructor);
}

void KyrVltSharable::AutomaticRelease()
{
    // A count other than 1 is left alone: the object is still referenced.
    uint32_t expected = 1;
    VLTASSERT_TL(m_cRef.compare_exchange_strong(expected, 0, std::memory_order_acq_rel),
                 "m_cRef.counter == 1", kLineAutomaticRelease);
}

HRESULT KyrVltSharable::QueryInterface(const IID& iid, void** out)
{
    if (iid == IID_KyrVltMlkRefCounter) {
        if (out == nullptr) return E_POINTER;
        const uint32_t count = m_cRef.load(std::memory_order_relaxed);
        __builtin_memcpy(out, &count, sizeof count);
        return S_OK;
    }
    if (iid == CLSID_KyrMetaClass) {
        if (out == nullptr) return E_POINTER;
        *out = const_cast<KyrMetaClass*>(GetMetaObject());
        return S_OK;
    }
    if (iid == IID_IUnknown) {
        if (out == nullptr) return E_POINTER;
        AddRef();
        *out = static_cast<IUnknown*>(this);
        return S_OK;
    }
    if (out != nullptr) *out = nullptr;
    return E_NOINTERFACE;
}

unsigned int KyrVltSharable::Hash() const
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this));
}

int KyrVltSharable::Cmp(const KyrVltSharable* other) const
{
    const uintptr_t a = reinterpret_cast<uintptr_t>(this), b = reinterpret_cast<uintptr_t>(other);
    return (a > b) - (a < b);
}

const KyrMetaClass* KyrVltSharable::GetMetaObject() const noexcept
{
    return m_meta != nullptr ? m_meta : ClassMetaObject();
}

void* KyrVltSharable::operator new(size_t size) noexcept
{
    // The pools serve small blocks only; a large derived class lives on the heap.
    return KyrVltMemoryManager::Alloc(
        size <= kPoolLimit ? KyrVltMemoryManager::Document : KyrVltMemoryManager::Heap, size);
}

void KyrVltSharable::operator delete(void* block, size_t size) noexcept
{
    KyrVltMemoryManager::Free(size <= kPoolLimit ? KyrVltMemoryManager::Document : KyrVltMemoryManager::Heap,
                              block);
}
