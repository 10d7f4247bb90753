// Maps from a key to a value, typed only through collection managers.
//
// The ordered map KyrVltBaseMap is an AVL tree kept in a counted "letter"
// shared by copies of the map and copied at the first change while shared.
// Every map kind (the ordered map, the hash map over pair cells, the
// insertion-ordered map over couples) is read through one iterator protocol:
// a counted KyrVltMapIterContext held by KyrVltBaseMapIter.
//
// A node is one block: the left child (its two lowest bits hold the node's
// balance), the right child, the key, then the value at the key width rounded
// up to 8, so that every value is 8-aligned.
#pragma once

#include "KyrVltCollecManager.h"
#include "KyrVltSharable.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

namespace KyrVlt {
// Relations of LocateNearest (bit flags). Less and Greater exclude each other.
enum Relation { Less = 1, Equal = 2, Greater = 4 };
// The read form of Locate: never copies, and the typed maps hand out a
// read-only address (the letter may be shared with copies).
enum LocateReadPolicy { LocateForRead = 0 };
// When Locate copies a shared letter before handing out a writable value.
enum LocatePolicy {
    // Whenever any other reference exists, the map's own iterators included.
    LocateExclusive = 1,
    // Unless only this map and its iterators hold the letter (the default):
    // the map's live iterators then see the write.
    LocateShared = 2
};
} // namespace KyrVlt

// The offset of the value in a node or cell after a key of the given width:
// the width rounded up to 8.
constexpr uint32_t KyrVltMapValueOffset(uint32_t keyWidth) noexcept
{
    return (keyWidth + 7u) & ~7u;
}

// A node of the ordered map.
struct KyrVltBaseMapNode
{
    uintptr_t m_left; // left child | balance (0 even, 1 right higher, 3 left higher)
    KyrVltBaseMapNode* m_right;

    KyrVltBaseMapNode* Left() const noexcept
    {
        return reinterpret_cast<KyrVltBaseMapNode*>(m_left & ~uintptr_t(3));
    }
    KyrVltBaseMapNode* Right() const noexcept { return m_right; }
    unsigned int Balance() const noexcept { return static_cast<unsigned int>(m_left & 3); }
    void SetLeft(KyrVltBaseMapNode* l) noexcept { m_left = reinterpret_cast<uintptr_t>(l) | (m_left & 3); }
    void SetRight(KyrVltBaseMapNode* r) noexcept { m_right = r; }
    void SetBalance(unsigned int b) noexcept { m_left = (m_left & ~uintptr_t(3)) | b; }
    void* Key() noexcept { return this + 1; }
    const void* Key() const noexcept { return this + 1; }
    void* Value(uint32_t valueOffset) noexcept { return reinterpret_cast<char*>(this + 1) + valueOffset; }
};
static_assert(sizeof(KyrVltBaseMapNode) == 16, "a node header is two words");

// The way from the root down to where an absent key belongs: the nodes
// passed and, in bit i of lefts, whether the walk went left at nodes[i].
struct KyrVltBaseMapPath
{
    static constexpr unsigned int kMaxDepth = 48;
    KyrVltBaseMapNode* nodes[kMaxDepth];
    uint64_t lefts;
    unsigned int depth; // above kMaxDepth when the walk was cut short
};

class KyrVltKeyString;

// The typed maps' inline walks, for keys whose manager's order the template
// knows (KyrVltTreeDetail::OrderFor).
namespace KyrVltTreeDetail {

// The type whose built-in order is the key manager's: char orders as
// signed, pointers as unsigned words.
template <class K> struct OrderOf
{
    typedef K type;
};
template <> struct OrderOf<char>
{
    typedef signed char type;
};
template <class P> struct OrderOf<P*>
{
    typedef uintptr_t type;
};

template <class K> inline typename OrderOf<K>::type OrderKeyAt(const void* item) noexcept
{
    typename OrderOf<K>::type v;
    static_assert(sizeof v == sizeof(K));
    std::memcpy(&v, item, sizeof v);
    return v;
}

// The order of the built-in number and raw pointer managers
// (KyrVltPlainItems), by the type's own <. Unordered values
// (NaN) compare equal to anything, as in the managers.
template <class K> struct PlainOrder
{
    static constexpr bool kThreeWay = false;
    typedef typename OrderOf<K>::type Probe;
    static Probe ProbeOf(const K& key) noexcept { return OrderKeyAt<K>(&key); }
    static Probe Load(const void* item) noexcept { return OrderKeyAt<K>(item); }
};

// The order of the key-string manager: the manager's own three-way
// comparison, called directly.
template <class K> struct KeyStringOrder
{
    static constexpr bool kThreeWay = true;
    typedef const K& Probe;
    static const K& ProbeOf(const K& key) noexcept { return key; }
    static int Compare(const K& k, const void* item) noexcept
    {
        return K::StrCompare(k, *static_cast<const K*>(item));
    }
};

// The inline order of keys K under keyLocator, or void when only the
// manager knows it. Locators match by template argument identity, never by
// comparing function addresses.
template <class K, KyrVltCollecManagerLocator keyLocator> auto OrderFor()
{
    typedef KyrVltCollecManagerLocator L;
    if constexpr (KyrVltPlainItems<K, keyLocator>)
        return PlainOrder<K>{};
    else if constexpr (std::is_same_v<K, KyrVltKeyString>) {
        if constexpr (std::is_same_v<std::integral_constant<L, keyLocator>,
                                     std::integral_constant<L, &KyrVltDefaultCollecManager<K>::manager>>)
            return KeyStringOrder<K>{};
    }
}
template <class K, KyrVltCollecManagerLocator keyLocator> using Order = decltype(OrderFor<K, keyLocator>());

// The node holding key, or null: the engine's three-way walk, which stops at
// the first node whose key is neither less nor greater. (It beats a
// lower-bound walk here, and a branch-free one is slower still on trees in
// cache: the branches let the processor load the next levels ahead.)
template <class O, class K> inline KyrVltBaseMapNode* FindNode(KyrVltBaseMapNode* n, const K& key) noexcept
{
    typename O::Probe k = O::ProbeOf(key);
    if constexpr (!O::kThreeWay) {
        // The comparisons written out: through a three-way result the
        // compiler keeps two flags where it could branch on one comparison.
        while (n != nullptr) {
            const auto x = O::Load(n->Key());
            if (k < x)
                n = n->Left();
            else if (x < k)
                n = n->Right();
            else
                return n;
        }
    } else {
        while (n != nullptr) {
            const int c = O::Compare(k, n->Key());
            if (c < 0)
                n = n->Left();
            else if (c > 0)
                n = n->Right();
            else
                return n;
        }
    }
    return nullptr;
}

// As FindNode, recording in path the way down to where an absent key
// belongs.
template <class O, class K>
inline KyrVltBaseMapNode* Descend(KyrVltBaseMapNode* n, const K& key, KyrVltBaseMapPath& path) noexcept
{
    typename O::Probe k = O::ProbeOf(key);
    unsigned int depth = 0;
    uint64_t lefts = 0;
    while (n != nullptr) {
        bool left;
        if constexpr (!O::kThreeWay) {
            const auto x = O::Load(n->Key());
            if (k < x)
                left = true;
            else if (x < k)
                left = false;
            else
                return n;
        } else {
            const int c = O::Compare(k, n->Key());
            if (c == 0) return n;
            left = c < 0;
        }
        if (depth == KyrVltBaseMapPath::kMaxDepth) {
            path.depth = depth + 1;
            return nullptr;
        }
        path.nodes[depth] = n;
        lefts |= uint64_t(left) << depth;
        ++depth;
        n = left ? n->Left() : n->Right();
    }
    path.lefts = lefts;
    path.depth = depth;
    return nullptr;
}

} // namespace KyrVltTreeDetail

class KyrVltMapContext;

// The counted tree of an ordered map. It knows no manager: the holder that
// drops the last reference destroys the nodes (ReleaseWith), so that two
// holders letting go at once can never both skip the destruction.
class KyrVltBaseMapLetter : public KyrVltSharable
{
public:
    KyrVltBaseMapLetter() noexcept : KyrVltSharable(kUntracked), m_root(nullptr), m_size(0), m_iterators(0) {}

    KyrVltBaseMapNode* m_root;
    uint32_t m_size;
    std::atomic<uint32_t> m_iterators; // live iterators holding the letter

    uint32_t RefCount() const noexcept { return m_cRef.load(std::memory_order_acquire); }
    void Share() noexcept { m_cRef.fetch_add(1, std::memory_order_relaxed); }
    // Drops one reference; the last one destroys the nodes through ctx's
    // managers and frees the letter.
    void ReleaseWith(const KyrVltMapContext& ctx) noexcept;
    // One iterator more or less (the reference itself is taken or dropped
    // separately).
    void AddIterator() noexcept;
    void RemoveIterator() noexcept;
};

class KyrVltMapIterContext;

// What every map operation is given: the key (and the value) to work with,
// the two managers and the value offset in a node.
class KyrVltMapContext
{
public:
    // From two locators, the key width, the key and the value (null: a default value).
    KyrVltMapContext(KyrVltCollecManagerLocator keyLocator, KyrVltCollecManagerLocator valueLocator,
                     uint32_t keyWidth, const void* key, const void* value);
    // From two managers and the key width; no key, no value.
    KyrVltMapContext(const KyrVltCollecManager& keyManager, const KyrVltCollecManager& valueManager,
                     uint32_t keyWidth);

    const void* Key;
    const void* m_value;
    const KyrVltCollecManager& m_keyMgr;
    const KyrVltCollecManager& ValueMgr;
    uint32_t m_status;   // bit 0 removed, bit 1 inserted, bit 2 replace mode
    uint32_t m_keyWidth; // offset of the value in a node (8-aligned)

    static constexpr uint32_t kRemoved = 1, kInserted = 2, kReplace = 4;

    // Inserts Key below the slot; true when the subtree grew in height.
    bool insert(KyrVltBaseMapNode*& slot);
    bool insert_status() const noexcept { return (m_status & kInserted) != 0; }
    // Removes Key below the slot; true when the subtree shrank.
    bool remove(KyrVltBaseMapNode*& slot);
    bool remove_status() const noexcept { return (m_status & kRemoved) != 0; }
    // Moves the rightmost node below slot into target (key and value
    // assigned), frees it and lifts its left child; true when the subtree shrank.
    bool removeChildren(KyrVltBaseMapNode*& slot, KyrVltBaseMapNode* target);
    void replace_mode() noexcept { m_status |= kReplace; }
    // The address of Key's value below node, or null.
    void* locate(KyrVltBaseMapNode* node) const;
    // The address of the key nearest to Key in the relation, or null.
    const void* locate_nearest(KyrVltBaseMapNode* node, int relation) const;
    // A tree iterator over the letter (null without a letter or a root).
    KyrVltMapIterContext* new_iterator(KyrVltBaseMapLetter* letter) const;

    // The node that insert found or made for Key (after insert).
    KyrVltBaseMapNode* m_node = nullptr;
    // Keys of the 32- and 64-bit integer managers are compared inline:
    // 0 through the manager, 1 int, 2 unsigned int, 3 long long.
    uint32_t m_keyKind = 0;
    // The key manager's order of a and b.
    int CompareKeys(const void* a, const void* b) const;

    // Node helpers for the engine.
    uint64_t NodeSize() const noexcept
    {
        return sizeof(KyrVltBaseMapNode) + uint64_t(m_keyWidth) + ValueMgr.SizeOf();
    }
    KyrVltBaseMapNode* NewNode(const void* key, const void* value) const;
    // Destroys key and value and frees the node.
    void FreeNode(KyrVltBaseMapNode* node) const;
    // Destroys every node below node, post-order.
    void DestroyTree(KyrVltBaseMapNode* node) const;
    // A deep copy of the tree below node (balance kept); ok turns false after
    // a reported failure.
    KyrVltBaseMapNode* CopyTree(const KyrVltBaseMapNode* node, bool& ok) const;
};

// The iterator protocol of maps: a counted object with a current item.
class KyrVltMapIterContext : public KyrVltSharable
{
public:
    ~KyrVltMapIterContext() override = default;
    // Advances; true while there is a current item.
    virtual bool Next() = 0;
    // The current value and key (broken invariants without a current item).
    virtual void* Value() = 0;
    virtual void* Key() = 0;

protected:
    KyrVltMapIterContext() noexcept : KyrVltSharable(kUntracked) {}
};

// The holder of one reference to a map iterator context (possibly null: the
// empty iterator). Next must be called before the first item is read.
class KyrVltBaseMapIter
{
public:
    KyrVltBaseMapIter() noexcept : m_ctx(nullptr) {}
    // Holds ctx, adding a reference unless keep is set (then the caller's
    // reference is taken over).
    KyrVltBaseMapIter(KyrVltMapIterContext* ctx, bool keep) noexcept : m_ctx(ctx)
    {
        if (m_ctx != nullptr && !keep) m_ctx->AddRef();
    }
    KyrVltBaseMapIter(const KyrVltBaseMapIter& other) noexcept : KyrVltBaseMapIter(other.m_ctx, false) {}
    KyrVltBaseMapIter(KyrVltBaseMapIter&& other) noexcept : m_ctx(std::exchange(other.m_ctx, nullptr)) {}
    ~KyrVltBaseMapIter() { Reset(nullptr); }
    KyrVltBaseMapIter& operator=(const KyrVltBaseMapIter& other) noexcept
    {
        AssignIterator(other);
        return *this;
    }
    KyrVltBaseMapIter& operator=(KyrVltBaseMapIter&& other) noexcept
    {
        if (this != &other) Reset(std::exchange(other.m_ctx, nullptr));
        return *this;
    }

    // Shares the other's context.
    void AssignIterator(const KyrVltBaseMapIter& other) noexcept
    {
        if (other.m_ctx != nullptr) other.m_ctx->AddRef();
        Reset(other.m_ctx);
    }
    // Advances; at the end the context is released and the holder is empty.
    bool Next()
    {
        if (m_ctx == nullptr) return false;
        if (m_ctx->Next()) return true;
        Reset(nullptr);
        return false;
    }
    void* _Key() const { return m_ctx ? m_ctx->Key() : nullptr; }
    void* _Value() const { return m_ctx ? m_ctx->Value() : nullptr; }
    // Advances and gives the new key, or null at the end.
    void* _NextKey() { return Next() ? m_ctx->Key() : nullptr; }
    bool IsEmpty() const noexcept { return m_ctx == nullptr; }
    KyrVltMapIterContext* GetContext() const noexcept { return m_ctx; }

private:
    void Reset(KyrVltMapIterContext* ctx) noexcept
    {
        KyrVltMapIterContext* old = std::exchange(m_ctx, ctx);
        if (old != nullptr) old->Release();
    }

    KyrVltMapIterContext* m_ctx;
};

// The untyped ordered map: one letter pointer, null until the first insertion.
// The typed map builds a context for each call and calls RemoveAll before the
// map is destroyed.
class KyrVltBaseMap
{
public:
    // The widths must be the managers' widths.
    KyrVltBaseMap(KyrVltCollecManagerLocator keyLocator, KyrVltCollecManagerLocator valueLocator,
                  uint32_t keyWidth, uint32_t valueWidth);
    // Shares the other's letter.
    KyrVltBaseMap(KyrVltCollecManagerLocator keyLocator, KyrVltCollecManagerLocator valueLocator,
                  uint32_t keyWidth, const KyrVltBaseMap& other);
    KyrVltBaseMap(KyrVltBaseMap&& other) noexcept : m_letter(std::exchange(other.m_letter, nullptr)) {}
    KyrVltBaseMap(const KyrVltBaseMap&) = delete;
    KyrVltBaseMap& operator=(const KyrVltBaseMap&) = delete;
    // The letter must already be gone (RemoveAll).
    ~KyrVltBaseMap();

    int Size() const noexcept { return m_letter ? static_cast<int>(m_letter->m_size) : 0; }
    bool IsEmpty() const noexcept { return m_letter == nullptr || m_letter->m_root == nullptr; }

    // Adds the key with the context's value (or a default one) when absent: 1;
    // a present key keeps its value: 0.
    int Insert(KyrVltMapContext& ctx);
    // As Insert, but a present key gets the context's key and value assigned.
    int Replace(KyrVltMapContext& ctx);
    // The address of the key's value, inserting it with a default value first
    // when absent. Values of counted interface managers are refused.
    void* Require(KyrVltMapContext& ctx);
    // The address of the key's value, or null; see KyrVlt::LocatePolicy.
    void* Locate(KyrVltMapContext& ctx) { return Locate(ctx, KyrVlt::LocateShared); }
    void* Locate(KyrVltMapContext& ctx, int policy);
    const void* Locate(KyrVltMapContext& ctx) const;
    // The address of the nearest key in the relation, or null; never copies.
    const void* LocateNearest(KyrVltMapContext& ctx, int relation) const;
    // Removes the key: 1, or 0 when absent.
    int Remove(KyrVltMapContext& ctx);
    // Drops the letter (the last holder destroys the nodes).
    void RemoveAll(KyrVltMapContext& ctx);
    // Shares the other's letter.
    void Share(KyrVltMapContext& ctx, const KyrVltBaseMap& other);
    // Shares, then makes a deep copy of its own.
    void Clone(KyrVltMapContext& ctx, const KyrVltBaseMap& other);
    // 1 when both hold equal keys with equal values (in key order), else 0.
    int IsEqual(KyrVltMapContext& ctx, const KyrVltBaseMap& other) const;
    // An iterator in ascending key order over the map as it is now (null when empty).
    KyrVltMapIterContext* NewIterator(const KyrVltMapContext& ctx) const
    {
        return ctx.new_iterator(m_letter);
    }

    const KyrVltBaseMapLetter* GetLetter() const noexcept { return m_letter; }
    // Exchanges the letters of two maps of the same managers.
    void SwapLetters(KyrVltBaseMap& other) noexcept { std::swap(m_letter, other.m_letter); }
    // Checks the AVL rules (order, heights, balance codes, size) of the whole
    // tree; the tree's height, or -1 when a rule is broken. For tests.
    int CheckTree(const KyrVltMapContext& ctx) const;

protected:
    // For the typed maps' inline insertion into an unshared letter: a node of
    // nodeSize bytes, linked where path ends, the tree rebalanced and counted
    // as the engine's insertion would do it. The caller sets key and value.
    // Null after a reported failure (nothing changed).
    KyrVltBaseMapNode* LinkNew(const KyrVltBaseMapPath& path, uint64_t nodeSize);
    // The letter when this map holds the only reference to it, else null.
    KyrVltBaseMapLetter* OwnLetter() const noexcept
    {
        return m_letter != nullptr && m_letter->RefCount() == 1 ? m_letter : nullptr;
    }

private:
    // Makes the letter this map's own, creating or deep-copying it; false
    // after a reported failure.
    bool MakeExclusive(const KyrVltMapContext& ctx);

    KyrVltBaseMapLetter* m_letter;
};
static_assert(sizeof(KyrVltBaseMap) == 8, "a map is one pointer");

class KyrVltBaseSet;
class KyrVltBaseOrderedOSet;
class KyrVltCoupleCollecManager;

// An iterator context over the insertion-ordered map of couples in set (null
// when empty): Key is the couple, Value the couple plus the value offset.
KyrVltMapIterContext* KyrVltCoupleMapIterator(const KyrVltBaseOrderedOSet& set,
                                              const KyrVltCoupleCollecManager& m);
