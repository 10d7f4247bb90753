// Fuzz target: vltatoint64 against std::from_chars with the same syntax
// (optional sign, 1 to 20 digits, nothing else) and the narrowest width.
// Any mismatch aborts.
#include "KyrVltNumberText.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Called for conditions that must hold. The text is printed before the abort, because abort ends
// the process and leaves no later chance to report it.
void Check(bool ok, const char* what, const std::string& text)
{
    if (!ok) {
        std::fprintf(stderr, "vltatoint64: %s for \"%s\"\n", what, text.c_str());
        std::abort();
    }
}

// The ranges are tried from narrow to wide, so the first fit is the narrowest: 127 gives 8, 128
// gives 16 and -32769 gives 32.
HRESULT Width(int64_t v)
{
    if (v >= INT8_MIN && v <= INT8_MAX) return 8;
    if (v >= INT16_MIN && v <= INT16_MAX) return 16;
    if (v >= INT32_MIN && v <= INT32_MAX) return 32;
    return 64;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The input has no terminator of its own. The copy stops at the first zero byte or at size,
    // and supplies the terminator that c_str() needs.
    const std::string text(reinterpret_cast<const char*>(data),
                           strnlen(reinterpret_cast<const char*>(data), size));

    const char* first = text.c_str();
    const char* last = first + text.size();
    const char* digits = first + ((*first == '+' || *first == '-') ? 1 : 0);
    int64_t expected = 0;
    bool expectOk = false;
    // The digit test also rejects "+-5", which from_chars would otherwise see as "-5".
    if (digits < last && *digits >= '0' && *digits <= '9' && last - digits <= 20) {
        // from_chars takes "-" but not "+".
        const std::from_chars_result r = std::from_chars(*first == '+' ? digits : first, last, expected);
        expectOk = r.ec == std::errc() && r.ptr == last;
    }

    // A non-zero start proves that a failing call really writes the zero.
    int64_t value = 99;
    const HRESULT hr = vltatoint64(text.c_str(), value);
    if (!expectOk) {
        Check(hr == E_FAIL, "accepted a text that is not a 64-bit integer", text);
        Check(value == 0, "value not zeroed on failure", text);
        return 0;
    }
    Check(hr == Width(expected), "wrong width", text);
    Check(value == expected, "wrong value", text);
    return 0;
}
