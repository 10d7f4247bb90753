// Fuzz target: unescaping of UTF-8 strings from arbitrary bytes (embedded NULs
// included), and the escape / unescape round trip.
//
// The decoded text is compared with a small reference decoder written
// independently of the library's (on std::string, one rule per branch); the
// flags of the result must tell the truth about its bytes, a copy taken
// before must keep its bytes, and unescape and unescape_json must agree.
// Any mismatch aborts.
#include "KyrVltEscaper.h"
#include "KyrVltUTF8String.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Runs each input through Decode for the expected text and verdicts, then through both library
// unescapers on copies of one original string, and compares bytes and result codes. CheckFlags
// then recomputes from the bytes what the string object reports about itself. A last loop escapes
// the original in each style and unescapes it again. The original stays alive throughout, because
// the later checks compare against its bytes and its payload.
void Check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "utf8_unescape: %s\n", what);
        std::abort();
    }
}

// Folds A-F to lower case and returns the position in the digit list: 'B' becomes 'b', giving 11.
// Searching a std::string rather than a C string matters for NUL, which would otherwise match the
// terminator; here it gives -1.
int Hex(char c)
{
    const std::string digits = "0123456789abcdef";
    const size_t lower = digits.find(static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c));
    return lower == std::string::npos ? -1 : static_cast<int>(lower);
}

// Does not reject surrogates itself; Decode must pass it scalar values. Example: 0x20AC takes the
// three-byte branch and gives E2 82 AC.
void AppendUTF8(std::string& out, uint32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Reads \uXXXX at in[i] (the backslash); -1 when absent.
long ReadU(const std::string& in, size_t i)
{
    // The length test comes first, so the backslash, the letter and all four digits are in range
    // before they are read.
    if (i + 6 > in.size() || in[i] != '\\' || in[i + 1] != 'u') return -1;
    long v = 0;
    for (size_t k = i + 2; k < i + 6; ++k) {
        const int d = Hex(in[k]);
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

// The two verdicts differ in effect: ok turns false where decoding stops, with out keeping the
// text decoded so far, while jsonValid turns false on an escape JSON does not have and decoding
// goes on.
struct Reference
{
    std::string out;
    bool ok = true;
    bool jsonValid = true;
};

Reference Decode(const std::string& in)
{
    Reference ref;
    size_t i = 0;
    while (i < in.size()) {
        if (in[i] != '\\') {
            ref.out += in[i++];
            continue;
        }
        // A backslash with nothing after it, or with a NUL after it, ends the decoding as a
        // failure.
        if (i + 1 >= in.size() || in[i + 1] == '\0') {
            ref.ok = false;
            return ref;
        }
        const char e = in[i + 1];
        // The two strings run in parallel: 'n' is at index 5 in simple, and index 5 of meaning is
        // the line feed.
        const std::string simple = "\"/\\bfnrt";
        const std::string meaning = "\"/\\\b\f\n\r\t";
        if (simple.find(e) != std::string::npos) {
            ref.out += meaning[simple.find(e)];
            i += 2;
        } else if (e == '0') {
            i += 2;
            // Takes as many octal digits as follow, keeping the low eight bits at each step so
            // that a long run cannot overflow. "\0101" goes 1, 8, 65 and gives 'A'; "\0" alone
            // gives a NUL byte.
            unsigned long v = 0;
            while (i < in.size() && in[i] >= '0' && in[i] <= '7')
                v = (v * 8 + static_cast<unsigned long>(in[i++] - '0')) % 256;
            ref.out += static_cast<char>(v);
            ref.jsonValid = false;
        } else if (e == 'x') {
            i += 2;
            unsigned v = 0;
            // Reads at most two digits, and none is allowed: "\x4g" gives byte 4 and then 'g',
            // while "\x" before a non-digit gives a NUL byte.
            for (int k = 0; k < 2 && i < in.size() && Hex(in[i]) >= 0; ++k)
                v = v * 16 + static_cast<unsigned>(Hex(in[i++]));
            ref.out += static_cast<char>(v);
            ref.jsonValid = false;
        } else if (e == 'u') {
            const long high = ReadU(in, i);
            if (high <= 0 || (high >= 0xDC00 && high <= 0xDFFF)) {
                ref.ok = false;
                return ref;
            }
            i += 6;
            uint32_t cp = static_cast<uint32_t>(high);
            if (high >= 0xD800 && high <= 0xDBFF) {
                const long low = ReadU(in, i);
                // A missing second escape is -1 and so fails the lower bound too.
                if (low < 0xDC00 || low > 0xDFFF) {
                    ref.ok = false;
                    return ref;
                }
                i += 6;
                cp = 0x10000 + ((cp - 0xD800) << 10) + static_cast<uint32_t>(low - 0xDC00);
            }
            AppendUTF8(ref.out, cp);
        } else {
            // An unknown escape loses its backslash and keeps its letter, so "\q" gives "q".
            ref.out += e;
            ref.jsonValid = false;
            i += 2;
        }
    }
    return ref;
}

// The flags of s must match its bytes, whatever the cache says.
void CheckFlags(const KyrVltUTF8String& s)
{
    const std::string bytes(s.rawMeat() ? s.rawMeat() : "", static_cast<size_t>(s.length()));
    bool high = false, nul = false;
    for (char c : bytes) {
        high |= static_cast<unsigned char>(c) >= 0x80;
        nul |= c == '\0';
    }
    // A NUL counts against IsAscii just as a byte from 0x80 up does.
    Check(s.IsAscii() == (!high && !nul), "IsAscii disagrees with the bytes");
    if (s._Payload() != nullptr && s.length() > 0) {
        const uint32_t flags = s._Payload()->Flags();
        Check(((flags & KyrVltUTF8StringInternal::kHasNul) != 0) == nul,
              "the NUL flag disagrees with the bytes");
        // Only both flags together are a contradiction; neither being set is accepted.
        Check((flags & (KyrVltUTF8StringInternal::kAscii | KyrVltUTF8StringInternal::kNotAscii)) !=
                  (KyrVltUTF8StringInternal::kAscii | KyrVltUTF8StringInternal::kNotAscii),
              "both classification flags set");
        Check(s.rawMeat()[s.length()] == '\0', "the bytes are not terminated");
    }
    // GetHashKey may answer from a value stored before the text changed, so it is compared with a
    // hash computed afresh from the current bytes.
    Check(s.GetHashKey() == KyrVltUTF8String::ComputeHash(bytes.data(), static_cast<int>(bytes.size())),
          "the cached hash is stale");
}

// Passes the length explicitly so that embedded NULs survive, and replaces a null pointer, which
// std::string does not accept.
std::string Bytes(const KyrVltUTF8String& s)
{
    return std::string(s.rawMeat() ? s.rawMeat() : "", static_cast<size_t>(s.length()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 16) return 0;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const KyrVltUTF8String original(input.data(), static_cast<int>(input.size()));
    // Fill the caches first: unescape must drop them.
    (void)original.GetHashKey();
    (void)original.IsAscii();

    const Reference ref = Decode(input);
    KyrVltUTF8String plain = original;
    const HRESULT hrPlain = KyrVltEscaper::unescape(plain);
    KyrVltUTF8String json = original;
    const HRESULT hrJson = KyrVltEscaper::unescape_json(json);

    Check(Bytes(original) == input, "a shared copy changed");
    Check(Bytes(plain) == ref.out, "unescape differs from the reference");
    Check((hrPlain == S_OK) == ref.ok, "unescape result differs from the reference");
    Check(hrPlain == S_OK || hrPlain == E_FAIL, "unexpected unescape result");
    Check(Bytes(json) == ref.out, "unescape_json decodes differently");
    // For "\x41" both calls must give "A", yet only unescape may return S_OK.
    Check((hrJson == S_OK) == (ref.ok && ref.jsonValid), "unescape_json result differs from the reference");
    Check(plain.length() <= original.length(), "unescape grew the text");
    CheckFlags(plain);
    CheckFlags(json);
    if (plain.length() == 0)
        Check(plain._Payload() == KyrVltUTF8String()._Payload(),
              "an empty result is not the shared empty buffer");

    // Round trips: the hexadecimal style holds every byte; the Unicode style
    // every text without a NUL (\u0000 is refused).
    // A quote that is an escape letter itself (n, t, x, 0, ...) cannot come
    // back: the caller's choice, not a fault.
    char quote = size > 0 ? static_cast<char>(data[0]) : '"';
    // strchr also matches the terminator, so a NUL quote is replaced as well.
    if (std::strchr("bfnrtux0", quote) != nullptr) quote = '"';
    for (unsigned char style = 0; style < 2; ++style) {
        KyrVltUTF8String escaped = original;
        const int added = escaped.escape(quote, style);
        Check(escaped.length() == original.length() + added, "escape miscounted");
        if (added == 0)
            Check(escaped._Payload() == original._Payload(), "escape copied a text that needed none");
        // The cast keeps bytes from 0x80 up from comparing as negative where char is signed.
        for (int i = 0; i < escaped.length(); ++i)
            Check(static_cast<unsigned char>(escaped.rawMeat()[i]) >= 0x20, "escape left a control byte");
        const bool hasNul = std::memchr(input.data(), 0, input.size()) != nullptr;
        const HRESULT hr = KyrVltEscaper::unescape(escaped);
        // Style 1 with a NUL in the input is left unjudged here; the length and control-byte
        // checks above still apply to it.
        if (style == 0 || !hasNul) {
            Check(hr == S_OK, "unescape refused escaped text");
            Check(Bytes(escaped) == input, "escape then unescape lost bytes");
        }
    }
    return 0;
}
