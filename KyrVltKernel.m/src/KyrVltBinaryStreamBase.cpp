// The byte stream interface, the common base of the backends and the null
// stream.
#include "KyrVltBinaryStreamBase.h"

#include "KyrMetaClass.h"
#include "KyrVltAssert.h"
#include "KyrVltErrorLogHooks.h"
#include "KyrVltMlkTracker.h"

#include <new>

// Carries what the stream classes share: interface identity, seek arithmetic and counting, plus
// one null stream for the whole process. A counted stream raises the live count and takes a serial
// number when built, reports both ends of its life to the tracker's callbacks if some are set, and
// lowers the live count when destroyed. The null stream's data calls all end in NullAccess, which
// reports the call and returns an error.
static const char VLT_SOURCE_NAME[] = "KyrVltKernel.m/src/KyrVltBinaryStreamBase";

namespace {

const IID kBinaryStreamId = {0x6C1E0B52, 0x3D47, 0x4A8E, {0x9B, 0x21, 0x5F, 0x0C, 0x7A, 0x44, 0xE3, 0x19}};

constinit KyrVltMlkTracker g_tracker;
std::atomic<int> g_live{0};

} // namespace

const IID& KyrIVltBinaryStream::InterfaceId()
{
    return kBinaryStreamId;
}

HRESULT KyrIVltBinaryStream::QueryInterface(const IID& iid, void** object)
{
    // AddRef comes before the pointer is handed out, so the caller owns one reference and must
    // release it. Other identifiers, and a null object pointer, are left to the base class.
    if (object && iid == kBinaryStreamId) {
        AddRef();
        *object = this;
        return S_OK;
    }
    return KyrBaseUnknown::QueryInterface(iid, object);
}

const KyrMetaClass* KyrVltBinaryStreamBase::BaseMetaObject()
{
    // Never destroyed: streams may outlive static destruction.
    static const KyrMetaClass* const meta = new (std::nothrow) KyrMetaClass("KyrVltBinaryStreamBase");
    return meta;
}

const KyrMetaClass* KyrVltBinaryStreamBase::MakeMetaObject(const char* name)
{
    return new (std::nothrow) KyrMetaClass(name, BaseMetaObject());
}

const KyrMetaClass* KyrVltBinaryStreamBase::GetMetaObject() const
{
    return BaseMetaObject();
}

// Turns an origin and an offset into an absolute position without moving anything. The target is
// written only on success. With size 100 and current 40, an offset of -10 from the current
// position gives 30, and from the end gives 90. An unknown origin yields E_INVALIDARG, which
// callers can tell from the E_FAIL of a bad range.
HRESULT KyrVltBinaryStreamBase::SeekTarget(int origin, int64_t offset, int64_t current, int64_t size,
                                           int64_t* target) noexcept
{
    int64_t base = 0;
    if (origin == vlt_seek_begin)
        base = 0;
    else if (origin == vlt_seek_end)
        base = size;
    else if (origin == vlt_seek_current)
        base = current;
    else
        return E_INVALIDARG;
    int64_t at = 0;
    // The checked addition must come first, since a wrapped sum could look like a valid position.
    // A target equal to size is allowed: it is the end of the stream, where appending starts.
    if (__builtin_add_overflow(base, offset, &at) || at < 0 || at > size) return E_FAIL;
    *target = at;
    return S_OK;
}

KyrVltBinaryStreamBase::KyrVltBinaryStreamBase(bool counted) noexcept : m_counted(counted)
{
    if (!m_counted) return;
    g_live.fetch_add(1, std::memory_order_relaxed);
    // The serial counter is never lowered, so registration belongs to the first counted streams
    // only, not to each time the live count leaves zero. The meta object is stored before Register
    // is called.
    if (g_tracker.m_counter.load(std::memory_order_acquire) == 0) {
        const KyrMetaClass* meta = BaseMetaObject();
        g_tracker.m_meta.store(meta, std::memory_order_release);
        KyrVltMlkTracker::Register(&g_tracker, meta, "KyrVltKernel",
                                   KyrVltMlkCallbackSet{{nullptr, nullptr, nullptr}});
    }
    // fetch_add returns the old value, so the added one makes the first serial 1.
    const unsigned int serial = g_tracker.m_counter.fetch_add(1, std::memory_order_acq_rel) + 1;
    const KyrVltMlkObjectCallbacks* callbacks = g_tracker.m_objectCallbacks.load(std::memory_order_acquire);
    if (callbacks && callbacks->m_created) callbacks->m_created(this, serial);
}

KyrVltBinaryStreamBase::~KyrVltBinaryStreamBase()
{
    // Must mirror the constructor: an uncounted stream never raised g_live, so it must not lower
    // it.
    if (!m_counted) return;
    const KyrVltMlkObjectCallbacks* callbacks = g_tracker.m_objectCallbacks.load(std::memory_order_acquire);
    if (callbacks && callbacks->m_destroyed) callbacks->m_destroyed(this);
    g_live.fetch_sub(1, std::memory_order_relaxed);
}

int KyrVltBinaryStreamBase::LiveCount() noexcept
{
    return g_live.load(std::memory_order_relaxed);
}

// --- the null stream ---------------------------------------------------------

KyrVltNullBinaryStream* KyrVltNullBinaryStream::Get()
{
    static std::atomic<KyrVltNullBinaryStream*> s_instance{nullptr};
    KyrVltNullBinaryStream* current = s_instance.load(std::memory_order_acquire);
    if (current) return current;
    KyrVltNullBinaryStream* fresh = KyrVltCheckNew(new (std::nothrow) KyrVltNullBinaryStream());
    if (!fresh) return nullptr;
    // Threads may race to build the instance. The loser's failed exchange loads the winner's
    // pointer into current, so it deletes its own copy and returns the shared one.
    if (s_instance.compare_exchange_strong(current, fresh, std::memory_order_acq_rel,
                                           std::memory_order_acquire))
        return fresh;
    delete fresh;
    return current;
}

const KyrMetaClass* KyrVltNullBinaryStream::GetMetaObject() const
{
    static const KyrMetaClass* const meta = MakeMetaObject("KyrVltNullBinaryStream");
    return meta;
}

namespace {
HRESULT NullAccess(int line)
{
    KyrVltKernelAbend("NULL stream access", VLT_SOURCE_NAME, line);
    return STG_E_INVALIDHANDLE;
}
} // namespace

HRESULT KyrVltNullBinaryStream::Seek(int, int64_t)
{
    return NullAccess(__LINE__);
}

HRESULT KyrVltNullBinaryStream::Write(int64_t, const void*)
{
    return NullAccess(__LINE__);
}

HRESULT KyrVltNullBinaryStream::Read(int64_t, void*, int64_t* readCount)
{
    // The count is cleared before the report, so a caller that ignores the error does not use a
    // stale value.
    if (readCount) *readCount = 0;
    return NullAccess(__LINE__);
}

HRESULT KyrVltNullBinaryStream::Tell(int64_t* position)
{
    if (position) *position = 0;
    return NullAccess(__LINE__);
}

HRESULT KyrVltNullBinaryStream::Flush()
{
    return NullAccess(__LINE__);
}
