// Number text beside the standard library (and double-conversion when the
// sidecar finds it), each case on the same data:
//   ftoa_random_1M         the consistent writer on one million random finite
//                          doubles (random bit patterns): KyrVltFtoA,
//                          std::to_chars (general, 17), snprintf("%.17g"), a
//                          reused std::ostringstream at precision 17
//   ftoa_typical_1M        the same on the values of typical decimal texts
//   atof_random_1M         the consistent reader on the texts of the random
//                          doubles: KyrVltAtoF, std::from_chars, strtod, a
//                          reused std::istringstream
//   atof_typical_1M        the same on typical decimal texts ("12.5", "-0.003",
//                          "6.02e23", "42", ...)
//   legacy_ftoa_random_1M  vltftoa (15, 15, 0) beside the peers at 14 digits,
//                          the digits it writes
//   legacy_ftoa_typical_1M the same on the typical values
//   legacy_atof_random_1M  the double-returning vltatof beside the readers
//   legacy_atof_typical_1M the same on typical decimal texts
#include "KyrVltNumberText.h"

#include <benchmark/benchmark.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#ifdef KYR_BENCH_DOUBLE_CONVERSION
#include <double-conversion/double-conversion.h>
#endif

namespace {

// The size of each data set. The benchmark names say 1M, so a change here must be carried into
// them.
constexpr size_t kCount = 1000000;

// The values are built on the first call and kept for the whole run. Callers pass the result as an
// argument to the run functions, so the building is finished before the timed loop starts.
const std::vector<double>& RandomDoubles()
{
    static const std::vector<double> values = [] {
        // The fixed seed gives every run the same sequence, which keeps results comparable between
        // runs.
        std::mt19937_64 rng(20240611);
        std::vector<double> v;
        v.reserve(kCount);
        // Counts accepted values, not draws. Infinities and NaNs have all exponent bits set, which
        // is one pattern in 2048, so about 490 extra draws are needed to reach a million.
        while (v.size() < kCount) {
            const uint64_t bits = rng();
            double x;
            // Copying the bytes is the defined way to read the bits as a double. All exponents are
            // equally likely, so the values span the whole range, with subnormals and both signs,
            // rather than clustering near 1.
            std::memcpy(&x, &bits, sizeof x);
            if (std::isfinite(x)) v.push_back(x);
        }
        return v;
    }();
    return values;
}

// Each text is made from a single random number: the remainder by 6 picks the form, and shifted
// parts of the same number supply the sign and the digits. TypicalDoubles is derived from this
// list.
const std::vector<std::string>& TypicalTexts()
{
    static const std::vector<std::string> texts = [] {
        std::mt19937_64 rng(20240612);
        std::vector<std::string> v;
        v.reserve(kCount);
        char buffer[64];
        for (size_t i = 0; i < kCount; ++i) {
            const uint64_t r = rng();
            // True for one value in four. The minus sign is put in front after formatting, so a
            // zero can come out as "-0".
            const bool negative = (r >> 40) % 4 == 0;
            switch (r % 6) {
            case 0: // integer
                std::snprintf(buffer, sizeof buffer, "%llu",
                              static_cast<unsigned long long>((r >> 8) % 100000));
                break;
            case 1: // amount with two decimals
                // The padding keeps the cents at two digits: 12345 and 7 give "12345.07".
                std::snprintf(buffer, sizeof buffer, "%llu.%02llu",
                              static_cast<unsigned long long>((r >> 8) % 100000),
                              static_cast<unsigned long long>((r >> 32) % 100));
                break;
            case 2: // small fraction
                // The digits are not padded, so their count sets the magnitude: 5 gives "0.005"
                // and 1234 gives "0.001234".
                std::snprintf(buffer, sizeof buffer, "0.00%llu",
                              static_cast<unsigned long long>((r >> 8) % 10000));
                break;
            case 3: // measurement with a few decimals
                // Always six decimals: 12 and 345 give "12.000345".
                std::snprintf(buffer, sizeof buffer, "%llu.%06llu",
                              static_cast<unsigned long long>((r >> 8) % 1000),
                              static_cast<unsigned long long>((r >> 24) % 1000000));
                break;
            case 4: // scientific
                // The exponent runs from -30 to 30. The cast to int comes before the subtraction,
                // which in unsigned arithmetic would wrap below zero. With 6, 2 and 53 the text is
                // "6.02e23".
                std::snprintf(
                    buffer, sizeof buffer, "%llu.%02llue%d", static_cast<unsigned long long>((r >> 8) % 10),
                    static_cast<unsigned long long>((r >> 16) % 100), static_cast<int>((r >> 32) % 61) - 30);
                break;
            default: // a common short value
                std::snprintf(buffer, sizeof buffer, "%llu.5",
                              static_cast<unsigned long long>((r >> 8) % 100));
                break;
            }
            v.push_back(negative ? std::string("-") + buffer : std::string(buffer));
        }
        return v;
    }();
    return texts;
}

// The typical texts read once with strtod, in the same order, so writers and readers work on the
// same numbers. strtod takes its decimal point from the C locale, which is "C" at program start.
const std::vector<double>& TypicalDoubles()
{
    static const std::vector<double> values = [] {
        std::vector<double> v;
        v.reserve(kCount);
        for (const std::string& t : TypicalTexts())
            v.push_back(std::strtod(t.c_str(), nullptr));
        return v;
    }();
    return values;
}

// The texts come from KyrVltFtoA, so all readers, the peers included, parse the format that our
// writer produces. The first call also builds RandomDoubles if nothing has yet.
const std::vector<std::string>& RandomTexts()
{
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> v;
        v.reserve(kCount);
        // KyrVltFtoA is given no size, so this buffer must hold its longest text with the
        // terminator.
        char out[32];
        for (double x : RandomDoubles()) {
            KyrVltFtoA(x, out);
            v.emplace_back(out);
        }
        return v;
    }();
    return texts;
}

// --- writers ----------------------------------------------------------------------

template <class Write> void RunWrite(benchmark::State& state, const std::vector<double>& values, Write write)
{
    // One buffer for all writers. The peers rely on its size: snprintf and StringBuilder are told
    // 64, and to_chars stops at 63.
    char out[64];
    size_t total = 0;
    for (auto _ : state) {
        for (double x : values) {
            // Each writer returns some number that depends on its text. The sum only keeps the
            // calls from being dropped and is not comparable between writers.
            total += write(x, out);
            // Applied after every value, so that each text must really be stored although the next
            // one overwrites it.
            benchmark::DoNotOptimize(out);
        }
    }
    benchmark::DoNotOptimize(total);
    // One iteration is a pass over all the values, so the item count is passes times values and
    // the report shows a rate per number.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(values.size()));
}

// Returns the first character instead of the length, which ties the result to the text without
// adding a strlen to the measured time.
size_t OursFtoA(double x, char* out)
{
    KyrVltFtoA(x, out);
    // Going through unsigned char keeps a negative char from turning into a huge size_t.
    return static_cast<unsigned char>(out[0]);
}
// to_chars writes no terminator; the length is the distance from out to the returned end. The
// longest result with 17 digits, sign and three-digit exponent takes 24 characters, so 63 is
// enough.
size_t ToChars17(double x, char* out)
{
    return static_cast<size_t>(std::to_chars(out, out + 63, x, std::chars_format::general, 17).ptr - out);
}
// The g format counts significant digits, not decimals: 0.1 becomes "0.10000000000000001" at 17
// digits and "0.1" at 14, as trailing zeros are dropped.
size_t Snprintf17(double x, char* out)
{
    return static_cast<size_t>(std::snprintf(out, 64, "%.17g", x));
}
// Returns the first character for the same reason as OursFtoA.
size_t OursLegacy(double x, char* out)
{
    vltftoa(x, out, 15, 15, 0);
    return static_cast<unsigned char>(out[0]);
}
size_t ToChars14(double x, char* out)
{
    return static_cast<size_t>(std::to_chars(out, out + 63, x, std::chars_format::general, 14).ptr - out);
}
size_t Snprintf14(double x, char* out)
{
    return static_cast<size_t>(std::snprintf(out, 64, "%.14g", x));
}

// The stream is set up once, outside the timed loop, so only resetting, formatting and copying are
// measured. The classic locale gives a plain point and no digit grouping, whatever the global
// locale is.
void Stream(benchmark::State& state, const std::vector<double>& values, int precision)
{
    std::ostringstream stream;
    stream.imbue(std::locale::classic());
    stream.precision(precision);
    RunWrite(state, values, [&stream](double x, char* out) {
        // Empties the buffer, or each number would be appended to the ones before. The precision
        // and the locale survive this.
        stream.str(std::string());
        stream << x;
        // str() returns a copy, and binding it to a const reference keeps that copy alive until
        // the lambda ends.
        const std::string& s = stream.str();
        // The extra byte is the terminator, so out ends up as a C string as it does with snprintf.
        std::memcpy(out, s.c_str(), s.size() + 1);
        return s.size();
    });
}

// From here on each case only pairs a data set with a writer. All go through RunWrite with a
// function pointer, except the stream cases, which pass a lambda holding their stream.
void FtoaRandomOurs(benchmark::State& s)
{
    RunWrite(s, RandomDoubles(), &OursFtoA);
}
void FtoaRandomToChars(benchmark::State& s)
{
    RunWrite(s, RandomDoubles(), &ToChars17);
}
void FtoaRandomSnprintf(benchmark::State& s)
{
    RunWrite(s, RandomDoubles(), &Snprintf17);
}
void FtoaRandomStream(benchmark::State& s)
{
    Stream(s, RandomDoubles(), 17);
}
void FtoaTypicalOurs(benchmark::State& s)
{
    RunWrite(s, TypicalDoubles(), &OursFtoA);
}
void FtoaTypicalToChars(benchmark::State& s)
{
    RunWrite(s, TypicalDoubles(), &ToChars17);
}
void FtoaTypicalSnprintf(benchmark::State& s)
{
    RunWrite(s, TypicalDoubles(), &Snprintf17);
}
void FtoaTypicalStream(benchmark::State& s)
{
    Stream(s, TypicalDoubles(), 17);
}
// The legacy cases use the same two data sets, but the peers write 14 digits instead of 17.
void LegacyFtoaRandomOurs(benchmark::State& s)
{
    RunWrite(s, RandomDoubles(), &OursLegacy);
}
void LegacyFtoaRandomToChars(benchmark::State& s)
{
    RunWrite(s, RandomDoubles(), &ToChars14);
}
void LegacyFtoaRandomSnprintf(benchmark::State& s)
{
    RunWrite(s, RandomDoubles(), &Snprintf14);
}
void LegacyFtoaRandomStream(benchmark::State& s)
{
    Stream(s, RandomDoubles(), 14);
}
void LegacyFtoaTypicalOurs(benchmark::State& s)
{
    RunWrite(s, TypicalDoubles(), &OursLegacy);
}
void LegacyFtoaTypicalToChars(benchmark::State& s)
{
    RunWrite(s, TypicalDoubles(), &ToChars14);
}
void LegacyFtoaTypicalSnprintf(benchmark::State& s)
{
    RunWrite(s, TypicalDoubles(), &Snprintf14);
}
void LegacyFtoaTypicalStream(benchmark::State& s)
{
    Stream(s, TypicalDoubles(), 14);
}

// --- readers ----------------------------------------------------------------------

template <class Read> void RunRead(benchmark::State& state, const std::vector<std::string>& texts, Read read)
{
    // Runs on through all passes and only keeps the results in use. Sums of random doubles can
    // overflow to infinity or become NaN, so the value means nothing.
    double total = 0.0;
    for (auto _ : state) {
        for (const std::string& t : texts)
            total += read(t);
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(texts.size()));
}

// v starts at 0.0, so a defined number is returned even if the call stores nothing. Its return
// value is not looked at.
double OursAtoF(const std::string& t)
{
    double v = 0.0;
    KyrVltAtoF(t.c_str(), v);
    return v;
}
double OursLegacyAtoF(const std::string& t)
{
    return vltatof(t.c_str());
}
// from_chars works on a range, needs no terminator and ignores the locale. On a failed or
// out-of-range read it leaves v alone, so the result is then 0.0.
double FromChars(const std::string& t)
{
    double v = 0.0;
    std::from_chars(t.data(), t.data() + t.size(), v);
    return v;
}
double Strtod(const std::string& t)
{
    return std::strtod(t.c_str(), nullptr);
}

// Like Stream, this keeps one stream for the whole run, so neither its construction nor its locale
// is timed.
void ReadStream(benchmark::State& state, const std::vector<std::string>& texts)
{
    std::istringstream stream;
    stream.imbue(std::locale::classic());
    RunRead(state, texts, [&stream](const std::string& t) {
        // Reading a number up to the end of the text sets the end-of-file flag. Unless it is
        // cleared, the next extraction fails at once.
        stream.clear();
        // Replaces the text and puts the read position back at its start.
        stream.str(t);
        double v = 0.0;
        // noskipws turns off the search for leading blanks, which these texts do not have. The
        // setting stays on the stream, so repeating it changes nothing.
        stream >> std::noskipws >> v;
        return v;
    });
}

// The reader cases mirror the writer cases: the texts are fetched as an argument, before timing,
// and one reader is run over them.
void AtofRandomOurs(benchmark::State& s)
{
    RunRead(s, RandomTexts(), &OursAtoF);
}
void AtofRandomFromChars(benchmark::State& s)
{
    RunRead(s, RandomTexts(), &FromChars);
}
void AtofRandomStrtod(benchmark::State& s)
{
    RunRead(s, RandomTexts(), &Strtod);
}
void AtofRandomStream(benchmark::State& s)
{
    ReadStream(s, RandomTexts());
}
void AtofTypicalOurs(benchmark::State& s)
{
    RunRead(s, TypicalTexts(), &OursAtoF);
}
void AtofTypicalFromChars(benchmark::State& s)
{
    RunRead(s, TypicalTexts(), &FromChars);
}
void AtofTypicalStrtod(benchmark::State& s)
{
    RunRead(s, TypicalTexts(), &Strtod);
}
void AtofTypicalStream(benchmark::State& s)
{
    ReadStream(s, TypicalTexts());
}
// Only the first case of each legacy group calls something new. Its peers repeat the calls of the
// atof cases under other names, so that each group can be compared on its own.
void LegacyAtofRandomOurs(benchmark::State& s)
{
    RunRead(s, RandomTexts(), &OursLegacyAtoF);
}
void LegacyAtofRandomFromChars(benchmark::State& s)
{
    RunRead(s, RandomTexts(), &FromChars);
}
void LegacyAtofRandomStrtod(benchmark::State& s)
{
    RunRead(s, RandomTexts(), &Strtod);
}
void LegacyAtofRandomStream(benchmark::State& s)
{
    ReadStream(s, RandomTexts());
}
void LegacyAtofTypicalOurs(benchmark::State& s)
{
    RunRead(s, TypicalTexts(), &OursLegacyAtoF);
}
void LegacyAtofTypicalFromChars(benchmark::State& s)
{
    RunRead(s, TypicalTexts(), &FromChars);
}
void LegacyAtofTypicalStrtod(benchmark::State& s)
{
    RunRead(s, TypicalTexts(), &Strtod);
}
void LegacyAtofTypicalStream(benchmark::State& s)
{
    ReadStream(s, TypicalTexts());
}

#ifdef KYR_BENCH_DOUBLE_CONVERSION
using double_conversion::DoubleToStringConverter;
using double_conversion::StringBuilder;
using double_conversion::StringToDoubleConverter;

// As close to "%.17g" as the library's options come: exponent sign, two
// exponent digits, fixed form for exponents from -4 on.
const DoubleToStringConverter& DcWriter()
{
    // ToPrecision uses the 4 and the 0 near the end: up to four leading zeros, counting the one
    // before the point, stay in fixed form, so 0.0001 is fixed and 0.00001 gets an exponent. The
    // -4 and 17 before them apply to ToShortest, which is not called here.
    static const DoubleToStringConverter writer(DoubleToStringConverter::EMIT_POSITIVE_EXPONENT_SIGN, "inf",
                                                "nan", 'e', -4, 17, 4, 0, 2);
    return writer;
}
size_t DcPrecision(double x, char* out, int digits)
{
    StringBuilder builder(out, 64);
    // Pads to the requested digits where "%.17g" drops zeros: 42 becomes "42.000000000000000".
    DcWriter().ToPrecision(x, digits, &builder);
    // The position must be read before Finalize, which writes the terminator and closes the
    // builder.
    const int n = builder.position();
    builder.Finalize();
    return static_cast<size_t>(n);
}
size_t Dc17(double x, char* out)
{
    return DcPrecision(x, out, 17);
}
size_t Dc14(double x, char* out)
{
    return DcPrecision(x, out, 14);
}
double DcRead(const std::string& t)
{
    // Without flags the converter accepts no surrounding blanks and no trailing junk. Both
    // fallback results are 0.0, and the null symbols mean that no text stands for infinity or NaN.
    static const StringToDoubleConverter reader(StringToDoubleConverter::NO_FLAGS, 0.0, 0.0, nullptr,
                                                nullptr);
    // StringToDouble requires this output for the number of characters read; it is not used
    // further.
    int used = 0;
    return reader.StringToDouble(t.data(), static_cast<int>(t.size()), &used);
}

// These cases exist only with the library, and their registrations below sit under the same
// condition.
void FtoaRandomDc(benchmark::State& s)
{
    RunWrite(s, RandomDoubles(), &Dc17);
}
void FtoaTypicalDc(benchmark::State& s)
{
    RunWrite(s, TypicalDoubles(), &Dc17);
}
void LegacyFtoaRandomDc(benchmark::State& s)
{
    RunWrite(s, RandomDoubles(), &Dc14);
}
void LegacyFtoaTypicalDc(benchmark::State& s)
{
    RunWrite(s, TypicalDoubles(), &Dc14);
}
void AtofRandomDc(benchmark::State& s)
{
    RunRead(s, RandomTexts(), &DcRead);
}
void AtofTypicalDc(benchmark::State& s)
{
    RunRead(s, TypicalTexts(), &DcRead);
}
void LegacyAtofRandomDc(benchmark::State& s)
{
    RunRead(s, RandomTexts(), &DcRead);
}
void LegacyAtofTypicalDc(benchmark::State& s)
{
    RunRead(s, TypicalTexts(), &DcRead);
}
#endif

} // namespace

// One iteration converts a million numbers, so the milliseconds shown equal the nanoseconds per
// number: 50 ms is 50 ns each.
#define KYR_NUMBER_BENCH(function, name) BENCHMARK(function)->Name(name)->Unit(benchmark::kMillisecond)

// The part before the slash names the data and the part after it the implementation. A filter
// matches anywhere in the name, so "ftoa_random" also selects the legacy group unless it is
// anchored with ^.
KYR_NUMBER_BENCH(FtoaRandomOurs, "ftoa_random_1M/ours");
KYR_NUMBER_BENCH(FtoaRandomToChars, "ftoa_random_1M/to_chars");
KYR_NUMBER_BENCH(FtoaRandomSnprintf, "ftoa_random_1M/snprintf");
KYR_NUMBER_BENCH(FtoaRandomStream, "ftoa_random_1M/ostringstream");
KYR_NUMBER_BENCH(FtoaTypicalOurs, "ftoa_typical_1M/ours");
KYR_NUMBER_BENCH(FtoaTypicalToChars, "ftoa_typical_1M/to_chars");
KYR_NUMBER_BENCH(FtoaTypicalSnprintf, "ftoa_typical_1M/snprintf");
KYR_NUMBER_BENCH(FtoaTypicalStream, "ftoa_typical_1M/ostringstream");
KYR_NUMBER_BENCH(AtofRandomOurs, "atof_random_1M/ours");
KYR_NUMBER_BENCH(AtofRandomFromChars, "atof_random_1M/from_chars");
KYR_NUMBER_BENCH(AtofRandomStrtod, "atof_random_1M/strtod");
KYR_NUMBER_BENCH(AtofRandomStream, "atof_random_1M/istringstream");
KYR_NUMBER_BENCH(AtofTypicalOurs, "atof_typical_1M/ours");
KYR_NUMBER_BENCH(AtofTypicalFromChars, "atof_typical_1M/from_chars");
KYR_NUMBER_BENCH(AtofTypicalStrtod, "atof_typical_1M/strtod");
KYR_NUMBER_BENCH(AtofTypicalStream, "atof_typical_1M/istringstream");
KYR_NUMBER_BENCH(LegacyFtoaRandomOurs, "legacy_ftoa_random_1M/ours");
KYR_NUMBER_BENCH(LegacyFtoaRandomToChars, "legacy_ftoa_random_1M/to_chars");
KYR_NUMBER_BENCH(LegacyFtoaRandomSnprintf, "legacy_ftoa_random_1M/snprintf");
KYR_NUMBER_BENCH(LegacyFtoaRandomStream, "legacy_ftoa_random_1M/ostringstream");
KYR_NUMBER_BENCH(LegacyFtoaTypicalOurs, "legacy_ftoa_typical_1M/ours");
KYR_NUMBER_BENCH(LegacyFtoaTypicalToChars, "legacy_ftoa_typical_1M/to_chars");
KYR_NUMBER_BENCH(LegacyFtoaTypicalSnprintf, "legacy_ftoa_typical_1M/snprintf");
KYR_NUMBER_BENCH(LegacyFtoaTypicalStream, "legacy_ftoa_typical_1M/ostringstream");
KYR_NUMBER_BENCH(LegacyAtofRandomOurs, "legacy_atof_random_1M/ours");
KYR_NUMBER_BENCH(LegacyAtofRandomFromChars, "legacy_atof_random_1M/from_chars");
KYR_NUMBER_BENCH(LegacyAtofRandomStrtod, "legacy_atof_random_1M/strtod");
KYR_NUMBER_BENCH(LegacyAtofRandomStream, "legacy_atof_random_1M/istringstream");
KYR_NUMBER_BENCH(LegacyAtofTypicalOurs, "legacy_atof_typical_1M/ours");
KYR_NUMBER_BENCH(LegacyAtofTypicalFromChars, "legacy_atof_typical_1M/from_chars");
KYR_NUMBER_BENCH(LegacyAtofTypicalStrtod, "legacy_atof_typical_1M/strtod");
KYR_NUMBER_BENCH(LegacyAtofTypicalStream, "legacy_atof_typical_1M/istringstream");
#ifdef KYR_BENCH_DOUBLE_CONVERSION
KYR_NUMBER_BENCH(FtoaRandomDc, "ftoa_random_1M/double_conversion");
KYR_NUMBER_BENCH(FtoaTypicalDc, "ftoa_typical_1M/double_conversion");
KYR_NUMBER_BENCH(AtofRandomDc, "atof_random_1M/double_conversion");
KYR_NUMBER_BENCH(AtofTypicalDc, "atof_typical_1M/double_conversion");
KYR_NUMBER_BENCH(LegacyFtoaRandomDc, "legacy_ftoa_random_1M/double_conversion");
KYR_NUMBER_BENCH(LegacyFtoaTypicalDc, "legacy_ftoa_typical_1M/double_conversion");
KYR_NUMBER_BENCH(LegacyAtofRandomDc, "legacy_atof_random_1M/double_conversion");
KYR_NUMBER_BENCH(LegacyAtofTypicalDc, "legacy_atof_typical_1M/double_conversion");
#endif

// The data sets are built on first use, so a filtered run pays only for those that its cases need.
BENCHMARK_MAIN();
