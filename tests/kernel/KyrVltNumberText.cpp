// Number text: the character classes, the legacy and the consistent
// conversions, and the switches as an unconfigured process sees them.
#include "KyrVltNumberText.h"

#include "KyrTestSupport.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <locale>
#include <random>
#include <sstream>
#include <string>

namespace {

// Compares the stored bytes, not the values: 0.0 and -0.0 are equal under == but differ here,
// which is what lets the tests below check the sign of a zero. A NaN also matches itself when its
// bits are the same.
bool SameBits(double a, double b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Runs the legacy writer on a buffer with no zero byte in it, so the terminator found afterwards
// must have been written by the call itself, within the 32 bytes the buffer holds.
std::string Legacy(double value, int maxFixed, int digits, int zeroAfterPoint)
{
    char out[32];
    std::memset(out, 'x', sizeof out);
    vltftoa(value, out, maxFixed, digits, zeroAfterPoint);
    EXPECT_NE(std::memchr(out, '\0', sizeof out), nullptr);
    return out;
}

// The classic-locale stream's text at precision 17, with ".0" added as the
// consistent writer adds it.
std::string StreamText(double value)
{
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out.precision(17);
    out << value;
    std::string text = out.str();
    // Infinities and NaNs also have no point, but they must stay "inf" or "nan", hence the finite
    // test before anything is inserted.
    if (std::isfinite(value) && text.find('.') == std::string::npos) {
        // The ".0" belongs to the mantissa, so it goes before the exponent: "1e+20" becomes
        // "1.0e+20", while "3" has no 'e' and gets it at the end as "3.0".
        const size_t e = text.find('e');
        text.insert(e == std::string::npos ? text.size() : e, ".0");
    }
    return text;
}

// The classic-locale stream's reading: whitespace not skipped, the whole text
// consumed.
bool StreamRead(const char* text, double& value)
{
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    double v = 0.0;
    in >> std::noskipws >> v;
    // The state must be exactly eofbit. "1.5x" stops at the 'x' without reaching the end and
    // leaves no bit set; an empty text or "1e400" sets failbit as well. In each of these cases the
    // caller's value stays untouched.
    if (in.rdstate() != std::ios_base::eofbit) return false;
    value = v;
    return true;
}

// Returns the text even when the writer reports failure, because a non-finite value still yields
// one such as "inf"; the result of the call goes out through the optional pointer.
std::string Consistent(double value, bool* finite = nullptr)
{
    char out[32];
    const bool ok = KyrVltFtoA(value, out);
    if (finite) *finite = ok;
    return out;
}

} // namespace

// --- character classes ----------------------------------------------------------

TEST(MatchTable, EveryByteHasItsClasses)
{
    // strchr also finds the terminator of the set, so without the test for 0 the zero byte would
    // count as a member of every set.
    auto in = [](const char* set, int c) { return c != 0 && std::strchr(set, c) != nullptr; };
    for (int c = 0; c < 256; ++c) {
        // The limit of 0x80 keeps bytes from the upper half out of the letter classes, whatever
        // the current C locale says about them.
        const bool lower = std::islower(c) && c < 0x80;
        const bool upper = std::isupper(c) && c < 0x80;
        const bool digit = c >= '0' && c <= '9';
        // The expected word is built up bit by bit. For 'a' that is 0x001 and 0x002 (name
        // characters), 0x020 (lower case) and 0x100 (hexadecimal digit), together 0x123, the value
        // spelled out after the loop.
        unsigned expected = 0;
        if (lower || upper || c == '_' || c == '$') expected |= 0x001;
        if (lower || upper || c == '_' || c == '$' || digit) expected |= 0x002;
        if (in(" \b\t\n\f\r", c)) expected |= 0x004;
        if (in("\"&<>", c)) expected |= 0x008;
        if (c <= 0x20 || c >= 0x80 || in("%&+/:;=?@[\\]^`{|}~", c)) expected |= 0x010;
        if (lower) expected |= 0x020;
        if (upper) expected |= 0x040;
        if (digit) expected |= 0x080;
        if (std::isxdigit(c) && c < 0x80) expected |= 0x100;
        if (c < 0x20) expected |= 0x200;
        // The whole word is compared, so a surplus bit in the table fails just as a missing one
        // does.
        EXPECT_EQ(KyrVlt::match_table[c], expected) << "byte " << c;
    }
    EXPECT_EQ(KyrVlt::match_table['a'], 0x0123);
    EXPECT_EQ(KyrVlt::match_table['\t'], 0x0214);
    EXPECT_EQ(KyrVlt::match_table['\v'], 0x0210); // vertical tab is no white space
    // These bytes have no class at all. 0x7F is the odd one: it lies above the space and below
    // 0x80 and is in none of the sets, so not even 0x010 applies. The loop variable is unsigned so
    // that it can serve as an index.
    for (unsigned char c : std::string("!#'()*,-.\x7F"))
        EXPECT_EQ(KyrVlt::match_table[c], 0) << c;
}

// --- legacy writer --------------------------------------------------------------

struct LegacyCase
{
    double value;
    // The arguments in the order of the call: the largest decimal exponent still written in fixed
    // form, a digit count that is one more than the digits written, and whether a 0 follows a
    // point that has no fraction digits.
    int maxFixed, digits, zeroAfterPoint;
    const char* text;
};

// Pins the exact text for each combination of arguments. Trailing zeros are dropped but the point
// stays, so 3.0 gives "3.", or "3.0" when the last argument is 1.
TEST(Vltftoa, GoldenTexts)
{
    // Two rules decide the form. With a digit count of 7, 1234.5 has exponent 3: a maximum of 15
    // would keep it fixed, a maximum of 0 gives "1.2345e+3". Values below 0.1 take the exponent
    // form whatever the maximum, so 0.05 is "5.e-2" while 0.1 stays "0.1". Rounding comes before
    // this choice, which is why 999999.9 ends as "1.e+6".
    const LegacyCase cases[] = {
        // the text stream's call: 14 digits, fixed up to exponent 15
        {3.0, 15, 15, 0, "3."},
        {0.1, 15, 15, 0, "0.1"},
        {0.05, 15, 15, 0, "5.e-2"},
        {1234.5, 15, 15, 0, "1234.5"},
        {2.0 / 3, 15, 15, 0, "0.66666666666667"},
        {1.0 / 3, 15, 15, 0, "0.33333333333333"},
        {1e100, 15, 15, 0, "1.e+100"},
        {0.0, 15, 15, 0, "0."},
        {-0.0, 15, 15, 0, "0."},
        {1e-308, 15, 15, 0, "0."},
        {-2.5e-7, 15, 15, 0, "-2.5e-7"},
        {-1e-310, 15, 15, 0, "-0."}, // a tiny negative keeps its sign
        {3.0, 15, 15, 1, "3.0"},
        {0.05, 15, 15, 1, "5.0e-2"},
        {0.0, 15, 15, 1, "0.0"},
        {1.5, 15, 15, 1, "1.5"},
        {DBL_MAX, 15, 15, 0, "1.7976931348623e+308"},
        {-DBL_MAX, 15, 15, 1, "-1.7976931348623e+308"},
        {DBL_MIN, 15, 15, 0, "0."},
        {4.9406564584124654e-324, 15, 15, 0, "0."},
        {1e-307, 15, 15, 0, "1.e-307"},
        {1e15, 15, 15, 0, "1000000000000000."},
        {1e16, 15, 15, 0, "1.e+16"},
        // exponents 14 and 15 need more integer digits than the 14 written:
        // they are zeros
        {1e14, 15, 15, 0, "100000000000000."},
        {123456789012347.0, 15, 15, 0, "123456789012350."},
        {123456789012344.0, 15, 15, 0, "123456789012340."},
        {1234567890123456.0, 15, 15, 0, "1234567890123500."},
        {12345678901234.0, 15, 15, 0, "12345678901234."},
        // the kind coercion's call: 6 digits, fixed up to exponent 5
        {99999.99, 5, 7, 0, "100000."}, // the carry reaches the guard digit
        {123456789.123, 5, 7, 0, "1.23457e+8"},
        {1e13, 5, 7, 0, "1.e+13"},
        {0.000123, 5, 7, 0, "1.23e-4"},
        {100000.0, 5, 7, 0, "100000."}, // exponent 5: the last fixed one
        {999999.9, 5, 7, 0, "1.e+6"},   // the carry moves it past the fixed form
        {0.09999999, 5, 7, 0, "0.1"},   // the carry moves it into [0.1, 1)
        {0.99999999, 5, 7, 0, "1."},
        {-1.0, 5, 7, 1, "-1.0"},
        // clamping of the arguments
        {1234.5, -1, -1, 0, "1.235e+3"}, // fixed up to 1, 5 digits (4 written)
        {12.0, -1, 5, 0, "12."},         // exponent 1 is fixed with a negative maximum
        {123.0, 99, 99, 0, "123."},      // both capped at 15
        {1234.5, 0, 7, 0, "1.2345e+3"},  // maximum 0: only [1, 10) is fixed
        {7.25, 0, 7, 0, "7.25"},
        // a digit count of 0 or 1 writes one digit
        {1234.5, 15, 1, 0, "1000."},
        {1234.5, 15, 0, 0, "1000."},
        {0.05, 15, 0, 1, "5.0e-2"},
        {9.6, 15, 1, 0, "10."},
        {0.96, 15, 1, 0, "1."},
        {1e20, 15, 1, 0, "1.e+20"},
    };
    for (const LegacyCase& c : cases)
        EXPECT_EQ(Legacy(c.value, c.maxFixed, c.digits, c.zeroAfterPoint), c.text)
            << c.value << " (" << c.maxFixed << ", " << c.digits << ", " << c.zeroAfterPoint << ")";
}

// Writes random values with each digit count and reads them back through the legacy reader, so the
// pair is checked together. The seed is fixed, which makes a failure repeatable.
TEST(Vltftoa, TextReadsBackToTheRoundedValue)
{
    std::mt19937_64 random(20240611);
    std::uniform_real_distribution<double> exponent(-300.0, 300.0);
    std::uniform_real_distribution<double> mantissa(1.0, 10.0);
    for (int i = 0; i < 200000; ++i) {
        // Taking the floor of the exponent gives a whole power of ten, so the mantissa drawn from
        // [1, 10) keeps its leading digit; odd steps are negative.
        const double x = (i % 2 ? -1 : 1) * mantissa(random) * std::pow(10.0, std::floor(exponent(random)));
        const int digits = 2 + i % 14; // every count from 2 to 15
        const std::string text = Legacy(x, 15, digits, i % 3 == 0);
        // 31 characters and the terminator just fill the 32 bytes that the callers here provide.
        ASSERT_LE(text.size(), 31u);
        double back = 0.0;
        // S_OK, unlike S_FALSE, means that the reader consumed the whole text, so this also proves
        // that the writer's form is one the reader knows in full.
        ASSERT_EQ(vltatof(text.c_str(), back), S_OK) << text;
        // digits - 1 significant digits: within one unit of the last of them
        // (the digit-by-digit arithmetic may miss the correct rounding).
        const double unit = std::pow(10.0, -(digits - 2));
        // With 15 digits asked for, 14 are written and the unit is 10^-13; with 2, one is written
        // and the unit is 1. Scaling by x instead of by its power of ten makes the bound a little
        // wider, and the factor 1.01 leaves room for the error of reading back.
        EXPECT_LE(std::fabs(back - x), 1.01 * unit * std::fabs(x)) << x << " -> " << text;
    }
}

// The remainder stays below 10^14, so it has at most 14 digits, all of which are written, and lies
// below 2^53, so the double holds it exactly. Nothing may be lost here, hence the plain equality.
TEST(Vltftoa, ExactForIntegersOfFourteenDigits)
{
    std::mt19937_64 random(7);
    for (int i = 0; i < 20000; ++i) {
        const double x = static_cast<double>(random() % 100000000000000ull);
        const std::string text = Legacy(x, 15, 15, 0);
        EXPECT_EQ(vltatof(text.c_str()), x) << text;
    }
}

// --- legacy readers -------------------------------------------------------------

TEST(Vltatof, DoubleForm)
{
    struct Case
    {
        const char* text;
        double value;
    };
    // Limits differ by how they are reached: an exponent that is too large saturates at DBL_MAX
    // and one that is too small gives 0, yet "123456789e-310" is still read, since its digits lift
    // the value to about 1.23e-302.
    const Case cases[] = {
        {"1.5e3", 1500.0},
        {"abc", 0.0},
        {"", 0.0},
        {"1e400", DBL_MAX},
        {"-1e400", -DBL_MAX},
        {"1e-400", 0.0},
        {"1e1000", DBL_MAX}, // more than 3 exponent digits saturates at once
        {"1e-1000", 0.0},
        {"0.001e1000", DBL_MAX},
        {"1e0001", 10.0}, // leading zeros of the exponent carry no magnitude
        {"1e-0002", 0.01},
        {"1e", 1.0}, // an exponent without digits is 0
        {"2E+", 2.0},
        {"+7", 7.0},
        {"-7.25", -7.25},
        {"12abc", 12.0},
        {" 12", 0.0}, // no blanks in this form
        {"5.", 5.0},
        {"5.e-2", 0.05}, // the writer's own form keeps its exponent
        {".5", 0.5},
        {"1e308", 1e308},
        {"1e-308", 1e-308},
        {"1e-309", 0.0},
        {"1.2345678901234e-300", 1.2345678901234e-300}, // a long mantissa below 10^-308
        {"123456789e-310", 1.23456789e-302},
    };
    // EXPECT_DOUBLE_EQ accepts a difference of a few units in the last place, which this reader
    // needs because it does not round correctly.
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(vltatof(c.text), c.value) << c.text;

    // The three negative zeros come back as positive ones, which only a comparison of the bits can
    // show. The consistent reader keeps the sign, as its own test checks.
    EXPECT_TRUE(SameBits(vltatof("-0"), 0.0));
    EXPECT_TRUE(SameBits(vltatof("-0.000e5"), 0.0));
    EXPECT_TRUE(SameBits(vltatof("-1e-400"), 0.0));
    EXPECT_TRUE(std::isinf(vltatof("5e308"))); // the product overflows
    // The legacy reading is not correctly rounded.
    EXPECT_EQ(vltatof("0.3"), 0.30000000000000004);
}

TEST(Vltatof, VeryLongMantissas)
{
    // Integer digits beyond the limit only raise the power of ten.
    const std::string big = "1" + std::string(400, '0');
    EXPECT_TRUE(std::isinf(vltatof(big.c_str()))); // 1e308 * 10^92
    // The same digits with a smaller exponent stay in range: the 92 left over from the dropped
    // digits and -390 make -298, and 1e308 * 10^-298 is 1e10. The two powers must therefore be
    // added before they are applied.
    EXPECT_DOUBLE_EQ(vltatof((big + "e-390").c_str()), 1e10);
    // Fraction digits beyond the limit are dropped; the exponent still counts.
    const std::string fraction = "1." + std::string(400, '7') + "e5";
    EXPECT_NEAR(vltatof(fraction.c_str()), 177777.77777777777, 1e-9);
    const std::string small = "0." + std::string(5, '0') + std::string(400, '3');
    // The five zeros after the point shift the value even though they are no significant digits:
    // 0.00000333... is 3.33e-6.
    EXPECT_NEAR(vltatof(small.c_str()), 3.333333333333333e-6, 1e-18);
}

TEST(VltGlobDouble, RecognizesTheNumberAfterBlanks)
{
    struct Case
    {
        const char* text;
        int start; // -1: not recognized
        int end;
    };
    // The start skips blanks and the end is one past the last character of the number. An exponent
    // mark without digits rejects the whole text, so "1e" is not taken as "1"; a second point or
    // exponent merely ends the number, so "1.2.3" stops after "1.2". The vertical tab is no blank,
    // in line with the match table.
    const Case cases[] = {
        {"12", 0, 2},       {"  12", 2, 4}, {"\b\t\n\f\r12", 5, 7}, {"\v12", -1, 0},
        {"-1.5e+3x", 0, 7}, {"5.", 0, 2},   {".5", 0, 2},           {"+.5", 0, 3},
        {"12abc", 0, 2},    {"12 ", 0, 2},  {"1e", -1, 0},          {"1.5e", -1, 0},
        {"1e+", -1, 0},     {"1ex", -1, 0}, {".", -1, 0},           {"+", -1, 0},
        {"e5", -1, 0},      {"", -1, 0},    {"abc", -1, 0},         {"1.2.3", 0, 3},
        {"1e5e5", 0, 3},    {"007", 0, 3},
    };
    for (const Case& c : cases) {
        // A non-null marker to start with, so that a null end after a failure must have been
        // stored by the call.
        const char* end = reinterpret_cast<const char*>(1);
        const char* start = vlt_glob_double(c.text, &end);
        if (c.start < 0) {
            EXPECT_EQ(start, nullptr) << c.text;
            EXPECT_EQ(end, nullptr) << c.text;
        } else {
            EXPECT_EQ(start, c.text + c.start) << c.text;
            EXPECT_EQ(end, c.text + c.end) << c.text;
        }
    }
    const char* end = reinterpret_cast<const char*>(1);
    // A null text counts as not recognized and clears the end pointer too; it is not a fatal
    // precondition as in the plain reader.
    EXPECT_EQ(vlt_glob_double(nullptr, &end), nullptr);
    EXPECT_EQ(end, nullptr);
}

TEST(Vltatof, ResultCodeForm)
{
    struct Case
    {
        const char* text;
        HRESULT hr;
        double value;
    };
    // S_OK means that the number reaches the end of the text, S_FALSE that something follows it,
    // even a single blank. This form is stricter than the one returning a double, which reads "1e"
    // as 1, but it skips leading blanks, where the other gives 0.
    const Case cases[] = {
        {"12", S_OK, 12.0},
        {"12abc", S_FALSE, 12.0},
        {"  12", S_OK, 12.0},
        {"12 ", S_FALSE, 12.0},
        {"5.", S_OK, 5.0},
        {"-2.5e-3", S_OK, -0.0025},
        {"abc", E_INVALIDARG, -1.0},
        {"1e", E_INVALIDARG, -1.0},
        {".", E_INVALIDARG, -1.0},
        {"", E_INVALIDARG, -1.0},
        {"1.5e", E_INVALIDARG, -1.0},
    };
    for (const Case& c : cases) {
        // The start value shows that a failed call leaves the caller's variable alone: the
        // rejected cases expect -1.0 again.
        double value = -1.0;
        EXPECT_EQ(vltatof(c.text, value), c.hr) << c.text;
        EXPECT_DOUBLE_EQ(value, c.value) << c.text;
    }
    double value = -1.0;
    EXPECT_EQ(vltatof(static_cast<const char*>(nullptr), value), E_INVALIDARG);
    EXPECT_EQ(value, -1.0);
}

TEST(Vltatoint64, WidthsAtEveryBoundary)
{
    struct Case
    {
        const char* text;
        // On success the code is the width in bits of the narrowest signed integer that holds the
        // value, so 127 gives 8 and 128 gives 16; E_FAIL stands for a rejected text.
        HRESULT hr;
        int64_t value;
    };
    // Both ends of each width are tried with the neighbours just outside. Length counts apart from
    // value: 20 digits with leading zeros are read, 21 are refused even though the value is 127.
    // 18446744073709551616 is 2^64, which would wrap to 0 in plain 64-bit arithmetic.
    const Case cases[] = {
        {"0", 8, 0},
        {"-0", 8, 0},
        {"+5", 8, 5},
        {"127", 8, 127},
        {"128", 16, 128},
        {"-128", 8, -128},
        {"-129", 16, -129},
        {"32767", 16, 32767},
        {"32768", 32, 32768},
        {"-32768", 16, -32768},
        {"-32769", 32, -32769},
        {"2147483647", 32, 2147483647},
        {"2147483648", 64, 2147483648LL},
        {"-2147483648", 32, -2147483648LL},
        {"-2147483649", 64, -2147483649LL},
        {"9223372036854775807", 64, INT64_MAX},
        {"-9223372036854775808", 64, INT64_MIN},
        {"00000000000000000127", 8, 127},       // 20 digits
        {"-0009223372036854775808", E_FAIL, 0}, // 22 digits
        {"000000000000000000127", E_FAIL, 0},   // 21 digits
        {"9223372036854775808", E_FAIL, 0},
        {"-9223372036854775809", E_FAIL, 0},
        {"18446744073709551616", E_FAIL, 0},
        {"99999999999999999999", E_FAIL, 0},
        {"", E_FAIL, 0},
        {"+", E_FAIL, 0},
        {"-", E_FAIL, 0},
        {"12a", E_FAIL, 0},
        {" 12", E_FAIL, 0},
        {"12 ", E_FAIL, 0},
        {"1.0", E_FAIL, 0},
        {"+-1", E_FAIL, 0},
    };
    for (const Case& c : cases) {
        // Unlike the reader for doubles, this one stores 0 on failure, so the 42 must be gone in
        // every case.
        int64_t value = 42;
        EXPECT_EQ(vltatoint64(c.text, value), c.hr) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
}

// Each death test runs its statement in a child process and matches the message. The pattern
// allows any number in the parentheses, so the asserting code may move within its source.
TEST(LegacyNumberText, BrokenPreconditionsAreFatal)
{
    EXPECT_DEATH(vltatof(static_cast<const char*>(nullptr)),
                 "KyrVltNumberText\\([0-9]+\\): AssertionFailed:s");
    int64_t v = 0;
    EXPECT_DEATH(vltatoint64(nullptr, v), "KyrVltNumberText\\([0-9]+\\): AssertionFailed:iStr");
    char out[32];
    EXPECT_DEATH(vltftoa(HUGE_VAL, out, 15, 15, 0), "AssertionFailed:0. <= num && num < 1.");
    // A NaN fails the same range check as an infinity, because every ordered comparison with it is
    // false.
    EXPECT_DEATH(vltftoa(std::nan(""), out, 15, 15, 0), "AssertionFailed:0. <= num && num < 1.");
}

TEST(LegacyNumberText, NeutralResultsWhenTheHandlerReturns)
{
    // While this object is in place a fatal assertion is recorded and control returns, so the
    // calls below go on to their fallback results instead of ending the process.
    kyrtest::RecordingHandlers handlers;
    char out[32] = "unchanged";
    vltftoa(-HUGE_VAL, out, 15, 15, 0);
    // The buffer is emptied, not left as it was, so a caller that goes on sees a valid string.
    EXPECT_STREQ(out, "");
    EXPECT_EQ(vltatof(static_cast<const char*>(nullptr)), 0.0);
    int64_t v = 9;
    EXPECT_EQ(vltatoint64(nullptr, v), E_FAIL);
    EXPECT_EQ(v, 0);
    // An ASSERT, because the lines below index the list. The messages stand in the order of the
    // three calls above.
    ASSERT_EQ(handlers.fatal().size(), 3u);
    EXPECT_EQ(handlers.fatal()[0].message, "AssertionFailed:0. <= num && num < 1.");
    EXPECT_EQ(handlers.fatal()[1].message, "AssertionFailed:s");
    EXPECT_EQ(handlers.fatal()[2].message, "AssertionFailed:iStr");
    EXPECT_EQ(handlers.fatal()[0].file, "KyrVltKernel.m/src/KyrVltNumberText");
}

// --- consistent family ----------------------------------------------------------

TEST(KyrVltFtoA, GoldenTexts)
{
    struct Case
    {
        double value;
        const char* text;
    };
    // Values with decimal exponents from -4 to 16 are fixed, others take the exponent form: 1e16
    // is written out, 1e17 is "1.0e+17", 0.0001 stays and 1e-5 does not. Seventeen digits show the
    // stored value, so 0.1 ends in a 1. The sign of a zero is kept, unlike in the legacy text.
    const Case cases[] = {
        {0.1, "0.10000000000000001"},
        {3.0, "3.0"},
        {1e20, "1.0e+20"},
        {1.0 / 3, "0.33333333333333331"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {100.0, "100.0"},
        {1e16, "10000000000000000.0"},
        {1e17, "1.0e+17"},
        {1e-5, "1.0000000000000001e-05"},
        {0.0001, "0.0001"},
        {1.5, "1.5"},
        {-2.5e-7, "-2.4999999999999999e-07"},
        {123456789012345680.0, "1.2345678901234568e+17"},
        {DBL_MAX, "1.7976931348623157e+308"},
        {-DBL_MAX, "-1.7976931348623157e+308"},
        {DBL_MIN, "2.2250738585072014e-308"},
        {4.9406564584124654e-324, "4.9406564584124654e-324"},
        {-4.9406564584124654e-324, "-4.9406564584124654e-324"},
        {1e-320, "9.9998886718268301e-321"},
        {1e300, "1.0000000000000001e+300"},
    };
    for (const Case& c : cases) {
        bool finite = false;
        EXPECT_EQ(Consistent(c.value, &finite), c.text);
        EXPECT_TRUE(finite);
        // The stream helper has to give the same fixed text, which is what entitles the random
        // test further down to use it as the reference.
        EXPECT_EQ(StreamText(c.value), c.text);
    }
}

TEST(KyrVltFtoA, NonFiniteValuesFail)
{
    // Negating the NaN sets its sign bit, and the text shows it as "-nan".
    const double values[] = {HUGE_VAL, -HUGE_VAL, std::numeric_limits<double>::quiet_NaN(),
                             -std::numeric_limits<double>::quiet_NaN()};
    const char* texts[] = {"inf", "-inf", "nan", "-nan"};
    for (int i = 0; i < 4; ++i) {
        bool finite = true;
        // The text is written although the call reports failure, so the result must be checked
        // before the text is used as a number.
        EXPECT_EQ(Consistent(values[i], &finite), texts[i]);
        EXPECT_FALSE(finite);
        EXPECT_EQ(StreamText(values[i]), texts[i]);
    }
}

TEST(KyrVltAtoF, ReadsTheStreamSyntax)
{
    struct Case
    {
        const char* text;
        bool ok;
        double value;
    };
    // The range is treated unevenly: too large fails, too small succeeds as zero. The two texts at
    // 2.47e-324 lie on either side of half the smallest subnormal, so the one ending in 8 rounds
    // up to it and the one ending in 7 rounds down to zero. Blanks, named values and hexadecimal
    // are refused.
    const Case cases[] = {
        {"1.5", true, 1.5},
        {"+1.5", true, 1.5},
        {"-1.5", true, -1.5},
        {"1.", true, 1.0},
        {".5", true, 0.5},
        {"-.5e1", true, -5.0},
        {"1e5", true, 1e5},
        {"1E+05", true, 1e5},
        {"1.e5", true, 1e5},
        {"00012", true, 12.0},
        {"0.3", true, 0.3},
        {"0.10000000000000001", true, 0.1},
        {"4.9406564584124654e-324", true, 4.9406564584124654e-324},
        {"2.4703282292062328e-324", true, 4.9406564584124654e-324},
        {"2.4703282292062327e-324", true, 0.0}, // rounds to zero: read as zero
        {"1e-400", true, 0.0},
        {"1.7976931348623157e308", true, DBL_MAX},
        {"1e400", false, 0},
        {"-1e400", false, 0},
        {"1.8e308", false, 0},
        {" 1.5", false, 0},
        {"1.5 ", false, 0},
        {"", false, 0},
        {"1.5x", false, 0},
        {"inf", false, 0},
        {"-inf", false, 0},
        {"nan", false, 0},
        {"infinity", false, 0},
        {"0x1p3", false, 0},
        {".", false, 0},
        {"+", false, 0},
        {"-", false, 0},
        {"+-1", false, 0},
        {"-+1", false, 0},
        {"++1", false, 0},
        {"1e", false, 0},
        {"1e+", false, 0},
        {"1e5e5", false, 0},
        {"1.2.3", false, 0},
        {".e5", false, 0},
        {"1,5", false, 0},
    };
    for (const Case& c : cases) {
        // No case reads as -12.5, so finding it afterwards proves that a refused text did not
        // touch the variable.
        double value = -12.5;
        EXPECT_EQ(KyrVltAtoF(c.text, value), c.ok) << c.text;
        EXPECT_EQ(value, c.ok ? c.value : -12.5) << c.text;
        double streamed = -12.5;
        EXPECT_EQ(StreamRead(c.text, streamed), c.ok) << c.text;
        if (c.ok) {
            EXPECT_TRUE(SameBits(value, streamed)) << c.text;
        }
    }
    // Around the limits of the short exact reading (15 digits, powers of ten
    // up to 22, 16 characters) the result must still be the stream's.
    const char* edges[] = {
        "123456789012345",
        "1234567890123456",
        "9007199254740993",
        "900719925474099.3",
        "123456789012345e22",
        "123456789012345e23",
        "1e22",
        "1e23",
        "1e-22",
        "1e-23",
        "0.000000000000001",
        "0.0000000000000001",
        "-999999999999999",
        "4.35679e-22",
        "8.98846567431158e307",
        "2.2250738585072011e-308",
        "0.1e-21",
        "1.000000000000000e1",
        "7e0022",
        "1e-0",
        "-.000000000000001",
        "+1234567890.12345",
        "1e1000",
        "1e-1000",
    };
    for (const char* text : edges) {
        double ours = -12.5, streamed = -12.5;
        const bool ok = KyrVltAtoF(text, ours);
        // Acceptance must agree as well; "1e1000" is refused by both, and only accepted texts have
        // values to compare.
        ASSERT_EQ(ok, StreamRead(text, streamed)) << text;
        if (ok) {
            EXPECT_TRUE(SameBits(ours, streamed)) << text;
        }
    }

    double value = 1.0;
    EXPECT_TRUE(KyrVltAtoF("-0", value));
    EXPECT_TRUE(SameBits(value, -0.0));
    EXPECT_TRUE(KyrVltAtoF("-1e-400", value));
    // The sign survives even when the value underflows to zero.
    EXPECT_TRUE(SameBits(value, -0.0));
    EXPECT_FALSE(KyrVltAtoF(nullptr, value));
    // The value is 10^-1001 * 10^1001, exactly 1. A reader that judged the exponent before
    // counting the zeros after the point would report overflow.
    const std::string longText = "0." + std::string(1000, '0') + "1e1001";
    EXPECT_TRUE(KyrVltAtoF(longText.c_str(), value));
    EXPECT_EQ(value, 1.0);
}

TEST(KyrVltAtoF, RoundTripOfAMillionBitPatterns)
{
    std::mt19937_64 random(0x5eed);
    int compared = 0;
    for (int i = 0; i < 1000000; ++i) {
        uint64_t bits = random();
        double x;
        // Copying random bits into the double covers all exponents evenly, with subnormals and
        // both signs, which drawing from a range of values would not.
        std::memcpy(&x, &bits, sizeof x);
        // Patterns with all exponent bits set are infinities or NaNs, about one in 2048, and have
        // no text to read back.
        if (!std::isfinite(x)) continue;
        char text[32];
        ASSERT_TRUE(KyrVltFtoA(x, text));
        double back = 0.0;
        ASSERT_TRUE(KyrVltAtoF(text, back)) << text;
        // Seventeen significant digits tell any two doubles apart, so the round trip must be exact
        // to the bit.
        ASSERT_TRUE(SameBits(back, x)) << text;
        // The stream itself, on every hundredth value (it is slow).
        if (i % 100 == 0) {
            ASSERT_EQ(StreamText(x), text);
            double streamed = 0.0;
            ASSERT_TRUE(StreamRead(text, streamed)) << text;
            ASSERT_TRUE(SameBits(streamed, x)) << text;
            ++compared;
        }
    }
    // Of the 10000 values picked for the stream only a few are skipped as non-finite, so this
    // bound shows that the comparison really took place.
    EXPECT_GT(compared, 9000);
}

TEST(KyrVltAtoF, ShortDecimalTextsReadAsTheStreamReadsThem)
{
    std::mt19937_64 random(99);
    for (int i = 0; i < 100000; ++i) {
        std::string text = random() % 4 == 0 ? "-" : "";
        // Zero to nine digits on each side of the point give up to 18 in all, so the texts fall on
        // both sides of the 15-digit limit.
        const int integerDigits = static_cast<int>(random() % 10);
        const int fractionDigits = static_cast<int>(random() % 10);
        for (int k = 0; k < integerDigits; ++k)
            text += static_cast<char>('0' + random() % 10);
        // Without integer digits the point is always added, so with no fraction digits either the
        // text is "." or ".e5", which both readers must refuse.
        if (fractionDigits > 0 || integerDigits == 0) text += '.';
        for (int k = 0; k < fractionDigits; ++k)
            text += static_cast<char>('0' + random() % 10);
        // One text in three gets an exponent from -30 to 30, reaching past the powers of ten that
        // a double holds exactly.
        if (random() % 3 == 0) text += "e" + std::to_string(static_cast<int>(random() % 61) - 30);
        double ours = -12.5, streamed = -12.5;
        const bool ok = KyrVltAtoF(text.c_str(), ours);
        ASSERT_EQ(ok, StreamRead(text.c_str(), streamed)) << text;
        if (ok) {
            ASSERT_TRUE(SameBits(ours, streamed)) << text;
        }
    }
}

// --- switches -------------------------------------------------------------------

TEST(NumberTextSwitches, UnsetSwitchesChooseTheLegacyFamily)
{
    // The test environment sets none of them (see KyrVltNumberTextSwitches
    // for a configured process).
    EXPECT_FALSE(KyrVlt::IsConsistentForTextStream());
    // Each switch is read once, at its first use, and then kept, so these results depend on no
    // earlier code in the same process having set the variables.
    EXPECT_FALSE(KyrVlt::IsConsistentForJson());
    EXPECT_FALSE(KyrVlt::IsConsistentForCoercionToText());
    EXPECT_FALSE(KyrVlt::IsConsistentForCoercionFromText());
    EXPECT_FALSE(KyrVlt::IsConsistentForCatalogStream());
}
