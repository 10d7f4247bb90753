// The hash table behind the hash sets: separate chaining in per-bucket
// vectors over 8-byte items. A bucket is 0 (empty), an item (lowest bit clear)
// or the address plus 1 of a bucket vector holding at least two items. A
// bucket vector keeps each item's hash beside it, so that a lookup whose
// probe knows equal items hash alike need not fetch the other items: in the
// tables of typed hash maps whose lookups do so (integer and pointer keys).
//
// The table is counted: copies of a set share it, and it may be changed only
// while fewer than two holders share it (Mutable). It never knows its items'
// manager; every operation that touches items takes it, and the holder that
// lets go of the last count destroys the items (ReleaseWith).
#pragma once

#include "KyrVltBaseIter.h"
#include "KyrVltCollecManager.h"
#include "KyrVltSharable.h"

#include <atomic>
#include <cstdint>

class KyrVltBaseSetInternal : public KyrVltSharable
{
public:
    // A bucket vector: a count and a room, followed by room item slots, then
    // in a table that keeps hashes (KeepsHashes) room hash slots, the
    // manager's hash of the item in the same slot.
    struct BucketVector
    {
        uint32_t m_size;
        uint32_t m_room;
        void** Items() noexcept { return reinterpret_cast<void**>(this + 1); }
        void* const* Items() const noexcept { return reinterpret_cast<void* const*>(this + 1); }
        uint32_t* Hashes() noexcept { return reinterpret_cast<uint32_t*>(Items() + m_room); }
        const uint32_t* Hashes() const noexcept
        {
            return reinterpret_cast<const uint32_t*>(Items() + m_room);
        }
    };

    // A table whose bucket count is rounded from sizeHint; the bucket array
    // is made at the first insertion. width must be 8. Null after a report.
    static KyrVltBaseSetInternal* Create(unsigned int sizeHint, unsigned int width = sizeof(void*));

    // The first odd number from n on (n with its lowest bit set) that none of
    // the primes 3 to 37 divides, a number not above a tested prime being
    // accepted once that prime is reached.
    static unsigned int RoundBucketCount(unsigned int n) noexcept;

    // Adds a copy of item, or returns the equal item already present (after
    // assigning item over it when replace is set). noCompare skips the
    // equality tests (the caller knows the item is new). Null: added.
    void* Insert(const KyrVltCollecManager& m, void* item, int replace, int noCompare);
    // The present item equal to item, or null.
    void* Locate(const KyrVltCollecManager& m, const void* item) const
    {
        if (m_datas == nullptr) return nullptr;
        if (IsWordManager(m)) {
            // Equal items are equal words: no manager call per probe.
            const uintptr_t word = reinterpret_cast<uintptr_t>(item);
            const uintptr_t bucket = m_datas[BucketOf(static_cast<unsigned int>(word))];
            if (bucket == word) return const_cast<void*>(item);
            if ((bucket & 1) == 0) return nullptr;
            const BucketVector* v = reinterpret_cast<const BucketVector*>(bucket - 1);
            void* const* items = v->Items();
            for (uint32_t i = 0; i < v->m_size; ++i)
                if (items[i] == item) return items[i];
            return nullptr;
        }
        if (__builtin_expect(!WidthOk(m), 0)) return ReportWidth();
        const uintptr_t bucket = m_datas[BucketOf(m.Hash(&item))];
        if (bucket == 0) return nullptr;
        if ((bucket & 1) == 0)
            return m.Compare(&bucket, &item) == 0 ? reinterpret_cast<void*>(bucket) : nullptr;
        return LocateInVector(m, bucket, item);
    }
    // As Locate, with a manager of a final type that the caller names: its
    // Hash and Compare are resolved at compile time, the bucket vector
    // included. probe must hash and compare as the items' own manager does.
    // A probe may declare, as static constexpr bools, kHashFilters (items it
    // finds equal always hash alike: a slot of another hash is skipped
    // without fetching its item) and kHashDecides (besides, items of one
    // hash are equal: a slot of the same hash is the item).
    template <class Probe> void* LocateAs(const Probe& probe, const void* item) const
    {
        if (m_datas == nullptr) return nullptr;
        const unsigned int hash = probe.Probe::Hash(&item);
        const uintptr_t bucket = m_datas[BucketOf(hash)];
        if (bucket == 0) return nullptr;
        if ((bucket & 1) == 0)
            return probe.Probe::Compare(&bucket, &item) == 0 ? reinterpret_cast<void*>(bucket) : nullptr;
        const BucketVector* v = reinterpret_cast<const BucketVector*>(bucket - 1);
        void* const* items = v->Items();
        if constexpr (HashFilters<Probe>()) {
            if (m_keepsHashes) {
                const uint32_t* hashes = v->Hashes();
                for (uint32_t i = 0; i < v->m_size; ++i) {
                    if (hashes[i] != hash) continue;
                    if constexpr (HashDecides<Probe>()) return items[i];
                    if (probe.Probe::Compare(&items[i], &item) == 0) return items[i];
                }
                return nullptr;
            }
        }
        for (uint32_t i = 0; i < v->m_size; ++i)
            if (probe.Probe::Compare(&items[i], &item) == 0) return items[i];
        return nullptr;
    }
    // The first item of the bucket that hash selects for which match (item)
    // is true, in the order of NextInBucket; null when there is none. For
    // lookups by something other than an item (a text, for example).
    template <class Match> void* FindInBucket(unsigned int hash, const Match& match) const
    {
        if (m_datas == nullptr) return nullptr;
        const uintptr_t bucket = m_datas[BucketOf(hash)];
        if (bucket == 0) return nullptr;
        if ((bucket & 1) == 0)
            return match(reinterpret_cast<void*>(bucket)) ? reinterpret_cast<void*>(bucket) : nullptr;
        const BucketVector* v = reinterpret_cast<const BucketVector*>(bucket - 1);
        void* const* items = v->Items();
        for (uint32_t i = 0; i < v->m_size; ++i)
            if (items[i] != nullptr && match(items[i])) return items[i];
        return nullptr;
    }
    // Removes the item equal to item and returns its value, read before the
    // manager destroyed the table's hold on it; null when absent. May shrink.
    void* Remove(const KyrVltCollecManager& m, void* item);
    // Rebuilds the bucket array with n buckets (rounded); the items move
    // over as they are, without copy or comparison.
    void Rehash(const KyrVltCollecManager& m, unsigned int n);
    // Destroys every item, frees every vector and the array; 3 buckets, no array.
    void Clear(const KyrVltCollecManager& m);

    // With a cursor starting at 0: the next item of the bucket that hash
    // selects (whatever the item's own hash), null after the last. Calling
    // again after the null is a broken invariant.
    void* NextInBucket(unsigned int hash, int& cursor) const;
    // The next non-null item of a run of count items, with the same cursor
    // rules: the enumeration of the small set forms.
    static void* NextOfRun(void* const* items, int count, int& cursor);

    // Iteration in bucket order, within a vector in slot order. The cursor
    // starts at (0, 0); null at the end.
    void* NextItem(unsigned int& bucket, unsigned int& index) const;
    // A pointer iterator over the items that holds one count of the table;
    // null when the table holds no item.
    KyrVltBaseIter* Iterator(const KyrVltCollecManager& m) const;

    // Whether an insertion that finds its bucket taken rebuilds the table
    // first: the table grows only at a collision, with a new item or with
    // the present equal one.
    bool GrowsAtCollision() const noexcept
    {
        return static_cast<float>(m_insert) * 0.8f >= static_cast<float>(m_size);
    }

    unsigned int Size() const noexcept { return m_insert; }
    // Whether the bucket vectors hold their items' hashes: decided with the
    // manager that makes the first bucket array.
    bool KeepsHashes() const noexcept { return m_keepsHashes; }
    unsigned int BucketCount() const noexcept { return m_size; }
    bool HasArray() const noexcept { return m_datas != nullptr; }
    // May be changed: fewer than two holders.
    bool Mutable() const noexcept { return m_cRef.load(std::memory_order_acquire) < 2; }
    // One more holder.
    void Share() const noexcept
    {
        const_cast<std::atomic<uint32_t>&>(m_cRef).fetch_add(1, std::memory_order_relaxed);
    }
    // One holder less. The holder that brings the count to 0 destroys the
    // items with m and frees the table, so two holders letting go at once on
    // two threads can never both skip the destruction.
    void ReleaseWith(const KyrVltCollecManager& m);

    ~KyrVltBaseSetInternal() override;

private:
    explicit KyrVltBaseSetInternal(unsigned int bucketCount) noexcept;

    // A probe's declared flags (see LocateAs); false when it declares none.
    template <class Probe> static constexpr bool HashFilters() noexcept
    {
        if constexpr (requires { Probe::kHashFilters; })
            return Probe::kHashFilters;
        else
            return false;
    }
    template <class Probe> static constexpr bool HashDecides() noexcept
    {
        if constexpr (requires { Probe::kHashDecides; })
            return HashFilters<Probe>() && Probe::kHashDecides;
        else
            return false;
    }

    static bool WidthOk(const KyrVltCollecManager& m) noexcept { return m.SizeOf() == sizeof(void*); }
    // naive_manager and com_manager: items are equal exactly when their words
    // are, and hash to their low 32 bits, so the table tests them itself.
    static bool IsWordManager(const KyrVltCollecManager& m) noexcept
    {
        return &m == s_wordManagers[0] || &m == s_wordManagers[1];
    }
    static unsigned int HashOf(const KyrVltCollecManager& m, const void* item)
    {
        return IsWordManager(m) ? static_cast<unsigned int>(reinterpret_cast<uintptr_t>(item))
                                : m.Hash(&item);
    }
    // Whether the stored item equals item.
    static bool Equal(const KyrVltCollecManager& m, const void* stored, const void* item)
    {
        return IsWordManager(m) ? stored == item : m.Compare(&stored, &item) == 0;
    }
    // Reports a manager whose items are not 8 bytes wide; null.
    static void* ReportWidth();
    // hash mod the bucket count, by multiplication with a reciprocal kept
    // beside the count (exact for every 32-bit hash and count).
    unsigned int BucketOf(unsigned int hash) const noexcept
    {
        const uint64_t low = m_reciprocal * hash;
        return static_cast<unsigned int>((static_cast<unsigned __int128>(low) * m_size) >> 64);
    }
    void SetBucketCount(unsigned int n) noexcept;
    void* LocateInVector(const KyrVltCollecManager& m, uintptr_t bucket, const void* item) const;
    // Places an item of that hash that is known to be new: raw moves, no load
    // check. False (the item not placed) when a bucket vector cannot be made.
    bool Place(const KyrVltCollecManager& m, void* item, unsigned int hash);
    // Makes *bucket, holding one item, a vector of item (first) and the
    // present one (second). False after a report, the bucket unchanged.
    bool Pair(const KyrVltCollecManager& m, uintptr_t* bucket, void* item, unsigned int hash);
    // Appends item (as it is) to the vector of *bucket, growing the vector by
    // a quarter when full. False after a report.
    bool Append(uintptr_t* bucket, void* item, unsigned int hash);
    // Whether a table whose items m manages keeps their hashes: only pair
    // cells of the keys whose typed lookups use them; elsewhere they would
    // only make the vectors larger.
    static bool HashesWorthKeeping(const KyrVltCollecManager& m) noexcept;
    void ShrinkCheck(const KyrVltCollecManager& m);
    // Frees every vector and the array without touching the items.
    void FreeStorage() noexcept;

    static const KyrVltCollecManager* const s_wordManagers[2];

    uint32_t m_insert;  // items
    uint32_t m_size;    // buckets
    uintptr_t* m_datas; // the buckets; null before the first insertion
    uint64_t m_reciprocal;
    bool m_keepsHashes;
};
