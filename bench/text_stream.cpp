// The text stream beside the usual ways of building text in memory, each case
// writing one million items per iteration into a fresh buffer whose whole text
// is fetched at the end:
//   int     integers spread over both signs (i * 7919 - 500000), each
//           followed by ' '
//   double  doubles in the consistent form (kConsistentNumbers): 17
//           significant digits as "%.17g" writes them; typical values
//           (i * 0.001 + 0.5) mixed with random ones, each followed by ' '
//   string  short strings of 5 to 12 bytes, half as const char* and half
//           as KyrVltUTF8String, each followed by ' '
// Implementations: ours (KyrVltTextStream on its default memory target),
// fmt (fmt::format_to into fmt::memory_buffer, "{:.17g}" for doubles: the
// same digits ours writes, without the ".0" ours adds to integral values;
// only when the sidecar finds fmt), ostringstream (std::ostringstream,
// precision 17), snprintf (into a growing std::string).
//
// Each case allocates and frees some 10 MB per iteration. Left alone, the
// allocator's adaptive thresholds make whether that memory goes back to the
// system (and is faulted in again, page by page) depend on which cases ran
// before; the thresholds are fixed at the start so that no case pays for
// fresh pages and the order does not matter.
#include "KyrVltTextStream.h"
#include "KyrVltUTF8String.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <locale>
#include <malloc.h>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#ifdef KYR_BENCH_FMT
#include <fmt/format.h>
#endif

namespace {

constexpr int kCount = 1000000;

const bool s_allocatorSettled = [] {
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
    return true;
}();

const std::vector<int>& Integers()
{
    static const std::vector<int> values = [] {
        std::vector<int> v;
        v.reserve(kCount);
        for (int i = 0; i < kCount; ++i)
            v.push_back(static_cast<int>(static_cast<int64_t>(i) * 7919 % 2000000000) - 500000);
        return v;
    }();
    return values;
}

// Three in four are short decimal values, one in four a random double of
// [-1e6, 1e6] with all 17 digits.
const std::vector<double>& Doubles()
{
    static const std::vector<double> values = [] {
        std::mt19937_64 rng(20240701);
        std::uniform_real_distribution<double> random(-1e6, 1e6);
        std::vector<double> v;
        v.reserve(kCount);
        for (int i = 0; i < kCount; ++i)
            v.push_back(i % 4 == 3 ? random(rng) : i * 0.001 + 0.5);
        return v;
    }();
    return values;
}

struct Strings
{
    std::vector<std::string> text;
    std::vector<KyrVltUTF8String> utf8;
};

const Strings& ShortStrings()
{
    static const Strings values = [] {
        std::mt19937 rng(20240702);
        Strings s;
        s.text.reserve(kCount);
        s.utf8.reserve(kCount);
        for (int i = 0; i < kCount; ++i) {
            const int n = 5 + static_cast<int>(rng() % 8);
            std::string t;
            for (int k = 0; k < n; ++k)
                t.push_back(static_cast<char>('a' + rng() % 26));
            s.utf8.emplace_back(t.c_str(), n);
            s.text.push_back(std::move(t));
        }
        return s;
    }();
    return values;
}

template <class Run> void Measure(benchmark::State& state, Run run)
{
    benchmark::DoNotOptimize(s_allocatorSettled);
    size_t bytes = 0;
    for (auto _ : state) {
        const size_t n = run();
        benchmark::DoNotOptimize(n);
        bytes += n;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kCount);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// --- ours --------------------------------------------------------------------------

size_t OursResult(const KyrVltTextStream& stream)
{
    const KyrVltUTF8String text = stream.ToUTF8String();
    benchmark::DoNotOptimize(text.rawMeat());
    return static_cast<size_t>(text.length());
}

void IntOurs(benchmark::State& state)
{
    const std::vector<int>& values = Integers();
    Measure(state, [&] {
        KyrVltTextStream stream;
        for (int v : values)
            stream << v << ' ';
        return OursResult(stream);
    });
}

void DoubleOurs(benchmark::State& state)
{
    const std::vector<double>& values = Doubles();
    Measure(state, [&] {
        KyrVltTextStream stream;
        stream.SetIFlags(KyrVltTextStream::kConsistentNumbers);
        for (double v : values)
            stream << v << ' ';
        return OursResult(stream);
    });
}

void StringOurs(benchmark::State& state)
{
    const Strings& values = ShortStrings();
    Measure(state, [&] {
        KyrVltTextStream stream;
        for (int i = 0; i < kCount; i += 2) {
            stream << values.text[static_cast<size_t>(i)].c_str() << ' ';
            stream << values.utf8[static_cast<size_t>(i) + 1] << ' ';
        }
        return OursResult(stream);
    });
}

// --- std::ostringstream ------------------------------------------------------------

size_t StreamResult(const std::ostringstream& stream)
{
    const std::string text = stream.str();
    benchmark::DoNotOptimize(text.data());
    return text.size();
}

void IntStream(benchmark::State& state)
{
    const std::vector<int>& values = Integers();
    Measure(state, [&] {
        std::ostringstream stream;
        stream.imbue(std::locale::classic());
        for (int v : values)
            stream << v << ' ';
        return StreamResult(stream);
    });
}

void DoubleStream(benchmark::State& state)
{
    const std::vector<double>& values = Doubles();
    Measure(state, [&] {
        std::ostringstream stream;
        stream.imbue(std::locale::classic());
        stream.precision(17);
        for (double v : values)
            stream << v << ' ';
        return StreamResult(stream);
    });
}

void StringStream(benchmark::State& state)
{
    const Strings& values = ShortStrings();
    Measure(state, [&] {
        std::ostringstream stream;
        for (int i = 0; i < kCount; i += 2) {
            stream << values.text[static_cast<size_t>(i)].c_str() << ' ';
            const KyrVltUTF8String& s = values.utf8[static_cast<size_t>(i) + 1];
            stream.write(s.rawMeat(), s.length());
            stream << ' ';
        }
        return StreamResult(stream);
    });
}

// --- snprintf ----------------------------------------------------------------------

// A growing buffer that snprintf formats into, item by item.
struct PrintBuffer
{
    std::string bytes;
    size_t used = 0;

    template <class... Args> void Append(const char* format, Args... args)
    {
        for (;;) {
            if (bytes.size() - used < 64) bytes.resize(bytes.size() * 2 + 1024);
            const size_t room = bytes.size() - used;
            const int n = std::snprintf(&bytes[used], room, format, args...);
            if (n < 0) return;
            if (static_cast<size_t>(n) < room) {
                used += static_cast<size_t>(n);
                return;
            }
            bytes.resize(bytes.size() + static_cast<size_t>(n) + 1);
        }
    }
    std::string Text() const { return bytes.substr(0, used); }
};

size_t StringResult(const PrintBuffer& out)
{
    const std::string text = out.Text();
    benchmark::DoNotOptimize(text.data());
    return text.size();
}

void IntSnprintf(benchmark::State& state)
{
    const std::vector<int>& values = Integers();
    Measure(state, [&] {
        PrintBuffer out;
        for (int v : values)
            out.Append("%d ", v);
        return StringResult(out);
    });
}

void DoubleSnprintf(benchmark::State& state)
{
    const std::vector<double>& values = Doubles();
    Measure(state, [&] {
        PrintBuffer out;
        for (double v : values)
            out.Append("%.17g ", v);
        return StringResult(out);
    });
}

void StringSnprintf(benchmark::State& state)
{
    const Strings& values = ShortStrings();
    Measure(state, [&] {
        PrintBuffer out;
        for (int i = 0; i < kCount; i += 2) {
            out.Append("%s ", values.text[static_cast<size_t>(i)].c_str());
            const KyrVltUTF8String& s = values.utf8[static_cast<size_t>(i) + 1];
            out.Append("%.*s ", s.length(), s.rawMeat());
        }
        return StringResult(out);
    });
}

// --- fmt ---------------------------------------------------------------------------

#ifdef KYR_BENCH_FMT
size_t FmtResult(const fmt::memory_buffer& buffer)
{
    const std::string text = fmt::to_string(buffer);
    benchmark::DoNotOptimize(text.data());
    return text.size();
}

void IntFmt(benchmark::State& state)
{
    const std::vector<int>& values = Integers();
    Measure(state, [&] {
        fmt::memory_buffer buffer;
        for (int v : values)
            fmt::format_to(std::back_inserter(buffer), "{} ", v);
        return FmtResult(buffer);
    });
}

void DoubleFmt(benchmark::State& state)
{
    const std::vector<double>& values = Doubles();
    Measure(state, [&] {
        fmt::memory_buffer buffer;
        for (double v : values)
            fmt::format_to(std::back_inserter(buffer), "{:.17g} ", v);
        return FmtResult(buffer);
    });
}

void StringFmt(benchmark::State& state)
{
    const Strings& values = ShortStrings();
    Measure(state, [&] {
        fmt::memory_buffer buffer;
        for (int i = 0; i < kCount; i += 2) {
            fmt::format_to(std::back_inserter(buffer), "{} ", values.text[static_cast<size_t>(i)].c_str());
            const KyrVltUTF8String& s = values.utf8[static_cast<size_t>(i) + 1];
            fmt::format_to(std::back_inserter(buffer), "{} ",
                           fmt::string_view(s.rawMeat(), static_cast<size_t>(s.length())));
        }
        return FmtResult(buffer);
    });
}
#endif

} // namespace

#define KYR_TEXT_STREAM_BENCH(function, name) BENCHMARK(function)->Name(name)->Unit(benchmark::kMillisecond)

KYR_TEXT_STREAM_BENCH(IntOurs, "int/ours");
KYR_TEXT_STREAM_BENCH(IntStream, "int/ostringstream");
KYR_TEXT_STREAM_BENCH(IntSnprintf, "int/snprintf");
KYR_TEXT_STREAM_BENCH(DoubleOurs, "double/ours");
KYR_TEXT_STREAM_BENCH(DoubleStream, "double/ostringstream");
KYR_TEXT_STREAM_BENCH(DoubleSnprintf, "double/snprintf");
KYR_TEXT_STREAM_BENCH(StringOurs, "string/ours");
KYR_TEXT_STREAM_BENCH(StringStream, "string/ostringstream");
KYR_TEXT_STREAM_BENCH(StringSnprintf, "string/snprintf");
#ifdef KYR_BENCH_FMT
KYR_TEXT_STREAM_BENCH(IntFmt, "int/fmt");
KYR_TEXT_STREAM_BENCH(DoubleFmt, "double/fmt");
KYR_TEXT_STREAM_BENCH(StringFmt, "string/fmt");
#endif

BENCHMARK_MAIN();
