// Fuzz target: the JSON reader over arbitrary bytes, then the value written
// back (by the text stream's JSON mode and by the writer nodes) and read again.
//
// Whether a text is taken is checked against a small reference acceptor
// written independently of the reader (recursive descent on std::string, the
// same grammar: comments, a leading "+", leading zeros, an object or an array
// at the top, UTF-8 and JSON escapes in strings, 64-bit integers, bounded
// nesting). The flags must not change whether a text is taken, a refused text
// must leave the output alone, and a value read must come back the same from
// its own JSON text. Any mismatch aborts.
#include "KyrVltAny.h"
#include "KyrVltJson.h"
#include "KyrVltJsonWriter.h"
#include "KyrVltKeyString.h"
#include "KyrVltTextStream.h"
#include "KyrVltUTF8String.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void Check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "json_parse: %s\n", what);
        std::abort();
    }
}

// The reference acceptor.
class Reference
{
public:
    // Keeps a reference, so the text must outlive the object.
    explicit Reference(const std::string& text) : m_s(text) {}

    // Good for one call per object, since neither the position nor the depth is set back. The
    // private methods return false on the first error and leave both where they stood; nothing is
    // tried again after that.
    bool Accepts()
    {
        if (m_s.find('\0') != std::string::npos) return false;
        if (!Blanks()) return false;
        // A number, string or word alone at the top is refused here, though Value would take it.
        if (m_i >= m_s.size() || (m_s[m_i] != '{' && m_s[m_i] != '[')) return false;
        if (!Value()) return false;
        // Only blanks and comments may follow the top value: "[] x" is refused.
        return Blanks() && m_i == m_s.size();
    }

private:
    bool At(char c) const { return m_i < m_s.size() && m_s[m_i] == c; }
    bool IsDigitAt(size_t i) const { return i < m_s.size() && m_s[i] >= '0' && m_s[i] <= '9'; }

    bool Blanks()
    {
        for (;;) {
            while (m_i < m_s.size() && std::strchr(" \t\r\n", m_s[m_i]) != nullptr && m_s[m_i] != '\0')
                ++m_i;
            if (!At('/')) return true;
            if (m_s.compare(m_i, 2, "//") == 0) {
                // The line feed is left for the blank loop. A comment on the last line may end
                // with the text instead.
                const size_t end = m_s.find('\n', m_i);
                m_i = end == std::string::npos ? m_s.size() : end;
            } else if (m_s.compare(m_i, 2, "/*") == 0) {
                const size_t end = m_s.find("*/", m_i + 2);
                if (end == std::string::npos) return false;
                m_i = end + 2;
            } else {
                return false;
            }
        }
    }

    bool Value()
    {
        if (m_i >= m_s.size()) return false;
        const char c = m_s[m_i];
        if (c == '{' || c == '[') return Container(c == '{');
        if (c == '"') return String();
        // Only the prefix is compared. For "[truex]" the word is taken and the "x" then fails in
        // Container, which wants a comma or the closing bracket.
        for (const char* word : {"true", "false", "null"})
            if (m_s.compare(m_i, std::strlen(word), word) == 0) {
                m_i += std::strlen(word);
                return true;
            }
        // A number cannot start with a dot, but a sign may come before one: ".5" is refused and
        // "+.5" taken.
        if (c == '+' || c == '-' || (c >= '0' && c <= '9')) return Number();
        return false;
    }

    bool Container(bool object)
    {
        // Objects and arrays count together, and exactly KyrVltJsonMaxNesting levels are allowed.
        // The limit also bounds the recursion between Value and Container.
        if (++m_depth > KyrVltJsonMaxNesting) return false;
        const char close = object ? '}' : ']';
        ++m_i;
        if (!Blanks()) return false;
        // An empty container is accepted only here. The loop below does not look for the closing
        // character after a comma, so "[1,]" and a trailing comma in an object are refused.
        if (At(close)) {
            ++m_i;
            --m_depth;
            return true;
        }
        for (;;) {
            if (object) {
                if (!At('"') || !String() || !Blanks() || !At(':')) return false;
                ++m_i;
                if (!Blanks()) return false;
            }
            if (!Value() || !Blanks()) return false;
            if (At(close)) {
                ++m_i;
                --m_depth;
                return true;
            }
            if (!At(',')) return false;
            ++m_i;
            if (!Blanks()) return false;
        }
    }

    bool Number()
    {
        const size_t start = m_i;
        bool negative = false;
        // The increment steps over either sign, but only "-" makes the number negative.
        if (At('+') || At('-')) negative = m_s[m_i++] == '-';
        const size_t digitsStart = m_i;
        while (IsDigitAt(m_i))
            ++m_i;
        const size_t digits = m_i - digitsStart;
        bool floating = false;
        if (At('.')) {
            // A dot needs a digit behind it, so "1." is refused.
            if (!IsDigitAt(m_i + 1)) return false;
            ++m_i;
            while (IsDigitAt(m_i))
                ++m_i;
            floating = true;
        }
        if (At('e') || At('E')) {
            ++m_i;
            if (At('+') || At('-')) ++m_i;
            // The same for the exponent: "1e" and "1e+" are refused.
            if (!IsDigitAt(m_i)) return false;
            while (IsDigitAt(m_i))
                ++m_i;
            floating = true;
        }
        // Floating numbers have no limit on digits or size here. The test refuses those without a
        // mantissa: in "+e5" the first digit comes after the "e".
        if (floating) {
            // Some digit before the exponent.
            return m_s.find_first_of("0123456789", start) < m_s.find_first_of("eE", start);
        }
        // Leading zeros count, so 1 written with 21 digits is refused. Twenty digits cannot
        // overflow the 128-bit sum below.
        if (digits == 0 || digits > 20) return false;
        // Within the signed 64-bit range.
        unsigned __int128 v = 0;
        for (size_t i = digitsStart; i < digitsStart + digits; ++i)
            v = v * 10 + static_cast<unsigned>(m_s[i] - '0');
        // The negative side reaches one further: 9223372036854775808 is taken only with a minus
        // sign.
        const unsigned __int128 limit = negative ? (static_cast<unsigned __int128>(1) << 63)
                                                 : (static_cast<unsigned __int128>(1) << 63) - 1;
        return v <= limit;
    }

    static int Hex(char c)
    {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    // The code unit of \uXXXX at i (the backslash), or -1.
    long Unit(size_t i) const
    {
        // All six characters must be present, so an escape cut off by the end of the text gives
        // -1.
        if (i + 6 > m_s.size() || m_s[i] != '\\' || m_s[i + 1] != 'u') return -1;
        long v = 0;
        for (size_t k = i + 2; k < i + 6; ++k) {
            if (Hex(m_s[k]) < 0) return -1;
            v = v * 16 + Hex(m_s[k]);
        }
        return v;
    }
    // Length of the well-formed UTF-8 sequence at i, or 0.
    size_t Sequence(size_t i) const
    {
        // Reads past the end give 0, which lies in no continuation range, so a truncated sequence
        // fails without further length checks.
        const auto b = [&](size_t k) { return k < m_s.size() ? static_cast<unsigned char>(m_s[k]) : 0u; };
        const unsigned c = b(i);
        const auto cont = [&](size_t k, unsigned lo, unsigned hi) { return b(k) >= lo && b(k) <= hi; };
        // Lead bytes 0xC0 and 0xC1 could only start overlong forms. They match no case and return
        // 0, as do stray continuation bytes and those from 0xF5 up.
        if (c >= 0xC2 && c <= 0xDF) return cont(i + 1, 0x80, 0xBF) ? 2 : 0;
        // The second byte starts at 0xA0 because lower ones would encode a character that fits in
        // two bytes. 0xF0 has its own lower bound below for the same reason.
        if (c == 0xE0) return cont(i + 1, 0xA0, 0xBF) && cont(i + 2, 0x80, 0xBF) ? 3 : 0;
        if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF)
            return cont(i + 1, 0x80, 0xBF) && cont(i + 2, 0x80, 0xBF) ? 3 : 0;
        // Stopping at 0x9F keeps out the surrogates U+D800 to U+DFFF.
        if (c == 0xED) return cont(i + 1, 0x80, 0x9F) && cont(i + 2, 0x80, 0xBF) ? 3 : 0;
        if (c == 0xF0)
            return cont(i + 1, 0x90, 0xBF) && cont(i + 2, 0x80, 0xBF) && cont(i + 3, 0x80, 0xBF) ? 4 : 0;
        if (c >= 0xF1 && c <= 0xF3)
            return cont(i + 1, 0x80, 0xBF) && cont(i + 2, 0x80, 0xBF) && cont(i + 3, 0x80, 0xBF) ? 4 : 0;
        // Stopping at 0x8F keeps the result within U+10FFFF.
        if (c == 0xF4)
            return cont(i + 1, 0x80, 0x8F) && cont(i + 2, 0x80, 0xBF) && cont(i + 3, 0x80, 0xBF) ? 4 : 0;
        return 0;
    }

    bool String()
    {
        // Steps over the opening quote, which both callers have already seen.
        ++m_i;
        for (;;) {
            if (m_i >= m_s.size()) return false;
            const unsigned char c = static_cast<unsigned char>(m_s[m_i]);
            if (c == '"') {
                ++m_i;
                return true;
            }
            if (c >= 0x80) {
                const size_t n = Sequence(m_i);
                if (n == 0) return false;
                m_i += n;
                continue;
            }
            // Any other ASCII character is taken as it is, control characters included: a raw line
            // feed inside a string is accepted.
            if (c != '\\') {
                ++m_i;
                continue;
            }
            if (m_i + 1 >= m_s.size()) return false;
            const char e = m_s[m_i + 1];
            // strchr also finds the terminating NUL, hence the second test.
            if (std::strchr("\"/\\bfnrt", e) != nullptr && e != '\0') {
                m_i += 2;
                continue;
            }
            if (e != 'u') return false;
            const long unit = Unit(m_i);
            if (unit <= 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
            m_i += 6;
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                const long low = Unit(m_i);
                if (low < 0xDC00 || low > 0xDFFF) return false;
                m_i += 6;
            }
        }
    }

    const std::string& m_s;
    size_t m_i = 0;
    int m_depth = 0;
};

// Values written and read back: the same kinds, items, members and texts;
// doubles within the legacy text's precision. Deep values are left alone
// (the text stream cuts what it writes deeply nested).
bool Same(const KyrVltAny& a, const KyrVltAny& b, int depth)
{
    if (depth > 64) return true;
    if (a.Kind() != b.Kind() || a.IsList() != b.IsList() || a.ExtendedKindField() != b.ExtendedKindField())
        return false;
    if (a.IsList()) {
        if (a.Size() != b.Size()) return false;
        for (int i = 1; i <= a.Size(); ++i)
            if (!Same(a.Get(i), b.Get(i), depth + 1)) return false;
        return true;
    }
    switch (a.Kind()) {
    case vlt_void:
        return true;
    case vlt_double: {
        const double x = static_cast<double>(a), y = static_cast<double>(b);
        // Equality comes first because the difference of two equal infinities is NaN and would
        // fail the other tests. The last test serves values so close to zero that they no longer
        // carry twelve digits.
        return x == y || std::fabs(x - y) <= 1e-12 * std::fmax(std::fabs(x), std::fabs(y)) ||
               std::fabs(x - y) < 1e-300;
    }
    case vlt_string:
        return a.GetString() == b.GetString();
    case vlt_IUnknown: {
        // With equal sizes, finding each key of a in b is enough to show that the keys are the
        // same. The order of the members is not compared.
        if (a.MapSize() != b.MapSize()) return false;
        KyrVltIter<KyrVltPair<KyrVltKeyString, KyrVltAny>> it = a.MapItems();
        while (const KyrVltPair<KyrVltKeyString, KyrVltAny>* p = it.Next()) {
            KyrVltAny other;
            if (b.MapGetValue(p->Key(), other) != S_OK || !Same(p->Value(), other, depth + 1)) return false;
        }
        return true;
    }
    default:
        return a == b;
    }
}

// The top level through the writer nodes, what lies below through the values.
void WriteWithNodes(KyrVltTextStream& s, const KyrVltAny& v, bool pretty)
{
    if (v.IsList()) {
        KyrVltJsonWriter::List list(s, pretty);
        // Write(true) opens the list and Write(false) closes it, so the items must be written
        // between the two; the object below works the same way.
        list.Write(true);
        for (int i = 1; i <= v.Size(); ++i)
            list.Item(v.Get(i));
        list.Write(false);
        return;
    }
    KyrVltJsonWriter::Object object(s, pretty);
    object.Write(true);
    KyrVltIter<KyrVltPair<KyrVltKeyString, KyrVltAny>> it = v.MapItems();
    while (const KyrVltPair<KyrVltKeyString, KyrVltAny>* p = it.Next()) {
        KyrVltJsonWriter::Attribute member(s, pretty);
        const KyrVltJsonWriter::Atom value(p->Value());
        member.Start(object, p->Key(), &value);
    }
    object.Write(false);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The empty input must go first, as data[0] is read next.
    if (size == 0 || size > 1 << 16) return 0;
    // The first byte picks the flags and the layout; the rest is the text.
    const unsigned int flags = data[0] & 3u;
    // Bits 0 and 1 are the reader's flags and bit 2 the layout; the rest of the byte is ignored.
    const bool pretty = (data[0] & 4u) != 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const KyrVltUTF8String input(text.data(), static_cast<int>(text.size()));

    // A value that no accepted text can give, since the top level must be a list or a map.
    KyrVltAny plain("sentinel");
    const HRESULT hr = KyrVltJson().ParseString(input, plain);
    Check(hr == S_OK || hr == E_FAIL, "unexpected result code");
    Check((hr == S_OK) == Reference(text).Accepts(), "taken or refused unlike the reference");
    if (hr != S_OK) {
        // The type is tested before the text is fetched.
        Check(plain.CheckType(vlt_string) && plain.GetString() == KyrUnicodeString("sentinel"),
              "a refused text changed the output");
    } else {
        Check((plain.IsList() && plain.Kind() == vlt_any) || plain.ExtendedKindField() == vlt_map,
              "the top level is neither a list nor a map");
    }

    KyrVltAny flagged;
    // Read into a value of its own, of which only the result code is used. The round trips below
    // work on the value read without flags.
    const HRESULT hrFlagged = KyrVltJson().SetFlags(flags).ParseString(input, flagged);
    Check(hrFlagged == hr, "the flags changed whether the text is taken");
    // For a refused text plain still holds the sentinel, so there is nothing to write back.
    if (hr != S_OK) return 0;

    KyrVltTextStream stream;
    // The mode has to be set on the stream before the value is written.
    stream << KyrVlt::json_mode << plain;
    KyrVltAny again;
    Check(KyrVltJson().ParseString(stream.ToUTF8String(), again) == S_OK, "the JSON mode text is refused");
    Check(Same(plain, again, 0), "the JSON mode text reads back differently");

    KyrVltTextStream nodes;
    // The same value by the other route, so that a failure here but not above points at the writer
    // nodes.
    WriteWithNodes(nodes, plain, pretty);
    KyrVltAny fromNodes;
    Check(KyrVltJson().ParseString(nodes.ToUTF8String(), fromNodes) == S_OK, "the writer's text is refused");
    Check(Same(plain, fromNodes, 0), "the writer's text reads back differently");
    return 0;
}
