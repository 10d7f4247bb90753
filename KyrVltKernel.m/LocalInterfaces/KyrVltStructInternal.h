// The implementation of struct descriptions and of the structs that
// described key-value blocks hold.
#pragma once

#include "KyrVltKeyValueBlock.h"
#include "KyrVltStructDescription.h"

#include <cstdint>
#include <cstring>
#include <vector>

// State bits of an attribute in a struct.
constexpr unsigned int VLT_STRUCT_MASK_BITS = 3u;
constexpr unsigned int VLT_STRUCT_INLINE_BIT = 4u;
constexpr unsigned int VLT_STRUCT_VALUE_BIT = 8u;
constexpr unsigned int VLT_STRUCT_ALL_BITMASK = 15u;
// The mask bits a described value keeps.
constexpr unsigned int VLT_KEYVALUE_ALL = 3u;

class KyrVltStructDescriptionInternal final : public KyrVltStructDescription
{
public:
    typedef KyrVltStructDescriptionAttributeInternal Attribute;

    // One slot of the lookup table: the handle and what a read of a plain
    // number needs beside the attribute, so that a probe reads one slot.
    struct Entry
    {
        const char* m_handle;
        const Attribute* m_attribute;
        uint32_t m_dataOffset;
        uint32_t m_stateOffset;
        // The stored kind of a plain number attribute, else -1.
        int32_t m_plainKind;
        uint32_t m_unused;
    };

    // Takes over the attributes (one reference each) and lays them out.
    KyrVltStructDescriptionInternal(const KyrVltKeyString& firstName, const KyrVltKeyString& secondName,
                                    const KyrVltStructDescription* base,
                                    std::vector<Attribute*>&& attributes);
    ~KyrVltStructDescriptionInternal() override;

    KyrVltKeyString GetSecondName() const override { return m_secondName; }
    KyrVltKeyString GetFirstName() const override { return m_firstName; }
    const KyrVltStructDescription* GetBaseDescription() const override { return m_base.Get(); }
    const Attribute* FindAttribute(const KyrVltKeyString& key) const override { return Find(key); }
    KyrVltIter<const Attribute> AttributeIterator() const override;
    int AttributeCount() const override { return static_cast<int>(m_attributeList.size()); }
    const Attribute* GetAttribute(int index) const override
    {
        return index >= 0 && index < AttributeCount() ? m_attributeList[static_cast<size_t>(index)] : nullptr;
    }
    unsigned int DataSize() const override { return m_dataSize; }
    unsigned int StateSize() const override { return m_stateSize; }

    // The lookup of the hot paths: open addressing on the name handle.
    const Attribute* Find(const KyrVltKeyString& key) const noexcept
    {
        return FindEntry(m_table.data(), m_tableMask, key).m_attribute;
    }
    // The entry of the key in a table, a free one when there is none.
    static const Entry& FindEntry(const Entry* table, size_t mask, const KyrVltKeyString& key) noexcept
    {
        const char* const h = key._Handle();
        size_t i = Mix(reinterpret_cast<uintptr_t>(h)) & mask;
        for (;;) {
            const Entry& e = table[i];
            if (e.m_handle == h || e.m_attribute == nullptr) return e;
            i = (i + 1) & mask;
        }
    }
    const Entry* Table() const noexcept { return m_table.data(); }
    size_t TableMask() const noexcept { return m_tableMask; }
    const std::vector<Attribute*>& Attributes() const noexcept { return m_attributeList; }
    // Attributes whose slot needs the manager to copy or release (lists,
    // and single values of kinds other than plain numbers).
    const std::vector<const Attribute*>& ManagedAttributes() const noexcept { return m_managed; }
    bool Valid() const noexcept { return !m_table.empty(); }

private:
    static size_t Mix(uintptr_t h) noexcept
    {
        return static_cast<size_t>((h >> 3) * 0x9E3779B97F4A7C15ull >> 32);
    }
    void Layout();

    KyrVltKeyString m_firstName;
    KyrVltKeyString m_secondName;
    KyrVltSR<KyrVltStructDescription> m_base;
    std::vector<Attribute*> m_attributeList;
    std::vector<Entry> m_table;
    std::vector<const Attribute*> m_managed;
    size_t m_tableMask;
    unsigned int m_dataSize;
    unsigned int m_stateSize;
};

// The content of a described block: typed slots after a small header, and
// a plain block for every other entry.
class KyrVltStruct final : public KyrVltSharable
{
public:
    typedef KyrVltStructDescriptionAttributeInternal Attribute;

    // Null when memory is short (reported).
    static KyrVltStruct* Create(const KyrVltStructDescriptionInternal* description);
    KyrVltStruct* Clone() const;

    HRESULT GetValueAndMask(const KyrVltKeyString& key, KyrVltAny& value, unsigned int& mask, bool raw) const;
    // The common read of a plain number held in its slot, inline for the
    // block; false for anything else (the caller then asks GetValueAndMask).
    bool FastGet(const KyrVltKeyString& key, KyrVltAny& value, unsigned int& mask) const noexcept
    {
        const KyrVltStructDescriptionInternal::Entry& e =
            KyrVltStructDescriptionInternal::FindEntry(m_table, m_tableMask, key);
        if (e.m_plainKind < 0) return false;
        const unsigned int off = e.m_stateOffset;
        const unsigned int state = (Data()[off >> 3] >> (off & 7)) & 15u;
        if ((state & VLT_STRUCT_VALUE_BIT) == 0) return false;
        ReadPlainNumber(e.m_plainKind, e.m_dataOffset, value);
        // The setters keep an old extended kind.
        value.SetExtendedKind(vlt_void);
        mask = state & VLT_STRUCT_MASK_BITS;
        return true;
    }
    // A plain number of the kind from the slot at the bit offset (a boolean
    // is that bit); the value's extended kind is the caller's.
    void ReadPlainNumber(int kind, unsigned int bit, KyrVltAny& value) const noexcept
    {
        const unsigned char* slot = Data() + (bit >> 3);
        switch (kind) {
        case vlt_int: {
            int32_t v;
            std::memcpy(&v, slot, sizeof v);
            value.SetInteger(v);
            break;
        }
        case vlt_double: {
            double v;
            std::memcpy(&v, slot, sizeof v);
            value.SetDouble(v);
            break;
        }
        case vlt_int64: {
            long long v;
            std::memcpy(&v, slot, sizeof v);
            value.SetInt64(v);
            break;
        }
        case vlt_octet:
            value.SetOctet(*slot);
            break;
        default:
            value.SetBoolean(static_cast<unsigned char>((*slot >> (bit & 7)) & 1u));
        }
    }
    HRESULT SetValueAndMask(const KyrVltKeyString& key, const KyrVltAny& value, unsigned int initialMask,
                            unsigned int setBits, unsigned int changeMask);
    HRESULT RemoveValue(const KyrVltKeyString& key);
    void RemoveAll();
    int Size() const noexcept { return static_cast<int>(m_describedCount + m_dynamicValues); }
    KyrVltBaseIter* Iterator() const;
    const KyrVltStructDescriptionInternal* Description() const noexcept { return m_description; }

    // The described value of one attribute (E_FAIL when its slot is empty).
    HRESULT ReadAttribute(const Attribute& a, KyrVltAny& value, unsigned int& mask, bool raw) const;
    unsigned int State(const Attribute& a) const noexcept
    {
        const unsigned int off = a.StateOffset();
        return (Data()[off >> 3] >> (off & 7)) & 15u;
    }
    const KyrVltKeyValueBlock& Dynamic() const noexcept { return m_dynamic; }

    static void* operator new(size_t, void* place) noexcept { return place; }
    static void operator delete(void* block) noexcept;

private:
    explicit KyrVltStruct(const KyrVltStructDescriptionInternal* description) noexcept;
    ~KyrVltStruct() override;
    static KyrVltStruct* Allocate(const KyrVltStructDescriptionInternal* description);

    void SetState(const Attribute& a, unsigned int state) noexcept
    {
        const unsigned int off = a.StateOffset();
        unsigned char& b = Data()[off >> 3];
        b = static_cast<unsigned char>((b & ~(15u << (off & 7))) | (state << (off & 7)));
    }
    // The data block follows the object in the same allocation.
    unsigned char* Data() const noexcept
    {
        return const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>(this)) +
               sizeof(KyrVltStruct);
    }
    void* Slot(const Attribute& a) const noexcept { return Data() + (a.DataOffset() >> 3); }
    // Releases what the slot holds; the state is the caller's.
    void ReleaseSlot(const Attribute& a, unsigned int state) noexcept;
    // Copy-constructs the slot of a held value again from the source's.
    void CopySlot(const Attribute& a, unsigned int state, const KyrVltStruct& source) noexcept;
    // Stores a fitting value; false when memory is short (the slot unchanged).
    bool StoreValue(const Attribute& a, const KyrVltAny& value, bool held, bool& inlineItem);
    void SyncDynamic() noexcept { m_dynamicValues = static_cast<uint32_t>(m_dynamic.Size()); }
    void DropDynamicIfEmpty() noexcept;

    const KyrVltStructDescriptionInternal* m_description;
    // The description's lookup table, one load nearer to the reads.
    const KyrVltStructDescriptionInternal::Entry* m_table;
    size_t m_tableMask;
    KyrVltKeyValueBlock m_dynamic;
    uint32_t m_describedCount;
    uint32_t m_dynamicValues;
};
static_assert(sizeof(KyrVltStruct) % 8 == 0, "the data block starts on an 8-byte boundary");

// The struct operations of key-value blocks, installed at load time; blocks
// call the structs directly while these are the installed ones.
extern const KyrVltStructOperations g_vltStructOperations;
