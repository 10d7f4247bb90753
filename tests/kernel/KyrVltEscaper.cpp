// Escaping and unescaping of UTF-8 strings: the forms and counts of escape,
// every escape of the decoders with their failures and the classification
// they leave, and round trips over every byte value.
#include "KyrVltEscaper.h"
#include "KyrTextBuilders.h"
#include "KyrVltUTF8String.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

using Internal = KyrVltUTF8StringInternal;

using kyrtest::Bytes;
using kyrtest::Make;

// ---- escape ------------------------------------------------------------------------------

TEST(Escape, EachByteTakesItsForm)
{
    struct Case
    {
        std::string in;
        char quote;
        unsigned char unicodeStyle;
        std::string out;
    };
    const Case cases[] = {
        {"\"\t\x01", '"', 0, "\\\"\\t\\x01"},
        {"\b\t\n\f\r\\", '"', 0, "\\b\\t\\n\\f\\r\\\\"},
        {"\x0B", '"', 0, "\\x0b"},
        {"\x0B", '"', 1, "\\u000b"},
        {"\x1F\x7F", '\'', 0, "\\x1f\x7F"},
        {"\x1F", '\'', 1, "\\u001f"},
        {std::string("\0", 1), '"', 0, "\\x00"},
        {"it's \"so\"", '\'', 0, "it\\'s \"so\""},
        {"caf\xC3\xA9 \xFF", '"', 0, "caf\xC3\xA9 \xFF"},
        // A quote above 0x7F never matches.
        {"\xE9", '\xE9', 0, "\xE9"},
        // Quote 0 quotes nothing: a NUL byte takes the control form.
        {std::string("a\0b", 3), '\0', 0, "a\\x00b"},
        {std::string("a\0b", 3), '\0', 1, "a\\u0000b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        KyrVltUTF8String s = Make(c.in);
        const int added = s.escape(c.quote, c.unicodeStyle);
        EXPECT_EQ(Bytes(s), c.out);
        EXPECT_EQ(added, static_cast<int>(c.out.size() - c.in.size()));
    }
    KyrVltUTF8String example("\"\t\x01");
    EXPECT_EQ(example.escape('"', 0), 5);
}

TEST(Escape, NothingToEscapeKeepsTheBufferShared)
{
    const KyrVltUTF8String original("abc, caf\xC3\xA9 and a long tail to pass the word scan");
    KyrVltUTF8String copy = original;
    EXPECT_EQ(copy.escape('"', 0), 0);
    EXPECT_EQ(copy.rawMeat(), original.rawMeat());
    KyrVltUTF8String empty;
    EXPECT_EQ(empty.escape('"', 1), 0);
    // The byte needing an escape may sit anywhere in a word of the scan.
    for (size_t at = 0; at < 20; ++at) {
        std::string text(20, 'a');
        text[at] = '\\';
        KyrVltUTF8String s = Make(text);
        EXPECT_EQ(s.escape('"', 0), 1) << at;
        EXPECT_EQ(s.length(), 21);
    }
}

// ---- unescape ------------------------------------------------------------------------------

struct UnescapeCase
{
    std::string in;
    std::string out; // what is left, also after a failure
    HRESULT plain;
    HRESULT json;
};

TEST(Unescape, EveryEscapeAndItsFailures)
{
    const UnescapeCase cases[] = {
        {"plain", "plain", S_OK, S_OK},
        {"\\\"\\/\\\\", "\"/\\", S_OK, S_OK},
        {"\\b\\f\\n\\r\\t", "\b\f\n\r\t", S_OK, S_OK},
        {"a\\u00e9", "a\xC3\xA9", S_OK, S_OK},
        {"\\u0041\\u07FF\\uFFFF", "A\xDF\xBF\xEF\xBF\xBF", S_OK, S_OK},
        {"\\uD83D\\uDE00!", "\xF0\x9F\x98\x80!", S_OK, S_OK},
        {"\\ud83d\\ude00", "\xF0\x9F\x98\x80", S_OK, S_OK},
        // Octal after \0 and hexadecimal after \x: one byte each.
        {"\\0101", "A", S_OK, E_FAIL},
        {"\\0", std::string("\0", 1), S_OK, E_FAIL},
        {"\\08",
         std::string("\0"
                     "8",
                     2),
         S_OK, E_FAIL},
        {"\\0777", "\xFF", S_OK, E_FAIL},
        {"\\x41", "A", S_OK, E_FAIL},
        {"\\x4g", "\x04g", S_OK, E_FAIL},
        {"\\x414", "A4", S_OK, E_FAIL},
        {"\\x", std::string("\0", 1), S_OK, E_FAIL},
        {"\\x 41", std::string("\0 41", 4), S_OK, E_FAIL},
        {"\\x-5", std::string("\0-5", 3), S_OK, E_FAIL},
        {"\\xff", "\xFF", S_OK, E_FAIL},
        // Any other byte: the backslash goes.
        {"\\q", "q", S_OK, E_FAIL},
        {"\\\xC3\xA9", "\xC3\xA9", S_OK, E_FAIL},
        // Failures keep what was decoded before them.
        {"ab\\", "ab", E_FAIL, E_FAIL},
        {"ab\\u0000cd", "ab", E_FAIL, E_FAIL},
        {"ab\\u12", "ab", E_FAIL, E_FAIL},
        {"ab\\u12G4", "ab", E_FAIL, E_FAIL},
        {"x\\uD83D", "x", E_FAIL, E_FAIL},
        {"x\\uD83Dz", "x", E_FAIL, E_FAIL},
        {"x\\uD83D\\u12", "x", E_FAIL, E_FAIL},
        // A surrogate that is not half of a pair.
        {"x\\uD83D\\u0041", "x", E_FAIL, E_FAIL},
        {"x\\uDE00y", "x", E_FAIL, E_FAIL},
        {"\\n" + std::string("\\\0z", 3), "\n", E_FAIL, E_FAIL},
        // Embedded NULs are text like any byte.
        {std::string("a\0\\tb", 5), std::string("a\0\tb", 4), S_OK, S_OK},
    };
    for (const UnescapeCase& c : cases) {
        SCOPED_TRACE(c.in);
        KyrVltUTF8String plain = Make(c.in), json = Make(c.in);
        EXPECT_EQ(KyrVltEscaper::unescape(plain), c.plain);
        EXPECT_EQ(KyrVltEscaper::unescape_json(json), c.json);
        EXPECT_EQ(Bytes(plain), c.out);
        EXPECT_EQ(Bytes(json), c.out);
        EXPECT_EQ(plain.rawMeat()[plain.length()], '\0');
    }
}

TEST(Unescape, TheClassificationTellsWhatWasDecoded)
{
    struct Case
    {
        std::string in;
        uint32_t flags;
    };
    const Case cases[] = {
        {"a\\tb", Internal::kAscii},
        {"a\\u00e9", Internal::kNotAscii},
        {"caf\xC3\xA9\\n", Internal::kNotAscii},
        {"\\xff", Internal::kNotAscii},
        {"\\x7f", Internal::kAscii},
        // A decoded NUL is neither ASCII nor hidden.
        {"a\\x00b", Internal::kNotAscii | Internal::kHasNul},
        {"a\\0b", Internal::kNotAscii | Internal::kHasNul},
        {std::string("\0\\n", 3), Internal::kNotAscii | Internal::kHasNul},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        KyrVltUTF8String s = Make(c.in);
        (void)s.GetHashKey();
        ASSERT_EQ(KyrVltEscaper::unescape(s), S_OK);
        EXPECT_EQ(s._Payload()->Flags() & Internal::kCacheBits, c.flags);
        EXPECT_EQ(s.GetHashKey(), KyrVltUTF8String::ComputeHash(s.rawMeat(), s.length()));
    }
    // After a failure the classification is computed again from the bytes.
    KyrVltUTF8String failed("\\xff\\u0000");
    EXPECT_EQ(KyrVltEscaper::unescape(failed), E_FAIL);
    EXPECT_EQ(failed._Payload()->Flags() & Internal::kCacheBits, 0u);
    EXPECT_FALSE(failed.IsAscii());
}

TEST(Unescape, SharingAndEmptyResults)
{
    const KyrVltUTF8String original("a\\tb");
    KyrVltUTF8String copy = original;
    EXPECT_EQ(KyrVltEscaper::unescape(copy), S_OK);
    EXPECT_EQ(Bytes(original), "a\\tb");
    EXPECT_EQ(Bytes(copy), "a\tb");
    // Nothing to decode: still shared.
    const KyrVltUTF8String plain("no escapes");
    KyrVltUTF8String same = plain;
    EXPECT_EQ(KyrVltEscaper::unescape_json(same), S_OK);
    EXPECT_EQ(same.rawMeat(), plain.rawMeat());
    // Nothing left: the shared empty buffer.
    KyrVltUTF8String gone("\\u0000");
    EXPECT_EQ(KyrVltEscaper::unescape(gone), E_FAIL);
    EXPECT_EQ(gone._Payload(), Internal::SharedEmpty());
    KyrVltUTF8String null = KyrVltUTF8String::_Steal(nullptr);
    EXPECT_EQ(KyrVltEscaper::unescape(null), S_OK);
    EXPECT_EQ(null.length(), 0);
}

// ---- round trips -------------------------------------------------------------------------

TEST(EscapeRoundTrip, EveryByteValueComesBack)
{
    for (unsigned char style = 0; style < 2; ++style) {
        for (const char quote : {'"', '\'', '\0', '/'}) {
            SCOPED_TRACE(std::string("style ") + char('0' + style) + " quote " + std::to_string(quote));
            // Each byte alone, and each byte followed by hexadecimal digits
            // that a greedy reader would swallow.
            for (int b = 0; b < 256; ++b) {
                if (style == 1 && b == 0) continue; // \u0000 is refused
                for (const std::string tail : {"", "a", "ff7", "0"}) {
                    const std::string text = std::string(1, static_cast<char>(b)) + tail;
                    KyrVltUTF8String s = Make(text);
                    s.escape(quote, style);
                    ASSERT_EQ(KyrVltEscaper::unescape(s), S_OK) << b;
                    ASSERT_EQ(Bytes(s), text) << b;
                }
            }
            // All byte values in one text, in order and shuffled.
            std::string all;
            for (int b = style; b < 256; ++b)
                all += static_cast<char>(b);
            std::mt19937 rng(7 + style);
            for (int round = 0; round < 20; ++round) {
                KyrVltUTF8String s = Make(all);
                s.escape(quote, style);
                ASSERT_EQ(KyrVltEscaper::unescape(s), S_OK);
                ASSERT_EQ(Bytes(s), all);
                std::shuffle(all.begin(), all.end(), rng);
            }
        }
    }
}

TEST(EscapeRoundTrip, JsonTextsComeBackThroughTheJsonDecoder)
{
    const std::string texts[] = {"plain", "tab\there", "quote \" and \\ backslash",
                                 "caf\xC3\xA9 \xF0\x9F\x98\x80", "\x01\x02\x1F end"};
    for (const std::string& text : texts) {
        KyrVltUTF8String s = Make(text);
        s.escape('"', 1);
        EXPECT_EQ(KyrVltEscaper::unescape_json(s), S_OK) << text;
        EXPECT_EQ(Bytes(s), text);
    }
}

} // namespace
