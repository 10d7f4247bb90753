// Arrays of the binary stream: layouts, round trips in every mode and byte
// order, the caller's array left alone, hostile counts.
#include "KyrStream.h"
#include "KyrWVltBinaryStream.h"

#include "KyrStreamBytes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

using kyrtest::BindTo;
using kyrtest::Bytes;
using kyrtest::Written;

// Builds a test array by appending the listed items in order. The callers name T in full, which
// lets a braced list such as {1, -1} become the array of exactly the item type that the stream
// method expects.
template <class T> KyrVltArray<T> Of(std::initializer_list<T> items)
{
    KyrVltArray<T> a;
    for (const T& t : items)
        a.Append(t);
    return a;
}

// One row of the layout table. The write callback runs only after mode, order and dictionary have
// been set on a fresh stream, and bytes must match everything the stream then holds, the leading
// count included.
struct Layout
{
    const char* name;
    KyrVltCompatibilityMode mode;
    KyrVltEndianness order;
    bool dictionary;
    std::function<void(KyrWVltBinaryStream&)> write;
    Bytes bytes;
};

TEST(BinaryStreamArrays, EachArrayHasItsLayout)
{
    const auto D = vlt_compat_default;
    const auto C = vlt_compat_compact;
    const auto L = vlt_little_endian;
    const auto B = vlt_big_endian;
    const std::vector<Layout> cases = {
        {"ints",
         D,
         L,
         false,
         [](auto& s) {
             // The count 2 takes one byte, then each int takes four, low byte first: 1 gives 1, 0,
             // 0, 0 and -1 gives four times 0xFF.
             s.WriteIntArray(Of<int>({1, -1}));
         },
         {2, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"ints big",
         D,
         B,
         false,
         [](auto& s) {
             // Only the items turn round: 1 becomes 0, 0, 0, 1, while -1 looks the same in both
             // orders.
             s.WriteIntArray(Of<int>({1, -1}));
         },
         {2, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"ints compact",
         C,
         B,
         false,
         [](auto& s) {
             // Compact mode folds the sign into the lowest bit, so 1 is stored as 2 and -1 as 1.
             // Each item fits in one byte here, so big endian leaves no trace. The int64 row
             // further down follows the same rule, with -2 stored as 3.
             s.WriteIntArray(Of<int>({1, -1}));
         },
         {2, 2, 1}},
        {"empty", D, L, false, [](auto& s) { s.WriteIntArray(KyrVltArray<int>()); }, {0}},
        {"bytes big",
         D,
         B,
         false,
         [](auto& s) {
             // Single bytes have no order to switch, so they follow the count unchanged.
             s.WriteByteArray(Of<unsigned char>({1, 2}));
         },
         {2, 1, 2}},
        {"int64 compact", C, L, false, [](auto& s) { s.WriteInt64Array(Of<int64_t>({-2})); }, {1, 3}},
        {"doubles compact",
         C,
         L,
         false,
         [](auto& s) {
             // Just one eight-byte body follows 0x0F and 0x50, that of 2.5 (0x4004000000000000,
             // low byte first). The 0.0 costs no body of its own.
             s.WriteDoubleArray(Of<double>({0.0, 2.5}));
         },
         {2, 0x0F, 0x50, 0, 0, 0, 0, 0, 0, 0x04, 0x40}},
        {"doubles big",
         D,
         B,
         false,
         [](auto& s) { s.WriteDoubleArray(Of<double>({2.5})); },
         {1, 0x40, 0x04, 0, 0, 0, 0, 0, 0}},
        {"strings fixed",
         vlt_compat_fixed_string_length,
         L,
         false,
         [](auto& s) {
             // This mode widens the length of each string to two bytes but leaves the array count
             // at one: count 2, length 1, 0 and 'a', then length 0, 0 for the empty string.
             s.WriteStringArray(Of<KyrUnicodeString>({KyrUnicodeString("a"), KyrUnicodeString()}));
         },
         {2, 1, 0, 'a', 0, 0}},
        {"keys through a dictionary",
         D,
         L,
         true,
         [](auto& s) {
             // The first "k" is written as id 1, length 1 and its text. The second is the id
             // alone, which is why the row ends in a single 1.
             s.WriteKeyStringArray(Of<KyrVltKeyString>({KyrVltKeyString("k"), KyrVltKeyString("k")}));
         },
         {2, 1, 1, 'k', 1}},
        {"uuids big without dictionary",
         D,
         B,
         false,
         [](auto& s) { s.WriteUuidArray(Of<KyrUuid>({KyrUuid("00010203-0405-0607-0809-0a0b0c0d0e0f")})); },
         {1, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
        {"uuids through a dictionary",
         D,
         B,
         true,
         [](auto& s) {
             // A default-constructed uuid shrinks to the one byte 0x50 when a dictionary is on,
             // and a repeat costs the same byte again. Without a dictionary, as in the row before,
             // all sixteen bytes are written.
             s.WriteUuidArray(Of<KyrUuid>({KyrUuid(), KyrUuid()}));
         },
         {2, 0x50, 0x50}},
    };
    for (const Layout& c : cases) {
        SCOPED_TRACE(c.name);
        // A new stream for each row keeps dictionary ids, position and error state from leaking
        // into the next one.
        KyrWVltBinaryStream s;
        s.BindToMemoryStream(nullptr, -1);
        s.SetCompatibilityMode(c.mode);
        s.SetEndianness(c.order);
        if (c.dictionary) s.EnableDictionary();
        c.write(s);
        EXPECT_EQ(s.GetState(), S_OK);
        EXPECT_EQ(Written(s), c.bytes);
    }
}

// Runs 40 combinations: five modes, two orders, dictionary on or off, two backends. All seven
// arrays go through one stream back to back, so a reader that takes a byte too many or too few
// also upsets the arrays after it.
TEST(BinaryStreamArrays, RoundTripInEveryModeOrderAndBackend)
{
    // The extremes test the sign handling at full width, and 300 is too large for a one-byte
    // compact value.
    const auto ints = Of<int>({0, 1, -1, INT32_MIN, INT32_MAX, 300});
    const auto longs = Of<int64_t>({INT64_MIN, 0, INT64_MAX, -5});
    const auto doubles = Of<double>({0.0, 1.0, -1.0, 1e300, -2.5});
    const auto bytes = Of<unsigned char>({0, 0xFF, 7});
    // The first string holds a character of two UTF-8 bytes, so its length in bytes differs from
    // its length in characters. The empty one in the middle must not disturb its neighbour.
    const auto strings =
        Of<KyrUnicodeString>({KyrUnicodeString("x\xC3\xA9"), KyrUnicodeString(), KyrUnicodeString("yz")});
    // The repeated "a" makes the dictionary runs read back a key that was stored as an id only.
    const auto keys = Of<KyrVltKeyString>({KyrVltKeyString("a"), KyrVltKeyString("b"), KyrVltKeyString("a")});
    const auto ids = Of<KyrUuid>({KyrUuid("00010203-0405-0607-0809-0a0b0c0d0e0f"), KyrUuid()});
    for (KyrVltCompatibilityMode mode :
         {vlt_compat_default, vlt_compat_shifted_strings, vlt_compat_fixed_string_length,
          vlt_compat_fixed_lengths, vlt_compat_compact}) {
        for (KyrVltEndianness order : {vlt_little_endian, vlt_big_endian}) {
            for (bool dictionary : {false, true}) {
                for (bool platform : {false, true}) {
                    SCOPED_TRACE(std::to_string(mode) + " " + std::to_string(order) + " " +
                                 std::to_string(dictionary) + " " + std::to_string(platform));
                    KyrWVltBinaryStream s;
                    KyrStream* store = nullptr;
                    if (platform) {
                        store = KyrStream::CreateOnMemory();
                        s.BindToKyrStream(*store, -1, 0);
                        // The stream goes on using the store after this call, so the bind has to
                        // hold a reference of its own.
                        store->Release();
                    } else {
                        s.BindToMemoryStream(nullptr, -1);
                    }
                    s.SetCompatibilityMode(mode);
                    s.SetEndianness(order);
                    if (dictionary) s.EnableDictionary();
                    s.WriteIntArray(ints).WriteInt64Array(longs).WriteDoubleArray(doubles).WriteByteArray(
                        bytes);
                    s.WriteStringArray(strings).WriteKeyStringArray(keys).WriteUuidArray(ids);
                    ASSERT_EQ(s.GetState(), S_OK);
                    s.AbsoluteSeek(0);
                    // Reading starts with a new dictionary, so ids must be resolved from the bytes
                    // and not from what the writing pass left behind. The old one has to be
                    // dropped before the new one is enabled.
                    if (dictionary) s.SetDictionary(nullptr).EnableDictionary();
                    KyrVltArray<int> i;
                    KyrVltArray<int64_t> l;
                    KyrVltArray<double> d;
                    KyrVltArray<unsigned char> b;
                    KyrVltArray<KyrUnicodeString> t;
                    KyrVltArray<KyrVltKeyString> k;
                    KyrVltArray<KyrUuid> u;
                    s.ReadIntArray(i).ReadInt64Array(l).ReadDoubleArray(d).ReadByteArray(b);
                    s.ReadStringArray(t).ReadKeyStringArray(k).ReadUuidArray(u);
                    EXPECT_EQ(s.GetState(), S_OK);
                    // Sizes are asserted before any item is touched, because the loops index up to
                    // the expected size and would run past a shorter array. Indexes run from 1 to
                    // Size() inclusive.
                    ASSERT_EQ(i.Size(), ints.Size());
                    for (int n = 1; n <= ints.Size(); ++n)
                        EXPECT_EQ(i[n], ints[n]);
                    ASSERT_EQ(l.Size(), longs.Size());
                    for (int n = 1; n <= longs.Size(); ++n)
                        EXPECT_EQ(l[n], longs[n]);
                    ASSERT_EQ(d.Size(), doubles.Size());
                    for (int n = 1; n <= doubles.Size(); ++n)
                        EXPECT_EQ(d[n], doubles[n]);
                    ASSERT_EQ(b.Size(), bytes.Size());
                    EXPECT_EQ(b[2], 0xFF);
                    ASSERT_EQ(t.Size(), strings.Size());
                    for (int n = 1; n <= strings.Size(); ++n)
                        EXPECT_EQ(t[n], strings[n]);
                    ASSERT_EQ(k.Size(), keys.Size());
                    for (int n = 1; n <= keys.Size(); ++n)
                        EXPECT_TRUE(k[n] == keys[n]);
                    ASSERT_EQ(u.Size(), ids.Size());
                    for (int n = 1; n <= ids.Size(); ++n)
                        EXPECT_TRUE(u[n] == ids[n]);
                }
            }
        }
    }
}

TEST(BinaryStreamArrays, SwitchedWriteLeavesTheArrayAndItsCopiesAlone)
{
    // Four different bytes make a swap visible: turned round, the value would read 0x04030201.
    const auto original = Of<int>({0x01020304, 5});
    KyrVltArray<int> shared;
    shared.Append(original);
    KyrVltArray<int> copy;
    // Should the arrays share storage after Append, a swap done in place for the big endian write
    // would show up in the copy as well, hence the checks on both.
    copy.Append(shared);
    KyrWVltBinaryStream s;
    s.BindToMemoryStream(nullptr, -1);
    s.SetEndianness(vlt_big_endian);
    s.WriteIntArray(shared);
    EXPECT_EQ(Written(s), (Bytes{2, 1, 2, 3, 4, 0, 0, 0, 5}));
    EXPECT_EQ(shared[1], 0x01020304);
    EXPECT_EQ(copy[1], 0x01020304);
}

// Each input promises more than it delivers or holds an item that can't be read. The reader must
// then report E_FAIL and leave the array empty, whatever it held before or had already taken in.
TEST(BinaryStreamArrays, HostileCountsEmptyTheArray)
{
    struct Case
    {
        const char* name;
        KyrVltCompatibilityMode mode;
        Bytes bytes;
        // Returns the size of the array after the failed read. Most rows start with one item in
        // it, so a result of 0 shows that old content was dropped too.
        std::function<int(KyrWVltBinaryStream&)> read;
    };
    const std::vector<Case> cases = {
        {"raw ints",
         vlt_compat_default,
         {0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 1, 2},
         [](auto& s) {
             // Taken as seven bits per byte, low bits first, the count is 0xFFFFFFFF, which is -1
             // as an int, with only two bytes behind it.
             KyrVltArray<int> a = Of<int>({9});
             s.ReadIntArray(a);
             return a.Size();
         }},
        {"raw cut",
         vlt_compat_default,
         {2, 1, 0, 0, 0, 2},
         [](auto& s) {
             // The count of 2 is plausible, but two ints need eight bytes and five follow. The
             // first int is complete, yet it must not survive.
             KyrVltArray<int> a = Of<int>({9});
             s.ReadIntArray(a);
             return a.Size();
         }},
        {"compact doubles",
         vlt_compat_compact,
         {0xFF, 0xFF, 0xFF, 0xFF, 0x07, 0x08},
         [](auto& s) {
             // Here the count comes to 0x7FFFFFFF, the largest positive int, so a check for
             // negative counts alone would not stop it.
             KyrVltArray<double> a = Of<double>({9});
             s.ReadDoubleArray(a);
             return a.Size();
         }},
        {"compact bad tag",
         vlt_compat_compact,
         {2, 0x08, 0x77},
         [](auto& s) {
             // Count and data length raise no suspicion here; the refusal has to come from
             // decoding the items.
             KyrVltArray<double> a;
             s.ReadDoubleArray(a);
             return a.Size();
         }},
        {"strings",
         vlt_compat_default,
         {0xFF, 0xFF, 0xFF, 0x7F, 0},
         [](auto& s) {
             // The count comes to 0x0FFFFFFF, about 268 million strings, with one byte left to
             // read.
             KyrVltArray<KyrUnicodeString> a = Of<KyrUnicodeString>({KyrUnicodeString("x")});
             s.ReadStringArray(a);
             return a.Size();
         }},
        {"keys",
         vlt_compat_default,
         {3, 1, 'a', 9},
         [](auto& s) {
             // The bytes run out before three keys are complete, so the failure comes partway
             // through the array.
             KyrVltArray<KyrVltKeyString> a;
             s.ReadKeyStringArray(a);
             return a.Size();
         }},
        {"uuids",
         vlt_compat_default,
         {2, 1, 2, 3},
         [](auto& s) {
             KyrVltArray<KyrUuid> a = Of<KyrUuid>({KyrUuid()});
             s.ReadUuidArray(a);
             return a.Size();
         }},
    };
    for (const Case& c : cases) {
        for (bool platform : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (platform ? " platform" : " memory"));
            KyrWVltBinaryStream s;
            if (platform) {
                KyrStream* store = KyrStream::CreateOnMemory();
                store->Write(c.bytes.data(), static_cast<ULONG>(c.bytes.size()), nullptr);
                // Writing leaves the store's position behind the last byte, so it is moved back to
                // the start for the read.
                store->Seek(0, KYR_STREAM_SEEK_SET, nullptr);
                s.BindToKyrStream(*store, -1, 0);
                store->Release();
            } else {
                BindTo(s, c.bytes);
            }
            s.SetCompatibilityMode(c.mode);
            // The read has to come first, since the state checked next is the one it leaves
            // behind.
            EXPECT_EQ(c.read(s), 0);
            EXPECT_EQ(s.GetState(), E_FAIL);
        }
    }
}

TEST(BinaryStreamArrays, RawReadRefusesItemsThatOwnSomething)
{
    KyrWVltBinaryStream s;
    // A count of one with eight zero bytes behind it, so the read is not refused for an empty
    // stream.
    BindTo(s, {1, 0, 0, 0, 0, 0, 0, 0, 0});
    KyrVltArray<KyrUnicodeString> a = Of<KyrUnicodeString>({KyrUnicodeString("x")});
    // A raw read copies stream bytes straight over the items. For a string that owns its text,
    // this would put stream data in place of its internals, so the item type itself must be turned
    // down.
    s.ReadArray(a, &KyrVltDefaultCollecManager<KyrUnicodeString>::manager);
    // E_INVALIDARG tells a wrong call apart from the E_FAIL that bad data gives. The array is
    // emptied in both cases.
    EXPECT_EQ(s.GetState(), E_INVALIDARG);
    EXPECT_EQ(a.Size(), 0);
}

} // namespace
