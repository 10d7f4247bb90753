// Named memory pools. Small blocks (up to 2048 bytes) are kept in free lists
// per size class of 16 bytes: each thread has its own lists per pool and
// trades batches with the pool's shared lists, so that the common path takes
// no lock and no atomic read-modify-write. Every block carries a 16-byte
// header naming its pool and size, which lets a wrong or repeated release be
// reported instead of corrupting the lists.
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
constexpr unsigned kLargeClass = 0xFFFF;
constexpr unsigned kMaxCachedPools = 8;
constexpr uint32_t kBatch = 32;
constexpr uint32_t kBinLimit = 256;
constexpr size_t kMinChunk = 64 * 1024;
// Size field of a block that was given back.
constexpr uint64_t kFreedMark = 0xFFFFFFFFFFFFull;

struct FreeNode
{
    FreeNode* next;
};

// The header in front of every block.
struct BlockHeader
{
    KyrSysPool* pool;
    uint64_t sizeAndClass; // class in the high 16 bits, requested size (or kFreedMark) in the low 48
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

inline void RelaxedAdd(std::atomic<int64_t>& counter, int64_t delta) noexcept
{
    // Written by the owning thread only: a plain add, read by others without tearing.
    counter.store(counter.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
}

} // namespace

struct KyrSysPool
{
    std::string name;
    size_t chunkSize = 0;
    unsigned id = 0;

    std::mutex mutex; // guards the shared lists and the chunk
    FreeNode* shared[kClasses] = {};
    uint32_t sharedCount[kClasses] = {};
    char* chunkCur = nullptr;
    char* chunkEnd = nullptr;

    // Counts of the paths that bypass thread caches, and of exited threads.
    std::atomic<int64_t> otherBlocks{0};
    std::atomic<int64_t> otherBytes{0};
};

namespace {

struct PoolCache
{
    struct Bin
    {
        FreeNode* head = nullptr;
        uint32_t count = 0;
    };
    Bin bins[kClasses];
    std::atomic<int64_t> blocks{0};
    std::atomic<int64_t> bytes{0};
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

// Takes a batch of blocks of class cls for a thread's bin (pool lock held).
FreeNode* TakeBatch(KyrSysPool* pool, unsigned cls, uint32_t& taken)
{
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
        pool->sharedCount[cls] -= taken;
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
        FreeNode* node = reinterpret_cast<FreeNode*>(pool->chunkCur + kHeader);
        pool->chunkCur += stride;
        *tail = node;
        tail = &node->next;
        ++taken;
    }
    *tail = nullptr;
    return first;
}

void GiveBack(KyrSysPool* pool, unsigned cls, FreeNode* head, FreeNode* last, uint32_t count)
{
    std::lock_guard<std::mutex> lock(pool->mutex);
    last->next = pool->shared[cls];
    pool->shared[cls] = head;
    pool->sharedCount[cls] += count;
}

void RetireCache(ThreadCache* cache)
{
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    for (unsigned id = 0; id < kMaxCachedPools; ++id) {
        PoolCache* pc = cache->pools[id];
        if (pc == nullptr) continue;
        KyrSysPool* pool = nullptr;
        for (KyrSysPool* p : registry.pools)
            if (p->id == id) pool = p;
        if (pool == nullptr) continue;
        for (unsigned cls = 0; cls < kClasses; ++cls) {
            PoolCache::Bin& bin = pc->bins[cls];
            if (bin.head == nullptr) continue;
            FreeNode* last = bin.head;
            while (last->next != nullptr)
                last = last->next;
            GiveBack(pool, cls, bin.head, last, bin.count);
        }
        pool->otherBlocks.fetch_add(pc->blocks.load(std::memory_order_relaxed), std::memory_order_relaxed);
        pool->otherBytes.fetch_add(pc->bytes.load(std::memory_order_relaxed), std::memory_order_relaxed);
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
        registry.caches.push_back(cache);
        t_owner.cache = cache;
        t_cache = cache;
    }
    PoolCache* pc = new (std::nothrow) PoolCache;
    cache->pools[pool->id] = pc;
    return pc;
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

void* LargeNew(KyrSysPool* pool, size_t size, unsigned cls)
{
    if (size > (SIZE_MAX - kHeader)) return nullptr;
    void* raw = std::malloc(kHeader + size);
    if (raw == nullptr) return nullptr;
    BlockHeader* header = static_cast<BlockHeader*>(raw);
    header->pool = pool;
    header->sizeAndClass = (static_cast<uint64_t>(cls) << 48) | static_cast<uint64_t>(size);
    pool->otherBlocks.fetch_add(1, std::memory_order_relaxed);
    pool->otherBytes.fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed);
    return static_cast<char*>(raw) + kHeader;
}

} // namespace

KyrSysPool* KyrSysCreatePool(size_t chunkSize, unsigned int, const char* name)
{
    KyrSysPool* pool = new (std::nothrow) KyrSysPool;
    if (pool == nullptr) return nullptr;
    pool->name = name != nullptr ? name : "";
    pool->chunkSize = chunkSize;
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    pool->id = static_cast<unsigned>(registry.pools.size());
    registry.pools.push_back(pool);
    return pool;
}

void* KyrSpecializedNew(size_t size, KyrSysPool* pool, const char*, int, size_t)
{
    if (pool == nullptr) return nullptr;
    if (KYRSYSPOOL_PASSTHROUGH || size > kSmallLimit) return LargeNew(pool, size, kLargeClass);
    const unsigned cls = ClassOf(size);
    PoolCache* pc = CacheFor(pool);
    FreeNode* node = nullptr;
    if (__builtin_expect(pc != nullptr, 1)) {
        PoolCache::Bin& bin = pc->bins[cls];
        if (__builtin_expect(bin.head == nullptr, 0)) {
            uint32_t taken;
            {
                std::lock_guard<std::mutex> lock(pool->mutex);
                bin.head = TakeBatch(pool, cls, taken);
            }
            bin.count = taken;
            if (bin.head == nullptr) return nullptr;
        }
        node = bin.head;
        bin.head = node->next;
        --bin.count;
        RelaxedAdd(pc->blocks, 1);
        RelaxedAdd(pc->bytes, static_cast<int64_t>(size));
    } else {
        uint32_t taken;
        std::lock_guard<std::mutex> lock(pool->mutex);
        FreeNode* batch = TakeBatch(pool, cls, taken);
        if (batch == nullptr) return nullptr;
        node = batch;
        if (batch->next != nullptr) {
            FreeNode* last = batch->next;
            while (last->next != nullptr)
                last = last->next;
            last->next = pool->shared[cls];
            pool->shared[cls] = batch->next;
            pool->sharedCount[cls] += taken - 1;
        }
        pool->otherBlocks.fetch_add(1, std::memory_order_relaxed);
        pool->otherBytes.fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed);
    }
    BlockHeader* header = HeaderOf(node);
    header->pool = pool;
    header->sizeAndClass = (static_cast<uint64_t>(cls) << 48) | static_cast<uint64_t>(size);
    return node;
}

void KyrSpecializedDelete(void* block, KyrSysPool* pool, size_t)
{
    if (block == nullptr) return;
    BlockHeader* header = HeaderOf(block);
    if (header->pool != pool || pool == nullptr) {
        Report("KyrSpecializedDelete: block does not belong to this pool");
        return;
    }
    const uint64_t size = header->sizeAndClass & 0xFFFFFFFFFFFFull;
    const unsigned cls = static_cast<unsigned>(header->sizeAndClass >> 48);
    if (size == kFreedMark) {
        Report("KyrSpecializedDelete: block given back twice");
        return;
    }
    header->sizeAndClass = (static_cast<uint64_t>(cls) << 48) | kFreedMark;
    if (cls == kLargeClass) {
        pool->otherBlocks.fetch_sub(1, std::memory_order_relaxed);
        pool->otherBytes.fetch_sub(static_cast<int64_t>(size), std::memory_order_relaxed);
        std::free(header);
        return;
    }
    FreeNode* node = static_cast<FreeNode*>(block);
    PoolCache* pc = CacheFor(pool);
    if (__builtin_expect(pc != nullptr, 1)) {
        PoolCache::Bin& bin = pc->bins[cls];
        node->next = bin.head;
        bin.head = node;
        ++bin.count;
        RelaxedAdd(pc->blocks, -1);
        RelaxedAdd(pc->bytes, -static_cast<int64_t>(size));
        if (__builtin_expect(bin.count >= kBinLimit, 0)) {
            // Hand half of the bin back so that blocks freed on this thread can serve others.
            FreeNode* head = bin.head;
            FreeNode* last = head;
            for (uint32_t i = 1; i < kBinLimit / 2; ++i)
                last = last->next;
            bin.head = last->next;
            bin.count -= kBinLimit / 2;
            GiveBack(pool, cls, head, last, kBinLimit / 2);
        }
    } else {
        GiveBack(pool, cls, node, node, 1);
        pool->otherBlocks.fetch_sub(1, std::memory_order_relaxed);
        pool->otherBytes.fetch_sub(static_cast<int64_t>(size), std::memory_order_relaxed);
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

static int64_t SumCounters(const KyrSysPool* pool, bool bytes)
{
    if (pool == nullptr) return 0;
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    int64_t total = (bytes ? pool->otherBytes : pool->otherBlocks).load(std::memory_order_relaxed);
    if (pool->id < kMaxCachedPools) {
        for (const ThreadCache* cache : registry.caches) {
            const PoolCache* pc = cache->pools[pool->id];
            if (pc != nullptr) total += (bytes ? pc->bytes : pc->blocks).load(std::memory_order_relaxed);
        }
    }
    return total;
}

int64_t KyrSysPoolLiveBlocks(const KyrSysPool* pool)
{
    return SumCounters(pool, false);
}
int64_t KyrSysPoolLiveBytes(const KyrSysPool* pool)
{
    return SumCounters(pool, true);
}
