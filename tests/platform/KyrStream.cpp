// The platform's byte stream and lock-bytes storage kept in memory.
#include "KyrStream.h"
#include "KyrILockBytes2.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(KyrStream, ReadsWritesSeeksAndStats)
{
    KyrStream* s = KyrStream::CreateOnMemory();
    ASSERT_NE(s, nullptr);
    ULONG n = 0;
    EXPECT_EQ(s->Write("hello", 5, &n), S_OK);
    EXPECT_EQ(n, 5u);
    // Starts at a wrong value to show that Seek writes the new position: 5 bytes less 2 is 3.
    uint64_t at = 9;
    EXPECT_EQ(s->Seek(-2, KYR_STREAM_SEEK_END, &at), S_OK);
    EXPECT_EQ(at, 3u);
    char out[8] = {};
    // Asking for 8 bytes with 2 left is still S_OK. The count tells how much arrived, and the text
    // is not terminated, so the string is built with n.
    EXPECT_EQ(s->Read(out, 8, &n), S_OK);
    EXPECT_EQ(std::string(out, n), "lo");
    EXPECT_EQ(s->Seek(-1, KYR_STREAM_SEEK_SET, &at), E_INVALIDARG);
    EXPECT_EQ(s->Seek(0, 7, &at), E_INVALIDARG);
    // Writing past the end leaves a zero gap.
    EXPECT_EQ(s->Seek(7, KYR_STREAM_SEEK_SET, &at), S_OK);
    // The stream had 5 bytes, so writing one at 7 fills 5 and 6 with zeros and makes the size 8.
    // The count pointer may be null.
    EXPECT_EQ(s->Write("!", 1, nullptr), S_OK);
    KyrStatStg stats;
    EXPECT_EQ(s->Stat(&stats, KYR_STATFLAG_NONAME), S_OK);
    EXPECT_EQ(stats.cbSize, 8u);
    EXPECT_EQ(s->Read(nullptr, 1, &n), E_POINTER);

    int type = 0;
    EXPECT_EQ(s->GetType(&type), S_OK);
    EXPECT_EQ(type, KyrStreamTypeDirect);
    // Buffered mode needs a buffer size, so 0 is refused.
    EXPECT_EQ(s->SetType(KyrStreamTypeBuffered, 0), E_INVALIDARG);
    EXPECT_EQ(s->SetType(KyrStreamTypeBuffered, 4096), S_OK);
    EXPECT_EQ(s->GetType(&type), S_OK);
    EXPECT_EQ(type, KyrStreamTypeBuffered);
    s->Release();
}

TEST(KyrILockBytes2, TransfersAtOffsetsUntilClosed)
{
    KyrILockBytes2* b = KyrILockBytes2::CreateOnMemory();
    ASSERT_NE(b, nullptr);
    ULONG n = 0;
    // Writing at 2 into empty storage gives 4 bytes, the first two zero. out is filled with 'x'
    // below so that those zeros must come from the read.
    EXPECT_EQ(b->WriteAt(2, "ab", 2, &n), S_OK);
    char out[8] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
    EXPECT_EQ(b->ReadAt(0, out, 8, &n), S_OK);
    EXPECT_EQ(std::string(out, n), std::string("\0\0ab", 4));
    // Reading beyond the end succeeds with no bytes.
    EXPECT_EQ(b->ReadAt(100, out, 8, &n), S_OK);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(b->SetSize(1), S_OK);
    KyrStatStg stats;
    EXPECT_EQ(b->Stat(&stats, KYR_STATFLAG_NONAME), S_OK);
    EXPECT_EQ(stats.cbSize, 1u);
    EXPECT_EQ(b->LockRegion(0, 1, 0), E_NOTIMPL);
    EXPECT_EQ(b->Flush(), S_OK);
    EXPECT_EQ(b->Close(0), S_OK);
    // Closing does not destroy the object: later transfers and a second Close report an invalid
    // handle, and Release() is still needed.
    EXPECT_EQ(b->ReadAt(0, out, 1, &n), STG_E_INVALIDHANDLE);
    EXPECT_EQ(b->WriteAt(0, "a", 1, &n), STG_E_INVALIDHANDLE);
    EXPECT_EQ(b->Close(0), STG_E_INVALIDHANDLE);
    b->Release();
}

} // namespace
