// The hash table of the hash sets: buckets holding one item inline, bucket
// vectors for collisions, growth on collision and shrinking on removal.
#include "KyrVltBaseSetInternal.h"

#include "KyrVltAssert.h"
#include "KyrVltManagers.h"
#include "KyrVltMap.h"
#include "KyrVltMemoryManager.h"

#include <cstring>

static const char VLT_SOURCE_NAME[] = "KyrVltKernel.m/src/KyrVltBaseSetInternal";

// The line numbers its reports give: fixed, so that a message reads the same
// whatever the code around its check becomes.
constexpr int kLineCreate = 111;
constexpr int kLineRehashSize = 123;
constexpr int kLineRehashAllocated = 131;
constexpr int kLineRehashMutable = 142;
constexpr int kLineRehashTest = 160;
constexpr int kLineNextOfRun = 414;

namespace {

typedef KyrVltBaseSetInternal::BucketVector BucketVector;

constexpr uintptr_t kVectorTag = 1;
constexpr unsigned int kClearedBucketCount = 3;
// The largest bucket count: the array must stay addressable, and rounding
// must not wrap.
constexpr unsigned int kMaxBucketCount = 0x7FFFFFFFu;

inline bool IsVector(uintptr_t bucket) noexcept
{
    return (bucket & kVectorTag) != 0;
}
inline BucketVector* VectorOf(uintptr_t bucket) noexcept
{
    return reinterpret_cast<BucketVector*>(bucket - kVectorTag);
}
inline void* ItemOf(uintptr_t bucket) noexcept
{
    return reinterpret_cast<void*>(bucket);
}

// A vector with room items (and their hashes when kept) and count 0 (Heap
// strategy). Null after a report.
BucketVector* NewVector(uint32_t room, bool hashes)
{
    if (!VLTASSERT_T(1 < room, "1 < iSize")) return nullptr;
    const size_t slot = sizeof(void*) + (hashes ? sizeof(uint32_t) : 0);
    const size_t bytes = sizeof(BucketVector) + static_cast<size_t>(room) * slot;
    void* block = KyrVltMemoryManager::Alloc(KyrVltMemoryManager::Heap, bytes);
    if (block == nullptr) return nullptr;
    BucketVector* v = static_cast<BucketVector*>(block);
    if (!VLTASSERT_T((reinterpret_cast<uintptr_t>(v) & kVectorTag) == 0, "BUCKET_NOT_A_VECTOR(ret)")) {
        KyrVltMemoryManager::Free(KyrVltMemoryManager::Heap, block);
        return nullptr;
    }
    v->m_size = 0;
    v->m_room = room;
    return v;
}

// trunc(count * factor) in 32-bit floats, kept within the bucket counts.
inline unsigned int Scaled(uint32_t count, float factor) noexcept
{
    const float v = static_cast<float>(count) * factor;
    return v >= static_cast<float>(kMaxBucketCount) ? kMaxBucketCount : static_cast<unsigned int>(v);
}

inline void FreeVector(BucketVector* v) noexcept
{
    KyrVltMemoryManager::Free(KyrVltMemoryManager::Heap, v);
}

// The set's own copy of item: the manager's assignment over a cleared slot,
// as every item enters a set. Null when the manager could not copy (reported).
inline void* CopyOf(const KyrVltCollecManager& m, void* item)
{
    void* slot = nullptr;
    m.SetVect(&slot, &item, 1);
    return slot;
}

// Gives up a copy that found no place.
inline void Drop(const KyrVltCollecManager& m, void* copy)
{
    m.UnsetVect(&copy, 1);
}

// How far Clear looks ahead: vectors first, then their items; from which
// bucket count on.
constexpr unsigned int kFetchAheadBuckets = 1u << 15;
constexpr unsigned int kVectorAhead = 8;
constexpr unsigned int kItemsAhead = 4;

// Asks for the memory the bucket's items point to. Items that are no
// addresses make harmless requests.
inline void PrefetchItems(uintptr_t bucket) noexcept
{
    if (bucket == 0) return;
    if (!IsVector(bucket)) {
        __builtin_prefetch(ItemOf(bucket));
        return;
    }
    const BucketVector* v = VectorOf(bucket);
    for (uint32_t i = 0; i < v->m_size; ++i)
        __builtin_prefetch(v->Items()[i]);
}

// The first slot equal to item by same(slot, item), or null.
template <class Same> inline void* ScanVector(void* const* items, uint32_t size, const void* item, Same same)
{
    for (uint32_t i = 0; i < size; ++i)
        if (same(items[i], item)) return items[i];
    return nullptr;
}

} // namespace

// Filled when the library is loaded; until then (static initialisation of
// other libraries) every manager takes the general path.
const KyrVltCollecManager* const KyrVltBaseSetInternal::s_wordManagers[2] = {&naive_manager(),
                                                                             &com_manager()};

// --- creation -------------------------------------------------------------------

unsigned int KyrVltBaseSetInternal::RoundBucketCount(unsigned int n) noexcept
{
    static constexpr unsigned int kPrimes[] = {3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37};
    if (n > kMaxBucketCount) n = kMaxBucketCount;
    n |= 1;
    for (;;) {
        bool accepted = true;
        for (unsigned int p : kPrimes) {
            if (n <= p) break;
            if (n % p == 0) {
                accepted = false;
                break;
            }
        }
        if (accepted) return n;
        n += 2;
    }
}

KyrVltBaseSetInternal::KyrVltBaseSetInternal(unsigned int bucketCount) noexcept
    : KyrVltSharable(kUntracked), m_insert(0), m_size(0), m_datas(nullptr), m_reciprocal(0),
      m_keepsHashes(false)
{
    SetBucketCount(bucketCount);
}

KyrVltBaseSetInternal* KyrVltBaseSetInternal::Create(unsigned int sizeHint, unsigned int width)
{
    if (!VLTASSERT_TL(width == sizeof(void*), "iSizeOf == sizeof(void*)", kLineCreate)) return nullptr;
    return KyrVltCheckNew(new KyrVltBaseSetInternal(RoundBucketCount(sizeHint)));
}

namespace {

// The key managers of the typed hash maps whose lookups pass over the cells
// of other hashes (KyrVltMap.h).
template <class... K> bool FiltersByHash(const KyrVltCollecManager& keys) noexcept
{
    return (... || (KyrVltMapDetail::kKeyHashFilters<KyrVltMapDetail::InlineKey<K>> &&
                    &keys == &KyrVltDefaultCollecManager<K>::manager()));
}

} // namespace

bool KyrVltBaseSetInternal::HashesWorthKeeping(const KyrVltCollecManager& m) noexcept
{
    // The set's mover stands for the items' own manager.
    const auto* mover = dynamic_cast<const KyrVltReallocateSetManager*>(&m);
    const auto* pairs =
        dynamic_cast<const KyrVltPairCollecManager*>(mover != nullptr ? &mover->RealManager() : &m);
    return pairs != nullptr &&
           FiltersByHash<int, unsigned int, long, unsigned long, long long, unsigned long long, void*,
                         KyrMetaClass*, IUnknown*, KyrBaseUnknown*>(pairs->KeyManager());
}

void* KyrVltBaseSetInternal::ReportWidth()
{
    VLTASSERT_T(false, "iSizeOf == sizeof(void*)");
    return nullptr;
}

void KyrVltBaseSetInternal::SetBucketCount(unsigned int n) noexcept
{
    m_size = n;
    // floor((2^64 - 1) / n) + 1: hash mod n is then the high word of
    // (reciprocal * hash) * n, for every 32-bit hash.
    m_reciprocal = UINT64_MAX / n + 1;
}

KyrVltBaseSetInternal::~KyrVltBaseSetInternal()
{
    // The owners destroy the items first (ReleaseWith, Clear); what is left
    // here is storage only.
    FreeStorage();
}

void KyrVltBaseSetInternal::FreeStorage() noexcept
{
    if (m_datas == nullptr) return;
    for (unsigned int b = 0; b < m_size; ++b)
        if (IsVector(m_datas[b])) FreeVector(VectorOf(m_datas[b]));
    KyrVltMemoryManager::Free(KyrVltMemoryManager::Heap, m_datas);
    m_datas = nullptr;
}

void KyrVltBaseSetInternal::ReleaseWith(const KyrVltCollecManager& m)
{
    const uint32_t old = m_cRef.fetch_sub(1, std::memory_order_acq_rel);
    if (__builtin_expect(old == 1, 0)) {
        Clear(m);
        delete this;
        return;
    }
    if (__builtin_expect(old == 0, 0)) {
        m_cRef.fetch_add(1, std::memory_order_relaxed);
        VLTASSERT_T(old != 0, "m_cRef.counter");
    }
}

// --- insertion ------------------------------------------------------------------

bool KyrVltBaseSetInternal::Pair(const KyrVltCollecManager& m, uintptr_t* bucket, void* item,
                                 unsigned int hash)
{
    void* present = ItemOf(*bucket);
    // Hashed before the vector is made: a manager that reports leaves the bucket as it was.
    const unsigned int presentHash = m_keepsHashes ? HashOf(m, present) : 0;
    BucketVector* v = NewVector(2, m_keepsHashes);
    if (v == nullptr) return false;
    v->Items()[0] = item;
    v->Items()[1] = present;
    if (m_keepsHashes) {
        v->Hashes()[0] = hash;
        v->Hashes()[1] = presentHash;
    }
    v->m_size = 2;
    *bucket = reinterpret_cast<uintptr_t>(v) | kVectorTag;
    return true;
}

bool KyrVltBaseSetInternal::Append(uintptr_t* bucket, void* item, unsigned int hash)
{
    BucketVector* v = VectorOf(*bucket);
    if (v->m_size == v->m_room) {
        const uint64_t count = v->m_size;
        uint64_t room = count + count / 4; // trunc(count * 1.25)
        if (room < count + 1) room = count + 1;
        if (room > UINT32_MAX) {
            KyrVltOnIntegerOverflow(&room, 16);
            return false;
        }
        BucketVector* grown = NewVector(static_cast<uint32_t>(room), m_keepsHashes);
        if (grown == nullptr) return false;
        std::memcpy(grown->Items(), v->Items(), count * sizeof(void*));
        if (m_keepsHashes) std::memcpy(grown->Hashes(), v->Hashes(), count * sizeof(uint32_t));
        grown->m_size = v->m_size;
        FreeVector(v);
        v = grown;
        *bucket = reinterpret_cast<uintptr_t>(v) | kVectorTag;
    }
    v->Items()[v->m_size] = item;
    if (m_keepsHashes) v->Hashes()[v->m_size] = hash;
    ++v->m_size;
    return true;
}

void* KyrVltBaseSetInternal::Insert(const KyrVltCollecManager& m, void* item, int replace, int noCompare)
{
    if (!VLTASSERT_T(WidthOk(m), "iSizeOf == sizeof(void*)")) return nullptr;
    if (!VLTASSERT_T(item != nullptr, "NULL != new_item")) return nullptr;
    if (!VLTASSERT_T((reinterpret_cast<uintptr_t>(item) & 1) == 0, "!DATA_IS_A_SINGLE(new_item)"))
        return nullptr;
    if (m_datas == nullptr) {
        Rehash(m, m_size);
        if (m_datas == nullptr) return nullptr;
    }
    const unsigned int hash = HashOf(m, item);
    uintptr_t* bucket = &m_datas[BucketOf(hash)];
    if (*bucket == 0) {
        void* copy = CopyOf(m, item);
        if (copy == nullptr) return nullptr;
        *bucket = reinterpret_cast<uintptr_t>(copy);
        ++m_insert;
        return nullptr;
    }
    // The table grows only when a new item collides.
    if (GrowsAtCollision()) {
        Rehash(m, Scaled(m_insert, 2.2f));
        bucket = &m_datas[BucketOf(hash)];
        if (*bucket == 0) {
            void* copy = CopyOf(m, item);
            if (copy == nullptr) return nullptr;
            *bucket = reinterpret_cast<uintptr_t>(copy);
            ++m_insert;
            return nullptr;
        }
    }
    if (!IsVector(*bucket)) {
        void* present = ItemOf(*bucket);
        if (!noCompare && Equal(m, present, item)) {
            if (replace) m.SetVect(bucket, &item, 1);
            return present;
        }
        void* copy = CopyOf(m, item);
        if (copy == nullptr) return nullptr;
        if (!Pair(m, bucket, copy, hash)) {
            Drop(m, copy);
            return nullptr;
        }
        ++m_insert;
        return nullptr;
    }
    BucketVector* v = VectorOf(*bucket);
    if (!noCompare) {
        void** items = v->Items();
        for (uint32_t i = 0; i < v->m_size; ++i) {
            if (Equal(m, items[i], item)) {
                void* present = items[i];
                if (replace) {
                    // The slot's hash stays the hash of the item it holds.
                    m.SetVect(&items[i], &item, 1);
                    if (m_keepsHashes) v->Hashes()[i] = hash;
                }
                return present;
            }
        }
    }
    void* copy = CopyOf(m, item);
    if (copy == nullptr) return nullptr;
    if (!Append(bucket, copy, hash)) {
        Drop(m, copy);
        return nullptr;
    }
    ++m_insert;
    return nullptr;
}

bool KyrVltBaseSetInternal::Place(const KyrVltCollecManager& m, void* item, unsigned int hash)
{
    uintptr_t* bucket = &m_datas[BucketOf(hash)];
    if (*bucket == 0) {
        *bucket = reinterpret_cast<uintptr_t>(item);
    } else if (!IsVector(*bucket)) {
        if (!Pair(m, bucket, item, hash)) return false;
    } else if (!Append(bucket, item, hash)) {
        return false;
    }
    ++m_insert;
    return true;
}

void KyrVltBaseSetInternal::Rehash(const KyrVltCollecManager& m, unsigned int n)
{
    if (!VLTASSERT_TL(n > 0, "newSz > 0", kLineRehashSize)) return;
    if (!VLTASSERT_T(WidthOk(m), "iSizeOf == sizeof(void*)")) return;
    const unsigned int newSize = RoundBucketCount(n);
    if (newSize == m_size && m_datas != nullptr) return;
    // Checked before anything changes: a shared table is never rebuilt.
    if (m_datas != nullptr && !VLTASSERT_TL(Mutable(), "Mutable()", kLineRehashMutable)) return;
    const size_t bytes = static_cast<size_t>(newSize) * sizeof(uintptr_t);
    void* allocated = KyrVltMemoryManager::Alloc(KyrVltMemoryManager::Heap, bytes);
    if (!VLTASSERT_TL(allocated != nullptr, "NULL != allocated", kLineRehashAllocated)) return;
    std::memset(allocated, 0, bytes);

    uintptr_t* const old = m_datas;
    const unsigned int oldSize = m_size;
    const unsigned int oldCount = m_insert;
    // The first array: no vector exists yet whose form could change.
    if (old == nullptr) m_keepsHashes = HashesWorthKeeping(m);
    m_datas = static_cast<uintptr_t*>(allocated);
    SetBucketCount(newSize);
    m_insert = 0;
    if (old == nullptr) return;

    // The items move over as raw words: the set keeps its hold on them. The
    // old buckets stay until every item has its place, so that a bucket
    // vector that cannot be made leaves the table as it was.
    bool placed = true;
    for (unsigned int b = 0; b < oldSize && placed; ++b) {
        const uintptr_t bucket = old[b];
        if (bucket == 0) continue;
        if (!IsVector(bucket)) {
            placed = Place(m, ItemOf(bucket), HashOf(m, ItemOf(bucket)));
            continue;
        }
        // A vector's items keep their hashes: they are not asked again.
        const BucketVector* v = VectorOf(bucket);
        for (uint32_t i = 0; i < v->m_size && placed; ++i)
            placed = Place(m, v->Items()[i], m_keepsHashes ? v->Hashes()[i] : HashOf(m, v->Items()[i]));
    }
    uintptr_t* const dropped = placed ? old : m_datas;
    const unsigned int droppedSize = placed ? oldSize : m_size;
    for (unsigned int b = 0; b < droppedSize; ++b)
        if (IsVector(dropped[b])) FreeVector(VectorOf(dropped[b]));
    KyrVltMemoryManager::Free(KyrVltMemoryManager::Heap, dropped);
    if (!placed) {
        m_datas = old;
        SetBucketCount(oldSize);
        m_insert = oldCount;
        return;
    }
    // Every item must have found a place (each is new to the new array).
    VLTASSERT_TL(m_insert == oldCount, "NULL == test", kLineRehashTest);
}

// --- lookup and removal ---------------------------------------------------------

void* KyrVltBaseSetInternal::LocateInVector(const KyrVltCollecManager& m, uintptr_t bucket,
                                            const void* item) const
{
    const BucketVector* v = VectorOf(bucket);
    void* const* items = v->Items();
    const uint32_t size = v->m_size;
    // The manager is asked once, not per slot.
    if (IsWordManager(m))
        return ScanVector(items, size, item, [](const void* x, const void* y) { return x == y; });
    return ScanVector(items, size, item,
                      [&m](const void* x, const void* y) { return m.Compare(&x, &y) == 0; });
}

void* KyrVltBaseSetInternal::Remove(const KyrVltCollecManager& m, void* item)
{
    if (m_datas == nullptr) return nullptr;
    if (!VLTASSERT_T(WidthOk(m), "iSizeOf == sizeof(void*)")) return nullptr;
    uintptr_t* bucket = &m_datas[BucketOf(HashOf(m, item))];
    void* removed = nullptr;
    if (IsVector(*bucket)) {
        BucketVector* v = VectorOf(*bucket);
        void** items = v->Items();
        uint32_t found = v->m_size;
        for (uint32_t i = 0; i < v->m_size; ++i) {
            if (Equal(m, items[i], item)) {
                found = i;
                break;
            }
        }
        if (found < v->m_size) {
            if (v->m_size == 2) {
                --m_insert;
                removed = items[found];
                m.UnsetVect(&items[found], 1);
                *bucket = reinterpret_cast<uintptr_t>(items[1 - found]);
                FreeVector(v);
            } else {
                if (!VLTASSERT_T(v->m_size > 2, "vect->m_size > 2")) return nullptr;
                --m_insert;
                removed = items[found];
                m.UnsetVect(&items[found], 1);
                items[found] = items[v->m_size - 1];
                if (m_keepsHashes) v->Hashes()[found] = v->Hashes()[v->m_size - 1];
                items[v->m_size - 1] = nullptr;
                --v->m_size;
                if (v->m_size >= 8) return removed;
            }
        }
    } else if (*bucket != 0 && Equal(m, ItemOf(*bucket), item)) {
        --m_insert;
        removed = ItemOf(*bucket);
        m.UnsetVect(bucket, 1);
        *bucket = 0;
    }
    ShrinkCheck(m);
    return removed;
}

void KyrVltBaseSetInternal::ShrinkCheck(const KyrVltCollecManager& m)
{
    if (m_size < 12 || static_cast<float>(m_size) < 2.5f * static_cast<float>(m_insert)) return;
    const unsigned int n = Scaled(m_insert, 1.1f);
    if (n == 0)
        Clear(m);
    else
        Rehash(m, n);
}

void KyrVltBaseSetInternal::Clear(const KyrVltCollecManager& m)
{
    // With a manager of another width the items cannot be destroyed: only the storage goes.
    if (m_datas != nullptr && !VLTASSERT_T(WidthOk(m), "iSizeOf == sizeof(void*)")) FreeStorage();
    if (m_datas != nullptr) {
        // The items of large tables lie far apart: a few buckets ahead, the
        // vectors are fetched, and the pair cells of typed maps (the tables
        // that keep hashes; the pair manager reads each cell it destroys)
        // just before the manager reaches them. Small tables are in the
        // cache already.
        const bool ahead = m_size >= kFetchAheadBuckets;
        const bool readsItems = ahead && m_keepsHashes;
        for (unsigned int b = 0; b < m_size; ++b) {
            if (ahead && b + kVectorAhead < m_size && IsVector(m_datas[b + kVectorAhead]))
                __builtin_prefetch(VectorOf(m_datas[b + kVectorAhead]));
            if (readsItems && b + kItemsAhead < m_size) PrefetchItems(m_datas[b + kItemsAhead]);
            uintptr_t& bucket = m_datas[b];
            if (bucket == 0) continue;
            if (IsVector(bucket)) {
                BucketVector* v = VectorOf(bucket);
                m.UnsetVect(v->Items(), v->m_size);
                FreeVector(v);
            } else {
                m.UnsetVect(&bucket, 1);
            }
            bucket = 0;
        }
        KyrVltMemoryManager::Free(KyrVltMemoryManager::Heap, m_datas);
        m_datas = nullptr;
    }
    m_insert = 0;
    SetBucketCount(kClearedBucketCount);
}

// --- enumeration ----------------------------------------------------------------

void* KyrVltBaseSetInternal::NextOfRun(void* const* items, int count, int& cursor)
{
    int index = cursor;
    while (index >= 0 && index < count) {
        void* item = items[index++];
        if (item != nullptr) {
            cursor = index;
            return item;
        }
    }
    // The run is spent: one null answer, then the cursor is past its end.
    const int iExpected = count;
    if (cursor >= 0 && cursor <= iExpected) {
        cursor = iExpected + 1;
        return nullptr;
    }
    VLTASSERT_TL(index == iExpected, "index == iExpected", kLineNextOfRun);
    return nullptr;
}

void* KyrVltBaseSetInternal::NextInBucket(unsigned int hash, int& cursor) const
{
    if (m_datas == nullptr) return NextOfRun(nullptr, 0, cursor);
    const uintptr_t& bucket = m_datas[BucketOf(hash)];
    if (IsVector(bucket)) {
        const BucketVector* v = VectorOf(bucket);
        return NextOfRun(v->Items(), static_cast<int>(v->m_size), cursor);
    }
    return NextOfRun(reinterpret_cast<void* const*>(&bucket), bucket != 0 ? 1 : 0, cursor);
}

void* KyrVltBaseSetInternal::NextItem(unsigned int& bucket, unsigned int& index) const
{
    if (m_datas == nullptr) return nullptr;
    for (; bucket < m_size; ++bucket, index = 0) {
        const uintptr_t word = m_datas[bucket];
        if (word == 0) continue;
        if (!IsVector(word)) {
            if (index == 0) {
                index = 1;
                return ItemOf(word);
            }
            continue;
        }
        const BucketVector* v = VectorOf(word);
        if (index < v->m_size) return v->Items()[index++];
    }
    return nullptr;
}

namespace {

// The table iterator: one count of the table and a cursor. The table cannot
// change under it: a set writing to a shared table copies it first.
class TableIterator final : public KyrVltBaseIter
{
public:
    TableIterator(const KyrVltBaseSetInternal* table, const KyrVltCollecManager& m, unsigned int bucket,
                  unsigned int index) noexcept
        : m_table(table), m_manager(&m), m_bucket(bucket), m_index(index)
    {
        table->Share();
    }
    ~TableIterator() override { const_cast<KyrVltBaseSetInternal*>(m_table)->ReleaseWith(*m_manager); }

    void* Next() override { return m_table->NextItem(m_bucket, m_index); }
    int Size() override { return static_cast<int>(m_table->Size()); }
    KyrVltBaseIter* Clone() override
    {
        return KyrVltCheckNew(new TableIterator(m_table, *m_manager, m_bucket, m_index));
    }

private:
    const KyrVltBaseSetInternal* m_table;
    const KyrVltCollecManager* m_manager;
    unsigned int m_bucket;
    unsigned int m_index;
};

} // namespace

KyrVltBaseIter* KyrVltBaseSetInternal::Iterator(const KyrVltCollecManager& m) const
{
    if (m_insert == 0) return nullptr;
    return KyrVltCheckNew(new TableIterator(this, m, 0, 0));
}
