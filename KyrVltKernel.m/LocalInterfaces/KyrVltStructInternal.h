// The implementation of struct descriptions and of the structs that
// described key-value blocks hold.
#pragma once

#include "KyrVltKeyValueBlock.h"
#include "KyrVltStructDescription.h"

#include <cstdint>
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
    unsigned int DataSize() const override { return m_dataSize; }
    unsigned int StateSize() const override { return m_stateSize; }

    // The lookup of the hot paths: open addressing on the name handle.
    const Attribute* Find(const KyrVltKeyString& key) const noexcept
    {
        const uintptr_t h = reinterpret_cast<uintptr_t>(key._Handle());
        size_t i = Mix(h) & m_tableMask;
        for (;;) {
            const Attribute* a = m_table[i];
            if (a == nullptr) return nullptr;
            if (reinterpret_cast<uintptr_t>(a->Name()._Handle()) == h) return a;
            i = (i + 1) & m_tableMask;
        }
    }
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
    std::vector<const Attribute*> m_table;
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
    KyrVltKeyValueBlock m_dynamic;
    uint32_t m_describedCount;
    uint32_t m_dynamicValues;
};
static_assert(sizeof(KyrVltStruct) % 8 == 0, "the data block starts on an 8-byte boundary");

// Installs the struct operations of key-value blocks (idempotent).
void KyrVltInstallStructOperations() noexcept;
