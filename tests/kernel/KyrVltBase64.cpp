// Base64 text of bytes.
#include "KyrVltBase64.h"

#include "KyrTestSupport.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Encodes the bytes through both functions, one that allocates the text and one that writes into a
// given buffer, and checks that they agree.
std::string Encode(const std::string& bytes)
{
    char* text = KyrVlt::BytesToBase64(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    EXPECT_NE(text, nullptr);
    std::string result = text ? text : "";
    std::free(text);
    // Room for the text, its NUL and one guard byte. For 4 bytes that is 4 * 2 + 2 = 10: the text
    // in 0 to 7, the NUL at 8 and the guard 'x' at 9.
    std::vector<char> here(4 * ((bytes.size() + 2) / 3) + 2, 'x');
    EXPECT_EQ(KyrVlt::BytesToBase64Here(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                                        here.data()),
              static_cast<int>(result.size()));
    EXPECT_EQ(std::string(here.data()), result);
    EXPECT_EQ(here.back(), 'x'); // nothing beyond the NUL
    return result;
}

// A decoder written for the test: alphabet index by search.
std::string Decode(const std::string& text)
{
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i + 4 <= text.size(); i += 4) {
        unsigned v = 0;
        int pad = 0;
        for (int j = 0; j < 4; ++j) {
            const char c = text[i + j];
            if (c == '=') {
                ++pad;
                v <<= 6;
            } else {
                // Each character adds 6 bits, so four of them make a 24-bit group. A '=' shifts in
                // zeros to keep the group aligned.
                v = v << 6 | static_cast<unsigned>(alphabet.find(c));
            }
        }
        // Each '=' drops one byte. "Zg==" gives 25 << 18 | 32 << 12 = 0x660000 with pad 2, so only
        // the top byte 0x66, 'f', is taken.
        for (int j = 0; j < 3 - pad; ++j)
            out.push_back(static_cast<char>(v >> (16 - 8 * j)));
    }
    return out;
}

} // namespace

TEST(Base64, PaddingAndKnownTexts)
{
    EXPECT_EQ(Encode(""), "");
    EXPECT_EQ(Encode("f"), "Zg==");
    EXPECT_EQ(Encode("fo"), "Zm8=");
    EXPECT_EQ(Encode("foo"), "Zm9v");
    EXPECT_EQ(Encode("foob"), "Zm9vYg==");
    EXPECT_EQ(Encode("fooba"), "Zm9vYmE=");
    EXPECT_EQ(Encode("foobar"), "Zm9vYmFy");
    // These bits split into 62, 63, 62, 63, the last two letters of the alphabet. The length is
    // passed explicitly because in the next case a NUL would otherwise end the string.
    EXPECT_EQ(Encode(std::string("\xFB\xFF\xBF", 3)), "+/+/");
    EXPECT_EQ(Encode(std::string("\0\0\0", 3)), "AAAA");
}

TEST(Base64, RandomRoundTrips)
{
    // The fixed seed makes a failure repeatable. Lengths 0 to 199 cover the three possible
    // remainders of a division by 3.
    std::mt19937 random(11);
    for (int n = 0; n < 200; ++n) {
        std::string bytes(n, '\0');
        for (char& b : bytes)
            b = static_cast<char>(random());
        const std::string text = Encode(bytes);
        EXPECT_EQ(text.size(), 4 * ((bytes.size() + 2) / 3));
        EXPECT_EQ(Decode(text), bytes);
    }
}

TEST(Base64, BadArguments)
{
    char out[8] = "x";
    EXPECT_EQ(KyrVlt::BytesToBase64(nullptr, 3), nullptr);
    EXPECT_EQ(KyrVlt::BytesToBase64Here(nullptr, 3, out), -1);
    EXPECT_EQ(KyrVlt::BytesToBase64Here(reinterpret_cast<const unsigned char*>("abc"), 3, nullptr), -1);
    EXPECT_EQ(out[0], 'x');

    // A text longer than an int is refused before anything is written.
    kyrtest::RecordingHandlers handlers;
    // The text would need 4 * ((2147483647 + 2) / 3) = 2863311532 characters, more than an int can
    // return. Only three bytes are really there, so the refusal must also come before reading.
    EXPECT_EQ(KyrVlt::BytesToBase64Here(reinterpret_cast<const unsigned char*>("abc"), size_t(INT_MAX), out),
              -1);
    EXPECT_EQ(out[0], 'x');
    ASSERT_EQ(handlers.fatal().size(), 1u);
    EXPECT_EQ(handlers.fatal()[0].message, "AssertionFailed: Cannot cast integer '2863311532'");
    // An allocation that cannot be made is reported.
    EXPECT_EQ(KyrVlt::BytesToBase64(reinterpret_cast<const unsigned char*>("abc"), SIZE_MAX), nullptr);
    ASSERT_EQ(handlers.fatal().size(), 2u);
    EXPECT_NE(handlers.fatal()[1].message.find("allocation of"), std::string::npos);
}
