// Decimal text of doubles and integers: the legacy digit-by-digit family, the
// consistent family with the standard library's classic-locale text, and the
// switches that choose between them.
#include "KyrVltNumberText.h"

#include "KyrVltAssert.h"
#include "KyrVltEnvValue.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

static const char VLT_SOURCE_NAME[] = "KyrVltKernel.m/src/KyrVltNumberText";

namespace {

inline bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The largest double, and one tenth of it: the legacy reader stops taking
// mantissa digits above the latter, so that m * 10 + digit stays finite.
constexpr double kMaxDouble = 1.7976931348623157e308;
constexpr double kMantissaLimit = 1.7976931348623158e307;

constinit KyrVltOnceIntEnvValue g_textStreamSwitch{"KyrVltActivateConsistentVltFtoAForKyrVltTextStream", 0};
constinit KyrVltOnceIntEnvValue g_jsonSwitch{"KyrVltActivateConsistentVltFtoAAndVltAtoFForKyrVltJson", 0};
constinit KyrVltOnceIntEnvValue g_coercionToTextSwitch{
    "KyrVltActivateConsistentVltAtoFAndVltFtoADuringKindCoercion", 0};
constinit KyrVltOnceIntEnvValue g_coercionFromTextSwitch{
    "KyrVltActivateConsistentVltAtoFAndVltFtoADuringKindCoercion", 0};
constinit KyrVltOnceIntEnvValue g_catalogStreamSwitch{
    "KyrOsmActivateConsistentVltFtoAAndVltAtoFForCatalogStreamAndUnstream", 0};

} // namespace

// --- switches -----------------------------------------------------------------

namespace KyrVlt {

bool IsConsistentForTextStream()
{
    return g_textStreamSwitch.Get() > 0;
}
bool IsConsistentForJson()
{
    return g_jsonSwitch.Get() != 0;
}
bool IsConsistentForCoercionToText()
{
    return g_coercionToTextSwitch.Get() != 0;
}
bool IsConsistentForCoercionFromText()
{
    return g_coercionFromTextSwitch.Get() != 0;
}
bool IsConsistentForCatalogStream()
{
    return g_catalogStreamSwitch.Get() != 0;
}

} // namespace KyrVlt

// --- legacy writer ------------------------------------------------------------

void vltftoa(double value, char* out, int maxFixedExponent, int digits, int zeroAfterPoint)
{
    if (!VLTASSERT(out)) return;
    const int maxFixed = maxFixedExponent < 0 ? 1 : (maxFixedExponent < 15 ? maxFixedExponent : 15);
    int count = digits < 0 ? 5 : (digits < 15 ? digits : 15);
    // One digit less than the count is written; a count of 0 or 1 would write
    // none, so it writes one.
    if (count < 2) count = 2;
    const int generated = count - 1;

    char* p = out;
    double x = value;
    if (!std::isfinite(x)) {
        VLTASSERT_T(false, "0. <= num && num < 1.");
        *out = '\0';
        return;
    }
    if (x < 0.0) {
        *p++ = '-';
        x = -x;
    }
    if (x < 1e-307) {
        *p++ = '0';
        *p++ = '.';
        if (zeroAfterPoint) *p++ = '0';
        *p = '\0';
        return;
    }

    // x = 0.d1d2d3... * 10^(exponent + 1): exponent is that of the first digit.
    const double f = std::floor(std::log10(x));
    x = x / std::pow(10.0, f);
    int exponent = static_cast<int>(f) - 1;
    while (x >= 1.0) {
        x /= 10.0;
        ++exponent;
    }
    if (!VLTASSERT_T(0. <= x && x < 1., "0. <= num && num < 1.")) {
        *out = '\0';
        return;
    }

    // A guard digit in front takes the carry of a rounding up.
    char digit[16];
    digit[0] = 0;
    for (int i = 1; i <= generated; ++i) {
        x *= 10.0;
        // x lies in [0, 10): truncation is its floor, without a call.
        const int v = static_cast<int>(x);
        if (!VLTASSERT_T((0 <= v) && (v <= 9), "(0 <= vnum) && (vnum <= 9)")) {
            *out = '\0';
            return;
        }
        digit[i] = static_cast<char>(v);
        x -= v;
    }
    if (x > 0.499999) {
        for (int i = generated; i >= 0; --i) {
            if (++digit[i] < 10) break;
            digit[i] = 0;
        }
    }
    const char* d = digit + 1;
    int n = generated;
    if (digit[0] != 0) {
        d = digit;
        ++n;
        ++exponent;
    }

    const bool fixed = exponent >= 0 && exponent <= maxFixed;
    if (fixed) {
        // Integer digits beyond those generated are zeros, so that the text
        // keeps the magnitude and reads back as the rounded value.
        int i = 0;
        for (; i <= exponent; ++i)
            *p++ = static_cast<char>('0' + (i < n ? d[i] : 0));
        *p++ = '.';
        for (; i < n; ++i)
            *p++ = static_cast<char>('0' + d[i]);
    } else if (exponent == -1) {
        *p++ = '0';
        *p++ = '.';
        for (int i = 0; i < n; ++i)
            *p++ = static_cast<char>('0' + d[i]);
    } else {
        *p++ = static_cast<char>('0' + d[0]);
        *p++ = '.';
        for (int i = 1; i < n; ++i)
            *p++ = static_cast<char>('0' + d[i]);
    }
    while (p[-1] == '0')
        --p;
    if (zeroAfterPoint && p[-1] == '.') *p++ = '0';
    if (!fixed && exponent != -1) {
        *p++ = 'e';
        *p++ = exponent < 0 ? '-' : '+';
        const int magnitude = exponent < 0 ? -exponent : exponent;
        char text[4];
        int k = 0;
        int m = magnitude;
        do {
            text[k++] = static_cast<char>('0' + m % 10);
            m /= 10;
        } while (m != 0);
        while (k > 0)
            *p++ = text[--k];
    }
    *p = '\0';
}

// --- legacy readers -----------------------------------------------------------

double vltatof(const char* text)
{
    if (!VLTASSERT_T(text, "s")) return 0.0;
    const char* s = text;
    const double sign = *s == '-' ? -1.0 : 1.0;
    if (*s == '+' || *s == '-') ++s;

    double m = 0.0;
    // Wide enough that no text length can make it wrap.
    int64_t power = 0;
    for (; IsDigit(*s); ++s) {
        if (m <= kMantissaLimit)
            m = m * 10.0 + (*s - '0');
        else
            ++power;
    }
    // The point is taken even without a digit after it, so that "5.e-2", the
    // writer's own text, keeps its exponent.
    if (*s == '.') {
        ++s;
        for (; IsDigit(*s); ++s) {
            if (m > kMantissaLimit) {
                // Digits that no longer fit are skipped, not left in front of
                // the exponent.
                while (IsDigit(*s))
                    ++s;
                break;
            }
            m = m * 10.0 + (*s - '0');
            --power;
        }
    }
    if (m == 0.0) return 0.0;

    if (*s == 'e' || *s == 'E') {
        ++s;
        bool negative = false;
        if (*s == '+' || *s == '-') negative = *s++ == '-';
        // Leading zeros carry no magnitude: "1e0001" is 10.
        while (*s == '0')
            ++s;
        int significant = 0;
        int64_t e = 0;
        for (; IsDigit(*s); ++s)
            if (++significant <= 9) e = e * 10 + (*s - '0');
        if (significant > 3) return negative ? 0.0 : sign * kMaxDouble;
        power += negative ? -e : e;
    }
    if (power >= 309) return sign * kMaxDouble;
    if (power < -308) {
        // 10^power is out of range, but with a long mantissa the value need
        // not be ("1.2345678901234e-300" is m = 12345678901234, power -313):
        // only a value below 1e-308 reads as 0.0. m is at least 1.
        const double shift = std::floor(std::log10(m));
        const int64_t first = power + static_cast<int64_t>(shift);
        if (first < -308) return 0.0;
        return m / std::pow(10.0, shift) * std::pow(10.0, static_cast<double>(first)) * sign;
    }
    return std::pow(10.0, static_cast<double>(power)) * m * sign;
}

const char* vlt_glob_double(const char* text, const char** end)
{
    if (end) *end = nullptr;
    if (!text) return nullptr;
    const char* p = text;
    while (KyrVlt::match_table[static_cast<unsigned char>(*p)] & KyrVlt::vlt_match_white_space)
        ++p;
    const char* start = p;
    if (*p == '+' || *p == '-') ++p;
    int mantissaDigits = 0;
    for (; IsDigit(*p); ++p)
        ++mantissaDigits;
    if (*p == '.') {
        ++p;
        for (; IsDigit(*p); ++p)
            ++mantissaDigits;
    }
    if (*p == 'e' || *p == 'E') {
        ++p;
        if (*p == '+' || *p == '-') ++p;
        if (!IsDigit(*p)) return nullptr;
        while (IsDigit(*p))
            ++p;
    }
    if (mantissaDigits == 0) return nullptr;
    if (end) *end = p;
    return start;
}

HRESULT vltatof(const char* text, double& value)
{
    const char* end = nullptr;
    const char* start = vlt_glob_double(text, &end);
    if (!start) return E_INVALIDARG;
    value = vltatof(start);
    return *end == '\0' ? S_OK : S_FALSE;
}

HRESULT vltatoint64(const char* text, int64_t& value)
{
    value = 0;
    if (!VLTASSERT_T(text, "iStr")) return E_FAIL;
    const char* p = text;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    const uint64_t limit = negative ? uint64_t(1) << 63 : (uint64_t(1) << 63) - 1;
    uint64_t magnitude = 0;
    int count = 0;
    for (; IsDigit(*p); ++p) {
        if (++count > 20) return E_FAIL;
        const unsigned d = static_cast<unsigned>(*p - '0');
        if (magnitude > (limit - d) / 10) return E_FAIL;
        magnitude = magnitude * 10 + d;
    }
    if (count == 0 || *p != '\0') return E_FAIL;
    if (!negative) {
        value = static_cast<int64_t>(magnitude);
        return magnitude <= 127u ? 8 : magnitude <= 32767u ? 16 : magnitude <= 2147483647u ? 32 : 64;
    }
    value = magnitude == 0 ? 0 : -static_cast<int64_t>(magnitude - 1) - 1;
    return magnitude <= 128u ? 8 : magnitude <= 32768u ? 16 : magnitude <= 2147483648u ? 32 : 64;
}

// --- consistent family --------------------------------------------------------

bool KyrVltFtoA(double value, char* out)
{
    if (!VLTASSERT(out)) return false;
    // "%.17g" needs at most 24 characters; room is left for ".0".
    char text[40];
    const std::to_chars_result r =
        std::to_chars(text, text + sizeof(text) - 2, value, std::chars_format::general, 17);
    int n = r.ec == std::errc() ? static_cast<int>(r.ptr - text) : 0;
    const bool finite = std::isfinite(value);
    if (finite && std::memchr(text, '.', static_cast<size_t>(n)) == nullptr) {
        const char* e = static_cast<const char*>(std::memchr(text, 'e', static_cast<size_t>(n)));
        const int at = e ? static_cast<int>(e - text) : n;
        std::memmove(text + at + 2, text + at, static_cast<size_t>(n - at));
        text[at] = '.';
        text[at + 1] = '0';
        n += 2;
    }
    if (n > 31) n = 31;
    std::memcpy(out, text, static_cast<size_t>(n));
    out[n] = '\0';
    return finite;
}

namespace {

// For a number text that does not fit a double: true when it is too small
// (the decimal exponent of its first significant digit is negative), false
// when it is too large. The text has the syntax KyrVltAtoF accepts.
bool IsUnderflow(const char* p)
{
    if (*p == '-') ++p;
    // Saturated far beyond any exponent a double reaches, far below int64_t's.
    constexpr int64_t kCap = int64_t(1) << 50;
    int64_t first = 0;
    bool found = false;
    int64_t position = 0;
    for (; IsDigit(*p); ++p) {
        if (!found && *p != '0') found = true;
        if (found && position < kCap) ++position;
    }
    first = position - 1;
    if (*p == '.') {
        ++p;
        int64_t place = 0;
        for (; IsDigit(*p); ++p) {
            if (place < kCap) ++place;
            if (!found && *p != '0') {
                found = true;
                first = -place;
            }
        }
    }
    if (!found) return true;
    int64_t e = 0;
    if (*p == 'e' || *p == 'E') {
        ++p;
        bool negative = false;
        if (*p == '+' || *p == '-') negative = *p++ == '-';
        for (; IsDigit(*p); ++p)
            if (e < kCap) e = e * 10 + (*p - '0');
        if (negative) e = -e;
    }
    return first + e < 0;
}

} // namespace

namespace {

// A short number read exactly without the full conversion: [first, last) is
// digits with an optional point (at least one digit), then an optional
// exponent, with at most 15 digits and a power of ten of at most 22. Such a
// number is an exact integer scaled by an exact power, so one multiplication
// or division rounds it correctly, as the full conversion does. False for any
// other text, which the full conversion then reads or refuses.
bool ReadShortNumber(const char* first, const char* last, double& value)
{
    const char* q = first;
    uint64_t mantissa = 0;
    int count = 0;
    for (; q != last && IsDigit(*q); ++q, ++count)
        mantissa = mantissa * 10 + static_cast<unsigned>(*q - '0');
    int fractionDigits = 0;
    if (q != last && *q == '.') {
        for (++q; q != last && IsDigit(*q); ++q, ++fractionDigits)
            mantissa = mantissa * 10 + static_cast<unsigned>(*q - '0');
    }
    count += fractionDigits;
    if (count == 0 || count > 15) return false;
    int exponent = 0;
    if (q != last && (*q == 'e' || *q == 'E')) {
        ++q;
        bool negative = false;
        if (q != last && (*q == '+' || *q == '-')) negative = *q++ == '-';
        if (q == last || !IsDigit(*q)) return false;
        for (; q != last && IsDigit(*q) && exponent < 1000; ++q)
            exponent = exponent * 10 + (*q - '0');
        if (negative) exponent = -exponent;
    }
    if (q != last) return false;
    const int scale = exponent - fractionDigits;
    if (scale < -22 || scale > 22) return false;
    static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                         1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                         1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const double m = static_cast<double>(mantissa);
    value = scale >= 0 ? m * kPowers[scale] : m / kPowers[-scale];
    return true;
}

} // namespace

bool KyrVltAtoF(const char* text, double& value)
{
    if (!text) return false;
    // The stream takes one sign, "+" included; the digits or the point must
    // follow it (no blanks, no "inf" or "nan"). Past the sign, the stream's
    // syntax is that of the full conversion below, which takes "-" but not
    // "+". The whole text must be the number.
    const char* p = text;
    const char* mantissa = text;
    if (*p == '+')
        mantissa = ++p;
    else if (*p == '-')
        mantissa = p + 1;
    if (!IsDigit(*mantissa) && *mantissa != '.') return false;
    const char* end = p + std::strlen(p);

    double v = 0.0;
    // Most texts people write are short; longer ones are left to the full
    // conversion at once.
    if (end - mantissa <= 16 && ReadShortNumber(mantissa, end, v)) {
        if (*text == '-') v = -v;
    } else {
        const std::from_chars_result r = std::from_chars(p, end, v, std::chars_format::general);
        if (r.ptr != end) return false;
        if (r.ec == std::errc::result_out_of_range) {
            // The stream reads a value too small for a double as zero and
            // fails one too large.
            if (!IsUnderflow(p)) return false;
            v = *p == '-' ? -0.0 : 0.0;
        } else if (r.ec != std::errc()) {
            return false;
        }
    }
    if (!VLTASSERT_T(std::isfinite(v), "finite(result)")) return false;
    value = v;
    return true;
}
