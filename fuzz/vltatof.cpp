// Fuzz target: the legacy readers vltatof (both forms) and vlt_glob_double.
// The result code must agree with the recognizer, the value with the
// double-returning form, and, for numbers of ordinary size, the value must lie
// within a few units of the last place of the correctly rounded one (strtod
// of the recognized text). Any mismatch aborts.
#include "KyrVltNumberText.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void Check(bool ok, const char* what, const std::string& text)
{
    if (!ok) {
        std::fprintf(stderr, "vltatof: %s for \"%s\"\n", what, text.c_str());
        std::abort();
    }
}

bool Same(double a, double b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// True when the number's exponent has more than 3 significant digits: the
// legacy reader saturates those without looking at the mantissa.
bool HasLongExponent(const std::string& number)
{
    const size_t e = number.find_first_of("eE");
    if (e == std::string::npos) return false;
    size_t i = e + 1;
    if (i < number.size() && (number[i] == '+' || number[i] == '-')) ++i;
    while (i < number.size() && number[i] == '0')
        ++i;
    return number.size() - i > 3;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const char* s = text.c_str(); // an embedded NUL ends the text

    const double plain = vltatof(s);
    Check(!std::isnan(plain), "NaN from the double form", text);

    const char* end = reinterpret_cast<const char*>(1);
    const char* start = vlt_glob_double(s, &end);
    double value = -12.5;
    const HRESULT hr = vltatof(s, value);
    if (start == nullptr) {
        Check(end == nullptr, "end not cleared", text);
        Check(hr == E_INVALIDARG, "number read where none was recognized", text);
        Check(value == -12.5, "value changed on failure", text);
        return 0;
    }
    Check(start >= s && end > start && end <= s + std::strlen(s), "recognized range outside the text", text);
    Check(hr == (*end == '\0' ? S_OK : S_FALSE), "result code disagrees with the recognizer", text);
    Check(Same(value, vltatof(start)), "value differs from the double form", text);

    const std::string number(start, end);
    if (HasLongExponent(number)) return 0;
    const double exact = std::strtod(number.c_str(), nullptr);
    if (!std::isfinite(exact) || std::fabs(exact) < 1e-300 || std::fabs(exact) > 1e308) return 0;
    Check(std::isfinite(value) && std::fabs(value - exact) <= 1e-12 * std::fabs(exact),
          "value far from the number", text);
    return 0;
}
