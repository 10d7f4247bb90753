// The platform's 8-bit string and its conversions.
#include "KyrString.h"
#include "KyrTestSupport.h"
#include "KyrUnicodeString.h"

#include <cstring>
#include <gtest/gtest.h>

namespace {

TEST(KyrString, CompareIsUnsignedByteOrder)
{
    EXPECT_EQ(KyrString("abc").Compare("abc"), 0);
    EXPECT_LT(KyrString("ab").Compare("abc"), 0);
    EXPECT_GT(KyrString("abc").Compare("ab"), 0);
    // As a signed char, 0xE9 would be negative and sort before 'a' (0x61).
    EXPECT_LT(KyrString("a").Compare("\xE9"), 0);
    EXPECT_LT(KyrString().Compare("a"), 0);
    // Null and empty text compare as equal.
    EXPECT_EQ(KyrString("").Compare(KyrString()), 0);
    EXPECT_EQ(KyrString("abc").ComputeHashKey(), KyrString("abc").ComputeHashKey());
}

TEST(KyrString, NullTextLengthAndEmbeddedNul)
{
    EXPECT_TRUE(KyrString(nullptr).IsNull());
    EXPECT_STREQ(KyrString(nullptr).CastToCharPtr(), "");
    // The explicit length keeps the NUL and what follows, so the string differs from "a".
    KyrString withNul("a\0b", 3);
    EXPECT_EQ(withNul.GetLengthInByte(), 3);
    EXPECT_NE(withNul, KyrString("a"));
    KyrString s("ab");
    // The source is the string's own text, which must survive when the string grows.
    EXPECT_EQ(s.Append(s), 0);
    EXPECT_STREQ(s.CastToCharPtr(), "abab");
}

TEST(KyrString, TqlCopyBothWays)
{
    KyrUnicodeString u;
    EXPECT_EQ(Tql::Copy(KyrString("caf\xC3\xA9"), u), S_OK);
    // Five bytes become four characters, since the last one takes two bytes in UTF-8.
    EXPECT_EQ(u.GetLengthInChar(), 4);
    KyrString back;
    EXPECT_EQ(Tql::Copy(u, back), S_OK);
    EXPECT_STREQ(back.CastToCharPtr(), "caf\xC3\xA9");
    // u still holds text here, so copying a null string has to clear it.
    EXPECT_EQ(Tql::Copy(KyrString(), u), S_OK);
    EXPECT_TRUE(u.IsNull());
    EXPECT_EQ(Tql::GetMainRepEncoding(u), 1);
}

} // namespace
