// Key-string namespaces and their interned records.
#include "KyrVltKeyNS.h"

#include "KyrVltAssert.h"
#include "KyrVltManagers.h"
#include "KyrVltMemoryManager.h"
#include "KyrVltUTF8String.h"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include <sys/single_threaded.h>

namespace {

// A namespace's lock is taken only once the process has had a second thread:
// until then nobody can race on the table. The C library clears the flag for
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
    // Whether the lock was taken: the process has had a second thread.
    bool Locked() const noexcept { return m_lock != nullptr; }

private:
    std::shared_mutex* m_lock;
};
using ReadGuard = Guard<true>;
using WriteGuard = Guard<false>;

constexpr uint64_t kFirstSlots = 16;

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
    const char* text = probe.m_length > 0 ? probe.m_text : "";
    return Make(KyrVltKSTemporary(text, KyrVlt::ComputeHashKeyV2(text, probe.m_length), probe.m_length),
                whereFlags);
}

KyrVltKSCommon* KyrVltKSCommon::Make(const KyrVltKSTemporary& probe, unsigned int whereFlags)
{
    const size_t bytes = sizeof(KyrVltKSCommon) + static_cast<size_t>(probe.m_length) + 1;
    void* block = KyrVltCheckMalloc(std::malloc(bytes), bytes);
    if (block == nullptr) return nullptr;
    return ::new (block) KyrVltKSCommon(probe, probe.m_hash, whereFlags);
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

KyrVltKeyNS::KyrVltKeyNS(KyrVltKeyNS* parent) noexcept : m_parent(parent) {}

KyrVltKeyNS::~KyrVltKeyNS()
{
    WriteGuard lock(m_lock);
    const uint64_t capacity = m_slots != nullptr ? m_mask + 1 : 0;
    for (uint64_t i = 0; i < capacity; ++i)
        if (m_slots[i].m_record != nullptr) m_slots[i].m_record->Release();
    std::free(m_slots);
}

KyrVltKeyNS* KyrVltKeyNS::MakeGlobal() noexcept
{
    KyrVltKeyNS* made = new (std::nothrow) KyrVltKeyNS();
    if (made == nullptr) {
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
    return Find(KyrVltKSTemporary(record->Chars(), record->KeyHash(), static_cast<int>(record->Length())));
}

int KyrVltKeyNS::Test(const KyrVltKSCommon* a, const KyrVltKSCommon* b) const
{
    return a != nullptr && Exists(a) == b ? 1 : 0;
}

int KyrVltKeyNS::Size() const
{
    ReadGuard lock(m_lock);
    return static_cast<int>(m_indexed);
}

bool KyrVltKeyNS::ReserveSlot()
{
    const uint64_t capacity = m_slots != nullptr ? m_mask + 1 : 0;
    // At most half full: a miss ends after a couple of slots.
    if (2 * (uint64_t(m_indexed) + 1) <= capacity) return true;
    const uint64_t grown = capacity != 0 ? 2 * capacity : kFirstSlots;
    const size_t bytes = static_cast<size_t>(grown) * sizeof(Slot);
    Slot* slots =
        static_cast<Slot*>(KyrVltCheckMalloc(std::calloc(static_cast<size_t>(grown), sizeof(Slot)), bytes));
    if (slots == nullptr) return false;
    Slot* old = m_slots;
    m_slots = slots;
    m_mask = grown - 1;
    m_shift = static_cast<unsigned int>(64 - std::countr_zero(grown));
    // Slots carry hash and length: the records are not read again.
    for (uint64_t i = 0; i < capacity; ++i)
        if (old[i].m_record != nullptr) Place(old[i]);
    std::free(old);
    return true;
}

void KyrVltKeyNS::Place(const Slot& entry) noexcept
{
    uint64_t i = SlotMix(entry.m_hash, entry.m_length) >> m_shift;
    for (uint64_t step = 1; m_slots[i].m_record != nullptr; ++step)
        i = (i + step) & m_mask;
    m_slots[i] = entry;
}

KyrVltKSCommon* KyrVltKeyNS::Insert(KyrVltKSCommon* record)
{
    WriteGuard lock(m_lock);
    const KyrVltKSTemporary probe(record->Chars(), record->KeyHash(), static_cast<int>(record->Length()));
    // Another thread may have put the text since this one looked; while the
    // process has one thread, nobody can have.
    if (lock.Locked())
        if (KyrVltKSCommon* present = Find(probe)) return present;
    if (!ReserveSlot()) return nullptr;
    // The namespace's own reference.
    record->AddRef();
    Place(Slot{record, record->KeyHash(), record->Length()});
    ++m_indexed;
    return record;
}

KyrVltKSCommon* KyrVltKeyNS::Put(const KyrVltKSTemporary& probe)
{
    if (!ProbeHoldsText(probe)) return nullptr;
    // A caller's probe may carry any hash; records carry their text's.
    const char* text = probe.m_length > 0 ? probe.m_text : "";
    return PutHashed(KyrVltKSTemporary(text, KyrVlt::ComputeHashKeyV2(text, probe.m_length), probe.m_length));
}

KyrVltKSCommon* KyrVltKeyNS::PutHashed(const KyrVltKSTemporary& probe)
{
    if (KyrVltKSCommon* found = Exists(probe)) return found;
    if (m_parent != nullptr) {
        // The root makes the record; a child holds a reference to it.
        KyrVltKSCommon* record = m_parent->PutHashed(probe);
        return record != nullptr ? Insert(record) : nullptr;
    }
    // Made outside the lock: the allocation and the platform string are the
    // slow part. A thread that lost the race adopts the winner's record.
    KyrVltKSCommon* made = KyrVltKSCommon::Make(probe, IsGlobal() ? KyrVltKSCommon::kMadeInGlobal
                                                                  : KyrVltKSCommon::kMadeInOther);
    if (made == nullptr) return nullptr;
    KyrVltKSCommon* held = Insert(made);
    // The namespace's reference (when it took the new record) keeps it alive.
    made->Release();
    return held;
}
