// The binary stream: exact bytes per mode and byte order, round trips over
// every backend, the first-failure record, hostile lengths and truncation.
#include "KyrWVltBinaryStream.h"
#include "KyrBinary.h"
#include "KyrILockBytes2.h"
#include "KyrOmy/_SEQUENCE_octet.h"
#include "KyrStream.h"
#include "KyrTestSupport.h"
#include "KyrVltErrorLogHooks.h"
#include "KyrVltKeyString.h"
#include "KyrVltUTF8String.h"

#include "KyrStreamBytes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using kyrtest::BindTo;
using kyrtest::Bytes;
using kyrtest::Written;

// Counts the calls of OnError.
class CountingStream : public KyrWVltBinaryStream
{
public:
    using KyrWVltBinaryStream::KyrWVltBinaryStream;
    // Counts every call, so a test can show that a failure is reported once however many calls
    // follow it.
    int errors = 0;
    HRESULT firstError = S_OK;

protected:
    void OnError(HRESULT hr, const char*) override
    {
        // Keeps the code of the first report only; later ones just raise the count.
        if (errors++ == 0) firstError = hr;
    }
};

KyrUnicodeString Text(const char* utf8)
{
    return KyrUnicodeString(utf8);
}

// --- exact bytes -------------------------------------------------------------

struct Golden
{
    const char* name;
    KyrVltCompatibilityMode mode;
    KyrVltEndianness order;
    std::function<void(KyrWVltBinaryStream&)> write;
    // The complete expected output, length fields included, because the whole stream is compared.
    Bytes bytes;
};

// The modes that the table of sizes, the round trips and the truncation test loop over. A mode
// added to the stream has to be added here to be covered by them.
const KyrVltCompatibilityMode kModes[] = {vlt_compat_default, vlt_compat_shifted_strings,
                                          vlt_compat_fixed_string_length, vlt_compat_fixed_lengths,
                                          vlt_compat_compact};

std::vector<Golden> GoldenCases()
{
    const auto D = vlt_compat_default;
    const auto C = vlt_compat_compact;
    const auto L = vlt_little_endian;
    const auto B = vlt_big_endian;
    // In compact mode signed integers are folded so that small magnitudes stay short: 0, -1, 1, -2
    // become 0, 1, 2, 3. They are then written 7 bits at a time, lowest first, with the top bit
    // meaning that more follows. So 64 becomes 128 and gives 80 01. Unsigned values skip the
    // folding: 300 gives AC 02.
    std::vector<Golden> cases = {
        {"int -1", D, L, [](auto& s) { s.WriteInt(-1); }, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"int -1 compact", C, L, [](auto& s) { s.WriteInt(-1); }, {0x01}},
        {"int 64 compact", C, L, [](auto& s) { s.WriteInt(64); }, {0x80, 0x01}},
        {"int min compact", C, L, [](auto& s) { s.WriteInt(INT32_MIN); }, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
        {"int 1 big", D, B, [](auto& s) { s.WriteInt(1); }, {0, 0, 0, 1}},
        {"short 1 big", D, B, [](auto& s) { s.WriteShort(1); }, {0, 1}},
        {"short -1 compact", C, L, [](auto& s) { s.WriteShort(-1); }, {0x01}},
        {"ushort 300 compact", C, B, [](auto& s) { s.WriteUShort(300); }, {0xAC, 0x02}},
        {"int64 -2 compact", C, L, [](auto& s) { s.WriteInt64(-2); }, {0x03}},
        {"int64 big", D, B, [](auto& s) { s.WriteInt64(0x0102030405060708); }, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"uint64 max compact",
         C,
         L,
         [](auto& s) { s.WriteUInt64(UINT64_MAX); },
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
        {"uint 0x01020304", D, L, [](auto& s) { s.WriteUInt(0x01020304); }, {4, 3, 2, 1}},
        {"float 1 big", D, B, [](auto& s) { s.WriteFloat(1.0f); }, {0x3F, 0x80, 0, 0}},
        {"float 1 compact", C, L, [](auto& s) { s.WriteFloat(1.0f); }, {0, 0, 0x80, 0x3F}},
        {"double 2.5", D, L, [](auto& s) { s.WriteDouble(2.5); }, {0, 0, 0, 0, 0, 0, 0x04, 0x40}},
        {"double 1 compact", C, L, [](auto& s) { s.WriteDouble(1.0); }, {0x08}},
        {"double -1 compact", C, L, [](auto& s) { s.WriteDouble(-1.0); }, {0x13}},
        {"double -0 compact", C, L, [](auto& s) { s.WriteDouble(-0.0); }, {0x0F}},
        {"double 2.5 compact big",
         C,
         B,
         [](auto& s) { s.WriteDouble(2.5); },
         {0x50, 0x40, 0x04, 0, 0, 0, 0, 0, 0}},
        {"bool", D, L, [](auto& s) { s.WriteBool(true).WriteBool(false); }, {1, 0}},
        {"empty string", D, L, [](auto& s) { s.WriteString(KyrUnicodeString()); }, {0x00}},
        {"abc fixed narrow",
         vlt_compat_fixed_string_length,
         L,
         [](auto& s) { s.WriteString(Text("abc")); },
         {3, 0, 'a', 'b', 'c'}},
        {"abc fixed narrow big",
         vlt_compat_fixed_lengths,
         B,
         [](auto& s) { s.WriteString(Text("abc")); },
         {0, 3, 'a', 'b', 'c'}},
        {"abc fixed wide",
         vlt_compat_fixed_string_length,
         L,
         [](auto& s) { s.WriteString(Text("abc"), true); },
         {3, 0, 0, 0, 'a', 'b', 'c'}},
        {"abc wide is a size elsewhere",
         D,
         L,
         [](auto& s) { s.WriteString(Text("abc"), true); },
         {3, 'a', 'b', 'c'}},
        {"abc shifted",
         vlt_compat_shifted_strings,
         L,
         [](auto& s) { s.WriteString(Text("abc")); },
         {3, 'a' + 0x2A, 'b' + 0x2A, 'c' + 0x2A}},
        {"e-acute", D, L, [](auto& s) { s.WriteString(Text("\xC3\xA9")); }, {2, 0xC3, 0xA9}},
        {"key string", C, L, [](auto& s) { s.WriteKeyString(KyrVltKeyString("k")); }, {1, 'k'}},
        {"null key string", D, L, [](auto& s) { s.WriteKeyString(KyrVltKeyString()); }, {0}},
        {"binary",
         D,
         L,
         [](auto& s) {
             // The length comes first as a variable-length size, then the raw bytes.
             KyrBinary b;
             b.CopyFromBuffer("\x01\x02\x03", 3);
             s.WriteBinary(b);
         },
         {3, 1, 2, 3}},
        {"binary fixed lengths big",
         vlt_compat_fixed_lengths,
         B,
         [](auto& s) {
             // With fixed lengths the count takes four bytes and follows the byte order of the
             // stream, here highest byte first.
             KyrBinary b;
             b.CopyFromBuffer("\x01\x02\x03", 3);
             s.WriteBinary(b);
         },
         {0, 0, 0, 3, 1, 2, 3}},
        {"binary fixed string length keeps a size",
         vlt_compat_fixed_string_length,
         L,
         [](auto& s) {
             // This mode changes the length field of strings only; a binary still gets the
             // variable-length size.
             KyrBinary b;
             b.CopyFromBuffer("\x07", 1);
             s.WriteBinary(b);
         },
         {1, 7}},
        {"sequence",
         D,
         L,
         [](auto& s) { s.WriteSequence(_SEQUENCE_octet(2, "\x01\x02")); },
         {2, 0, 0, 0, 1, 2}},
        {"sequence compact",
         C,
         L,
         [](auto& s) { s.WriteSequence(_SEQUENCE_octet(2, "\x01\x02")); },
         {2, 1, 2}},
        {"uuid never reordered",
         D,
         B,
         [](auto& s) { s.WriteUuid(KyrUuid("00010203-0405-0607-0809-0a0b0c0d0e0f")); },
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
        {"numeric big",
         D,
         B,
         [](auto& s) {
             // A numeric is treated as one little-endian number, so a big-endian stream reverses
             // all of its bytes. WriteBytes in the next entry keeps them as they are.
             const unsigned char v[3] = {1, 2, 3};
             s.WriteNumeric(v, 3);
         },
         {3, 2, 1}},
        {"byte run never reordered", D, B, [](auto& s) { s.WriteBytes("\x01\x02", 2); }, {1, 2}},
    };
    // Sizes are variable-length in every mode and byte order.
    for (KyrVltCompatibilityMode mode : kModes) {
        // The byte order is set to big on purpose: the expected bytes are the same for each mode,
        // so neither setting may influence a size.
        cases.push_back(
            {"sizes",
             mode,
             B,
             [](auto& s) { s.WriteSize(0).WriteSize(127).WriteSize(128).WriteSize(300).WriteSize64(300); },
             {0x00, 0x7F, 0x80, 0x01, 0xAC, 0x02, 0xAC, 0x02}});
    }
    return cases;
}

TEST(BinaryStreamBytes, EachValueHasItsLayout)
{
    for (const Golden& g : GoldenCases()) {
        SCOPED_TRACE(std::string(g.name) + " mode " + std::to_string(g.mode));
        KyrWVltBinaryStream out;
        out.BindToMemoryStream(nullptr, -1);
        // Mode and byte order have to be set before the value is written, since they decide the
        // bytes that are produced.
        out.SetCompatibilityMode(g.mode);
        out.SetEndianness(g.order);
        g.write(out);
        EXPECT_EQ(out.GetState(), S_OK);
        EXPECT_EQ(Written(out), g.bytes);
    }
}

// Reversing the bytes for a big-endian stream must happen on a copy, not in the caller's buffer.
TEST(BinaryStreamBytes, WritingNeverChangesTheCallersValue)
{
    KyrWVltBinaryStream out;
    out.BindToMemoryStream(nullptr, -1);
    out.SetEndianness(vlt_big_endian);
    unsigned char big[600];
    // The values wrap at 256, so big[599] is 87, and that is also the first byte expected in the
    // stream.
    for (int i = 0; i < 600; ++i)
        big[i] = static_cast<unsigned char>(i);
    out.WriteNumeric(big, sizeof big);
    const Bytes bytes = Written(out);
    ASSERT_EQ(bytes.size(), sizeof big);
    for (int i = 0; i < 600; ++i) {
        EXPECT_EQ(big[i], static_cast<unsigned char>(i));
        EXPECT_EQ(bytes[i], static_cast<unsigned char>(599 - i));
    }
}

TEST(BinaryStreamBytes, SwitchEndiannessReversesInPlace)
{
    // An odd length, so the middle byte has to stay where it is.
    unsigned char v[5] = {1, 2, 3, 4, 5};
    KyrVltSwitchEndianness(v, 5);
    EXPECT_EQ(Bytes(v, v + 5), (Bytes{5, 4, 3, 2, 1}));
    // A length of 1 and a null pointer are both accepted and change nothing.
    KyrVltSwitchEndianness(v, 1);
    KyrVltSwitchEndianness(nullptr, 4);
    EXPECT_EQ(v[0], 5);
}

TEST(BinaryStreamBytes, ByteOrderSettings)
{
    KyrWVltBinaryStream s;
    EXPECT_EQ(s.GetStreamEndianness(), vlt_little_endian);
    // Holds on a little-endian host only. The expectations about switching below rest on it.
    EXPECT_EQ(KyrWVltBinaryStream::GetOSEndianness(), vlt_little_endian);
    EXPECT_FALSE(s.MustSwitchEndianness());
    // Conversion is relative to the host: true selects the opposite byte order, which is big here,
    // and false goes back to the host's own.
    s.SetConversion(true);
    EXPECT_EQ(s.GetStreamEndianness(), vlt_big_endian);
    EXPECT_TRUE(s.MustSwitchEndianness());
    s.SetConversion(false);
    EXPECT_FALSE(s.MustSwitchEndianness());
    EXPECT_EQ(s.GetCompatibilityMode(), vlt_compat_default);
    EXPECT_TRUE(s.GetArchiveFlag());
    EXPECT_EQ(s.GetDictionary(), nullptr);
}

TEST(BinaryStreamDeathTest, UnknownByteOrderIsABrokenInvariant)
{
    KyrWVltBinaryStream s;
    KYR_EXPECT_FATAL(s.SetEndianness(vlt_unknown_endian),
                     "AssertionFailed:iEndianness != vlt_unknown_endian");
}

TEST(BinaryStreamDeathTest, LongNarrowLengthInFixedModeIsReported)
{
    KyrWVltBinaryStream s;
    s.BindToMemoryStream(nullptr, -1);
    s.SetCompatibilityMode(vlt_compat_fixed_string_length);
    // A narrow fixed length has two bytes and ends at 65535, so 70000 characters cannot be
    // recorded.
    const KyrUnicodeString big(std::string(70000, 'x').c_str());
    KYR_EXPECT_FATAL(s.WriteString(big), "Cannot cast integer");
}

TEST(BinaryStream, LongNarrowLengthWritesNothingWhenTheReportReturns)
{
    // With recording handlers the fatal report returns, so the stream has to protect itself: it
    // records E_INVALIDARG and writes neither length nor text.
    kyrtest::RecordingHandlers handlers;
    KyrWVltBinaryStream s;
    s.BindToMemoryStream(nullptr, -1);
    s.SetCompatibilityMode(vlt_compat_fixed_lengths);
    s.WriteString(KyrUnicodeString(std::string(70000, 'x').c_str()));
    EXPECT_EQ(s.GetState(), E_INVALIDARG);
    EXPECT_TRUE(Written(s).empty());
    EXPECT_FALSE(handlers.fatal().empty());
    // A wide length carries it.
    s.SetState(S_OK);
    s.WriteString(KyrUnicodeString(std::string(70000, 'x').c_str()), true);
    // Four bytes of length and 70000 of text; nothing remains from the refused attempt.
    EXPECT_EQ(Written(s).size(), 70004u);
}

// --- round trips ----------------------------------------------------------------

// One record of every primitive with edge values; Check reads it back.
struct Record
{
    // The order of these calls is the format of the record. Check and the truncation test read the
    // same sequence, so a change here has to be made in all three places.
    static void Write(KyrWVltBinaryStream& s)
    {
        KyrBinary blob;
        // Contains a zero byte in front, so any code that stops at a terminator instead of using
        // the length would lose the content.
        blob.CopyFromBuffer("\x00\xFF\x10", 3);
        // Longer than 127 bytes, so its length takes more than one byte when it is written as a
        // variable-length size.
        const std::string long_text(300, 'q');
        s.WriteByte(static_cast<unsigned char>(0xFE))
            .WriteChar('x')
            .WriteBool(true)
            .WriteShort(INT16_MIN)
            .WriteUShort(UINT16_MAX)
            .WriteInt(INT32_MIN)
            .WriteInt(-1)
            .WriteUInt(UINT32_MAX)
            .WriteInt64(INT64_MIN)
            .WriteInt64(123456789012345)
            .WriteUInt64(UINT64_MAX)
            .WriteSize(0)
            .WriteSize(UINT32_MAX)
            .WriteSize64(UINT64_MAX)
            .WriteFloat(-1.5f)
            .WriteDouble(0.0)
            .WriteDouble(1.0)
            .WriteDouble(-1.0)
            .WriteDouble(std::numeric_limits<double>::denorm_min())
            .WriteDouble(std::numeric_limits<double>::quiet_NaN())
            .WriteString(Text("h\xC3\xA9llo \xF0\x9F\x98\x80"))
            .WriteString(KyrUnicodeString("a\0b", 3))
            .WriteString(KyrUnicodeString(long_text.c_str()), true)
            .WriteString(KyrUnicodeString())
            .WriteString(KyrVltUTF8String("utf8 \x01 bytes"))
            .WriteKeyString(KyrVltKeyString("key"))
            .WriteKeyString(KyrVltKeyString("cl\xC3\xA9"))
            .WriteKeyString(KyrVltKeyString())
            .WriteUuid(KyrUuid("f0e1d2c3-b4a5-9687-7869-5a4b3c2d1e0f"))
            .WriteBinary(blob)
            .WriteBinary(KyrBinary())
            .WriteSequence(_SEQUENCE_octet(4, "\x01\x02\x03\x04"))
            .WriteSequence(_SEQUENCE_octet())
            .WriteBytes("raw", 3);
        const uint32_t numeric = 0xA1B2C3D4;
        s.WriteNumeric(&numeric, 4);
    }

    static void Check(KyrWVltBinaryStream& s)
    {
        unsigned char b = 0;
        char c = 0;
        bool flag = false;
        int16_t i16 = 0;
        uint16_t u16 = 0;
        int32_t i32a = 0, i32b = 0;
        // Outputs whose expected value is zero or empty start with something else, such as 9 for
        // size0 and 5 for d0. A read that did nothing would otherwise pass unnoticed.
        uint32_t u32 = 0, size0 = 9, sizeMax = 0;
        int64_t i64a = 0, i64b = 0;
        uint64_t u64 = 0, size64 = 0;
        float f = 0;
        double d0 = 5, d1 = 0, dm1 = 0, dmin = 0, dnan = 0;
        s.ReadByte(b).ReadChar(c).ReadBool(flag).ReadShort(i16).ReadUShort(u16).ReadInt(i32a).ReadInt(i32b);
        s.ReadUInt(u32).ReadInt64(i64a).ReadInt64(i64b).ReadUInt64(u64).ReadSize(size0).ReadSize(sizeMax);
        s.ReadSize64(size64).ReadFloat(f).ReadDouble(d0).ReadDouble(d1).ReadDouble(dm1).ReadDouble(dmin);
        s.ReadDouble(dnan);
        EXPECT_EQ(b, 0xFE);
        EXPECT_EQ(c, 'x');
        EXPECT_TRUE(flag);
        EXPECT_EQ(i16, INT16_MIN);
        EXPECT_EQ(u16, UINT16_MAX);
        EXPECT_EQ(i32a, INT32_MIN);
        EXPECT_EQ(i32b, -1);
        EXPECT_EQ(u32, UINT32_MAX);
        EXPECT_EQ(i64a, INT64_MIN);
        EXPECT_EQ(i64b, 123456789012345);
        EXPECT_EQ(u64, UINT64_MAX);
        EXPECT_EQ(size0, 0u);
        EXPECT_EQ(sizeMax, UINT32_MAX);
        EXPECT_EQ(size64, UINT64_MAX);
        EXPECT_EQ(f, -1.5f);
        EXPECT_EQ(d0, 0.0);
        EXPECT_EQ(d1, 1.0);
        EXPECT_EQ(dm1, -1.0);
        EXPECT_EQ(dmin, std::numeric_limits<double>::denorm_min());
        // NaN is not equal to itself, so it cannot be compared like the other values.
        EXPECT_TRUE(std::isnan(dnan));

        KyrUnicodeString s1, s2, s3, s4 = Text("not empty");
        KyrVltUTF8String u8;
        // The flag for a wide length is not stored in the stream. The reader has to pass it for
        // the same string as the writer, or it would misread the length in a mode with fixed
        // string lengths.
        s.ReadString(s1).ReadString(s2).ReadString(s3, true).ReadString(s4).ReadString(u8);
        EXPECT_EQ(s1, Text("h\xC3\xA9llo \xF0\x9F\x98\x80"));
        EXPECT_EQ(s2, KyrUnicodeString("a\0b", 3));
        EXPECT_EQ(s3, KyrUnicodeString(std::string(300, 'q').c_str()));
        EXPECT_TRUE(s4.IsNull());
        EXPECT_EQ(std::string(u8.asChar()), "utf8 \x01 bytes");

        KyrVltKeyString k1, k2, k3("was set");
        s.ReadKeyString(k1).ReadKeyString(k2).ReadKeyString(k3);
        EXPECT_TRUE(k1 == KyrVltKeyString("key"));
        EXPECT_TRUE(k2 == KyrVltKeyString("cl\xC3\xA9"));
        EXPECT_TRUE(k3 == KyrVltKeyString::Null());

        KyrUuid id;
        s.ReadUuid(id);
        EXPECT_TRUE(id == KyrUuid("f0e1d2c3-b4a5-9687-7869-5a4b3c2d1e0f"));
        KyrBinary blob, empty;
        // Filled beforehand to show that reading an empty binary clears the old content.
        empty.CopyFromBuffer("x", 1);
        s.ReadBinary(blob).ReadBinary(empty);
        // A wrong length leaves the function here, before memcmp reads three bytes from the
        // buffer.
        ASSERT_EQ(blob.getLength(), 3);
        EXPECT_EQ(std::memcmp(blob.getArray(), "\x00\xFF\x10", 3), 0);
        EXPECT_EQ(empty.getLength(), 0);
        _SEQUENCE_octet seq, none(2, "zz");
        s.ReadSequence(seq).ReadSequence(none);
        ASSERT_EQ(seq.length(), 4);
        EXPECT_EQ(std::memcmp(seq.data(), "\x01\x02\x03\x04", 4), 0);
        EXPECT_EQ(none.length(), 0);
        char raw[3];
        uint32_t numeric = 0;
        s.ReadBytes(raw, 3).ReadNumeric(&numeric, 4);
        EXPECT_EQ(std::string(raw, 3), "raw");
        EXPECT_EQ(numeric, 0xA1B2C3D4u);
        // Has to come before the peek below, which runs into the end of the stream and records a
        // failure.
        EXPECT_EQ(s.GetState(), S_OK);
        // Nothing is left.
        EXPECT_FALSE(s.PeekValue(0));
    }
};

struct Backend
{
    const char* name;
    // Returns a stream with one reference that belongs to the caller, who releases it after
    // binding.
    std::function<KyrIVltBinaryStream*()> make;
};

std::vector<Backend> Backends()
{
    return {
        {"memory", [] { return KyrWVltBinaryStream::CreateMemoryStream(nullptr, -1); }},
        {"file", [] { return KyrWVltBinaryStream::CreateFileStream(std::tmpfile(), true); }},
        {"lock bytes",
         [] {
             KyrILockBytes2* storage = KyrILockBytes2::CreateOnMemory();
             KyrWVltBinaryStream bind;
             bind.BindToILockBytes2(*storage, 1);
             // bind gives up its reference when the lambda ends, so one is added for the caller.
             // The storage is released as well, which leaves the stream to keep it alive.
             KyrIVltBinaryStream* stream = bind.GetStream();
             stream->AddRef();
             storage->Release();
             return stream;
         }},
        {"platform stream",
         [] {
             KyrStream* platform = KyrStream::CreateOnMemory();
             KyrIVltBinaryStream* stream = KyrWVltBinaryStream::CreateVltStreamOnKyrStream(*platform, -1, -1);
             platform->Release();
             return stream;
         }},
        {"window",
         [] {
             KyrIVltBinaryStream* inner = KyrWVltBinaryStream::CreateMemoryStream(nullptr, -1);
             KyrVltSR<KyrIVltBinaryStream> window;
             // Start 0 with length -1 puts no fixed end on the window: the inner stream is empty
             // at this point and the whole record is still written through it.
             EXPECT_EQ(KyrWVltBinaryStream::CreateBoundedStream(inner, 0, -1, window), S_OK);
             inner->Release();
             // Hands the reference over to the caller; otherwise the smart pointer would release
             // the window on return.
             return window.GiveBack();
         }},
    };
}

TEST(BinaryStreamRoundTrip, EveryPrimitiveInEveryModeOrderAndBackend)
{
    for (const Backend& backend : Backends()) {
        for (KyrVltCompatibilityMode mode : kModes) {
            for (KyrVltEndianness order : {vlt_little_endian, vlt_big_endian}) {
                SCOPED_TRACE(std::string(backend.name) + " mode " + std::to_string(mode) + " order " +
                             std::to_string(order));
                KyrIVltBinaryStream* stream = backend.make();
                ASSERT_NE(stream, nullptr);
                CountingStream s(stream);
                // The wrapper took its own reference when it was built, so the one from creation
                // can go. The stream then ends together with s.
                stream->Release();
                s.SetCompatibilityMode(mode);
                s.SetEndianness(order);
                Record::Write(s);
                ASSERT_EQ(s.GetState(), S_OK);
                // Taken before the rewind. The position after writing must equal the size that the
                // backend reports.
                const int64_t end = s.GetCurrentPosition();
                int64_t size = -1;
                s.AbsoluteSeek(0);
                EXPECT_EQ(KyrWVltBinaryStream::GetSize(s.GetStream(), size), S_OK);
                EXPECT_EQ(size, end);
                Record::Check(s);
                EXPECT_EQ(s.errors, 1); // the final peek at the end
            }
        }
    }
    // Every stream of the loops has been destroyed by now, so a count above zero would mean that a
    // reference was left behind.
    EXPECT_EQ(KyrVltBinaryStreamBase::LiveCount(), 0);
}

TEST(BinaryStreamRoundTrip, FileReopenedAndReadBack)
{
    char path[] = "/tmp/kyrvlt_binary_XXXXXX";
    // mkstemp creates the file to reserve a unique name. The descriptor is closed at once because
    // the stream opens the file by its path.
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        // The block destroys the writer before the file is opened again for reading.
        KyrWVltBinaryStream out;
        out.BindToFile(Text(path), "wb");
        out.SetCompatibilityMode(vlt_compat_compact);
        Record::Write(out);
        EXPECT_EQ(out.Flush().GetState(), S_OK);
    }
    {
        KyrWVltBinaryStream in;
        in.BindToFile(Text(path), "rb");
        // The mode is not part of the data, so the reader must choose the same one as the writer;
        // otherwise the first integer would already be misread.
        in.SetCompatibilityMode(vlt_compat_compact);
        ASSERT_NE(in.GetStream(), nullptr);
        Record::Check(in);
    }
    std::remove(path);
}

TEST(BinaryStreamRoundTrip, CompactNegativeZeroReadsBackPositive)
{
    KyrWVltBinaryStream s;
    s.BindToMemoryStream(nullptr, -1);
    s.SetCompatibilityMode(vlt_compat_compact);
    // Compact mode stores this value as a single byte, and the sign does not survive the trip.
    s.WriteDouble(-0.0).AbsoluteSeek(0);
    double d = 7;
    s.ReadDouble(d);
    EXPECT_EQ(d, 0.0);
    // Needed because -0.0 == 0.0 is true, so the comparison above cannot see the sign.
    EXPECT_FALSE(std::signbit(d));
}

TEST(BinaryStreamRoundTrip, TextThatIsNotUtf8KeepsReplacementCharacters)
{
    KyrWVltBinaryStream s;
    // A length of 3 followed by a byte that cannot occur in UTF-8. The text is still accepted,
    // with U+FFFD in place of that byte.
    BindTo(s, {3, 'a', 0xFF, 'b'});
    KyrUnicodeString text;
    s.ReadString(text);
    EXPECT_EQ(s.GetState(), S_OK);
    // The literal is split because a hexadecimal escape takes in all hex digits that follow, and
    // 'b' is one of them.
    EXPECT_EQ(text, Text("a\xEF\xBF\xBD"
                         "b"));
}

// --- failures ---------------------------------------------------------------------

TEST(BinaryStreamFailure, FirstFailureIsKeptAndLaterCallsFailQuietly)
{
    CountingStream s;
    // Two bytes where an int in the default mode needs four, so the first read fails in the middle
    // of the value.
    BindTo(s, {1, 2});
    int32_t v = 42;
    s.ReadInt(v);
    EXPECT_EQ(v, 42); // kept
    EXPECT_EQ(s.GetState(), E_FAIL);
    EXPECT_EQ(s.errors, 1);
    // The state already holds E_FAIL, so neither this code nor the failures after it replace it or
    // reach OnError.
    s.ReturnFailure(E_OUTOFMEMORY, "later");
    s.Seek(vlt_seek_begin, 99);
    double d = 3;
    s.ReadDouble(d);
    EXPECT_EQ(d, 3);
    EXPECT_EQ(static_cast<HRESULT>(s), E_FAIL);
    EXPECT_EQ(s.errors, 1);
    // Reads after a failure change nothing even when bytes arrive.
    s.AbsoluteSeek(0);
    unsigned char b = 9;
    s.ReadByte(b);
    EXPECT_EQ(b, 9);
    // SetState recovers without OnError.
    s.SetState(S_OK);
    // Reads 1, the first byte, which shows that the stream works normally again once the state is
    // cleared.
    s.AbsoluteSeek(0).ReadByte(b);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(s.errors, 1);
}

TEST(BinaryStreamFailure, FailedByteRunIsZeroFilled)
{
    KyrWVltBinaryStream s;
    BindTo(s, {7, 7});
    // Starts with ones to make the zeros visible. Unlike the typed reads, which keep the caller's
    // value on failure, a failed run clears the whole buffer, including the part for which bytes
    // were available.
    unsigned char run[4] = {1, 1, 1, 1};
    s.ReadBytes(run, 4);
    EXPECT_EQ(s.GetState(), E_FAIL);
    EXPECT_EQ(Bytes(run, run + 4), (Bytes{0, 0, 0, 0}));
}

TEST(BinaryStreamFailure, UnknownCompactDoubleTagKeepsTheValue)
{
    CountingStream s;
    // The eight bytes after the tag are all there, so the failure comes from the unknown tag and
    // not from a short stream. Tag 0x50 with eight bytes is the valid form.
    BindTo(s, {0x51, 0, 0, 0, 0, 0, 0, 0, 0});
    s.SetCompatibilityMode(vlt_compat_compact);
    double d = 6.5;
    s.ReadDouble(d);
    EXPECT_EQ(d, 6.5);
    EXPECT_EQ(s.firstError, E_FAIL);
}

struct Hostile
{
    const char* name;
    KyrVltCompatibilityMode mode;
    Bytes bytes;
    // Runs one read on the hostile bytes and checks what became of its target; the loop at the end
    // checks the state and the number of reports.
    std::function<void(KyrWVltBinaryStream&)> read;
};

TEST(BinaryStreamFailure, HostileLengthsAndVarintsFailWithoutAllocating)
{
    // The first entries announce far more content than follows. The later ones hold
    // variable-length numbers that are too long or too large for their type.
    const std::vector<Hostile> cases = {
        {"string 4G",
         vlt_compat_default,
         {0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 'a'},
         [](auto& s) {
             KyrUnicodeString t = Text("kept");
             s.ReadString(t);
             EXPECT_EQ(t, Text("kept"));
         }},
        {"string 2G",
         vlt_compat_default,
         {0xFF, 0xFF, 0xFF, 0xFF, 0x07, 'a', 'b'},
         [](auto& s) {
             // The five size bytes decode to 0x7FFFFFFF, the largest positive 32-bit value, with
             // only two bytes of text behind it.
             KyrVltUTF8String t;
             s.ReadString(t);
         }},
        {"wide fixed string",
         vlt_compat_fixed_string_length,
         {0xFF, 0xFF, 0xFF, 0x7F, 'a'},
         [](auto& s) {
             KyrUnicodeString t;
             s.ReadString(t, true);
         }},
        {"key string",
         vlt_compat_default,
         {0xFF, 0xFF, 0x03, 'a'},
         [](auto& s) {
             // FF FF 03 decodes to 65535, a modest length, but only one byte follows. The key has
             // to keep its earlier value.
             KyrVltKeyString k("kept");
             s.ReadKeyString(k);
             EXPECT_TRUE(k == KyrVltKeyString("kept"));
         }},
        {"binary",
         vlt_compat_fixed_lengths,
         {0xFF, 0xFF, 0xFF, 0x7F, 1},
         [](auto& s) {
             KyrBinary b;
             s.ReadBinary(b);
             EXPECT_EQ(b.getLength(), 0);
         }},
        {"sequence",
         vlt_compat_default,
         {0xFF, 0xFF, 0xFF, 0xFF, 1},
         [](auto& s) {
             // In this mode the length is a fixed four-byte field. With all bits set it is -1 when
             // read as a signed number, so a check against an upper limit alone would let it
             // through.
             _SEQUENCE_octet q;
             s.ReadSequence(q);
             EXPECT_EQ(q.length(), 0);
         }},
        {"size 6 bytes",
         vlt_compat_default,
         {0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
         [](auto& s) {
             // A 32-bit size must end within five bytes. These six decode to zero, so it is the
             // length of the encoding that is refused and not the value.
             uint32_t v = 5;
             s.ReadSize(v);
             EXPECT_EQ(v, 5u);
         }},
        {"size overflows in its 5th byte",
         vlt_compat_default,
         {0x80, 0x80, 0x80, 0x80, 0x10},
         [](auto& s) {
             // The fifth byte starts at bit 28, so 0x10 there would set bit 32, one beyond the
             // type.
             int32_t v = 5;
             s.ReadSize(v);
         }},
        {"compact short overflows",
         vlt_compat_compact,
         {0xFF, 0xFF, 0x04},
         [](auto& s) {
             // The three bytes decode to 81919, which does not fit in 16 bits. The value must be
             // refused and not cut down.
             int16_t v = 5;
             s.ReadShort(v);
             EXPECT_EQ(v, 5);
         }},
        {"size64 11 bytes", vlt_compat_default, Bytes(10, 0xFF),
         [](auto& s) {
             uint64_t v = 5;
             s.ReadSize64(v);
         }},
        {"endless continuation", vlt_compat_compact, Bytes(64, 0x80),
         [](auto& s) {
             // No byte has its top bit clear, so the number never ends. The reader must stop by
             // its own limit and not at the end of the data.
             int64_t v = 5;
             s.ReadInt64(v);
         }},
    };
    for (const Hostile& h : cases) {
        // Each case runs on two backends, since a length can be compared with the remaining bytes
        // only where the stream knows how many there are.
        for (bool memory : {true, false}) {
            SCOPED_TRACE(std::string(h.name) + (memory ? " memory" : " platform stream"));
            CountingStream s;
            if (memory) {
                BindTo(s, h.bytes);
            } else {
                // A stream that cannot tell its size in advance.
                KyrStream* platform = KyrStream::CreateOnMemory();
                platform->Write(h.bytes.data(), static_cast<ULONG>(h.bytes.size()), nullptr);
                // Writing left the position at the end, so it is moved back for the reads.
                platform->Seek(0, KYR_STREAM_SEEK_SET, nullptr);
                s.BindToKyrStream(*platform, 0, 0);
                platform->Release();
            }
            s.SetCompatibilityMode(h.mode);
            h.read(s);
            EXPECT_EQ(s.GetState(), E_FAIL);
            // A length that fails and the content that depends on it must lead to one report and
            // not two.
            EXPECT_EQ(s.errors, 1);
        }
    }
}

TEST(BinaryStreamFailure, LongestVarintsOfEachWidthStillRead)
{
    KyrWVltBinaryStream s;
    // Holds three numbers: FF FF 03 is 65535; 80 80 80 80 0F is 15 shifted left by 28, or
    // 0xF0000000; 80 00 is a zero padded to two bytes, which is accepted because it stays within
    // the length limit.
    BindTo(s, {0xFF, 0xFF, 0x03, 0x80, 0x80, 0x80, 0x80, 0x0F, 0x80, 0x00});
    // Only in compact mode are the short and the int read as variable-length numbers; the size is
    // one in every tested mode.
    s.SetCompatibilityMode(vlt_compat_compact);
    uint16_t u16 = 0;
    uint32_t u32 = 0, padded = 9;
    s.ReadUShort(u16).ReadUInt(u32).ReadSize(padded);
    EXPECT_EQ(u16, 0xFFFF);
    EXPECT_EQ(u32, 0xF0000000u);
    EXPECT_EQ(padded, 0u);
    EXPECT_EQ(s.GetState(), S_OK);
}

// Cuts the record after each possible number of bytes and reads it in full. Whichever value the
// cut falls into, the stream must end in E_FAIL with one report.
TEST(BinaryStreamFailure, TruncatedRecordFailsAtEveryCut)
{
    for (KyrVltCompatibilityMode mode : kModes) {
        KyrWVltBinaryStream out;
        out.BindToMemoryStream(nullptr, -1);
        out.SetCompatibilityMode(mode);
        out.SetEndianness(vlt_big_endian);
        Record::Write(out);
        const Bytes full = Written(out);
        // Stops short of the full size, because the complete record would read without a failure.
        for (size_t cut = 0; cut < full.size(); ++cut) {
            SCOPED_TRACE("mode " + std::to_string(mode) + " cut " + std::to_string(cut));
            CountingStream in;
            BindTo(in, Bytes(full.begin(), full.begin() + static_cast<long>(cut)));
            in.SetCompatibilityMode(mode);
            in.SetEndianness(vlt_big_endian);
            unsigned char b = 0;
            in.ReadByte(b);
            // With a cut of 0 even the first byte is missing, and b keeps its zero.
            if (cut >= 1) {
                EXPECT_EQ(b, 0xFE);
            }
            // Read the rest without checking values: only the state matters.
            char c;
            bool flag;
            int16_t i16;
            uint16_t u16;
            int32_t i32;
            uint32_t u32;
            int64_t i64;
            uint64_t u64;
            float f;
            double d;
            // Follows the order of Record::Write, so that each cut falls into the read of the
            // value it damages. A different order would fail at other places and test less.
            in.ReadChar(c).ReadBool(flag).ReadShort(i16).ReadUShort(u16).ReadInt(i32).ReadInt(i32).ReadUInt(
                u32);
            in.ReadInt64(i64).ReadInt64(i64).ReadUInt64(u64).ReadSize(u32).ReadSize(u32).ReadSize64(u64);
            in.ReadFloat(f).ReadDouble(d).ReadDouble(d).ReadDouble(d).ReadDouble(d).ReadDouble(d);
            KyrUnicodeString t;
            KyrVltUTF8String u8;
            KyrVltKeyString k;
            KyrUuid id;
            KyrBinary blob;
            _SEQUENCE_octet seq;
            char raw[3];
            uint32_t numeric;
            in.ReadString(t).ReadString(t).ReadString(t, true).ReadString(t).ReadString(u8);
            in.ReadKeyString(k).ReadKeyString(k).ReadKeyString(k).ReadUuid(id).ReadBinary(blob).ReadBinary(
                blob);
            in.ReadSequence(seq).ReadSequence(seq).ReadBytes(raw, 3).ReadNumeric(&numeric, 4);
            const int64_t at = in.GetCurrentPosition();
            EXPECT_EQ(in.GetState(), E_FAIL);
            // Dozens of reads may follow the failing one, and none of them may report again.
            EXPECT_EQ(in.errors, 1);
            // A failed read must not leave the position beyond the bytes that exist.
            EXPECT_LE(at, static_cast<int64_t>(cut));
        }
    }
}

TEST(BinaryStreamFailure, NullStreamAccessIsAnAbend)
{
    // Static because the handler is a plain function pointer: the lambda cannot capture, but it
    // can use a static variable. The list is cleared next, as it outlives a single run of the
    // test.
    static std::vector<std::string> abends;
    abends.clear();
    const KyrVltAbendFunction previous =
        KyrVltSetAbendFunction([](const char* message, const char* source, int) {
            abends.push_back(std::string(message) + "@" + source);
        });
    CountingStream s;
    // Asking for the stream is allowed while none is bound and gives null. The calls further down,
    // which need a stream, are the ones that report.
    EXPECT_EQ(s.GetStream(), nullptr);
    int32_t v = 4;
    s.WriteInt(1).ReadInt(v);
    EXPECT_EQ(v, 4);
    EXPECT_EQ(s.GetState(), STG_E_INVALIDHANDLE);
    EXPECT_EQ(s.errors, 1);
    // Without a stream there is no position, and -1 says so.
    EXPECT_EQ(s.GetCurrentPosition(), -1);
    // Every access to the missing stream is reported as an abend, while OnError is called for the
    // first failure only: three reports here against one error.
    ASSERT_EQ(abends.size(), 3u);
    EXPECT_EQ(abends[0], "NULL stream access@KyrVltKernel.m/src/KyrVltBinaryStreamBase");
    // The handler is global to the process, so the previous one is put back for the tests that
    // follow.
    KyrVltSetAbendFunction(previous);
}

TEST(BinaryStreamFailure, BindingFailuresLeaveTheNullStream)
{
    KyrWVltBinaryStream file;
    file.BindToFile(Text("/nonexistent/dir/file.bin"), "rb");
    EXPECT_TRUE(FAILED(file.GetState()));
    // The state has to carry a code that tells why the file did not open, not the general failure
    // code.
    EXPECT_NE(file.GetState(), E_FAIL);
    EXPECT_EQ(file.GetStream(), nullptr);

    KyrVltSR<KyrIVltBinaryStream> result;
    EXPECT_EQ(KyrWVltBinaryStream::CreateBoundedStream(nullptr, 0, 1, result), E_INVALIDARG);
    KyrVltSR<KyrIVltBinaryStream> memory;
    memory.Steal(KyrWVltBinaryStream::CreateMemoryStream(nullptr, -1));
    EXPECT_EQ(KyrWVltBinaryStream::CreateBoundedStream(memory, -1, 1, result), E_INVALIDARG);
    // A length of -1 is a valid request, so -2 is the first negative length to be refused. The
    // call before it does the same for a negative start.
    EXPECT_EQ(KyrWVltBinaryStream::CreateBoundedStream(memory, 0, -2, result), E_INVALIDARG);
    // This function has no result code; a null file gives a null stream.
    EXPECT_EQ(KyrWVltBinaryStream::CreateFileStream(nullptr, true), nullptr);
    int64_t size = 0;
    EXPECT_EQ(KyrWVltBinaryStream::GetSize(nullptr, size), E_INVALIDARG);
}

TEST(BinaryStreamDeathTest, FileModeWithoutBinaryIsABrokenInvariant)
{
    KyrWVltBinaryStream s;
    // The mode string must contain 'b'. The check comes first, so the path does not matter.
    KYR_EXPECT_FATAL(s.BindToFile(Text("/tmp/x"), "r"), "AssertionFailed:strchr\\(iMode, 'b'\\)");
}

// --- positioning -------------------------------------------------------------------

TEST(BinaryStreamPosition, PeekValueConsumesOnlyAMatch)
{
    CountingStream s;
    BindTo(s, {5, 6});
    // The byte is read, compared and given back, so the position returns to 0 when it does not
    // match.
    EXPECT_FALSE(s.PeekValue(6));
    EXPECT_EQ(s.GetCurrentPosition(), 0);
    EXPECT_TRUE(s.PeekValue(5));
    EXPECT_EQ(s.GetCurrentPosition(), 1);
    EXPECT_TRUE(s.PeekValue(6));
    // At the end: no match, no step back, the failure recorded.
    EXPECT_FALSE(s.PeekValue(0));
    EXPECT_EQ(s.GetCurrentPosition(), 2);
    EXPECT_EQ(s.GetState(), E_FAIL);
}

TEST(BinaryStreamPosition, SeekReallocateAndBuffer)
{
    KyrWVltBinaryStream s;
    s.BindToMemoryStream(nullptr, -1);
    // Reserves room without changing the content: the buffer fetched below has 8 bytes, not 10000.
    s.Reallocate(10000);
    EXPECT_EQ(s.GetState(), S_OK);
    // The seek goes back over the second int, so 9 replaces 8 and the stream holds 7 and 9.
    s.WriteInt(7).WriteInt(8).Seek(vlt_seek_current, -4).WriteInt(9);
    // One byte past the end is refused. The state has to be cleared afterwards, or the calls below
    // would fail too.
    s.Seek(vlt_seek_end, 1);
    EXPECT_EQ(s.GetState(), E_FAIL);
    s.SetState(S_OK);
    char* buffer = nullptr;
    int64_t size = 0;
    // Passing true detaches the buffer from the stream. It then belongs to the caller, who gives
    // it back with std::free.
    ASSERT_EQ(s.GetMemoryStreamBuffer(true, buffer, size), S_OK);
    EXPECT_EQ(Bytes(buffer, buffer + size), (Bytes{7, 0, 0, 0, 9, 0, 0, 0}));
    std::free(buffer);
    // Detached: empty, and growable again.
    EXPECT_EQ(s.GetCurrentPosition(), 0);
    s.WriteByte(static_cast<unsigned char>(1));
    EXPECT_EQ(Written(s), Bytes{1});
    s.Flush();
    EXPECT_EQ(s.GetState(), S_OK);

    // A caller's buffer cannot be reallocated.
    char fixed[4];
    KyrWVltBinaryStream onFixed;
    // The stream writes into storage it does not own and so cannot enlarge; the request ends in
    // E_OUTOFMEMORY.
    onFixed.BindToMemoryStream(fixed, 4);
    onFixed.Reallocate(8);
    EXPECT_EQ(onFixed.GetState(), E_OUTOFMEMORY);

    // Another backend: no buffer, and Reallocate does nothing.
    KyrWVltBinaryStream other(KyrVltSR<KyrIVltBinaryStream>().Get());
    KyrStream* platform = KyrStream::CreateOnMemory();
    other.BindToKyrStream(*platform, -1, 0);
    platform->Release();
    other.Reallocate(100);
    EXPECT_EQ(other.GetState(), S_OK);
    // On failure both outputs are reset. This matters here because buffer still holds the address
    // that was freed above.
    EXPECT_EQ(other.GetMemoryStreamBuffer(false, buffer, size), E_FAIL);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(size, 0);
}

TEST(BinaryStreamPosition, SetStreamKeepsTheState)
{
    KyrVltSR<KyrIVltBinaryStream> a, b;
    a.Steal(KyrWVltBinaryStream::CreateMemoryStream(nullptr, -1));
    b.Steal(KyrWVltBinaryStream::CreateMemoryStream(nullptr, -1));
    KyrWVltBinaryStream s(a);
    // One reference belongs to a and one to the stream object, which shows that binding takes its
    // own.
    EXPECT_EQ(a->GetRefCount(), 2u);
    s.ReturnFailure(E_ACCESSDENIED, nullptr);
    // Changing the stream releases the old one but does not clear a recorded failure. Callers who
    // want to go on with the new stream have to call SetState themselves.
    s.SetStream(b);
    EXPECT_EQ(a->GetRefCount(), 1u);
    EXPECT_EQ(s.GetStream(), b.Get());
    EXPECT_EQ(s.GetState(), E_ACCESSDENIED);
    EXPECT_GE(KyrWVltBinaryStream::GetOptimalBufferSize(), 1);
}

} // namespace
