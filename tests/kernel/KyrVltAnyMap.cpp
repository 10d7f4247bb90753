// Map values: making, reading and writing through the kernel facet holder,
// the split of a shared map on its first write, items in order, the exchange
// with blocks, the holder factory, and references that all come back.
#include "KyrVltAny.h"

#include "KyrTestSupport.h"
#include "KyrVltFacetHolder.h"
#include "KyrVltKeyValueBlock.h"
#include "KyrVltScriptNode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

KyrVltKeyString K(const char* text)
{
    return KyrVltKeyString(text);
}

// The pointer is borrowed: the conversion adds no reference, as the count of 1 checked further
// down shows. It is good for comparing identities, and valid only while some value still holds the
// node.
IUnknown* NodeOf(const KyrVltAny& v)
{
    return static_cast<IUnknown*>(v);
}

// Renders a map of integers as "key=value" strings in iteration order, so one comparison checks
// keys, values and order together. Next() ends the loop by returning null.
std::vector<std::string> Keys(const KyrVltAny& map)
{
    std::vector<std::string> out;
    KyrVltIter<const KyrVltPair<KyrVltKeyString, KyrVltAny>> it = map.MapItems();
    while (const KyrVltPair<KyrVltKeyString, KyrVltAny>* p = it.Next())
        out.push_back(p->Key().asChar() + std::string("=") + std::to_string(static_cast<int>(p->Value())));
    return out;
}

TEST(AnyMap, EmptyMapReadsAndWrites)
{
    KyrVltAny m = KyrVltAny::CreateMap();
    EXPECT_TRUE(m.CheckType(vlt_IUnknown));
    EXPECT_EQ(m.ExtendedKindField(), vlt_map);
    EXPECT_EQ(m.MapSize(), 0);
    EXPECT_TRUE(m.MapItems().IsEmpty());

    // Writing b a second time replaces its value but keeps its place. The writes b=2, a=1, b=20
    // therefore leave two items that read b=20, a=1: order of first insertion, not sorted.
    EXPECT_EQ(m.MapSetValue(K("b"), KyrVltAny(2)), S_OK);
    EXPECT_EQ(m.MapSetValue(K("a"), KyrVltAny(1)), S_OK);
    EXPECT_EQ(m.MapSetValue(K("b"), KyrVltAny(20)), S_OK);
    EXPECT_EQ(m.MapSize(), 2);
    EXPECT_EQ(Keys(m), (std::vector<std::string>{"b=20", "a=1"}));

    KyrVltAny out(5);
    EXPECT_EQ(m.MapGetValue(K("a"), out), S_OK);
    EXPECT_EQ(static_cast<int>(out), 1);
    // A missing key fails without touching the output, so out still holds the 1 from the read
    // before. The one-argument form has no result code and reports the miss as a void value.
    EXPECT_EQ(m.MapGetValue(K("zz"), out), E_FAIL);
    EXPECT_EQ(static_cast<int>(out), 1);
    EXPECT_TRUE(m.MapGetValue(K("zz")).IsVoid());
    EXPECT_EQ(static_cast<int>(m(K("b"))), 20);

    KyrVltAny again(3);
    EXPECT_EQ(again.MakeEmptyMap(), S_OK);
    EXPECT_EQ(again.MapSize(), 0);
}

TEST(AnyMap, ValuesThatAreNoMaps)
{
    KyrVltAny values[] = {KyrVltAny(), KyrVltAny(1), KyrVltAny("text"), KyrVltAny::CreateList(vlt_int)};
    for (KyrVltAny& v : values) {
        KyrVltAny out(7);
        EXPECT_EQ(v.MapSetValue(K("a"), KyrVltAny(1)), VLT_E_VALUE_KIND);
        EXPECT_EQ(v.MapGetValue(K("a"), out), VLT_E_VALUE_KIND);
        // The rejected read leaves out at its starting 7, which tells an untouched output from one
        // that was reset.
        EXPECT_EQ(static_cast<int>(out), 7);
        EXPECT_EQ(v.MapSize(), 0);
        EXPECT_TRUE(v.MapItems().IsEmpty());
        EXPECT_TRUE(v(K("a")).IsVoid());
    }
    // A plain object and a node without a block are no maps either.
    kyrtest::CountingUnknown* object = kyrtest::CountingUnknown::Create();
    {
        // Tagging the object vlt_map is not enough, since the write also needs a block behind the
        // pointer. The inner scope lets v drop its reference before the test gives up its own.
        KyrVltAny v(static_cast<const IUnknown*>(object), vlt_map);
        EXPECT_EQ(v.MapSetValue(K("a"), KyrVltAny(1)), VLT_E_VALUE_KIND);
        EXPECT_EQ(v.MapSize(), 0);
    }
    object->Release();

    // Readers ignore the extended kind; the writer wants a map.
    KyrVltAny m = KyrVltAny::CreateMap();
    m.MapSetValue(K("a"), KyrVltAny(1));
    KyrVltAny other(NodeOf(m), vlt_instance);
    EXPECT_EQ(other.MapSize(), 1);
    EXPECT_EQ(other.MapSetValue(K("b"), KyrVltAny(2)), VLT_E_VALUE_KIND);
}

TEST(AnyMap, SharedMapSplitsOnItsFirstWrite)
{
    KyrVltAny a = KyrVltAny::CreateMap();
    a.MapSetValue(K("x"), KyrVltAny(1));
    // Kept as a bare address so later checks can tell a write in place from a split that moved the
    // value to a new node.
    IUnknown* const node = NodeOf(a);
    // Unshared: written in place.
    a.MapSetValue(K("y"), KyrVltAny(2));
    EXPECT_EQ(NodeOf(a), node);

    KyrVltAny b(a);
    EXPECT_EQ(NodeOf(b), node);
    EXPECT_EQ(b.MapSetValue(K("x"), KyrVltAny(100)), S_OK);
    EXPECT_NE(NodeOf(b), node);
    EXPECT_EQ(NodeOf(a), node);
    EXPECT_EQ(b.ExtendedKindField(), vlt_map);
    EXPECT_EQ(Keys(a), (std::vector<std::string>{"x=1", "y=2"}));
    EXPECT_EQ(Keys(b), (std::vector<std::string>{"x=100", "y=2"}));

    // A value written from the map itself survives the split.
    KyrVltAny c(a);
    // The argument is read from c while c still shares a's node, and the write then moves c to a
    // node of its own. z must end as 1, and a must keep its two items.
    EXPECT_EQ(c.MapSetValue(K("z"), c(K("x"))), S_OK);
    EXPECT_EQ(static_cast<int>(c(K("z"))), 1);
    EXPECT_EQ(a.MapSize(), 2);
}

// A node whose block is its identity: written in place while shared.
class IdentityNode final : public KyrVltFacetHolder
{
public:
    IdentityNode() noexcept = default;
    bool IsSharedIdentity() const override { return true; }
};

// By value: a map written into itself stores the map as it was, and holds no
// reference to itself (no cycle, nothing leaked, finite text).
TEST(AnyMap, MapWrittenIntoItselfStoresItsFormerSelf)
{
    KyrVltAny m = KyrVltAny::CreateMap();
    m.MapSetValue(K("a"), KyrVltAny(1));
    IUnknown* const node = NodeOf(m);
    // The argument is the very map being written. Storing the same node would make it own itself
    // and never reach a count of zero, so the entry gets a separate node holding only a=1.
    EXPECT_EQ(m.MapSetValue(K("self"), m), S_OK);
    EXPECT_EQ(NodeOf(m), node);
    EXPECT_EQ(KyrVltScriptNode::FromUnknown(node)->GetRefCount(), 1) << "the map does not hold itself";
    const KyrVltAny former = m(K("self"));
    EXPECT_NE(NodeOf(former), node);
    EXPECT_EQ(Keys(former), (std::vector<std::string>{"a=1"}));
    EXPECT_EQ(m.MapSize(), 2);

    // In a shared identity node too.
    IdentityNode* identity = new IdentityNode();
    // The value takes its own reference before the creator's is released, leaving i as sole owner.
    // The raw pointer stays usable for the count check below because i outlives it.
    KyrVltAny i(static_cast<const IUnknown*>(identity), vlt_map);
    identity->Release();
    EXPECT_EQ(i.MapSetValue(K("self"), i), S_OK);
    EXPECT_EQ(identity->GetRefCount(), 1);
    EXPECT_EQ(i(K("self")).MapSize(), 0);
}

// Maps holding maps far deeper than a small stack allows recursion are
// released.
TEST(AnyMap, DeepNestingIsReleasedWithoutRecursion)
{
    KyrVltAny map = KyrVltAny::CreateMap();
    map.MapSetValue(K("bottom"), KyrVltAny(1));
    for (int i = 0; i < 100000; ++i) {
        KyrVltAny level = KyrVltAny::CreateMap();
        // The new level shares the current map, then takes its place, so each map ends up owned
        // only by the one around it. After 100000 rounds the outermost still has a single item,
        // "inner".
        level.MapSetValue(K("inner"), map);
        map = std::move(level);
    }
    EXPECT_EQ(map.MapSize(), 1);
    // Dropping the outermost map sets off the release of the whole chain. One nested call per
    // level would overrun the small stack.
    kyrtest::RunOnSmallStack([](void* p) { static_cast<KyrVltAny*>(p)->Unset(); }, &map);
    EXPECT_TRUE(map.IsVoid());
}

TEST(AnyMap, ItemsAreASnapshot)
{
    KyrVltAny m = KyrVltAny::CreateMap();
    m.MapSetValue(K("a"), KyrVltAny(1));
    m.MapSetValue(K("b"), KyrVltAny(2));
    // The iterator is taken before the writes, so it must show neither the new value 9 for a nor
    // the added key c.
    KyrVltIter<const KyrVltPair<KyrVltKeyString, KyrVltAny>> it = m.MapItems();
    m.MapSetValue(K("a"), KyrVltAny(9));
    m.MapSetValue(K("c"), KyrVltAny(3));
    std::vector<std::string> seen;
    while (const KyrVltPair<KyrVltKeyString, KyrVltAny>* p = it.Next())
        seen.push_back(p->Key().asChar() + std::string("=") + std::to_string(static_cast<int>(p->Value())));
    EXPECT_EQ(seen, (std::vector<std::string>{"a=1", "b=2"}));
}

TEST(AnyMap, SharedIdentityNodesAreWrittenInPlace)
{
    IdentityNode* node = new IdentityNode();
    KyrVltAny a(static_cast<const IUnknown*>(node), vlt_map);
    node->Release();
    KyrVltAny b(a);
    // Two values hold the node here, which would make an ordinary map split. The shared identity
    // keeps both on one node, so a sees the item written through b.
    EXPECT_EQ(b.MapSetValue(K("k"), KyrVltAny(1)), S_OK);
    EXPECT_EQ(NodeOf(b), NodeOf(a));
    EXPECT_EQ(a.MapSize(), 1);
}

TEST(AnyMap, ExchangeWithBlocks)
{
    KyrVltKeyValueBlock block;
    // The mask 0x4 is set so the test can follow it from the block into the map and back out
    // again.
    block.SetValue(K("a"), KyrVltAny(1), 0x4);
    KyrVltAny v(5);
    EXPECT_EQ(v << block, S_OK);
    EXPECT_EQ(v.ExtendedKindField(), vlt_map);
    EXPECT_EQ(v.MapSize(), 1);
    // The map shares the block's entries; writing either leaves the other.
    v.MapSetValue(K("b"), KyrVltAny(2));
    EXPECT_EQ(block.Size(), 1);

    KyrVltKeyValueBlock back;
    EXPECT_EQ(v >> back, S_OK);
    EXPECT_EQ(back.Size(), 2);
    EXPECT_EQ(back.TestValueMask(K("a"), 0x4), S_OK);

    // Assigning a map's own block back into it.
    EXPECT_EQ(v << *KyrVltScriptNode::BlockOf(NodeOf(v)), S_OK);
    EXPECT_EQ(v.MapSize(), 2);

    // A value that is no map fails and also empties the target, which held two items until now.
    EXPECT_EQ(KyrVltAny(3) >> back, E_FAIL);
    EXPECT_TRUE(back.IsEmpty());
}

int g_factoryCalls = 0;
// A null source asks for an empty holder, any other for one built from that block.
KyrVltScriptNode* CountingFactory(const KyrVltKeyValueBlock* source)
{
    ++g_factoryCalls;
    return source ? KyrVltFacetHolder::Create(*source) : KyrVltFacetHolder::Create();
}

TEST(AnyMap, NewNodesComeFromTheInstalledFactory)
{
    KyrVltFacetHolderFactory previous = KyrVltSetFacetHolderFactory(&CountingFactory);
    g_factoryCalls = 0;
    {
        KyrVltAny a = KyrVltAny::CreateMap();
        KyrVltAny b(a);
        b.MapSetValue(K("k"), KyrVltAny(1));
    }
    // One call comes from CreateMap and one from the split on b's first write; copying a into b
    // makes no node.
    EXPECT_EQ(g_factoryCalls, 2);
    EXPECT_EQ(KyrVltSetFacetHolderFactory(previous), &CountingFactory);
    // Null restores the kernel's holder.
    KyrVltSetFacetHolderFactory(nullptr);
    KyrVltScriptNode* node = KyrVltNewFacetHolder(nullptr);
    ASSERT_NE(node, nullptr);
    EXPECT_NE(node->AsFacetHolder(), nullptr);
    EXPECT_EQ(KyrVltScriptNode::BlockOf(static_cast<IUnknown*>(node)), node->AsFacetHolder());
    node->Release();
}

TEST(AnyMap, ReferencesComeBack)
{
    const int live = kyrtest::LiveObjectCount();
    kyrtest::CountingUnknown* object = kyrtest::CountingUnknown::Create();
    {
        KyrVltAny a = KyrVltAny::CreateMap();
        a.MapSetValue(K("o"), KyrVltAny(static_cast<const IUnknown*>(object)));
        KyrVltAny b(a);
        b.MapSetValue(K("p"), KyrVltAny(static_cast<const IUnknown*>(object)));
        KyrVltAny nested = KyrVltAny::CreateMap();
        nested.MapSetValue(K("inner"), b);
        a.MapSetValue(K("nested"), nested);
        // Four references: the test's own, one under "o" in a, and two in b's split node under "o"
        // and "p". Nesting b adds none, because nested shares b's node instead of copying its
        // items.
        EXPECT_EQ(object->RefCount(), 4u);
    }
    EXPECT_EQ(object->RefCount(), 1u);
    object->Release();
    EXPECT_EQ(kyrtest::LiveObjectCount(), live);
}

} // namespace
