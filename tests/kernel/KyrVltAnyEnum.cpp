// Interned enum values: one object per (name, value) pair, also when many
// threads ask for the same pair at once.
#include "KyrVltAny.h"

#include "KyrTestSupport.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

IUnknown* ObjectOf(const KyrVltAny& v)
{
    return v.GetIUnknown(vlt_enum);
}

TEST(KyrVltAnyEnum, OneObjectPerPair)
{
    const KyrVltKeyString color("Color"), shape("Shape");
    const KyrVltAny a = KyrVltAny::CreateEnum(color, 1);
    const KyrVltAny b = KyrVltAny::CreateEnum(KyrVltKeyString("Color"), 1);
    ASSERT_NE(ObjectOf(a), nullptr);
    EXPECT_EQ(ObjectOf(a), ObjectOf(b));
    EXPECT_NE(ObjectOf(a), ObjectOf(KyrVltAny::CreateEnum(color, 2)));
    EXPECT_NE(ObjectOf(a), ObjectOf(KyrVltAny::CreateEnum(shape, 1)));
    EXPECT_EQ(a.Kind(), vlt_IUnknown);
    EXPECT_EQ(a.ExtendedKind(), vlt_enum);

    KyrVltAny c(5);
    c.SetExtendedKind(vlt_short);
    EXPECT_EQ(c.SetEnum(color, 1), S_OK);
    EXPECT_EQ(ObjectOf(c), ObjectOf(a));
    KyrVltKeyString name;
    int value = 0;
    EXPECT_EQ(c.GetEnum(name, value), S_OK);
    EXPECT_EQ(name, color);
    EXPECT_EQ(value, 1);

    // The set holds one reference, every value one more; none is ever freed.
    IUnknown* object = ObjectOf(a);
    const ULONG count = object->AddRef();
    object->Release();
    {
        const KyrVltAny more = a;
        EXPECT_EQ(object->AddRef(), count + 1);
        object->Release();
    }
    EXPECT_EQ(object->AddRef(), count);
    object->Release();

    // The empty name is a name like any other.
    EXPECT_EQ(ObjectOf(KyrVltAny::CreateEnum(KyrVltKeyString(), -7)),
              ObjectOf(KyrVltAny::CreateEnum(KyrVltKeyString(""), -7)));
}

// Run under the tsan preset too: lookups under the shared lock, insertions
// under the exclusive one.
TEST(KyrVltAnyEnum, ConcurrentCreationYieldsOneObject)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    const KyrVltKeyString name("ConcurrentEnum");
    std::vector<std::vector<IUnknown*>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                // Every thread races on the same new pairs, round after round.
                const KyrVltAny v = KyrVltAny::CreateEnum(name, r);
                seen[t].push_back(ObjectOf(v));
                KyrVltKeyString n;
                int value = -1;
                EXPECT_EQ(v.GetEnum(n, value), S_OK);
                EXPECT_EQ(value, r);
            }
        });
    for (std::thread& t : threads)
        t.join();
    std::set<IUnknown*> distinct;
    for (int r = 0; r < kRounds; ++r) {
        for (int t = 1; t < kThreads; ++t)
            EXPECT_EQ(seen[t][r], seen[0][r]) << "round " << r;
        distinct.insert(seen[0][r]);
    }
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kRounds));
    EXPECT_EQ(ObjectOf(KyrVltAny::CreateEnum(name, 3)), seen[0][3]);
}

} // namespace
