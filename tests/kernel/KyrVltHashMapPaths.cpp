// The typed hash map's inline paths against the generic ones: the same random
// operations on a map whose key manager the template knows (lookups and
// insertions inline, stored hashes deciding or filtering) and on a twin
// behind a locator it does not know give the same results, sizes, bucket
// counts, sharing and iteration order, and the content a plain model holds.
// The keys include distinct keys of one hash wherever the key type has them.
#include "KyrVltKeyString.h"
#include "KyrVltMap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

// The built-in manager behind a locator the templates do not recognise.
template <class T> const KyrVltCollecManager& GenericLocator()
{
    return KyrVltDefaultCollecManager<T>::manager();
}

constexpr uint32_t kKeyCount = 3000;

// Key number i of a type. 64-bit integers and pointers: every odd number is a
// different key of the same hash as the even one before it.
template <class K> K KeyOf(uint32_t i)
{
    if constexpr (std::is_same_v<K, KyrVltKeyString>) {
        return KyrVltKeyString(("key" + std::to_string(i)).c_str());
    } else if constexpr (std::is_pointer_v<K>) {
        const uint64_t word = (static_cast<uint64_t>(i / 2) + 1) * 16 + (i % 2 ? uint64_t{1} << 32 : 0);
        return reinterpret_cast<K>(static_cast<uintptr_t>(word));
    } else if constexpr (sizeof(K) == 8) {
        // u * 31 + (u >> 32) is unchanged by adding 1 to the low half (kept
        // below its top) and 2^32 - 31 to the high half.
        const uint64_t base =
            ((static_cast<uint64_t>(i / 2) * 0x9E3779B97F4A7C15ull) & ~uint64_t{0xFFFFFFFF}) |
            (static_cast<uint64_t>(i / 2) * 2654435761u % 0xFFFFFFF0u);
        const uint64_t twin = base + ((uint64_t{0xFFFFFFFF} - 30) << 32) + 1;
        return static_cast<K>(i % 2 ? twin : base);
    } else {
        return static_cast<K>(i * 2654435761u);
    }
}

template <class V> V ValueOf(int i)
{
    if constexpr (std::is_same_v<V, KyrVltKeyString>)
        return KyrVltKeyString(("value" + std::to_string(i)).c_str());
    else
        return static_cast<V>(i) + static_cast<V>(std::is_floating_point_v<V> ? 0.5 : 0);
}

template <class K, class V> struct Case
{
    typedef K Key;
    typedef V Value;
};

template <class C> class HashMapPathTest : public ::testing::Test
{
};

using Cases = ::testing::Types<Case<int, int>, Case<unsigned int, int>, Case<long long, int>,
                               Case<unsigned long, double>, Case<void*, int>, Case<KyrVltKeyString, int>,
                               Case<int, KyrVltKeyString>>;
TYPED_TEST_SUITE(HashMapPathTest, Cases);

TYPED_TEST(HashMapPathTest, KeysOfOneHashAreDistinctKeys)
{
    using K = typename TypeParam::Key;
    if constexpr (std::is_same_v<K, long long> || std::is_same_v<K, unsigned long> || std::is_pointer_v<K>) {
        const KyrVltCollecManager& m = KyrVltDefaultCollecManager<K>::manager();
        for (uint32_t i = 0; i < kKeyCount; i += 2) {
            const K even = KeyOf<K>(i), odd = KeyOf<K>(i + 1);
            ASSERT_NE(even, odd) << i;
            ASSERT_EQ(m.Hash(&even), m.Hash(&odd)) << i;
        }
    }
}

// Both maps, a copy of each taken at the same step, and the plain model.
template <class K, class V> struct Twins
{
    typedef KyrVltHMap<K, V> Inline;
    typedef KyrVltHMap<K, V, &GenericLocator<K>> Generic;

    Inline fast;
    Generic generic;
    std::optional<Inline> fastCopy;
    std::optional<Generic> genericCopy;
    std::map<uint32_t, int> model;
    std::map<uint32_t, int> copyModel;
};

template <class Map> int BucketsOf(const Map& m)
{
    const KyrVltBaseSetInternal* t = m.GetTable();
    return t != nullptr ? static_cast<int>(t->BucketCount()) : -1;
}

template <class Map> bool SharesWith(const Map& m, const std::optional<Map>& copy)
{
    return copy && m.GetTable() != nullptr && m.GetTable() == copy->GetTable();
}

template <class K, class V, class A, class B>
void ExpectSamePairs(const A& a, const B& b, const std::map<uint32_t, int>& model, int step)
{
    std::vector<std::pair<K, V>> pairsA, pairsB;
    for (const auto& [key, value] : a)
        pairsA.emplace_back(key, value);
    for (const auto& [key, value] : b)
        pairsB.emplace_back(key, value);
    ASSERT_EQ(pairsA.size(), model.size()) << "step " << step;
    ASSERT_EQ(pairsB.size(), model.size()) << "step " << step;
    for (size_t i = 0; i < pairsA.size(); ++i) {
        ASSERT_TRUE(pairsA[i].first == pairsB[i].first) << "order differs at " << i << ", step " << step;
        ASSERT_TRUE(pairsA[i].second == pairsB[i].second) << "value differs at " << i << ", step " << step;
    }
    for (const auto& [k, v] : model) {
        const V* found = a.Find(KeyOf<K>(k));
        ASSERT_NE(found, nullptr) << "key " << k << " lost, step " << step;
        ASSERT_TRUE(*found == ValueOf<V>(v)) << "key " << k << ", step " << step;
    }
}

// Weights of insert, replace, find, locate, require, remove per phase: the
// table grows, shrinks back through removals, then lives a mixed life.
struct Phase
{
    int steps;
    int weights[6];
};
constexpr Phase kPhases[] = {
    {6000, {6, 1, 2, 1, 1, 1}},
    {6000, {1, 1, 2, 1, 0, 7}},
    {8000, {3, 1, 3, 1, 1, 3}},
};

TYPED_TEST(HashMapPathTest, InlineAndGenericPathsAgreeOnRandomOperations)
{
    using K = typename TypeParam::Key;
    using V = typename TypeParam::Value;
    Twins<K, V> t;
    std::mt19937 rng(2027);
    std::vector<K> keys;
    for (uint32_t i = 0; i < kKeyCount; ++i)
        keys.push_back(KeyOf<K>(i));

    int step = 0;
    for (const Phase& phase : kPhases) {
        std::discrete_distribution<int> pick(std::begin(phase.weights), std::end(phase.weights));
        for (int s = 0; s < phase.steps; ++s, ++step) {
            const uint32_t k = rng() % kKeyCount;
            const K& key = keys[k];
            const int v = static_cast<int>(rng() % 100000);
            const V value = ValueOf<V>(v);
            switch (pick(rng)) {
            case 0: {
                const int added = t.fast.Insert(key, value);
                ASSERT_EQ(added, t.generic.Insert(key, value)) << "insert, step " << step;
                ASSERT_EQ(added, t.model.count(k) ? 0 : 1) << "step " << step;
                t.model.emplace(k, v);
                break;
            }
            case 1: {
                const int added = t.fast.Replace(key, value);
                ASSERT_EQ(added, t.generic.Replace(key, value)) << "replace, step " << step;
                t.model[k] = v;
                break;
            }
            case 2: {
                const V* a = t.fast.Find(key);
                const V* b = t.generic.Find(key);
                ASSERT_EQ(a != nullptr, b != nullptr) << "find, step " << step;
                ASSERT_EQ(a != nullptr, t.model.count(k) != 0) << "find, step " << step;
                if (a != nullptr) {
                    ASSERT_TRUE(*a == *b) << "step " << step;
                }
                break;
            }
            case 3: {
                V* a = t.fast.Locate(key);
                V* b = t.generic.Locate(key);
                ASSERT_EQ(a != nullptr, b != nullptr) << "locate, step " << step;
                if (a != nullptr) {
                    *a = value;
                    *b = value;
                    t.model[k] = v;
                }
                break;
            }
            case 4: {
                V* a = t.fast.Require(key);
                V* b = t.generic.Require(key);
                ASSERT_NE(a, nullptr) << "require, step " << step;
                ASSERT_NE(b, nullptr) << "require, step " << step;
                ASSERT_TRUE(*a == *b) << "require, step " << step;
                *a = value;
                *b = value;
                t.model[k] = v;
                break;
            }
            default: {
                const int removed = t.fast.Remove(key);
                ASSERT_EQ(removed, t.generic.Remove(key)) << "remove, step " << step;
                ASSERT_EQ(removed, static_cast<int>(t.model.erase(k))) << "step " << step;
                break;
            }
            }
            ASSERT_EQ(t.fast.Size(), t.generic.Size()) << "step " << step;
            ASSERT_EQ(t.fast.Size(), static_cast<int>(t.model.size())) << "step " << step;
            ASSERT_EQ(BucketsOf(t.fast), BucketsOf(t.generic)) << "step " << step;
            ASSERT_EQ(SharesWith(t.fast, t.fastCopy), SharesWith(t.generic, t.genericCopy))
                << "step " << step;

            // Now and then a copy of each (shared until one of them writes),
            // which must keep the pairs it was made with.
            if (step % 1500 == 700) {
                if (t.fastCopy) ExpectSamePairs<K, V>(*t.fastCopy, *t.genericCopy, t.copyModel, step);
                t.fastCopy.emplace(t.fast);
                t.genericCopy.emplace(t.generic);
                t.copyModel = t.model;
                ASSERT_EQ(SharesWith(t.fast, t.fastCopy), SharesWith(t.generic, t.genericCopy));
            }
            if (step % 500 == 499) ExpectSamePairs<K, V>(t.fast, t.generic, t.model, step);
        }
    }
    ExpectSamePairs<K, V>(t.fast, t.generic, t.model, step);
    if (t.fastCopy) ExpectSamePairs<K, V>(*t.fastCopy, *t.genericCopy, t.copyModel, step);
}

// A present key answered without the engine in a map of its own must still
// copy a shared table as the engine would: inserting a present key into a
// copy unshares it on both paths alike; an absent key is added to the copy only.
TYPED_TEST(HashMapPathTest, InsertionIntoASharedTableCopiesItOnBothPaths)
{
    using K = typename TypeParam::Key;
    using V = typename TypeParam::Value;
    Twins<K, V> t;
    for (uint32_t i = 0; i < 40; ++i) {
        t.fast.Insert(KeyOf<K>(i), ValueOf<V>(static_cast<int>(i)));
        t.generic.Insert(KeyOf<K>(i), ValueOf<V>(static_cast<int>(i)));
    }
    const struct
    {
        const char* what;
        uint32_t key;
        int added;
    } cases[] = {{"present key", 3, 0}, {"absent key", 41, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        typename Twins<K, V>::Inline fastCopy(t.fast);
        typename Twins<K, V>::Generic genericCopy(t.generic);
        ASSERT_EQ(fastCopy.GetTable(), t.fast.GetTable());
        EXPECT_EQ(fastCopy.Insert(KeyOf<K>(c.key), ValueOf<V>(99)), c.added);
        EXPECT_EQ(genericCopy.Insert(KeyOf<K>(c.key), ValueOf<V>(99)), c.added);
        EXPECT_EQ(fastCopy.GetTable() == t.fast.GetTable(), genericCopy.GetTable() == t.generic.GetTable());
        EXPECT_EQ(t.fast.Size(), 40);
        EXPECT_EQ(fastCopy.Size(), 40 + c.added);
        EXPECT_TRUE(*t.fast.Find(KeyOf<K>(3)) == ValueOf<V>(3));
    }
}

// The hashes are kept where the typed lookups use them (maps of integer and
// pointer keys, also after the two-item form), and nowhere else, where they
// would only make the vectors larger.
template <class Map> bool KeepsHashes(unsigned int hint)
{
    Map map(hint);
    for (uint32_t i = 0; i < 200; ++i)
        map.Insert(KeyOf<typename Map::key_type>(i), typename Map::mapped_type());
    return map.GetTable() != nullptr && map.GetTable()->KeepsHashes();
}

bool SetKeepsHashes(const KyrVltCollecManager& m)
{
    KyrVltBaseSet set;
    for (uintptr_t i = 1; i <= 200; ++i)
        set.InsertItem(m, reinterpret_cast<void*>(i * 2));
    const bool kept = set.GetTable()->KeepsHashes();
    set.RemoveAll(m);
    return kept;
}

TEST(HashTableHashes, KeptWhereTheLookupsUseThem)
{
    EXPECT_TRUE((KeepsHashes<KyrVltHMap<int, int>>(0)));
    EXPECT_TRUE((KeepsHashes<KyrVltHMap<int, int>>(50)));
    EXPECT_TRUE((KeepsHashes<KyrVltHMap<long long, double>>(0)));
    EXPECT_TRUE((KeepsHashes<KyrVltHMap<void*, int>>(0)));
    EXPECT_TRUE((KeepsHashes<KyrVltHMap<int, int, &GenericLocator<int>>>(0)))
        << "the manager decides, not the locator";
    EXPECT_FALSE((KeepsHashes<KyrVltHMap<KyrVltKeyString, int>>(0)));
    EXPECT_FALSE(SetKeepsHashes(naive_manager()));
    EXPECT_FALSE(SetKeepsHashes(KyrVltDefaultCollecManager<long long>::manager()));
}

} // namespace
