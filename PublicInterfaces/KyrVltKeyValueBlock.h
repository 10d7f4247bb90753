// Key-value blocks: tables from key strings to variant values in which every
// entry also carries a 32-bit mask of caller-defined flags.
//
// A block is one word. With bit 0 clear it is an insertion-ordered set of
// entries (0 for the empty block), shared by copies and copied on the first
// write. With bit 0 set it is the address of a struct (plus 1) that keeps the
// attributes of a struct description in typed slots; the struct family
// supplies its operations through KyrVltSetStructOperations.
//
// Keys are told apart by handle: equal texts interned in two root namespaces
// are two keys. An absent key is never an error: reads give E_FAIL (or void).
#pragma once

#include "KyrPlatformTypes.h"
#include "KyrVltAny.h"
#include "KyrVltBaseIter.h"
#include "KyrVltBaseOrderedOSet.h"
#include "KyrVltKeyString.h"
#include "KyrVltManagers.h"

#include <cstdint>

class KyrVltStructDescription;

// One entry: key, value, mask (in this order).
struct KyrVltKeyValue
{
    KyrVltKeyString m_key;
    KyrVltAny m_value;
    unsigned int m_mask;

    KyrVltKeyValue() noexcept : m_key(), m_value(), m_mask(0) {}
    KyrVltKeyValue(const KyrVltKeyString& key, const KyrVltAny& value, unsigned int mask = 0) noexcept
        : m_key(key), m_value(value), m_mask(mask)
    {
    }

    const KyrVltKeyString& Key() const noexcept { return m_key; }
    const KyrVltAny& Value() const noexcept { return m_value; }
    unsigned int Mask() const noexcept { return m_mask; }
};
static_assert(sizeof(KyrVltKeyValue) == 32, "a key-value entry is 32 bytes");

// The entry manager: copies and assignments through the entries' own members
// (the typed manager's overlap-safe runs), the identity hash of the key
// handle, the handle order. Values and masks take no part in hash or order.
class KyrVltKVManager final : public KyrVltTypedManager<KyrVltKeyValue>
{
public:
    constexpr KyrVltKVManager() noexcept = default;

    unsigned int Hash(const void* item) const override;
    int Compare(const void* a, const void* b) const override;

    // The process-wide entry manager.
    static const KyrVltKVManager& Get() noexcept;
};

template <> const KyrVltCollecManager& KyrVltDefaultCollecManager<KyrVltKeyValue>::manager();

class KyrVltKeyValueBlock
{
public:
    static constexpr uint64_t VLT_STRUCT_BIT = 1;

    // --- construction ------------------------------------------------------
    KyrVltKeyValueBlock() noexcept : m_value_set() {}
    // A plain block whose set has room for exactly n entries (0: the empty block).
    explicit KyrVltKeyValueBlock(unsigned int n);
    // Shares the other's content.
    KyrVltKeyValueBlock(const KyrVltKeyValueBlock& other) noexcept;
    // Takes the other's content; the other is left empty.
    KyrVltKeyValueBlock(KyrVltKeyValueBlock&& other) noexcept;
    KyrVltKeyValueBlock& operator=(const KyrVltKeyValueBlock& other) noexcept;
    KyrVltKeyValueBlock& operator=(KyrVltKeyValueBlock&& other) noexcept;
    ~KyrVltKeyValueBlock();

    // --- reading -------------------------------------------------------------
    // S_OK with value and mask copied out; E_FAIL (outputs untouched) when absent.
    HRESULT GetValueAndMask(const KyrVltKeyString& key, KyrVltAny& value, unsigned int& mask) const;
    HRESULT GetValue(const KyrVltKeyString& key, KyrVltAny& value) const;
    // The value, or void when the key is absent.
    KyrVltAny operator[](const KyrVltKeyString& key) const;
    bool KeyExists(const KyrVltKeyString& key) const;
    // S_OK when the entry's mask has any of bits, S_FALSE when none, E_FAIL when absent.
    HRESULT TestValueMask(const KyrVltKeyString& key, unsigned int bits) const;
    int Size() const noexcept;
    bool IsEmpty() const noexcept { return Size() == 0; }
    // The struct's description, null for a plain block.
    const KyrVltStructDescription* GetDescription() const noexcept;

    // Same entries by key handle, with equal masks and values (KyrVltAny::Compare).
    bool Equals(const KyrVltKeyValueBlock& other) const;
    bool operator==(const KyrVltKeyValueBlock& other) const { return Equals(other); }
    bool operator!=(const KyrVltKeyValueBlock& other) const { return !Equals(other); }
    // Size first, then the entries sorted by key text: text, mask, value.
    // -1, 0 or 1 (the value comparison's sign).
    int Compare(const KyrVltKeyValueBlock& other) const;

    // --- writing -------------------------------------------------------------
    // The new mask is (old AND NOT changeMask) OR setBits, the old mask being
    // initialMask for a new key. A new key is appended, an existing one keeps
    // its place. S_OK in the plain form, the struct's result in the described
    // one; E_OUTOFMEMORY when a shared content could not be copied (the block
    // then unchanged).
    HRESULT SetValueAndMask(const KyrVltKeyString& key, const KyrVltAny& value, unsigned int initialMask,
                            unsigned int setBits, unsigned int changeMask);
    HRESULT SetValue(const KyrVltKeyString& key, const KyrVltAny& value)
    {
        return SetValueAndMask(key, value, 0, 0, 0);
    }
    // mask applies to a new entry only.
    HRESULT SetValue(const KyrVltKeyString& key, const KyrVltAny& value, unsigned int mask)
    {
        return SetValueAndMask(key, value, mask, 0, 0);
    }
    HRESULT SetValueAndMask(const KyrVltKeyString& key, const KyrVltAny& value, unsigned int setBits,
                            unsigned int changeMask)
    {
        return SetValueAndMask(key, value, 0, setBits, changeMask);
    }
    // E_FAIL when absent; else the mask changed as by SetValueAndMask.
    HRESULT SetValueMask(const KyrVltKeyString& key, unsigned int setBits, unsigned int changeMask);
    // S_OK when the key was there, else E_FAIL.
    HRESULT RemoveValue(const KyrVltKeyString& key);
    // A plain block becomes empty; a described one keeps its description.
    void RemoveAll();
    // Room for n entries (plain blocks only).
    void Reserve(unsigned int n);
    // Adds the other's entries, the other's value winning for a key in both.
    // S_FALSE when the other is empty, else S_OK.
    HRESULT Merge(const KyrVltKeyValueBlock& other);
    // Switches between the forms, keeping every entry and its mask. S_FALSE
    // when the block has this description already (null for a plain block);
    // E_NOTIMPL when a description is asked for and no struct family is
    // installed (the block then unchanged).
    HRESULT SetDescription(const KyrVltStructDescription* description);

    // --- iteration -----------------------------------------------------------
    // Entries in insertion order (described: the struct's order). The
    // iterator holds the storage, so later writes do not disturb it. An
    // empty block gives the null iterator. The entries are for reading: they
    // may be shared with copies, and a key written in place would break the
    // lookups; writes go through the block.
    KyrVltIter<const KyrVltKeyValue> ConstIterator() const;
    KyrVltIter<const KyrVltKeyValue> Iterator() const { return ConstIterator(); }
    KyrVltIter<const KyrVltKeyValue> ValueIterator() const { return ConstIterator(); }
    KyrVltSTLIter<const KyrVltKeyValue> begin() const;
    KyrVltSTLIter<const KyrVltKeyValue> end() const noexcept { return KyrVltSTLIter<const KyrVltKeyValue>(); }

    // The word itself (tests and the block manager).
    uint64_t _Word() const noexcept { return m_value_set.Word(); }

private:
    friend HRESULT KyrVltKeyValueBlock_RawGetValueAndMask(const KyrVltKeyValueBlock& block,
                                                          const KyrVltKeyString& key, KyrVltAny& value,
                                                          unsigned int& mask);

    // The set that the word is in the plain form; its table pointer carries
    // the struct address plus 1 in the described form.
    class SetWord : public KyrVltBaseOrderedOSet
    {
    public:
        SetWord() noexcept = default;
        ~SetWord() { m_datas = nullptr; }
        uint64_t Word() const noexcept { return reinterpret_cast<uintptr_t>(m_datas); }
        void SetRaw(uint64_t w) noexcept
        {
            m_datas = reinterpret_cast<KyrVltBaseOrderedOSetInternal*>(static_cast<uintptr_t>(w));
        }
    };

    bool IsDescribed() const noexcept { return (m_value_set.Word() & VLT_STRUCT_BIT) != 0; }
    KyrVltSharable* Struct() const noexcept
    {
        return reinterpret_cast<KyrVltSharable*>(static_cast<uintptr_t>(m_value_set.Word() - 1));
    }
    const KyrVltKeyValue* Locate(const KyrVltKeyString& key) const;
    HRESULT GetValueAndMaskImpl(const KyrVltKeyString& key, KyrVltAny& value, unsigned int& mask,
                                bool raw) const;
    // Lets the content go; the block is 0 afterwards.
    void ReleaseContent() noexcept;
    // Takes a share of the other's content (the own released first).
    void ShareFrom(const KyrVltKeyValueBlock& other) noexcept;
    // A described block whose struct is shared gets a clone of its own;
    // false when none could be made (the struct then stays shared).
    bool UnshareStruct();

    SetWord m_value_set;
};
static_assert(sizeof(KyrVltKeyValueBlock) == 8, "a key-value block is one word");

// As GetValueAndMask; a described block gives the raw stored form of a described value.
HRESULT KyrVltKeyValueBlock_RawGetValueAndMask(const KyrVltKeyValueBlock& block, const KyrVltKeyString& key,
                                               KyrVltAny& value, unsigned int& mask);

// Blocks as items (width 8): copies share; no hash, no order.
template <> const KyrVltCollecManager& KyrVltDefaultCollecManager<KyrVltKeyValueBlock>::manager();

// The named iterator: copies share one cursor.
class KyrVltKeyValue_iter
{
public:
    explicit KyrVltKeyValue_iter(const KyrVltKeyValueBlock& block)
        : m_iter(block.Iterator()), m_current(nullptr)
    {
    }
    KyrVltKeyValue_iter(const KyrVltKeyValue_iter& other) noexcept
        : m_iter(other.m_iter), m_current(other.m_current)
    {
    }
    KyrVltKeyValue_iter& operator=(const KyrVltKeyValue_iter& other) noexcept
    {
        m_iter.AssignIterator(other.m_iter);
        m_current = other.m_current;
        return *this;
    }

    // Moves to the next entry; false at the end.
    bool Next()
    {
        m_current = m_iter.Next();
        return m_current != nullptr;
    }
    // The current entry's key and value (after a Next that returned true).
    const KyrVltKeyString& Key() const noexcept { return m_current->m_key; }
    const KyrVltAny& Value() const noexcept { return m_current->m_value; }
    const KyrVltKeyValue* Current() const noexcept { return m_current; }

private:
    KyrVltIter<const KyrVltKeyValue> m_iter;
    const KyrVltKeyValue* m_current;
};

// Inserts every entry's key and value, in iteration order, into a map of key
// strings to values (KyrVltOMap<KyrVltKeyString, KyrVltAny>, ordered by key
// text): a key the map holds already keeps its value. Returns the block.
template <class Map>
requires requires(Map& m, const KyrVltKeyString& k, const KyrVltAny& v)
{
    m.Insert(k, v);
}
const KyrVltKeyValueBlock& operator>>(const KyrVltKeyValueBlock& block, Map& map)
{
    KyrVltIter<const KyrVltKeyValue> it = block.ConstIterator();
    while (const KyrVltKeyValue* e = it.Next())
        map.Insert(e->m_key, e->m_value);
    return block;
}

// --- exchange with map values ------------------------------------------------
// The value becomes a new map holding a share of the block. S_OK, or
// E_OUTOFMEMORY (the value then void).
HRESULT operator<<(KyrVltAny& value, const KyrVltKeyValueBlock& block) noexcept;
// The block becomes a share of the block of the script object the value
// holds: S_OK; without such an object the block is emptied and E_FAIL returned.
HRESULT operator>>(const KyrVltAny& value, KyrVltKeyValueBlock& block) noexcept;

// --- the struct family's seam ------------------------------------------------
// The described form is run by the struct family through these operations
// on its struct objects (counted KyrVltSharable objects). Until they are
// installed no block can become described.
struct KyrVltStructOperations
{
    // A new struct of the description, count 1; null when memory is short.
    KyrVltSharable* (*create)(const KyrVltStructDescription* description);
    // A new struct with the same description, values and dynamic entries, count 1.
    KyrVltSharable* (*clone)(const KyrVltSharable* s);
    // As the block's; raw asks for the stored form of a described value.
    HRESULT(*getValueAndMask)
    (const KyrVltSharable* s, const KyrVltKeyString& key, KyrVltAny& value, unsigned int& mask, bool raw);
    HRESULT(*setValueAndMask)
    (KyrVltSharable* s, const KyrVltKeyString& key, const KyrVltAny& value, unsigned int initialMask,
     unsigned int setBits, unsigned int changeMask);
    HRESULT (*removeValue)(KyrVltSharable* s, const KyrVltKeyString& key);
    void (*removeAll)(KyrVltSharable* s);
    // Described values holding a value plus dynamic entries.
    int (*size)(const KyrVltSharable* s);
    // Entries as KyrVltKeyValue records (the described values in the
    // description's order, then the dynamic entries); null when empty. The
    // iterator keeps what it yields alive when the struct is released.
    KyrVltBaseIter* (*iterator)(const KyrVltSharable* s);
    const KyrVltStructDescription* (*description)(const KyrVltSharable* s);
};
// Installs the operations (null: none) and returns the previous ones. The
// table must live until the process ends.
const KyrVltStructOperations* KyrVltSetStructOperations(const KyrVltStructOperations* operations) noexcept;
