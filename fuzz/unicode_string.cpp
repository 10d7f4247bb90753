// Fuzz target: KyrUnicodeString from arbitrary bytes, through both the
// replacing constructor and the strict BuildFromUTF8, out to UTF-8 and UTF-16
// and back. The expected results come from a small reference decoder written
// differently from the library's (by re-encoding instead of range tables), so
// that a fault in either shows as a mismatch. Any mismatch aborts.
#include "KyrUnicodeString.h"

#include <climits>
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
        std::fprintf(stderr, "unicode_string: %s\n", what);
        std::abort();
    }
}

// ---- reference codec -------------------------------------------------------

size_t LeadLength(unsigned char b)
{
    if (b < 0x80) return 1;
    if ((b & 0xE0) == 0xC0) return 2;
    if ((b & 0xF0) == 0xE0) return 3;
    if ((b & 0xF8) == 0xF0) return 4;
    return 0;
}

size_t EncodedLength(uint32_t c)
{
    return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

// A well-formed sequence of exactly n bytes: continuation bytes in place, a
// scalar value, and the shortest encoding of it.
bool WellFormed(const unsigned char* s, size_t n, uint32_t* out)
{
    if (n == 0 || LeadLength(s[0]) != n) return false;
    static const unsigned char masks[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    uint32_t c = s[0] & masks[n];
    for (size_t i = 1; i < n; ++i) {
        if ((s[i] & 0xC0) != 0x80) return false;
        c = (c << 6) | (s[i] & 0x3F);
    }
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF) || EncodedLength(c) != n) return false;
    *out = c;
    return true;
}

// Decodes with one U+FFFD per maximal subpart: the longest start of a
// well-formed sequence, found by padding it with 0x80 bytes (the bytes after
// the second are free, so the padding completes any valid start).
std::vector<uint32_t> ReferenceDecode(const unsigned char* s, size_t n, bool* wellFormed)
{
    std::vector<uint32_t> out;
    *wellFormed = true;
    size_t i = 0;
    while (i < n) {
        const size_t len = LeadLength(s[i]);
        uint32_t c;
        if (len > 0 && i + len <= n && WellFormed(s + i, len, &c)) {
            out.push_back(c);
            i += len;
            continue;
        }
        *wellFormed = false;
        size_t take = 1;
        for (size_t m = (len > 0 ? len - 1 : 0) < n - i ? (len > 0 ? len - 1 : 0) : n - i; m >= 2; --m) {
            unsigned char padded[4] = {0x80, 0x80, 0x80, 0x80};
            std::memcpy(padded, s + i, m);
            uint32_t ignored;
            if (WellFormed(padded, len, &ignored)) {
                take = m;
                break;
            }
        }
        out.push_back(0xFFFD);
        i += take;
    }
    return out;
}

std::string ReferenceUTF8(const std::vector<uint32_t>& cps)
{
    std::string s;
    for (uint32_t c : cps) {
        if (c < 0x80) {
            s += static_cast<char>(c);
        } else if (c < 0x800) {
            s += static_cast<char>(0xC0 | (c >> 6));
            s += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            s += static_cast<char>(0xE0 | (c >> 12));
            s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            s += static_cast<char>(0xF0 | (c >> 18));
            s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return s;
}

std::u16string ReferenceUTF16(const std::vector<uint32_t>& cps)
{
    std::u16string s;
    for (uint32_t c : cps) {
        if (c < 0x10000) {
            s += static_cast<char16_t>(c);
        } else {
            s += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            s += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        }
    }
    return s;
}

// UTF-16 units to code points; an unpaired surrogate is U+FFFD.
std::vector<uint32_t> ReferenceDecode16(const std::u16string& u)
{
    std::vector<uint32_t> out;
    for (size_t i = 0; i < u.size(); ++i) {
        const uint32_t a = u[i];
        if (a >= 0xD800 && a <= 0xDBFF && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
            out.push_back(0x10000 + ((a - 0xD800) << 10) + (uint32_t(u[i + 1]) - 0xDC00));
            ++i;
        } else {
            out.push_back(a >= 0xD800 && a <= 0xDFFF ? 0xFFFD : a);
        }
    }
    return out;
}

std::string Bytes(const KyrUnicodeString& s)
{
    return std::string(s.CastToCharPtr(), static_cast<size_t>(s.GetLengthInByte()));
}

int Sign(int v)
{
    return (v > 0) - (v < 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20)) return 0;
    const char* bytes = reinterpret_cast<const char*>(data);
    bool wellFormed = false;
    const std::vector<uint32_t> cps = ReferenceDecode(data, size, &wellFormed);
    const std::string utf8 = ReferenceUTF8(cps);
    const std::u16string utf16 = ReferenceUTF16(cps);
    const int chars = static_cast<int>(cps.size());

    // The replacing constructor keeps the reference's text.
    const KyrUnicodeString lenient(bytes, static_cast<int>(size));
    Check(Bytes(lenient) == utf8, "replacing constructor differs from the reference");
    Check(lenient.GetLengthInChar() == chars, "character count differs");
    Check(lenient.IsNull() == (size == 0), "IsNull is not emptiness");
    Check(std::strlen(lenient.CastToCharPtr()) <= utf8.size(), "text is not NUL-terminated");

    // The strict build accepts exactly the well-formed inputs.
    KyrUnicodeString strict("before");
    const HRESULT hr = strict.BuildFromUTF8(bytes, size);
    if (wellFormed) {
        Check(hr == S_OK, "BuildFromUTF8 refused well-formed UTF-8");
        Check(strict == lenient && Bytes(strict) == std::string(bytes, size),
              "BuildFromUTF8 changed the bytes");
        Check(strict.ComputeHashKey() == lenient.ComputeHashKey(), "equal strings hash apart");
    } else {
        Check(hr == E_INVALIDARG, "BuildFromUTF8 accepted ill-formed UTF-8");
        Check(Bytes(strict) == "before", "a failed BuildFromUTF8 changed the string");
    }
    // What the replacing constructor stores is always well-formed.
    KyrUnicodeString again;
    Check(again.BuildFromUTF8(lenient.CastToCharPtr(), static_cast<size_t>(lenient.GetLengthInByte())) ==
                  S_OK &&
              again == lenient,
          "stored text is not well-formed");

    // Out to UTF-8, whole and into a short buffer.
    std::vector<char> out8(static_cast<size_t>(chars) * 4 + 1, '#');
    const int n8 = lenient.ConvertToUTF8(out8.data(), static_cast<int>(out8.size()));
    Check(n8 == static_cast<int>(utf8.size()) && std::string(out8.data(), static_cast<size_t>(n8)) == utf8 &&
              out8[static_cast<size_t>(n8)] == '\0',
          "ConvertToUTF8 differs");
    const int cut = static_cast<int>(size > 0 ? data[0] % (utf8.size() + 1) : 0);
    std::vector<char> short8(static_cast<size_t>(cut) + 1, '#');
    const int m8 = lenient.ConvertToUTF8(short8.data(), cut);
    Check(m8 <= cut && m8 > cut - 4 &&
              utf8.compare(0, static_cast<size_t>(m8), short8.data(), static_cast<size_t>(m8)) == 0,
          "short ConvertToUTF8 is not a prefix");
    Check(m8 == static_cast<int>(utf8.size()) ||
              (static_cast<unsigned char>(utf8[static_cast<size_t>(m8)]) & 0xC0) != 0x80,
          "short ConvertToUTF8 split a character");
    Check(short8[static_cast<size_t>(cut)] == '#' && (m8 == cut || short8[static_cast<size_t>(m8)] == '\0'),
          "short ConvertToUTF8 wrote past its buffer or missed the NUL");

    // Out to UTF-16 and back.
    std::vector<UCChar> out16(utf16.size() + 1, u'#');
    const int n16 = lenient.ConvertToUCChar(out16.data(), static_cast<int>(out16.size()));
    Check(n16 == static_cast<int>(utf16.size()) &&
              std::u16string(out16.data(), static_cast<size_t>(n16)) == utf16,
          "ConvertToUCChar differs");
    KyrUnicodeString back;
    Check(back.BuildFromUCChar(out16.data(), n16) == S_OK && back == lenient, "UTF-16 round trip differs");
    const int cut16 = static_cast<int>(size > 1 ? data[1] % (utf16.size() + 1) : 0);
    std::vector<UCChar> short16(static_cast<size_t>(cut16) + 1, u'#');
    const int m16 = lenient.ConvertToUCChar(short16.data(), cut16);
    Check(m16 <= cut16 && m16 >= cut16 - 1 &&
              utf16.compare(0, static_cast<size_t>(m16), short16.data(), static_cast<size_t>(m16)) == 0,
          "short ConvertToUCChar is not a prefix");
    Check(m16 == static_cast<int>(utf16.size()) || utf16[static_cast<size_t>(m16)] < 0xDC00 ||
              utf16[static_cast<size_t>(m16)] > 0xDFFF,
          "short ConvertToUCChar split a pair");
    Check(short16[static_cast<size_t>(cut16)] == u'#', "short ConvertToUCChar wrote past its buffer");

    // The same bytes read as UTF-16 units, lone surrogates included.
    std::u16string units(size / 2, u'\0');
    std::memcpy(units.data(), data, units.size() * 2);
    KyrUnicodeString wide;
    Check(wide.BuildFromUCChar(units.data(), static_cast<int>(units.size())) == S_OK,
          "BuildFromUCChar failed");
    const std::vector<uint32_t> wideCps = ReferenceDecode16(units);
    Check(Bytes(wide) == ReferenceUTF8(wideCps) && wide.GetLengthInChar() == static_cast<int>(wideCps.size()),
          "BuildFromUCChar differs from the reference");

    // Cut at a character position: the pieces join back, and the search
    // finds the tail where it was cut.
    const int k = chars > 0 ? static_cast<int>(data[size - 1]) % (chars + 1) : 0;
    const KyrUnicodeString head = lenient.SubString(0, k), tail = lenient.SubString(k);
    Check(head.GetLengthInChar() == k && tail.GetLengthInChar() == chars - k, "SubString lengths");
    Check(head + tail == lenient, "SubString pieces do not join back");
    Check(lenient.SearchSubString(tail, k) == k, "SearchSubString missed the tail");
    Check(lenient.SearchSubString(head) == 0, "SearchSubString missed the head");
    KyrUnicodeString removed = lenient;
    removed.Remove(k, chars);
    Check(removed == head && lenient.GetLengthInChar() == chars, "Remove differs from SubString");

    // Code-point order of the two pieces agrees with SortCompare.
    const std::vector<uint32_t> hc(cps.begin(), cps.begin() + k), tc(cps.begin() + k, cps.end());
    const int expected = hc < tc ? -1 : hc > tc ? 1 : 0;
    Check(Sign(head.SortCompare(tail)) == expected && Sign(tail.SortCompare(head)) == -expected,
          "SortCompare is not code-point order");
    Check((head == tail) == (expected == 0), "== disagrees with SortCompare");

    // Replacing the head's first character by itself changes nothing; ToLower
    // keeps the length in characters and is idempotent.
    if (chars > 0) {
        KyrUnicodeString copy = lenient;
        const KyrUnicodeString first = lenient.SubString(0, 1);
        const int count = copy.ReplaceAll(first, first);
        Check(count >= 1 && copy == lenient, "ReplaceAll by itself changed the string");
        KyrUnicodeString gone = lenient;
        gone.ReplaceAll(first, KyrUnicodeString());
        Check(gone.GetLengthInChar() == chars - count * first.GetLengthInChar(),
              "ReplaceAll count disagrees");
        Check(gone.SearchSubString(first) == -1, "ReplaceAll left an occurrence");
    }
    KyrUnicodeString lower = lenient;
    lower.ToLower();
    Check(lower.GetLengthInChar() == chars, "ToLower changed the length");
    KyrUnicodeString lower2 = lower;
    lower2.ToLower();
    Check(lower2 == lower, "ToLower is not idempotent");
    return 0;
}
