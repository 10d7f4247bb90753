// Utilities on platform strings: splitting with every flag, joining,
// concatenation and printf-style formatting.
#include "KyrVltStringUtils.h"
#include "KyrTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Copies each piece by its byte length instead of up to a terminator, so a U+0000 inside a piece
// survives and can be compared.
std::vector<std::string> Pieces(const KyrVltArray<KyrUnicodeString>& pieces)
{
    std::vector<std::string> out;
    for (const KyrUnicodeString& p : pieces)
        out.emplace_back(p.CastToCharPtr(), static_cast<size_t>(p.GetLengthInByte()));
    return out;
}

using List = std::vector<std::string>;

// ---- split -------------------------------------------------------------------------------

TEST(Split, FlagsTable)
{
    struct Case
    {
        const char* text;
        const char* separators;
        unsigned int flags;
        List pieces;
    };
    // Short names keep the table readable; the flags are bits and are combined with OR.
    const unsigned int EX = VLT_SU_EXCLUDE_EMPTY, KEEP = VLT_SU_KEEP_SEPARATORS,
                       STR = VLT_SU_SEPARATOR_STRING, TRIM = VLT_SU_TRIM;
    // With no flags, n separators give n + 1 pieces: "a,,b" has two commas and gives "a", "" and
    // "b". Empty text therefore gives one empty piece, and none at all once empty pieces are
    // excluded. Trimming comes before the empty check, so a piece of blanks counts as empty.
    const Case cases[] = {
        {"a,,b", ",", 0, {"a", "", "b"}},
        {"a,,b", ",", EX, {"a", "b"}},
        {"a,,b", ",", KEEP, {"a", ",", "", ",", "b"}},
        {"a,,b", ",", KEEP | EX, {"a", ",", ",", "b"}},
        {"", ",", 0, {""}},
        {"", ",", EX, {}},
        {"a,", ",", 0, {"a", ""}},
        {",a", ",", 0, {"", "a"}},
        {"abc", ",", 0, {"abc"}},
        {" a ; b ", ";", TRIM, {"a", "b"}},
        {" a ;  ; b ", ";", TRIM | EX, {"a", "b"}},
        {" a ;\t; b ", ";", TRIM, {"a", "", "b"}},
        // Separator pieces are neither trimmed nor left out.
        {" ; b ; ", " ; ", STR | KEEP | TRIM | EX, {" ; ", "b", " ; "}},
        {"a ;\tb", ";", KEEP | TRIM, {"a", ";", "b"}},
        {"a; b;c", "; ", 0, {"a", "", "b", "c"}},
        {"a; b;c", "; ", STR, {"a", "b;c"}},
        {"x::y::::z", "::", STR, {"x", "y", "", "z"}},
        {"x::y::::z", "::", STR | EX | KEEP, {"x", "::", "y", "::", "::", "z"}},
        {"x:::y", "::", STR, {"x", ":y"}},
        {"x::", "::", STR, {"x", ""}},
        {"ab", "abc", STR, {"ab"}},
        {"\t\t\t", "\t", KEEP, {"", "\t", "", "\t", "", "\t", ""}},
        // A character of several bytes in the set is one separator.
        {"a\xC3\xA9"
         "b\xC3\xA8"
         "c",
         "\xC3\xA9",
         0,
         {"a", "b\xC3\xA8"
               "c"}},
        {"a\xC3\xA9"
         "b\xC3\xA8"
         "c",
         "\xC3\xA8\xC3\xA9",
         KEEP,
         {"a", "\xC3\xA9", "b", "\xC3\xA8", "c"}},
        {"\xE2\x82\xAC"
         "1\xF0\x9F\x98\x80"
         "2",
         "\xF0\x9F\x98\x80",
         0,
         {"\xE2\x82\xAC"
          "1",
          "2"}},
        // Bytes of a set or a separator string that are not UTF-8 never
        // cut a character.
        {"a\xC3\xA9"
         "b",
         "\xA9",
         0,
         {"a\xC3\xA9"
          "b"}},
        {"a\xC3\xA9"
         "b",
         "\xC3",
         STR,
         {"a\xC3\xA9"
          "b"}},
    };
    for (const Case& c : cases) {
        // Names the failing row, with its flags printed as one decimal number.
        SCOPED_TRACE(std::string(c.text) + " | " + c.separators + " | " + std::to_string(c.flags));
        EXPECT_EQ(Pieces(KyrVltSplit(KyrUnicodeString(c.text), c.separators, c.flags)), c.pieces);
    }
}

TEST(Split, LongPiecesAndEmbeddedNuls)
{
    // Pieces of 5000 bytes show that length does not change how a piece is cut or copied.
    const std::string big(5000, 'x');
    const std::string text = big + "," + big + "," + "tail";
    EXPECT_EQ(Pieces(KyrVltSplit(KyrUnicodeString(text.c_str()), ",", 0)), (List{big, big, "tail"}));
    // A U+0000 in the text is never a separator.
    const KyrUnicodeString withNul("a\0b,c", 5);
    // The text is a, U+0000, b, comma, c. The expected first piece needs its length of 3 spelled
    // out, because a std::string made from the bare literal would stop at the NUL.
    EXPECT_EQ(Pieces(KyrVltSplit(withNul, ",", 0)), (List{std::string("a\0b", 3), "c"}));
}

TEST(Split, BrokenPreconditionsAreFatal)
{
    const KyrUnicodeString text("a,b");
    // Empty and null separators break the same precondition, even when the text itself is fine.
    KYR_EXPECT_FATAL(KyrVltSplit(text, "", 0), "AssertionFailed:nSeps");
    KYR_EXPECT_FATAL(KyrVltSplit(text, nullptr, 0), "AssertionFailed:nSeps");
    // 16 lies outside the accepted flag bits. The backslashes escape parentheses for the pattern
    // match.
    KYR_EXPECT_FATAL(KyrVltSplit(text, ",", 16), "AssertionFailed:\\(iFlags&allFlags\\) == iFlags");
    // While these handlers are in place a fatal error is recorded and the call returns, so the
    // fallback result can be checked: an empty array, not the unsplit text.
    kyrtest::RecordingHandlers handlers;
    EXPECT_EQ(KyrVltSplit(text, ",", 0x100).Size(), 0);
    EXPECT_EQ(KyrVltSplit(text, "", 0).Size(), 0);
    EXPECT_EQ(handlers.fatal().size(), 2u);
}

// ---- join and concatenation --------------------------------------------------------------

TEST(Join, SeparatorsGoBetweenAppendedItemsOnly)
{
    // The empty item sits in the middle so that dropping it must also drop one separator.
    const KyrUnicodeString items[] = {KyrUnicodeString("a"), KyrUnicodeString(""), KyrUnicodeString("b")};
    const KyrUnicodeString sep(", ");
    EXPECT_EQ(KyrVltJoin(sep, items, 3, VLT_SU_EXCLUDE_EMPTY), KyrUnicodeString("a, b"));
    EXPECT_EQ(KyrVltJoin(sep, items, 3, 0), KyrUnicodeString("a, , b"));
    EXPECT_TRUE(KyrVltJoin(sep, items, 0, 0).IsNull());
    EXPECT_EQ(KyrVltJoin(sep, items, 1, 0), KyrUnicodeString("a"));
    // Starting at the empty item still gives a leading separator: what counts is that an item was
    // appended, not that the output has grown.
    EXPECT_EQ(KyrVltJoin(sep, items + 1, 2, 0), KyrUnicodeString(", b"));
    // Here the empty item is skipped, so "b" is the first one appended and gets no separator
    // before it.
    EXPECT_EQ(KyrVltJoin(sep, items + 1, 2, VLT_SU_EXCLUDE_EMPTY), KyrUnicodeString("b"));
    EXPECT_EQ(KyrVltJoin(KyrUnicodeString(), items, 3, 0), KyrUnicodeString("ab"));
    const KyrUnicodeString wide[] = {KyrUnicodeString("\xC3\xA9"), KyrUnicodeString("\xF0\x9F\x98\x80")};
    EXPECT_EQ(KyrVltJoin(KyrUnicodeString("\xE2\x80\x94"), wide, 2, 0),
              KyrUnicodeString("\xC3\xA9\xE2\x80\x94\xF0\x9F\x98\x80"));
    // Join accepts just the exclude-empty flag; the bit 2 is refused.
    KYR_EXPECT_FATAL(KyrVltJoin(sep, items, 3, 2),
                     "AssertionFailed:\\(iFlags & VLT_SU_EXCLUDE_EMPTY\\) == iFlags");
}

TEST(Concatenate, AppendsInOrder)
{
    const KyrUnicodeString items[] = {KyrUnicodeString("one"), KyrUnicodeString(""), KyrUnicodeString(" two"),
                                      KyrUnicodeString(" \xC3\xA9")};
    EXPECT_EQ(KyrVltConcatenate(items, 4), KyrUnicodeString("one two \xC3\xA9"));
    EXPECT_EQ(KyrVltConcatenate(items, 2), KyrUnicodeString("one"));
    EXPECT_TRUE(KyrVltConcatenate(items, 0).IsNull());
    // A null array gives the null string even with a count of 3, so the items are not read.
    EXPECT_TRUE(KyrVltConcatenate(nullptr, 3).IsNull());
    std::vector<KyrUnicodeString> many(300, KyrUnicodeString("ab"));
    // 300 items of 2 bytes each make 600 bytes.
    EXPECT_EQ(KyrVltConcatenate(many.data(), many.size()).GetLengthInByte(), 600);
}

// ---- formatting --------------------------------------------------------------------------

TEST(SPrintf, FormatsAtEveryLength)
{
    EXPECT_EQ(KyrVltSPrintf("%d-%s", 42, "x"), KyrUnicodeString("42-x"));
    EXPECT_TRUE(KyrVltSPrintf("%s", "").IsNull());
    EXPECT_EQ(KyrVltSPrintf("%s", "caf\xC3\xA9"), KyrUnicodeString("caf\xC3\xA9"));
    // Lengths just below, at and just above 256, then one far beyond it.
    for (const int n : {1, 255, 256, 257, 100000}) {
        // The width comes from n and the padding is zeros, so the output is n bytes long and ends
        // in the 7; for n = 3 it would be "007".
        const KyrUnicodeString s = KyrVltSPrintf("%0*d", n, 7);
        EXPECT_EQ(s.GetLengthInByte(), n);
        // Checking the last byte catches text that has the right length but lost its end.
        EXPECT_EQ(s.CastToCharPtr()[n - 1], '7');
    }
    EXPECT_TRUE(KyrVltSPrintf(nullptr).IsNull());
}

TEST(SPrintf, AnEncodingErrorGivesTheEmptyString)
{
    // In the C locale a wide character above 0x7F has no 8-bit form.
    const wchar_t wide[] = {L'a', static_cast<wchar_t>(0x20AC), 0};
    // The text before the failed conversion is dropped as well: the result is null, not "xa".
    EXPECT_TRUE(KyrVltSPrintf("x%lsy", wide).IsNull());
}

TEST(SPrintf, TextOver64MiBIsFatal)
{
    // The width is 67108865, one more than the 67108864 the assertion still lets through.
    KYR_EXPECT_FATAL(KyrVltSPrintf("%*d", 64 * 1024 * 1024 + 1, 1),
                     "AssertionFailed:requiredLen <= 64 \\* 1024 \\* 1024");
}

} // namespace
