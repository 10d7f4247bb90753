// The ordered map's inline finds and insertions for number, pointer and
// key-string keys against the engine: the same random operations on a map
// with the built-in managers and on one whose locators the template does not
// know give the same results, the same trees node for node (keys and balance
// codes), the same sharing and copies, and every node freed.
#include "KyrVltMap.h"

#include "KyrPoolCounters.h"
#include "KyrString.h"
#include "KyrVltKeyString.h"
#include "KyrVltManagers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

namespace {

// The built-in manager behind a locator the templates do not recognise.
template <class T> const KyrVltCollecManager& GenericLocator()
{
    return KyrVltDefaultCollecManager<T>::manager();
}

template <class K, class V, KyrVltCollecManagerLocator keyLocator = &KyrVltDefaultCollecManager<K>::manager,
          KyrVltCollecManagerLocator valueLocator = &KyrVltDefaultCollecManager<V>::manager>
struct Case
{
    typedef K Key;
    typedef V Value;
    typedef KyrVltOMap<K, V, keyLocator, valueLocator> Fast;
    typedef KyrVltOMap<K, V, &GenericLocator<K>, &GenericLocator<V>> Slow;
};

// Keys spread over the whole type, so that small types wrap and signed ones
// get negative keys (char orders as signed); floating keys now and then are
// NaN, which the managers hold equal to anything.
template <class K> K KeyOf(uint32_t k)
{
    const uint32_t spread = k * 2654435761u;
    if constexpr (std::is_same_v<K, KyrVltKeyString>) {
        return KyrVltKeyString(std::to_string(spread % 100000).c_str());
    } else if constexpr (std::is_pointer_v<K>) {
        // High addresses too: pointers order as unsigned words.
        return reinterpret_cast<K>((uint64_t(spread) << 32 | spread) & ~uint64_t(7));
    } else if constexpr (std::is_floating_point_v<K>) {
        if (k % 61 == 7) return std::numeric_limits<K>::quiet_NaN();
        return static_cast<K>(static_cast<int32_t>(spread)) / 1024;
    } else if constexpr (sizeof(K) == 8) {
        return static_cast<K>((uint64_t(spread) << 32 | spread) ^ 0x8000000000000000ull);
    } else {
        return static_cast<K>(spread >> (32 - 8 * sizeof(K)));
    }
}

template <class V> V ValueOf(uint32_t k)
{
    if constexpr (std::is_same_v<V, KyrString>)
        return KyrString(std::to_string(k).c_str());
    else if constexpr (std::is_pointer_v<V>)
        return reinterpret_cast<V>(static_cast<uintptr_t>(k) * 16 + 16);
    else
        return static_cast<V>(k % 200 + 1);
}

// Keys by their bytes (NaN is never equal to itself), values by their type.
template <class K> bool SameKey(const K* a, const K* b)
{
    if (a == nullptr || b == nullptr) return a == b;
    return std::memcmp(a, b, sizeof(K)) == 0;
}
template <class V> bool SameValue(const V* a, const V* b)
{
    if (a == nullptr || b == nullptr) return a == b;
    return *a == *b;
}

// The tree in pre-order: each node's key bytes and balance code, a marker
// for each missing child.
template <class K> std::vector<uint64_t> Shape(const KyrVltBaseMap& map)
{
    std::vector<uint64_t> out;
    const KyrVltBaseMapLetter* letter = map.GetLetter();
    std::vector<const KyrVltBaseMapNode*> stack{letter ? letter->m_root : nullptr};
    while (!stack.empty()) {
        const KyrVltBaseMapNode* n = stack.back();
        stack.pop_back();
        if (n == nullptr) {
            out.push_back(~uint64_t(0));
            continue;
        }
        uint64_t key = 0;
        std::memcpy(&key, n->Key(), sizeof(K));
        out.push_back(key);
        out.push_back(n->Balance());
        stack.push_back(n->Right());
        stack.push_back(n->Left());
    }
    return out;
}

template <class M> auto Items(const M& m)
{
    typedef typename M::key_type K;
    typedef typename M::mapped_type V;
    std::vector<std::pair<std::vector<unsigned char>, V>> out;
    auto it = m.Iterator();
    while (it.Next()) {
        std::vector<unsigned char> key(sizeof(K));
        std::memcpy(key.data(), it.Key(), sizeof(K));
        out.emplace_back(std::move(key), *it.Value());
    }
    return out;
}

template <class C> class OMapInlineTest : public ::testing::Test
{
};

using Cases =
    ::testing::Types<Case<int, int>, Case<char, short>, Case<unsigned char, double>, Case<short, void*>,
                     Case<unsigned int, float>, Case<long long, long long>, Case<unsigned long, int>,
                     Case<double, int>, Case<float, unsigned char>, Case<void*, int>,
                     Case<void*, long, &naive_manager>, Case<KyrMetaClass*, int>, Case<KyrVltKeyString, int>,
                     // A value that is not plain: finds inline, insertions through the engine.
                     Case<int, KyrString>>;
TYPED_TEST_SUITE(OMapInlineTest, Cases);

TYPED_TEST(OMapInlineTest, RandomOperationsMatchTheEngine)
{
    typedef typename TypeParam::Key K;
    typedef typename TypeParam::Value V;
    typedef typename TypeParam::Fast Fast;
    typedef typename TypeParam::Slow Slow;
    // Made first: key strings are interned for good.
    std::vector<K> keys;
    for (uint32_t k = 0; k < 2000; ++k)
        keys.push_back(KeyOf<K>(k));
    kyrtest::PoolBaseline pools;
    {
        Fast fast;
        Slow slow;
        // Second holders of the letters: copies and live iterators, so that
        // the shared trees take the engine's path and get copied.
        std::unique_ptr<Fast> fastCopy;
        std::unique_ptr<Slow> slowCopy;
        typename Fast::iterator fastIter;
        typename Slow::iterator slowIter;
        std::mt19937 rng(29);
        // A small key range gives hits and misses alike; a larger one lets the
        // trees grow deep enough for every rotation.
        uint32_t range = 40;
        for (int step = 0; step < 12000; ++step) {
            if (step == 3000) range = 2000;
            const uint32_t k = rng() % range;
            const K key = keys[k];
            const V value = ValueOf<V>(step);
            const unsigned int op = rng() % 16;
            SCOPED_TRACE(testing::Message() << "step " << step << " op " << op << " k " << k);
            switch (op) {
            case 0:
            case 1:
            case 2:
                ASSERT_EQ(fast.Insert(key, value), slow.Insert(key, value));
                break;
            case 3:
                ASSERT_EQ(fast.Insert(key), slow.Insert(key));
                break;
            case 4:
                ASSERT_EQ(fast.Replace(key, value), slow.Replace(key, value));
                break;
            case 5: {
                V* a = fast.Require(key);
                V* b = slow.Require(key);
                ASSERT_TRUE(SameValue(a, b));
                if (a != nullptr && rng() % 2 == 0) {
                    *a = value;
                    *b = value;
                }
                break;
            }
            case 6:
            case 7:
                ASSERT_EQ(fast.Remove(key), slow.Remove(key));
                break;
            case 8:
            case 9:
                ASSERT_TRUE(SameValue(fast.Find(key), slow.Find(key)));
                ASSERT_EQ(fast.Contains(key), slow.Contains(key));
                break;
            case 10: {
                const int policy = rng() % 2 == 0 ? KyrVlt::LocateShared : KyrVlt::LocateExclusive;
                V* a = fast.Locate(key, policy);
                V* b = slow.Locate(key, policy);
                ASSERT_TRUE(SameValue(a, b));
                if (a != nullptr) {
                    *a = value;
                    *b = value;
                }
                break;
            }
            case 11: {
                const int relations[] = {KyrVlt::Less, KyrVlt::Less | KyrVlt::Equal, KyrVlt::Equal,
                                         KyrVlt::Greater | KyrVlt::Equal, KyrVlt::Greater};
                const int relation = relations[rng() % 5];
                ASSERT_TRUE(SameKey(fast.LocateNearest(key, relation), slow.LocateNearest(key, relation)));
                break;
            }
            case 12:
                if (fastCopy) {
                    fastCopy.reset();
                    slowCopy.reset();
                } else {
                    fastCopy = std::make_unique<Fast>(fast);
                    slowCopy = std::make_unique<Slow>(slow);
                }
                break;
            case 13:
                if (rng() % 2 == 0) {
                    fastIter = fast.Iterator();
                    slowIter = slow.Iterator();
                } else {
                    fastIter = typename Fast::iterator();
                    slowIter = typename Slow::iterator();
                }
                break;
            case 14:
                if (rng() % 64 == 0) {
                    fast.RemoveAll();
                    slow.RemoveAll();
                }
                break;
            default:
                if (fastCopy && rng() % 4 == 0) {
                    fast.Clone(*fastCopy);
                    slow.Clone(*slowCopy);
                }
                break;
            }
            ASSERT_EQ(fast.Size(), slow.Size());
            ASSERT_EQ(fast.GetLetter() == nullptr, slow.GetLetter() == nullptr);
            if (fastCopy) {
                ASSERT_EQ(fast.GetLetter() == fastCopy->GetLetter(),
                          slow.GetLetter() == slowCopy->GetLetter());
            }
            if (step % 97 == 0 || op == 12) {
                ASSERT_EQ(Shape<K>(fast), Shape<K>(slow));
                ASSERT_EQ(Items(fast), Items(slow));
                if (fastCopy) {
                    ASSERT_EQ(Items(*fastCopy), Items(*slowCopy));
                }
            }
        }
        ASSERT_EQ(Shape<K>(fast), Shape<K>(slow));
        ASSERT_EQ(fast.CheckTree(), slow.CheckTree());
        if (!std::is_floating_point_v<K>) {
            ASSERT_GT(fast.CheckTree(), 0);
        }
    }
}

// Insertions in every order rebuild the engine's tree exactly, rotations
// included, and a copy made in between keeps its own tree.
TYPED_TEST(OMapInlineTest, SequencesGiveTheEngineTree)
{
    typedef typename TypeParam::Key K;
    typedef typename TypeParam::Value V;
    std::vector<uint32_t> ascending = [] {
        std::vector<uint32_t> v;
        for (uint32_t i = 0; i < 300; ++i)
            v.push_back(i);
        return v;
    }();
    std::vector<uint32_t> descending(ascending.rbegin(), ascending.rend());
    std::vector<uint32_t> zigzag;
    for (uint32_t i = 0; i < 150; ++i) {
        zigzag.push_back(i);
        zigzag.push_back(299 - i);
    }
    for (const auto* order : {&ascending, &descending, &zigzag}) {
        typename TypeParam::Fast fast;
        typename TypeParam::Slow slow;
        std::unique_ptr<typename TypeParam::Fast> fastCopy;
        std::unique_ptr<typename TypeParam::Slow> slowCopy;
        for (uint32_t k : *order) {
            // Keys by their rank (KeyOf scatters them) except for pointers.
            K key;
            if constexpr (std::is_same_v<K, KyrVltKeyString>)
                key = KyrVltKeyString(("r" + std::to_string(1000 + k)).c_str());
            else if constexpr (std::is_pointer_v<K>)
                key = reinterpret_cast<K>(static_cast<uintptr_t>(k) * 8 + 8);
            else
                key = static_cast<K>(static_cast<int>(k) - (std::is_signed_v<K> ? 100 : 0));
            ASSERT_EQ(fast.Insert(key, ValueOf<V>(k)), slow.Insert(key, ValueOf<V>(k)));
            if (k == 100) {
                fastCopy = std::make_unique<typename TypeParam::Fast>(fast);
                slowCopy = std::make_unique<typename TypeParam::Slow>(slow);
            }
        }
        ASSERT_EQ(Shape<K>(fast), Shape<K>(slow));
        ASSERT_EQ(Shape<K>(*fastCopy), Shape<K>(*slowCopy));
        ASSERT_NE(fast.GetLetter(), fastCopy->GetLetter());
        ASSERT_EQ(fast.CheckTree(), slow.CheckTree());
    }
}

} // namespace
