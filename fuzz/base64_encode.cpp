// Fuzz target: the base64 writers. The text must have the exact length,
// only alphabet and padding characters in their places, and decode (with a
// small reference decoder) to the input. Both writers must agree.
#include "KyrVltBase64.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Encodes the input with both writers, compares their output, then decodes the text in groups of
// four characters and compares the bytes with the input. A failed Check prints its reason and
// aborts, which the fuzzer reports as a crash.
void Check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "base64_encode: %s\n", what);
        std::abort();
    }
}

// strchr also matches the terminating zero, which would give 64, so '\0' is excluded first. '='
// gives -1.
int Sextet(char c)
{
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const char* at = c != '\0' ? std::strchr(alphabet, c) : nullptr;
    return at ? static_cast<int>(at - alphabet) : -1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Rounds up to whole groups of three bytes: 4 bytes give 6 / 3 * 4 = 8 characters.
    const size_t length = (size + 2) / 3 * 4;
    char* text = KyrVlt::BytesToBase64(data, size);
    Check(text != nullptr, "no text");
    Check(std::strlen(text) == length, "length");
    // One extra byte is for the terminator; the last is a guard that must still be 'x' afterwards.
    std::vector<char> here(length + 2, 'x');
    Check(KyrVlt::BytesToBase64Here(data, size, here.data()) == static_cast<int>(length), "in-place length");
    Check(std::memcmp(here.data(), text, length + 1) == 0 && here[length + 1] == 'x', "writers differ");

    // For 4 bytes pad is 2: the last group must end in "==" and yields 3 - 2 = 1 byte.
    const size_t pad = size % 3 == 0 ? 0 : 3 - size % 3;
    std::vector<uint8_t> decoded;
    for (size_t i = 0; i < length; i += 4) {
        uint32_t v = 0;
        for (size_t j = 0; j < 4; ++j) {
            const bool padding = i + 4 == length && j >= 4 - pad;
            const int s = Sextet(text[i + j]);
            Check(padding ? text[i + j] == '=' : s >= 0, "character out of place");
            v = v << 6 | static_cast<uint32_t>(padding ? 0 : s);
        }
        const size_t n = i + 4 == length ? 3 - pad : 3;
        for (size_t j = 0; j < n; ++j)
            decoded.push_back(static_cast<uint8_t>(v >> (16 - 8 * j)));
    }
    // An empty input may come with a null pointer, so memcmp is skipped for it.
    Check(decoded.size() == size && (size == 0 || std::memcmp(decoded.data(), data, size) == 0),
          "round trip");
    std::free(text);
    return 0;
}
