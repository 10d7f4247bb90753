// KyrVltAny against std::variant<int, double, std::string, std::vector<int>>
// and std::any: building, copying and destroying a value that holds an int, a
// double, a string and a 100-item int list.
#include "KyrVltAny.h"

#include <benchmark/benchmark.h>

#include <any>
#include <memory>
#include <new>
#include <numeric>
#include <string>
#include <variant>
#include <vector>

namespace {

using Variant = std::variant<int, double, std::string, std::vector<int>>;

// Measures three operations, written once as the templates Build, Copy and Destroy, over three
// value types and four payloads. The structs Ours, StdVariant and StdAny give the templates a
// common interface: a Value type and a static Build that constructs a payload in raw memory.
// Storage supplies that memory and never runs a constructor or destructor itself, so the templates
// must pair each construction with a destroy_at. VARIANT_CASES instantiates and registers the
// combinations.
static_assert(sizeof(KyrVltAny) == 16, "a variant value is two words");

// Longer than any small-string buffer, so every implementation holds it on the heap.
const char kText[] = "a string of some fifty characters, held on the heap";
constexpr int kListSize = 100;
// Pausing and resuming the timer has a cost of its own, so one pause is spread over 4096
// destructions.
constexpr int kBatch = 4096;

// Filled with 1 to 100 on the first call and kept, so later list builds time the copying of the
// items and not their generation.
const std::vector<int>& ListItems()
{
    static const std::vector<int> items = [] {
        std::vector<int> v(kListSize);
        std::iota(v.begin(), v.end(), 1);
        return v;
    }();
    return items;
}

enum Payload { kInt, kDouble, kString, kList };

// --- how each implementation builds a value of each payload ---------------

struct Ours
{
    using Value = KyrVltAny;
    // The memory at must be aligned and large enough for Value and hold no live value, because
    // placement new overwrites it without destroying anything.
    static void Build(void* at, Payload p, int k)
    {
        switch (p) {
        case kInt:
            ::new (at) KyrVltAny(k);
            return;
        case kDouble:
            ::new (at) KyrVltAny(k + 0.5);
            return;
        case kString:
            ::new (at) KyrVltAny(kText);
            return;
        case kList: {
            KyrVltAny* v = ::new (at) KyrVltAny();
            v->BuildFromCArray(vlt_int, ListItems().data(), kListSize);
            return;
        }
        }
    }
};

struct StdVariant
{
    using Value = Variant;
    static void Build(void* at, Payload p, int k)
    {
        switch (p) {
        case kInt:
            ::new (at) Variant(k);
            return;
        // k + 0.5 has type double and so selects that alternative: k = 1 is stored as 1.5.
        case kDouble:
            ::new (at) Variant(k + 0.5);
            return;
        case kString:
            ::new (at) Variant(std::string(kText));
            return;
        case kList:
            ::new (at) Variant(ListItems());
            return;
        }
    }
};

struct StdAny
{
    using Value = std::any;
    static void Build(void* at, Payload p, int k)
    {
        switch (p) {
        case kInt:
            ::new (at) std::any(k);
            return;
        case kDouble:
            ::new (at) std::any(k + 0.5);
            return;
        // std::any holds the decayed type of its argument, so passing kText directly would store a
        // char pointer and build no string.
        case kString:
            ::new (at) std::any(std::string(kText));
            return;
        case kList:
            ::new (at) std::any(ListItems());
            return;
        }
    }
};

template <class Impl> struct Storage
{
    using Value = typename Impl::Value;
    alignas(Value) unsigned char bytes[sizeof(Value)];
    // launder gives a valid pointer to the object constructed in the byte array. Call it only
    // while a value lives there.
    Value* get() { return std::launder(reinterpret_cast<Value*>(bytes)); }
};

// Build and destroy one value.
template <class Impl, Payload p> void Build(benchmark::State& state)
{
    Storage<Impl> s;
    int k = 0;
    for (auto _ : state) {
        // k changes on each pass, so the int and double values aren't constants; the string and
        // list payloads ignore it.
        Impl::Build(s.bytes, p, ++k);
        // Makes the built bytes count as used before they are destroyed; otherwise the compiler
        // could remove the whole pair for simple payloads.
        benchmark::DoNotOptimize(s.bytes);
        std::destroy_at(s.get());
    }
    state.SetItemsProcessed(state.iterations());
}

// Copy a built value, then destroy the copy.
template <class Impl, Payload p> void Copy(benchmark::State& state)
{
    using Value = typename Impl::Value;
    Storage<Impl> source;
    Impl::Build(source.bytes, p, 7);
    for (auto _ : state) {
        // The compiler must assume the source may have changed here, so it can't compute the copy
        // once and reuse it.
        benchmark::DoNotOptimize(source.bytes);
        alignas(Value) unsigned char bytes[sizeof(Value)];
        Value* copy = ::new (bytes) Value(*source.get());
        benchmark::DoNotOptimize(bytes);
        std::destroy_at(copy);
    }
    // Storage has no destructor for its value, so the source has to be destroyed by hand.
    std::destroy_at(source.get());
    state.SetItemsProcessed(state.iterations());
}

// Destroy values built (untimed) as copies of one value, as a container's
// values would be.
template <class Impl, Payload p> void Destroy(benchmark::State& state)
{
    using Value = typename Impl::Value;
    Storage<Impl> source;
    Impl::Build(source.bytes, p, 7);
    // new without parentheses leaves the bytes uninitialized. The unique_ptr frees only the
    // memory, so each iteration must destroy all the values it built.
    std::unique_ptr<Storage<Impl>[]> batch(new Storage<Impl>[kBatch]);
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < kBatch; ++i)
            ::new (batch[i].bytes) Value(*source.get());
        state.ResumeTiming();
        for (int i = 0; i < kBatch; ++i)
            std::destroy_at(batch[i].get());
        benchmark::ClobberMemory();
    }
    // The source outlives the batches, so anything its copies share with it stays alive during the
    // timed loop.
    std::destroy_at(source.get());
    state.SetItemsProcessed(state.iterations() * kBatch);
}

// Adjacent literals join into names such as "copy_int/ours". The comma inside op<Ours, payload>
// splits the macro argument, so BENCHMARK has to be variadic.
#define VARIANT_CASES(op, name, payload)                                                                     \
    BENCHMARK(op<Ours, payload>)->Name(name "/ours");                                                        \
    BENCHMARK(op<StdVariant, payload>)->Name(name "/std_variant");                                           \
    BENCHMARK(op<StdAny, payload>)->Name(name "/std_any");

VARIANT_CASES(Build, "build_int", kInt)
VARIANT_CASES(Build, "build_double", kDouble)
VARIANT_CASES(Build, "build_string", kString)
VARIANT_CASES(Build, "build_list100", kList)
VARIANT_CASES(Copy, "copy_int", kInt)
VARIANT_CASES(Copy, "copy_double", kDouble)
VARIANT_CASES(Copy, "copy_string", kString)
VARIANT_CASES(Copy, "copy_list100", kList)
VARIANT_CASES(Destroy, "destroy_int", kInt)
VARIANT_CASES(Destroy, "destroy_double", kDouble)
VARIANT_CASES(Destroy, "destroy_string", kString)
VARIANT_CASES(Destroy, "destroy_list100", kList)

} // namespace

BENCHMARK_MAIN();
