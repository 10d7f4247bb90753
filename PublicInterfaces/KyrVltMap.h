// The typed maps: thin templates that pass their managers to the engines.
//
//   KyrVltOMap<K, V>   ordered by key (AVL tree, KyrVltBaseMap)
//   KyrVltHMap<K, V>   hashed (a hash set of pair cells, KyrVltBaseSet)
//   KyrVltOHMap<K, V>  hashed, iterated in insertion order (an ordered set of
//                      inline couples, KyrVltBaseOrderedOSet)
//
// The last template arguments are the key's and the value's manager locators.
// Every map is read through KyrVltMapIter<K, V>: call Next, then Key / Value.
#pragma once

#include "KyrVltBaseIter.h"
#include "KyrVltBaseMap.h"
#include "KyrVltBaseOrderedOSet.h"
#include "KyrVltBaseSet.h"
#include "KyrVltInlineKeys.h"
#include "KyrVltManagers.h"
#include "KyrVltPair.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <type_traits>
#include <utility>

class KyrVltKeyString;

// What a map's range-for yields: the current key and value, for reading.
//   for (const auto& [key, value] : map) ...   or   item.Key(), item.Value()
template <class K, class V> using KyrVltMapItem = KyrVltPair<const K&, const V&>;

template <class K, class V> class KyrVltMapSTLIter;

// The typed map iterator. Items are for reading: a write goes through the map.
template <class K, class V> class KyrVltMapIter : public KyrVltBaseMapIter
{
public:
    KyrVltMapIter() noexcept = default;
    // Takes over the caller's reference to ctx.
    explicit KyrVltMapIter(KyrVltMapIterContext* ctx) noexcept : KyrVltBaseMapIter(ctx, true) {}

    const K* Key() const { return static_cast<const K*>(_Key()); }
    const V* Value() const { return static_cast<const V*>(_Value()); }
    const K* NextKey() { return static_cast<const K*>(_NextKey()); }

    // Range-for over the pairs not yet reached; the loop shares this iterator.
    KyrVltMapSTLIter<K, V> begin() const { return KyrVltMapSTLIter<K, V>(*this); }
    KyrVltMapSTLIter<K, V> end() const noexcept { return KyrVltMapSTLIter<K, V>(); }
};

// A single-pass (input) iterator over a map iterator's pairs: each step is
// the map iterator's Next. The end has no current key; two iterators are
// equal when their current keys are.
template <class K, class V> class KyrVltMapSTLIter
{
public:
    using iterator_category = std::input_iterator_tag;
    using iterator_concept = std::input_iterator_tag;
    using value_type = KyrVltMapItem<K, V>;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = KyrVltMapItem<K, V>;

    // The end.
    KyrVltMapSTLIter() noexcept = default;
    // Shares the map iterator and moves to its next pair.
    explicit KyrVltMapSTLIter(const KyrVltMapIter<K, V>& iter) : m_iter(iter) { ++*this; }
    explicit KyrVltMapSTLIter(KyrVltMapIter<K, V>&& iter) noexcept : m_iter(std::move(iter)) { ++*this; }

    reference operator*() const noexcept { return reference{*m_key, *m_value}; }
    const K& Key() const noexcept { return *m_key; }
    const V& Value() const noexcept { return *m_value; }

    KyrVltMapSTLIter& operator++()
    {
        if (m_iter.Next()) {
            m_key = m_iter.Key();
            m_value = m_iter.Value();
        } else {
            m_key = nullptr;
            m_value = nullptr;
        }
        return *this;
    }
    // The old position still reads its pair: the map iterator keeps the map
    // as it was when it was made.
    KyrVltMapSTLIter operator++(int)
    {
        KyrVltMapSTLIter old(*this);
        ++*this;
        return old;
    }

    friend bool operator==(const KyrVltMapSTLIter& a, const KyrVltMapSTLIter& b) noexcept
    {
        return a.m_key == b.m_key;
    }

private:
    KyrVltMapIter<K, V> m_iter;
    const K* m_key = nullptr;
    const V* m_value = nullptr;
};

namespace KyrVltMapDetail {

// Calls f with the address of key, or of an aligned copy when the key type
// may lie at an odd address (sets take only even item values).
template <class K, class F> inline decltype(auto) WithKey(const K& key, F&& f)
{
    if constexpr (alignof(K) >= 2) {
        return f(static_cast<const void*>(&key));
    } else {
        alignas(8) K copy(key);
        return f(static_cast<const void*>(&copy));
    }
}

// Whether Require may answer a present key with a plain lookup: it refuses
// counted values (com_manager, sharable_manager) and reports them.
inline bool RequireAccepts(const KyrVltCollecManager& values) noexcept
{
    return &values != &com_manager() && &values != &sharable_manager();
}

// Whether the pair cells x and y (or a cell and a probe key's address) are
// equal for the pair manager: its Compare would give 0.
template <class Key> inline bool SameCells(const void* x, const void* y) noexcept
{
    return x == y || (x != nullptr && y != nullptr && Key::Same(x, y));
}

// Whether equal keys of an inline key always hash alike, so that a lookup
// may pass over the cells of other hashes unread (key strings of two
// namespaces with one text are equal with two hashes); and whether, besides,
// one hash is one key, so that a cell of the key's hash is the key's cell.
template <class Key> inline constexpr bool kKeyHashFilters = false;
template <> inline constexpr bool kKeyHashFilters<Word32Key> = true;
template <> inline constexpr bool kKeyHashFilters<Int64Key> = true;
template <> inline constexpr bool kKeyHashFilters<WordKey> = true;
template <class Key> inline constexpr bool kKeyHashDecides = false;
template <> inline constexpr bool kKeyHashDecides<Word32Key> = true;

// The pair manager's lookup half for an inline key: items are pair cells,
// the probe is a key's address (the key lies at offset 0 of a cell). Null
// cells hash 0, as in the cell manager. Lookups only ask whether two items
// are equal: Compare answers 0 for equal items and 1 for any others.
template <class Key> class PairProbe final : public KyrVltBasicTypeManager
{
public:
    // Read by the hash table's lookups (KyrVltBaseSetInternal::LocateAs).
    static constexpr bool kHashFilters = kKeyHashFilters<Key>;
    static constexpr bool kHashDecides = kKeyHashDecides<Key>;

    constexpr PairProbe() noexcept : KyrVltBasicTypeManager(sizeof(void*)) {}

    unsigned int Hash(const void* item) const override
    {
        const void* cell = LoadAs<const void*>(item);
        return cell != nullptr ? Key::Hash(cell) : 0;
    }
    int Compare(const void* a, const void* b) const override
    {
        return SameCells<Key>(LoadAs<const void*>(a), LoadAs<const void*>(b)) ? 0 : 1;
    }
};

// One probe per inline key.
template <class Key> inline constexpr PairProbe<Key> kPairProbe{};

} // namespace KyrVltMapDetail

template <class K, class V, KyrVltCollecManagerLocator keyLocator = &KyrVltDefaultCollecManager<K>::manager,
          KyrVltCollecManagerLocator valueLocator = &KyrVltDefaultCollecManager<V>::manager>
class KyrVltOMap : public KyrVltBaseMap
{
public:
    typedef K key_type;
    typedef V mapped_type;
    typedef KyrVltMapIter<K, V> iterator;

    KyrVltOMap() : KyrVltBaseMap(keyLocator, valueLocator, sizeof(K), sizeof(V)) {}
    // Shares the other's letter.
    KyrVltOMap(const KyrVltOMap& other) : KyrVltBaseMap(keyLocator, valueLocator, sizeof(K), other) {}
    KyrVltOMap(KyrVltOMap&& other) noexcept : KyrVltBaseMap(std::move(other)) {}
    ~KyrVltOMap() { RemoveAll(); }
    KyrVltOMap& operator=(const KyrVltOMap& other)
    {
        KyrVltMapContext ctx = Ctx();
        KyrVltBaseMap::Share(ctx, other);
        return *this;
    }
    // Takes the other's pairs; the other is left empty, the own pairs are released.
    KyrVltOMap& operator=(KyrVltOMap&& other) noexcept
    {
        if (this != &other) {
            KyrVltOMap taken(std::move(other));
            SwapLetters(taken);
        }
        return *this;
    }

    // 1 when added; 0 when the key was present (its value kept).
    int Insert(const K& key, const V& value)
    {
        if constexpr (kInlineInserts) {
            KyrVltBaseMapNode* found = nullptr;
            const int added = InsertInline(key, &value, found);
            if (added >= 0) return added;
        }
        KyrVltMapContext ctx = Ctx(&key, &value);
        return KyrVltBaseMap::Insert(ctx);
    }
    // Adds the key with a default value.
    int Insert(const K& key)
    {
        if constexpr (kInlineInserts) {
            KyrVltBaseMapNode* found = nullptr;
            const int added = InsertInline(key, nullptr, found);
            if (added >= 0) return added;
        }
        KyrVltMapContext ctx = Ctx(&key);
        return KyrVltBaseMap::Insert(ctx);
    }
    // As Insert, but a present key gets key and value assigned.
    int Replace(const K& key, const V& value)
    {
        KyrVltMapContext ctx = Ctx(&key, &value);
        return KyrVltBaseMap::Replace(ctx);
    }
    // The key's value, added as a default value when absent.
    V* Require(const K& key)
    {
        if constexpr (kInlineInserts) {
            KyrVltBaseMapNode* found = nullptr;
            const int added = InsertInline(key, nullptr, found);
            if (added >= 0) return found != nullptr ? static_cast<V*>(found->Value(kValueOffset)) : nullptr;
        }
        KyrVltMapContext ctx = Ctx(&key);
        return static_cast<V*>(KyrVltBaseMap::Require(ctx));
    }
    // The key's value for writing, or null (see KyrVlt::LocatePolicy).
    V* Locate(const K& key, int policy = KyrVlt::LocateShared)
    {
        // Whatever the policy, a letter held by this map alone is never copied.
        if constexpr (kInlineKeys) {
            if (KyrVltBaseMapLetter* letter = OwnLetter()) return ValueOf(letter->m_root, key);
        }
        KyrVltMapContext ctx = Ctx(&key);
        return static_cast<V*>(KyrVltBaseMap::Locate(ctx, policy));
    }
    // The read form: as Find.
    const V* Locate(const K& key, KyrVlt::LocateReadPolicy) const { return Find(key); }
    const V* Locate(const K& key, KyrVlt::LocateReadPolicy) { return Find(key); }
    // The key's value for reading, or null; never copies.
    const V* Find(const K& key) const
    {
        if constexpr (kInlineKeys) {
            const KyrVltBaseMapLetter* letter = GetLetter();
            return letter != nullptr ? ValueOf(letter->m_root, key) : nullptr;
        }
        KyrVltMapContext ctx = Ctx(&key);
        return static_cast<const V*>(KyrVltBaseMap::Locate(ctx));
    }
    bool Contains(const K& key) const { return Find(key) != nullptr; }
    // The nearest key in the relation (KyrVlt::Less, Equal, Greater), or null.
    const K* LocateNearest(const K& key, int relation) const
    {
        KyrVltMapContext ctx = Ctx(&key);
        return static_cast<const K*>(KyrVltBaseMap::LocateNearest(ctx, relation));
    }
    // 1 when removed, 0 when absent.
    int Remove(const K& key)
    {
        KyrVltMapContext ctx = Ctx(&key);
        return KyrVltBaseMap::Remove(ctx);
    }
    void RemoveAll()
    {
        KyrVltMapContext ctx = Ctx();
        KyrVltBaseMap::RemoveAll(ctx);
    }
    // A deep copy of the other, made now.
    void Clone(const KyrVltOMap& other)
    {
        KyrVltMapContext ctx = Ctx();
        KyrVltBaseMap::Clone(ctx, other);
    }
    int IsEqual(const KyrVltOMap& other) const
    {
        KyrVltMapContext ctx = Ctx();
        return KyrVltBaseMap::IsEqual(ctx, other);
    }
    friend bool operator==(const KyrVltOMap& a, const KyrVltOMap& b) { return a.IsEqual(b) != 0; }
    // In ascending key order, over the map as it is now.
    iterator Iterator() const { return iterator(NewIterator(Ctx())); }
    // Range over the pairs in Iterator's order: for (const auto& [key, value] : map).
    KyrVltMapSTLIter<K, V> begin() const { return KyrVltMapSTLIter<K, V>(Iterator()); }
    KyrVltMapSTLIter<K, V> end() const noexcept { return KyrVltMapSTLIter<K, V>(); }
    // For tests: the tree's height, or -1 when an AVL rule is broken.
    int CheckTree() const { return KyrVltBaseMap::CheckTree(Ctx()); }

    static KyrVltMapContext Ctx(const K* key = nullptr, const V* value = nullptr)
    {
        return KyrVltMapContext(keyLocator, valueLocator, sizeof(K), key, value);
    }

private:
    // Keys of the built-in number, pointer and key-string managers are found
    // inline; with plain values, an unshared tree also gets its insertions
    // inline (the engine only links and rebalances the new node).
    typedef KyrVltTreeDetail::Order<K, keyLocator> Order;
    static constexpr bool kInlineKeys = !std::is_void_v<Order>;
    static constexpr bool kInlineInserts = kInlineKeys && KyrVltPlainItems<V, valueLocator>;
    static constexpr uint32_t kValueOffset = KyrVltMapValueOffset(sizeof(K));
    static constexpr uint64_t kNodeSize = sizeof(KyrVltBaseMapNode) + kValueOffset + sizeof(V);

    static V* ValueOf(KyrVltBaseMapNode* root, const K& key) noexcept
    {
        KyrVltBaseMapNode* n = KyrVltTreeDetail::FindNode<Order>(root, key);
        return n != nullptr ? static_cast<V*>(n->Value(kValueOffset)) : nullptr;
    }

    // Insert on an unshared tree: 1 when added (value null: zero bytes, the
    // default), 0 when present or after a reported failure, -1 when the
    // engine must do it (no tree yet, a shared one, an invalid depth).
    // node is the key's node, null after a failure.
    int InsertInline(const K& key, const V* value, KyrVltBaseMapNode*& node)
    {
        KyrVltBaseMapLetter* letter = OwnLetter();
        if (letter == nullptr) return -1;
        KyrVltBaseMapPath path;
        node = KyrVltTreeDetail::Descend<Order>(letter->m_root, key, path);
        if (node != nullptr) return 0;
        if (path.depth > KyrVltBaseMapPath::kMaxDepth) return -1;
        node = LinkNew(path, kNodeSize);
        if (node == nullptr) return 0;
        if constexpr (KyrVltPlainItems<K, keyLocator>)
            std::memcpy(node->Key(), &key, sizeof(K));
        else
            keyLocator().InitVect(node->Key(), &key, 1);
        if (value != nullptr)
            std::memcpy(node->Value(kValueOffset), value, sizeof(V));
        else
            std::memset(node->Value(kValueOffset), 0, sizeof(V));
        return 1;
    }
};

template <class K, class V, KyrVltCollecManagerLocator keyLocator = &KyrVltDefaultCollecManager<K>::manager,
          KyrVltCollecManagerLocator valueLocator = &KyrVltDefaultCollecManager<V>::manager>
class KyrVltHMap : public KyrVltBaseSet
{
public:
    typedef K key_type;
    typedef V mapped_type;
    typedef KyrVltMapIter<K, V> iterator;
    static constexpr uint64_t kValueOffset = KyrVltMapValueOffset(sizeof(K));

    // The manager of the pair cells, one per map type, never destroyed.
    static const KyrVltPairCollecManager& PairManager()
    {
        static const KyrVltPairCollecManager* const manager =
            new KyrVltPairCollecManager(keyLocator, valueLocator, kValueOffset);
        return *manager;
    }

    KyrVltHMap() noexcept = default;
    explicit KyrVltHMap(unsigned int sizeHint) : KyrVltBaseSet(sizeHint) {}
    // One or two pairs are copied, a table is shared.
    KyrVltHMap(const KyrVltHMap& other) : KyrVltBaseSet() { CopySet(PairManager(), other); }
    KyrVltHMap(KyrVltHMap&& other) noexcept : KyrVltBaseSet(std::move(other)) {}
    ~KyrVltHMap() { RemoveAll(); }
    KyrVltHMap& operator=(const KyrVltHMap& other)
    {
        CopySet(PairManager(), other);
        return *this;
    }
    // Takes the other's pairs; the other is left empty, the own pairs are released.
    KyrVltHMap& operator=(KyrVltHMap&& other) noexcept
    {
        if (this != &other) {
            KyrVltHMap taken(std::move(other));
            KyrVltBaseSet::operator=(std::move(taken));
        }
        return *this;
    }

    // The key's value, added as a default value when absent.
    V* Require(const K& key)
    {
        return KyrVltMapDetail::WithKey(key, [this](const void* k) {
            if constexpr (kInlineKeys) {
                // A present key in a table of its own needs no more than a
                // lookup; a shared table is copied, and refused value
                // managers are reported, by the pair manager as ever.
                const KyrVltBaseSetInternal* table = GetTable();
                if ((table == nullptr || table->Mutable()) && RequireMayLocate()) {
                    if (void* cell = LocateItemAs(KyrVltMapDetail::kPairProbe<InlineKeyType>, k))
                        return reinterpret_cast<V*>(static_cast<char*>(cell) + kValueOffset);
                }
            }
            return static_cast<V*>(PairManager().HMapRequire(k, *this));
        });
    }
    // 1 when added with the value; 0 when the key was present (its value kept).
    int Insert(const K& key, const V& value) { return Put(key, value, 0); }
    // As Insert, but a present key gets key and value assigned.
    int Replace(const K& key, const V& value) { return Put(key, value, 1); }
    // The key's value for reading, or null.
    const V* Find(const K& key) const
    {
        return KyrVltMapDetail::WithKey(key, [this](const void* k) {
            void* cell = LocateCell(k);
            return cell ? reinterpret_cast<const V*>(static_cast<const char*>(cell) + kValueOffset) : nullptr;
        });
    }
    // The key's value for writing (a shared table is copied first), or null.
    V* Locate(const K& key)
    {
        return KyrVltMapDetail::WithKey(key, [this](const void* k) {
            void* cell;
            if constexpr (kInlineKeys)
                cell = LocateItemForWriteAs(PairManager(), KyrVltMapDetail::kPairProbe<InlineKeyType>, k);
            else
                cell = LocateItemForWrite(PairManager(), k);
            return cell ? reinterpret_cast<V*>(static_cast<char*>(cell) + kValueOffset) : nullptr;
        });
    }
    bool Contains(const K& key) const { return Find(key) != nullptr; }
    // 1 when removed (the cell is destroyed), 0 when absent.
    int Remove(const K& key)
    {
        return KyrVltMapDetail::WithKey(key, [this](const void* k) {
            return RemoveItem(PairManager(), const_cast<void*>(k)) != nullptr ? 1 : 0;
        });
    }
    void RemoveAll() { KyrVltBaseSet::RemoveAll(PairManager()); }
    void Reserve(unsigned int n) { KyrVltBaseSet::Reserve(PairManager(), n); }
    int IsEqual(const KyrVltHMap& other) const
    {
        return KyrVltBaseSet::IsEqual(other, PairManager(), &CompareValues);
    }
    friend bool operator==(const KyrVltHMap& a, const KyrVltHMap& b) { return a.IsEqual(b) != 0; }

    // The pairs in the table's order.
    iterator Iterator() const { return iterator(MapIterator(PairManager())); }
    // Range over the pairs in Iterator's order: for (const auto& [key, value] : map).
    KyrVltMapSTLIter<K, V> begin() const { return KyrVltMapSTLIter<K, V>(Iterator()); }
    KyrVltMapSTLIter<K, V> end() const noexcept { return KyrVltMapSTLIter<K, V>(); }
    KyrVltIter<const K> KeyIterator() const { return KyrVltIter<const K>(MapBaseIterator(PairManager(), 0)); }
    KyrVltIter<const V> ValueIterator() const
    {
        return KyrVltIter<const V>(MapBaseIterator(PairManager(), kValueOffset));
    }

private:
    // Keys of the default managers of int, 64-bit integers, plain and counted
    // pointers and key strings are hashed and compared inline on lookup.
    static constexpr bool kInlineKeys = KyrVltMapDetail::HasInlineKeys<K, keyLocator>();
    typedef KyrVltMapDetail::InlineKey<K> InlineKeyType;

    // Whether Require accepts the value manager (counted values are refused).
    static bool RequireMayLocate()
    {
        static const bool accepted = KyrVltMapDetail::RequireAccepts(PairManager().ValueManager());
        return accepted;
    }
    // The cell of key (an even address), or null.
    void* LocateCell(const void* k) const
    {
        if constexpr (kInlineKeys)
            return LocateItemAs(KyrVltMapDetail::kPairProbe<InlineKeyType>, k);
        else
            return LocateItem(PairManager(), k);
    }
    // Keys whose lookup is exact without the pair manager: a key found absent
    // is inserted without a comparison, a present key answered by the lookup.
    static constexpr bool kExactLookup = kInlineKeys && KyrVltMapDetail::kKeyHashFilters<InlineKeyType>;
    // Keys and values copied as bytes, destroyed by forgetting them.
    static constexpr bool kPlainPairs = KyrVltPlainItems<K, keyLocator> && KyrVltPlainItems<V, valueLocator>;

    // The pair is built in a scratch cell; the set stores a copy of it.
    int Put(const K& key, const V& value, int replace)
    {
        const KyrVltPairCollecManager& m = PairManager();
        int noCompare = 0;
        if constexpr (kExactLookup) {
            // Only in a table of this map's own: an insertion into a shared
            // table copies it, present key or not. A present key is answered
            // here unless the table grows at this collision.
            const KyrVltBaseSetInternal* table = GetTable();
            if (!replace && (table == nullptr || table->Mutable())) {
                if (!KyrVltMapDetail::WithKey(key,
                                              [this](const void* k) { return LocateCell(k) != nullptr; }))
                    noCompare = 1;
                else if (table == nullptr || !table->GrowsAtCollision())
                    return 0;
            }
        }
        alignas(16) unsigned char cell[kValueOffset + sizeof(V)];
        if constexpr (kPlainPairs) {
            std::memcpy(cell, &key, sizeof(K));
            std::memcpy(cell + kValueOffset, &value, sizeof(V));
            return InsertItem(m, cell, replace, noCompare) == nullptr ? 1 : 0;
        } else {
            m.KeyManager().InitVect(cell, &key, 1);
            m.ValueManager().InitVect(cell + kValueOffset, &value, 1);
            const void* present = InsertItem(m, cell, replace, noCompare);
            m.ValueManager().UnsetVect(cell + kValueOffset, 1);
            m.KeyManager().UnsetVect(cell, 1);
            return present == nullptr ? 1 : 0;
        }
    }
    static int CompareValues(const KyrVltCollecManager& m, const void* item, const void* found)
    {
        return KyrVltPairCollecManager::CompareValues(static_cast<const KyrVltPairCollecManager&>(m), item,
                                                      found);
    }
};

template <class K, class V, KyrVltCollecManagerLocator keyLocator = &KyrVltDefaultCollecManager<K>::manager,
          KyrVltCollecManagerLocator valueLocator = &KyrVltDefaultCollecManager<V>::manager>
class KyrVltOHMap : public KyrVltBaseOrderedOSet
{
public:
    typedef K key_type;
    typedef V mapped_type;
    typedef KyrVltMapIter<K, V> iterator;
    static constexpr uint64_t kValueOffset = KyrVltMapValueOffset(sizeof(K));
    // Couples are a multiple of 8 bytes, so every stored value stays aligned.
    static constexpr uint64_t kCoupleWidth = (kValueOffset + sizeof(V) + 7u) & ~uint64_t(7);
    static_assert(kCoupleWidth <= 256, "couples are built in a 256-byte buffer");

    static const KyrVltCoupleCollecManager& CoupleManager()
    {
        static const KyrVltCoupleCollecManager* const manager =
            new KyrVltCoupleCollecManager(keyLocator, valueLocator, kValueOffset, kCoupleWidth);
        return *manager;
    }

    KyrVltOHMap() noexcept = default;
    // Shares the other's table.
    KyrVltOHMap(const KyrVltOHMap& other) noexcept : KyrVltBaseOrderedOSet()
    {
        CopySet(CoupleManager(), other);
    }
    KyrVltOHMap(KyrVltOHMap&& other) noexcept : KyrVltBaseOrderedOSet(std::move(other)) {}
    ~KyrVltOHMap() { RemoveAll(); }
    KyrVltOHMap& operator=(const KyrVltOHMap& other) noexcept
    {
        CopySet(CoupleManager(), other);
        return *this;
    }
    // Takes the other's pairs; the other is left empty, the own pairs are released.
    KyrVltOHMap& operator=(KyrVltOHMap&& other) noexcept
    {
        if (this != &other) {
            KyrVltOHMap taken(std::move(other));
            KyrVltBaseOrderedOSet::operator=(std::move(taken));
        }
        return *this;
    }

    V* Require(const K& key)
    {
        if constexpr (kInlineKeys) {
            // A present key in a table of its own needs no more than a lookup;
            // a shared table is copied, and refused value managers are
            // reported, by the couple manager as ever.
            const KyrVltBaseOrderedOSetInternal* table = GetTable();
            if ((table == nullptr || table->Unshared()) && RequireMayLocate()) {
                if (void* c = LocateCouple(&key)) return ValueOf(c);
            }
        }
        return static_cast<V*>(CoupleManager().HMapRequire(&key, *this));
    }
    // 1 when added at the end; 0 when the key was present (its value kept).
    int Insert(const K& key, const V& value) { return Put(key, value, 0); }
    // As Insert, but a present key keeps its place and gets key and value assigned.
    int Replace(const K& key, const V& value) { return Put(key, value, 1); }
    const V* Find(const K& key) const
    {
        const void* c;
        if constexpr (kInlineKeys)
            c = LocateCouple(&key);
        else
            c = LocateItem(CoupleManager(), &key);
        return c ? reinterpret_cast<const V*>(static_cast<const char*>(c) + kValueOffset) : nullptr;
    }
    V* Locate(const K& key)
    {
        void* c;
        if constexpr (kInlineKeys)
            c = LocateItemForWriteAs<InlineKeyType>(&CoupleManager, kCoupleWidth, &key);
        else
            c = LocateItemForWrite(CoupleManager(), &key);
        return c ? ValueOf(c) : nullptr;
    }
    bool Contains(const K& key) const { return Find(key) != nullptr; }
    int Remove(const K& key) { return RemoveItem(CoupleManager(), &key); }
    void RemoveAll() noexcept { KyrVltBaseOrderedOSet::RemoveAll(CoupleManager()); }
    void Reserve(unsigned int n) { KyrVltBaseOrderedOSet::Reserve(CoupleManager(), n); }
    int IsEqual(const KyrVltOHMap& other) const
    {
        return KyrVltBaseOrderedOSet::IsEqual(other, CoupleManager(), &CompareValues);
    }
    friend bool operator==(const KyrVltOHMap& a, const KyrVltOHMap& b) { return a.IsEqual(b) != 0; }

    // The pairs in insertion order.
    iterator Iterator() const { return iterator(KyrVltCoupleMapIterator(*this, CoupleManager())); }
    // Range over the pairs in Iterator's order: for (const auto& [key, value] : map).
    KyrVltMapSTLIter<K, V> begin() const { return KyrVltMapSTLIter<K, V>(Iterator()); }
    KyrVltMapSTLIter<K, V> end() const noexcept { return KyrVltMapSTLIter<K, V>(); }
    KyrVltIter<const K> KeyIterator() const
    {
        return KyrVltIter<const K>(MapBaseIterator(CoupleManager(), 0));
    }
    KyrVltIter<const V> ValueIterator() const
    {
        return KyrVltIter<const V>(MapBaseIterator(CoupleManager(), kValueOffset));
    }

private:
    // Keys of the default managers of int, 64-bit integers, plain and counted
    // pointers and key strings are hashed and compared inline on lookup.
    static constexpr bool kInlineKeys = KyrVltMapDetail::HasInlineKeys<K, keyLocator>();
    typedef KyrVltMapDetail::InlineKey<K> InlineKeyType;

    // Whether Require accepts the value manager (counted values are refused).
    static bool RequireMayLocate()
    {
        static const bool accepted = KyrVltMapDetail::RequireAccepts(CoupleManager().ValueManager());
        return accepted;
    }
    // The couple of key, or null (the key lies at offset 0 of a couple).
    void* LocateCouple(const K* key) const
    {
        return const_cast<void*>(LocateItemAs<InlineKeyType>(kCoupleWidth, key));
    }
    static V* ValueOf(void* couple) noexcept
    {
        return reinterpret_cast<V*>(static_cast<char*>(couple) + kValueOffset);
    }
    int Put(const K& key, const V& value, int replace)
    {
        const KyrVltCoupleCollecManager& m = CoupleManager();
        alignas(16) unsigned char couple[kCoupleWidth];
        m.KeyManager().InitVect(couple, &key, 1);
        m.ValueManager().InitVect(couple + kValueOffset, &value, 1);
        const void* present = InsertItem(m, couple, replace, 0);
        m.UnsetVect(couple, 1);
        return present == nullptr ? 1 : 0;
    }
    static int CompareValues(const KyrVltCollecManager& m, const void* a, const void* b)
    {
        const auto& c = static_cast<const KyrVltCoupleCollecManager&>(m);
        return c.ValueManager().Compare(static_cast<const char*>(a) + c.ValueOffset(),
                                        static_cast<const char*>(b) + c.ValueOffset());
    }
};
