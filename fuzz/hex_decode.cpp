// Fuzz target: the hexadecimal readers (HexToBytes, HexToBinary, both
// HexToUuid forms, MapBinary) against a small reference decoder, and the
// writers on what they read. The first input byte picks the flags. Any
// mismatch aborts.
#include "KyrVltHex.h"
#include "KyrVltLogHook.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void Check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "hex_decode: %s\n", what);
        std::abort();
    }
}

// Takes both cases and returns 0 to 15, or -1. The checks below compare digits through it, so "a"
// and "A" count as equal.
int Nibble(char c)
{
    const char* upper = "0123456789ABCDEF";
    const char* lower = "0123456789abcdef";
    for (int i = 0; i < 16; ++i)
        if (c == upper[i] || c == lower[i]) return i;
    return -1;
}

// Set to 0 just before MapBinary, the one call whose messages are counted.
int g_logs = 0;
void CountLog(char, const char*, const char*)
{
    ++g_logs;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = (KyrVltSetLogFunction(&CountLog), true);
    (void)quiet;
    if (size == 0) return 0;
    const unsigned int flags = data[0] & 1 ? KyrVlt::vlt_hex_lower_case : 0;
    const std::string raw(reinterpret_cast<const char*>(data + 1), size - 1); // may hold NULs
    const int length = static_cast<int>(raw.size());

    // Reference: pairs of digits over the whole length.
    bool valid = length % 2 == 0;
    // Complete only while valid holds; after a bad pair it keeps the bytes before it and is not
    // used.
    std::vector<unsigned char> expected;
    for (int i = 0; valid && i + 1 < length; i += 2) {
        const int h = Nibble(raw[i]), l = Nibble(raw[i + 1]);
        if (h < 0 || l < 0)
            valid = false;
        else
            expected.push_back(static_cast<unsigned char>(h << 4 | l));
    }

    // One byte more than the digits need, filled with 0xEE to reveal a write past the result. It
    // also keeps the buffer from being empty when there is no text.
    std::vector<unsigned char> out(raw.size() / 2 + 1, 0xEE);
    const int rc = KyrVlt::HexToBytes(raw.data(), length, out.data(), static_cast<int>(out.size()), flags);
    if (length == 0)
        Check(rc == 0, "empty text");
    else if (!valid)
        Check(rc == -1, "bad text accepted");
    else {
        Check(rc == length / 2 && std::memcmp(out.data(), expected.data(), expected.size()) == 0,
              "bytes differ from the reference");
        // This byte lies within the size that was passed, so the check finds a reader that stores
        // one byte too many even though it respects the bound.
        Check(out[rc] == 0xEE, "wrote past the bytes");
        // With no bytes, rc - 1 would pass a negative size.
        if (rc > 0) {
            Check(KyrVlt::HexToBytes(raw.data(), length, out.data(), rc - 1, flags) == -1,
                  "short output accepted");
        }
        std::vector<char> hex(raw.size() + 1, 'x');
        Check(KyrVlt::BytesToHex(expected.data(), rc, hex.data(), static_cast<int>(hex.size()), flags) ==
                  length,
              "writer length");
        // Compared by value: the input may mix cases, while the writer is given one case by the
        // flags.
        for (int i = 0; i < length; ++i)
            Check(Nibble(hex[i]) == Nibble(raw[i]), "writer digits");
        const KyrUnicodeString text = KyrVlt::BytesToHex(expected.data(), expected.size(), flags);
        Check(text.GetLengthInByte() == length, "string writer length");
    }

    // HexToBinary reads up to the NUL.
    const char* z = raw.c_str();
    const int zlen = static_cast<int>(std::strlen(z));
    KyrBinary binary;
    // Old content, so that the failure branch can tell that a refused text empties the binary.
    binary.CopyFromBuffer("junk", 4);
    const HRESULT hr = KyrVlt::HexToBinary(z, binary, flags);
    std::vector<unsigned char> zbytes(zlen / 2 + 1);
    // HexToBytes, checked against the reference above, now serves as the measure for HexToBinary.
    // Empty text counts as good and must give S_OK with no bytes.
    const int zrc = KyrVlt::HexToBytes(z, zlen, zbytes.data(), static_cast<int>(zbytes.size()), flags);
    if (zrc == zlen / 2 && (zlen % 2) == 0) {
        Check(hr == S_OK && binary.getLength() == zrc, "HexToBinary refused good digits");
        Check(zrc == 0 || std::memcmp(binary.getArray(), zbytes.data(), zrc) == 0, "HexToBinary bytes");
    } else {
        Check(hr == E_FAIL && binary.getLength() == 0, "HexToBinary accepted bad digits");
    }

    KyrUuid uuid;
    const int urc = KyrVlt::HexToUuid(raw.data(), length, uuid, flags);
    // A UUID takes 32 digits, and what follows them is ignored. Shorter text must give the same
    // result as HexToBytes: 10 good digits give 5, an odd count -1.
    const int cut = length < 32 ? length : 32;
    unsigned char ub[16];
    Check(urc == KyrVlt::HexToBytes(raw.data(), cut, ub, 16, flags), "HexToUuid result");
    if (urc == 16) {
        char back[33];
        Check(KyrVlt::UuidToHex(uuid, back, 33, flags) == 32, "UuidToHex length");
        for (int i = 0; i < 32; ++i)
            Check(Nibble(back[i]) == Nibble(raw[i]), "UuidToHex digits");
    }
    KyrUuid viaString;
    const HRESULT shr = KyrVlt::HexToUuid(KyrUnicodeString(z), viaString, flags);
    Check(shr == S_OK || shr == E_INVALIDARG, "HexToUuid string result");

    // MapBinary with a target sized from the digits it will meet.
    int digits = 0;
    bool bad = false;
    std::vector<unsigned char> pairs;
    int pending = -1;
    // Here dashes and bad characters are skipped and the digits around them still pair up, so
    // "1-2" and "1x2" both give 0x12. An odd last digit is dropped: "123" gives one byte.
    for (int i = 0; i < length && raw[i] != '\0'; ++i) {
        if (raw[i] == '-') continue;
        const int v = Nibble(raw[i]);
        if (v < 0) {
            bad = true;
            continue;
        }
        ++digits;
        if (pending < 0)
            pending = v;
        else {
            pairs.push_back(static_cast<unsigned char>(pending << 4 | v));
            pending = -1;
        }
    }
    // The extra byte is a guard again, but this time it lies outside the size passed to MapBinary.
    std::vector<unsigned char> target(digits / 2 + 1, 0xEE);
    g_logs = 0;
    const int mrc = KyrVlt::MapBinary(target.data(), digits / 2, raw.data(), length);
    Check(mrc == static_cast<int>(pairs.size()) &&
              (pairs.empty() || std::memcmp(target.data(), pairs.data(), pairs.size()) == 0),
          "MapBinary bytes");
    Check(target[digits / 2] == 0xEE, "MapBinary wrote past the target");
    // One message for the whole call, however many bad characters it met.
    Check(g_logs == (bad ? 1 : 0), "MapBinary log count");
    return 0;
}
