// Pool blocks of the memory manager against malloc/free: one 64-byte block
// taken and given back, and a batch of mixed small blocks held at once.
#include "KyrVltMemoryManager.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

namespace {

constexpr int kBatch = 1000;

void AllocFree64Ours(benchmark::State& state)
{
    for (auto _ : state) {
        void* block = KyrVltMemoryManager::Alloc(KyrVltMemoryManager::Document, 64);
        benchmark::DoNotOptimize(block);
        KyrVltMemoryManager::Free(KyrVltMemoryManager::Document, block);
    }
}
BENCHMARK(AllocFree64Ours)->Name("AllocFree64/ours");

void AllocFree64Malloc(benchmark::State& state)
{
    for (auto _ : state) {
        void* block = std::malloc(64);
        benchmark::DoNotOptimize(block);
        std::free(block);
    }
}
BENCHMARK(AllocFree64Malloc)->Name("AllocFree64/malloc");

// Sizes from 16 to 256 bytes, all live at once, freed in allocation order.
size_t SizeOf(int i)
{
    return 16 + static_cast<size_t>((i * 53) % 241);
}

void BatchOurs(benchmark::State& state)
{
    std::vector<void*> blocks(kBatch);
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i)
            blocks[i] = KyrVltMemoryManager::Alloc(KyrVltMemoryManager::Document, SizeOf(i));
        benchmark::DoNotOptimize(blocks.data());
        for (int i = 0; i < kBatch; ++i)
            KyrVltMemoryManager::Free(KyrVltMemoryManager::Document, blocks[i]);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BatchOurs)->Name("AllocFreeBatch/ours");

void BatchMalloc(benchmark::State& state)
{
    std::vector<void*> blocks(kBatch);
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i)
            blocks[i] = std::malloc(SizeOf(i));
        benchmark::DoNotOptimize(blocks.data());
        for (int i = 0; i < kBatch; ++i)
            std::free(blocks[i]);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BatchMalloc)->Name("AllocFreeBatch/malloc");

} // namespace

BENCHMARK_MAIN();
