// The byte stream backends: memory growth and bounds, windows, files, the
// lock-bytes and platform-stream adapters over fakes with injected faults.
#include "KyrILockBytes2.h"
#include "KyrMetaClass.h"
#include "KyrStream.h"
#include "KyrTestSupport.h"
#include "KyrVltBinaryStreamOnILB2.h"
#include "KyrVltBoundedStream.h"
#include "KyrVltErrorLogHooks.h"
#include "KyrVltFileStream.h"
#include "KyrVltKyrStream.h"
#include "KyrVltMemoryStream.h"
#include "KyrWVltBinaryStream.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Takes over the reference that a Create call or new returns, so the object is released with the
// smart pointer. The live count checked in the last test returns to its starting value only
// because no second reference is added here.
template <class T> KyrVltSR<T> Own(T* p)
{
    KyrVltSR<T> sr;
    sr.Steal(p);
    return sr;
}

// Copies the whole content of a memory stream, wherever its position is. The false argument leaves
// the buffer with the stream, so the stream can still be used and the caller frees nothing.
Bytes Content(KyrIVltBinaryStream* s)
{
    char* buffer = nullptr;
    int64_t size = 0;
    KyrWVltBinaryStream::GetMemoryStreamBuffer(s, false, buffer, size);
    return Bytes(buffer, buffer + size);
}

// --- memory -------------------------------------------------------------------

TEST(MemoryStream, GrowsByHalfInPagesOf4096)
{
    // A null buffer with size -1 gives an empty stream that can grow. Size 0 gives one that
    // cannot, and a positive size gives zero-filled content of that length.
    auto s = Own(KyrVltMemoryStream::Create(nullptr, -1, false));
    EXPECT_EQ(s->GetCapacity(), 0);
    EXPECT_TRUE(s->OwnsBuffer());
    const std::string bytes(5000, 'x');
    ASSERT_EQ(s->Write(10, bytes.data()), S_OK);
    EXPECT_EQ(s->GetCapacity(), 4096);
    EXPECT_EQ(s->GetSize(), 10);
    // This write ends at 5010. Both that and the old capacity plus half, 6144, fall in the second
    // page, so the capacity becomes 8192.
    ASSERT_EQ(s->Write(5000, bytes.data()), S_OK);
    EXPECT_EQ(s->GetCapacity(), 8192);
    EXPECT_EQ(s->GetSize(), 5010);
    // An exact multiple of 4096 still gains a page.
    EXPECT_EQ(s->Reserve(12288), S_OK);
    EXPECT_EQ(s->GetCapacity(), 16384);
}

TEST(MemoryStream, CallersBufferNeverGrows)
{
    // The stream is told of only 16 of these 32 bytes. The upper half keeps its 0xEE pattern and
    // would show a write past the end.
    unsigned char block[32];
    std::memset(block, 0xEE, sizeof block);
    auto s = Own(KyrVltMemoryStream::Create(block, 16, false));
    EXPECT_EQ(s->GetSize(), 16);
    EXPECT_FALSE(s->OwnsBuffer());
    const unsigned char ones[17] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(s->Write(16, ones), S_OK);
    EXPECT_EQ(s->Seek(vlt_seek_begin, 1), S_OK);
    // The write is refused as a whole: no part of the 16 bytes is accepted, and the position stays
    // at 1.
    EXPECT_EQ(s->Write(16, ones), E_OUTOFMEMORY); // would end at 17
    EXPECT_EQ(s->GetPosition(), 1);
    for (int i = 16; i < 32; ++i)
        EXPECT_EQ(block[i], 0xEE);
    // A caller's empty buffer is not growable either.
    auto empty = Own(KyrVltMemoryStream::Create(nullptr, 0, false));
    // Size 0 instead of -1 is what makes this stream fixed, although both are created with a null
    // pointer.
    EXPECT_EQ(empty->Write(1, ones), E_OUTOFMEMORY);
}

TEST(MemoryStream, ReadSeekAndBadArguments)
{
    auto s = Own(KyrVltMemoryStream::Create(nullptr, 8, false));
    // A buffer made by the stream is zero-filled content.
    unsigned char out[12];
    int64_t got = -1;
    // Asking for more than is left is not an error. The call succeeds and the count tells how much
    // arrived, 8 of 12 here and then 0 at the end, so callers must look at the count.
    EXPECT_EQ(s->Read(12, out, &got), S_OK);
    EXPECT_EQ(got, 8);
    EXPECT_EQ(Bytes(out, out + 8), Bytes(8, 0));
    EXPECT_EQ(s->Read(4, out, &got), S_OK);
    EXPECT_EQ(got, 0);

    // Position 8, just behind the last byte, is valid, but 9 is not. A refused seek leaves the
    // position where it was.
    EXPECT_EQ(s->Seek(vlt_seek_begin, 9), E_FAIL);
    EXPECT_EQ(s->GetPosition(), 8);
    EXPECT_EQ(s->Seek(vlt_seek_end, -8), S_OK);
    EXPECT_EQ(s->Seek(vlt_seek_current, -1), E_FAIL);
    // The position is 0 here, so the sum still fits in 64 bits and is refused for lying far beyond
    // the size of 8.
    EXPECT_EQ(s->Seek(vlt_seek_current, INT64_MAX), E_FAIL);
    // 3 is not a valid origin. The memory stream answers with an error code, while the file stream
    // treats the same call as a fatal assertion.
    EXPECT_EQ(s->Seek(3, 0), E_FAIL);
    int64_t at = -1;
    EXPECT_EQ(s->Tell(&at), S_OK);
    EXPECT_EQ(at, 0);

    // Zero counts with null pointers do nothing; negative counts are refused.
    EXPECT_EQ(s->Write(0, nullptr), S_OK);
    EXPECT_EQ(s->Read(0, nullptr, &got), S_OK);
    EXPECT_EQ(s->Write(-1, out), E_INVALIDARG);
    EXPECT_EQ(s->Read(-1, out, &got), E_INVALIDARG);
    EXPECT_EQ(s->Flush(), S_OK);
}

TEST(MemoryStream, DetachHandsOverTheBuffer)
{
    auto s = Own(KyrVltMemoryStream::Create(nullptr, -1, false));
    s->Write(3, "abc");
    char* buffer = nullptr;
    int64_t size = 0;
    // Passing true moves ownership to the caller, who must release the buffer with std::free.
    s->GetBuffer(true, &buffer, &size);
    ASSERT_EQ(size, 3);
    EXPECT_EQ(std::string(buffer, 3), "abc");
    std::free(buffer);
    EXPECT_EQ(s->GetSize(), 0);
    EXPECT_EQ(s->GetCapacity(), 0);
    // Detaching also resets the position. If it had stayed at 3, the new content would not be just
    // these two bytes.
    EXPECT_EQ(s->Write(2, "de"), S_OK);
    EXPECT_EQ(Content(s), (Bytes{'d', 'e'}));

    // A caller's buffer handed over with ownsBuffer is freed by the stream.
    char* owned = static_cast<char*>(std::malloc(4));
    std::memcpy(owned, "wxyz", 4);
    auto adopted = Own(KyrVltMemoryStream::Create(owned, 4, true));
    // Growth is allowed because the stream owns the block, unlike the caller's buffer in the
    // earlier test. Writing starts at position 0, so the old four bytes are replaced, not appended
    // to.
    EXPECT_EQ(adopted->Write(6, "123456"), S_OK);
    EXPECT_EQ(Content(adopted), (Bytes{'1', '2', '3', '4', '5', '6'}));
}

// Only -1 has a special meaning among the negative sizes. Any other, such as -2, trips the
// assertion instead of returning an error.
TEST(MemoryStreamDeathTest, NegativeSizeIsABrokenInvariant)
{
    KYR_EXPECT_FATAL(Own(KyrVltMemoryStream::Create(nullptr, -2, false)), "AssertionFailed:iBufferSize >= 0");
}

// --- windows ----------------------------------------------------------------------

KyrVltSR<KyrIVltBinaryStream> Filled(int n)
{
    // Each byte holds its own offset, so a value read back tells where it came from: 107 can only
    // come from offset 107. This holds up to 256 bytes, after which the values repeat.
    auto s = Own(KyrWVltBinaryStream::CreateMemoryStream(nullptr, -1));
    for (int i = 0; i < n; ++i) {
        const unsigned char b = static_cast<unsigned char>(i);
        s->Write(1, &b);
    }
    // Rewinds after the writes, because the tests expect to find the stream at position 0.
    s->Seek(vlt_seek_begin, 0);
    return s;
}

// Opens a view of the inner stream that begins at start. A length of -1 sets no upper limit and is
// the only kind that accepts writes.
KyrVltSR<KyrIVltBinaryStream> Window(KyrIVltBinaryStream* inner, int64_t start, int64_t length)
{
    KyrVltSR<KyrIVltBinaryStream> w;
    EXPECT_EQ(KyrWVltBinaryStream::CreateBoundedStream(inner, start, length, w), S_OK);
    return w;
}

TEST(BoundedStream, StaysInsideItsBounds)
{
    auto inner = Filled(200);
    // Covers inner offsets 100 to 109. Positions in the window count from 0, so window position 7
    // is inner offset 107.
    auto w = Window(inner, 100, 10);
    int64_t at = -1;
    int64_t innerAt = -1;
    inner->Tell(&innerAt);
    EXPECT_EQ(innerAt, 0); // not touched at creation
    EXPECT_EQ(w->Tell(&at), S_OK);
    EXPECT_EQ(at, 0);
    unsigned char out[50];
    int64_t got = 0;
    // The request for 50 is cut to the 10 bytes of the window, although the inner stream has 100
    // bytes from there on.
    EXPECT_EQ(w->Read(50, out, &got), S_OK);
    EXPECT_EQ(got, 10);
    EXPECT_EQ(out[0], 100);
    EXPECT_EQ(out[9], 109);
    EXPECT_EQ(w->Read(5, out, &got), S_OK);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(w->Seek(vlt_seek_end, 0), S_OK);
    EXPECT_EQ(w->Tell(&at), S_OK);
    EXPECT_EQ(at, 10);
    // Leaving the window gives E_ACCESSDENIED, not the E_FAIL of a memory stream. Position 10, the
    // end itself, is still allowed, as the seek above shows.
    EXPECT_EQ(w->Seek(vlt_seek_begin, -1), E_ACCESSDENIED);
    EXPECT_EQ(w->Seek(vlt_seek_begin, 11), E_ACCESSDENIED);
    EXPECT_EQ(w->Seek(vlt_seek_current, -3), S_OK);
    EXPECT_EQ(w->Read(50, out, &got), S_OK);
    EXPECT_EQ(got, 3);
    EXPECT_EQ(out[0], 107);
}

TEST(BoundedStream, WindowsOnOneStreamContinueWhereTheyLeftOff)
{
    auto inner = Filled(40);
    auto a = Window(inner, 0, 20);
    auto b = Window(inner, 20, 20);
    unsigned char x = 0;
    int64_t got = 0;
    std::vector<int> seen;
    // Both windows share one inner stream and so one inner position. Each must keep its own
    // position and move the inner stream before it reads, or b would go on from where a stopped
    // and the values 0, 20, 1, 21 would not alternate.
    for (int i = 0; i < 3; ++i) {
        a->Read(1, &x, &got);
        seen.push_back(x);
        b->Read(1, &x, &got);
        seen.push_back(x);
    }
    EXPECT_EQ(seen, (std::vector<int>{0, 20, 1, 21, 2, 22}));
}

TEST(BoundedStream, UnlimitedWindowWritesAndFindsTheInnerEnd)
{
    auto inner = Filled(5);
    auto w = Window(inner, 2, -1);
    // Without a length the end must come from the inner stream: 5 bytes less the start of 2 gives
    // window position 3.
    EXPECT_EQ(w->Seek(vlt_seek_end, 0), S_OK);
    int64_t at = 0;
    w->Tell(&at);
    EXPECT_EQ(at, 3);
    // Window position 3 is the inner end, so these two bytes extend the inner stream from 5 to 7
    // bytes.
    EXPECT_EQ(w->Write(2, "\x09\x0A"), S_OK);
    w->Tell(&at);
    EXPECT_EQ(at, 5);
    EXPECT_EQ(Content(inner), (Bytes{0, 1, 2, 3, 4, 9, 10}));
    EXPECT_EQ(w->Flush(), S_OK);
    // A window that starts past the inner end reports the inner failure.
    auto beyond = Window(inner, 100, -1);
    unsigned char out;
    int64_t got = 0;
    // Creating the window succeeded because the inner stream is not touched then. The bad start
    // shows only at the first transfer, when position 100 is refused by a stream of 7 bytes.
    EXPECT_EQ(beyond->Read(1, &out, &got), E_FAIL);
}

TEST(BoundedStream, BinaryStreamReadsInsideAWindow)
{
    KyrWVltBinaryStream out;
    out.BindToMemoryStream(nullptr, -1);
    out.WriteInt(1).WriteInt(2).WriteInt(3);
    // The window spans bytes 4 to 7, exactly the second integer. The first ReadInt uses it up, and
    // the second finds nothing and leaves the failure in the reader's state.
    KyrWVltBinaryStream in(Window(out.GetStream(), 4, 4));
    int32_t v = 0, w = 0;
    in.ReadInt(v).ReadInt(w);
    EXPECT_EQ(v, 2);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(in.GetState(), E_FAIL);
}

TEST(BoundedStreamDeathTest, LimitedWindowIsReadOnly)
{
    auto inner = Filled(5);
    auto w = Window(inner, 0, 2);
    KYR_EXPECT_FATAL(w->Write(1, "x"), "AssertionFailed:m_length == -1");
}

// --- files ------------------------------------------------------------------------

TEST(FileStream, ReadsPastTheEndAndTurnsBetweenReadAndWrite)
{
    // The true argument gives the FILE to the stream, which then closes it.
    auto s = Own(KyrVltFileStream::Create(std::tmpfile(), true));
    ASSERT_EQ(s->Write(5, "hello"), S_OK);
    int64_t at = 0;
    EXPECT_EQ(s->Tell(&at), S_OK);
    EXPECT_EQ(at, 5);
    EXPECT_EQ(s->Seek(vlt_seek_begin, 1), S_OK);
    char out[16];
    int64_t got = 0;
    EXPECT_EQ(s->Read(2, out, &got), S_OK);
    EXPECT_EQ(std::string(out, 2), "el");
    // Write right after a read, then read right after the write.
    EXPECT_EQ(s->Write(1, "L"), S_OK);
    EXPECT_EQ(s->Read(16, out, &got), S_OK);
    EXPECT_EQ(got, 1);
    EXPECT_EQ(out[0], 'o');
    EXPECT_EQ(s->Seek(vlt_seek_end, -5), S_OK);
    EXPECT_EQ(s->Read(16, out, &got), S_OK);
    EXPECT_EQ(std::string(out, static_cast<size_t>(got)), "helLo");
    EXPECT_EQ(s->Seek(vlt_seek_current, -100), E_FAIL);
    EXPECT_EQ(s->Flush(), S_OK);
}

TEST(FileStream, ReadOnlyFileRefusesWrites)
{
    // Must be a writable array, because mkstemp replaces the X characters in place.
    char path[] = "/tmp/kyrvlt_file_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    KyrVltSR<KyrIVltBinaryStream> s;
    ASSERT_EQ(KyrWVltBinaryStream::CreateFileStream(KyrUnicodeString(path), "rb", s), S_OK);
    EXPECT_EQ(s->Write(1, "x"), E_FAIL);
    // Lets go of the stream before its file is removed.
    s = nullptr;
    std::remove(path);
}

TEST(FileStreamDeathTest, BadOriginAndNullFile)
{
    auto s = Own(KyrVltFileStream::Create(std::tmpfile(), true));
    KYR_EXPECT_FATAL(s->Seek(3, 0), "AssertionFailed:0");
    KYR_EXPECT_FATAL(KyrVltFileStream::Create(nullptr, false), "AssertionFailed:m_file");
}

// --- fakes of the platform's storage ----------------------------------------------

// Faults a test can inject into the fakes.
struct Faults
{
    // Works once: Take clears it when it is delivered, so the transfer after that goes through
    // again. The other settings stay until the test changes them.
    HRESULT failNext = S_OK; // the next transfer answers this
    bool shortWrite = false; // a transfer moves one byte less
    HRESULT statResult = S_OK;
    int typeAnswer = KyrStreamTypeDirect;
    HRESULT getTypeResult = S_OK;
    int64_t seekSkew = 0; // added to every new position
    HRESULT closeResult = S_OK;
    std::vector<int64_t> setTypeCalls;
    int closeCalls = 0;
};

// Passes calls on to a real in-memory stream and bends the results as the Faults object says.
// Faults is held by reference, so a test can change it after binding, and must declare it before
// the stream so that it lives longer.
class FakeStream final : public KyrStream
{
public:
    explicit FakeStream(Faults& faults) : m_faults(faults), m_inner(KyrStream::CreateOnMemory()) {}
    HRESULT Read(void* bytes, ULONG count, ULONG* read) override
    {
        if (FAILED(m_faults.failNext)) return Take(read);
        return m_inner->Read(bytes, count, read);
    }
    HRESULT Write(const void* bytes, ULONG count, ULONG* written) override
    {
        if (FAILED(m_faults.failNext)) return Take(written);
        // The inner stream reports success with one byte too few, so the caller can notice only by
        // comparing counts. The test of count keeps the unsigned subtraction from wrapping at
        // zero.
        return m_inner->Write(bytes, m_faults.shortWrite && count ? count - 1 : count, written);
    }
    HRESULT Seek(int64_t offset, int origin, uint64_t* newPosition) override
    {
        const HRESULT hr = m_inner->Seek(offset, origin, newPosition);
        // The inner stream really is at the requested place. Only the reported position is wrong,
        // and only if the caller asked for it.
        if (newPosition) *newPosition += static_cast<uint64_t>(m_faults.seekSkew);
        return hr;
    }
    HRESULT Stat(KyrStatStg* stats, int flag) override
    {
        return FAILED(m_faults.statResult) ? m_faults.statResult : m_inner->Stat(stats, flag);
    }
    HRESULT GetType(int* type) override
    {
        *type = m_faults.typeAnswer;
        // The type is filled in even when a failure is returned, which lets a test prove that the
        // answer is ignored in that case.
        return m_faults.getTypeResult;
    }
    HRESULT SetType(int type, int64_t bufferSize) override
    {
        // Packs both arguments into one number that compares easily: type 2 with a buffer of 4096
        // becomes 2000004096.
        m_faults.setTypeCalls.push_back(type * 1000000000LL + bufferSize);
        return S_OK;
    }

private:
    ~FakeStream() override { m_inner->Release(); }
    HRESULT Take(ULONG* count)
    {
        if (count) *count = 0;
        const HRESULT hr = m_faults.failNext;
        m_faults.failNext = S_OK;
        return hr;
    }
    Faults& m_faults;
    KyrStream* m_inner;
};

// Follows the same pattern for lock bytes, but obeys only the faults for short writes, Stat and
// Close. failNext has no effect here.
class FakeLockBytes final : public KyrILockBytes2
{
public:
    explicit FakeLockBytes(Faults& faults) : m_faults(faults), m_inner(KyrILockBytes2::CreateOnMemory()) {}
    HRESULT ReadAt(uint64_t offset, void* bytes, ULONG count, ULONG* read) override
    {
        return m_inner->ReadAt(offset, bytes, count, read);
    }
    HRESULT WriteAt(uint64_t offset, const void* bytes, ULONG count, ULONG* written) override
    {
        return m_inner->WriteAt(offset, bytes, m_faults.shortWrite && count ? count - 1 : count, written);
    }
    HRESULT Flush() override { return E_NOTIMPL; }
    HRESULT SetSize(uint64_t size) override { return m_inner->SetSize(size); }
    HRESULT LockRegion(uint64_t, uint64_t, int) override { return E_NOTIMPL; }
    HRESULT UnlockRegion(uint64_t, uint64_t, int) override { return E_NOTIMPL; }
    HRESULT Stat(KyrStatStg* stats, int flag) override
    {
        return FAILED(m_faults.statResult) ? m_faults.statResult : m_inner->Stat(stats, flag);
    }
    HRESULT Close(int mode) override
    {
        ++m_faults.closeCalls;
        EXPECT_EQ(mode, 0);
        return m_faults.closeResult;
    }

private:
    ~FakeLockBytes() override { m_inner->Release(); }
    Faults& m_faults;
    KyrILockBytes2* m_inner;
};

TEST(LockBytesStream, ReadsAndWritesAtItsOwnPosition)
{
    Faults faults;
    auto storage = Own<KyrILockBytes2>(new FakeLockBytes(faults));
    storage->WriteAt(0, "abc", 3, nullptr);
    {
        KyrWVltBinaryStream s;
        // The last argument, 1, asks for the storage to be closed when the stream goes away. The
        // inner scope makes that happen before closeCalls is checked.
        s.BindToILockBytes2(*storage, 1);
        ASSERT_NE(s.GetStream(), nullptr);
        char out[4] = {};
        s.ReadBytes(out, 3);
        EXPECT_EQ(std::string(out), "abc");
        // The value is stored low byte first, as 'a', 'b', 'c', 'd' at offsets 3 to 6, so offset 5
        // holds "cd".
        s.WriteInt(0x64636261);
        s.Seek(vlt_seek_begin, 5).ReadBytes(out, 2);
        EXPECT_EQ(std::string(out, 2), "cd");
        s.Seek(vlt_seek_end, 1);
        EXPECT_EQ(s.GetState(), E_FAIL);
        // Clears the recorded failure so that the next check sees only what the next call caused.
        s.SetState(S_OK);
        s.Flush();
        EXPECT_EQ(s.GetState(), E_NOTIMPL);
        s.SetState(S_OK);
        faults.shortWrite = true;
        s.WriteInt(1);
        // Three of four bytes arrive with a success code. This adapter reports that as
        // E_UNEXPECTED, whereas the platform-stream adapter answers E_FAIL.
        EXPECT_EQ(s.GetState(), E_UNEXPECTED);
    }
    EXPECT_EQ(faults.closeCalls, 1);
}

TEST(LockBytesStream, StatFailureAndCloseFailure)
{
    Faults faults;
    auto storage = Own<KyrILockBytes2>(new FakeLockBytes(faults));
    faults.statResult = STG_E_INVALIDHEADER;
    KyrWVltBinaryStream s;
    s.BindToILockBytes2(*storage, 1);
    EXPECT_EQ(s.GetState(), STG_E_INVALIDHEADER);
    EXPECT_EQ(s.GetStream(), nullptr);

    // Static because the handler is passed as a plain function pointer, so its lambda cannot
    // capture a local. It is cleared in case the test runs more than once in a process.
    static std::vector<std::string> records;
    records.clear();
    const KyrVltErrorRecordFunction previous =
        KyrVltSetErrorRecordFunction([](int severity, const char*, int, const char* id, const char* message) {
            records.push_back(std::to_string(severity) + " " + id + " " + message);
        });
    faults.statResult = S_OK;
    faults.closeResult = E_FAIL;
    {
        KyrWVltBinaryStream closing;
        closing.BindToILockBytes2(*storage, 1);
    }
    {
        KyrWVltBinaryStream keeping;
        keeping.BindToILockBytes2(*storage, 0);
    }
    // Only the stream named closing counts. The failed bind produced no stream that could close
    // the storage, and keeping was bound with 0.
    EXPECT_EQ(faults.closeCalls, 1);
    // A failed Close during destruction has no caller to return to, so the error log is the only
    // place where it shows.
    EXPECT_EQ(records, (std::vector<std::string>{"0 VLTILB01 KyrILockBytes2.Close() failed"}));
    KyrVltSetErrorRecordFunction(previous);
}

TEST(PlatformStream, TransfersAndFaults)
{
    Faults faults;
    auto platform = Own<KyrStream>(new FakeStream(faults));
    KyrWVltBinaryStream s;
    s.BindToKyrStream(*platform, -1, 0);
    // The cast holds because binding to a platform stream creates this adapter type. GetKnownSize
    // is asked on the adapter itself.
    auto* adapter = static_cast<KyrVltKyrStream*>(s.GetStream());
    EXPECT_EQ(adapter->GetKnownSize(), 0);
    s.WriteInt(5).WriteInt(6);
    EXPECT_EQ(adapter->GetKnownSize(), 8);
    // The end is taken from the known size: 8 less 4 gives offset 4, where the second integer
    // begins.
    s.Seek(vlt_seek_end, -4);
    int32_t v = 0;
    s.ReadInt(v);
    EXPECT_EQ(v, 6);
    EXPECT_EQ(s.GetState(), S_OK);

    struct Row
    {
        const char* name;
        std::function<void(Faults&)> inject;
        std::function<void(KyrWVltBinaryStream&)> act;
        HRESULT expected;
    };
    // Each row sets a fault, performs one action and names the state it must leave. The read row
    // seeks to 0 first because the set-up leaves the position at the end. In the last row the
    // adapter asks for 2 and is told 3.
    const std::vector<Row> rows = {
        {"short write", [](Faults& f) { f.shortWrite = true; }, [](auto& t) { t.WriteInt(1); }, E_FAIL},
        {"platform write failure", [](Faults& f) { f.failNext = STG_E_INVALIDHANDLE; },
         [](auto& t) { t.WriteInt(1); }, STG_E_INVALIDHANDLE},
        {"platform read failure", [](Faults& f) { f.failNext = E_ACCESSDENIED; },
         [](auto& t) {
             int32_t x;
             t.AbsoluteSeek(0).ReadInt(x);
         },
         E_ACCESSDENIED},
        {"flush", [](Faults&) {}, [](auto& t) { t.Flush(); }, E_NOTIMPL},
        {"position mismatch", [](Faults& f) { f.seekSkew = 1; }, [](auto& t) { t.AbsoluteSeek(2); }, E_FAIL},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Faults f;
        auto p = Own<KyrStream>(new FakeStream(f));
        KyrWVltBinaryStream t;
        t.BindToKyrStream(*p, -1, 0);
        t.WriteInt(1).WriteInt(2);
        // The fault is set only after binding and two clean writes, so the expected state can come
        // from the action alone.
        row.inject(f);
        row.act(t);
        EXPECT_EQ(t.GetState(), row.expected);
    }
}

TEST(PlatformStream, BufferedModeIsSetOnlyAtTheStart)
{
    {
        Faults faults;
        auto p = Own<KyrStream>(new FakeStream(faults));
        // The adapter is a temporary that is gone after this statement, as only the SetType call
        // made during creation matters. A buffer size of -1 selects the optimal size, 0 means no
        // buffering, and other values are passed on.
        Own(KyrVltKyrStream::Create(*p, -1, -1));
        EXPECT_EQ(faults.setTypeCalls,
                  std::vector<int64_t>{2 * 1000000000LL + KyrWVltBinaryStream::GetOptimalBufferSize()});
    }
    {
        Faults faults;
        auto p = Own<KyrStream>(new FakeStream(faults));
        Own(KyrVltKyrStream::Create(*p, -1, 4096));
        EXPECT_EQ(faults.setTypeCalls, std::vector<int64_t>{2 * 1000000000LL + 4096});
    }
    {
        // Already buffered, not at the start, or no buffering asked.
        Faults buffered, moved, none;
        buffered.typeAnswer = KyrStreamTypeBuffered;
        auto a = Own<KyrStream>(new FakeStream(buffered));
        Own(KyrVltKyrStream::Create(*a, -1, -1));
        auto b = Own<KyrStream>(new FakeStream(moved));
        // Moves the platform stream to position 2, which alone must prevent the switch to buffered
        // mode.
        b->Write("xy", 2, nullptr);
        Own(KyrVltKyrStream::Create(*b, -1, -1));
        auto c = Own<KyrStream>(new FakeStream(none));
        Own(KyrVltKyrStream::Create(*c, -1, 0));
        EXPECT_TRUE(buffered.setTypeCalls.empty());
        EXPECT_TRUE(moved.setTypeCalls.empty());
        EXPECT_TRUE(none.setTypeCalls.empty());
    }
    {
        // A type query that fails does not stop the set-up.
        Faults faults;
        faults.getTypeResult = E_NOTIMPL;
        // Together with the failed query this would look already buffered if the answer were
        // believed. The one SetType call shows that it is not.
        faults.typeAnswer = KyrStreamTypeBuffered;
        auto p = Own<KyrStream>(new FakeStream(faults));
        Own(KyrVltKyrStream::Create(*p, -1, 2048));
        EXPECT_EQ(faults.setTypeCalls.size(), 1u);
    }
}

TEST(PlatformStream, UnknownSizeAfterAFailedStat)
{
    // Records failed checks and fatal assertions instead of ending the process, so the test can go
    // on and look at the value returned after the assertion.
    kyrtest::RecordingHandlers handlers;
    Faults faults;
    // Must be set before the adapter is created, since that is when the size is asked for.
    faults.statResult = E_FAIL;
    auto p = Own<KyrStream>(new FakeStream(faults));
    auto s = Own(KyrVltKyrStream::Create(*p, -2, 0));
    EXPECT_EQ(s->GetKnownSize(), -1);
    ASSERT_EQ(handlers.checks().size(), 1u);
    EXPECT_EQ(handlers.checks()[0].message, "ExpressionCheck:SUCCEEDED(hr)");
    // Writing keeps the size unknown; seeking from the end needs it.
    EXPECT_EQ(s->Write(3, "abc"), S_OK);
    // Adding 3 to the marker -1 would give a believable but false size of 2, so an unknown size
    // must stay unknown.
    EXPECT_EQ(s->GetKnownSize(), -1);
    EXPECT_EQ(s->Seek(vlt_seek_end, 0), E_FAIL);
    ASSERT_EQ(handlers.fatal().size(), 1u);
    EXPECT_EQ(handlers.fatal()[0].message, "AssertionFailed:m_max!=-1");
}

TEST(PlatformStreamDeathTest, BufferSizeOutOfRange)
{
    Faults faults;
    auto p = Own<KyrStream>(new FakeStream(faults));
    // 512 is below the lower limit of 1024. The expected text is matched as a regular expression,
    // hence the escaped asterisks.
    KYR_EXPECT_FATAL(Own(KyrVltKyrStream::Create(*p, 0, 512)),
                     "AssertionFailed:iBufferSize>=1024 && iBufferSize <= 64\\*1024\\*1024");
}

// --- common --------------------------------------------------------------------------

TEST(BinaryStreamBase, MetaClassesAndLiveCount)
{
    // Later checks compare with this starting value rather than with zero, so streams still alive
    // elsewhere do not disturb them.
    const int before = KyrVltBinaryStreamBase::LiveCount();
    Faults faults;
    auto platform = Own<KyrStream>(new FakeStream(faults));
    auto storage = Own<KyrILockBytes2>(new FakeLockBytes(faults));
    auto memory = Own(KyrWVltBinaryStream::CreateMemoryStream(nullptr, -1));
    struct Expect
    {
        KyrVltSR<KyrIVltBinaryStream> stream;
        const char* name;
    };
    std::vector<Expect> all;
    all.push_back({memory, "KyrVltMemoryStream"});
    all.push_back({Own(KyrWVltBinaryStream::CreateFileStream(std::tmpfile(), true)), "KyrVltFileStream"});
    all.push_back({Window(memory, 0, -1), "KyrVltBoundedStream"});
    all.push_back({Own<KyrIVltBinaryStream>(KyrVltBinaryStreamOnILB2::Create(storage, 0, 0)),
                   "KyrVltBinaryStreamOnILB2"});
    all.push_back({Own(KyrWVltBinaryStream::CreateVltStreamOnKyrStream(*platform, 0, 0)), "KyrVltKyrStream"});
    // Get returns a shared object and not a new one, so it is not wrapped with Own, which would
    // take over a reference that was not handed out.
    all.push_back({KyrVltSR<KyrIVltBinaryStream>(KyrVltNullBinaryStream::Get()), "KyrVltNullBinaryStream"});
    EXPECT_EQ(KyrVltBinaryStreamBase::LiveCount(), before + 5); // the null stream is not counted
    for (const Expect& e : all) {
        EXPECT_STREQ(e.stream->GetClassName(), e.name);
        EXPECT_TRUE(e.stream->IsAKindOf("KyrVltBinaryStreamBase"));
        void* asked = nullptr;
        EXPECT_EQ(e.stream->QueryInterface(KyrIVltBinaryStream::InterfaceId(), &asked), S_OK);
        EXPECT_EQ(asked, static_cast<void*>(e.stream.Get()));
        // Gives back the reference that QueryInterface added. Without it the streams would outlive
        // the list and the final count would be too high.
        e.stream->Release();
    }
    // The list holds its own reference to the memory stream, so both the list and the local
    // pointer must go before the count can fall back. The two fakes are still alive then but are
    // not part of the count.
    all.clear();
    memory = nullptr;
    EXPECT_EQ(KyrVltBinaryStreamBase::LiveCount(), before);
}

} // namespace
