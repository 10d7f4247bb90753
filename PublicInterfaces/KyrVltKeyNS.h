// Key-string namespaces: the sets of interned records behind key strings.
//
// A root namespace makes and owns its records; a child interns through its
// parent (so the root makes every record) and holds references to its
// ancestors' records. The handle of a text is therefore one per root. The
// global namespace is the process-wide root of every key made without naming
// a namespace; it is never destroyed. Destroying another root frees its
// records: handles into it become invalid then. A child must die before its
// parent.
//
// Lookups take the namespace's lock shared and insertions exclusive; two
// threads interning one text at once still get one record.
//
// A namespace holds its records (one reference each) in a hash table of its
// own: open addressing over a power-of-two table, at most half full, whose
// slots carry each record's key hash and length, so that a lookup reads a
// record's bytes only when both match its text's.
#pragma once

#include "KyrVltKeyString.h"

#include <atomic>
#include <cstdint>
#include <shared_mutex>

class KyrVltKeyNS
{
public:
    // A root namespace.
    KyrVltKeyNS() noexcept;
    // A child of parent (a root when parent is null).
    explicit KyrVltKeyNS(KyrVltKeyNS* parent) noexcept;
    KyrVltKeyNS(const KyrVltKeyNS&) = delete;
    KyrVltKeyNS& operator=(const KyrVltKeyNS&) = delete;
    // Releases every record held.
    ~KyrVltKeyNS();

    // The global namespace, made on first use; null only after a reported
    // out-of-memory.
    static KyrVltKeyNS* Global() noexcept
    {
        KyrVltKeyNS* ns = s_global.load(std::memory_order_acquire);
        return ns != nullptr ? ns : MakeGlobal();
    }

    // The record of the probe's text held here, or null; the parent is not
    // consulted.
    KyrVltKSCommon* Exists(const KyrVltKSTemporary& probe) const;
    // The same for a text (null counts as "") of length bytes (negative: up
    // to the NUL).
    KyrVltKSCommon* Exists(const char* text, int length = -1) const;
    // The record held here whose text equals the record's, or null.
    KyrVltKSCommon* Exists(const KyrVltKSCommon* record) const;
    // Interns the probe's text: the record held, or a new one. Null only
    // after a reported failure or for a probe that holds no text.
    KyrVltKSCommon* Put(const KyrVltKSTemporary& probe);
    // Put, returning the handle (the record's characters).
    const char* PutS(const KyrVltKSTemporary& probe)
    {
        KyrVltKSCommon* record = Put(probe);
        return record != nullptr ? record->Chars() : nullptr;
    }
    // 1 when the record held here that equals a is exactly b, else 0.
    int Test(const KyrVltKSCommon* a, const KyrVltKSCommon* b) const;

    KyrVltKeyNS* Parent() const noexcept { return m_parent; }
    // The number of records held here.
    int Size() const;
    bool IsGlobal() const noexcept { return this == s_global.load(std::memory_order_acquire); }

private:
    friend class KyrVltKeyString;

    // One entry of the table; an empty slot has no record.
    struct Slot
    {
        KyrVltKSCommon* m_record;
        uint32_t m_hash;
        uint32_t m_length;
    };

    static KyrVltKeyNS* MakeGlobal() noexcept;
    // Hash and length spread over the top bits, where the slot is taken: a
    // multiplication carries every bit of its operand upwards.
    static uint64_t SlotMix(unsigned int hash, unsigned int length) noexcept
    {
        return (static_cast<uint64_t>(hash) ^ (static_cast<uint64_t>(length) << 31)) * 0x9E3779B97F4A7C15ull;
    }
    // The lookup itself; the caller holds the lock (or the
    // process has one thread). The probe's hash must be its text's for a
    // record to be found.
    KyrVltKSCommon* Find(const KyrVltKSTemporary& probe) const noexcept
    {
        if (m_slots == nullptr) return nullptr;
        const unsigned int length = static_cast<unsigned int>(probe.m_length);
        uint64_t i = SlotMix(probe.m_hash, length) >> m_shift;
        for (uint64_t step = 1;; i = (i + step++) & m_mask) {
            const Slot& slot = m_slots[i];
            if (slot.m_record == nullptr) return nullptr;
            if (slot.m_hash == probe.m_hash && slot.m_length == length &&
                KyrVltKSCommon::SameBytes(slot.m_record->Chars(), probe.m_text, length))
                return slot.m_record;
        }
    }
    // Put for a probe whose hash is known to be its text's.
    KyrVltKSCommon* PutHashed(const KyrVltKSTemporary& probe);
    // Inserts record (adding the namespace's reference) under the exclusive
    // lock: the record now held for its text, or null after a reported
    // failure to grow the table.
    KyrVltKSCommon* Insert(KyrVltKSCommon* record);
    // Makes room in the table for one more record; false after a report.
    bool ReserveSlot();
    // Enters an entry whose record is absent from the table (room made).
    // Probes step 1, 2, 3... slots on, which visits every slot of a power
    // of two, and texts of one hash do not lengthen the probes of others.
    void Place(const Slot& entry) noexcept;

    KyrVltKeyNS* m_parent;
    mutable std::shared_mutex m_lock;
    Slot* m_slots = nullptr;   // null before the first record
    uint64_t m_mask = 0;       // slots - 1
    unsigned int m_shift = 64; // 64 - log2(slots)
    unsigned int m_indexed = 0;

    static std::atomic<KyrVltKeyNS*> s_global;
};
