// The platform's Unicode string: conversions, null and empty, editing at the
// bounds, raw moves and copies shared across threads.
#include "KyrUnicodeString.h"
#include "KyrUnicodeCodec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

// Drives the Unicode string through its public calls and compares the stored UTF-8 bytes,
// character counts, UTF-16 units and hashes with expected values, mostly from tables. U builds a
// string from raw bytes, and Bytes and Units read one back with its explicit length, so NULs
// inside a text survive the trip. Later tests compare buffer pointers to see sharing, move handles
// as raw bytes and copy one string on several threads. The tests share constant texts but no
// changing state, so their order does not matter.
std::string Bytes(const KyrUnicodeString& s)
{
    return std::string(s.CastToCharPtr(), static_cast<size_t>(s.GetLengthInByte()));
}

std::u16string Units(const KyrUnicodeString& s)
{
    // Two units per character is the most UTF-16 needs, as a character above U+FFFF takes a
    // surrogate pair. The extra unit leaves room for the closing NUL, and the returned count, not
    // that NUL, sets the length of the result.
    std::vector<UCChar> buf(static_cast<size_t>(s.GetLengthInChar()) * 2 + 1, u'#');
    const int n = s.ConvertToUCChar(buf.data(), static_cast<int>(buf.size()));
    return std::u16string(buf.data(), static_cast<size_t>(n));
}

// Uses the replacing constructor with an explicit length: a NUL inside the text counts as a
// character, and ill-formed bytes become U+FFFD instead of making the build fail.
KyrUnicodeString U(const std::string& utf8)
{
    return KyrUnicodeString(utf8.data(), static_cast<int>(utf8.size()));
}

// U+FFFD in UTF-8. The table below is built from it when the program starts, and objects of one
// source file are initialised from top to bottom, so this must stay above the table.
const std::string FFFD = "\xEF\xBF\xBD";

// Bytes given to the replacing constructor and to BuildFromUTF8.
struct Utf8Case
{
    const char* name;
    // A std::string and not a C string, because one input has a NUL in the middle.
    std::string input;
    std::string stored; // what the replacing constructor keeps
    // Code points of the stored text: a replacement counts as one, and so does an emoji, although
    // it takes two UTF-16 units.
    int chars;
    bool wellFormed; // BuildFromUTF8 accepts it
    std::u16string utf16;
};

// How many U+FFFD come out depends on where a sequence stops being possible. E2 82 is a good start
// cut short, so it gives one. In ED A0 80 the A0 may not follow ED, so the ED is replaced alone,
// and the two bytes left cannot start a character and give one each: three in all. F0 8F BF BF
// breaks at its second byte in the same way and gives four.
const Utf8Case kUtf8Cases[] = {
    {"ascii", "abc", "abc", 3, true, u"abc"},
    {"two-byte", "\xC3\xA9", "\xC3\xA9", 1, true, u"\u00E9"},
    {"three-byte", "\xE2\x82\xAC", "\xE2\x82\xAC", 1, true, u"\u20AC"},
    {"four-byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", 1, true, u"\U0001F600"},
    {"mixed", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 4, true,
     u"a\u00E9\u20AC\U0001F600"},
    {"last BMP", "\xEF\xBF\xBF", "\xEF\xBF\xBF", 1, true, u"\uFFFF"},
    {"U+10FFFF", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", 1, true, u"\U0010FFFF"},
    {"embedded NUL", std::string("a\0b", 3), std::string("a\0b", 3), 3, true, std::u16string(u"a\0b", 3)},
    // Ill-formed: one U+FFFD per maximal subpart.
    {"above U+10FFFF", "\xF4\x90\x80\x80", FFFD + FFFD + FFFD + FFFD, 4, false, u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"encoded surrogate", "\xED\xA0\x80", FFFD + FFFD + FFFD, 3, false, u"\uFFFD\uFFFD\uFFFD"},
    {"encoded surrogate pair", "\xED\xA0\xBD\xED\xB8\x80", FFFD + FFFD + FFFD + FFFD + FFFD + FFFD, 6, false,
     u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"overlong two-byte", "\xC0\xAF", FFFD + FFFD, 2, false, u"\uFFFD\uFFFD"},
    {"overlong three-byte", "\xE0\x80\xAF", FFFD + FFFD + FFFD, 3, false, u"\uFFFD\uFFFD\uFFFD"},
    {"overlong four-byte", "\xF0\x8F\xBF\xBF", FFFD + FFFD + FFFD + FFFD, 4, false,
     u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"cut three-byte", "\xE2\x82", FFFD, 1, false, u"\uFFFD"},
    {"cut four-byte inside", "a\xF0\x9F\x98z", "a" + FFFD + "z", 3, false, u"a\uFFFDz"},
    {"stray continuation", "\x80\xBF", FFFD + FFFD, 2, false, u"\uFFFD\uFFFD"},
    {"invalid lead bytes", "\xFE\xFF\xC1", FFFD + FFFD + FFFD, 3, false, u"\uFFFD\uFFFD\uFFFD"},
    {"five-byte form", "\xF8\x88\x80\x80\x80", FFFD + FFFD + FFFD + FFFD + FFFD, 5, false,
     u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"lead then ASCII",
     "\xC3"
     "A",
     FFFD + "A", 2, false, u"\uFFFDA"},
};

// Sends each row down three paths: the replacing constructor, the strict BuildFromUTF8 and the way
// back from UTF-16. The name goes into the trace so that a failure tells its row.
TEST(KyrUnicodeStringConversion, Utf8Table)
{
    for (const Utf8Case& c : kUtf8Cases) {
        SCOPED_TRACE(c.name);
        const KyrUnicodeString lenient = U(c.input);
        EXPECT_EQ(Bytes(lenient), c.stored);
        EXPECT_EQ(lenient.GetLengthInChar(), c.chars);
        EXPECT_EQ(Units(lenient), c.utf16);

        // Starts with a text of its own, so that a refused build can be seen to leave the old
        // value whole and not cleared or half written.
        KyrUnicodeString strict("unchanged");
        const HRESULT hr = strict.BuildFromUTF8(c.input.data(), c.input.size());
        if (c.wellFormed) {
            EXPECT_EQ(hr, S_OK);
            EXPECT_EQ(Bytes(strict), c.input);
        } else {
            EXPECT_EQ(hr, E_INVALIDARG);
            EXPECT_EQ(Bytes(strict), "unchanged");
        }

        // Back from UTF-16 gives the stored text again.
        KyrUnicodeString back;
        // Ill-formed rows must come back equal too, since the units hold the replacements and not
        // the bad input bytes.
        ASSERT_EQ(back.BuildFromUCChar(c.utf16.data(), static_cast<int>(c.utf16.size())), S_OK);
        EXPECT_EQ(back, lenient);
        // Equal strings must hash alike whichever encoding they were built from, or a hash
        // container would miss one of them.
        EXPECT_EQ(back.ComputeHashKey(), lenient.ComputeHashKey());
    }
}

// A high surrogate counts only with a low one right after it; otherwise each surrogate becomes its
// own U+FFFD. In D800 D800 DC00 the first is replaced, and the second pairs with DC00 to give
// U+10000, which is F0 90 80 80. Unlike BuildFromUTF8, this build replaces bad input and still
// returns S_OK.
TEST(KyrUnicodeStringConversion, Utf16Table)
{
    struct Case
    {
        const char* name;
        std::u16string input;
        std::string utf8;
    } const cases[] = {
        {"ascii", u"A", "A"},
        {"pair", u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
        {"lone high then ASCII", u"\xD800\x0041", FFFD + "A"},
        {"lone low", u"\xDC00", FFFD},
        {"pair reversed", u"\xDC00\xD800", FFFD + FFFD},
        {"high at end", u"A\xDBFF", "A" + FFFD},
        {"two highs then low", u"\xD800\xD800\xDC00", FFFD + "\xF0\x90\x80\x80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KyrUnicodeString s;
        ASSERT_EQ(s.BuildFromUCChar(c.input.data(), static_cast<int>(c.input.size())), S_OK);
        EXPECT_EQ(Bytes(s), c.utf8);
    }
    // A negative count reads up to the NUL.
    KyrUnicodeString s;
    // The literal goes on after its NUL, so a result of just three bytes shows that the tail was
    // not read.
    ASSERT_EQ(s.BuildFromUCChar(u"x\u00E9\0tail"), S_OK);
    EXPECT_EQ(Bytes(s), "x\xC3\xA9");
}

// "a" + e-acute + euro + emoji: 1 + 2 + 3 + 4 bytes, 1 + 1 + 1 + 2 units.
TEST(KyrUnicodeStringConversion, OutputBuffersStopAtWholeCharacters)
{
    const KyrUnicodeString s = U("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    // At size 2 the UTF-8 buffer takes only "a", because e-acute would need bytes 2 and 3, while
    // the UTF-16 buffer takes both characters. At size 9 the emoji would need bytes 7 to 10, so
    // the text stops after 6. At size 4 the UTF-16 text stops after 3 units, so the pair is not
    // split.
    struct Case
    {
        int size;
        int bytes; // written to a UTF-8 buffer of that size
        int units; // written to a UTF-16 buffer of that size
    } const cases[] = {
        {0, 0, 0}, {1, 1, 1}, {2, 1, 2}, {3, 3, 3},   {4, 3, 3},
        {5, 3, 5}, {6, 6, 5}, {9, 6, 5}, {10, 10, 5}, {11, 10, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // One element more than the call is told about, filled with '#', shows a write past the
        // given size.
        std::vector<char> b8(static_cast<size_t>(c.size) + 1, '#');
        ASSERT_EQ(s.ConvertToUTF8(b8.data(), c.size), c.bytes);
        EXPECT_EQ(std::string(b8.data(), static_cast<size_t>(c.bytes)),
                  Bytes(s).substr(0, static_cast<size_t>(c.bytes)));
        // NUL only when there is room, and nothing past the given size.
        EXPECT_EQ(b8[static_cast<size_t>(c.bytes)], c.bytes < c.size ? '\0' : '#');
        // With size 5, three bytes and a NUL at index 3 are written, so index 4 must still be '#':
        // the rest of the buffer is not padded.
        if (c.bytes + 1 < c.size) {
            EXPECT_EQ(b8[static_cast<size_t>(c.bytes) + 1], '#');
        }

        std::vector<UCChar> b16(static_cast<size_t>(c.size) + 1, u'#');
        ASSERT_EQ(s.ConvertToUCChar(b16.data(), c.size), c.units);
        EXPECT_EQ(std::u16string(b16.data(), static_cast<size_t>(c.units)),
                  Units(s).substr(0, static_cast<size_t>(c.units)));
        EXPECT_EQ(b16[static_cast<size_t>(c.units)], c.units < c.size ? u'\0' : u'#');
    }
    // At most four bytes per character.
    std::vector<char> big(static_cast<size_t>(s.GetLengthInChar()) * 4);
    // Four characters give a buffer of 16 bytes, of which 10 are used, so a caller can size a
    // buffer from the character count alone.
    EXPECT_EQ(s.ConvertToUTF8(big.data(), static_cast<int>(big.size())), 10);
}

TEST(KyrUnicodeStringConversion, BadArgumentsGiveNeutralResults)
{
    char b8[4] = {'#', '#', '#', '#'};
    UCChar b16[4] = {u'#', u'#', u'#', u'#'};
    const KyrUnicodeString s("abc");
    EXPECT_EQ(s.ConvertToUTF8(nullptr, 10), 0);
    EXPECT_EQ(s.ConvertToUTF8(b8, -1), 0);
    EXPECT_EQ(s.ConvertToUCChar(nullptr, 10), 0);
    EXPECT_EQ(s.ConvertToUCChar(b16, -3), 0);
    // Not even a closing NUL may be written when the size is negative.
    EXPECT_EQ(b8[0], '#');
    EXPECT_EQ(b16[0], u'#');

    EXPECT_TRUE(KyrUnicodeString(nullptr).IsNull());
    EXPECT_TRUE(KyrUnicodeString(nullptr, 5).IsNull());
    EXPECT_TRUE(KyrUnicodeString("abc", -2).IsNull());

    KyrUnicodeString t("keep");
    // Null text with a positive count is an error and keeps the old value. Null without a count,
    // further down, means the null string instead: the call returns S_OK and clears the target.
    EXPECT_EQ(t.BuildFromUTF8(nullptr, 3), E_POINTER);
    EXPECT_EQ(t.BuildFromUCChar(nullptr, 3), E_POINTER);
    EXPECT_EQ(Bytes(t), "keep");
    t.Append(static_cast<const char*>(nullptr));
    EXPECT_EQ(Bytes(t), "keep");
    EXPECT_EQ(t.BuildFromUCChar(nullptr), S_OK);
    EXPECT_TRUE(t.IsNull());
    t = "x";
    t = static_cast<const char*>(nullptr);
    EXPECT_TRUE(t.IsNull());
}

// Zero characters have one state, null, whether reached by building, assigning, moving, removing
// or replacing. Equality, order and hash must not tell these strings apart, and IsNull alone is
// enough to test for empty.
TEST(KyrUnicodeStringNull, EmptyIsNullHoweverItWasMade)
{
    KyrUnicodeString fromUtf8("x");
    ASSERT_EQ(fromUtf8.BuildFromUTF8("", 0), S_OK);
    KyrUnicodeString fromUtf16("x");
    ASSERT_EQ(fromUtf16.BuildFromUCChar(u""), S_OK);
    KyrUnicodeString assigned("x");
    assigned = "";
    KyrUnicodeString copiedEmpty("x");
    copiedEmpty = KyrUnicodeString("");
    KyrUnicodeString movedFrom("x");
    // The loop below reads movedFrom again, which relies on a move leaving a null string. That is
    // more than the valid but unspecified state that standard types promise.
    KyrUnicodeString taker(std::move(movedFrom));
    KyrUnicodeString removed("ab");
    removed.Remove(0, 2);
    KyrUnicodeString replaced("abab");
    EXPECT_EQ(replaced.ReplaceAll("ab", ""), 2);

    const KyrUnicodeString never, ctorEmpty(""), ctorZero("abc", 0), copyOfNull(never);
    // Position 3 is just past the last character of "abc", so nothing is left to take.
    const KyrUnicodeString sub = KyrUnicodeString("abc").SubString(3);
    const KyrUnicodeString sum = KyrUnicodeString() + KyrUnicodeString("");
    const KyrUnicodeString* all[] = {&never,     &ctorEmpty, &ctorZero,  &copyOfNull, &sub,
                                     &sum,       &fromUtf8,  &fromUtf16, &assigned,   &copiedEmpty,
                                     &movedFrom, &removed,   &replaced};
    for (const KyrUnicodeString* s : all) {
        EXPECT_TRUE(s->IsNull());
        EXPECT_EQ(s->GetLengthInChar(), 0);
        // A null string still gives a pointer to an empty C string, so the result can be read
        // without a null check.
        EXPECT_STREQ(s->CastToCharPtr(), "");
        EXPECT_STREQ(s->ConvertToChar(), "");
        EXPECT_TRUE(*s == never);
        EXPECT_EQ(s->SortCompare(never), 0);
        EXPECT_EQ(s->ComputeHashKey(), never.ComputeHashKey());
    }
    EXPECT_FALSE(taker.IsNull());
    EXPECT_FALSE(KyrUnicodeString(std::string("\0", 1).data(), 1).IsNull()); // U+0000 is a character
}

// Compares each pair in both directions, so that the sign must flip when the arguments are
// swapped, and checks that equality agrees with order.
TEST(KyrUnicodeStringOrder, CodePointOrderAndEquality)
{
    struct Case
    {
        // Kept with their lengths: "a" followed by NUL is longer than "a" and must sort after it,
        // where a comparison that stops at NUL would find them equal.
        std::string a, b;
        // The row with U+FFFF and U+1F600 separates the two orders. In UTF-8 the first bytes are
        // EF and F0, which gives -1, while in UTF-16 the emoji starts with D83D, below FFFF, which
        // would give 1.
        int sign;
    } const cases[] = {
        {"a", "b", -1},
        {"a", "a", 0},
        {"a", "ab", -1},
        {"", "a", -1},
        {"\xC3\xA9", "z", 1},
        // U+FFFF before U+1F600: code-point order, unlike UTF-16 unit order.
        {"\xEF\xBF\xBF", "\xF0\x9F\x98\x80", -1},
        {std::string("a\0", 2), "a", 1},
        {std::string("a\0b", 3), std::string("a\0c", 3), -1},
    };
    // The tests rely on the sign of a comparison and not its size, so 5 becomes 1 - 0 = 1 and -5
    // becomes 0 - 1 = -1.
    auto sign = [](int v) { return (v > 0) - (v < 0); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a + " vs " + c.b);
        const KyrUnicodeString a = U(c.a), b = U(c.b);
        EXPECT_EQ(sign(a.SortCompare(b)), c.sign);
        EXPECT_EQ(sign(b.SortCompare(a)), -c.sign);
        EXPECT_EQ(sign(a.Compare(b)), c.sign);
        EXPECT_EQ(a == b, c.sign == 0);
        EXPECT_EQ(a != b, c.sign != 0);
    }
    // Equal texts built apart hash alike.
    KyrUnicodeString built;
    ASSERT_EQ(built.BuildFromUCChar(u"h\u00E9llo"), S_OK);
    EXPECT_EQ(built.ComputeHashKey(), KyrUnicodeString("h\xC3\xA9llo").ComputeHashKey());
    EXPECT_EQ(built.ComputeHashKey(), built.ComputeHashKey());
}

// "a", e-acute, euro, emoji, "b": five characters of 1, 2, 3, 4 and 1 bytes.
const std::string kMixed = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"
                           "b";

// Start and count are characters. A negative count, or one past the end, takes the rest, while a
// start below 0 or from the length 5 upward gives the null string. A bad start is not clipped: -1
// with count 2 does not return the first character.
TEST(KyrUnicodeStringEdit, SubStringAtBounds)
{
    struct Case
    {
        int start, count;
        std::string expected;
    } const cases[] = {
        {0, -1, kMixed},
        {0, 99, kMixed},
        {1, 2, "\xC3\xA9\xE2\x82\xAC"},
        {3, 1, "\xF0\x9F\x98\x80"},
        {4, 5, "b"},
        {4, -7, "b"},
        {5, 1, ""},
        {6, 0, ""},
        {-1, 2, ""},
        {2, 0, ""},
    };
    const KyrUnicodeString s = U(kMixed);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + "," + std::to_string(c.count));
        const KyrUnicodeString sub = s.SubString(c.start, c.count);
        EXPECT_EQ(Bytes(sub), c.expected);
        // Compares with a string built afresh from the expected bytes, so the character count of a
        // substring cannot differ from that of its text.
        EXPECT_EQ(sub.GetLengthInChar(), U(c.expected).GetLengthInChar());
    }
    EXPECT_EQ(s.SubString(0).CastToCharPtr(), s.CastToCharPtr()); // the whole string shares the buffer
}

// The text has six characters in 12 bytes, so character and byte positions differ: the second
// match is at character 4 but byte 7. An empty search text is found at the start position itself,
// up to and including the length 6, and not at 7. The last row shares its lead byte C3 with
// e-acute, so matching part of a character would show.
TEST(KyrUnicodeStringEdit, SearchSubStringCountsCharacters)
{
    const KyrUnicodeString hay = U("a\xC3\xA9\xE2\x82\xAC"
                                   "a\xC3\xA9\xE2\x82\xAC");
    const KyrUnicodeString what = U("\xC3\xA9\xE2\x82\xAC");
    struct Case
    {
        KyrUnicodeString what;
        int start, expected;
    } const cases[] = {
        {what, 0, 1},
        {what, 1, 1},
        {what, 2, 4},
        {what, 5, -1},
        {what, 6, -1},
        {what, 7, -1},
        {what, -1, -1},
        {KyrUnicodeString(), 3, 3},
        {KyrUnicodeString(), 6, 6},
        {KyrUnicodeString(), 7, -1},
        {U("\xE2\x82\xAC"
           "a"),
         0, 2},
        {hay + "x", 0, -1},
        {U("\xC3\xA8"), 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Bytes(c.what) + " from " + std::to_string(c.start));
        EXPECT_EQ(hay.SearchSubString(c.what, c.start), c.expected);
    }
    // A null string holds no match for a text that is not empty, even at position 0.
    EXPECT_EQ(KyrUnicodeString().SearchSubString("a"), -1);
}

// Matches are taken from the left without overlap: in "aaa" the first "aa" becomes "b" and the
// single "a" left over stays, so the result is "ba" with count 1. Replaced text is not searched
// again, as "abc" for "abc" counts 1 and ends. An empty search text replaces nothing, which also
// keeps the search from standing still.
TEST(KyrUnicodeStringEdit, ReplaceAllLeftToRight)
{
    struct Case
    {
        std::string text, what, with, expected;
        int count;
    } const cases[] = {
        {"aaa", "aa", "b", "ba", 1},
        {"abab", "ab", "", "", 2},
        {"x", "", "y", "x", 0},
        {"", "a", "b", "", 0},
        {"\xC3\xA9"
         "a\xC3\xA9",
         "\xC3\xA9", "\xE2\x82\xAC\xE2\x82\xAC",
         "\xE2\x82\xAC\xE2\x82\xAC"
         "a\xE2\x82\xAC\xE2\x82\xAC",
         2},
        {"abc", "abc", "abc", "abc", 1},
        {"abc", "abcd", "x", "abc", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + "/" + c.what + "/" + c.with);
        KyrUnicodeString s = U(c.text);
        EXPECT_EQ(s.ReplaceAll(U(c.what), U(c.with)), c.count);
        EXPECT_EQ(Bytes(s), c.expected);
        EXPECT_EQ(s.GetLengthInChar(), U(c.expected).GetLengthInChar());
    }
    // The string itself as both arguments.
    KyrUnicodeString self("ab");
    // Text, search text and replacement are one object here, so the call must not release or
    // overwrite the text while it still reads its arguments.
    EXPECT_EQ(self.ReplaceAll(self, self), 1);
    EXPECT_EQ(Bytes(self), "ab");
    EXPECT_EQ(self.ReplaceAll(self, "z"), 1);
    EXPECT_EQ(Bytes(self), "z");
}

// A start outside the string or a count below 1 changes nothing; note that SubString takes a
// negative count as the rest, but Remove does not. A count past the end is cut: start 2 with count
// 5 removes just the third character.
TEST(KyrUnicodeStringEdit, RemoveAtBounds)
{
    const std::string abc = "a\xC3\xA9\xE2\x82\xAC"; // three characters
    struct Case
    {
        int start, count;
        std::string expected;
    } const cases[] = {
        {0, 1, "\xC3\xA9\xE2\x82\xAC"},
        {1, 1, "a\xE2\x82\xAC"},
        {2, 5, "a\xC3\xA9"},
        {0, 3, ""},
        {3, 1, abc},
        {-1, 1, abc},
        {1, 0, abc},
        {1, -1, abc},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + "," + std::to_string(c.count));
        KyrUnicodeString s = U(abc);
        const KyrUnicodeString shared = s;
        s.Remove(c.start, c.count);
        EXPECT_EQ(Bytes(s), c.expected);
        EXPECT_EQ(s.GetLengthInChar(), U(c.expected).GetLengthInChar());
        EXPECT_EQ(Bytes(shared), abc); // a copy never sees the change
    }
}

// Lower case keeps the number of characters but not the number of bytes: U+0130 takes two bytes
// and becomes the one-byte "i". The Latin-1 row includes U+00D7, a multiplication sign between the
// capitals, and U+00DF, already lower case, and neither may change.
TEST(KyrUnicodeStringEdit, ToLowerByScript)
{
    struct Case
    {
        const char* name;
        std::string in, out;
    } const cases[] = {
        {"ascii", "ABC xyz [@]", "abc xyz [@]"},
        {"latin-1", "\xC3\x80\xC3\x89\xC3\x96\xC3\x97\xC3\x9E\xC3\x9F",
         "\xC3\xA0\xC3\xA9\xC3\xB6\xC3\x97\xC3\xBE\xC3\x9F"},
        {"latin extended-a", "\xC4\x80\xC5\x81\xC5\xB8\xC5\xBD", "\xC4\x81\xC5\x82\xC3\xBF\xC5\xBE"},
        {"dotted capital I shrinks", "\xC4\xB0X", "ix"},
        {"greek", "\xCE\x91\xCE\xA3\xCE\xA9\xCE\x86\xCE\x8F\xCE\xAA",
         "\xCE\xB1\xCF\x83\xCF\x89\xCE\xAC\xCF\x8E\xCF\x8A"},
        {"cyrillic", "\xD0\x90\xD0\xAF\xD0\x81\xD0\x82\xD1\xA2", "\xD0\xB0\xD1\x8F\xD1\x91\xD1\x92\xD1\xA3"},
        {"others kept", "\xF0\x9F\x98\x80Q\xE2\x82\xAC", "\xF0\x9F\x98\x80q\xE2\x82\xAC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KyrUnicodeString s = U(c.in);
        const int chars = s.GetLengthInChar();
        s.ToLower();
        EXPECT_EQ(Bytes(s), c.out);
        EXPECT_EQ(s.GetLengthInChar(), chars);
    }
    KyrUnicodeString lower("already lower");
    const char* before = lower.CastToCharPtr();
    lower.ToLower();
    EXPECT_EQ(lower.CastToCharPtr(), before); // nothing to change: same buffer
}

TEST(KyrUnicodeStringEdit, AppendAndConcatenate)
{
    KyrUnicodeString s("a");
    const KyrUnicodeString keep = s;
    // Raw bytes given to Append follow the replacing rules too, so the single byte FF adds one
    // U+FFFD. The result is the string itself, which allows the chain.
    s.Append(U("\xC3\xA9")).Append("\xFF");
    EXPECT_EQ(Bytes(s), "a\xC3\xA9" + FFFD);
    EXPECT_EQ(s.GetLengthInChar(), 3);
    EXPECT_EQ(Bytes(keep), "a");
    // Source and target are the same string, so growing it must not lose the old text before that
    // has been copied. Three characters become six.
    s += s;
    EXPECT_EQ(s.GetLengthInChar(), 6);
    EXPECT_EQ(Bytes(s), Bytes(keep + U("\xC3\xA9" + FFFD + "a\xC3\xA9" + FFFD)));

    const KyrUnicodeString empty;
    EXPECT_EQ((empty + keep).CastToCharPtr(), keep.CastToCharPtr()); // shares, no new buffer
    EXPECT_EQ((keep + empty).CastToCharPtr(), keep.CastToCharPtr());
}

TEST(KyrUnicodeStringLayout, SurvivesRawMoves)
{
    // Stops the build if the handle is no longer eight bytes.
    static_assert(sizeof(KyrUnicodeString) == 8);
    // A handle moved by raw bytes, as the collection engines do, stays usable;
    // the source bytes are then dead and never destroyed.
    alignas(KyrUnicodeString) unsigned char a[sizeof(KyrUnicodeString)];
    alignas(KyrUnicodeString) unsigned char b[sizeof(KyrUnicodeString)];
    // Built in plain storage, so no destructor runs by itself and the test decides which bytes are
    // the live handle.
    new (a) KyrUnicodeString(U(kMixed));
    std::memcpy(static_cast<void*>(b), static_cast<const void*>(a), sizeof b);
    // Spoils the old place, so that a handle which kept a pointer into its own storage would fail
    // in the checks that follow.
    std::memset(a, 0xA5, sizeof a);
    auto* moved = std::launder(reinterpret_cast<KyrUnicodeString*>(b));
    EXPECT_EQ(Bytes(*moved), kMixed);
    {
        // Copies and releases through the moved handle, which must leave the text alive for it.
        // The block ends the copy before the handle is destroyed.
        const KyrUnicodeString copy = *moved;
        EXPECT_EQ(copy.GetLengthInChar(), 5);
    }
    // One string was built, so one destructor runs, on the place where its bytes are now. Running
    // it on the old place would work on the fill pattern.
    moved->~KyrUnicodeString();

    // Overlapping shift inside an array of handles.
    alignas(KyrUnicodeString) unsigned char arr[4 * sizeof(KyrUnicodeString)];
    auto* items = reinterpret_cast<KyrUnicodeString*>(arr);
    const char* texts[] = {"zero", "one", "two"};
    for (int i = 0; i < 3; ++i)
        new (&items[i]) KyrUnicodeString(texts[i]);
    // The ranges overlap in two slots, so memcpy would be undefined here. Afterwards slots 0 and 1
    // hold the same bytes, but just one reference to "zero" exists, and it now belongs to slot 1.
    std::memmove(static_cast<void*>(&items[1]), static_cast<const void*>(&items[0]),
                 3 * sizeof(KyrUnicodeString));
    // Builds over the stale bytes without destroying them first; a destructor here would release
    // the text that slot 1 still uses.
    new (&items[0]) KyrUnicodeString("new");
    const char* expected[] = {"new", "zero", "one", "two"};
    for (int i = 0; i < 4; ++i)
        EXPECT_STREQ(std::launder(&items[i])->CastToCharPtr(), expected[i]);
    for (int i = 0; i < 4; ++i)
        std::launder(&items[i])->~KyrUnicodeString();
}

TEST(KyrUnicodeStringThreads, CopiesOfOneStringOnManyThreads)
{
    // The count is the only shared write; the sanitizer builds catch a race
    // or a double free here.
    const KyrUnicodeString shared = U(kMixed);
    // Taken before the threads start, so each thread compares with a value that the others had no
    // part in.
    const unsigned original = shared.ComputeHashKey();
    std::vector<std::thread> threads;
    // One counter per thread, so no lock is needed. The vector must not change size while the
    // threads run.
    std::vector<int> failures(8, 0);
    // The thread number is captured by value because the loop goes on changing it. The string and
    // the counters are captured by reference and must outlive the threads, which the joins below
    // ensure.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&shared, &failures, original, t] {
            std::vector<KyrUnicodeString> held(16);
            for (int i = 0; i < 20000; ++i) {
                KyrUnicodeString copy = shared;
                // After 16 rounds each assignment also releases an older copy, so copies are made
                // and released at the same time on all threads.
                held[static_cast<size_t>(i) % held.size()] = copy;
                KyrUnicodeString moved(std::move(copy));
                if (moved.GetLengthInChar() != 5 || moved.ComputeHashKey() != original)
                    ++failures[static_cast<size_t>(t)];
                if (i % 1000 == 0 && moved.SubString(1, 2).GetLengthInChar() != 2)
                    ++failures[static_cast<size_t>(t)];
            }
        });
    // The counters may be read only after the joins, which also order the threads' writes before
    // the checks.
    for (auto& th : threads)
        th.join();
    for (int f : failures)
        EXPECT_EQ(f, 0);
    EXPECT_EQ(Bytes(shared), kMixed);
}

// Calls the codec directly with lengths that cut a character.
TEST(KyrUnicodeCodec, DecodersNeverReadPastTheLength)
{
    // A lead byte at the very end: the decoder must stop at the given length.
    const char lead[] = {'\xF0', '\x9F', '\x98', '\x80'};
    for (size_t n = 1; n < 4; ++n) {
        // The missing bytes do lie behind the given length, so reading too far would find a valid
        // emoji and fail the test. The reported length covers the whole cut tail, which is why a
        // cut sequence becomes one U+FFFD and not one per byte.
        const KyrUnicodeCodec::Decoded d = KyrUnicodeCodec::DecodeUTF8(lead, n);
        EXPECT_FALSE(d.valid);
        EXPECT_EQ(d.length, n);
    }
    const char16_t high[] = {0xD83D, 0xDE00};
    // The matching low surrogate is next in memory, but a length of 1 must hide it.
    EXPECT_FALSE(KyrUnicodeCodec::DecodeUTF16(high, 1).valid);
    EXPECT_EQ(KyrUnicodeCodec::DecodeUTF16(high, 2).codePoint, U'\U0001F600');
    // Code points that are not scalar values are written as U+FFFD.
    char out[4];
    // The buffer gets no NUL that the test could rely on, so the returned byte count gives the
    // length. D800 is a surrogate and 110000 is the first value above the Unicode range.
    EXPECT_EQ(std::string(out, KyrUnicodeCodec::EncodeUTF8(0xD800, out)), FFFD);
    EXPECT_EQ(std::string(out, KyrUnicodeCodec::EncodeUTF8(0x110000, out)), FFFD);
}

} // namespace
