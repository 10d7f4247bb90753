// The library's memory manager: three named pools for small blocks and the
// process heap for the rest, with a reserve block given up at the first
// failure so that the report of a shortage can still be made.
#include "KyrVltMemoryManager.h"

#include "KyrSysPool.h"
#include "KyrVltAllocHooks.h"
#include "KyrVltAssert.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>

static const char VLT_SOURCE_NAME[] = "KyrVltKernel.m/src/KyrVltMemoryManager";

// The line numbers its reports give: fixed, so that a message reads the same
// whatever the code around its check becomes.
constexpr int kLineShortage = 76;
constexpr int kLineCannotAllocate = 100;

namespace {

constexpr size_t kPoolChunk = 0x400000;
constexpr size_t kPoolLimit = 2048;
constexpr size_t kReserveSize = 4096;

// The pools are safe to use from any thread on their own (per-thread free
// lists), so blocks are taken and given back without a lock of our own.
struct State
{
    KyrSysPool* pools[3] = {};
    std::atomic<void*> reserve{nullptr};
};

std::atomic<State*> g_state{nullptr};
// The state as the inline pool path sees it: null while a test countdown is
// armed, so that every allocation takes the slow path, which counts, and the
// path without a test costs nothing more.
std::atomic<State*> g_fastState{nullptr};

// Allocations left before the one a test wants to fail; 0 when not armed.
std::atomic<int> g_failCountdown{0};

// Whether the armed countdown reaches this allocation.
__attribute__((noinline)) bool CountdownReached() noexcept
{
    int left = g_failCountdown.load(std::memory_order_relaxed);
    while (left > 0 && !g_failCountdown.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
    }
    return left == 1;
}

inline bool TestFails() noexcept
{
    return __builtin_expect(g_failCountdown.load(std::memory_order_relaxed) != 0, 0) && CountdownReached();
}

void ReportCannotAllocateMemory()
{
    _KyrVltAssertionFailed(VLT_SOURCE_NAME, kLineCannotAllocate, "Cannot allocate memory");
}

State* CreateState()
{
    static const char* const names[3] = {"KyrVltDocument", "KyrVltModification", "KyrVltTransitory"};
    State* state = new (std::nothrow) State;
    if (state == nullptr) return nullptr;
    for (int i = 0; i < 3; ++i) {
        KyrSysPool* pool = KyrSysCreatePool(kPoolChunk, 0, names[i]);
        if (pool == nullptr) {
            delete state;
            return nullptr;
        }
        state->pools[i] = pool;
    }
    state->reserve.store(std::malloc(kReserveSize), std::memory_order_relaxed);
    return state;
}

// Published once; concurrent first users wait for one creation, so that each
// pool name exists only once.
State* TheState()
{
    State* state = g_state.load(std::memory_order_acquire);
    if (__builtin_expect(state != nullptr, 1)) return state;
    static constinit std::mutex creation;
    std::lock_guard<std::mutex> lock(creation);
    state = g_state.load(std::memory_order_acquire);
    if (state != nullptr) return state;
    state = CreateState();
    if (state == nullptr) {
        ReportCannotAllocateMemory();
        return nullptr;
    }
    g_state.store(state, std::memory_order_release);
    if (g_failCountdown.load(std::memory_order_relaxed) == 0)
        g_fastState.store(state, std::memory_order_release);
    return state;
}

void ReportShortage(size_t size)
{
    _KyrVltAssertionFailed(VLT_SOURCE_NAME, kLineShortage, "Cannot allocate %llu bytes",
                           static_cast<unsigned long long>(size));
}

// Gives up the reserve (once, whichever thread fails first) and reports.
void Shortage(State* state, size_t size)
{
    if (state != nullptr) std::free(state->reserve.exchange(nullptr, std::memory_order_acq_rel));
    ReportShortage(size);
}

// A heap block; a shortage is reported.
inline void* HeapBlock(size_t size)
{
    void* block = std::malloc(size != 0 ? size : 1);
    if (block == nullptr) Shortage(g_state.load(std::memory_order_acquire), size);
    return block;
}

} // namespace

// Everything but a pool block that the pool could give: the heap, the first
// use, refused sizes, shortages and unknown strategies.
__attribute__((noinline)) static void* AllocSlow(KyrVltMemoryManager::Strategy strategy, size_t size)
{
    if (TestFails()) {
        // Reported as a shortage is; the reserve stays for real ones.
        ReportShortage(size);
        return nullptr;
    }
    if (strategy == KyrVltMemoryManager::Heap) return HeapBlock(size);
    if (!VLTASSERT_T(static_cast<unsigned>(strategy) <= KyrVltMemoryManager::Transitory,
                     "strategy <= Transitory"))
        return nullptr;
    State* state = TheState();
    if (state == nullptr) return nullptr;
    if (size > kPoolLimit) {
        Shortage(state, size);
        return nullptr;
    }
    void* block = KyrSpecializedNew(size, state->pools[strategy], nullptr, 0, kPoolChunk);
    if (block == nullptr) Shortage(state, size);
    return block;
}

void* KyrVltMemoryManager::Alloc(Strategy strategy, size_t size)
{
    // Heap blocks go straight to the heap unless a test countdown is armed.
    if (strategy == Heap && __builtin_expect(g_failCountdown.load(std::memory_order_relaxed) == 0, 1))
        return HeapBlock(size);
    State* state = g_fastState.load(std::memory_order_acquire);
    if (__builtin_expect(
            state != nullptr && static_cast<unsigned>(strategy) <= Transitory && size <= kPoolLimit, 1)) {
        void* block = KyrSpecializedNew(size, state->pools[strategy], nullptr, 0, kPoolChunk);
        if (__builtin_expect(block != nullptr, 1)) return block;
        Shortage(state, size);
        return nullptr;
    }
    return AllocSlow(strategy, size);
}

void* KyrVltMemoryManager::Reallocate(Strategy strategy, void* block, size_t size)
{
    if (strategy != Heap || block == nullptr || size == 0 || TestFails()) return nullptr;
    return std::realloc(block, size);
}

__attribute__((noinline)) static void FreeSlow(KyrVltMemoryManager::Strategy strategy, void* block)
{
    if (block == nullptr) return;
    if (strategy == KyrVltMemoryManager::Heap) {
        std::free(block);
        return;
    }
    if (!VLTASSERT_T(static_cast<unsigned>(strategy) <= KyrVltMemoryManager::Transitory,
                     "strategy <= Transitory"))
        return;
    State* state = TheState();
    if (state == nullptr) return;
    KyrSpecializedDelete(block, state->pools[strategy], kPoolChunk);
}

void KyrVltMemoryManager::Free(Strategy strategy, void* block)
{
    if (strategy == Heap) {
        std::free(block);
        return;
    }
    State* state = g_state.load(std::memory_order_acquire);
    if (__builtin_expect(state != nullptr && static_cast<unsigned>(strategy) <= Transitory, 1)) {
        // The pool ignores a null block.
        KyrSpecializedDelete(block, state->pools[strategy], kPoolChunk);
        return;
    }
    FreeSlow(strategy, block);
}

void* KyrVltMalloc(size_t size) noexcept
{
    return TestFails() ? nullptr : std::malloc(size);
}

int KyrVltTestFailAllocation(int countdown) noexcept
{
    const bool armed = countdown > 0;
    if (armed) g_fastState.store(nullptr, std::memory_order_release);
    const int left = g_failCountdown.exchange(armed ? countdown : 0, std::memory_order_relaxed);
    if (!armed) g_fastState.store(g_state.load(std::memory_order_acquire), std::memory_order_release);
    return left;
}

HRESULT KyrVltMemoryManager::OutOfMemory()
{
    ReportCannotAllocateMemory();
    return E_OUTOFMEMORY;
}
