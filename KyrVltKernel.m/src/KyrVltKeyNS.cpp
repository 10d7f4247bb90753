// Key-string namespaces and their interned records.
#include "KyrVltKeyNS.h"

#include "KyrVltAssert.h"
#include "KyrVltManagers.h"
#include "KyrVltMemoryManager.h"
#include "KyrVltUTF8String.h"

#include <cstdlib>
#include <mutex>
#include <new>

#include <sys/single_threaded.h>

namespace {

// A namespace's lock is taken only once the process has had a second thread:
// until then nobody can race on the set. The C library clears the flag for
// good before a second thread starts, and no critical section here starts a
// thread, so a section entered without the lock is left without it.
template <bool shared> class Guard
{
public:
    explicit Guard(std::shared_mutex& m) : m_lock(__libc_single_threaded ? nullptr : &m)
    {
        if (m_lock == nullptr) return;
        if constexpr (shared)
            m_lock->lock_shared();
        else
            m_lock->lock();
    }
    ~Guard()
    {
        if (m_lock == nullptr) return;
        if constexpr (shared)
            m_lock->unlock_shared();
        else
            m_lock->unlock();
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

private:
    std::shared_mutex* m_lock;
};
using ReadGuard = Guard<true>;
using WriteGuard = Guard<false>;

constexpr unsigned int kSetSizeHint = 13;

inline KyrVltKSCommon* AsRecord(void* item) noexcept
{
    return static_cast<KyrVltKSCommon*>(static_cast<KyrVltSharable*>(item));
}

inline void* AsItem(const KyrVltKSCommon* record) noexcept
{
    return static_cast<KyrVltSharable*>(const_cast<KyrVltKSCommon*>(record));
}

// A probe must say where its bytes are; a negative length is no text.
inline bool ProbeHoldsText(const KyrVltKSTemporary& probe) noexcept
{
    return probe.m_length >= 0 && (probe.m_text != nullptr || probe.m_length == 0);
}

} // namespace

// ---- records -------------------------------------------------------------------------------

KyrVltKSCommon::KyrVltKSCommon(const KyrVltKSTemporary& probe, unsigned int hash, unsigned int flags) noexcept
    : KyrVltSharable(kUntracked | kRecordFlags | flags), m_hash(hash),
      m_length(static_cast<uint32_t>(probe.m_length)), m_string(probe.m_text, probe.m_length)
{
    char* chars = reinterpret_cast<char*>(this + 1);
    if (probe.m_length > 0) std::memcpy(chars, probe.m_text, static_cast<size_t>(probe.m_length));
    chars[probe.m_length] = '\0';
}

KyrVltKSCommon* KyrVltKSCommon::Create(const KyrVltKSTemporary& probe, unsigned int whereFlags)
{
    if (!ProbeHoldsText(probe)) return nullptr;
    const size_t bytes = sizeof(KyrVltKSCommon) + static_cast<size_t>(probe.m_length) + 1;
    void* block = KyrVltCheckMalloc(std::malloc(bytes), bytes);
    if (block == nullptr) return nullptr;
    const char* text = probe.m_length > 0 ? probe.m_text : "";
    const unsigned int hash = KyrVlt::ComputeHashKeyV2(text, probe.m_length);
    return ::new (block) KyrVltKSCommon(KyrVltKSTemporary(text, hash, probe.m_length), hash, whereFlags);
}

int KyrVltKSCommon::Cmp(const KyrVltSharable* other) const
{
    const KyrVltKSCommon* record = dynamic_cast<const KyrVltKSCommon*>(other);
    if (record == nullptr) return KyrVltSharable::Cmp(other);
    if (record == this) return 0;
    return TextCompare(Chars(), m_length, record->Chars(), record->m_length);
}

KyrVltKSCommon::~KyrVltKSCommon() = default;

const char* KyrVltKSCommon::GetChars() const noexcept
{
    return Chars();
}

void KyrVltKSCommon::operator delete(void* block) noexcept
{
    std::free(block);
}

// ---- namespaces ----------------------------------------------------------------------------

constinit std::atomic<KyrVltKeyNS*> KyrVltKeyNS::s_global{nullptr};

KyrVltKeyNS::KyrVltKeyNS() noexcept : KyrVltKeyNS(nullptr) {}

KyrVltKeyNS::KyrVltKeyNS(KyrVltKeyNS* parent) noexcept : m_parent(parent), m_set(kSetSizeHint) {}

KyrVltKeyNS::~KyrVltKeyNS()
{
    WriteGuard lock(m_lock);
    m_set.RemoveAll(sharable_manager());
}

KyrVltKeyNS* KyrVltKeyNS::MakeGlobal() noexcept
{
    KyrVltKeyNS* made = new (std::nothrow) KyrVltKeyNS();
    if (made == nullptr || made->m_set.GetTable() == nullptr) {
        delete made;
        KyrVltMemoryManager::OutOfMemory();
        return nullptr;
    }
    KyrVltKeyNS* expected = nullptr;
    if (s_global.compare_exchange_strong(expected, made, std::memory_order_acq_rel,
                                         std::memory_order_acquire))
        return made;
    // Another thread published first; this copy never held a record.
    delete made;
    return expected;
}

KyrVltKSCommon* KyrVltKeyNS::Find(const KyrVltKSTemporary& probe) const
{
    const KyrVltBaseSetInternal* table = m_set.GetTable();
    if (table == nullptr) return nullptr;
    return AsRecord(table->FindInBucket(probe.m_hash, [&probe](const void* item) {
        const KyrVltKSCommon* record = AsRecord(const_cast<void*>(item));
        return record->KeyHash() == probe.m_hash &&
               record->Length() == static_cast<unsigned int>(probe.m_length) &&
               KyrVltKSCommon::SameBytes(record->Chars(), probe.m_text,
                                         static_cast<unsigned int>(probe.m_length));
    }));
}

KyrVltKSCommon* KyrVltKeyNS::Exists(const KyrVltKSTemporary& probe) const
{
    if (!ProbeHoldsText(probe)) return nullptr;
    ReadGuard lock(m_lock);
    return Find(probe);
}

KyrVltKSCommon* KyrVltKeyNS::Exists(const char* text, int length) const
{
    if (text == nullptr) text = "";
    if (length < 0) length = strlen_i32(text);
    return Exists(KyrVltKSTemporary(text, length));
}

KyrVltKSCommon* KyrVltKeyNS::Exists(const KyrVltKSCommon* record) const
{
    if (record == nullptr) return nullptr;
    ReadGuard lock(m_lock);
    return AsRecord(m_set.LocateItem(sharable_manager(), AsItem(record)));
}

int KyrVltKeyNS::Test(const KyrVltKSCommon* a, const KyrVltKSCommon* b) const
{
    return a != nullptr && Exists(a) == b ? 1 : 0;
}

int KyrVltKeyNS::Size() const
{
    ReadGuard lock(m_lock);
    return m_set.Size();
}

KyrVltKSCommon* KyrVltKeyNS::Insert(KyrVltKSCommon* record)
{
    WriteGuard lock(m_lock);
    if (m_set.GetTable() == nullptr) return nullptr;
    const int before = m_set.Size();
    void* present = m_set.InsertItem(sharable_manager(), AsItem(record));
    if (present != nullptr) return AsRecord(present);
    // A set that could not grow answers null without holding the record.
    return m_set.Size() > before ? record : nullptr;
}

KyrVltKSCommon* KyrVltKeyNS::Put(const KyrVltKSTemporary& probe)
{
    if (!ProbeHoldsText(probe)) return nullptr;
    if (KyrVltKSCommon* found = Exists(probe)) return found;
    if (m_parent != nullptr) {
        // The root makes the record; a child holds a reference to it.
        KyrVltKSCommon* record = m_parent->Put(probe);
        return record != nullptr ? Insert(record) : nullptr;
    }
    // Made outside the lock: the allocation and the platform string are the
    // slow part. A thread that lost the race adopts the winner's record.
    KyrVltKSCommon* made = KyrVltKSCommon::Create(probe, IsGlobal() ? KyrVltKSCommon::kMadeInGlobal
                                                                    : KyrVltKSCommon::kMadeInOther);
    if (made == nullptr) return nullptr;
    KyrVltKSCommon* held = Insert(made);
    // The set's reference (when it took the new record) keeps it alive.
    made->Release();
    return held;
}
