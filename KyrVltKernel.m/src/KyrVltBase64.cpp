// Base64 text of bytes.
#include "KyrVltBase64.h"

#include "KyrVltAssert.h"

#include <climits>
#include <cstdint>
#include <cstdlib>

namespace {

// Turns bytes into padded base64 text, in a malloc buffer or in one the caller supplies. Both ways
// measure the text first and reject a length that does not fit, then share one encoder.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The text length, or false when it does not fit a size_t with its NUL.
bool TextLength(size_t count, size_t& length)
{
    // Rounds up without adding to count, which could wrap: 4 bytes give 1 + 1 = 2 groups, or 8
    // characters.
    const size_t groups = count / 3 + (count % 3 != 0 ? 1 : 0);
    if (groups > (SIZE_MAX - 1) / 4) return false;
    length = 4 * groups;
    return true;
}

void Encode(const unsigned char* bytes, size_t count, char* out)
{
    size_t i = 0;
    for (; i + 3 <= count; i += 3) {
        const uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
        *out++ = kAlphabet[v >> 18];
        *out++ = kAlphabet[(v >> 12) & 0x3F];
        *out++ = kAlphabet[(v >> 6) & 0x3F];
        *out++ = kAlphabet[v & 0x3F];
    }
    const size_t rest = count - i;
    if (rest != 0) {
        // Missing bytes count as zero bits: a lone 0xFF gives the indexes 63 and 48, hence "/w==".
        const uint32_t v = uint32_t(bytes[i]) << 16 | (rest == 2 ? uint32_t(bytes[i + 1]) << 8 : 0);
        *out++ = kAlphabet[v >> 18];
        *out++ = kAlphabet[(v >> 12) & 0x3F];
        *out++ = rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
        *out++ = '=';
    }
    *out = '\0';
}

} // namespace

namespace KyrVlt {

// The caller releases the result with std::free. A count of zero gives an empty string, not null.
char* BytesToBase64(const unsigned char* bytes, size_t count)
{
    if (bytes == nullptr && count != 0) return nullptr;
    size_t length = 0;
    if (!TextLength(count, length)) return static_cast<char*>(KyrVltCheckMalloc(nullptr, SIZE_MAX));
    char* out = static_cast<char*>(KyrVltCheckMalloc(std::malloc(length + 1), length + 1));
    if (out != nullptr) Encode(bytes, count, out);
    return out;
}

// Returns the length without the NUL, or -1 with out untouched. The buffer needs room for the NUL:
// 3 bytes make 4 characters and take 5.
int BytesToBase64Here(const unsigned char* bytes, size_t count, char* out)
{
    size_t length = 0;
    if (!TextLength(count, length)) {
        KyrVltOnIntegerOverflow(&count, 16);
        return -1;
    }
    if (length > static_cast<size_t>(INT_MAX)) {
        KyrVltOnIntegerOverflow(&length, 16);
        return -1;
    }
    if (out == nullptr || (bytes == nullptr && count != 0)) return -1;
    Encode(bytes, count, out);
    return static_cast<int>(length);
}

} // namespace KyrVlt
