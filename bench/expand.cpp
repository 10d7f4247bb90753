// A parsed five-placeholder template expanded with the same five arguments
// (two strings, an int, a double, a string) as fmt formats them:
//   single     one expansion into a fresh buffer whose text is fetched
//              (ours: a new text stream and its UTF-8 text; fmt: fmt::format)
//   batch      1000 expansions appended to one buffer (ours: one text stream;
//              fmt: fmt::format_to into one fmt::memory_buffer)
//   named      as batch, the arguments named (ours: context names; fmt:
//              fmt::arg)
//   batch_int  as batch with an int in place of the double: the double's
//              text is the text stream's number form (the legacy digits and
//              their consistency check), a large part of ours in the others
// The template is compiled and the context filled once, before timing: the
// cost measured is that of expanding.
#include "KyrVltExpand.h"
#include "KyrVltTextStream.h"
#include "KyrVltUTF8String.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <iterator>
#include <string>

#ifdef KYR_BENCH_FMT
#include <fmt/format.h>
#endif

namespace {

constexpr int kBatch = 1000;

const char* const kUser = "alice";
const char* const kHost = "build-host-17";
const int kJobs = 42;
const double kSeconds = 1.5;
const int kWholeSeconds = 15;
const char* const kStatus = "finished";

template <class Seconds> KyrVltExpandContext Positional(Seconds seconds)
{
    KyrVltExpandContext c;
    c.parm(kUser).parm(kHost).parm(kJobs).parm(seconds).parm(kStatus);
    return c;
}

KyrVltExpandContext Named()
{
    KyrVltExpandContext c;
    c.parm("user", kUser)
        .parm("host", kHost)
        .parm("jobs", kJobs)
        .parm("seconds", kSeconds)
        .parm("status", kStatus);
    return c;
}

const KyrVltExpand& PositionalTemplate()
{
    static const KyrVltExpand t("User {{1}} on {{2}} ran {{3}} jobs in {{4}} s: {{5}}.\n");
    return t;
}

const KyrVltExpand& NamedTemplate()
{
    static const KyrVltExpand t(
        "User {{user}} on {{host}} ran {{jobs}} jobs in {{seconds}} s: {{status}}.\n");
    return t;
}

size_t Fetch(const KyrVltTextStream& stream)
{
    const KyrVltUTF8String text = stream.ToUTF8String();
    benchmark::DoNotOptimize(text.rawMeat());
    return static_cast<size_t>(text.length());
}

void SingleOurs(benchmark::State& state)
{
    const KyrVltExpand& t = PositionalTemplate();
    KyrVltExpandContext context = Positional(kSeconds);
    for (auto _ : state) {
        KyrVltTextStream out;
        t.Eval(context, out);
        benchmark::DoNotOptimize(Fetch(out));
    }
}

void BatchOurs(benchmark::State& state, const KyrVltExpand& t, KyrVltExpandContext context)
{
    for (auto _ : state) {
        KyrVltTextStream out;
        for (int i = 0; i < kBatch; ++i)
            t.Eval(context, out);
        benchmark::DoNotOptimize(Fetch(out));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBatch);
}

void BatchPositionalOurs(benchmark::State& state)
{
    BatchOurs(state, PositionalTemplate(), Positional(kSeconds));
}

void BatchIntOurs(benchmark::State& state)
{
    BatchOurs(state, PositionalTemplate(), Positional(kWholeSeconds));
}

void BatchNamedOurs(benchmark::State& state)
{
    BatchOurs(state, NamedTemplate(), Named());
}

#ifdef KYR_BENCH_FMT
const std::string s_user = kUser, s_host = kHost, s_status = kStatus;

void SingleFmt(benchmark::State& state)
{
    for (auto _ : state) {
        std::string text = fmt::format("User {} on {} ran {} jobs in {} s: {}.\n", s_user, s_host, kJobs,
                                       kSeconds, s_status);
        benchmark::DoNotOptimize(text.data());
    }
}

template <class Seconds> void BatchPositionalFmt(benchmark::State& state, Seconds seconds)
{
    for (auto _ : state) {
        fmt::memory_buffer buffer;
        for (int i = 0; i < kBatch; ++i)
            fmt::format_to(std::back_inserter(buffer), "User {} on {} ran {} jobs in {} s: {}.\n", s_user,
                           s_host, kJobs, seconds, s_status);
        std::string text = fmt::to_string(buffer);
        benchmark::DoNotOptimize(text.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBatch);
}

void BatchNamedFmt(benchmark::State& state)
{
    for (auto _ : state) {
        fmt::memory_buffer buffer;
        for (int i = 0; i < kBatch; ++i)
            fmt::format_to(std::back_inserter(buffer),
                           "User {user} on {host} ran {jobs} jobs in {seconds} s: {status}.\n",
                           fmt::arg("user", s_user), fmt::arg("host", s_host), fmt::arg("jobs", kJobs),
                           fmt::arg("seconds", kSeconds), fmt::arg("status", s_status));
        std::string text = fmt::to_string(buffer);
        benchmark::DoNotOptimize(text.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBatch);
}
#endif

} // namespace

BENCHMARK(SingleOurs)->Name("single/ours");
BENCHMARK(BatchPositionalOurs)->Name("batch/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(BatchIntOurs)->Name("batch_int/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(BatchNamedOurs)->Name("named/ours")->Unit(benchmark::kMicrosecond);
#ifdef KYR_BENCH_FMT
BENCHMARK(SingleFmt)->Name("single/fmt");
BENCHMARK_CAPTURE(BatchPositionalFmt, double, kSeconds)->Name("batch/fmt")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BatchPositionalFmt, int, kWholeSeconds)
    ->Name("batch_int/fmt")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BatchNamedFmt)->Name("named/fmt")->Unit(benchmark::kMicrosecond);
#endif

BENCHMARK_MAIN();
