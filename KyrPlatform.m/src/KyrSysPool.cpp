// Named memory pools. Small blocks (up to 2048 bytes) are kept in free lists
// per size class of 16 bytes: each thread has its own lists per pool and
// trades batches with the pool's shared lists, so that the common path takes
// no lock and no atomic read-modify-write. Every block carries a 16-byte
// header naming its pool, its class and whether it is in use, written when the
// block is first cut; it lets a wrong or repeated release be reported instead
// of corrupting the lists.
//
// Live blocks are not counted on the common path: they are the blocks cut so
// far less those lying in a free list (each list knows its length).
//
// Under AddressSanitizer every block is its own heap block, so that the
// sanitizer sees each use after release and each overflow.
#include "KyrSysPool.h"

#include "KyrDiagnostics.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define KYRSYSPOOL_PASSTHROUGH 1
#else
#define KYRSYSPOOL_PASSTHROUGH 0
#endif

namespace {

constexpr size_t kHeader = 16;
constexpr size_t kGranule = 16;
constexpr size_t kSmallLimit = 2048;
constexpr unsigned kClasses = kSmallLimit / kGranule; // 128
constexpr uint32_t kLargeClass = 0xFFFF;
constexpr unsigned kMaxCachedPools = 8;
constexpr uint32_t kBatch = 32;
constexpr uint32_t kBinLimit = 256;
constexpr size_t kMinChunk = 64 * 1024;
constexpr uint32_t kInUse = 0x55AA1234u;
constexpr uint32_t kFree = 0xFEEDFEEDu;

struct FreeNode
{
    FreeNode* next;
};

// A full batch on a pool's shared lists: kBatch blocks linked by next (the
// last one's null), headed by this one, which also links the batch below, so
// that a refill takes a batch without walking its blocks.
struct BatchHead : FreeNode
{
    BatchHead* below;
};
static_assert(sizeof(BatchHead) <= 16, "the smallest block holds a batch head");

// The header in front of every block.
struct BlockHeader
{
    KyrSysPool* pool;
    uint32_t cls;
    uint32_t state; // kInUse or kFree
};
static_assert(sizeof(BlockHeader) == kHeader);

inline unsigned ClassOf(size_t size) noexcept
{
    return size <= kGranule ? 0u : static_cast<unsigned>((size - 1) / kGranule);
}
inline size_t StrideOf(unsigned cls) noexcept
{
    return kHeader + (static_cast<size_t>(cls) + 1) * kGranule;
}

inline BlockHeader* HeaderOf(void* block) noexcept
{
    return reinterpret_cast<BlockHeader*>(static_cast<char*>(block) - kHeader);
}

} // namespace

struct KyrSysPool
{
    std::string name;
    size_t chunkSize = 0;
    unsigned id = 0;

    std::mutex mutex; // guards the shared lists and the chunk
    FreeNode* shared[kClasses] = {};
    BatchHead* batches[kClasses] = {};
    std::atomic<uint32_t> sharedCount[kClasses] = {};
    char* chunkCur = nullptr;
    char* chunkEnd = nullptr;

    // Small blocks cut from chunks so far.
    std::atomic<int64_t> cut{0};
    // Blocks taken from the heap (large ones, or all of them under a sanitizer).
    std::atomic<int64_t> heapBlocks{0};
};

namespace {

struct PoolCache
{
    struct Bin
    {
        FreeNode* head = nullptr;
        // Written by the owning thread only; read by the counters.
        std::atomic<uint32_t> count{0};
    };
    Bin bins[kClasses];
};

struct ThreadCache
{
    PoolCache* pools[kMaxCachedPools] = {};
};

// Pools and thread caches are registered here; the registry is never destroyed.
struct Registry
{
    std::mutex mutex;
    std::vector<KyrSysPool*> pools;
    std::vector<ThreadCache*> caches;
};

Registry& TheRegistry()
{
    static Registry* registry = new Registry;
    return *registry;
}

void RetireCache(ThreadCache* cache);

struct CacheOwner
{
    ThreadCache* cache = nullptr;
    ~CacheOwner();
};

thread_local CacheOwner t_owner;
__attribute__((tls_model("initial-exec"))) thread_local ThreadCache* t_cache = nullptr;
__attribute__((tls_model("initial-exec"))) thread_local bool t_cacheGone = false;

CacheOwner::~CacheOwner()
{
    ThreadCache* cache = this->cache;
    this->cache = nullptr;
    t_cache = nullptr;
    t_cacheGone = true;
    if (cache != nullptr) RetireCache(cache);
}

void Report(const char* message)
{
    KyrFatalError(message, nullptr, nullptr, nullptr, "KyrPlatform.m/src/KyrSysPool", 0);
}

inline void SetCount(std::atomic<uint32_t>& count, uint32_t value) noexcept
{
    count.store(value, std::memory_order_relaxed);
}
inline uint32_t GetCount(const std::atomic<uint32_t>& count) noexcept
{
    return count.load(std::memory_order_relaxed);
}

// Takes up to a batch of blocks of class cls (pool lock held): from the shared
// list, or newly cut from the chunk.
FreeNode* TakeBatch(KyrSysPool* pool, unsigned cls, uint32_t& taken)
{
    if (BatchHead* batch = pool->batches[cls]) {
        pool->batches[cls] = batch->below;
        SetCount(pool->sharedCount[cls], GetCount(pool->sharedCount[cls]) - kBatch);
        taken = kBatch;
        return batch;
    }
    taken = 0;
    FreeNode* head = pool->shared[cls];
    if (head != nullptr) {
        FreeNode* last = head;
        taken = 1;
        while (taken < kBatch && last->next != nullptr) {
            last = last->next;
            ++taken;
        }
        pool->shared[cls] = last->next;
        SetCount(pool->sharedCount[cls], GetCount(pool->sharedCount[cls]) - taken);
        last->next = nullptr;
        return head;
    }
    const size_t stride = StrideOf(cls);
    if (static_cast<size_t>(pool->chunkEnd - pool->chunkCur) < stride) {
        const size_t chunk = pool->chunkSize < kMinChunk ? kMinChunk : pool->chunkSize;
        // The rest of the old chunk is dropped; chunks live as long as the pool.
        char* fresh = static_cast<char*>(std::malloc(chunk));
        if (fresh == nullptr) return nullptr;
        pool->chunkCur = fresh;
        pool->chunkEnd = fresh + chunk;
    }
    FreeNode* first = nullptr;
    FreeNode** tail = &first;
    while (taken < kBatch && static_cast<size_t>(pool->chunkEnd - pool->chunkCur) >= stride) {
        BlockHeader* header = reinterpret_cast<BlockHeader*>(pool->chunkCur);
        header->pool = pool;
        header->cls = cls;
        header->state = kFree;
        FreeNode* node = reinterpret_cast<FreeNode*>(pool->chunkCur + kHeader);
        pool->chunkCur += stride;
        *tail = node;
        tail = &node->next;
        ++taken;
    }
    *tail = nullptr;
    pool->cut.fetch_add(taken, std::memory_order_relaxed);
    return first;
}

// Puts a list of count blocks on the shared list (pool lock held).
void GiveBackLocked(KyrSysPool* pool, unsigned cls, FreeNode* head, FreeNode* last, uint32_t count)
{
    last->next = pool->shared[cls];
    pool->shared[cls] = head;
    SetCount(pool->sharedCount[cls], GetCount(pool->sharedCount[cls]) + count);
}

void RetireCache(ThreadCache* cache)
{
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    for (unsigned id = 0; id < kMaxCachedPools; ++id) {
        PoolCache* pc = cache->pools[id];
        if (pc == nullptr) continue;
        KyrSysPool* pool = id < registry.pools.size() ? registry.pools[id] : nullptr;
        if (pool != nullptr) {
            std::lock_guard<std::mutex> poolLock(pool->mutex);
            for (unsigned cls = 0; cls < kClasses; ++cls) {
                PoolCache::Bin& bin = pc->bins[cls];
                if (bin.head == nullptr) continue;
                FreeNode* last = bin.head;
                while (last->next != nullptr)
                    last = last->next;
                GiveBackLocked(pool, cls, bin.head, last, GetCount(bin.count));
            }
        }
        delete pc;
    }
    auto& caches = registry.caches;
    for (size_t i = 0; i < caches.size(); ++i) {
        if (caches[i] == cache) {
            caches[i] = caches.back();
            caches.pop_back();
            break;
        }
    }
    delete cache;
}

// Creates the calling thread's cache of a pool; null when the thread has no
// cache (it is ending, or the pool is not cached).
__attribute__((noinline)) PoolCache* NewCacheFor(KyrSysPool* pool)
{
    if (t_cacheGone || pool->id >= kMaxCachedPools) return nullptr;
    ThreadCache* cache = t_cache;
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    if (cache == nullptr) {
        cache = new (std::nothrow) ThreadCache;
        if (cache == nullptr) return nullptr;
        try {
            registry.caches.push_back(cache);
        } catch (...) {
            // Short of memory: this thread goes on without a cache.
            delete cache;
            return nullptr;
        }
        t_owner.cache = cache;
        t_cache = cache;
    }
    if (cache->pools[pool->id] == nullptr) cache->pools[pool->id] = new (std::nothrow) PoolCache;
    return cache->pools[pool->id];
}

// The calling thread's cache of a pool, created on first use.
inline PoolCache* CacheFor(KyrSysPool* pool)
{
    ThreadCache* cache = t_cache;
    if (__builtin_expect(cache != nullptr && pool->id < kMaxCachedPools, 1)) {
        PoolCache* pc = cache->pools[pool->id];
        if (__builtin_expect(pc != nullptr, 1)) return pc;
    }
    return NewCacheFor(pool);
}

void* HeapNew(KyrSysPool* pool, size_t size)
{
    if (size > (SIZE_MAX - kHeader)) return nullptr;
    void* raw = std::malloc(kHeader + size);
    if (raw == nullptr) return nullptr;
    BlockHeader* header = static_cast<BlockHeader*>(raw);
    header->pool = pool;
    header->cls = kLargeClass;
    header->state = kInUse;
    pool->heapBlocks.fetch_add(1, std::memory_order_relaxed);
    return static_cast<char*>(raw) + kHeader;
}

// A block of class cls without a thread cache: straight from the shared list.
__attribute__((noinline)) FreeNode* UncachedNew(KyrSysPool* pool, unsigned cls)
{
    std::lock_guard<std::mutex> lock(pool->mutex);
    uint32_t taken;
    FreeNode* batch = TakeBatch(pool, cls, taken);
    if (batch == nullptr) return nullptr;
    if (batch->next != nullptr) {
        FreeNode* last = batch->next;
        while (last->next != nullptr)
            last = last->next;
        GiveBackLocked(pool, cls, batch->next, last, taken - 1);
    }
    return batch;
}

__attribute__((noinline)) FreeNode* Refill(KyrSysPool* pool, PoolCache::Bin& bin, unsigned cls)
{
    uint32_t taken;
    {
        std::lock_guard<std::mutex> lock(pool->mutex);
        bin.head = TakeBatch(pool, cls, taken);
    }
    SetCount(bin.count, taken);
    return bin.head;
}

// Hands half of a full bin back as batches, so that blocks freed on this
// thread can serve others. The blocks were just freed: walking them is cheap
// here, unlike at a refill, which may come long after.
__attribute__((noinline)) void Spill(KyrSysPool* pool, PoolCache::Bin& bin, unsigned cls)
{
    static_assert((kBinLimit / 2) % kBatch == 0, "half a bin is whole batches");
    FreeNode* node = bin.head;
    BatchHead* top = nullptr;
    BatchHead* bottom = nullptr;
    for (uint32_t b = 0; b < kBinLimit / 2 / kBatch; ++b) {
        BatchHead* batch = reinterpret_cast<BatchHead*>(node);
        FreeNode* last = node;
        for (uint32_t i = 1; i < kBatch; ++i)
            last = last->next;
        node = last->next;
        last->next = nullptr;
        batch->below = top;
        top = batch;
        if (bottom == nullptr) bottom = batch;
    }
    bin.head = node;
    SetCount(bin.count, GetCount(bin.count) - kBinLimit / 2);
    std::lock_guard<std::mutex> lock(pool->mutex);
    bottom->below = pool->batches[cls];
    pool->batches[cls] = top;
    SetCount(pool->sharedCount[cls], GetCount(pool->sharedCount[cls]) + kBinLimit / 2);
}

} // namespace

KyrSysPool* KyrSysCreatePool(size_t chunkSize, unsigned int, const char* name)
{
    KyrSysPool* pool = new (std::nothrow) KyrSysPool;
    if (pool == nullptr) return nullptr;
    try {
        pool->name = name != nullptr ? name : "";
        pool->chunkSize = chunkSize;
        Registry& registry = TheRegistry();
        std::lock_guard<std::mutex> lock(registry.mutex);
        pool->id = static_cast<unsigned>(registry.pools.size());
        registry.pools.push_back(pool);
    } catch (...) {
        delete pool;
        return nullptr;
    }
    return pool;
}

void* KyrSpecializedNew(size_t size, KyrSysPool* pool, const char*, int, size_t)
{
    if (pool == nullptr) return nullptr;
    if (KYRSYSPOOL_PASSTHROUGH || size > kSmallLimit) return HeapNew(pool, size);
    const unsigned cls = ClassOf(size);
    FreeNode* node;
    PoolCache* pc = CacheFor(pool);
    if (__builtin_expect(pc != nullptr, 1)) {
        PoolCache::Bin& bin = pc->bins[cls];
        node = bin.head;
        if (__builtin_expect(node == nullptr, 0)) {
            node = Refill(pool, bin, cls);
            if (node == nullptr) return nullptr;
        }
        bin.head = node->next;
        // The next block is likely cold (freed long ago): fetched now, it is
        // at hand when the next allocation reads its link.
        __builtin_prefetch(bin.head);
        SetCount(bin.count, GetCount(bin.count) - 1);
    } else {
        node = UncachedNew(pool, cls);
        if (node == nullptr) return nullptr;
    }
    HeaderOf(node)->state = kInUse;
    return node;
}

void KyrSpecializedDelete(void* block, KyrSysPool* pool, size_t)
{
    if (block == nullptr) return;
    BlockHeader* header = HeaderOf(block);
    if (__builtin_expect(header->pool != pool || pool == nullptr, 0)) {
        Report("KyrSpecializedDelete: block does not belong to this pool");
        return;
    }
    if (__builtin_expect(header->state != kInUse, 0)) {
        Report("KyrSpecializedDelete: block given back twice");
        return;
    }
    header->state = kFree;
    const unsigned cls = header->cls;
    if (cls == kLargeClass) {
        pool->heapBlocks.fetch_sub(1, std::memory_order_relaxed);
        std::free(header);
        return;
    }
    FreeNode* node = static_cast<FreeNode*>(block);
    PoolCache* pc = CacheFor(pool);
    if (__builtin_expect(pc != nullptr, 1)) {
        PoolCache::Bin& bin = pc->bins[cls];
        node->next = bin.head;
        bin.head = node;
        const uint32_t count = GetCount(bin.count) + 1;
        SetCount(bin.count, count);
        if (__builtin_expect(count >= kBinLimit, 0)) Spill(pool, bin, cls);
    } else {
        std::lock_guard<std::mutex> lock(pool->mutex);
        GiveBackLocked(pool, cls, node, node, 1);
    }
}

KyrSysPool* KyrSysFindPool(const char* name)
{
    if (name == nullptr) return nullptr;
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    for (KyrSysPool* pool : registry.pools)
        if (pool->name == name) return pool;
    return nullptr;
}

const char* KyrSysPoolName(const KyrSysPool* pool)
{
    return pool != nullptr ? pool->name.c_str() : "";
}

int64_t KyrSysPoolLiveBlocks(const KyrSysPool* pool)
{
    if (pool == nullptr) return 0;
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    int64_t live =
        pool->cut.load(std::memory_order_relaxed) + pool->heapBlocks.load(std::memory_order_relaxed);
    for (unsigned cls = 0; cls < kClasses; ++cls)
        live -= GetCount(pool->sharedCount[cls]);
    if (pool->id < kMaxCachedPools) {
        for (const ThreadCache* cache : registry.caches) {
            const PoolCache* pc = cache->pools[pool->id];
            if (pc == nullptr) continue;
            for (unsigned cls = 0; cls < kClasses; ++cls)
                live -= GetCount(pc->bins[cls].count);
        }
    }
    return live;
}
