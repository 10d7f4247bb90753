// Script lists: items from 1, search, iteration, the kernel and text forms,
// collection.
#include "KyrOmpList.h"
#include "KyrOmpEnv.h"
#include "KyrOmpTestValues.h"

#include <gtest/gtest.h>

using namespace kyrtest;

// Checks the valid range of keys, 1 to the size, for reading and writing, and how keys that are
// not plain integers are taken.
TEST(OmpList, ItemsAreIndexedFromOne)
{
    KyrOmpAny v = ScriptList({10, 20, 30});
    KyrOmpList* list = v.AsList();
    // A value that is not in the list, so that the check after the loop shows a refused read has
    // left out untouched.
    KyrOmpAny out(-1);
    for (int bad : {0, 4, -1}) {
        EXPECT_EQ(list->OpGetItem(bad, out), VLT_E_OUT_OF_BOUND) << bad;
        EXPECT_EQ(list->OpSetItem(bad, 1), VLT_E_OUT_OF_BOUND) << bad;
    }
    EXPECT_EQ(out.GetInteger(), -1);
    // Keys are read leniently: a text or a double reads as 0.
    EXPECT_EQ(list->OpGetItem(Str("1"), out), VLT_E_OUT_OF_BOUND);
    // If a double were converted, 1.0 would give the first item. It is taken as 0 instead, which
    // is outside the range.
    EXPECT_EQ(list->OpGetItem(1.0, out), VLT_E_OUT_OF_BOUND);
    // An octet does count as an integer key, so 3 reaches the last item.
    EXPECT_EQ(list->OpGetItem(Octet(3), out), S_OK);
    EXPECT_EQ(out.GetInteger(), 30);
    ASSERT_EQ(list->OpSetItem(2, Str("b")), S_OK);
    EXPECT_EQ(Show(v), "instance:[10, \"b\", 30]");
    EXPECT_EQ(list->OpGetSize(), 3);
}

TEST(OmpList, FindFromAStart)
{
    // The third 5 and the 1.0 at the end are there for searches that must pass over earlier items.
    KyrOmpAny v = ScriptList({5, 6, 5, 1.0});
    KyrOmpList* list = v.AsList();
    struct
    {
        // The start is a position from 1, and so is the result, with 0 for not found. Starting at
        // 2 skips the first 5 and gives 3; starting at 4 finds none. A start below 1 or a null one
        // searches from the beginning.
        KyrOmpAny value, start;
        int expected;
    } cases[] = {
        {5, 1, 1},
        {5, 2, 3},
        {5, 4, 0},
        {5, 0, 1},
        {5, -7, 1},
        {6, KyrOmpAny(), 2},
        {7, 1, 0},
        // items are compared by the script order: 1.0 equals 1
        {1, 1, 4},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Show(list->OpFind(c.value, c.start)), "int:" + std::to_string(c.expected));
}

TEST(OmpList, IteratorWalksASnapshot)
{
    KyrOmpAny v = ScriptList({1, 2});
    KyrOmpList* list = v.AsList();
    // Has to be taken before the two changes below. A live view of the list would give "923"
    // instead of "12".
    KyrVltSR<KyrOmpIterator> it = list->OpIterator();
    list->OpAppend(3, 0);
    list->OpSetItem(1, 9);
    std::string seen;
    while (const KyrOmpAny* item = it->next())
        seen += std::to_string(item->GetInteger());
    EXPECT_EQ(seen, "12");
    // A finished iterator goes on giving null and does not start over.
    EXPECT_EQ(it->next(), nullptr);
    EXPECT_EQ(ScriptList({}).AsList()->OpIterator()->next(), nullptr);
}

TEST(OmpList, AppendingAListToItself)
{
    KyrOmpAny v = ScriptList({1});
    KyrOmpList* list = v.AsList();
    // The item lives in the list whose storage grows.
    KyrOmpAny first;
    list->OpGetItem(1, first);
    for (int i = 0; i < 40; ++i) {
        KyrOmpAny item;
        list->OpGetItem(1, item);
        list->OpAppend(item, 0);
    }
    // One item and forty appended ones. Each round reads item 1 again, so the last item must still
    // be 1.
    EXPECT_EQ(list->OpGetSize(), 41);
    KyrOmpAny last;
    list->OpGetItem(41, last);
    EXPECT_EQ(last.GetInteger(), 1);
}

TEST(OmpList, TextAndKernelForms)
{
    KyrOmpAny map(KyrVltAny::CreateMap());
    const KyrOmpAny v = ScriptList({1, Str("a"), ScriptList({2.5, KyrOmpAny()}), map});
    EXPECT_EQ(Show(v), "instance:[1, \"a\", [2.5, null], {}]");
    EXPECT_EQ(Show(ScriptList({})), "instance:[]");
    KyrVltAny kernel;
    ASSERT_EQ(v.GetVariant(kernel), S_OK);
    // Maps stay maps in the kernel form (the same object).
    EXPECT_EQ(static_cast<IUnknown*>(kernel.Get(4)), static_cast<IUnknown*>(map));
    // The kernel form separates items with a bare comma, while the script form above puts a blank
    // after it.
    EXPECT_EQ(Show(KyrOmpAny(kernel)), "any:[1,\"a\",[2.5,null],{}]");
}

TEST(OmpList, CollectionDropsTheItems)
{
    KyrOmpAny inner = ScriptList({1});
    KyrOmpNode* innerNode = inner.AsNode();
    KyrOmpAny v = ScriptList({inner, inner});
    // One reference is held by inner itself and one by each of the two items.
    EXPECT_EQ(innerNode->GetRefCount(), 3u);
    v.AsList()->GarbageCollect();
    EXPECT_EQ(v.AsList()->OpGetSize(), 0);
    // The list gives up both of its references, and the one held by inner keeps the node alive for
    // this check.
    EXPECT_EQ(innerNode->GetRefCount(), 1u);
}
