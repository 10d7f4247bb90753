// Arrays and vectors against std::vector on the same data: append, indexed
// read, iteration and sort of a million items; vectors of counted pointers
// against std::vector of an intrusive counted pointer; copying an array of
// 10 to 10^6 items (shared, so constant time).
#include "KyrVltArray.h"
#include "KyrVltVector.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// Shared by the loops that fill the containers, the loops that read them and the reported item
// counts. The fixed-bound readers index up to this number without asking the container for its
// size, so filling and reading must keep using the same constant.
constexpr int kItems = 1000000;

// The multiplication is done in uint32_t, so it wraps modulo 2^32 with defined behaviour, and the
// shift leaves a value from 0 to 2^24 - 1, which both int and double hold exactly. For example, k
// = 0 gives 0, k = 1 gives 10368889 and k = 2 wraps to 1013904226 and gives 3960563.
template <class T> T ValueOf(int k)
{
    // A scrambled but reproducible sequence, so that the sort has work to do.
    return static_cast<T>((static_cast<uint32_t>(k) * 2654435761u) >> 8);
}

// Each iteration starts from an empty array, so the time covers growth from nothing and the
// destruction of the array as well as the appends. Passing the buffer pointer to DoNotOptimize
// keeps the compiler from discarding the result as unused.
template <class T> void AppendOurs(benchmark::State& state)
{
    for (auto _ : state) {
        KyrVltArray<T> a;
        for (int k = 0; k < kItems; ++k)
            a.Append(ValueOf<T>(k));
        benchmark::DoNotOptimize(a.GetArray());
    }
    // The total over all iterations, from which the library derives items per second. It is set
    // once, after the timed loop has ended.
    state.SetItemsProcessed(state.iterations() * kItems);
}

template <class T> void AppendStd(benchmark::State& state)
{
    for (auto _ : state) {
        std::vector<T> v;
        for (int k = 0; k < kItems; ++k)
            v.push_back(ValueOf<T>(k));
        benchmark::DoNotOptimize(v.data());
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

// With the room reserved first: the cost of one append without growth.
template <class T> void AppendReservedOurs(benchmark::State& state)
{
    for (auto _ : state) {
        KyrVltArray<T> a;
        a.Reserve(kItems);
        for (int k = 0; k < kItems; ++k)
            a.Append(ValueOf<T>(k));
        benchmark::DoNotOptimize(a.GetArray());
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

// The reservation sits inside the timed loop, so the cost of one full-size allocation and its
// release still counts, spread over a million appends.
template <class T> void AppendReservedStd(benchmark::State& state)
{
    for (auto _ : state) {
        std::vector<T> v;
        v.reserve(kItems);
        for (int k = 0; k < kItems; ++k)
            v.push_back(ValueOf<T>(k));
        benchmark::DoNotOptimize(v.data());
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

// Called before the timed loop by the read, iterate and sort cases, so filling is not measured.
// Items go in by ascending k, in the same order as in FilledVector, so both sides work on the same
// sequence.
template <class T> KyrVltArray<T> FilledArray()
{
    KyrVltArray<T> a;
    a.Reserve(kItems);
    for (int k = 0; k < kItems; ++k)
        a.Append(ValueOf<T>(k));
    return a;
}

template <class T> std::vector<T> FilledVector()
{
    std::vector<T> v;
    v.reserve(kItems);
    for (int k = 0; k < kItems; ++k)
        v.push_back(ValueOf<T>(k));
    return v;
}

template <class T> void ReadOurs(benchmark::State& state)
{
    const KyrVltArray<T> a = FilledArray<T>();
    for (auto _ : state) {
        T sum = 0;
        // This array is indexed from 1, so the last item is a[kItems]; the std::vector loop covers
        // the same items as 0 to kItems - 1. The bound is a constant here, unlike in
        // ReadToSizeOurs, where it comes from the array.
        for (int i = 1; i <= kItems; ++i)
            sum += a[i];
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

template <class T> void ReadStd(benchmark::State& state)
{
    const std::vector<T> v = FilledVector<T>();
    for (auto _ : state) {
        T sum = 0;
        for (int i = 0; i < kItems; ++i)
            sum += v[static_cast<size_t>(i)];
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

// The loop runs to the container's own size: the index check folds away.
template <class T> void ReadToSizeOurs(benchmark::State& state)
{
    const KyrVltArray<T> a = FilledArray<T>();
    for (auto _ : state) {
        T sum = 0;
        for (int i = 1; i <= a.Size(); ++i)
            sum += a[i];
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

template <class T> void ReadToSizeStd(benchmark::State& state)
{
    const std::vector<T> v = FilledVector<T>();
    for (auto _ : state) {
        T sum = 0;
        for (size_t i = 0; i < v.size(); ++i)
            sum += v[i];
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

template <class T> void IterateOurs(benchmark::State& state)
{
    const KyrVltArray<T> a = FilledArray<T>();
    for (auto _ : state) {
        T sum = 0;
        for (const T& x : a)
            sum += x;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

// Through the container-independent heap iterator (one virtual call per item).
template <class T> void IterateHeapIterOurs(benchmark::State& state)
{
    const KyrVltArray<T> a = FilledArray<T>();
    for (auto _ : state) {
        T sum = 0;
        // Iterator() is called once, before the first step, so its set-up cost is spread over the
        // million items.
        for (const T& x : a.Iterator())
            sum += x;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

template <class T> void IterateStd(benchmark::State& state)
{
    const std::vector<T> v = FilledVector<T>();
    for (auto _ : state) {
        T sum = 0;
        for (const T& x : v)
            sum += x;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

template <class T> void SortOurs(benchmark::State& state)
{
    // Stays unsorted for the whole run. Each iteration sorts its own copy; sorting one array
    // repeatedly would measure already sorted input from the second iteration on.
    const KyrVltArray<T> source = FilledArray<T>();
    for (auto _ : state) {
        // The copy is shared: the sort pays for unsharing, as std::sort's copy does.
        KyrVltArray<T> a(source);
        a.Sort();
        benchmark::DoNotOptimize(a.GetArray());
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

template <class T> void SortStd(benchmark::State& state)
{
    const std::vector<T> source = FilledVector<T>();
    for (auto _ : state) {
        // The full copy of a million items is inside the timed region on purpose, to match the
        // unsharing that the other side pays for during its sort.
        std::vector<T> v(source);
        std::sort(v.begin(), v.end());
        benchmark::DoNotOptimize(v.data());
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

// --- counted pointers --------------------------------------------------------

class Counted final : public IUnknown
{
public:
    // Refuses every interface and clears the result, as COM asks of a failed query. The out
    // pointer is written without a test, so it must not be null.
    HRESULT QueryInterface(const IID&, void** out) override
    {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // fetch_add returns the count before the change, hence the + 1: the first call on a new object
    // returns 2. Relaxed order is enough because a caller adding a reference already has access to
    // the object.
    ULONG AddRef() override { return m_count.fetch_add(1, std::memory_order_relaxed) + 1; }
    // Only counts and never deletes, because the objects are elements of the vector in Objects()
    // and not separate heap allocations.
    ULONG Release() override { return m_count.fetch_sub(1, std::memory_order_acq_rel) - 1; }
    // Being 1 in each object, it makes a pass over kItems pointers add up to 1000000, while still
    // forcing a read through each pointer.
    int value = 1;

private:
    // Starts at 1, so balanced AddRef and Release calls bring it back to 1 and not to 0. The
    // atomic also makes the class neither copyable nor movable, so a std::vector of it can be
    // built at a given size but not grown.
    std::atomic<ULONG> m_count{1};
};

// The peer: a minimal intrusive counted pointer over the same objects.
class IntrusivePtr
{
public:
    // Takes a reference of its own, which the destructor gives back. The pointer must not be null,
    // since it is used without a test.
    explicit IntrusivePtr(Counted* p) noexcept : m_p(p) { m_p->AddRef(); }
    IntrusivePtr(const IntrusivePtr& o) noexcept : m_p(o.m_p) { m_p->AddRef(); }
    // Hands the reference over without touching the count. Being noexcept matters: std::vector
    // then moves the items when it grows, instead of copying them at the cost of an AddRef and a
    // Release each.
    IntrusivePtr(IntrusivePtr&& o) noexcept : m_p(o.m_p) { o.m_p = nullptr; }
    IntrusivePtr& operator=(const IntrusivePtr&) = delete;
    ~IntrusivePtr()
    {
        // Null after a move, when the reference belongs to the new holder.
        if (m_p) m_p->Release();
    }
    Counted* get() const noexcept { return m_p; }

private:
    Counted* m_p;
};

// Built on first use and shared by all the pointer cases. The size is a power of two so that "k &
// 1023" wraps the index: k = 1023 gives 1023 and k = 1024 gives 0. A million pointers thus fall on
// 1024 objects, 977 on each of the first 576 and 976 on each of the others.
std::vector<Counted>& Objects()
{
    static std::vector<Counted> objects(1024);
    return objects;
}

void PtrAppendOurs(benchmark::State& state)
{
    std::vector<Counted>& objects = Objects();
    for (auto _ : state) {
        KyrVltVector<IUnknown> v;
        for (int k = 0; k < kItems; ++k)
            v.Append(&objects[static_cast<size_t>(k) & 1023]);
        benchmark::DoNotOptimize(v.Size());
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

// Each emplace_back constructs the pointer in place with one AddRef. The vector dies inside the
// timed loop, so the matching million Release calls are measured too.
void PtrAppendStd(benchmark::State& state)
{
    std::vector<Counted>& objects = Objects();
    for (auto _ : state) {
        std::vector<IntrusivePtr> v;
        for (int k = 0; k < kItems; ++k)
            v.emplace_back(&objects[static_cast<size_t>(k) & 1023]);
        benchmark::DoNotOptimize(v.data());
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

void PtrIterateOurs(benchmark::State& state)
{
    std::vector<Counted>& objects = Objects();
    KyrVltVector<IUnknown> v;
    for (int k = 0; k < kItems; ++k)
        v.Append(&objects[static_cast<size_t>(k) & 1023]);
    for (auto _ : state) {
        IUnknown* slot = nullptr;
        int size = 0;
        IUnknown* const* items = nullptr;
        // Fetches the item pointer and the count once per iteration, so that the loop below walks
        // a plain C array with no container call per item.
        v.GetRawInfos(&slot, size, items);
        int sum = 0;
        // The downcast is valid because only Counted objects were appended.
        for (int k = 0; k < size; ++k)
            sum += static_cast<Counted*>(items[k])->value;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

void PtrIndexOurs(benchmark::State& state)
{
    std::vector<Counted>& objects = Objects();
    KyrVltVector<IUnknown> v;
    for (int k = 0; k < kItems; ++k)
        v.Append(&objects[static_cast<size_t>(k) & 1023]);
    for (auto _ : state) {
        int sum = 0;
        // This vector is indexed from 0, unlike KyrVltArray, whose loops above run from 1.
        for (int k = 0; k < kItems; ++k)
            sum += static_cast<Counted*>(v[k])->value;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

void PtrIterateStd(benchmark::State& state)
{
    std::vector<Counted>& objects = Objects();
    std::vector<IntrusivePtr> v;
    for (int k = 0; k < kItems; ++k)
        v.emplace_back(&objects[static_cast<size_t>(k) & 1023]);
    for (auto _ : state) {
        int sum = 0;
        for (const IntrusivePtr& p : v)
            sum += p.get()->value;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

// --- copies ------------------------------------------------------------------

void CopyOurs(benchmark::State& state, int n)
{
    // Filled before timing starts. No item count is reported for the copies, so the figure to
    // compare is the time per copy at each n.
    KyrVltArray<int> a;
    for (int k = 0; k < n; ++k)
        a.Append(k);
    for (auto _ : state) {
        KyrVltArray<int> b(a);
        benchmark::DoNotOptimize(b.GetTuple());
    }
}

void CopyStd(benchmark::State& state, int n)
{
    // The items are all 1, not 0 to n - 1 as on the other side; the cost of copying ints depends
    // on their number and not on their values.
    const std::vector<int> v(static_cast<size_t>(n), 1);
    for (auto _ : state) {
        std::vector<int> w(v);
        benchmark::DoNotOptimize(w.data());
    }
}

} // namespace

// These macros register the cases during static initialization, before main runs. The two sides of
// a comparison share the name before the slash.
BENCHMARK(AppendOurs<int>)->Name("append_int/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(AppendStd<int>)->Name("append_int/std_vector")->Unit(benchmark::kMillisecond);
BENCHMARK(AppendOurs<double>)->Name("append_double/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(AppendStd<double>)->Name("append_double/std_vector")->Unit(benchmark::kMillisecond);
BENCHMARK(AppendReservedOurs<int>)->Name("append_reserved_int/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(AppendReservedStd<int>)->Name("append_reserved_int/std_vector")->Unit(benchmark::kMillisecond);
BENCHMARK(ReadOurs<int>)->Name("read_int/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(ReadStd<int>)->Name("read_int/std_vector")->Unit(benchmark::kMicrosecond);
BENCHMARK(ReadOurs<double>)->Name("read_double/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(ReadStd<double>)->Name("read_double/std_vector")->Unit(benchmark::kMicrosecond);
BENCHMARK(ReadToSizeOurs<int>)->Name("read_to_size_int/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(ReadToSizeStd<int>)->Name("read_to_size_int/std_vector")->Unit(benchmark::kMicrosecond);
BENCHMARK(ReadToSizeOurs<double>)->Name("read_to_size_double/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(ReadToSizeStd<double>)->Name("read_to_size_double/std_vector")->Unit(benchmark::kMicrosecond);
BENCHMARK(IterateOurs<int>)->Name("iterate_int/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(IterateStd<int>)->Name("iterate_int/std_vector")->Unit(benchmark::kMicrosecond);
BENCHMARK(IterateOurs<double>)->Name("iterate_double/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(IterateStd<double>)->Name("iterate_double/std_vector")->Unit(benchmark::kMicrosecond);
BENCHMARK(IterateHeapIterOurs<int>)->Name("iterate_heap_iter_int/ours")->Unit(benchmark::kMicrosecond);
// The same function as iterate_int/std_vector, registered again so that the heap iterator case has
// a peer under its own name.
BENCHMARK(IterateStd<int>)->Name("iterate_heap_iter_int/std_vector")->Unit(benchmark::kMicrosecond);
BENCHMARK(SortOurs<int>)->Name("sort_int/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(SortStd<int>)->Name("sort_int/std_vector")->Unit(benchmark::kMillisecond);
BENCHMARK(SortOurs<double>)->Name("sort_double/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(SortStd<double>)->Name("sort_double/std_vector")->Unit(benchmark::kMillisecond);
BENCHMARK(PtrAppendOurs)->Name("ptr_append/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(PtrAppendStd)->Name("ptr_append/std_vector")->Unit(benchmark::kMillisecond);
BENCHMARK(PtrIterateOurs)->Name("ptr_iterate/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(PtrIterateStd)->Name("ptr_iterate/std_vector")->Unit(benchmark::kMicrosecond);
BENCHMARK(PtrIndexOurs)->Name("ptr_index/ours")->Unit(benchmark::kMicrosecond);
// Reuses PtrIterateStd, so the peer of the indexed loop is a range-for over the vector, not an
// indexed read.
BENCHMARK(PtrIterateStd)->Name("ptr_index/std_vector")->Unit(benchmark::kMicrosecond);

// Written out instead of using BENCHMARK_MAIN because the copy cases are registered at run time,
// which has to happen before RunSpecifiedBenchmarks.
int main(int argc, char** argv)
{
    // One case per size, so that the table shows the ratio at each.
    for (int n : {10, 100, 1000, 10000, 100000, 1000000}) {
        const std::string size = std::to_string(n);
        // The trailing n is stored with the case and passed to CopyOurs after the state. The names
        // come out as copy_10/ours, copy_100/ours and so on.
        benchmark::RegisterBenchmark(("copy_" + size + "/ours").c_str(), CopyOurs, n);
        benchmark::RegisterBenchmark(("copy_" + size + "/std_vector").c_str(), CopyStd, n);
    }
    benchmark::Initialize(&argc, argv);
    // Initialize removes the flags it knows from argv, so whatever is left is unknown; the program
    // then exits with 1 without running a benchmark.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
