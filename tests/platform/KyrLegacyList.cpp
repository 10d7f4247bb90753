// The 1-based legacy lists.
#include "KyrListVal.h"
#include "KyrRawColl.h"
#include "KyrTestSupport.h"

#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace {

// Positions run from 1 to Size() inclusive. Starting at 0 would read the scratch item and report a
// check, as PositionOutsideGivesScratchAndReportsCheck shows.
std::vector<int> Items(const KyrRawCollint& list)
{
    std::vector<int> items;
    for (int i = 1; i <= list.Size(); ++i)
        items.push_back(list[i]);
    return items;
}

KyrRawCollint Of(std::initializer_list<int> items)
{
    KyrRawCollint list;
    for (int item : items)
        EXPECT_EQ(list.Append(item), 0);
    return list;
}

// Positions 1 to Size() + 1 are accepted, so 4 appends to a list of three. 0, 5 and -1 return -1
// and leave the items as they were.
TEST(KyrLegacyList, InsertAtEveryBound)
{
    struct Case
    {
        int position;
        int result;
        std::vector<int> after;
    } cases[] = {
        {0, -1, {1, 2, 3}},   {1, 0, {9, 1, 2, 3}}, {2, 0, {1, 9, 2, 3}},
        {4, 0, {1, 2, 3, 9}}, {5, -1, {1, 2, 3}},   {-1, -1, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        KyrRawCollint list = Of({1, 2, 3});
        EXPECT_EQ(list.InsertAt(c.position, 9), c.result) << "position " << c.position;
        EXPECT_EQ(Items(list), c.after) << "position " << c.position;
    }
    KyrRawCollint empty;
    EXPECT_EQ(empty.InsertAt(1, 7), 0);
    EXPECT_EQ(Items(empty), std::vector<int>{7});
}

// Here the last good position is Size(): 4 is refused for three items, although InsertAt takes it.
TEST(KyrLegacyList, RemovePositionEveryBound)
{
    struct Case
    {
        int position;
        int result;
        std::vector<int> after;
    } cases[] = {
        {0, -1, {1, 2, 3}}, {1, 0, {2, 3}}, {2, 0, {1, 3}}, {3, 0, {1, 2}}, {4, -1, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        KyrRawCollint list = Of({1, 2, 3});
        EXPECT_EQ(list.RemovePosition(c.position), c.result) << "position " << c.position;
        EXPECT_EQ(Items(list), c.after) << "position " << c.position;
    }
    KyrRawCollint empty;
    EXPECT_EQ(empty.RemovePosition(1), -1);
}

TEST(KyrLegacyList, PositionOutsideGivesScratchAndReportsCheck)
{
    // Has to exist before the two bad accesses below, because it records the checks they report.
    kyrtest::RecordingHandlers handlers;
    KyrRawCollint list = Of({5});
    // Positions 0 and 2 are both outside a list of one. The writes go to a scratch item, so the 5
    // stays, and each access adds one check.
    list[0] = 42;
    list[2] = 43;
    EXPECT_EQ(Items(list), std::vector<int>{5});
    EXPECT_EQ(handlers.checks().size(), 2u);
    const KyrListValKyrUnicodeString strings;
    EXPECT_TRUE(strings[1].IsNull());
}

TEST(KyrLegacyList, ResizeAndRemoveAll)
{
    KyrRawColldouble list;
    EXPECT_EQ(list.Resize(3), 0);
    EXPECT_EQ(list.Size(), 3);
    // Items added by Resize() start at zero.
    EXPECT_EQ(list[3], 0.0);
    list[2] = 2.5;
    EXPECT_EQ(list.Resize(2), 0);
    EXPECT_EQ(list[2], 2.5);
    // A negative size is refused and the list keeps its two items.
    EXPECT_EQ(list.Resize(-1), -1);
    EXPECT_EQ(list.Size(), 2);
    list.RemoveAll();
    EXPECT_EQ(list.Size(), 0);
    EXPECT_EQ(list.Append(1.0), 0);
    list.RemoveAll(1);
    EXPECT_EQ(list.Size(), 0);
}

// list[list.Size()] refers to an item in the list's own storage. InsertAt must therefore secure
// the value before it shifts items or replaces the storage; otherwise it would insert from memory
// already moved or freed. Forty rounds make the list grow while this happens.
TEST(KyrLegacyList, InsertingOwnItemWhileGrowing)
{
    KyrListValKyrUnicodeString list;
    list.Append("first");
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(list.InsertAt(1, list[list.Size()]), 0);
    EXPECT_EQ(list.Size(), 41);
    for (int i = 1; i <= list.Size(); ++i)
        EXPECT_EQ(list[i], KyrUnicodeString("first"));
}

TEST(KyrLegacyList, CopiesAreIndependentAndSurviveMemmove)
{
    KyrListValKyrString a;
    a.Append("x");
    a.Append("y");
    KyrListValKyrString b(a);
    b[1] = "changed";
    EXPECT_STREQ(a[1].CastToCharPtr(), "x");

    // Containers move these lists as raw bytes.
    alignas(KyrListValKyrString) unsigned char raw[sizeof(KyrListValKyrString)];
    // From here on both raw and b hold the same internal pointers.
    std::memcpy(raw, static_cast<void*>(&b), sizeof b);
    // Builds an empty list over b without destroying the old one, which now belongs to raw.
    // Otherwise the end of the test would destroy the same content twice.
    new (&b) KyrListValKyrString();
    auto* moved = reinterpret_cast<KyrListValKyrString*>(raw);
    EXPECT_STREQ((*moved)[1].CastToCharPtr(), "changed");
    EXPECT_STREQ((*moved)[2].CastToCharPtr(), "y");
    // raw is a plain byte array, so no destructor runs for the list in it unless it is called
    // here.
    moved->~KyrListValKyrString();
}

TEST(KyrLegacyList, ObjectListHoldsReferences)
{
    kyrtest::CountingBaseUnknown* object = kyrtest::CountingBaseUnknown::Create();
    {
        // The list takes one reference per item, even for the same object: 1 from Create() plus 2
        // makes 3. The copy adds 2 for 5, and the removal leaves 4. The end of the block drops the
        // remaining 1 and 2, which leaves the test's own reference.
        KyrListValKyrBaseUnknown_var list;
        list.Append(object);
        list.Append(object);
        EXPECT_EQ(object->GetRefCount(), 3u);
        KyrListValKyrBaseUnknown_var copy = list;
        EXPECT_EQ(object->GetRefCount(), 5u);
        EXPECT_EQ(list.RemovePosition(1), 0);
        EXPECT_EQ(object->GetRefCount(), 4u);
        EXPECT_EQ(list[1].Get(), object);
    }
    EXPECT_EQ(object->GetRefCount(), 1u);
    object->Release();
    EXPECT_FALSE(kyrtest::IsLiveObject(object));
}

} // namespace
