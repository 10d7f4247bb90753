// Struct descriptions: a fixed set of named, typed attributes for a family of
// key-value blocks. A block bound to a description (SetDescription) keeps the
// described attributes unboxed in one packed data block, with a 4-bit state
// per attribute; any other key, or a value of another kind than its
// attribute's, goes to a plain block of dynamic entries inside the struct.
//
// Descriptions are made by KyrVltStructDescriptionBuilder and never change
// once built: a builder always lays out new attribute records, so blocks that
// use a description are never disturbed by a later build.
#pragma once

#include "KyrPlatformTypes.h"
#include "KyrVltBaseIter.h"
#include "KyrVltCollecManager.h"
#include "KyrVltKeyString.h"
#include "KyrVltKind.h"
#include "KyrVltSR.h"
#include "KyrVltSharable.h"

#include <atomic>
#include <cstdint>
#include <vector>

enum KyrVltCollectionType : int32_t {
    vlt_single = 0,
    vlt_list = 1,
};

// Attribute flags of the builder record.
// Equal values share their storage through the process-wide value cache
// (single strings and lists only).
constexpr unsigned int VLT_ATTRIBUTE_SHARE_VALUES = 1u;
// Text-as-uuid mode (single strings only): 32 hexadecimal digits are kept
// as a uuid and read back in lower- or upper-case digits.
constexpr unsigned int VLT_ATTRIBUTE_UUID_LOWER = 2u;
constexpr unsigned int VLT_ATTRIBUTE_UUID_UPPER = 4u;

// One attribute as the caller gives it.
struct KyrVltStructDescriptionAttributeBuilder
{
    // vlt_time is kept as vlt_int64 and vlt_enum as vlt_IUnknown (their base
    // kinds), with the given kind as the extended kind.
    KyrVltStructDescriptionAttributeBuilder(const KyrVltKeyString& name, KyrVltCollectionType collectionType,
                                            KyrVltKind kind) noexcept;

    KyrVltKeyString m_name;
    KyrVltCollectionType m_collectionType;
    KyrVltKind Kind;
    KyrVltKind ExtendedKind;
    // VLT_ATTRIBUTE_* bits.
    unsigned int m_flags;
};

// One built attribute, with its place in the data block.
class KyrVltStructDescriptionAttributeInternal final : public KyrVltSharable
{
public:
    // Flags of the built attribute.
    static constexpr unsigned int kUuidModeMask = 3u;
    static constexpr unsigned int kShare = 4u;
    // A value of another kind was once stored under this name.
    static constexpr unsigned int kForeignSeen = 8u;

    explicit KyrVltStructDescriptionAttributeInternal(const KyrVltStructDescriptionAttributeBuilder& builder);

    // Identity hash of the name and handle order, as the set of attributes wants.
    unsigned int Hash() const override { return m_name.Hash(); }
    int Cmp(const KyrVltSharable* other) const override;

    const KyrVltKeyString& Name() const noexcept { return m_name; }
    KyrVltCollectionType GivenCollectionType() const noexcept
    {
        return static_cast<KyrVltCollectionType>(m_givenCollectionType);
    }
    KyrVltKind GivenExtendedKind() const noexcept { return static_cast<KyrVltKind>(m_givenExtendedKind); }
    KyrVltKind GivenKind() const noexcept { return static_cast<KyrVltKind>(m_givenKind); }
    // vlt_single for a list of vlt_any: such a list is held whole in one value.
    KyrVltCollectionType CollectionType() const noexcept
    {
        return static_cast<KyrVltCollectionType>(m_collectionType);
    }
    KyrVltKind ExtendedKind() const noexcept { return static_cast<KyrVltKind>(m_extendedKind); }
    KyrVltKind StoredKind() const noexcept { return static_cast<KyrVltKind>(m_kind); }
    const KyrVltCollecManager& Manager() const noexcept { return *m_manager; }
    // Bit offsets in the struct's data block.
    unsigned int DataOffset() const noexcept { return m_dataOffset; }
    unsigned int StateOffset() const noexcept { return m_stateOffset; }
    unsigned int Flags() const noexcept { return m_flags.load(std::memory_order_relaxed); }
    // The builder's flags, as the attribute was given.
    unsigned int BuilderFlags() const noexcept;
    unsigned int UuidMode() const noexcept { return Flags() & kUuidModeMask; }
    bool IsList() const noexcept { return m_collectionType == vlt_list; }
    // A single number or boolean, kept as it is given: read and written
    // without building a value through the manager.
    bool IsPlainNumber() const noexcept { return m_plainNumber; }
    // Bits the slot takes in the data block.
    unsigned int SlotBits() const noexcept;

    // The library's own: layout and the run-time flag.
    void _SetOffsets(unsigned int data, unsigned int state) noexcept
    {
        m_dataOffset = data;
        m_stateOffset = state;
    }
    void _MarkForeignSeen() noexcept { m_flags.fetch_or(kForeignSeen, std::memory_order_relaxed); }

private:
    KyrVltKeyString m_name;
    uint16_t m_givenCollectionType;
    int16_t m_givenExtendedKind;
    int32_t m_givenKind;
    uint16_t m_collectionType;
    int16_t m_extendedKind;
    int32_t m_kind;
    const KyrVltCollecManager* m_manager;
    uint32_t m_dataOffset;
    uint32_t m_stateOffset;
    std::atomic<uint32_t> m_flags;
    bool m_plainNumber;
};

// A built description. Read-only: shared freely between threads.
class KyrVltStructDescription : public KyrVltSharable
{
public:
    ~KyrVltStructDescription() override = default;
    virtual KyrVltKeyString GetSecondName() const = 0;
    virtual KyrVltKeyString GetFirstName() const = 0;
    // The description this one was derived from, or null.
    virtual const KyrVltStructDescription* GetBaseDescription() const = 0;
    // The attribute of that name, or null.
    virtual const KyrVltStructDescriptionAttributeInternal*
    FindAttribute(const KyrVltKeyString& key) const = 0;
    // The attributes in the order in which they were added.
    virtual KyrVltIter<const KyrVltStructDescriptionAttributeInternal> AttributeIterator() const = 0;

    // Attributes, and the byte sizes of the data block and of its state area.
    virtual int AttributeCount() const = 0;
    // The attribute at a position of the order of adding (0 to count - 1), or null.
    virtual const KyrVltStructDescriptionAttributeInternal* GetAttribute(int index) const = 0;
    virtual unsigned int DataSize() const = 0;
    virtual unsigned int StateSize() const = 0;

protected:
    KyrVltStructDescription() noexcept : KyrVltSharable(kUntracked) {}
};

class KyrVltStructDescriptionBuilder
{
public:
    // With a base, every attribute of the base is added first, in its order.
    KyrVltStructDescriptionBuilder(const KyrVltKeyString& firstName, const KyrVltKeyString& secondName,
                                   const KyrVltStructDescription* base = nullptr);
    KyrVltStructDescriptionBuilder(const KyrVltStructDescriptionBuilder&) = default;
    KyrVltStructDescriptionBuilder(KyrVltStructDescriptionBuilder&&) noexcept = default;
    KyrVltStructDescriptionBuilder& operator=(const KyrVltStructDescriptionBuilder&) = default;
    KyrVltStructDescriptionBuilder& operator=(KyrVltStructDescriptionBuilder&&) noexcept = default;

    // S_OK, the attribute appended; E_INVALIDARG for a collection type above
    // 1, a kind without a collection manager, text-as-uuid on anything but a
    // single vlt_string, or sharing on a single value that is not a
    // vlt_string; E_FAIL when the name is there already; E_OUTOFMEMORY.
    HRESULT AddAttribute(const KyrVltStructDescriptionAttributeBuilder& attribute);
    // A new description of the attributes so far; null when memory is short.
    KyrVltSR<KyrVltStructDescription> BuildDescription() const;

    int AttributeCount() const noexcept { return static_cast<int>(m_attributes.size()); }

private:
    KyrVltKeyString m_firstName;
    KyrVltKeyString m_secondName;
    KyrVltSR<KyrVltStructDescription> m_base;
    std::vector<KyrVltStructDescriptionAttributeBuilder> m_attributes;
};
