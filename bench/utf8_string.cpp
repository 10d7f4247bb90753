// UTF-8 strings against std::string on the same bytes: copy (ours shares the
// buffer, so it should cost the same at every size), comparison of equal
// texts in different buffers, finding a byte at the end, and concatenation
// of two halves. Sizes from 8 bytes to 10^6.
#include "KyrVltUTF8String.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// Times one operation per iteration on KyrVltUTF8String and on std::string, with inputs built from
// the same generated text before the timed loop starts. Results go through DoNotOptimize so that
// the compiler can't drop the work. The static registration object adds the cases to the benchmark
// library's list during static initialization, so the list is complete when the main function from
// BENCHMARK_MAIN runs.
const int kSizes[] = {8, 64, 1024, 65536, 1000000};

// The pattern cycles through 'a' to 'w', so a last byte of 'z', 'y' or '#' occurs nowhere else.
// Text(8, '#') gives "abcdefg#"; n = 0 gives an empty text.
std::string Text(int n, char last)
{
    std::string text(static_cast<size_t>(n), 'a');
    for (int i = 0; i < n; ++i)
        text[static_cast<size_t>(i)] = static_cast<char>('a' + i % 23);
    if (n > 0) text[static_cast<size_t>(n - 1)] = last;
    return text;
}

KyrVltUTF8String Ours(const std::string& text)
{
    return KyrVltUTF8String(text.data(), static_cast<int>(text.size()));
}

void CopyOurs(benchmark::State& state, int n)
{
    const KyrVltUTF8String s = Ours(Text(n, 'z'));
    for (auto _ : state) {
        KyrVltUTF8String copy(s);
        benchmark::DoNotOptimize(copy);
    }
}

void CopyStd(benchmark::State& state, int n)
{
    const std::string s = Text(n, 'z');
    for (auto _ : state) {
        std::string copy(s);
        benchmark::DoNotOptimize(copy);
    }
}

void CompareOurs(benchmark::State& state, int n)
{
    // b is built from its own text, since a copy of a would share its buffer and could compare
    // equal without a byte being read.
    const KyrVltUTF8String a = Ours(Text(n, 'z')), b = Ours(Text(n, 'z'));
    for (auto _ : state)
        benchmark::DoNotOptimize(KyrVltUTF8String::StrCompare(a, b));
}

void CompareStd(benchmark::State& state, int n)
{
    const std::string a = Text(n, 'z'), b = Text(n, 'z');
    for (auto _ : state)
        benchmark::DoNotOptimize(a.compare(b));
}

void FindOurs(benchmark::State& state, int n)
{
    // '#' isn't in the repeated pattern, so the search has to pass n - 1 bytes before it matches.
    const KyrVltUTF8String s = Ours(Text(n, '#'));
    for (auto _ : state)
        benchmark::DoNotOptimize(s.FindChar('#'));
}

void FindStd(benchmark::State& state, int n)
{
    const std::string s = Text(n, '#');
    for (auto _ : state)
        benchmark::DoNotOptimize(s.find('#'));
}

void ConcatOurs(benchmark::State& state, int n)
{
    // n - n / 2 keeps the sum at n bytes for an odd n too: 7 would split into 3 and 4.
    const KyrVltUTF8String a = Ours(Text(n / 2, 'y')), b = Ours(Text(n - n / 2, 'z'));
    for (auto _ : state) {
        KyrVltUTF8String sum = a + b;
        benchmark::DoNotOptimize(sum);
    }
}

void ConcatStd(benchmark::State& state, int n)
{
    const std::string a = Text(n / 2, 'y'), b = Text(n - n / 2, 'z');
    for (auto _ : state) {
        std::string sum = a + b;
        benchmark::DoNotOptimize(sum);
    }
}

// Names "<case>/<size>/<impl>", so that each size is a case of its own.
struct Registration
{
    Registration()
    {
        const struct
        {
            const char* name;
            void (*ours)(benchmark::State&, int);
            void (*peer)(benchmark::State&, int);
        } cases[] = {{"Copy", CopyOurs, CopyStd},
                     {"Compare", CompareOurs, CompareStd},
                     {"Find", FindOurs, FindStd},
                     {"Concat", ConcatOurs, ConcatStd}};
        for (const auto& c : cases) {
            for (const int n : kSizes) {
                const std::string base = std::string(c.name) + "/" + std::to_string(n);
                // The library copies the name, so the temporary string may end with this
                // statement. n is stored with the case and passed after the state.
                benchmark::RegisterBenchmark((base + "/ours").c_str(), c.ours, n);
                benchmark::RegisterBenchmark((base + "/std_string").c_str(), c.peer, n);
            }
        }
    }
} registration;

} // namespace

BENCHMARK_MAIN();
