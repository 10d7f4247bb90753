// Counting shared objects: an AddRef/Release pair of a shared object against a
// copy of a std::shared_ptr (one count up, one down), and the birth and death
// of an object against std::make_shared.
//
// Both sides count without atomic operations while the process has never had
// a second thread (the standard library's shared_ptr does so too). The
// "Threaded" cases, registered last, start and join one thread first, so
// that both sides pay for atomic counts from then on.
#include "KyrVltSharable.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <thread>

namespace {

struct Object : KyrVltSharable
{
    Object() = default;
    explicit Object(unsigned int flags) : KyrVltSharable(flags) {}
    int payload[4] = {};
};

struct Plain
{
    int payload[4] = {};
};

// Through the interface, as containers and holders call it.
void AddRefRelease(benchmark::State& state, IUnknown* object)
{
    for (auto _ : state) {
        object->AddRef();
        benchmark::ClobberMemory();
        object->Release();
    }
}

void AddRefReleaseOurs(benchmark::State& state)
{
    Object* object = new Object;
    AddRefRelease(state, object);
    object->Release();
}
BENCHMARK(AddRefReleaseOurs)->Name("AddRefRelease/ours");

void AddRefReleaseUntrackedOurs(benchmark::State& state)
{
    Object* object = new Object(KyrVltSharable::kUntracked);
    AddRefRelease(state, object);
    object->Release();
}
BENCHMARK(AddRefReleaseUntrackedOurs)->Name("AddRefReleaseUntracked/ours");

void AddRefReleaseSharedPtr(benchmark::State& state)
{
    auto object = std::make_shared<Plain>();
    for (auto _ : state) {
        std::shared_ptr<Plain> copy(object);
        benchmark::DoNotOptimize(copy);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(AddRefReleaseSharedPtr)->Name("AddRefRelease/shared_ptr");
BENCHMARK(AddRefReleaseSharedPtr)->Name("AddRefReleaseUntracked/shared_ptr");

void CreateDestroyOurs(benchmark::State& state)
{
    for (auto _ : state) {
        Object* object = new Object;
        benchmark::DoNotOptimize(object);
        object->Release();
    }
}
BENCHMARK(CreateDestroyOurs)->Name("CreateDestroy/ours");

void CreateDestroyMakeShared(benchmark::State& state)
{
    for (auto _ : state) {
        auto object = std::make_shared<Plain>();
        benchmark::DoNotOptimize(object);
    }
}
BENCHMARK(CreateDestroyMakeShared)->Name("CreateDestroy/make_shared");

// From here on the process has had a second thread.
void StartThread()
{
    std::thread([] {}).join();
}

void AddRefReleaseThreadedOurs(benchmark::State& state)
{
    StartThread();
    AddRefReleaseOurs(state);
}
BENCHMARK(AddRefReleaseThreadedOurs)->Name("AddRefReleaseThreaded/ours");

void AddRefReleaseThreadedSharedPtr(benchmark::State& state)
{
    StartThread();
    AddRefReleaseSharedPtr(state);
}
BENCHMARK(AddRefReleaseThreadedSharedPtr)->Name("AddRefReleaseThreaded/shared_ptr");

} // namespace

BENCHMARK_MAIN();
