// The inline paths of the ordered sets against the generic ones: a set whose
// manager the template knows (lookups hashed and compared inline, range-for
// walking the table) and a set of the same manager behind a locator the
// templates do not know (lookups through the manager, iteration through the
// iterator's Next) go through the same random operations and must find,
// yield and share the same items at every step.
#include "KyrTestSupport.h"
#include "KyrUnicodeString.h"
#include "KyrVltOrderedOSet.h"
#include "KyrVltOrderedSet.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// The default manager behind a locator the templates do not recognise.
template <class T> const KyrVltCollecManager& GenericLocator()
{
    return KyrVltDefaultCollecManager<T>::manager();
}

// 900 distinct items; a Unicode string is built anew on each call, so that a
// probe holds a buffer of its own.
template <class T> T ItemOf(int k)
{
    if constexpr (std::is_same_v<T, KyrUnicodeString>) {
        const std::string text = "item-" + std::to_string(k);
        return KyrUnicodeString(text.c_str());
    } else {
        return static_cast<T>(k * 7 - 3000);
    }
}

template <class Set> auto ByRange(const Set& s)
{
    std::vector<typename Set::value_type> out;
    for (const auto& x : s)
        out.push_back(x);
    return out;
}

template <class T, class Set> std::vector<T> ByNext(const Set& s)
{
    std::vector<T> out;
    KyrVltIter<const T> it = s.Iterator();
    while (const T* p = it.Next())
        out.push_back(*p);
    return out;
}

template <class T> class OrderedOSetPaths : public ::testing::Test
{
};

using ItemTypes = ::testing::Types<int, unsigned int, long long, double, KyrUnicodeString>;
TYPED_TEST_SUITE(OrderedOSetPaths, ItemTypes);

TYPED_TEST(OrderedOSetPaths, TheDefaultManagersTakeTheInlineLookup)
{
    using T = TypeParam;
    constexpr bool inlineItems = !std::is_same_v<T, double>;
    static_assert(KyrVltOrderedDetail::HasInlineItems<T, &KyrVltDefaultCollecManager<T>::manager>() ==
                  inlineItems);
    static_assert(!KyrVltOrderedDetail::HasInlineItems<T, &GenericLocator<T>>());
}

// Insertions, replacements and removals (which leave holes, and let the table
// grow past 255 slots to wide index entries and shrink back), copies that
// share the table, and lookups of present and absent items.
TYPED_TEST(OrderedOSetPaths, OperationsMatchTheGenericPath)
{
    using T = TypeParam;
    using Fast = KyrVltOrderedOSet<T>;
    using Slow = KyrVltOrderedOSet<T, &GenericLocator<T>>;
    Fast fast, fastCopy;
    Slow slow, slowCopy;
    std::mt19937 rng(29);
    for (int step = 0; step < 4000; ++step) {
        const T x = ItemOf<T>(static_cast<int>(rng() % 900));
        const unsigned int op = rng() % 16;
        if (op < 8) {
            ASSERT_EQ(fast.InsertItem(x) == nullptr, slow.InsertItem(x) == nullptr) << step;
        } else if (op < 13) {
            ASSERT_EQ(fast.RemoveItem(x), slow.RemoveItem(x)) << step;
        } else if (op < 14) {
            const T* a = fast.ReplaceItem(x);
            const T* b = slow.ReplaceItem(x);
            ASSERT_EQ(a == nullptr, b == nullptr) << step;
        } else if (op < 15) {
            fastCopy = fast;
            slowCopy = slow;
        } else {
            fastCopy.RemoveAll();
            slowCopy.RemoveAll();
        }
        ASSERT_EQ(fast.Size(), slow.Size()) << step;

        const T probe = ItemOf<T>(static_cast<int>(rng() % 900));
        const T* a = fast.LocateItem(probe);
        const T* b = slow.LocateItem(probe);
        ASSERT_EQ(a == nullptr, b == nullptr) << step;
        if (a != nullptr) {
            EXPECT_TRUE(*a == *b) << step;
            // A probe that shares the stored item's buffer.
            const T same = *a;
            EXPECT_EQ(fast.LocateItem(same), a) << step;
        }

        if (step % 16 == 0 || step > 3990) {
            const std::vector<T> expected = ByNext<T>(slow);
            ASSERT_EQ(ByRange(fast), expected) << step;
            ASSERT_EQ(ByNext<T>(fast), expected) << step;
            ASSERT_EQ(ByRange(slow), expected) << step;
            ASSERT_EQ(ByRange(fastCopy), ByNext<T>(slowCopy)) << step;
            // Iterating shares the table and gives it back.
            EXPECT_EQ(fast.GetTable() == fastCopy.GetTable(), slow.GetTable() == slowCopy.GetTable()) << step;
            if (fast.GetTable() != nullptr && fast.GetTable() != fastCopy.GetTable()) {
                EXPECT_TRUE(fast.GetTable()->Unshared()) << step;
            }
        }
    }
    EXPECT_GT(fast.Size(), 255);
}

// A loop that changes its set sees the items as they were when it began, as
// the iterator does; breaking out gives the table back.
TYPED_TEST(OrderedOSetPaths, LoopsSeeTheItemsAsTheyWere)
{
    using T = TypeParam;
    KyrVltOrderedOSet<T> set;
    for (int k = 0; k < 300; ++k)
        set.InsertItem(ItemOf<T>(k));
    for (int k = 0; k < 300; k += 3)
        set.RemoveItem(ItemOf<T>(k));
    const std::vector<T> before = ByNext<T>(set);

    std::vector<T> seen;
    int n = 0;
    for (const T& x : set) {
        seen.push_back(x);
        set.RemoveItem(x);
        set.InsertItem(ItemOf<T>(1000 + n++));
    }
    EXPECT_EQ(seen, before);
    EXPECT_EQ(set.Size(), static_cast<int>(before.size()));
    EXPECT_TRUE(set.GetTable()->Unshared());

    for (const T& x : set) {
        if (x == ItemOf<T>(1010)) break;
    }
    EXPECT_TRUE(set.GetTable()->Unshared());

    const KyrVltOrderedOSet<T> empty;
    EXPECT_TRUE(empty.begin() == empty.end());
}

// Pointer ordered sets: the small forms (one or two items, iterated through
// copies of their items) and the table form, with holes.
template <class T> class OrderedSetPaths : public ::testing::Test
{
protected:
    OrderedSetPaths()
    {
        for (int k = 0; k < 400; ++k) {
            if constexpr (std::is_same_v<T, IUnknown>)
                m_items.push_back(kyrtest::CountingUnknown::Create());
            else
                m_items.push_back(reinterpret_cast<T*>(static_cast<uintptr_t>(k + 1) * 16));
        }
    }
    ~OrderedSetPaths() override
    {
        if constexpr (std::is_same_v<T, IUnknown>) {
            for (T* p : m_items) {
                EXPECT_EQ(static_cast<kyrtest::CountingUnknown*>(p)->RefCount(), 1u);
                p->Release();
            }
        }
    }
    std::vector<T*> m_items;
};

using PointerTypes = ::testing::Types<void, IUnknown>;
TYPED_TEST_SUITE(OrderedSetPaths, PointerTypes);

template <class T, class Set> std::vector<T*> PointersByNext(const Set& s)
{
    std::vector<T*> out;
    KyrVltIter<T> it = s.Iterator();
    while (T* p = it.Next())
        out.push_back(p);
    return out;
}

TYPED_TEST(OrderedSetPaths, OperationsMatchTheGenericPath)
{
    using T = TypeParam;
    KyrVltOrderedSet<T> fast, fastCopy;
    KyrVltOrderedSet<T, &GenericLocator<T*>> slow, slowCopy;
    std::mt19937 rng(31);
    for (int step = 0; step < 3000; ++step) {
        // Few items at first, so that the small forms come and go.
        const unsigned int range = step < 300 ? 4 : 400;
        T* x = this->m_items[rng() % range];
        const unsigned int op = rng() % 16;
        if (op < 8) {
            ASSERT_EQ(fast.InsertItem(x), slow.InsertItem(x)) << step;
        } else if (op < 14) {
            ASSERT_EQ(fast.RemoveItem(x), slow.RemoveItem(x)) << step;
        } else if (op < 15) {
            fastCopy = fast;
            slowCopy = slow;
        } else {
            fastCopy.RemoveAll();
            slowCopy.RemoveAll();
        }
        T* probe = this->m_items[rng() % range];
        ASSERT_EQ(fast.LocateItem(probe), slow.LocateItem(probe)) << step;

        const std::vector<T*> expected = PointersByNext<T>(slow);
        std::vector<T*> byRange(fast.begin(), fast.end());
        ASSERT_EQ(byRange, expected) << step;
        ASSERT_EQ(PointersByNext<T>(fast), expected) << step;
        std::vector<T*> copyRange(fastCopy.begin(), fastCopy.end());
        ASSERT_EQ(copyRange, PointersByNext<T>(slowCopy)) << step;
    }
}

// In every form a loop that empties its set still yields every item, each
// alive while the loop body runs.
TYPED_TEST(OrderedSetPaths, LoopsSeeTheItemsAsTheyWere)
{
    using T = TypeParam;
    for (int count : {1, 2, 3, 300}) {
        KyrVltOrderedSet<T> set;
        for (int k = 0; k < count; ++k)
            set.InsertItem(this->m_items[k]);
        if (count == 300) {
            for (int k = 0; k < 300; k += 4)
                set.RemoveItem(this->m_items[k]);
        }
        const std::vector<T*> before = PointersByNext<T>(set);
        std::vector<T*> seen;
        for (T* p : set) {
            set.RemoveAll();
            if constexpr (std::is_same_v<T, IUnknown>) {
                ASSERT_GE(static_cast<kyrtest::CountingUnknown*>(p)->RefCount(), 2u) << count;
            }
            seen.push_back(p);
        }
        EXPECT_EQ(seen, before) << count;
        EXPECT_EQ(set.Size(), 0);
    }
}

} // namespace
