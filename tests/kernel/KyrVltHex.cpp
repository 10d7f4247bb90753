// Hexadecimal text of bytes and identifiers, and the identifier helpers.
#include "KyrVltHex.h"

#include "KyrTestSupport.h"
#include "KyrVltLogHook.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// The first byte needs a leading zero digit and the second gives letter digits, so a dropped zero
// or a wrong letter case shows in the text.
const unsigned char kBytes[] = {0x01, 0xAB};

// The log step is a plain function pointer and can carry no state, so what it records has to live
// in a global. Entries stay until the next LogRecorder is constructed.
std::vector<std::string> g_logs;
void RecordLog(char severity, const char* id, const char* text)
{
    // Joins the three arguments with bars, so one string comparison checks severity, id and text
    // together.
    g_logs.push_back(std::string(1, severity) + "|" + id + "|" + text);
}

// Installs the recording log step while alive.
struct LogRecorder
{
    // The hook is swapped in first and the old one kept, then entries left by an earlier test are
    // dropped. The destructor puts the old hook back, so a recorder must not outlive the test that
    // made it.
    LogRecorder() : previous(KyrVltSetLogFunction(&RecordLog)) { g_logs.clear(); }
    ~LogRecorder() { KyrVltSetLogFunction(previous); }
    KyrVltLogFunction previous;
};

KyrUuid Sample()
{
    unsigned char b[16];
    // The high digit counts up while the low digit counts down: i = 1 gives 16 + 14 = 0x1E and i =
    // 15 gives 240 + 0 = 0xF0. No value exceeds 255 and all sixteen bytes differ, so a swapped or
    // missing byte shows.
    for (int i = 0; i < 16; ++i)
        b[i] = static_cast<unsigned char>(0x10 * i + 15 - i);
    KyrUuid u;
    u.set(b);
    return u;
}
// Must stay in step with the formula in Sample(), two upper-case digits per byte.
constexpr char kSampleHex[] = "0F1E2D3C4B5A69788796A5B4C3D2E1F0";

} // namespace

TEST(BytesToHex, BufferFormCaseAndLengths)
{
    char out[8];
    std::memset(out, 'x', sizeof out);
    // A capacity of 5 holds the four digits and the NUL; the result counts the digits only.
    EXPECT_EQ(KyrVlt::BytesToHex(kBytes, 2, out, 5, KyrVlt::vlt_hex_lower_case), 4);
    EXPECT_STREQ(out, "01ab");
    EXPECT_EQ(KyrVlt::BytesToHex(kBytes, 2, out, 5, 0), 4);
    EXPECT_STREQ(out, "01AB");
    EXPECT_EQ(KyrVlt::BytesToHex(kBytes, 2, out, 5, ~KyrVlt::vlt_hex_lower_case),
              4); // other bits mean nothing
    EXPECT_STREQ(out, "01AB");

    // Exactly 2n: the digits without a NUL.
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(KyrVlt::BytesToHex(kBytes, 2, out, 4, KyrVlt::vlt_hex_lower_case), 4);
    // Builds the string from a fixed five characters because there is no NUL to stop at. The
    // trailing x shows that nothing was written past the capacity.
    EXPECT_EQ(std::string(out, 5), "01abx");
    // Below 2n: nothing.
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(KyrVlt::BytesToHex(kBytes, 2, out, 3, 0), -1);
    EXPECT_EQ(out[0], 'x');
    // With no bytes, a capacity of 0 is enough and leaves the buffer alone, while a capacity of 1
    // receives just the NUL.
    EXPECT_EQ(KyrVlt::BytesToHex(kBytes, 0, out, 0, 0), 0);
    EXPECT_EQ(out[0], 'x');
    EXPECT_EQ(KyrVlt::BytesToHex(kBytes, 0, out, 1, 0), 0);
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(KyrVlt::BytesToHex(kBytes, -1, out, 8, 0), -1);
    EXPECT_EQ(KyrVlt::BytesToHex(nullptr, 2, out, 8, 0), -1);
    EXPECT_EQ(KyrVlt::BytesToHex(kBytes, 2, nullptr, 8, 0), -1);
}

TEST(BytesToHex, StringFormsAreUpperCase)
{
    // The lower-case flag is passed on purpose: this form ignores it.
    EXPECT_STREQ(KyrVlt::BytesToHex(kBytes, 2, KyrVlt::vlt_hex_lower_case).ConvertToChar(), "01AB");
    EXPECT_TRUE(KyrVlt::BytesToHex(kBytes, 0).IsNull());
    // Past the inline buffer of 255 digits.
    std::vector<unsigned char> many(1000);
    for (size_t i = 0; i < many.size(); ++i)
        many[i] = static_cast<unsigned char>(i * 7);
    // 127 bytes make 254 digits and still fit the inline buffer, 128 make 256 and do not. Reading
    // the text back checks every digit on both sides of that limit.
    for (size_t n : {127u, 128u, 1000u}) {
        const KyrUnicodeString text = KyrVlt::BytesToHex(many.data(), n);
        ASSERT_EQ(text.GetLengthInByte(), static_cast<int>(2 * n));
        std::vector<unsigned char> back(n);
        EXPECT_EQ(KyrVlt::HexToBytes(text.ConvertToChar(), 2 * n, back.data(), n), static_cast<int>(n));
        EXPECT_EQ(std::memcmp(back.data(), many.data(), n), 0);
    }
    KyrBinary binary;
    ASSERT_EQ(binary.CopyFromBuffer(kBytes, 2), 0);
    EXPECT_STREQ(KyrVlt::BinaryToHex(binary).ConvertToChar(), "01AB");
    EXPECT_TRUE(KyrVlt::BinaryToHex(KyrBinary()).IsNull());
}

TEST(BytesToHex, CountsBeyondIntAreReported)
{
    // While this object lives, a failed assertion is collected and the call returns, so both
    // results and messages can be checked.
    kyrtest::RecordingHandlers handlers;
    // kBytes holds only two bytes, so the huge count has to be refused before any input is read.
    EXPECT_TRUE(KyrVlt::BytesToHex(kBytes, size_t(INT_MAX)).IsNull());
    char out[4];
    EXPECT_EQ(KyrVlt::BytesToHex(kBytes, INT_MAX, out, INT_MAX, 0), -1);
    ASSERT_EQ(handlers.fatal().size(), 2u);
    EXPECT_EQ(handlers.fatal()[0].message, "AssertionFailed: Cannot cast integer '2147483647'");
    // The buffer form reports the number of digits, 2 * 2147483647 = 4294967294, where the string
    // form reported the byte count.
    EXPECT_EQ(handlers.fatal()[1].message, "AssertionFailed: Cannot cast integer '4294967294'");
}

TEST(HexToBytes, PairsOfEitherCase)
{
    unsigned char out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(KyrVlt::HexToBytes("01ab", 4, out, 2), 2);
    EXPECT_EQ(out[0], 0x01);
    EXPECT_EQ(out[1], 0xAB);
    // The case flag has no effect on reading, and the room beyond the two bytes keeps its 0xEE.
    EXPECT_EQ(KyrVlt::HexToBytes("01AB", 4, out, 4, KyrVlt::vlt_hex_lower_case), 2);
    EXPECT_EQ(out[1], 0xAB);
    EXPECT_EQ(out[2], 0xEE);

    // A zero or negative length counts as empty text and gives 0, not the -1 of a malformed one.
    EXPECT_EQ(KyrVlt::HexToBytes("01ab", 0, out, 4), 0);
    EXPECT_EQ(KyrVlt::HexToBytes("01ab", -2, out, 4), 0);
    EXPECT_EQ(KyrVlt::HexToBytes("01a", 3, out, 4), -1);  // odd
    EXPECT_EQ(KyrVlt::HexToBytes("01ab", 4, out, 1), -1); // no room
    // A bad digit stops with -1; the bytes before it stay written.
    std::memset(out, 0xEE, sizeof out);
    EXPECT_EQ(KyrVlt::HexToBytes("12g4", 4, out, 4), -1);
    EXPECT_EQ(out[0], 0x12);
    EXPECT_EQ(out[1], 0xEE);
    EXPECT_EQ(KyrVlt::HexToBytes("12 4", 4, out, 4), -1);
    // The literal is split because "\024" would be read as a single octal escape.
    EXPECT_EQ(KyrVlt::HexToBytes("1\0"
                                 "24",
                                 4, out, 4),
              -1); // a NUL is no digit
    EXPECT_EQ(KyrVlt::HexToBytes("0x12", 4, out, 4), -1);
}

TEST(HexToBinary, WholeTextOrNothing)
{
    KyrBinary data;
    EXPECT_EQ(KyrVlt::HexToBinary("01abFF", data), S_OK);
    ASSERT_EQ(data.getLength(), 3);
    EXPECT_EQ(data[2], 0xFF);
    EXPECT_EQ(KyrVlt::HexToBinary("abc", data), E_FAIL);
    EXPECT_EQ(data.getLength(), 0);
    // Filled again before each call, so that a length of 0 afterwards proves the call emptied it,
    // on failure and for empty or null text alike.
    ASSERT_EQ(data.CopyFromBuffer(kBytes, 2), 0);
    EXPECT_EQ(KyrVlt::HexToBinary("zz", data), E_FAIL);
    EXPECT_EQ(data.getLength(), 0);
    ASSERT_EQ(data.CopyFromBuffer(kBytes, 2), 0);
    EXPECT_EQ(KyrVlt::HexToBinary("", data), S_OK);
    EXPECT_EQ(data.getLength(), 0);
    ASSERT_EQ(data.CopyFromBuffer(kBytes, 2), 0);
    EXPECT_EQ(KyrVlt::HexToBinary(nullptr, data), S_OK);
    EXPECT_EQ(data.getLength(), 0);
}

TEST(Uuid, HexRoundTripsAndLengths)
{
    const KyrUuid u = Sample();
    EXPECT_STREQ(KyrVlt::UuidToHex(u).ConvertToChar(), kSampleHex);
    std::string lower = kSampleHex;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(KyrVlt::UuidToHex(u, KyrVlt::vlt_hex_lower_case).ConvertToChar(), lower);

    char out[40];
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(KyrVlt::UuidToHex(u, out, 32, 0), 32); // no room for the NUL
    EXPECT_EQ(std::string(out, 33), std::string(kSampleHex) + "x");
    EXPECT_EQ(KyrVlt::UuidToHex(u, out, 33, KyrVlt::vlt_hex_lower_case), 32);
    EXPECT_EQ(std::string(out), lower);
    EXPECT_EQ(KyrVlt::UuidToHex(u, out, 31, 0), -1);

    KyrUuid back;
    EXPECT_EQ(KyrVlt::HexToUuid(lower.c_str(), 32, back), 16);
    EXPECT_EQ(back, u);
    // The 8-bit form reads the first 32 digits of a longer text.
    KyrUuid cut;
    EXPECT_EQ(KyrVlt::HexToUuid((std::string(kSampleHex) + "zz").c_str(), 34, cut), 16);
    EXPECT_EQ(cut, u);
    KyrUuid untouched;
    // Fewer than 32 digits are still converted and counted, 30 giving 15, but the identifier is
    // not set. Only a result of 16 means it was.
    EXPECT_EQ(KyrVlt::HexToUuid(kSampleHex, 30, untouched), 15);
    EXPECT_EQ(KyrVlt::HexToUuid(kSampleHex, 31, untouched), -1);
    // The text is 32 characters long, so the dash alone makes it fail.
    EXPECT_EQ(KyrVlt::HexToUuid("0F1E2D3C4B5A6978-796A5B4C3D2E1F0", 32, untouched), -1);
    EXPECT_EQ(KyrVlt::HexToUuid(kSampleHex, 0, untouched), 0);
    EXPECT_EQ(KyrVltUuidIsNull(untouched), 1);

    KyrUuid viaString;
    EXPECT_EQ(KyrVlt::HexToUuid(KyrUnicodeString(kSampleHex), viaString), S_OK);
    EXPECT_EQ(viaString, u);
    // The string form wants exactly 32 digits: 33 are refused here, though the 8-bit form would
    // ignore the extra one.
    EXPECT_EQ(KyrVlt::HexToUuid(KyrUnicodeString((std::string(kSampleHex) + "0").c_str()), viaString),
              E_INVALIDARG);
    EXPECT_EQ(KyrVlt::HexToUuid(KyrUnicodeString("0F1E"), viaString), E_INVALIDARG);
    EXPECT_EQ(KyrVlt::HexToUuid(KyrUnicodeString(""), viaString), E_INVALIDARG);
    // Thirty digits and one two-byte UTF-8 character: 32 bytes in length, yet not 32 digits.
    EXPECT_EQ(KyrVlt::HexToUuid(KyrUnicodeString("0F1E2D3C4B5A69788796A5B4C3D2E1\xC3\xA9"), viaString),
              E_INVALIDARG);
}

TEST(Uuid, NullTestAndPlatformText)
{
    EXPECT_EQ(KyrVltUuidIsNull(KyrUuid()), 1);
    EXPECT_EQ(KyrVltUuidIsNull(Sample()), 0);
    // Only the last byte is set, so a null test that stopped early would miss it.
    unsigned char b[16] = {};
    b[15] = 1;
    KyrUuid last;
    last.set(b);
    EXPECT_EQ(KyrVltUuidIsNull(last), 0);
    EXPECT_STREQ(KyrVltUuidToString(Sample()).ConvertToChar(), "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
}

TEST(MapBinary, DashedAndPlainTexts)
{
    LogRecorder logs;
    unsigned char target[16];
    const char dashed[] = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    ASSERT_EQ(std::strlen(dashed), 36u);
    EXPECT_EQ(KyrVlt::MapBinary(target, 16, dashed, 36), 16);
    unsigned char expected[16];
    Sample().get(expected);
    EXPECT_EQ(std::memcmp(target, expected, 16), 0);
    EXPECT_TRUE(g_logs.empty());

    // Stops at hexLength and at a NUL; a last half pair is dropped.
    std::memset(target, 0xEE, sizeof target);
    // Seven digits make three pairs; the seventh is dropped without a log entry, and the fourth
    // byte keeps its filler.
    EXPECT_EQ(KyrVlt::MapBinary(target, 16, "0102030", 7), 3);
    EXPECT_EQ(target[2], 0x03);
    EXPECT_EQ(target[3], 0xEE);
    EXPECT_EQ(KyrVlt::MapBinary(target, 16, "0102", 3), 1);
    EXPECT_EQ(KyrVlt::MapBinary(target, 16,
                                "01\0"
                                "02",
                                5),
              1);
    EXPECT_EQ(KyrVlt::MapBinary(target, 16, "", 0), 0);
    EXPECT_TRUE(g_logs.empty());
}

TEST(MapBinary, BadCharactersAreLoggedAndSkipped)
{
    LogRecorder logs;
    unsigned char target[4] = {};
    // "x" and " " do not break the pair "1" "2".
    EXPECT_EQ(KyrVlt::MapBinary(target, 4, "ab1x 2-34zzzz", 9), 3);
    EXPECT_EQ(target[0], 0xAB);
    EXPECT_EQ(target[1], 0x12);
    EXPECT_EQ(target[2], 0x34);
    // One message per text, quoting what was scanned.
    ASSERT_EQ(g_logs.size(), 1u);
    EXPECT_EQ(g_logs[0], "w|OMP-CVT|String contain an invalid hex char ab1x 2-34");
}

TEST(MapBinary, BrokenPreconditionsAreFatal)
{
    unsigned char target[1];
    // Runs before the recording handlers exist, since with them installed the assertion would
    // return instead of ending the process.
    EXPECT_DEATH(KyrVlt::MapBinary(target, 1, nullptr, 4),
                 "KyrVltHex\\([0-9]+\\): AssertionFailed:iHexString");
    EXPECT_DEATH(KyrVlt::MapBinary(target, 1, "0102", 4),
                 "KyrVltHex\\([0-9]+\\): AssertionFailed:i < target_len");

    kyrtest::RecordingHandlers handlers;
    target[0] = 0;
    EXPECT_EQ(KyrVlt::MapBinary(target, 1, "01020304", 8), 1); // stops at the end of the target
    EXPECT_EQ(target[0], 0x01);
    // A null target or null text gives 0 once the assertion returns. Together with the overrun
    // above that makes three messages, one per call.
    EXPECT_EQ(KyrVlt::MapBinary(nullptr, 4, "01", 2), 0);
    EXPECT_EQ(KyrVlt::MapBinary(target, 1, nullptr, 2), 0);
    ASSERT_EQ(handlers.fatal().size(), 3u);
    EXPECT_EQ(handlers.fatal()[0].message, "AssertionFailed:i < target_len");
    EXPECT_EQ(handlers.fatal()[2].message, "AssertionFailed:iHexString");
}

TEST(Hex, RandomRoundTrips)
{
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 random(3);
    for (int n = 0; n < 300; ++n) {
        std::vector<unsigned char> bytes(n);
        for (unsigned char& b : bytes)
            b = static_cast<unsigned char>(random());
        // The extra character is for the NUL, which HexToBinary needs because it is given no
        // length.
        std::vector<char> text(2 * n + 1);
        const unsigned flags = n % 2 ? KyrVlt::vlt_hex_lower_case : 0;
        ASSERT_EQ(KyrVlt::BytesToHex(bytes.data(), n, text.data(), 2 * n + 1, flags), 2 * n);
        KyrBinary back;
        ASSERT_EQ(KyrVlt::HexToBinary(text.data(), back), S_OK);
        ASSERT_EQ(back.getLength(), n);
        // For n = 0 the arrays may be null, which memcmp must not be given even with a size of 0.
        EXPECT_TRUE(n == 0 || std::memcmp(back.getArray(), bytes.data(), n) == 0);
        // One byte larger than needed so that data() is not null for n = 0; MapBinary asserts on a
        // null target.
        std::vector<unsigned char> mapped(n + 1);
        EXPECT_EQ(KyrVlt::MapBinary(mapped.data(), n, text.data(), 2 * n), n);
        EXPECT_TRUE(n == 0 || std::memcmp(mapped.data(), bytes.data(), n) == 0);
    }
}
