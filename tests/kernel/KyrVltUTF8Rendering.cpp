// UTF-8 rendering of platform strings: borrowed, inline and heap texts, and
// detaching a borrowed one.
#include "KyrVltUTF8Rendering.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(UTF8Rendering, PrintableAsciiIsBorrowed)
{
    const KyrUnicodeString text("plain text");
    const KyrVltUTF8Rendering r(text);
    EXPECT_TRUE(r.IsBorrowed());
    EXPECT_EQ(r.asChar(), text.ConvertToChar());
    EXPECT_EQ(r.length(), 10);
}

TEST(UTF8Rendering, OtherTextIsConvertedInlineOrOnTheHeap)
{
    struct Case
    {
        std::string text;
        bool borrowed;
        bool inlined;
    };
    const Case cases[] = {
        {"", false, true},
        {"what?", false, true}, // a question mark may stand for a lost character
        {"tab\there", false, true},
        {"caf\xC3\xA9", false, true},
        {std::string(255, 'x') + "\xC3\xA9", false, false}, // 258 bytes with the NUL: heap
        {std::string(253, 'x') + "\xC3\xA9", false, true},  // 256 bytes with the NUL: inline
        {std::string(1000, 'y'), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.size());
        const KyrUnicodeString text(c.text.data(), static_cast<int>(c.text.size()));
        const KyrVltUTF8Rendering r(text);
        EXPECT_EQ(r.IsBorrowed(), c.borrowed);
        const char* self = reinterpret_cast<const char*>(&r);
        EXPECT_EQ(r.asChar() >= self && r.asChar() < self + sizeof(r), c.inlined);
        EXPECT_EQ(std::string(r.asChar(), static_cast<size_t>(r.length())), c.text);
        EXPECT_EQ(r.asChar()[r.length()], '\0');
    }
    // A U+0000 is one byte of the rendering.
    const KyrUnicodeString withNul("a\0b", 3);
    const KyrVltUTF8Rendering r(withNul);
    EXPECT_EQ(r.length(), 3);
    EXPECT_EQ(std::string(r.asChar(), 3), std::string("a\0b", 3));
}

TEST(UTF8Rendering, DetachOutlivesThePlatformString)
{
    auto* text = new KyrUnicodeString("borrowed for now");
    KyrVltUTF8Rendering r(*text);
    ASSERT_TRUE(r.IsBorrowed());
    r.detach();
    EXPECT_FALSE(r.IsBorrowed());
    delete text;
    EXPECT_STREQ(r.asChar(), "borrowed for now");
    EXPECT_EQ(r.length(), 16);
    // Owned text stays where it is.
    KyrVltUTF8Rendering inlineText{KyrUnicodeString("caf\xC3\xA9")};
    const char* before = inlineText.asChar();
    inlineText.detach();
    EXPECT_EQ(inlineText.asChar(), before);
}

} // namespace
