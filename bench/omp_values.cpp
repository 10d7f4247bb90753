// Script values on the virtual machine's hot path, against KyrVltAny used by
// hand and a std::variant: copying a value, int + int, double * double, an
// int < int compare and the truth of a value. Ours goes through the operator
// tables as the machine does. The "allocs" counter is the number of heap
// allocations per operation (0 expected everywhere).
#include "KyrOmpAny.h"
#include "KyrOmpEnv.h"
#include "KyrOmpOperators.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <variant>

// Every heap allocation of the process passes here (operator new included).
extern "C" void* __libc_malloc(size_t size);
namespace {
// Constant-initialized, so it already holds 0 when malloc is called before the dynamic
// initializers run. It is atomic because malloc may be entered from more than one thread.
std::atomic<long> g_news{0};
} // namespace
// Takes the place of the C library's malloc for the whole process. It must forward to
// __libc_malloc, since calling malloc here would recurse without end, and since free is not
// replaced the block has to come from the allocator that free belongs to. calloc and realloc are
// not counted.
extern "C" void* malloc(size_t size)
{
    // Relaxed order is enough: the number is only a tally and no other data is published through
    // it.
    g_news.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}

namespace {

using Variant = std::variant<std::monostate, int, double, bool, std::string>;

// Must stay a power of two, because Run wraps its indexes with the mask kValues - 1.
constexpr int kValues = 1024;

// One set of operands per value type. The three element kinds sit in separate arrays, so a case
// meets a single kind throughout and its type checks go the same way each time.
template <class V> struct Values
{
    V ints[kValues];
    V doubles[kValues];
    V bools[kValues];
};

// Built on the first call and never freed. Each case calls this before Run, so the allocations of
// the set fall before Run reads g_news. As the first call comes from a running case, it also
// follows the KyrOmpEnv::env() call in main.
Values<KyrOmpAny>& OmpValues()
{
    static Values<KyrOmpAny>* v = [] {
        auto* p = new Values<KyrOmpAny>;
        for (int i = 0; i < kValues; ++i) {
            // Gives -3000 for i = 0 up to 4161 for i = 1023, so the sum of two neighbours stays
            // far from the int limits. The doubles run from 1.0 to 256.75, and the booleans are
            // true at odd indexes. VltValues and StdValues use the same formulas, which keeps the
            // rows comparable.
            p->ints[i] = KyrOmpAny(i * 7 - 3000);
            p->doubles[i] = KyrOmpAny(i * 0.25 + 1.0);
            p->bools[i] = KyrOmpAny::CreateBooleanValue((i & 1) != 0);
        }
        return p;
    }();
    return *v;
}

Values<KyrVltAny>& VltValues()
{
    static Values<KyrVltAny>* v = [] {
        auto* p = new Values<KyrVltAny>;
        for (int i = 0; i < kValues; ++i) {
            p->ints[i] = KyrVltAny(i * 7 - 3000);
            p->doubles[i] = KyrVltAny(i * 0.25 + 1.0);
            p->bools[i] = KyrVltAny::CreateBoolean((i & 1) != 0);
        }
        return p;
    }();
    return *v;
}

Values<Variant>& StdValues()
{
    static Values<Variant>* v = [] {
        auto* p = new Values<Variant>;
        for (int i = 0; i < kValues; ++i) {
            // The type of the right side selects the alternative: this expression is an int, the
            // next line a double and the one after it a bool. Changing a literal's type would
            // change what std::get_if finds in AddStd and MulStd.
            p->ints[i] = i * 7 - 3000;
            p->doubles[i] = i * 0.25 + 1.0;
            p->bools[i] = (i & 1) != 0;
        }
        return p;
    }();
    return *v;
}

// Runs op on item i, i + 1 of the arrays, counting operator new calls.
template <class Op> void Run(benchmark::State& state, Op op)
{
    // Taken before the loop, so what was allocated earlier, the operand arrays among it, is left
    // out of the difference.
    const long before = g_news.load();
    unsigned i = 0;
    for (auto _ : state) {
        // The masks wrap both indexes: i = 1022 gives 1022 and 1023, and i = 1023 gives 1023 and
        // 0. The counter is unsigned, so its own wrap at the maximum is defined and the masks
        // still give valid indexes.
        op(i & (kValues - 1), (i + 1) & (kValues - 1));
        ++i;
    }
    // The right side is evaluated first under C++17 rules, so inserting the counter's name does
    // not count. kAvgIterations divides the difference by the iterations: 500 allocations in 1000
    // iterations show as 0.5.
    state.counters["allocs"] =
        benchmark::Counter(static_cast<double>(g_news.load() - before), benchmark::Counter::kAvgIterations);
}

// --- ours: the operator tables ----------------------------------------------

void CopyOurs(benchmark::State& state)
{
    Values<KyrOmpAny>& v = OmpValues();
    KyrOmpAny out;
    Run(state, [&](unsigned a, unsigned) {
        out = v.ints[a];
        benchmark::DoNotOptimize(out);
    });
}

void AddOurs(benchmark::State& state)
{
    Values<KyrOmpAny>& v = OmpValues();
    KyrOmpAny out;
    Run(state, [&](unsigned a, unsigned b) {
        const KyrOmpAny& x = v.ints[a];
        // The left operand picks the table, and the call goes through its function pointer with
        // the result written to out. The out object lives outside the lambda, so constructing and
        // destroying it is not part of an iteration.
        x.GetOperators()->m_arithmetic->m_add(out, x, v.ints[b]);
        benchmark::DoNotOptimize(out);
    });
}

void MulOurs(benchmark::State& state)
{
    Values<KyrOmpAny>& v = OmpValues();
    KyrOmpAny out;
    Run(state, [&](unsigned a, unsigned b) {
        const KyrOmpAny& x = v.doubles[a];
        x.GetOperators()->m_arithmetic->m_mul(out, x, v.doubles[b]);
        benchmark::DoNotOptimize(out);
    });
}

void LessOurs(benchmark::State& state)
{
    Values<KyrOmpAny>& v = OmpValues();
    Run(state, [&](unsigned a, unsigned b) {
        // The integers rise with the index, so the answer is true for each pair but the wrapped
        // one, 1023 against 0.
        bool less = v.ints[a].NaturalOpCmp(v.ints[b]) < 0;
        benchmark::DoNotOptimize(less);
    });
}

void TruthOurs(benchmark::State& state)
{
    Values<KyrOmpAny>& v = OmpValues();
    Run(state, [&](unsigned a, unsigned) {
        bool t = v.bools[a].IsTrue();
        benchmark::DoNotOptimize(t);
    });
}

// --- KyrVltAny by hand ---------------------------------------------------------

void CopyVlt(benchmark::State& state)
{
    Values<KyrVltAny>& v = VltValues();
    KyrVltAny out;
    Run(state, [&](unsigned a, unsigned) {
        out = v.ints[a];
        benchmark::DoNotOptimize(out);
    });
}

void AddVlt(benchmark::State& state)
{
    Values<KyrVltAny>& v = VltValues();
    KyrVltAny out;
    Run(state, [&](unsigned a, unsigned b) {
        const KyrVltAny &x = v.ints[a], &y = v.ints[b];
        // The type checks belong to the measured work, standing in for the dispatch that the
        // tables do in AddOurs. The sum is formed in unsigned arithmetic, where overflow wraps
        // instead of being undefined as it is for int.
        if (x.CheckType(vlt_int) && y.CheckType(vlt_int))
            out.SetInteger(static_cast<int>(static_cast<unsigned>(x.GetInteger()) +
                                            static_cast<unsigned>(y.GetInteger())));
        benchmark::DoNotOptimize(out);
    });
}

void MulVlt(benchmark::State& state)
{
    Values<KyrVltAny>& v = VltValues();
    KyrVltAny out;
    Run(state, [&](unsigned a, unsigned b) {
        const KyrVltAny &x = v.doubles[a], &y = v.doubles[b];
        if (x.CheckType(vlt_double) && y.CheckType(vlt_double))
            out.SetDouble(static_cast<double>(x) * static_cast<double>(y));
        benchmark::DoNotOptimize(out);
    });
}

void LessVlt(benchmark::State& state)
{
    Values<KyrVltAny>& v = VltValues();
    Run(state, [&](unsigned a, unsigned b) {
        bool less = KyrVltAny::Compare(v.ints[a], v.ints[b]) < 0;
        benchmark::DoNotOptimize(less);
    });
}

void TruthVlt(benchmark::State& state)
{
    Values<KyrVltAny>& v = VltValues();
    Run(state, [&](unsigned a, unsigned) {
        bool t = v.bools[a].GetBoolean() != 0;
        benchmark::DoNotOptimize(t);
    });
}

// --- std::variant ----------------------------------------------------------------

void CopyStd(benchmark::State& state)
{
    Values<Variant>& v = StdValues();
    Variant out;
    Run(state, [&](unsigned a, unsigned) {
        out = v.ints[a];
        benchmark::DoNotOptimize(out);
    });
}

void AddStd(benchmark::State& state)
{
    Values<Variant>& v = StdValues();
    Variant out;
    Run(state, [&](unsigned a, unsigned b) {
        // get_if yields null when another alternative is held, so a mismatch leaves out unchanged
        // and throws nothing.
        const int* x = std::get_if<int>(&v.ints[a]);
        const int* y = std::get_if<int>(&v.ints[b]);
        if (x != nullptr && y != nullptr)
            out = static_cast<int>(static_cast<unsigned>(*x) + static_cast<unsigned>(*y));
        benchmark::DoNotOptimize(out);
    });
}

void MulStd(benchmark::State& state)
{
    Values<Variant>& v = StdValues();
    Variant out;
    Run(state, [&](unsigned a, unsigned b) {
        const double* x = std::get_if<double>(&v.doubles[a]);
        const double* y = std::get_if<double>(&v.doubles[b]);
        if (x != nullptr && y != nullptr) out = *x * *y;
        benchmark::DoNotOptimize(out);
    });
}

void LessStd(benchmark::State& state)
{
    Values<Variant>& v = StdValues();
    Run(state, [&](unsigned a, unsigned b) {
        bool less = v.ints[a] < v.ints[b];
        benchmark::DoNotOptimize(less);
    });
}

void TruthStd(benchmark::State& state)
{
    Values<Variant>& v = StdValues();
    Run(state, [&](unsigned a, unsigned) {
        bool t = std::visit(
            [](const auto& x) -> bool {
                using T = std::decay_t<decltype(x)>;
                // The visitor has to compile for each alternative of Variant. The constexpr
                // branches keep the comparison with 0 away from monostate and std::string, which
                // have no such operator; int, double and bool share the last branch.
                if constexpr (std::is_same_v<T, std::monostate>)
                    return false;
                else if constexpr (std::is_same_v<T, std::string>)
                    return !x.empty();
                else
                    return x != 0;
            },
            v.bools[a]);
        benchmark::DoNotOptimize(t);
    });
}

} // namespace

// Registration happens during static initialization and runs nothing yet. The part of the name
// before the slash is the operation and the part after it the value type, so a name filter can
// pick one operation across the three types.
BENCHMARK(CopyOurs)->Name("copy/ours");
BENCHMARK(CopyVlt)->Name("copy/KyrVltAny");
BENCHMARK(CopyStd)->Name("copy/std_variant");
BENCHMARK(AddOurs)->Name("int_add/ours");
BENCHMARK(AddVlt)->Name("int_add/KyrVltAny");
BENCHMARK(AddStd)->Name("int_add/std_variant");
BENCHMARK(MulOurs)->Name("double_mul/ours");
BENCHMARK(MulVlt)->Name("double_mul/KyrVltAny");
BENCHMARK(MulStd)->Name("double_mul/std_variant");
BENCHMARK(LessOurs)->Name("int_less/ours");
BENCHMARK(LessVlt)->Name("int_less/KyrVltAny");
BENCHMARK(LessStd)->Name("int_less/std_variant");
BENCHMARK(TruthOurs)->Name("is_true/ours");
BENCHMARK(TruthVlt)->Name("is_true/KyrVltAny");
BENCHMARK(TruthStd)->Name("is_true/std_variant");

int main(int argc, char** argv)
{
    // The environment is made once, outside the timed loops.
    KyrOmpEnv::env();
    benchmark::Initialize(&argc, argv);
    // Initialize removes the flags it knows from argv, so an argument still there is a mistake and
    // ends the program before a case runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
