// Struct descriptions and described key-value blocks: layout and packing,
// the builder's refusals, typed slots against dynamic values, masks,
// text-as-uuid, sharing, and one table of block operations run over the
// plain and the described form alike.
#include "KyrVltStructDescription.h"

#include "KyrBlockMasks.h"
#include "KyrStreamBytes.h"
#include "KyrVltKeyValueBlock.h"
#include "KyrVltTextStream.h"
#include "KyrVltUTF8String.h"
#include "KyrWVltBinaryStream.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using Attr = KyrVltStructDescriptionAttributeBuilder;

KyrVltKeyString K(const char* text)
{
    return KyrVltKeyString(text);
}

// Builds a description from the attributes in the given order. A refused attribute is reported by
// name but does not stop the build, so the layout checks that follow may fail as well. The builder
// ends with this call; the returned reference keeps the description alive.
KyrVltSR<KyrVltStructDescription> Build(const std::vector<Attr>& attributes, const char* name = "test")
{
    KyrVltStructDescriptionBuilder b(K(name), K("second"));
    for (const Attr& a : attributes)
        EXPECT_EQ(b.AddAttribute(a), S_OK) << a.m_name.asChar();
    return b.BuildDescription();
}

// The name must be one the description has: the check reports a missing one but does not return
// early, and the pointer is dereferenced next.
const KyrVltStructDescriptionAttributeInternal& At(const KyrVltStructDescription& d, const char* name)
{
    const KyrVltStructDescriptionAttributeInternal* a = d.FindAttribute(K(name));
    EXPECT_NE(a, nullptr) << name;
    return *a;
}

// Collects the keys in iteration order, so tests can compare order as well as content.
std::vector<std::string> Keys(const KyrVltKeyValueBlock& b)
{
    std::vector<std::string> out;
    for (const KyrVltKeyValue& e : b)
        out.push_back(e.m_key.asChar());
    return out;
}

using kyrtest::MaskOf;

// The flags must be set before the block is written, since they govern how it is written. With 0
// the keys come out sorted; see TextForm.
std::string Text(const KyrVltKeyValueBlock& b, unsigned short flags = 0)
{
    KyrVltTextStream out;
    out.StartMemory();
    out.SetIFlags(flags);
    out << b;
    return out.ToUTF8String().asChar();
}

// --- layout ------------------------------------------------------------------

TEST(StructDescription, LayoutOfBooleanIntDouble)
{
    // Each attribute has 4 state bits at the front, 12 bits here. The data follows in the same
    // block, at offsets counted in bits from its start.
    KyrVltSR<KyrVltStructDescription> d =
        Build({Attr(K("a"), vlt_single, vlt_boolean), Attr(K("b"), vlt_single, vlt_int),
               Attr(K("c"), vlt_single, vlt_double)});
    ASSERT_TRUE(d);
    // Sizes are in bytes: 12 state bits round up to 8 bytes, and the double ending at bit 128
    // makes 16.
    EXPECT_EQ(d->StateSize(), 8u);
    EXPECT_EQ(d->DataSize(), 16u);
    // The boolean takes bit 12, right after the states. The int then rounds up from bit 13 to 32,
    // and the double starts where the int ends, at 64.
    EXPECT_EQ(At(*d, "a").DataOffset(), 12u);
    EXPECT_EQ(At(*d, "b").DataOffset(), 32u);
    EXPECT_EQ(At(*d, "c").DataOffset(), 64u);
    EXPECT_EQ(At(*d, "a").StateOffset(), 0u);
    EXPECT_EQ(At(*d, "b").StateOffset(), 4u);
    EXPECT_EQ(At(*d, "c").StateOffset(), 8u);
    EXPECT_EQ(d->GetFirstName(), K("test"));
    EXPECT_EQ(d->GetSecondName(), K("second"));
    EXPECT_EQ(d->FindAttribute(K("zz")), nullptr);
    // By position, in the order of adding.
    EXPECT_EQ(d->AttributeCount(), 3);
    EXPECT_EQ(d->GetAttribute(0), &At(*d, "a"));
    EXPECT_EQ(d->GetAttribute(2), &At(*d, "c"));
    // Positions past the end and negative ones give null instead of an assertion.
    EXPECT_EQ(d->GetAttribute(3), nullptr);
    EXPECT_EQ(d->GetAttribute(-1), nullptr);
}

// Expected sizes are in bytes, while the offsets checked against them below are in bits.
struct PackCase
{
    std::vector<Attr> attributes;
    unsigned int stateSize;
    unsigned int dataSize;
};

TEST(StructDescription, PackingSizes)
{
    // Makes n attributes of one kind with the distinct names f0, f1 and so on, as the builder
    // refuses a repeated name.
    auto numbered = [](int n, KyrVltKind kind) {
        std::vector<Attr> out;
        for (int i = 0; i < n; ++i)
            out.emplace_back(KyrVltKeyString(("f" + std::to_string(i)).c_str()), vlt_single, kind);
        return out;
    };
    const std::vector<Attr> bits = numbered(20, vlt_boolean), many = numbered(17, vlt_octet);
    // Both sizes are multiples of 8 bytes. One octet shows the rounding: 4 state bits, the byte at
    // bit 8, so 16 bits in use and 8 bytes taken. A description with no attributes takes nothing.
    const PackCase cases[] = {
        {{}, 0, 0},
        {{Attr(K("o"), vlt_single, vlt_octet)}, 8, 8},
        // 80 state bits, then 20 single bits: 100 bits in two words.
        {bits, 16, 16},
        // 68 state bits, then 17 bytes from bit 72.
        {many, 16, 32},
        // An any and a uuid take 16 bytes each, 8-byte aligned; a list a pointer.
        {{Attr(K("x"), vlt_single, vlt_any), Attr(K("u"), vlt_single, vlt_uuid),
          Attr(K("l"), vlt_list, vlt_int)},
         8,
         48},
        {{Attr(K("s"), vlt_single, vlt_string), Attr(K("i"), vlt_single, vlt_int64)}, 8, 24},
    };
    for (const PackCase& c : cases) {
        KyrVltSR<KyrVltStructDescription> d = Build(c.attributes);
        ASSERT_TRUE(d);
        // The attribute count is added to a failure to tell which case it belongs to.
        EXPECT_EQ(d->StateSize(), c.stateSize) << c.attributes.size();
        EXPECT_EQ(d->DataSize(), c.dataSize) << c.attributes.size();
        // Every slot lies inside the data block, naturally aligned, after the states.
        KyrVltIter<const KyrVltStructDescriptionAttributeInternal> it = d->AttributeIterator();
        while (const KyrVltStructDescriptionAttributeInternal* a = it.Next()) {
            EXPECT_LE(a->DataOffset() + a->SlotBits(), d->DataSize() * 8);
            // Alignment follows the slot size but stops at 64 bits, so the 128-bit slots of an any
            // and a uuid need 8-byte alignment, not 16.
            EXPECT_EQ(a->DataOffset() % std::min(a->SlotBits(), 64u), 0u);
            // The factor 4 is the number of state bits for each attribute.
            EXPECT_GE(a->DataOffset(), 4u * static_cast<unsigned int>(d->AttributeCount()));
        }
    }
}

TEST(StructDescription, BuilderRefusals)
{
    // One builder takes all the attempts, so the test also shows that a refusal leaves nothing
    // behind: the names d, e and f are tried again after being refused.
    KyrVltStructDescriptionBuilder b(K("t"), K("u"));
    EXPECT_EQ(b.AddAttribute(Attr(K("a"), vlt_single, vlt_int)), S_OK);
    // A repeated name is refused with E_FAIL even when the kind differs; malformed attributes get
    // E_INVALIDARG.
    EXPECT_EQ(b.AddAttribute(Attr(K("a"), vlt_single, vlt_double)), E_FAIL);
    EXPECT_EQ(b.AddAttribute(Attr(K("c"), static_cast<KyrVltCollectionType>(3), vlt_int)), E_INVALIDARG);
    EXPECT_EQ(b.AddAttribute(Attr(K("d"), vlt_single, vlt_void)), E_INVALIDARG);
    EXPECT_EQ(b.AddAttribute(Attr(K("d"), vlt_single, static_cast<KyrVltKind>(500))), E_INVALIDARG);
    // Kinds whose values cannot be made from a slot, single or listed.
    EXPECT_EQ(b.AddAttribute(Attr(K("d"), vlt_single, vlt_specobject)), E_INVALIDARG);
    EXPECT_EQ(b.AddAttribute(Attr(K("d"), vlt_list, vlt_error)), E_INVALIDARG);
    // The text-as-uuid flags need a single string; an int, or a list of strings, is refused.
    Attr uuidOnInt(K("e"), vlt_single, vlt_int);
    uuidOnInt.m_flags = VLT_ATTRIBUTE_UUID_LOWER;
    EXPECT_EQ(b.AddAttribute(uuidOnInt), E_INVALIDARG);
    Attr uuidOnList(K("e"), vlt_list, vlt_string);
    uuidOnList.m_flags = VLT_ATTRIBUTE_UUID_UPPER;
    EXPECT_EQ(b.AddAttribute(uuidOnList), E_INVALIDARG);
    Attr shareInt(K("f"), vlt_single, vlt_int);
    shareInt.m_flags = VLT_ATTRIBUTE_SHARE_VALUES;
    EXPECT_EQ(b.AddAttribute(shareInt), E_INVALIDARG);
    // The same flag that a single int may not carry is accepted on a list, even a list of ints.
    Attr shareList(K("f"), vlt_list, vlt_int);
    shareList.m_flags = VLT_ATTRIBUTE_SHARE_VALUES;
    EXPECT_EQ(b.AddAttribute(shareList), S_OK);
    // Just a and the last f got in.
    EXPECT_EQ(b.AttributeCount(), 2);
}

TEST(StructDescription, KindsAndBase)
{
    // The attribute splits its kind in two: Kind is the basic kind the value is held as,
    // ExtendedKind the one asked for. A time is thus an int64 that still knows it is a time.
    const Attr time(K("t"), vlt_single, vlt_time);
    EXPECT_EQ(time.Kind, vlt_int64);
    EXPECT_EQ(time.ExtendedKind, vlt_time);
    const Attr en(K("e"), vlt_single, vlt_enum);
    EXPECT_EQ(en.Kind, vlt_IUnknown);
    Attr text(K("id"), vlt_single, vlt_string);
    text.m_flags = VLT_ATTRIBUTE_UUID_UPPER;
    KyrVltSR<KyrVltStructDescription> base = Build({time, en, text, Attr(K("anys"), vlt_list, vlt_any)});
    ASSERT_TRUE(base);
    // The description keeps both the stored and the given form. Text flagged as uuid is stored as
    // a uuid, and a list of anys as a single any, which can itself hold a list.
    EXPECT_EQ(At(*base, "id").StoredKind(), vlt_uuid);
    EXPECT_EQ(At(*base, "id").GivenKind(), vlt_string);
    EXPECT_EQ(At(*base, "anys").CollectionType(), vlt_single);
    EXPECT_EQ(At(*base, "anys").GivenCollectionType(), vlt_list);

    // A derived description starts with the base's attributes, as they were given.
    KyrVltStructDescriptionBuilder b(K("derived"), K("x"), base);
    // Names inherited from the base count as taken, even for an attribute of another kind.
    EXPECT_EQ(b.AddAttribute(Attr(K("t"), vlt_single, vlt_int)), E_FAIL);
    EXPECT_EQ(b.AddAttribute(Attr(K("n"), vlt_single, vlt_int)), S_OK);
    KyrVltSR<KyrVltStructDescription> d = b.BuildDescription();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->GetBaseDescription(), base.Get());
    std::vector<std::string> names;
    KyrVltIter<const KyrVltStructDescriptionAttributeInternal> it = d->AttributeIterator();
    while (const KyrVltStructDescriptionAttributeInternal* a = it.Next())
        names.push_back(a->Name().asChar());
    // Inherited attributes come first in the base's order, and the new one goes at the end.
    EXPECT_EQ(names, (std::vector<std::string>{"t", "e", "id", "anys", "n"}));
    // The flag is inherited too, otherwise this attribute would fall back to a string slot.
    EXPECT_EQ(At(*d, "id").StoredKind(), vlt_uuid);
    EXPECT_EQ(At(*d, "t").ExtendedKind(), vlt_time);
}

// A description in use is never laid out again by a later build.
TEST(StructDescription, LaterBuildsLeaveDescriptionsInUseAlone)
{
    // The same builder is used for two builds, with a block holding a value in the first layout in
    // between.
    KyrVltStructDescriptionBuilder b(K("t"), K("u"));
    b.AddAttribute(Attr(K("d"), vlt_single, vlt_double));
    KyrVltSR<KyrVltStructDescription> first = b.BuildDescription();
    KyrVltKeyValueBlock block;
    block.SetDescription(first);
    block.SetValue(K("d"), KyrVltAny(2.5));
    // Remembered before the second build, so that any move of the slot would show.
    const unsigned int offset = At(*first, "d").DataOffset();
    b.AddAttribute(Attr(K("flag"), vlt_single, vlt_boolean));
    KyrVltSR<KyrVltStructDescription> second = b.BuildDescription();
    // Each build has its own attribute objects; were they shared, laying out the second would move
    // the slot the block is reading from.
    EXPECT_NE(&At(*first, "d"), &At(*second, "d"));
    EXPECT_EQ(At(*first, "d").DataOffset(), offset);
    EXPECT_EQ(first->FindAttribute(K("flag")), nullptr);
    EXPECT_EQ(static_cast<double>(block[K("d")]), 2.5);
    // The block holds the description alive.
    first = nullptr;
    // Both local references are gone now, so the next read needs the block's own reference to find
    // the slot.
    second = nullptr;
    EXPECT_EQ(static_cast<double>(block[K("d")]), 2.5);
    EXPECT_NE(block.GetDescription(), nullptr);
}

// --- typed slots ---------------------------------------------------------------------

KyrVltAny ListOf(std::initializer_list<int> items)
{
    // Starts void and grows by appending, so an empty initializer gives a void value rather than
    // an empty list.
    KyrVltAny v;
    for (int i : items)
        v.Append(KyrVltAny(i));
    return v;
}

KyrVltAny Uuid(unsigned char fill)
{
    unsigned char bytes[16];
    // All 16 bytes are the same, so uuids made with different fills differ.
    std::memset(bytes, fill, sizeof bytes);
    KyrUuid u;
    u.set(bytes);
    return KyrVltAny::CreateUuid(u);
}

// The first value is written and read back, then replaced by the other one. A void other means
// that there is no replacement, and that the first value is written in the second pass, after the
// copy was taken.
struct SlotCase
{
    const char* name;
    KyrVltCollectionType type;
    KyrVltKind kind;
    KyrVltAny value;
    KyrVltAny other;
};

// Every kind of slot: the value read back compares equal, keeps its kind
// and extended kind, and a second value overwrites it; a copy unshares.
TEST(DescribedBlock, EveryAttributeTypeRoundTrips)
{
    // The list attributes appear with real lists and with single values, since a lone value must
    // come back from a list slot as a single one, not as a list of one item.
    const SlotCase cases[] = {
        {"bool", vlt_single, vlt_boolean, KyrVltAny::CreateBoolean(1), KyrVltAny::CreateBoolean(0)},
        {"int", vlt_single, vlt_int, KyrVltAny(-7), KyrVltAny(1 << 30)},
        {"double", vlt_single, vlt_double, KyrVltAny(0.25), KyrVltAny(-1e300)},
        {"octet", vlt_single, vlt_octet, KyrVltAny(static_cast<unsigned char>(200)),
         KyrVltAny(static_cast<unsigned char>(1))},
        {"int64", vlt_single, vlt_int64, KyrVltAny(1LL << 40), KyrVltAny(-3LL)},
        {"string", vlt_single, vlt_string, KyrVltAny("hello"), KyrVltAny("")},
        {"time", vlt_single, vlt_time, KyrVltAny::CreateTime(1000000LL), KyrVltAny::CreateTime(5LL)},
        {"enum", vlt_single, vlt_enum, KyrVltAny::CreateEnum(K("color"), 2),
         KyrVltAny::CreateEnum(K("color"), 3)},
        {"uuid", vlt_single, vlt_uuid, Uuid(0xAB), Uuid(0)},
        {"ident", vlt_single, vlt_identifier,
         [] {
             KyrVltAny v;
             v.SetIdentifier(K("idv"));
             return v;
         }(),
         KyrVltAny()},
        {"any", vlt_single, vlt_any, ListOf({1, 2, 3}), KyrVltAny("text")},
        {"ints", vlt_list, vlt_int, ListOf({1, 2, 3}), KyrVltAny(4)},
        {"ints1", vlt_list, vlt_int, KyrVltAny(9), ListOf({})},
        {"strs", vlt_list, vlt_string,
         [] {
             KyrVltAny v;
             v.Append(KyrVltAny("x"));
             v.Append(KyrVltAny("y"));
             return v;
         }(),
         KyrVltAny("z")},
        {"uuids", vlt_list, vlt_uuid, Uuid(1),
         [] {
             KyrVltAny v = Uuid(2);
             v.Append(Uuid(3));
             return v;
         }()},
        {"doubles", vlt_list, vlt_double, KyrVltAny(1.5), ListOf({})},
    };
    // All kinds go into one description, so a slot that overlapped its neighbour would spoil
    // another case's value.
    std::vector<Attr> attributes;
    for (const SlotCase& c : cases)
        attributes.emplace_back(K(c.name), c.type, c.kind);
    KyrVltSR<KyrVltStructDescription> d = Build(attributes);
    ASSERT_TRUE(d);
    KyrVltKeyValueBlock b;
    ASSERT_EQ(b.SetDescription(d), S_OK);
    // The first pass fills the slots side by side before anything is read back.
    for (const SlotCase& c : cases) {
        if (c.other.IsVoid()) continue;
        ASSERT_EQ(b.SetValue(K(c.name), c.value, 1), S_OK) << c.name;
    }
    // Taken while the block holds the first values; the writes below must not reach it.
    const KyrVltKeyValueBlock before(b);
    for (const SlotCase& c : cases) {
        if (c.other.IsVoid()) {
            // A void value does not fit a typed slot: it is kept as a dynamic value.
            ASSERT_EQ(b.SetValue(K(c.name), c.value, 1), S_OK) << c.name;
        }
        // Fresh outputs for each case, so nothing left over from the previous one can pass the
        // checks.
        KyrVltAny v;
        unsigned int mask = 0;
        ASSERT_EQ(b.GetValueAndMask(K(c.name), v, mask), S_OK) << c.name;
        EXPECT_EQ(KyrVltAny::Compare(v, c.value), 0) << c.name;
        EXPECT_EQ(v.Kind(), c.value.Kind()) << c.name;
        // Comparing equal is not enough: a time that came back as a plain int64 would be caught
        // here.
        EXPECT_EQ(v.ExtendedKind(), c.value.ExtendedKind()) << c.name;
        EXPECT_EQ(v.IsList(), c.value.IsList()) << c.name;
        EXPECT_EQ(mask, 1u) << c.name;
        if (c.other.IsVoid()) continue;
        // Written without a mask, so the mask 1 from the first write has to stay.
        ASSERT_EQ(b.SetValue(K(c.name), c.other), S_OK) << c.name;
        ASSERT_EQ(b.GetValue(K(c.name), v), S_OK) << c.name;
        EXPECT_EQ(KyrVltAny::Compare(v, c.other), 0) << c.name;
        EXPECT_EQ(MaskOf(b, c.name), 1u) << c.name;
        // The copy taken before still holds the first value.
        ASSERT_EQ(before.GetValue(K(c.name), v), S_OK) << c.name;
        EXPECT_EQ(KyrVltAny::Compare(v, c.value), 0) << c.name;
    }
    // Every case holds a value by now, including those written in the second pass.
    EXPECT_EQ(b.Size(), static_cast<int>(std::size(cases)));
    for (const SlotCase& c : cases)
        EXPECT_EQ(b.RemoveValue(K(c.name)), S_OK) << c.name;
    EXPECT_TRUE(b.IsEmpty());
    // Removing the last value empties the block but leaves its description in place.
    EXPECT_EQ(b.GetDescription(), d.Get());
}

// A block described by a boolean a, an int b and a double c, all without values at first. Each
// test gets its own fixture object, so writes in one test do not show in another.
class Described : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_desc = Build({Attr(K("a"), vlt_single, vlt_boolean), Attr(K("b"), vlt_single, vlt_int),
                        Attr(K("c"), vlt_single, vlt_double)});
        // A fatal failure here keeps the test body from running on a block without its
        // description.
        ASSERT_EQ(m_block.SetDescription(m_desc), S_OK);
    }
    KyrVltSR<KyrVltStructDescription> m_desc;
    KyrVltKeyValueBlock m_block;
};

TEST_F(Described, WrongKindIsKeptAsADynamicValueAndComesBack)
{
    // Stored in the int slot with mask 2; the writes that follow move the key out of the slot and
    // back.
    ASSERT_EQ(m_block.SetValue(K("b"), KyrVltAny(5), 2), S_OK);
    ASSERT_EQ(m_block.SetValue(K("b"), KyrVltAny("five")), S_OK);
    // The size stays 1: a key lives either in its slot or among the dynamic values, not in both.
    EXPECT_EQ(m_block.Size(), 1);
    EXPECT_EQ(m_block[K("b")].GetString().ConvertToChar(), std::string("five"));
    EXPECT_EQ(MaskOf(m_block, "b"), 2u);
    // Clears the bits 3 and then sets 1, so the mask goes from 2 to 1.
    ASSERT_EQ(m_block.SetValueMask(K("b"), 1, 3), S_OK);
    // An int moves the key back to its slot, with the dynamic entry's mask.
    ASSERT_EQ(m_block.SetValue(K("b"), KyrVltAny(6)), S_OK);
    EXPECT_EQ(m_block.Size(), 1);
    EXPECT_EQ(static_cast<int>(m_block[K("b")]), 6);
    EXPECT_EQ(MaskOf(m_block, "b"), 1u);
    EXPECT_EQ(m_block.RemoveValue(K("b")), S_OK);
    // The second removal fails, which shows that no older value of b was left in the other place.
    EXPECT_EQ(m_block.RemoveValue(K("b")), E_FAIL);
    EXPECT_TRUE(m_block.IsEmpty());
    // A list under a single attribute, and an int64 under an int, do not fit either.
    ASSERT_EQ(m_block.SetValue(K("b"), ListOf({1, 2})), S_OK);
    // An int64 is not widened to fit the double slot of c, nor is the value converted: it keeps
    // its own kind.
    ASSERT_EQ(m_block.SetValue(K("c"), KyrVltAny(3LL)), S_OK);
    EXPECT_EQ(m_block.Size(), 2);
    EXPECT_TRUE(m_block[K("b")].IsList());
    EXPECT_EQ(m_block[K("c")].Kind(), vlt_int64);
}

TEST_F(Described, DescribedValuesKeepTwoMaskBits)
{
    // The last two arguments are the bits to set and the bits to clear. The mask 2 fits the two
    // bits a slot has.
    ASSERT_EQ(m_block.SetValueAndMask(K("b"), KyrVltAny(1), 0, 2, 0), S_OK);
    EXPECT_EQ(MaskOf(m_block, "b"), 2u);
    // The key zz is not described, so its entry is dynamic and can carry the wider mask 4.
    ASSERT_EQ(m_block.SetValueAndMask(K("zz"), KyrVltAny(1), 0, 4, 0), S_OK);
    EXPECT_EQ(MaskOf(m_block, "zz"), 4u);
    // Wider masks on a described attribute are kept whole, as a dynamic value.
    ASSERT_EQ(m_block.SetValueAndMask(K("c"), KyrVltAny(1.0), 0, 0x40, 0), S_OK);
    EXPECT_EQ(MaskOf(m_block, "c"), 0x40u);
    // Clearing all bits first and then setting 1 takes the mask from 0x40 to 1.
    ASSERT_EQ(m_block.SetValueAndMask(K("c"), KyrVltAny(2.0), 0, 1, 0xFFFFFFFFu), S_OK);
    EXPECT_EQ(MaskOf(m_block, "c"), 1u);
    EXPECT_EQ(static_cast<double>(m_block[K("c")]), 2.0);
    EXPECT_EQ(m_block.Size(), 3);
    EXPECT_EQ(m_block.TestValueMask(K("c"), 1), S_OK);
    EXPECT_EQ(m_block.TestValueMask(K("c"), 2), S_FALSE);
    // The attribute a is described but has no value, which counts as an absent key: an error, not
    // S_FALSE.
    EXPECT_EQ(m_block.TestValueMask(K("a"), 2), E_FAIL);
}

TEST_F(Described, IterationGivesDescribedValuesInOrderThenDynamicOnes)
{
    m_block.SetValue(K("z"), KyrVltAny(26));
    m_block.SetValue(K("c"), KyrVltAny(3.0));
    m_block.SetValue(K("y"), KyrVltAny(25));
    m_block.SetValue(K("a"), KyrVltAny::CreateBoolean(1));
    // Written as z, c, y, a. The described a and c come first in the description's order, then z
    // and y in the order they were added.
    EXPECT_EQ(Keys(m_block), (std::vector<std::string>{"a", "c", "z", "y"}));
    KyrVltIter<const KyrVltKeyValue> it = m_block.ConstIterator();
    EXPECT_EQ(it.Size(), 4);
    // Cloned before the first Next, as a clone has to be; the next test shows what happens
    // otherwise.
    KyrVltIter<const KyrVltKeyValue> clone(it.Get()->Clone());
    // The iterator is a snapshot: later writes copy the struct.
    m_block.RemoveValue(K("c"));
    m_block.SetValue(K("b"), KyrVltAny(2));
    int n = 0;
    while (it.Next())
        ++n;
    EXPECT_EQ(n, 4);
    // The clone has its own position: it is still at the first entry although the original has run
    // to its end.
    EXPECT_EQ(clone.Next()->m_key, K("a"));
    // A new iteration sees the changes: c is gone, and b takes its described place ahead of the
    // dynamic keys although it was written last.
    EXPECT_EQ(Keys(m_block), (std::vector<std::string>{"a", "b", "z", "y"}));
    // Back to plain: every entry with its mask, in the struct's order.
    ASSERT_EQ(m_block.SetDescription(nullptr), S_OK);
    EXPECT_EQ(Keys(m_block), (std::vector<std::string>{"a", "b", "z", "y"}));
}

TEST_F(Described, CloningARunningIteratorIsABrokenInvariant)
{
    m_block.SetValue(K("b"), KyrVltAny(1));
    m_block.SetValue(K("c"), KyrVltAny(2.0));
    // One Next leaves the iterator with fewer attributes than its clone, which the assertion
    // refuses. The block runs in a child process, so the abort does not end the test run. The
    // pattern includes the source position of the assertion and has to follow it when it moves.
    EXPECT_DEATH(
        {
            KyrVltIter<const KyrVltKeyValue> it = m_block.ConstIterator();
            it.Next();
            KyrVltIter<const KyrVltKeyValue> clone(it.Get()->Clone());
        },
        "KyrVltKernel.m/src/KyrVltStruct\\(613\\).*AssertionFailed:m_describedAttributes.RemainingSize\\(\\) "
        "== "
        "clone->m_describedAttributes.RemainingSize\\(\\)");
}

TEST(DescribedBlock, TextAsUuid)
{
    // Both flags get the same mixed-case input; the flag decides the case of the digits read back,
    // so the original spelling is not kept.
    for (unsigned int flags : {VLT_ATTRIBUTE_UUID_LOWER, VLT_ATTRIBUTE_UUID_UPPER}) {
        Attr id(K("id"), vlt_single, vlt_string);
        id.m_flags = flags;
        KyrVltSR<KyrVltStructDescription> d = Build({id});
        KyrVltKeyValueBlock b;
        b.SetDescription(d);
        ASSERT_EQ(b.SetValue(K("id"), KyrVltAny("0123456789abcdefABCDEF0123456789")), S_OK);
        const std::string expected = flags == VLT_ATTRIBUTE_UUID_LOWER ? "0123456789abcdefabcdef0123456789"
                                                                       : "0123456789ABCDEFABCDEF0123456789";
        EXPECT_EQ(std::string(b[K("id")].GetString().ConvertToChar()), expected);
        // The raw read bypasses the conversion to text and shows what is stored.
        KyrVltAny raw;
        unsigned int mask = 0;
        ASSERT_EQ(KyrVltKeyValueBlock_RawGetValueAndMask(b, K("id"), raw, mask), S_OK);
        EXPECT_EQ(raw.Kind(), vlt_uuid);
        EXPECT_EQ(b.Size(), 1);
        // Empty text is no uuid, yet it must read back as an empty string. The raw read below
        // confirms that it is held as a string, not as a uuid of zeros.
        ASSERT_EQ(b.SetValue(K("id"), KyrVltAny("")), S_OK);
        EXPECT_TRUE(b[K("id")].CheckType(vlt_string));
        EXPECT_TRUE(b[K("id")].GetString().IsNull());
        ASSERT_EQ(KyrVltKeyValueBlock_RawGetValueAndMask(b, K("id"), raw, mask), S_OK);
        EXPECT_TRUE(raw.CheckType(vlt_string));
        // 31 digits stay a string, kept as a dynamic value.
        ASSERT_EQ(b.SetValue(K("id"), KyrVltAny("0123456789abcdef0123456789abcde")), S_OK);
        EXPECT_EQ(std::string(b[K("id")].GetString().ConvertToChar()), "0123456789abcdef0123456789abcde");
        // Still one entry: the earlier value does not remain beside the dynamic one.
        EXPECT_EQ(b.Size(), 1);
    }
}

TEST(DescribedBlock, SharingAttributesShareEqualStrings)
{
    Attr s(K("s"), vlt_single, vlt_string);
    s.m_flags = VLT_ATTRIBUTE_SHARE_VALUES;
    KyrVltSR<KyrVltStructDescription> d = Build({s});
    KyrVltKeyValueBlock x, y;
    x.SetDescription(d);
    y.SetDescription(d);
    // The two strings are built separately and go into separate blocks, so they have no storage in
    // common beforehand.
    x.SetValue(K("s"), KyrVltAny(KyrUnicodeString("a shared text")));
    y.SetValue(K("s"), KyrVltAny(KyrUnicodeString("a shared text")));
    const KyrVltAny vx = x[K("s")], vy = y[K("s")];
    // Compares the character pointers, not the text: equal addresses prove that both blocks hold
    // one string.
    EXPECT_EQ(vx._String().ConvertToChar(), vy._String().ConvertToChar());
}

// --- one table of block operations over both forms ------------------------------------

class BothForms : public ::testing::TestWithParam<bool>
{
protected:
    // The description is built for both runs, but Block attaches it in the described run alone.
    // The keys a, b, c, s and l then have slots, while x, y, z and others are dynamic.
    void SetUp() override
    {
        m_desc = Build({Attr(K("a"), vlt_single, vlt_int), Attr(K("b"), vlt_single, vlt_int),
                        Attr(K("c"), vlt_single, vlt_int), Attr(K("s"), vlt_single, vlt_string),
                        Attr(K("l"), vlt_list, vlt_int)});
    }
    KyrVltKeyValueBlock Block(std::initializer_list<std::pair<const char*, int>> entries) const
    {
        KyrVltKeyValueBlock b;
        // The check inside is an EXPECT because a fatal ASSERT cannot be used in a function that
        // returns a value.
        if (GetParam()) {
            EXPECT_EQ(b.SetDescription(m_desc), S_OK);
        }
        for (const auto& [k, v] : entries)
            b.SetValue(K(k), KyrVltAny(v));
        return b;
    }
    KyrVltSR<KyrVltStructDescription> m_desc;
};

TEST_P(BothForms, MaskAlgebra)
{
    KyrVltKeyValueBlock b = Block({});
    EXPECT_EQ(b.SetValue(K("a"), KyrVltAny(1), 1), S_OK);
    EXPECT_EQ(MaskOf(b, "a"), 1u);
    // The mask passed to SetValue applies to a new entry. As a already exists, 3 is ignored and 1
    // stays.
    EXPECT_EQ(b.SetValue(K("a"), KyrVltAny(2), 3), S_OK);
    EXPECT_EQ(MaskOf(b, "a"), 1u);
    // Clears 1 and sets 2, so the mask goes from 1 to 2 together with the new value.
    EXPECT_EQ(b.SetValueAndMask(K("a"), KyrVltAny(3), 0, 2, 1), S_OK);
    EXPECT_EQ(MaskOf(b, "a"), 2u);
    EXPECT_EQ(b.SetValueMask(K("a"), 1, 3), S_OK);
    EXPECT_EQ(MaskOf(b, "a"), 1u);
    EXPECT_EQ(static_cast<int>(b[K("a")]), 3);
    EXPECT_EQ(b.SetValueMask(K("absent"), 1, 0), E_FAIL);
    // One common bit is enough: the mask is 1, so testing 3 succeeds and testing 2 gives S_FALSE.
    EXPECT_EQ(b.TestValueMask(K("a"), 3), S_OK);
    EXPECT_EQ(b.TestValueMask(K("a"), 2), S_FALSE);
    EXPECT_EQ(b.TestValueMask(K("absent"), 1), E_FAIL);
    EXPECT_FALSE(b.KeyExists(K("absent")));
    // Marker values: a failed read must leave both outputs as they were.
    KyrVltAny untouched(77);
    unsigned int mask = 9;
    EXPECT_EQ(b.GetValueAndMask(K("absent"), untouched, mask), E_FAIL);
    EXPECT_EQ(static_cast<int>(untouched), 77);
    EXPECT_EQ(mask, 9u);
    EXPECT_TRUE(b[K("absent")].IsVoid());
}

TEST_P(BothForms, CopyOnWriteRemoveAndRemoveAll)
{
    KyrVltKeyValueBlock a = Block({{"a", 1}, {"x", 2}, {"c", 3}});
    KyrVltKeyValueBlock b(a);
    // Equal words mean that the copy still shares the original's storage; the first write to b
    // separates them.
    EXPECT_EQ(a._Word(), b._Word());
    b.SetValue(K("a"), KyrVltAny(10));
    // In the described run a is in a slot and x is dynamic, so both parts of the block must have
    // been copied.
    b.SetValue(K("x"), KyrVltAny(20));
    EXPECT_EQ(static_cast<int>(a[K("a")]), 1);
    EXPECT_EQ(static_cast<int>(a[K("x")]), 2);
    KyrVltKeyValueBlock c(a);
    EXPECT_EQ(c.RemoveValue(K("a")), S_OK);
    EXPECT_EQ(c.RemoveValue(K("x")), S_OK);
    EXPECT_EQ(c.RemoveValue(K("x")), E_FAIL);
    EXPECT_EQ(c.Size(), 1);
    EXPECT_EQ(a.Size(), 3);
    KyrVltKeyValueBlock d(a);
    d.RemoveAll();
    EXPECT_TRUE(d.IsEmpty());
    EXPECT_EQ(a.Size(), 3);
    // RemoveAll drops the values but not the description, so the block keeps its form.
    EXPECT_EQ(d.GetDescription(), GetParam() ? m_desc.Get() : nullptr);
    a.RemoveAll();
    EXPECT_TRUE(a.IsEmpty());
    // Emptying a leaves its earlier copy with all three entries.
    EXPECT_EQ(b.Size(), 3);
}

TEST_P(BothForms, MergeEqualsCompare)
{
    KyrVltKeyValueBlock mine = Block({{"a", 9}, {"x", 7}});
    const KyrVltKeyValueBlock other = Block({{"a", 1}, {"b", 2}, {"y", 3}});
    // Merging an empty block changes nothing and says so with S_FALSE.
    EXPECT_EQ(mine.Merge(Block({})), S_FALSE);
    EXPECT_EQ(mine.Merge(other), S_OK);
    // The keys a, x, b and y make four; a occurs in both blocks and takes the incoming value 1
    // instead of 9.
    EXPECT_EQ(mine.Size(), 4);
    EXPECT_EQ(static_cast<int>(mine[K("a")]), 1);
    EXPECT_EQ(static_cast<int>(mine[K("x")]), 7);
    EXPECT_EQ(static_cast<int>(mine[K("y")]), 3);

    // The same entries in another order of insertion must be equal and compare as 0.
    const KyrVltKeyValueBlock p = Block({{"b", 2}, {"a", 1}, {"z", 5}});
    const KyrVltKeyValueBlock q = Block({{"a", 1}, {"z", 5}, {"b", 2}});
    EXPECT_TRUE(p.Equals(q));
    EXPECT_EQ(p.Compare(q), 0);
    const KyrVltKeyValueBlock r = Block({{"a", 1}, {"z", 5}, {"b", 3}});
    EXPECT_FALSE(p.Equals(r));
    // The blocks differ only at b, where 2 is less than 3.
    EXPECT_LT(p.Compare(r), 0);
    EXPECT_LT(Block({{"a", 1}}).Compare(p), 0);
    EXPECT_GT(Block({{"b", 1}}).Compare(Block({{"a", 1}})), 0);
    // Across forms: the same entries are equal.
    KyrVltKeyValueBlock plain = p;
    // Dropping the description turns the copy into the plain form and leaves p as it is; in the
    // plain run there is nothing to drop.
    plain.SetDescription(nullptr);
    EXPECT_TRUE(plain.Equals(p));
    EXPECT_TRUE(p.Equals(plain));
    EXPECT_EQ(plain.Compare(p), 0);
}

TEST_P(BothForms, TextForm)
{
    EXPECT_EQ(Text(Block({})), "{}");
    const KyrVltKeyValueBlock b = Block({{"b", 2}, {"a", 1}, {"z", 5}});
    // Sorted by key, so both forms write the same text whatever the order of insertion.
    EXPECT_EQ(Text(b), "{\"a\":1,\"b\":2,\"z\":5}");
    // Iteration order: insertion order, or the description's then the dynamic keys.
    EXPECT_EQ(Text(b, 0x080), GetParam() ? "{\"a\":1,\"b\":2,\"z\":5}" : "{\"b\":2,\"a\":1,\"z\":5}");
}

TEST_P(BothForms, ValuesOfEveryShapeAndTheBinaryStream)
{
    // The entries cover a slot, a string with a mask, a list, a value of the wrong kind under c
    // and an undescribed key whose mask needs more than two bits.
    KyrVltKeyValueBlock b = Block({{"a", 1}});
    b.SetValue(K("s"), KyrVltAny("text"), 2);
    b.SetValue(K("l"), ListOf({1, 2, 3}));
    b.SetValue(K("c"), KyrVltAny("not an int"), 1);
    b.SetValue(K("dyn"), KyrVltAny(2.5), 0x1234);
    // Each form is read back into a plain block and, in the described run, into a described one as
    // well, so the written bytes cannot depend on the reader's form.
    for (const bool intoDescribed : {false, true}) {
        KyrWVltBinaryStream out;
        out.BindToMemoryStream(nullptr, -1);
        out.WriteBlock(b);
        ASSERT_EQ(out.GetState(), S_OK);
        KyrWVltBinaryStream in;
        kyrtest::BindTo(in, kyrtest::Written(out));
        // The old entry b is not in the written block, so the equality below also proves that
        // reading replaces the contents rather than merging into them.
        KyrVltKeyValueBlock read = Block({{"b", 99}});
        if (!intoDescribed) read.SetDescription(nullptr);
        in.ReadBlock(read);
        ASSERT_EQ(in.GetState(), S_OK);
        EXPECT_TRUE(read.Equals(b)) << Text(read);
        EXPECT_EQ(MaskOf(read, "dyn"), 0x1234u);
        // Reading neither brings a description along nor removes the one the target has.
        EXPECT_EQ(read.GetDescription(), intoDescribed && GetParam() ? m_desc.Get() : nullptr);
    }
}

TEST_P(BothForms, CopiesOfOneBlockOnSeveralThreads)
{
    // The described run shares slots a and b together with the dynamic x among the threads.
    const KyrVltKeyValueBlock shared = Block({{"a", 1}, {"b", 2}, {"x", 3}});
    std::vector<std::thread> threads;
    // Sized before the threads start, and each thread adds to its own element, so the sums need no
    // lock.
    std::vector<int> sums(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&shared, &sums, t] {
            for (int i = 0; i < 500; ++i) {
                // Each round copies the shared block and writes to the copy, so sharing and
                // separating happen on four threads at once.
                KyrVltKeyValueBlock mine(shared);
                mine.SetValue(K("a"), KyrVltAny(i));
                mine.SetValue(K("t"), KyrVltAny(t));
                sums[static_cast<size_t>(t)] +=
                    static_cast<int>(mine[K("b")]) + static_cast<int>(shared[K("a")]);
            }
        });
    // All threads must be joined before the sums are read, and before the shared block they refer
    // to goes away.
    for (std::thread& th : threads)
        th.join();
    for (int sum : sums)
        EXPECT_EQ(sum, 1500);
    // The key t was added to copies only and must not appear here.
    EXPECT_EQ(shared.Size(), 3);
    EXPECT_EQ(static_cast<int>(shared[K("a")]), 1);
}

// Runs each BothForms test twice; the generator puts Plain or Described in the test's name instead
// of an index.
INSTANTIATE_TEST_SUITE_P(Forms, BothForms, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Described" : "Plain";
                         });

} // namespace
