// Dictionaries of key strings and identifiers, archives and raw copies.
#include "KyrVltBinaryStreamDictionary.h"
#include "KyrStream.h"
#include "KyrTestSupport.h"
#include "KyrWVltBinaryStream.h"

#include "KyrStreamBytes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

using kyrtest::BindTo;
using kyrtest::Bytes;
using kyrtest::Written;

// Keeps the order of the list, and that order counts: CreateWithKnownKeys numbers the keys from 1
// in the order given, so Keys({"x", "y"}) makes y index 2.
KyrVltArray<KyrVltKeyString> Keys(std::initializer_list<const char*> texts)
{
    KyrVltArray<KyrVltKeyString> keys;
    for (const char* t : texts)
        keys.Append(KyrVltKeyString(t));
    return keys;
}

// Lays the four words out with the most significant byte first, whatever the byte order of the
// machine. Id(0, 0, 0, 1) is fifteen zero bytes followed by 1.
KyrUuid Id(uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
    unsigned char bytes[16];
    const uint32_t words[4] = {a, b, c, d};
    for (int k = 0; k < 4; ++k)
        for (int i = 0; i < 4; ++i)
            bytes[4 * k + i] = static_cast<unsigned char>(words[k] >> (24 - 8 * i));
    KyrUuid id;
    id.set(bytes);
    return id;
}

// A key's text is written with its first use and later uses write the index alone. Here the bytes
// split into 1, 1, 'a' (new index 1, length 1, text), then 1 (a again), then 2, 1, 'b'.
TEST(BinaryStreamDictionary, StreamingKeysTravelOnce)
{
    KyrWVltBinaryStream out;
    out.BindToMemoryStream(nullptr, -1);
    out.EnableDictionary();
    out.WriteKeyString(KyrVltKeyString("a"))
        .WriteKeyString(KyrVltKeyString("a"))
        .WriteKeyString(KyrVltKeyString("b"));
    EXPECT_EQ(Written(out), (Bytes{1, 1, 'a', 1, 2, 1, 'b'}));

    KyrWVltBinaryStream in;
    BindTo(in, Written(out));
    // The reader starts with an empty dictionary and fills it while reading, so it must meet the
    // keys in the order they were written. Starting in the middle would meet an index whose text
    // has gone by.
    in.EnableDictionary();
    KyrVltKeyString a1, a2, b;
    in.ReadKeyString(a1).ReadKeyString(a2).ReadKeyString(b);
    EXPECT_EQ(in.GetState(), S_OK);
    EXPECT_TRUE(a1 == KyrVltKeyString("a"));
    EXPECT_TRUE(a2 == KyrVltKeyString("a"));
    EXPECT_TRUE(b == KyrVltKeyString("b"));
    KyrVltArray<KyrVltKeyString> keys;
    // Three reads leave two entries, as the second read of a found index 1 already present.
    EXPECT_EQ(in.GetDictionary()->GetKeys(keys), S_OK);
    EXPECT_EQ(keys.Size(), 2);
}

TEST(BinaryStreamDictionary, KnownAndInheritedKeys)
{
    // The parent knows x and y; the child's own keys follow them.
    auto writerParent = KyrIVltBinaryStreamDictionary::CreateWithKnownKeys(Keys({"x", "y"}));
    // The parent holds two keys at this moment, so the child's own numbering starts at 3. Keys
    // added to the parent later do not move that start.
    auto writerChild = KyrIVltBinaryStreamDictionary::Create(writerParent);
    // The parent learns w after the child was made: the child names w as its own.
    KyrWVltBinaryStream side;
    side.BindToMemoryStream(nullptr, -1);
    side.SetDictionary(writerParent).WriteKeyString(KyrVltKeyString("w"));
    EXPECT_EQ(Written(side), (Bytes{3, 1, 'w'}));

    KyrWVltBinaryStream out;
    out.BindToMemoryStream(nullptr, -1);
    out.SetDictionary(writerChild);
    // y is found in the parent and goes out as 2 with no text. z becomes 3 and w becomes 4, both
    // with their text, although the parent has meanwhile given 3 to w for itself.
    out.WriteKeyString(KyrVltKeyString("y"))
        .WriteKeyString(KyrVltKeyString("z"))
        .WriteKeyString(KyrVltKeyString("w"));
    EXPECT_EQ(Written(out), (Bytes{2, 3, 1, 'z', 4, 1, 'w'}));

    // The reader's parent has just x and y and was never told of w. Reading still works because w
    // travels with its text as a key of the child; what must match is the number of parent keys
    // when the child is made.
    auto readerParent = KyrIVltBinaryStreamDictionary::CreateWithKnownKeys(Keys({"x", "y"}));
    KyrWVltBinaryStream in;
    BindTo(in, Written(out));
    in.SetDictionary(KyrIVltBinaryStreamDictionary::Create(readerParent));
    KyrVltKeyString y, z, w;
    in.ReadKeyString(y).ReadKeyString(z).ReadKeyString(w);
    EXPECT_EQ(in.GetState(), S_OK);
    EXPECT_TRUE(y == KyrVltKeyString("y"));
    EXPECT_TRUE(z == KyrVltKeyString("z"));
    EXPECT_TRUE(w == KyrVltKeyString("w"));
    // Only the own keys are listed.
    KyrVltArray<KyrVltKeyString> keys;
    in.GetDictionary()->GetKeys(keys);
    EXPECT_EQ(keys.Size(), 2);
}

TEST(BinaryStreamDictionary, UnknownIndexReadsAsCorruptedString)
{
    // An empty dictionary can take 1 as its first new index and nothing else, so 0, 5 and 2 are
    // refused, the last one even with a well-formed text behind it. In the fourth case index 1 is
    // right but the bytes stop after the length, before any text.
    for (const Bytes& bytes : {Bytes{0}, Bytes{5}, Bytes{2, 1, 'q'}, Bytes{1, 0xFF, 0x0F}}) {
        KyrWVltBinaryStream in;
        BindTo(in, bytes);
        in.EnableDictionary();
        KyrVltKeyString key("before");
        in.ReadKeyString(key);
        EXPECT_EQ(in.GetState(), E_FAIL);
        // A refused index replaces the caller's key with a marker text, so "before" must be gone.
        // For the cut text only the failed state is checked.
        if (bytes[0] != 1) {
            EXPECT_TRUE(key == KyrVltKeyString("corrupted string"));
        }
    }
}

// Each of the four words is written as its difference from the same word of the previous
// identifier, with the sign folded into the lowest bit: +1 becomes 2 and -1 becomes 1. The steps
// depend on each other, so adding or moving one changes the bytes expected of those after it.
TEST(BinaryStreamDictionary, IdentifiersAreDifferences)
{
    struct Step
    {
        KyrUuid id;
        Bytes bytes;
    };
    // The sixth step goes from 65535 to 1 in the third word, a difference of -65534. Folded, that
    // is 2 * 65534 - 1 = 131067, or 0x1FFFB, and in groups of seven bits, lowest first, it gives
    // FB FF 07. The fifth step has the larger third word in four plain bytes instead, FF FF 00 00.
    const std::vector<Step> steps = {
        {Id(0, 0, 0, 1), {0x4F, 0, 0, 0, 2}},
        {Id(0, 0, 0, 1), {0x4F, 0, 0, 0, 0}},
        {KyrUuid(), {0x50}}, // the previous identifier stays
        {Id(0, 0, 0, 0), {0x50}},
        {Id(0, 0, 65535, 1), {0x4B, 0, 0, 0xFF, 0xFF, 0, 0, 0}},
        {Id(0, 0, 1, 1), {0x4F, 0, 0, 0xFB, 0xFF, 0x07, 0}},
        {Id(0xFFFFFFFF, 0, 1, 1), {0x4F, 1, 0, 0, 0}}, // wraps: -1
    };
    KyrWVltBinaryStream out;
    out.BindToMemoryStream(nullptr, -1);
    out.EnableDictionary();
    Bytes all;
    for (const Step& step : steps) {
        // The size before the write marks where this step's bytes begin, so each step is compared
        // on its own and a mismatch points at one identifier.
        const size_t before = Written(out).size();
        out.WriteUuid(step.id);
        const Bytes now = Written(out);
        EXPECT_EQ(Bytes(now.begin() + static_cast<long>(before), now.end()), step.bytes);
    }
    KyrWVltBinaryStream in;
    BindTo(in, Written(out));
    in.EnableDictionary();
    for (const Step& step : steps) {
        // Starting from all ones makes a read that leaves the identifier untouched fail, also for
        // the steps that expect zero.
        KyrUuid id("ffffffff-ffff-ffff-ffff-ffffffffffff");
        in.ReadUuid(id);
        EXPECT_TRUE(id == step.id);
    }
    EXPECT_EQ(in.GetState(), S_OK);
}

TEST(BinaryStreamDictionary, RandomIdentifiersRoundTripInBothOrders)
{
    // The fixed seed repeats the sequence on each run. The two random() calls among the arguments
    // of Id may be evaluated in either order, so the identifiers can differ between compilers; the
    // test compares with the stored list and does not depend on their values.
    std::mt19937 random(7);
    for (KyrVltEndianness order : {vlt_little_endian, vlt_big_endian}) {
        std::vector<KyrUuid> ids;
        uint32_t base = random();
        for (int i = 0; i < 200; ++i) {
            // Every third step is a jump over the whole 32-bit range and the others stay below
            // 70000, so short and long differences both occur. The unsigned sum may wrap, which is
            // wanted here.
            base += i % 3 == 0 ? random() : random() % 70000;
            // Zero identifiers come at i = 0, 17, 34 and so on, which puts one at the very start,
            // before there is a previous identifier to differ from.
            ids.push_back(i % 17 == 0 ? KyrUuid() : Id(random(), base, base ^ 5, random() % 3));
        }
        KyrWVltBinaryStream out;
        out.BindToMemoryStream(nullptr, -1);
        out.SetEndianness(order);
        out.SetCompatibilityMode(vlt_compat_compact);
        out.EnableDictionary();
        for (const KyrUuid& id : ids)
            out.WriteUuid(id);
        KyrWVltBinaryStream in;
        BindTo(in, Written(out));
        // Byte order and compatibility mode are set to the writer's values before the first read.
        in.SetEndianness(order);
        in.SetCompatibilityMode(vlt_compat_compact);
        in.EnableDictionary();
        for (const KyrUuid& id : ids) {
            KyrUuid read;
            in.ReadUuid(read);
            EXPECT_TRUE(read == id);
        }
        EXPECT_EQ(in.GetState(), S_OK);
    }
}

TEST(BinaryStreamDictionary, BadIdentifierHeadGivesZero)
{
    // The first four heads are refused for their value. 0x4F is a head the writer does use, but
    // here the four differences that should follow are absent, so the read fails for lack of bytes
    // and the resulting identifier is left unchecked.
    for (unsigned char head : {0x00, 0x30, 0x60, 0xC0, 0x4F}) {
        KyrWVltBinaryStream in;
        BindTo(in, {head});
        in.EnableDictionary();
        KyrUuid id("ffffffff-ffff-ffff-ffff-ffffffffffff");
        in.ReadUuid(id);
        EXPECT_EQ(in.GetState(), E_FAIL) << int(head);
        if (head != 0x4F) {
            EXPECT_TRUE(id == KyrUuid()) << int(head);
        }
    }
}

// A dictionary with the plain forms only: the bytes of a stream without one.
class PlainDictionary : public KyrIVltBinaryStreamDictionary
{
};

TEST(BinaryStreamDictionary, PlainFormsWriteWhatNoDictionaryWrites)
{
    KyrVltSR<KyrIVltBinaryStreamDictionary> plain;
    plain.Steal(new PlainDictionary);
    KyrWVltBinaryStream with, without;
    with.BindToMemoryStream(nullptr, -1);
    without.BindToMemoryStream(nullptr, -1);
    with.SetDictionary(plain);
    // The same calls go to both streams, a null key among them, so the comparison covers the null
    // form as well as text and identifier.
    for (KyrWVltBinaryStream* s : {&with, &without})
        s->WriteKeyString(KyrVltKeyString("key")).WriteUuid(Id(1, 2, 3, 4)).WriteKeyString(KyrVltKeyString());
    EXPECT_EQ(Written(with), Written(without));
    KyrVltArray<KyrVltKeyString> keys;
    EXPECT_EQ(plain->GetKeys(keys), E_NOTIMPL);
    // The stream is read back through the dictionary it was written with. The variable none starts
    // as "x" so that a null key read back can be told from one that was not set.
    with.AbsoluteSeek(0);
    KyrVltKeyString key, none("x");
    KyrUuid id;
    with.ReadKeyString(key).ReadUuid(id).ReadKeyString(none);
    EXPECT_TRUE(key == KyrVltKeyString("key"));
    EXPECT_TRUE(id == Id(1, 2, 3, 4));
    EXPECT_TRUE(none == KyrVltKeyString::Null());
}

// --- archives -----------------------------------------------------------------------

TEST(BinaryStreamArchive, DictionarySectionAfterTheRecords)
{
    KyrWVltBinaryStream out;
    out.BindToMemoryStream(nullptr, -1);
    out.SetEndianness(vlt_big_endian);
    EXPECT_EQ(out.BeginWriteArchive(1), S_OK);
    // Beginning an archive overrides the big-endian setting made just before, so the format has
    // one byte order. The reader below sets big-endian too and must also end up little-endian.
    EXPECT_EQ(out.GetStreamEndianness(), vlt_little_endian);
    out.WriteKeyString(KyrVltKeyString("x"));
    EXPECT_EQ(out.EndWriteArchive(), S_OK);
    EXPECT_EQ(out.GetDictionary(), nullptr);
    // Four header bytes come first, then 9 as a little-endian 32-bit offset from the start of the
    // stream. The record at position 8 is the bare index 1. At 9 the section starts with its mark
    // 0x91, then a count of 1 and the entry 1, 1, 'x'.
    const Bytes image = {0x42, 1, 1, 1, 9, 0, 0, 0, 1, 0x91, 1, 1, 1, 'x'};
    EXPECT_EQ(Written(out), image);

    KyrWVltBinaryStream in;
    BindTo(in, image);
    in.SetEndianness(vlt_big_endian);
    EXPECT_EQ(in.BeginReadArchive(), S_OK);
    // The section at the end has been loaded by now, and the position is back at the first record,
    // just behind the header and the offset.
    EXPECT_EQ(in.GetCurrentPosition(), 8);
    KyrVltKeyString key;
    in.ReadKeyString(key);
    EXPECT_TRUE(key == KyrVltKeyString("x"));
    EXPECT_EQ(in.EndReadArchive(), S_OK);
    EXPECT_EQ(in.GetDictionary(), nullptr);
    EXPECT_EQ(in.GetStreamEndianness(), vlt_little_endian);
}

TEST(BinaryStreamArchive, WithoutDictionaryAndArchiveFlag)
{
    KyrWVltBinaryStream out;
    out.BindToMemoryStream(nullptr, -1);
    out.SetArchiveFlag(0);
    out.BeginWriteArchive(0);
    // With no dictionary the key goes out as length and text in place. The header is then four
    // bytes with no offset after it, so the record starts at position 4 instead of 8.
    out.WriteKeyString(KyrVltKeyString("k"));
    out.EndWriteArchive();
    EXPECT_EQ(Written(out), (Bytes{0x42, 0, 0, 1, 1, 'k'}));
    KyrWVltBinaryStream in;
    BindTo(in, Written(out));
    EXPECT_EQ(in.BeginReadArchive(), S_OK);
    EXPECT_FALSE(in.GetArchiveFlag());
}

TEST(BinaryStreamArchive, BadHeadersAndSections)
{
    // result is what BeginReadArchive returns and state is what the stream holds afterwards. They
    // differ where the header bytes could be read but their values were refused: the call fails
    // and the stream stays S_OK.
    struct Case
    {
        const char* name;
        Bytes bytes;
        HRESULT result;
        HRESULT state;
    };
    // An offset of 8 puts the section right behind the header, with no records between. Offset 80
    // lies outside an eight-byte stream. "wrong index" starts with 2 where 1 is due, and
    // "duplicate key" gives x both 1 and 2. The bytes of "huge count" make 0xFFFFFFFF in groups of
    // seven bits, with no entries behind them.
    const std::vector<Case> cases = {
        {"not B", {0x43, 1, 0, 1}, E_FAIL, S_OK},
        {"flag 2", {0x42, 2, 0, 1}, E_FAIL, S_OK},
        {"last byte 2", {0x42, 1, 0, 2}, E_FAIL, S_OK},
        {"cut header", {0x42, 1}, E_FAIL, E_FAIL},
        {"bad section mark", {0x42, 1, 1, 1, 8, 0, 0, 0, 0x92, 0}, E_FAIL, E_FAIL},
        {"section past the end", {0x42, 1, 1, 1, 80, 0, 0, 0}, E_FAIL, E_FAIL},
        {"wrong index", {0x42, 1, 1, 1, 8, 0, 0, 0, 0x91, 1, 2, 1, 'x'}, E_FAIL, E_FAIL},
        {"duplicate key", {0x42, 1, 1, 1, 8, 0, 0, 0, 0x91, 2, 1, 1, 'x', 2, 1, 'x'}, E_FAIL, E_FAIL},
        {"huge count", {0x42, 1, 1, 1, 8, 0, 0, 0, 0x91, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, E_FAIL, E_FAIL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KyrWVltBinaryStream in;
        BindTo(in, c.bytes);
        EXPECT_EQ(in.BeginReadArchive(), c.result);
        EXPECT_EQ(in.GetState(), c.state);
    }
}

TEST(BinaryStreamArchiveDeathTest, NoDictionaryMayBeSetAlready)
{
    KyrWVltBinaryStream s;
    s.BindToMemoryStream(nullptr, -1);
    // This dictionary stays set, which is what both of the following calls run into. The third
    // check is separate: a list of known keys must not repeat a key.
    s.EnableDictionary();
    KYR_EXPECT_FATAL(s.BeginWriteArchive(1), "AssertionFailed:!m_dictionary");
    KYR_EXPECT_FATAL(s.EnableDictionary(), "AssertionFailed:!m_dictionary");
    KYR_EXPECT_FATAL(KyrIVltBinaryStreamDictionary::CreateWithKnownKeys(Keys({"a", "a"})),
                     "AssertionFailed:inserted");
}

// --- copies ---------------------------------------------------------------------------

TEST(BinaryStreamCopy, FromEveryKindOfSource)
{
    // The factor 7 is odd, so the bytes pass through all 256 values before repeating, and a copy
    // that starts a few bytes off does not match.
    std::string content(300000, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 7);
    // Copies from the source's current position, given as skip, to the end. The byte written first
    // puts the target at offset 1, so the copy has to append there. ASSERT_EQ leaves the lambda on
    // a wrong length, before memcmp could run past the shorter buffer.
    auto check = [&](KyrIVltBinaryStream& source, int64_t skip) {
        KyrWVltBinaryStream target;
        target.BindToMemoryStream(nullptr, -1);
        target.WriteByte('>');
        target.WriteStream(source);
        EXPECT_EQ(target.GetState(), S_OK);
        const Bytes out = Written(target);
        ASSERT_EQ(out.size(), content.size() + 1 - static_cast<size_t>(skip));
        EXPECT_EQ(std::memcmp(out.data() + 1, content.data() + skip, out.size() - 1), 0);
    };
    {
        KyrWVltBinaryStream memory;
        memory.BindToMemoryStream(nullptr, -1);
        memory.WriteBytes(content.data(), static_cast<int64_t>(content.size())).AbsoluteSeek(5);
        check(*memory.GetStream(), 5);
        // Copying moves the source: it started at 5 and now stands at its end.
        EXPECT_EQ(memory.GetCurrentPosition(), static_cast<int64_t>(content.size()));
    }
    {
        KyrStream* platform = KyrStream::CreateOnMemory();
        platform->Write(content.data(), static_cast<ULONG>(content.size()), nullptr);
        platform->Seek(0, KYR_STREAM_SEEK_SET, nullptr);
        KyrWVltBinaryStream source;
        source.BindToKyrStream(*platform, -1, 0);
        // The source is read after this release, so the binding has to hold a reference of its
        // own.
        platform->Release();
        source.AbsoluteSeek(100);
        KyrWVltBinaryStream target;
        target.BindToMemoryStream(nullptr, -1);
        target.WriteByte('>').WriteStream(source);
        EXPECT_EQ(target.GetState(), S_OK);
        // 300000 - 100 bytes are left from position 100, and the leading byte adds one, hence the
        // 99.
        EXPECT_EQ(Written(target).size(), content.size() - 99);
        // Nothing left to copy.
        target.WriteStream(source);
        EXPECT_EQ(target.GetState(), S_OK);
    }
    {
        KyrWVltBinaryStream inner;
        inner.BindToMemoryStream(nullptr, -1);
        inner.WriteBytes(content.data(), static_cast<int64_t>(content.size()));
        KyrVltSR<KyrIVltBinaryStream> window;
        // The inner stream stands at its end after the write, yet the whole content is expected,
        // because the window has its own position starting at 0.
        KyrWVltBinaryStream::CreateBoundedStream(inner.GetStream(), 0, -1, window);
        check(*window, 0);
    }
}

} // namespace
