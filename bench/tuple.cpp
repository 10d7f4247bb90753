// Shared tuples against std::vector: append, insert at the front and remove,
// for 4-byte and 8-byte items, through the untyped tuple with the manager
// passed at run time and through the typed tuple.
#include "KyrVltBaseTuple.h"
#include "KyrVltManagers.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

// Appending at the end moves no earlier items except when the storage grows, so this count can be
// larger than the one for the front.
constexpr int kAppendCount = 4096;
// Kept smaller because work at the front grows with the square of the count: in a vector, 1024
// inserts shift 0 + 1 + ... + 1023 = 523776 items.
constexpr int kFrontCount = 1024;

template <class T> void AppendOurs(benchmark::State& state)
{
    // The untyped tuple does not know its item type, so the manager for T goes along with each
    // call that handles items.
    const KyrVltCollecManager& mgr = KyrVltDefaultCollecManager<T>::manager();
    for (auto _ : state) {
        KyrVltBaseTuple* t = KyrVltBaseTuple::_CreateEmpty();
        for (int k = 0; k < kAppendCount; ++k) {
            T v = static_cast<T>(k);
            // The item is passed by address, as the tuple is untyped. The returned pointer must
            // replace t, since the tuple to go on with may not be the one the call was made on.
            t = t->_QuickAppend(&v, 0, mgr);
        }
        benchmark::DoNotOptimize(t->_GetArray());
        // Gives up the reference held here, inside the timed loop, just as the vector's destructor
        // is timed in the case beside it.
        t->_DecrementCRef(mgr);
    }
    // Counts single items, so the rate is per append and can be compared between cases with
    // different counts.
    state.SetItemsProcessed(state.iterations() * kAppendCount);
}

template <class T> void AppendVector(benchmark::State& state)
{
    for (auto _ : state) {
        // A new vector without reserve, so its repeated growth is part of the time.
        std::vector<T> v;
        for (int k = 0; k < kAppendCount; ++k)
            v.push_back(static_cast<T>(k));
        benchmark::DoNotOptimize(v.data());
    }
    state.SetItemsProcessed(state.iterations() * kAppendCount);
}

// Through the typed tuple, whose plain items take the inline path.
template <class T> void AppendTypedOurs(benchmark::State& state)
{
    for (auto _ : state) {
        // The typed tuple takes items by value and needs no manager from the caller.
        KyrVltTuple<T>* t = KyrVltTuple<T>::CreateEmpty();
        for (int k = 0; k < kAppendCount; ++k)
            t = t->Append(static_cast<T>(k));
        benchmark::DoNotOptimize(t->Array());
        t->Release();
    }
    state.SetItemsProcessed(state.iterations() * kAppendCount);
}

template <class T> void InsertFrontOurs(benchmark::State& state)
{
    const KyrVltCollecManager& mgr = KyrVltDefaultCollecManager<T>::manager();
    for (auto _ : state) {
        KyrVltBaseTuple* t = KyrVltBaseTuple::_CreateEmpty();
        for (int k = 0; k < kFrontCount; ++k) {
            T v = static_cast<T>(k);
            // Index 0 puts each new item before the others, so the tuple ends up in reverse order,
            // with 1023 first and 0 last.
            t = t->_Insert(0, &v, mgr);
        }
        benchmark::DoNotOptimize(t->_GetArray());
        t->_DecrementCRef(mgr);
    }
    state.SetItemsProcessed(state.iterations() * kFrontCount);
}

template <class T> void InsertFrontVector(benchmark::State& state)
{
    for (auto _ : state) {
        std::vector<T> v;
        for (int k = 0; k < kFrontCount; ++k)
            v.insert(v.begin(), static_cast<T>(k));
        benchmark::DoNotOptimize(v.data());
    }
    state.SetItemsProcessed(state.iterations() * kFrontCount);
}

// Removes every item, one at a time from the front (front) or the back.
template <class T, bool front> void RemoveOurs(benchmark::State& state)
{
    const KyrVltCollecManager& mgr = KyrVltDefaultCollecManager<T>::manager();
    // The items are prepared once; each iteration then builds a fresh tuple from them.
    std::vector<T> items(kFrontCount);
    for (int k = 0; k < kFrontCount; ++k)
        items[k] = static_cast<T>(k);
    for (auto _ : state) {
        // Removal uses up the tuple, so each iteration needs a full one. The clock is stopped
        // while it is built.
        state.PauseTiming();
        KyrVltBaseTuple* t = KyrVltBaseTuple::_Create(kFrontCount, items.data(), mgr);
        state.ResumeTiming();
        // The size is read again on each pass because the last index drops with every removal:
        // 1023, 1022 and so on down to 0.
        while (t->Size() > 0)
            t = t->_Remove(front ? 0 : t->Size() - 1, mgr);
        benchmark::DoNotOptimize(t);
    }
    state.SetItemsProcessed(state.iterations() * kFrontCount);
}

template <class T> void RemoveBackTypedOurs(benchmark::State& state)
{
    std::vector<T> items(kFrontCount);
    for (int k = 0; k < kFrontCount; ++k)
        items[k] = static_cast<T>(k);
    for (auto _ : state) {
        state.PauseTiming();
        KyrVltTuple<T>* t = KyrVltTuple<T>::Create(kFrontCount, items.data());
        state.ResumeTiming();
        while (t->Size() > 0)
            t = t->Remove(t->Size() - 1);
        benchmark::DoNotOptimize(t);
    }
    state.SetItemsProcessed(state.iterations() * kFrontCount);
}

template <class T, bool front> void RemoveVector(benchmark::State& state)
{
    std::vector<T> items(kFrontCount);
    for (int k = 0; k < kFrontCount; ++k)
        items[k] = static_cast<T>(k);
    for (auto _ : state) {
        state.PauseTiming();
        // A full copy made while the clock is stopped, as the loop below empties it.
        std::vector<T> v(items);
        state.ResumeTiming();
        // Each removal stays a step of its own: without the barrier the
        // compiler folds a loop of pop_back into one store of the end.
        while (!v.empty()) {
            // A template constant, so the choice costs nothing at run time. Erasing at the front
            // shifts all the items left, 523776 moves over the whole loop, while pop_back shifts
            // none.
            if (front)
                v.erase(v.begin());
            else
                v.pop_back();
            benchmark::ClobberMemory();
        }
        benchmark::DoNotOptimize(v.data());
        // Released like the tuple, whose last removal frees its block.
        std::vector<T>().swap(v);
    }
    state.SetItemsProcessed(state.iterations() * kFrontCount);
}

} // namespace

BENCHMARK(AppendOurs<int32_t>)->Name("append_i32/ours");
BENCHMARK(AppendVector<int32_t>)->Name("append_i32/std_vector");
BENCHMARK(AppendOurs<int64_t>)->Name("append_i64/ours");
BENCHMARK(AppendVector<int64_t>)->Name("append_i64/std_vector");
BENCHMARK(AppendTypedOurs<int32_t>)->Name("append_typed_i32/ours");
// The vector functions are registered a second time under the typed names, so that each tuple case
// has a std_vector partner with the same prefix.
BENCHMARK(AppendVector<int32_t>)->Name("append_typed_i32/std_vector");
BENCHMARK(AppendTypedOurs<int64_t>)->Name("append_typed_i64/ours");
BENCHMARK(AppendVector<int64_t>)->Name("append_typed_i64/std_vector");
BENCHMARK(InsertFrontOurs<int32_t>)->Name("insert_front_i32/ours");
BENCHMARK(InsertFrontVector<int32_t>)->Name("insert_front_i32/std_vector");
BENCHMARK(InsertFrontOurs<int64_t>)->Name("insert_front_i64/ours");
BENCHMARK(InsertFrontVector<int64_t>)->Name("insert_front_i64/std_vector");
// The second template argument chooses the end: true removes from the front, false from the back.
BENCHMARK(RemoveOurs<int32_t, true>)->Name("remove_front_i32/ours");
BENCHMARK(RemoveVector<int32_t, true>)->Name("remove_front_i32/std_vector");
BENCHMARK(RemoveOurs<int64_t, true>)->Name("remove_front_i64/ours");
BENCHMARK(RemoveVector<int64_t, true>)->Name("remove_front_i64/std_vector");
BENCHMARK(RemoveOurs<int32_t, false>)->Name("remove_back_i32/ours");
BENCHMARK(RemoveVector<int32_t, false>)->Name("remove_back_i32/std_vector");
BENCHMARK(RemoveOurs<int64_t, false>)->Name("remove_back_i64/ours");
BENCHMARK(RemoveVector<int64_t, false>)->Name("remove_back_i64/std_vector");

// The typed tuple is timed for removal at the back only, so its partner is the vector case with
// front set to false.
BENCHMARK(RemoveBackTypedOurs<int32_t>)->Name("remove_back_typed_i32/ours");
BENCHMARK(RemoveVector<int32_t, false>)->Name("remove_back_typed_i32/std_vector");
BENCHMARK(RemoveBackTypedOurs<int64_t>)->Name("remove_back_typed_i64/ours");
BENCHMARK(RemoveVector<int64_t, false>)->Name("remove_back_typed_i64/std_vector");

BENCHMARK_MAIN();
