// The platform's byte buffer.
#include "KyrBinary.h"
#include "KyrTestSupport.h"

#include <cstring>
#include <gtest/gtest.h>

namespace {

TEST(KyrBinary, ResizeKeepsBytesAndZeroesNewOnes)
{
    KyrBinary b;
    EXPECT_EQ(b.getLength(), 0);
    // An empty buffer still gives a non-null array.
    EXPECT_NE(b.getArray(), nullptr);
    ASSERT_EQ(b.CopyFromBuffer("abc", 3), 0);
    ASSERT_EQ(b.Resize(6), 0);
    EXPECT_EQ(b.getLength(), 6);
    EXPECT_EQ(std::memcmp(b.getArray(), "abc\0\0\0", 6), 0);
    // Shrinking to 2 and growing back to 4 must give two zero bytes, not the old 'c' that once
    // followed "ab".
    ASSERT_EQ(b.Resize(2), 0);
    ASSERT_EQ(b.Resize(4), 0);
    EXPECT_EQ(std::memcmp(b.getArray(), "ab\0\0", 4), 0);
    // A refused size returns a negative result and leaves the length at 4.
    EXPECT_LT(b.Resize(-1), 0);
    EXPECT_EQ(b.getLength(), 4);
    EXPECT_LT(b.Resize(0x7FFFFFFF), 0);
    EXPECT_EQ(b.getLength(), 4);
}

TEST(KyrBinary, CopyFromBufferRefusals)
{
    KyrBinary b;
    b.CopyFromBuffer("xyz", 3);
    EXPECT_LT(b.CopyFromBuffer(nullptr, 2), 0);
    EXPECT_LT(b.CopyFromBuffer("q", -1), 0);
    EXPECT_EQ(b.getLength(), 3);
    // A piece of the buffer itself.
    EXPECT_EQ(b.CopyFromBuffer(b.getArray() + 1, 2), 0);
    // The source overlapped the destination: two bytes from offset 1 of "xyz" must arrive as "yz".
    EXPECT_EQ(std::memcmp(b.getArray(), "yz", 2), 0);
    // Null is accepted with length 0 and empties the buffer.
    EXPECT_EQ(b.CopyFromBuffer(nullptr, 0), 0);
    EXPECT_EQ(b.getLength(), 0);
}

TEST(KyrBinary, CopiesOwnTheirBytesAndIndexIsChecked)
{
    kyrtest::RecordingHandlers handlers;
    KyrBinary a;
    a.CopyFromBuffer("12", 2);
    KyrBinary b(a);
    b[0] = '9';
    EXPECT_EQ(a[0], '1');
    EXPECT_EQ(b[0], '9');
    // With two bytes, only 0 and 1 are valid. Indexes 2 and -1 each report one failed check and do
    // not grow the buffer.
    b[2] = 'x';
    b[-1] = 'x';
    EXPECT_EQ(b.getLength(), 2);
    EXPECT_EQ(handlers.checks().size(), 2u);
    a = b;
    EXPECT_EQ(a[0], '9');
}

} // namespace
