// Typed values through binary streams: kind codes, variant and CORBA values,
// maps and key-value blocks, and reading them from damaged bytes.
#include "KyrOmy/CORBAAny.h"
#include "KyrOmy/_SEQUENCE_CORBAAny.h"
#include "KyrOmy/_SEQUENCE_octet.h"
#include "KyrStream.h"
#include "KyrTestSupport.h"
#include "KyrVltUTF8String.h"
#include "KyrWVltBinaryStream.h"

#include "KyrAnyBuilders.h"
#include "KyrStreamBytes.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using kyrtest::AnyList;
using kyrtest::BindTo;
using kyrtest::Bytes;
using kyrtest::Ident;
using kyrtest::Nested;
using kyrtest::Typed;
using kyrtest::Written;

typedef KyrVltOMap<KyrVltKeyString, KyrVltAny> AnyMap;

// Settings that writer and reader must agree on. A bare record does not carry them: the int 5 is
// 04 05 00 00 00 in the default mode and 04 0A in the compact one, so reading with another setup
// misreads the bytes.
struct StreamSetup
{
    KyrVltCompatibilityMode mode;
    KyrVltEndianness order;
    bool dictionary;
};

std::string Name(const StreamSetup& s)
{
    return "mode " + std::to_string(s.mode) + (s.order == vlt_big_endian ? " big" : " little") +
           (s.dictionary ? " with dictionary" : "");
}

std::vector<StreamSetup> AllSetups()
{
    std::vector<StreamSetup> all;
    // The loop walks the enum by number, so it relies on vlt_compat_default and vlt_compat_compact
    // being the two ends with no gaps between them. A mode numbered outside that range would
    // silently go untested. Each mode gives four setups: two byte orders, with and without
    // dictionary.
    for (int mode = vlt_compat_default; mode <= vlt_compat_compact; ++mode)
        for (KyrVltEndianness order : {vlt_little_endian, vlt_big_endian})
            for (bool dictionary : {false, true})
                all.push_back({static_cast<KyrVltCompatibilityMode>(mode), order, dictionary});
    return all;
}

// Call it on a freshly bound stream before the first value. The dictionary is only ever switched
// on here, so a stream that already has one would keep it under a setup that asks for none.
void Prepare(KyrWVltBinaryStream& s, const StreamSetup& setup)
{
    s.SetCompatibilityMode(setup.mode);
    s.SetEndianness(setup.order);
    if (setup.dictionary) s.EnableDictionary();
}

Bytes WriteWith(const StreamSetup& setup, const std::function<void(KyrWVltBinaryStream&)>& write)
{
    KyrWVltBinaryStream out;
    out.BindToMemoryStream(nullptr, -1);
    Prepare(out, setup);
    write(out);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot
    // be used in a function that returns Bytes. After a failed write the bytes written so far are
    // still returned, so the caller's comparison may fail as well.
    EXPECT_EQ(out.GetState(), S_OK) << Name(setup);
    return Written(out);
}

// Reads bytes with read; the state after it.
HRESULT ReadWith(const StreamSetup& setup, const Bytes& bytes,
                 const std::function<void(KyrWVltBinaryStream&)>& read)
{
    KyrWVltBinaryStream in;
    BindTo(in, bytes);
    Prepare(in, setup);
    read(in);
    // The state is handed back unchecked because some callers want S_OK and others want a failure.
    // Callers chain several reads and look at the state once, so an error in an early read has to
    // survive the later ones.
    return in.GetState();
}

Bytes WriteAnyDefault(const KyrVltAny& v, KyrVltCompatibilityMode mode = vlt_compat_default,
                      KyrVltEndianness order = vlt_little_endian)
{
    return WriteWith({mode, order, false}, [&](KyrWVltBinaryStream& s) { s.WriteAny(v); });
}

KyrVltAny Time(long long seconds)
{
    return KyrVltAny::CreateTime(seconds);
}

KyrVltAny Enum(const char* type, int value)
{
    return KyrVltAny::CreateEnum(KyrVltKeyString(type), value);
}

// The values of every kind that has a record form, single and as lists.
std::vector<std::pair<const char*, KyrVltAny>> EveryKind()
{
    KyrVltAny bools = Typed({KyrVltAny::CreateBoolean(1), KyrVltAny::CreateBoolean(0)});
    KyrVltAny times = Typed({Time(1), Time(-5), Time(1700000000)});
    // A single enum is missing from the table below; SingleAnyAndEnumComeBackAsLists covers it
    // together with the one-item any list.
    KyrVltAny enums = Typed({Enum("Color", 2), Enum("Color", -1)});
    // Positions matter: SampleRecord and the platform stream test take element 24, counted from 0,
    // which is "any list". Put new rows after it or adjust both. The repeated identifiers and
    // uuids ("x", "y", "x") make a dictionary meet an entry it already knows.
    return {
        {"void", KyrVltAny()},
        {"boolean", KyrVltAny::CreateBoolean(1)},
        {"octet", KyrVltAny(static_cast<unsigned char>(200))},
        {"int", KyrVltAny(-123456)},
        {"int min", KyrVltAny(INT32_MIN)},
        {"int64", KyrVltAny(static_cast<long long>(INT64_MIN))},
        {"double", KyrVltAny(2.5)},
        {"double -1", KyrVltAny(-1.0)},
        {"string", KyrVltAny("na\xC3\xAFve")},
        {"empty string", KyrVltAny("")},
        {"identifier", Ident("name")},
        {"uuid", kyrtest::Uuid(0xA0)},
        {"time", Time(1700000000)},
        {"boolean list", bools},
        {"octet list",
         Typed({KyrVltAny(static_cast<unsigned char>(1)), KyrVltAny(static_cast<unsigned char>(255))})},
        {"int list", Typed({KyrVltAny(1), KyrVltAny(-2), KyrVltAny(300000)})},
        {"empty int list", KyrVltAny::CreateList(vlt_int)},
        {"int64 list", Typed({KyrVltAny(1LL), KyrVltAny(static_cast<long long>(INT64_MAX))})},
        {"double list", Typed({KyrVltAny(0.0), KyrVltAny(1.0), KyrVltAny(-3.75)})},
        {"string list", Typed({KyrVltAny("a"), KyrVltAny(""), KyrVltAny("\xE2\x82\xAC")})},
        {"identifier list", Typed({Ident("x"), Ident("y"), Ident("x")})},
        {"uuid list", Typed({kyrtest::Uuid(1), kyrtest::Uuid(2), kyrtest::Uuid(1)})},
        {"time list", times},
        {"enum list", enums},
        {"any list", AnyList({KyrVltAny(1), KyrVltAny("s"), KyrVltAny(), Ident("k"), Time(7)})},
        {"empty any list", KyrVltAny::CreateList(vlt_any)},
    };
}

TEST(BinaryStreamValues, KindCodes)
{
    const std::pair<KyrVltKind, int> codes[] = {
        {vlt_void, 1},       {vlt_boolean, 2},   {vlt_octet, 3},  {vlt_int, 4},        {vlt_double, 5},
        {vlt_string, 6},     {vlt_uuid, 7},      {vlt_int64, 8},  {vlt_identifier, 9}, {vlt_time, 10},
        {vlt_enum, 11},      {vlt_techno, 45},   {vlt_error, 46}, {vlt_component, 47}, {vlt_specobject, 48},
        {vlt_attribute, 49}, {vlt_external, 50}, {vlt_any, 51},
    };
    // One slot for each possible code byte. The first loop marks the codes in the table, and the
    // last loop demands vlt_LASTKIND for the others: 0, 12 to 44 and 52 to 255. Those include
    // 0x44, the record byte of an int list, so DecodeKind expects a code without the list flag
    // 0x40.
    std::vector<bool> coded(256, false);
    for (const auto& [kind, code] : codes) {
        EXPECT_EQ(KyrWVltBinaryStream::EncodeKind(kind), code) << kind;
        EXPECT_EQ(KyrWVltBinaryStream::DecodeKind(static_cast<unsigned char>(code)), kind) << code;
        coded[code] = true;
    }
    // Kinds without a code, and numbers that are no kind at all, must give the marker VLTPK_LAST
    // instead of some neighbouring code. The writer's assertion tested in
    // KindsWithoutRecordFormAreBrokenInvariants compares against the same marker.
    for (KyrVltKind kind : {vlt_IUnknown, vlt_pointer, vlt_map, vlt_float, vlt_LASTKIND,
                            static_cast<KyrVltKind>(-1), static_cast<KyrVltKind>(1000)})
        EXPECT_EQ(KyrWVltBinaryStream::EncodeKind(kind), KyrWVltBinaryStream::VLTPK_LAST) << kind;
    for (int code = 0; code < 256; ++code) {
        if (coded[code]) continue;
        EXPECT_EQ(KyrWVltBinaryStream::DecodeKind(static_cast<unsigned char>(code)), vlt_LASTKIND) << code;
    }
}

TEST(BinaryStreamValues, ExactBytes)
{
    // A record starts with the kind code; typed lists add 0x40 and a count, so two ints start with
    // 44 02. Compact numbers are zigzag coded, where n becomes 2n and a negative n becomes -2n-1:
    // the int 5 is 0A and the time 2 is 04. An enum has a count even when single: 0B, count 1,
    // length 1, 'E', value 3. These bytes are the stored format, so changing an expectation means
    // that existing data reads differently.
    const struct
    {
        const char* name;
        KyrVltAny value;
        KyrVltCompatibilityMode mode;
        KyrVltEndianness order;
        Bytes bytes;
    } cases[] = {
        {"int", KyrVltAny(5), vlt_compat_default, vlt_little_endian, {0x04, 5, 0, 0, 0}},
        {"int compact", KyrVltAny(5), vlt_compat_compact, vlt_little_endian, {0x04, 0x0A}},
        {"int big", KyrVltAny(5), vlt_compat_default, vlt_big_endian, {0x04, 0, 0, 0, 5}},
        {"void", KyrVltAny(), vlt_compat_default, vlt_little_endian, {0x01}},
        {"booleans",
         Typed({KyrVltAny::CreateBoolean(1), KyrVltAny::CreateBoolean(0), KyrVltAny::CreateBoolean(1)}),
         vlt_compat_default,
         vlt_little_endian,
         {0x42, 3, 1, 0, 1}},
        {"any of one int",
         AnyList({KyrVltAny(5)}),
         vlt_compat_default,
         vlt_little_endian,
         {0x33, 1, 0x04, 5, 0, 0, 0}},
        {"empty int list", KyrVltAny::CreateList(vlt_int), vlt_compat_default, vlt_little_endian, {0x44, 0}},
        {"int list big",
         Typed({KyrVltAny(1), KyrVltAny(2)}),
         vlt_compat_default,
         vlt_big_endian,
         {0x44, 2, 0, 0, 0, 1, 0, 0, 0, 2}},
        {"time", Time(2), vlt_compat_compact, vlt_little_endian, {0x0A, 4}},
        {"enum", Enum("E", 3), vlt_compat_default, vlt_little_endian, {0x0B, 1, 1, 'E', 3}},
        {"string shifted",
         KyrVltAny("a"),
         vlt_compat_shifted_strings,
         vlt_little_endian,
         {0x06, 1, static_cast<unsigned char>('a' + KyrWVltBinaryStream::kStringShift)}},
        {"identifier",
         Ident("id"),
         vlt_compat_fixed_string_length,
         vlt_little_endian,
         {0x09, 2, 0, 'i', 'd'}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WriteAnyDefault(c.value, c.mode, c.order), c.bytes) << c.name;
}

// Equal values of equal extended kinds.
void ExpectSame(const KyrVltAny& got, const KyrVltAny& want, const std::string& where)
{
    // Kind, list flag, size and extended kind are checked beside equality, so that a failure shows
    // which property was lost on the way.
    EXPECT_TRUE(got == want) << where;
    EXPECT_EQ(got.Kind(), want.Kind()) << where;
    EXPECT_EQ(got.IsList(), want.IsList()) << where;
    EXPECT_EQ(got.Size(), want.Size()) << where;
    EXPECT_EQ(got.ExtendedKind(), want.ExtendedKind()) << where;
}

TEST(BinaryStreamValues, EveryKindRoundTripsInEverySetup)
{
    const auto values = EveryKind();
    for (const StreamSetup& setup : AllSetups()) {
        // All values go into one stream back to back. A reader that takes one byte too many or too
        // few for some kind then starts the next value at the wrong place, which shows up in the
        // values after it.
        const Bytes bytes = WriteWith(setup, [&](KyrWVltBinaryStream& s) {
            for (const auto& [name, v] : values)
                s.WriteAny(v);
        });
        // Prefilled with 99, which no entry of EveryKind holds, so a slot that ReadAny left
        // untouched cannot pass as read.
        std::vector<KyrVltAny> read(values.size(), KyrVltAny(99));
        EXPECT_EQ(ReadWith(setup, bytes,
                           [&](KyrWVltBinaryStream& s) {
                               for (KyrVltAny& v : read)
                                   s.ReadAny(v);
                               // Asked inside the callback because the stream is gone once
                               // ReadWith returns. Zero bytes left after the last value proves
                               // that the reads consumed exactly what was written.
                               int64_t left = 0;
                               KyrWVltBinaryStream::GetSize(s.GetStream(), left);
                               EXPECT_EQ(left, 0) << Name(setup);
                           }),
                  S_OK)
            << Name(setup);
        for (size_t i = 0; i < values.size(); ++i)
            ExpectSame(read[i], values[i].second, Name(setup) + ": " + values[i].first);
    }
}

TEST(BinaryStreamValues, SingleAnyAndEnumComeBackAsLists)
{
    const StreamSetup setup{vlt_compat_default, vlt_little_endian, false};
    const KyrVltAny one = AnyList({KyrVltAny(4)});
    const KyrVltAny color = Enum("Color", 9);
    // By the layout in ExactBytes this gives 33 01 04 04 00 00 00 for the any list and 0B 01 05
    // "Color" 09 for the enum. Both records carry a count of 1.
    const Bytes bytes = WriteWith(setup, [&](KyrWVltBinaryStream& s) { s.WriteAny(one).WriteAny(color); });
    KyrVltAny a, e;
    EXPECT_EQ(ReadWith(setup, bytes, [&](KyrWVltBinaryStream& s) { s.ReadAny(a).ReadAny(e); }), S_OK);
    EXPECT_TRUE(a.IsList());
    EXPECT_EQ(a.Kind(), vlt_any);
    // Get counts from 1, so this is the first and only item.
    EXPECT_TRUE(a.Get(1) == KyrVltAny(4));
    // Typed lists of one item are single values here.
    EXPECT_EQ(e.Size(), 1);
    EXPECT_EQ(e.ExtendedKind(), vlt_enum);
    KyrVltKeyString name;
    int value = 0;
    EXPECT_EQ(e.Get(1).GetEnum(name, value), S_OK);
    EXPECT_TRUE(name == KyrVltKeyString("Color"));
    EXPECT_EQ(value, 9);
}

AnyMap SampleMap()
{
    AnyMap m;
    // Item 2 of "b" is itself a list, and item 2 of that is the time list.
    // NestedMapsAndBlocksRoundTrip follows this path, so keep the positions when changing the
    // sample.
    m.Insert(KyrVltKeyString("b"),
             AnyList({KyrVltAny(1), AnyList({KyrVltAny("deep"), Typed({Time(1), Time(2)})})}));
    m.Insert(KyrVltKeyString("a"), Typed({KyrVltAny(0.5), KyrVltAny(-0.0)}));
    m.Insert(KyrVltKeyString("c"), Typed({Ident("b"), Ident("a")}));
    return m;
}

KyrVltKeyValueBlock SampleBlock()
{
    // The keys are not in alphabetical order, so a block that came back sorted would be noticed.
    // The mask 0x80000001 sets the highest and the lowest bit, which a narrowed mask would lose.
    // The block must not have exactly one entry, because the cut tests take size 1 to mean
    // untouched.
    KyrVltKeyValueBlock b;
    b.SetValue(KyrVltKeyString("zeta"), Nested(5), 0x80000001u);
    b.SetValue(KyrVltKeyString("alpha"), Typed({Enum("E", 1), Enum("F", 2)}), 0);
    b.SetValue(KyrVltKeyString("id"), kyrtest::Uuid(3), 7);
    return b;
}

TEST(BinaryStreamValues, NestedMapsAndBlocksRoundTrip)
{
    const AnyMap map = SampleMap();
    const KyrVltKeyValueBlock block = SampleBlock();
    for (const StreamSetup& setup : AllSetups()) {
        const Bytes bytes = WriteWith(setup, [&](KyrWVltBinaryStream& s) {
            // The empty map and block come last, after records of varying length, so they also
            // check that the two before them ended at the right byte.
            s.WriteMap(map).WriteBlock(block).WriteMap(AnyMap()).WriteBlock(KyrVltKeyValueBlock());
        });
        AnyMap m, empty;
        // Both targets for the empty records start with an entry. Size 0 afterwards shows that a
        // plain read replaces the old content instead of adding to it.
        empty.Insert(KyrVltKeyString("gone"), KyrVltAny(1));
        KyrVltKeyValueBlock b, emptyBlock;
        emptyBlock.SetValue(KyrVltKeyString("gone"), KyrVltAny(1));
        EXPECT_EQ(ReadWith(setup, bytes,
                           [&](KyrWVltBinaryStream& s) {
                               s.ReadMap(m).ReadBlock(b).ReadMap(empty).ReadBlock(emptyBlock);
                           }),
                  S_OK)
            << Name(setup);
        EXPECT_TRUE(m == map) << Name(setup);
        EXPECT_TRUE(b == block) << Name(setup);
        EXPECT_EQ(empty.Size(), 0) << Name(setup);
        EXPECT_EQ(emptyBlock.Size(), 0) << Name(setup);
        // Order and masks are kept.
        std::vector<std::string> keys;
        for (const KyrVltKeyValue& e : b)
            keys.push_back(KyrVltUTF8String(e.Key()).asChar());
        EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "alpha", "id"})) << Name(setup);
        KyrVltAny v;
        unsigned int mask = 0;
        EXPECT_EQ(b.GetValueAndMask(KyrVltKeyString("zeta"), v, mask), S_OK);
        EXPECT_EQ(mask, 0x80000001u);
        KyrVltAny item;
        // A typed list inside any lists has to keep its own kind: the inner times must still be a
        // vlt_time list and not a list of vlt_any.
        EXPECT_EQ(m.Find(KyrVltKeyString("b"))->Get(2, item), S_OK);
        EXPECT_EQ(item.Get(2).ExtendedKind(), vlt_time) << Name(setup);
    }
}

TEST(BinaryStreamValues, ReadMapAppends)
{
    const StreamSetup setup{vlt_compat_default, vlt_little_endian, false};
    AnyMap two;
    two.Insert(KyrVltKeyString("k"), KyrVltAny(2));
    two.Insert(KyrVltKeyString("n"), KyrVltAny(3));
    const Bytes bytes = WriteWith(setup, [&](KyrWVltBinaryStream& s) { s.WriteMap(two); });
    AnyMap m;
    m.Insert(KyrVltKeyString("k"), KyrVltAny(1));
    m.Insert(KyrVltKeyString("old"), KyrVltAny(0));
    // The second argument keeps what the map already holds. "k" and "old" are there, the stream
    // brings "k" and "n", and the shared key counts once, which makes 3.
    EXPECT_EQ(ReadWith(setup, bytes, [&](KyrWVltBinaryStream& s) { s.ReadMap(m, true); }), S_OK);
    EXPECT_EQ(m.Size(), 3);
    // Insert keeps a key's value.
    EXPECT_TRUE(*m.Find(KyrVltKeyString("k")) == KyrVltAny(1));
    EXPECT_TRUE(*m.Find(KyrVltKeyString("n")) == KyrVltAny(3));
    // A count below 1 reads nothing more.
    EXPECT_EQ(ReadWith(setup, {0xFF, 0xFF, 0xFF, 0xFF, 0x04}, [&](KyrWVltBinaryStream& s) { s.ReadMap(m); }),
              S_OK);
    // The four FF bytes are the count -1. Without the append argument the three entries from
    // before are dropped even though nothing is read in their place.
    EXPECT_EQ(m.Size(), 0);
}

TEST(BinaryStreamValues, BlockWithDictionaryExactBytes)
{
    KyrVltKeyValueBlock block;
    block.SetValue(KyrVltKeyString("a"), Ident("b"), 3);
    block.SetValue(KyrVltKeyString("b"), Typed({Ident("a"), Ident("c")}), 0);
    // With a dictionary, names are numbered from 1 in order of first use: "a" is 1, "b" is 2, "c"
    // is 3. A number not seen before is followed by length and text, a known one stands alone.
    // Keys and identifier values share the numbering, which is why key "b" is just 2 after the
    // identifier "b".
    const StreamSetup setup{vlt_compat_default, vlt_little_endian, true};
    const Bytes bytes = WriteWith(setup, [&](KyrWVltBinaryStream& s) { s.WriteBlock(block); });
    EXPECT_EQ(bytes, (Bytes{2,                     // items
                            1, 1, 'a',             // key "a", new
                            0x09, 2, 1, 'b',       // identifier "b", new
                            3,                     // mask
                            2,                     // key "b", known
                            0x49, 2, 1, 3, 1, 'c', // identifiers "a" (known) and "c" (new)
                            0}));
    KyrVltKeyValueBlock read;
    EXPECT_EQ(ReadWith(setup, bytes, [&](KyrWVltBinaryStream& s) { s.ReadBlock(read); }), S_OK);
    EXPECT_TRUE(read == block);

    // In an archive the keys are indices only and their texts follow at the end.
    KyrWVltBinaryStream out;
    // Prepare is not called here: the dictionary is asked for through BeginWriteArchive.
    // EndWriteArchive has to run before the bytes are taken, since it adds the table of texts.
    out.BindToMemoryStream(nullptr, -1);
    EXPECT_EQ(out.BeginWriteArchive(true), S_OK);
    out.WriteBlock(block);
    EXPECT_EQ(out.EndWriteArchive(), S_OK);
    // The head is 'B' 1 1 1 and then a four-byte 19, the offset of the table counted from the
    // start: 8 bytes of head and 11 of block put the byte 0x91 at offset 19. The table holds 3
    // entries, each with index, length and text. Any change to the size of the block's record
    // moves that offset too.
    EXPECT_EQ(Written(out), (Bytes{'B', 1, 1, 1, 19,   0, 0, 0, 2,   1, 0x09, 2,   3, 2, 0x49,
                                   2,   1, 3, 0, 0x91, 3, 1, 1, 'a', 2, 1,    'b', 3, 1, 'c'}));
    KyrWVltBinaryStream in;
    BindTo(in, Written(out));
    // The reader got no setup, so whatever it needs has to come from the archive's head. The table
    // has to be known before the block is read, because the block holds bare indices.
    EXPECT_EQ(in.BeginReadArchive(), S_OK);
    KyrVltKeyValueBlock fromArchive;
    in.ReadBlock(fromArchive);
    EXPECT_EQ(in.EndReadArchive(), S_OK);
    EXPECT_TRUE(fromArchive == block);
}

// A record of every composite form, written with setup.
Bytes SampleRecord(const StreamSetup& setup)
{
    _SEQUENCE_CORBAAny seq(2);
    // The constructor argument does not set the number of items, so length comes before the
    // elements are assigned.
    seq.length(2);
    seq[0] << 5;
    seq[1] << KyrUnicodeString("w");
    CORBAAny corba;
    corba << seq;
    return WriteWith(setup, [&](KyrWVltBinaryStream& s) {
        // CutRecordsFailAndKeepTheValues and PlatformStreamsReadRecordsWholeOrNotAtAll read in
        // this same order. The any list must stay last: each shortened record then cuts into it at
        // the latest, and both tests rely on that when they expect their any to remain 3.
        s.WriteBlock(SampleBlock()).WriteMap(SampleMap()).WriteCORBAAny(corba);
        s.WriteAny(EveryKind()[24].second);
    });
}

TEST(BinaryStreamValues, CutRecordsFailAndKeepTheValues)
{
    for (const StreamSetup& setup : AllSetups()) {
        const Bytes whole = SampleRecord(setup);
        // Runs through each proper prefix, from no bytes at all to one byte short of the whole, so
        // a cut falls inside every count, key, mask and item.
        for (size_t cut = 0; cut < whole.size(); ++cut) {
            const Bytes part(whole.begin(), whole.begin() + static_cast<long>(cut));
            KyrVltKeyValueBlock block;
            // The targets hold one entry while the samples hold three. Size 1 therefore means
            // untouched, and a half-filled block or map matches neither side of the checks below.
            block.SetValue(KyrVltKeyString("keep"), KyrVltAny(1));
            AnyMap map;
            map.Insert(KyrVltKeyString("keep"), KyrVltAny(2));
            CORBAAny corba(7);
            KyrVltAny any(3);
            const HRESULT hr = ReadWith(setup, part, [&](KyrWVltBinaryStream& s) {
                s.ReadBlock(block).ReadMap(map).ReadCORBAAny(corba).ReadAny(any);
            });
            // ASSERT ends the test at the first cut that reads successfully; otherwise one mistake
            // could be reported for hundreds of cuts.
            ASSERT_TRUE(FAILED(hr)) << Name(setup) << " cut " << cut;
            // Whatever was read whole before the cut is there; the rest is as it was.
            EXPECT_TRUE(block.Size() == 1 || block == SampleBlock()) << Name(setup) << " cut " << cut;
            EXPECT_TRUE(map.Size() == 1 || map == SampleMap()) << Name(setup) << " cut " << cut;
            EXPECT_TRUE(any == KyrVltAny(3)) << Name(setup) << " cut " << cut;
        }
    }
}

// Streams that cannot tell how many bytes they hold grow their room as items arrive.
TEST(BinaryStreamValues, PlatformStreamsReadRecordsWholeOrNotAtAll)
{
    const StreamSetup setup{vlt_compat_compact, vlt_little_endian, true};
    const Bytes whole = SampleRecord(setup);
    // Unlike the test above, the last turn has cut equal to the full size, so the same loop also
    // covers the successful read.
    for (size_t cut = 1; cut <= whole.size(); ++cut) {
        KyrStream* platform = KyrStream::CreateOnMemory();
        platform->Write(whole.data(), static_cast<ULONG>(cut), nullptr);
        // Writing leaves the position behind the last byte, so without going back the reader would
        // start at the end and find nothing.
        platform->Seek(0, KYR_STREAM_SEEK_SET, nullptr);
        KyrWVltBinaryStream in;
        in.BindToKyrStream(*platform, -1, 0);
        // The test gives up its own reference while the reader is still to use the stream, so
        // BindToKyrStream has to hold one of its own.
        platform->Release();
        Prepare(in, setup);
        KyrVltKeyValueBlock block;
        AnyMap map;
        CORBAAny corba;
        KyrVltAny any(3);
        in.ReadBlock(block).ReadMap(map).ReadCORBAAny(corba).ReadAny(any);
        if (cut < whole.size()) {
            EXPECT_TRUE(FAILED(in.GetState())) << cut;
            EXPECT_TRUE(any == KyrVltAny(3)) << cut;
        } else {
            EXPECT_EQ(in.GetState(), S_OK);
            EXPECT_TRUE(block == SampleBlock());
            EXPECT_TRUE(map == SampleMap());
            ExpectSame(any, EveryKind()[24].second, "any list");
        }
    }
}

TEST(BinaryStreamValues, BadBytesAreFailures)
{
    const StreamSetup plain{vlt_compat_default, vlt_little_endian, false};
    const StreamSetup dictionary{vlt_compat_default, vlt_little_endian, true};
    // 0x73 is 0x40 + 51, a list of vlt_any, and 1 is its count. Each pair opens a list whose
    // single item is the next list, 200 levels down.
    Bytes deep;
    for (int i = 0; i < 200; ++i)
        deep.insert(deep.end(), {0x73, 1});
    // Some rows in numbers: 0x44 0x10 promises 16 ints, 64 bytes, where 4 follow. 0x0B 3 promises
    // three enums and brings one. FF FF 03 is the count 65535 in groups of seven bits, low group
    // first, and FF FF FF FF 0F is 4294967295. The overlong count needs a sixth byte, more than a
    // 32-bit number takes. A count must be held against the bytes that are left before room is
    // made for it.
    const struct
    {
        const char* name;
        StreamSetup setup;
        Bytes bytes;
    } cases[] = {
        {"code 0", plain, {0x00}},
        {"code without kind", plain, {0x0C, 1, 2, 3, 4}},
        {"kind without form", plain, {0x2F, 0}},
        {"list of void kind without form", plain, {0x6D, 0}},
        {"code 56", plain, {56}},
        {"code 255", plain, {0xFF}},
        {"nothing", plain, {}},
        {"huge any count", plain, {0x73, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
        {"count past the bytes", plain, {0x44, 0x10, 1, 0, 0, 0}},
        {"enum count past the bytes", plain, {0x0B, 3, 1, 'E', 1}},
        {"string list count past the bytes", plain, {0x46, 0xFF, 0xFF, 0x03}},
        {"too deep", plain, deep},
        {"dictionary index out of range", dictionary, {0x09, 5}},
        {"dictionary index 0", dictionary, {0x09, 0}},
        {"bad identifier head", dictionary, {0x07, 0x20}},
        {"overlong count", plain, {0x73, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},
    };
    for (const auto& c : cases) {
        // The target starts as a string that none of the rows contains, so the second check shows
        // that a failed read leaves the caller's value alone.
        KyrVltAny v("kept");
        EXPECT_EQ(ReadWith(c.setup, c.bytes, [&](KyrWVltBinaryStream& s) { s.ReadAny(v); }), E_FAIL)
            << c.name;
        EXPECT_TRUE(v == KyrVltAny("kept")) << c.name;
    }
}

TEST(BinaryStreamValues, NestingIsBoundedBothWays)
{
    const StreamSetup setup{vlt_compat_default, vlt_little_endian, false};
    // Writer and reader have to share this limit. Were the writer's higher, it could produce
    // records that no reader takes back.
    const KyrVltAny deepest = Nested(KyrWVltBinaryStream::kMaxValueDepth);
    const Bytes bytes = WriteWith(setup, [&](KyrWVltBinaryStream& s) { s.WriteAny(deepest); });
    KyrVltAny read;
    EXPECT_EQ(ReadWith(setup, bytes, [&](KyrWVltBinaryStream& s) { s.ReadAny(read); }), S_OK);
    EXPECT_TRUE(read == deepest);

    // One level more is refused by the writer, which writes nothing a reader would refuse.
    KyrWVltBinaryStream out;
    // Set up by hand because WriteWith expects S_OK. The refusal is E_INVALIDARG, as the value is
    // at fault, while damaged bytes give E_FAIL.
    out.BindToMemoryStream(nullptr, -1);
    out.WriteAny(Nested(KyrWVltBinaryStream::kMaxValueDepth + 1));
    EXPECT_EQ(out.GetState(), E_INVALIDARG);
}

TEST(BinaryStreamValues, WritingLeavesSharedListsAlone)
{
    // Big-endian output makes a little-endian machine turn the item bytes round. Done in the
    // list's own storage, that would leave 0x04030201 in place of 0x01020304, both in the value
    // written and in copies that share its items.
    const KyrVltAny ints = Typed({KyrVltAny(1), KyrVltAny(0x01020304)});
    const KyrVltAny uuids = Typed({kyrtest::Uuid(1), kyrtest::Uuid(2)});
    const KyrVltAny shareI = ints, shareU = uuids;
    const StreamSetup big{vlt_compat_default, vlt_big_endian, false};
    const Bytes bytes = WriteWith(big, [&](KyrWVltBinaryStream& s) { s.WriteAny(ints).WriteAny(uuids); });
    EXPECT_TRUE(ints.Get(2) == KyrVltAny(0x01020304));
    EXPECT_TRUE(shareI.Get(2) == KyrVltAny(0x01020304));
    EXPECT_TRUE(uuids.Get(1) == kyrtest::Uuid(1));
    EXPECT_TRUE(shareU.Get(2) == kyrtest::Uuid(2));
    // The first ten bytes are the whole int record: code and count, then 00 00 00 01 and 01 02 03
    // 04. The uuid record starts after them.
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 10), (Bytes{0x44, 2, 0, 0, 0, 1, 1, 2, 3, 4}));
}

TEST(BinaryStreamValues, KindsWithoutRecordFormAreBrokenInvariants)
{
    // Has to exist before the first failing write. It records broken invariants, so the test can
    // go on and look at the stream's state; without it such a failure can end the process, as
    // OmpAnyDeathTest expects.
    kyrtest::RecordingHandlers handlers;
    int x = 0;
    KyrVltAny pointer;
    pointer.SetPointer(&x);
    KyrWVltBinaryStream out;
    out.BindToMemoryStream(nullptr, -1);
    out.WriteAny(pointer);
    EXPECT_EQ(out.GetState(), E_INVALIDARG);
    // The kind is checked before anything is written, so not even a code byte goes out.
    EXPECT_TRUE(Written(out).empty());
    ASSERT_EQ(handlers.fatal().size(), 1u);
    // The message contains the text of the asserted expression, so rewording that condition in the
    // writer breaks this check.
    EXPECT_EQ(handlers.fatal()[0].message, "AssertionFailed:xdtKind != VLTPK_LAST && !(xdtKind&VLTPK_LIST)");

    kyrtest::CountingBaseUnknown* object = kyrtest::CountingBaseUnknown::Create();
    // A second stream, because the first is already in the failed state and could not show that
    // this write fails by itself. The handlers are shared, so the new report is the second one, at
    // index 1.
    KyrWVltBinaryStream corba;
    corba.BindToMemoryStream(nullptr, -1);
    corba.WriteCORBAAny(CORBAAny(object));
    object->Release();
    EXPECT_EQ(corba.GetState(), E_INVALIDARG);
    ASSERT_EQ(handlers.fatal().size(), 2u);
    EXPECT_EQ(handlers.fatal()[1].message, "AssertionFailed:0");
}

// --- CORBA values ---------------------------------------------------------------------

std::vector<std::pair<const char*, CORBAAny>> CorbaValues()
{
    std::vector<std::pair<const char*, CORBAAny>> v;
    // Starts each value as a null CORBAAny and lets fill insert into it; "null" passes a function
    // that does nothing.
    auto add = [&](const char* name, auto fill) {
        CORBAAny a;
        fill(a);
        v.emplace_back(name, a);
    };
    add("null", [](CORBAAny&) {});
    add("short", [](CORBAAny& a) { a << static_cast<short>(-2); });
    add("long", [](CORBAAny& a) { a << -70000; });
    add("ushort", [](CORBAAny& a) { a << static_cast<unsigned short>(65535); });
    add("ulong", [](CORBAAny& a) { a << 4000000000u; });
    add("double", [](CORBAAny& a) { a << 0.125; });
    // Boolean, char and octet go in through the from_ wrappers, which name the CORBA type where
    // the C++ type alone would not tell them apart.
    add("boolean", [](CORBAAny& a) { a << CORBAAny::from_boolean(1); });
    add("char", [](CORBAAny& a) { a << CORBAAny::from_char('z'); });
    add("octet", [](CORBAAny& a) { a << CORBAAny::from_octet(0xFE); });
    add("string", [](CORBAAny& a) { a << "caf\xC3\xA9"; });
    add("empty string", [](CORBAAny& a) { a << ""; });
    add("wstring", [](CORBAAny& a) { a << KyrUnicodeString("wide"); });
    // The length is passed explicitly because the data has a zero byte in the middle, where a text
    // would end.
    add("octets", [](CORBAAny& a) { a << _SEQUENCE_octet(3, "\x01\x00\x02"); });
    add("sequence", [](CORBAAny& a) {
        _SEQUENCE_CORBAAny inner(1);
        inner.length(1);
        inner[0] << "in";
        _SEQUENCE_CORBAAny s(3);
        s.length(3);
        s[0] << 1;
        s[1] << inner;
        s[2] << 2.0;
        a << s;
    });
    return v;
}

TEST(BinaryStreamValues, CorbaValuesRoundTripInEverySetup)
{
    const auto values = CorbaValues();
    for (const StreamSetup& setup : AllSetups()) {
        const Bytes bytes = WriteWith(setup, [&](KyrWVltBinaryStream& s) {
            for (const auto& [name, a] : values)
                s.WriteAny(a);
        });
        // Prefilled with 99, which is none of the samples, so an entry that was skipped shows.
        std::vector<CORBAAny> read(values.size(), CORBAAny(99));
        EXPECT_EQ(ReadWith(setup, bytes,
                           [&](KyrWVltBinaryStream& s) {
                               for (CORBAAny& a : read)
                                   s.ReadAny(a);
                           }),
                  S_OK)
            << Name(setup);
        for (size_t i = 0; i < values.size(); ++i) {
            // The type is compared on its own, so a short -2 that came back as a long -2 is
            // reported as a change of type.
            EXPECT_EQ(read[i].type(), values[i].second.type()) << Name(setup) << ": " << values[i].first;
            EXPECT_TRUE(read[i] == values[i].second) << Name(setup) << ": " << values[i].first;
        }
    }
}

TEST(BinaryStreamValues, CorbaExactBytes)
{
    CORBAAny s;
    s << static_cast<short>(-2);
    CORBAAny b;
    b << CORBAAny::from_boolean(1);
    CORBAAny t;
    t << "ab";
    // The type code takes four bytes here, except in compact mode, where the short is 02 03: code
    // 2, then -2 in zigzag form. Shifted mode widens small values to four bytes, the short with
    // its sign (FE FF FF FF) and the boolean with zeros. The table refers to its values, so s, b
    // and t must outlive it.
    const struct
    {
        const char* name;
        const CORBAAny& value;
        KyrVltCompatibilityMode mode;
        Bytes bytes;
    } cases[] = {
        {"short", s, vlt_compat_default, {2, 0, 0, 0, 0xFE, 0xFF}},
        {"short shifted", s, vlt_compat_shifted_strings, {2, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF}},
        {"short compact", s, vlt_compat_compact, {2, 3}},
        {"boolean", b, vlt_compat_default, {7, 0, 0, 0, 1}},
        {"boolean shifted", b, vlt_compat_shifted_strings, {7, 0, 0, 0, 1, 0, 0, 0}},
        {"text fixed lengths", t, vlt_compat_fixed_string_length, {11, 0, 0, 0, 2, 0, 0, 0, 'a', 'b'}},
        {"text", t, vlt_compat_default, {11, 0, 0, 0, 2, 'a', 'b'}},
        {"text 32-bit length", t, vlt_compat_fixed_lengths, {11, 0, 0, 0, 2, 0, 0, 0, 'a', 'b'}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WriteWith({c.mode, vlt_little_endian, false},
                            [&](KyrWVltBinaryStream& w) { w.WriteCORBAAny(c.value); }),
                  c.bytes)
            << c.name;
}

TEST(BinaryStreamValues, BadCorbaBytesAreFailures)
{
    const StreamSetup plain{vlt_compat_default, vlt_little_endian, false};
    // Each group of eight bytes is the sequence code 12 and the count 1, both four bytes wide, so
    // each sequence holds the next one, 100 levels down.
    Bytes deep;
    for (int i = 0; i < 100; ++i)
        deep.insert(deep.end(), {12, 0, 0, 0, 1, 0, 0, 0});
    // The huge sequence claims 2147483647 items with no bytes behind it. The text length FF FF FF
    // FF is -1 and must not be taken as a large size; the other text claims 9 bytes and has 1. The
    // two text rows use the fixed-length mode because there the length is a four-byte number.
    const struct
    {
        const char* name;
        StreamSetup setup;
        Bytes bytes;
    } cases[] = {
        {"object", plain, {10, 0, 0, 0}},
        {"code 15", plain, {15, 0, 0, 0}},
        {"huge code", plain, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"huge sequence", plain, {12, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F}},
        {"negative text length",
         {vlt_compat_fixed_string_length, vlt_little_endian, false},
         {11, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"text past the bytes",
         {vlt_compat_fixed_string_length, vlt_little_endian, false},
         {11, 0, 0, 0, 9, 0, 0, 0, 'a'}},
        {"too deep", plain, deep},
    };
    for (const auto& c : cases) {
        // As with the plain values, a failed read must leave the target at its old value, here 5.
        CORBAAny a(5);
        EXPECT_EQ(ReadWith(c.setup, c.bytes, [&](KyrWVltBinaryStream& s) { s.ReadCORBAAny(a); }), E_FAIL)
            << c.name;
        EXPECT_TRUE(a == CORBAAny(5)) << c.name;
    }
}

} // namespace
