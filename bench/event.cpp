// Emitting an event beside calling a std::function that does the same work:
//   none        an event nobody listens to: the emitter's test of the source's
//               mask (ours) beside an empty std::function tested before the
//               call (function)
//   one         an event with one listener and one integer value: test, Emit,
//               the value, Commit and the listener's call (ours) beside a
//               direct call of a std::function with the value (function)
#include "KyrVltEvent.h"

#include <benchmark/benchmark.h>

#include <functional>

namespace {

class Sum : public KyrVltEventListener
{
public:
    void OnEvent(KyrVltEventContext& context) override { m_sum += context.GetValues().Get(1).GetInteger(); }
    long m_sum = 0;
};

KyrVltEventSource& Source()
{
    static KyrVltEventSource& s = []() -> KyrVltEventSource& {
        KyrVltEventSource& source = KyrVltEventController::get().AddSource("bench");
        source.AddEvent("quiet", 1).AddEvent("heard", 2);
        static Sum* listener = new Sum();
        source.AddListener(*listener, KyrVltEventBit(2));
        return source;
    }();
    return s;
}

void NoneOurs(benchmark::State& state)
{
    KyrVltEventSource& s = Source();
    int i = 0;
    for (auto _ : state) {
        if (s.IsEmitted(1)) s.Emit(1).add(i).Commit();
        benchmark::DoNotOptimize(++i);
    }
}

void NoneFunction(benchmark::State& state)
{
    std::function<void(int)> f;
    benchmark::DoNotOptimize(f);
    int i = 0;
    for (auto _ : state) {
        if (f) f(i);
        benchmark::DoNotOptimize(++i);
    }
}

void OneOurs(benchmark::State& state)
{
    KyrVltEventSource& s = Source();
    int i = 0;
    for (auto _ : state) {
        if (s.IsEmitted(2)) s.Emit(2).add(i).Commit();
        ++i;
    }
}

void OneFunction(benchmark::State& state)
{
    long sum = 0;
    std::function<void(int)> f = [&sum](int v) { sum += v; };
    benchmark::DoNotOptimize(f);
    int i = 0;
    for (auto _ : state) {
        f(i);
        benchmark::DoNotOptimize(sum);
        ++i;
    }
}

} // namespace

BENCHMARK(NoneOurs)->Name("none/ours");
BENCHMARK(NoneFunction)->Name("none/function");
BENCHMARK(OneOurs)->Name("one/ours");
BENCHMARK(OneFunction)->Name("one/function");

BENCHMARK_MAIN();
