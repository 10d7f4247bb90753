// Compact integers and repeated strings.
#include "KyrBmxStream.h"

#include "KyrStreamBytes.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using kyrtest::BindTo;
using kyrtest::Bytes;
using kyrtest::Written;

// Every case writes a number, compares the exact bytes and reads it back. One byte holds base + v
// + 1 while v + 1 stays below small: 48 gives 49. Two bytes hold base + small + v / 256, then v %
// 256, while v / 256 is below large: 300 gives 50 + 1 = 51, then 44. Other values, negative ones
// included, are the base byte followed by four bytes, lowest first.
TEST(BmxStream, IntegerForms)
{
    struct Case
    {
        int v, base, small, large;
        Bytes bytes;
    };
    const std::vector<Case> cases = {
        {0, 0, 50, 2, {1}},
        {48, 0, 50, 2, {49}},
        {300, 0, 50, 2, {51, 44}},
        {511, 0, 50, 2, {51, 255}},
        {512, 0, 50, 2, {0, 0, 2, 0, 0}},
        {-1, 10, 50, 2, {10, 255, 255, 255, 255}},
        {202, 50, 204, 0, {253}},
        {203, 50, 204, 0, {50, 203, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.v);
        KyrWVltBinaryStream s;
        s.BindToMemoryStream(nullptr, -1);
        KyrBmxStream::WriteInt(s, c.v, c.base, c.small, c.large);
        EXPECT_EQ(Written(s), c.bytes);
        s.AbsoluteSeek(0);
        int v = 99;
        EXPECT_EQ(KyrBmxStream::ReadInt(s, v, c.base, c.small, c.large), S_OK);
        EXPECT_EQ(v, c.v);
    }
    KyrWVltBinaryStream s;
    s.BindToMemoryStream(nullptr, -1);
    // With these parameters 60 starts no form: 1 to 49 are whole values, 50 and 51 lead a pair,
    // and 0 leads the wide form. The failed read also sets v to 0 in place of the 5.
    s.WriteByte(static_cast<unsigned char>(60)).AbsoluteSeek(0);
    int v = 5;
    EXPECT_EQ(KyrBmxStream::ReadInt(s, v, 0, 50, 2), E_FAIL);
    EXPECT_EQ(v, 0);
}

TEST(BmxStream, RepeatedStringsBecomeReferences)
{
    KyrWVltBinaryStream s;
    s.BindToMemoryStream(nullptr, -1);
    KyrBmxStream writer;
    EXPECT_EQ(writer.WriteString(s, KyrUnicodeString("ab")), 1);
    EXPECT_EQ(writer.WriteString(s, KyrUnicodeString("ab")), 1);
    EXPECT_EQ(writer.WriteString(s, KyrUnicodeString()), 1);
    EXPECT_EQ(writer.WriteString(s, KyrUnicodeString("c")), 2);
    // 3 is the length 2 plus one, and 52 is 50 + 1 + 1, a reference to string number 1. The null
    // string is a plain length 0 and takes no number, so "c" becomes number 2.
    EXPECT_EQ(Written(s), (Bytes{3, 'a', 'b', 52, 1, 2, 'c'}));

    s.AbsoluteSeek(0);
    KyrBmxStream reader;
    KyrUnicodeString a, b, empty("x"), c;
    EXPECT_EQ(reader.ReadString(s, a), S_OK);
    EXPECT_EQ(reader.ReadString(s, b), S_OK);
    EXPECT_EQ(reader.ReadString(s, empty), S_OK);
    EXPECT_EQ(reader.ReadString(s, c), S_OK);
    EXPECT_EQ(a, KyrUnicodeString("ab"));
    EXPECT_EQ(b, KyrUnicodeString("ab"));
    EXPECT_TRUE(empty.IsNull());
    EXPECT_EQ(c, KyrUnicodeString("c"));
}

TEST(BmxStream, LongTextsAndManyReferences)
{
    KyrWVltBinaryStream s;
    s.BindToMemoryStream(nullptr, -1);
    s.SetCompatibilityMode(vlt_compat_compact);
    KyrBmxStream writer;
    std::vector<KyrUnicodeString> texts;
    // The trailing number keeps the 300 texts distinct. Lengths reach 73, past the 48 that fit one
    // byte, and in the second pass references above 202 need the five-byte form.
    for (int i = 0; i < 300; ++i)
        texts.push_back(KyrUnicodeString((std::string(i % 70 + 1, 'a') + std::to_string(i)).c_str()));
    for (const auto& t : texts)
        writer.WriteString(s, t);
    for (const auto& t : texts)
        writer.WriteString(s, t);
    s.AbsoluteSeek(0);
    KyrBmxStream reader;
    for (int round = 0; round < 2; ++round) {
        for (const auto& t : texts) {
            KyrUnicodeString read;
            ASSERT_EQ(reader.ReadString(s, read), S_OK);
            EXPECT_EQ(read, t);
        }
    }
}

TEST(BmxStream, BadInputGivesFailure)
{
    struct Case
    {
        const char* name;
        Bytes bytes;
    };
    // 52 asks for reference 1, which a fresh reader has not met yet. 0x31 announces 48 bytes and 5
    // announces 4, more than follow.
    const std::vector<Case> cases = {
        {"unknown reference", {52}},
        {"reference 0", {51}},
        {"254", {254}},
        {"255", {255}},
        {"length byte above 49", {0x31}},
        {"wide length past the end", {0, 0xFF, 0xFF, 0xFF, 0x7F, 'a'}},
        {"cut text", {5, 'a'}},
        {"empty stream", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KyrWVltBinaryStream s;
        BindTo(s, c.bytes);
        KyrBmxStream reader;
        KyrUnicodeString text;
        EXPECT_TRUE(FAILED(reader.ReadString(s, text)));
    }
}

} // namespace
