// The order and hash of variant values: kinds in descending order, sizes
// before items for a list against a single value, lists, maps through their
// blocks, the extended kind, and bounded nesting.
#include "KyrVltAnyConvert.h"

#include "KyrAnyBuilders.h"
#include "KyrTestSupport.h"
#include "KyrUuid.h"
#include "KyrVltAny.h"
#include "KyrVltKeyString.h"
#include "KyrVltScriptNode.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace {

using kyrtest::AnyList;
using kyrtest::Ident;
using kyrtest::Nested;
using kyrtest::Typed;
using kyrtest::Uuid;
using kyrtest::WithExtended;

// Reduces a comparison result to -1, 0 or 1, as the tests hold Compare to a sign and not to a
// size: 7 gives 1 - 0 = 1, and -3 gives 0 - 1 = -1.
int Sign(int c)
{
    return (c > 0) - (c < 0);
}

// --- maps over fake nodes ------------------------------------------------------

// Stands for a key-value block: what the installed order compares.
struct FakeBlock
{
    // Decides first in CompareFakeBlocks; nodes with equal content are told apart by nested alone.
    int content = 0;
    // May hold a map of the very node it sits in, which is how the self-holding test builds its
    // cycles.
    KyrVltAny nested;
};

// The block pointer really points at a FakeBlock, so only code that casts it back through AsFake
// may read it. That is why the fixture must install CompareFakeBlocks before such nodes are
// compared.
class FakeNode : public KyrVltScriptNode
{
public:
    FakeBlock m_block;
    KyrVltKeyValueBlock* AsFacetHolder() override { return reinterpret_cast<KyrVltKeyValueBlock*>(&m_block); }
};

// Reverses the cast made in FakeNode::AsFacetHolder, and holds only for blocks that came from a
// FakeNode.
const FakeBlock& AsFake(const KyrVltKeyValueBlock& b)
{
    return reinterpret_cast<const FakeBlock&>(b);
}

int CompareFakeBlocks(const KyrVltKeyValueBlock& a, const KyrVltKeyValueBlock& b)
{
    const FakeBlock& x = AsFake(a);
    const FakeBlock& y = AsFake(b);
    if (x.content != y.content) return x.content < y.content ? -1 : 1;
    // Goes back into the variant order, which may call this function again for a nested map. A
    // node that holds itself never reaches a differing content, so the recursion ends only through
    // a limit inside Compare.
    return KyrVltAny::Compare(x.nested, y.nested);
}

// Takes any IUnknown, not just a FakeNode, so that a test can also mark a foreign object as a map.
KyrVltAny MapOf(IUnknown* node)
{
    return KyrVltAny(node, vlt_map);
}

// Installs the fake block order for one test and puts the earlier one back afterwards, since the
// setting outlives the fixture object. It also owns one reference to each node it creates.
class KyrVltAnyMapCompare : public ::testing::Test
{
protected:
    // The setter returns the function it replaces; keeping that lets TearDown restore it even
    // after a test has installed null.
    void SetUp() override { m_previous = KyrVltSetBlockCompareFunction(&CompareFakeBlocks); }
    void TearDown() override
    {
        for (FakeNode* n : m_nodes) {
            // A node whose nested value refers to itself holds a reference to itself, so Release
            // alone would never bring its count to zero. Emptying the value first breaks the
            // cycle.
            n->m_block.nested.Unset();
            n->Release();
        }
        KyrVltSetBlockCompareFunction(m_previous);
    }
    // The creation reference stays with m_nodes, so callers must not release the result, and the
    // pointer remains valid until TearDown.
    FakeNode* Node(int content)
    {
        FakeNode* n = new FakeNode;
        n->m_block.content = content;
        m_nodes.push_back(n);
        return n;
    }

private:
    KyrVltBlockCompareFunction m_previous = nullptr;
    std::vector<FakeNode*> m_nodes;
};

} // namespace

// --- order -----------------------------------------------------------------------

TEST(KyrVltAnyCompare, OrderTable)
{
    // Elements of one array have a defined address order, so the "pointers" row can expect exactly
    // -1.
    int objects[2] = {};
    KyrVltAny p1, p2;
    p1.SetPointer(&objects[0]);
    p2.SetPointer(&objects[1]);
    // The rows are chosen so that a wrong rule gives a wrong sign. Int 5 against double 1.0 gives
    // 1 by kind, and "zzz" comes before the list of "a" and "b" because size 1 is below size 2,
    // although the text alone would say the opposite.
    struct Case
    {
        const char* name;
        KyrVltAny a, b;
        // The sign for a against b; the loop expects its negation for b against a, so a row needs
        // writing in one direction only.
        int expected;
    } cases[] = {
        // Different kinds: descending kind numbers.
        {"int 5 / double 1.0", KyrVltAny(5), KyrVltAny(1.0), 1},
        {"string / int", KyrVltAny("a"), KyrVltAny(1), -1},
        {"string / double", KyrVltAny("a"), KyrVltAny(9.0), -1},
        {"boolean / octet", KyrVltAny::CreateBoolean(1), KyrVltAny(static_cast<unsigned char>(1)), -1},
        {"void / empty int list", KyrVltAny(), KyrVltAny::CreateList(vlt_int), -1},
        {"void / void", KyrVltAny(), KyrVltAny(), 0},
        // One kind: by the items.
        {"ints", KyrVltAny(1), KyrVltAny(2), -1},
        {"negative ints", KyrVltAny(-1), KyrVltAny(1), -1},
        {"doubles", KyrVltAny(2.5), KyrVltAny(2.5), 0},
        {"int64", KyrVltAny(1LL << 40), KyrVltAny(1LL), 1},
        {"strings", KyrVltAny("abc"), KyrVltAny("abd"), -1},
        {"equal strings", KyrVltAny("same"), KyrVltAny(KyrUnicodeString("same")), 0},
        {"identifiers", Ident("a"), Ident("b"), -1},
        {"uuids", Uuid(1), Uuid(2), -1},
        {"equal uuids", Uuid(3), Uuid(3), 0},
        {"pointers", p1, p2, -1},
        // A list against a single value: the sizes decide first.
        {"string / two strings", KyrVltAny("zzz"), Typed({KyrVltAny("a"), KyrVltAny("b")}), -1},
        {"empty list / single", KyrVltAny::CreateList(vlt_int), KyrVltAny(0), -1},
        // Lists: first differing item, then the shorter first.
        {"lists by item", Typed({KyrVltAny(1), KyrVltAny(2)}), Typed({KyrVltAny(1), KyrVltAny(3)}), -1},
        {"lists by size", Typed({KyrVltAny(1), KyrVltAny(2)}),
         Typed({KyrVltAny(1), KyrVltAny(2), KyrVltAny(0)}), -1},
        {"equal lists", Typed({KyrVltAny(1), KyrVltAny(2)}), Typed({KyrVltAny(1), KyrVltAny(2)}), 0},
        {"nested lists", AnyList({Typed({KyrVltAny(1), KyrVltAny(2)}), KyrVltAny(3)}),
         AnyList({Typed({KyrVltAny(1), KyrVltAny(2)}), KyrVltAny(3)}), 0},
        {"nested lists differ", AnyList({Typed({KyrVltAny(1), KyrVltAny(2)}), KyrVltAny(3)}),
         AnyList({Typed({KyrVltAny(1), KyrVltAny(3)}), KyrVltAny(3)}), -1},
        {"any items of kinds", AnyList({KyrVltAny(1)}), AnyList({KyrVltAny(1.0)}), 1},
        // The extended kind takes no part.
        {"short / int", WithExtended(KyrVltAny(1), vlt_short), KyrVltAny(1), 0},
        {"time / int64", KyrVltAny::CreateTime(5LL), KyrVltAny(5LL), 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Sign(KyrVltAny::Compare(c.a, c.b)), c.expected) << c.name;
        EXPECT_EQ(Sign(KyrVltAny::Compare(c.b, c.a)), -c.expected) << c.name << " (reversed)";
        EXPECT_EQ(KyrVltAny::Compare(c.a, c.a), 0) << c.name << " (itself)";
    }
}

// --- hash ------------------------------------------------------------------------

TEST(KyrVltAnyHash, EqualValuesHashEqual)
{
    // Builds the same three ints as the Typed list in the table by another route, so a hash that
    // depended on how a value was made would show up.
    KyrVltAny built;
    const int items[] = {1, 2, 3};
    built.BuildFromCArray(vlt_int, items, 3);
    KyrVltAny d;
    d.SetDouble(2.5);
    struct Case
    {
        const char* name;
        KyrVltAny a, b;
    } cases[] = {
        {"void", KyrVltAny(), KyrVltAny::CreateVoid()},
        {"int", KyrVltAny(5), KyrVltAny::CreateInt(5)},
        {"double", KyrVltAny(2.5), d},
        {"string", KyrVltAny("h\xC3\xA9llo"), KyrVltAny(KyrUnicodeString("h\xC3\xA9llo"))},
        {"identifier", Ident("name"), Ident("name")},
        {"uuid", Uuid(7), Uuid(7)},
        {"time", KyrVltAny::CreateTime(9LL), KyrVltAny::CreateTime(9LL)},
        {"int list", Typed({KyrVltAny(1), KyrVltAny(2), KyrVltAny(3)}), built},
        {"string list", Typed({KyrVltAny("a"), KyrVltAny("b")}), Typed({KyrVltAny("a"), KyrVltAny("b")})},
        {"nested any list", AnyList({Typed({KyrVltAny(1), KyrVltAny(2)}), KyrVltAny("x")}),
         AnyList({Typed({KyrVltAny(1), KyrVltAny(2)}), KyrVltAny("x")})},
        {"deep list", Nested(100), Nested(100)},
    };
    for (const Case& c : cases) {
        // Equal hashes are demanded only of equal values, so a row that is not equal stops the
        // test before its hashes are looked at.
        ASSERT_EQ(KyrVltAny::Compare(c.a, c.b), 0) << c.name;
        EXPECT_EQ(KyrVltAnyHash(c.a), KyrVltAnyHash(c.b)) << c.name;
    }
}

TEST(KyrVltAnyHash, ExtendedKindIsMixedIn)
{
    // Void: only the extended kind.
    EXPECT_EQ(KyrVltAnyHash(KyrVltAny()), (vlt_void + 1u) << 16);
    const int five = 5;
    const unsigned int h = KyrVltDefaultCollecManager<int>::manager().Hash(&five);
    // An int with no extended kind set counts with vlt_int itself. The item's own hash is
    // multiplied by 31 and added to the shifted kind.
    EXPECT_EQ(KyrVltAnyHash(KyrVltAny(5)), ((vlt_int + 1u) << 16) + h * 31u);
    // The item hash h is the same as above, so the two results differ only by the kind in the
    // upper part.
    EXPECT_EQ(KyrVltAnyHash(WithExtended(KyrVltAny(5), vlt_short)), ((vlt_short + 1u) << 16) + h * 31u);
    // Equal by the order, apart by the hash.
    EXPECT_EQ(KyrVltAny::Compare(KyrVltAny::CreateTime(5LL), KyrVltAny(5LL)), 0);
    // A zero from Compare therefore does not promise equal hashes when the extended kinds differ;
    // the pairs in EqualValuesHashEqual agree in theirs.
    EXPECT_NE(KyrVltAnyHash(KyrVltAny::CreateTime(5LL)), KyrVltAnyHash(KyrVltAny(5LL)));
    // Items of a list count in order.
    EXPECT_NE(KyrVltAnyHash(Typed({KyrVltAny(1), KyrVltAny(2)})),
              KyrVltAnyHash(Typed({KyrVltAny(2), KyrVltAny(1)})));
}

TEST(KyrVltAnyCompare, NestingIsBounded)
{
    // Four times the limit puts the innermost lists well out of reach of an item by item
    // comparison.
    const int levels = KyrVltAnyMaxNesting * 4;
    const KyrVltAny a = Nested(levels), b = Nested(levels);
    // Beyond the bound the deep lists count by identity: an order still, and
    // equal values by identity hash equal.
    const int ab = Sign(KyrVltAny::Compare(a, b));
    // The two hold the same content but were built apart, so identity separates them. Which comes
    // first is not fixed, hence only the reversed sign is checked.
    EXPECT_NE(ab, 0);
    EXPECT_EQ(Sign(KyrVltAny::Compare(b, a)), -ab);
    EXPECT_EQ(KyrVltAny::Compare(a, a), 0);
    const KyrVltAny copy = a;
    // Holds only while a copy keeps the identity of the deep lists; copying them item by item
    // would make it differ just as b does.
    EXPECT_EQ(KyrVltAny::Compare(a, copy), 0);
    // The hash must not take in identity: a and b are unequal here and still have to share a hash.
    EXPECT_EQ(KyrVltAnyHash(a), KyrVltAnyHash(b));
}

// --- maps ------------------------------------------------------------------------

TEST_F(KyrVltAnyMapCompare, MapsCompareByTheirBlocks)
{
    // m1 and m1b are separate nodes with equal content, so a comparison by address would tell them
    // apart.
    const KyrVltAny m1 = MapOf(Node(1)), m1b = MapOf(Node(1)), m2 = MapOf(Node(2));
    EXPECT_EQ(KyrVltAny::Compare(m1, m1b), 0);
    EXPECT_EQ(Sign(KyrVltAny::Compare(m1, m2)), -1);
    EXPECT_EQ(Sign(KyrVltAny::Compare(m2, m1)), 1);
    // A plain interface value compares by address, whatever the object.
    EXPECT_NE(KyrVltAny::Compare(KyrVltAny(static_cast<const IUnknown*>(m1)),
                                 KyrVltAny(static_cast<const IUnknown*>(m1b))),
              0);

    // Lists of maps: sizes, then each map by its block.
    const KyrVltAny l1 = Typed({m1, m2}), l2 = Typed({m1b, MapOf(Node(2))});
    // The block order applies only if the list kept the map kind of its items, so the list checks
    // mean nothing without this.
    ASSERT_TRUE(l1.IsList() && l1.ExtendedKindField() == vlt_map);
    EXPECT_EQ(KyrVltAny::Compare(l1, l2), 0);
    // The first items tie at content 1; the second pair, 1 against 2, gives -1.
    EXPECT_EQ(Sign(KyrVltAny::Compare(Typed({m1, m1b}), l2)), -1);

    // Objects that are no nodes with a block compare by address.
    kyrtest::CountingUnknown* foreign = kyrtest::CountingUnknown::Create();
    {
        const KyrVltAny f = MapOf(foreign);
        const int c = Sign(KyrVltAny::Compare(f, m1));
        // The sign depends on where the objects were allocated, so the test asks only for a
        // difference that reverses cleanly.
        EXPECT_NE(c, 0);
        EXPECT_EQ(Sign(KyrVltAny::Compare(m1, f)), -c);
        EXPECT_EQ(KyrVltAny::Compare(f, f), 0);
    }
    // The value f is gone at the end of the inner block, which leaves just the creation reference.
    EXPECT_EQ(foreign->RefCount(), 1u);
    foreign->Release();

    // Without an installed order a block equals only itself.
    KyrVltSetBlockCompareFunction(nullptr);
    EXPECT_NE(KyrVltAny::Compare(m1, m1b), 0);
    // The copy refers to the same node, so identity is enough without a block order.
    EXPECT_EQ(KyrVltAny::Compare(m1, KyrVltAny(m1)), 0);
}

TEST_F(KyrVltAnyMapCompare, MapsHoldingThemselvesStillCompare)
{
    FakeNode* n1 = Node(1);
    FakeNode* n2 = Node(1);
    // Each node now refers to itself, with equal content in both, so every step of the comparison
    // leads into another nested map.
    n1->m_block.nested = MapOf(n1);
    n2->m_block.nested = MapOf(n2);
    // The value of c is left open; what counts is that the call returns and that swapping the
    // sides negates the result.
    const int c = Sign(KyrVltAny::Compare(MapOf(n1), MapOf(n2)));
    EXPECT_EQ(Sign(KyrVltAny::Compare(MapOf(n2), MapOf(n1))), -c);
    EXPECT_EQ(KyrVltAny::Compare(MapOf(n1), MapOf(n1)), 0);
}

// --- operators and the value manager ---------------------------------------------

TEST(KyrVltAnyCompare, EqualityOperatorsAndTheValueManager)
{
    // Operator == follows Compare and so ignores the extended kind, while the next line shows that
    // a different main kind is enough for inequality.
    EXPECT_TRUE(KyrVltAny(3) == WithExtended(KyrVltAny(3), vlt_short));
    EXPECT_TRUE(KyrVltAny(3) != KyrVltAny(3.0));
    EXPECT_FALSE(Typed({KyrVltAny("a"), KyrVltAny("b")}) != Typed({KyrVltAny("a"), KyrVltAny("b")}));

    // Containers of values order and bucket them by the same rules.
    const KyrVltCollecManager& mgr = KyrVltDefaultCollecManager<KyrVltAny>::manager();
    const KyrVltAny i(5), d(1.0), s("x");
    // Repeats the kind order of OrderTable through the manager: int after double, string before
    // int, whatever the contents.
    EXPECT_GT(mgr.Compare(&i, &d), 0);
    EXPECT_LT(mgr.Compare(&s, &i), 0);
    EXPECT_EQ(mgr.Hash(&s), KyrVltAnyHash(s));
    const KyrVltAny list = AnyList({KyrVltAny(1), KyrVltAny("y")});
    EXPECT_EQ(mgr.Hash(&list), KyrVltAnyHash(list));
}
