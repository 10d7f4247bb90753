// Compressed byte blocks behind a header: round trips, and every malformed
// block refused with a result code and the bytes left as they were.
#include "KyrVltZip.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

typedef KyrVltArray<unsigned char> Bytes;

// The terminating zero of the literal is not part of the header, so the length is given separately
// and sizeof is not used.
const char kHeader[] = "KVZ1";
const int kHeaderLength = 4;

Bytes FromVector(const std::vector<unsigned char>& v)
{
    return Bytes(v.data(), static_cast<int>(v.size()));
}

std::vector<unsigned char> ToVector(const Bytes& b)
{
    return std::vector<unsigned char>(b.begin(), b.end());
}

// The same n gives the same bytes on every run, so tests can call it again to get the expected
// value. Every seventh byte comes from the top of a generator whose unsigned arithmetic wraps; the
// others cycle through 13 letters.
std::vector<unsigned char> Sample(int n)
{
    std::vector<unsigned char> v(static_cast<size_t>(n));
    uint32_t x = 12345;
    for (int k = 0; k < n; ++k) {
        x = x * 1103515245u + 12345u;
        // Compressible, but not trivially.
        v[static_cast<size_t>(k)] = static_cast<unsigned char>((k % 7 == 0) ? (x >> 24) : 'a' + k % 13);
    }
    return v;
}

// A block with the given header, size field and payload, built by hand.
std::vector<unsigned char> Block(uint32_t recorded, const std::vector<unsigned char>& payload)
{
    std::vector<unsigned char> b(kHeader, kHeader + kHeaderLength);
    // Writes the size field lowest byte first: 2000 is 0x7D0 and becomes D0 07 00 00.
    for (int k = 0; k < 4; ++k)
        b.push_back(static_cast<unsigned char>(recorded >> (8 * k)));
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

std::vector<unsigned char> Deflate(const std::vector<unsigned char>& data)
{
    // compressBound gives the largest size the output can need. compress2 then stores the real
    // length in the same variable, and the buffer is cut down to it.
    uLongf length = compressBound(static_cast<uLong>(data.size()));
    std::vector<unsigned char> out(length);
    EXPECT_EQ(compress2(out.data(), &length, data.data(), static_cast<uLong>(data.size()), 6), Z_OK);
    out.resize(length);
    return out;
}

TEST(KyrVltZip, RoundTripsOverSizesAndLevels)
{
    // Includes the empty array and level 0, which stores data without compressing it, so the
    // result can be larger than the input.
    for (int n : {0, 1, 7, 1000, 70000}) {
        for (int level : {0, 1, 6, 9}) {
            SCOPED_TRACE("size " + std::to_string(n) + " level " + std::to_string(level));
            const std::vector<unsigned char> original = Sample(n);
            Bytes b = FromVector(original);
            ASSERT_EQ(KyrVltZipWithHeader(b, kHeader, kHeaderLength, level), S_OK);
            ASSERT_GE(b.Size(), kHeaderLength + 4);
            EXPECT_EQ(std::memcmp(b.GetArray(), kHeader, kHeaderLength), 0);
            uint32_t recorded = 0;
            // Positions in the array start at 1, so with a header of 4 bytes the size field is at
            // positions 5 to 8.
            for (int k = 0; k < 4; ++k)
                recorded |= static_cast<uint32_t>(*b.GetR(kHeaderLength + 1 + k)) << (8 * k);
            EXPECT_EQ(recorded, static_cast<uint32_t>(n)) << "little-endian size after the header";
            ASSERT_EQ(KyrVltUnzipWithHeader(b, kHeader, kHeaderLength), S_OK);
            EXPECT_EQ(ToVector(b), original);
        }
    }
    // No header at all.
    Bytes b = FromVector(Sample(300));
    // A null header with length 0 is valid; the block then starts with the size field.
    ASSERT_EQ(KyrVltZipWithHeader(b, nullptr, 0, 5), S_OK);
    ASSERT_EQ(KyrVltUnzipWithHeader(b, nullptr, 0), S_OK);
    EXPECT_EQ(ToVector(b), Sample(300));
}

TEST(KyrVltZip, ZippingASharedArrayLeavesTheOtherCopy)
{
    Bytes a = FromVector(Sample(500));
    // Both arrays share their bytes until b is rewritten, so zipping must not work in the common
    // storage.
    Bytes b(a);
    ASSERT_EQ(KyrVltZipWithHeader(b, kHeader, kHeaderLength, 9), S_OK);
    EXPECT_EQ(ToVector(a), Sample(500));
    EXPECT_LT(b.Size(), a.Size());
}

TEST(KyrVltZip, MalformedBlocksAreRefusedAndLeaveTheBytesAlone)
{
    const std::vector<unsigned char> data = Sample(2000);
    const std::vector<unsigned char> payload = Deflate(data);
    std::vector<unsigned char> good = Block(2000, payload);
    std::vector<unsigned char> otherHeader = good;
    // Flips a single bit of the third header byte, which is the smallest possible mismatch.
    otherHeader[2] ^= 1;
    std::vector<unsigned char> cut = good;
    // Half of the block still contains the header and the full size field, so the failure has to
    // come from the payload.
    cut.resize(good.size() / 2);
    std::vector<unsigned char> garbage = Block(2000, std::vector<unsigned char>(payload.size(), 0x5A));

    struct Case
    {
        const char* name;
        std::vector<unsigned char> block;
        HRESULT expected;
    };
    // The result code tells the stages apart. STG_E_INVALIDHEADER covers a block that is too
    // short, a header mismatch, an impossible size and a payload that inflates to fewer bytes than
    // recorded. E_FAIL covers a payload that does not inflate or does not fit the recorded size,
    // as with 1999 for 2000 bytes.
    const Case cases[] = {
        {"empty", {}, STG_E_INVALIDHEADER},
        {"header only", std::vector<unsigned char>(kHeader, kHeader + kHeaderLength), STG_E_INVALIDHEADER},
        {"size field cut", std::vector<unsigned char>(good.begin(), good.begin() + kHeaderLength + 3),
         STG_E_INVALIDHEADER},
        {"other header", otherHeader, STG_E_INVALIDHEADER},
        {"negative size", Block(0x80000000u, payload), STG_E_INVALIDHEADER},
        {"all ones size", Block(0xFFFFFFFFu, payload), STG_E_INVALIDHEADER},
        {"size beyond any expansion", Block(0x7FFFFFFFu, payload), STG_E_INVALIDHEADER},
        {"size larger than produced", Block(2001, payload), STG_E_INVALIDHEADER},
        {"size smaller than produced", Block(1999, payload), E_FAIL},
        {"payload cut", cut, E_FAIL},
        {"payload missing", Block(10, {}), E_FAIL},
        {"payload garbage", garbage, E_FAIL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = FromVector(c.block);
        EXPECT_EQ(KyrVltUnzipWithHeader(b, kHeader, kHeaderLength), c.expected);
        // Inflating must not touch the caller's array before the outcome is known, so a refused
        // block can still be inspected or passed on.
        EXPECT_EQ(ToVector(b), c.block);
    }

    // A zero size gives an empty array whatever follows.
    Bytes zero = FromVector(Block(0, {1, 2, 3}));
    // The bytes 1, 2, 3 are no zlib stream, so success here shows that the payload is not read
    // when the size is zero.
    EXPECT_EQ(KyrVltUnzipWithHeader(zero, kHeader, kHeaderLength), S_OK);
    EXPECT_EQ(zero.Size(), 0);
    Bytes valid = FromVector(good);
    EXPECT_EQ(KyrVltUnzipWithHeader(valid, kHeader, kHeaderLength), S_OK);
    EXPECT_EQ(ToVector(valid), data);
}

TEST(KyrVltZipDeathTest, LevelOutOfRange)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Bytes b = FromVector(Sample(10));
    EXPECT_DEATH(KyrVltZipWithHeader(b, kHeader, kHeaderLength, 10),
                 "AssertionFailed:iZipLevel>=0 && iZipLevel<=9");
    // zlib itself takes -1 as its default level; this function does not, and accepts only 0 to 9.
    EXPECT_DEATH(KyrVltZipWithHeader(b, kHeader, kHeaderLength, -1),
                 "AssertionFailed:iZipLevel>=0 && iZipLevel<=9");
}

} // namespace
