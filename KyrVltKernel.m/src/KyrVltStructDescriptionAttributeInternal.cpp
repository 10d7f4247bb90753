// Struct description attributes: the builder record and the built attribute.
#include "KyrVltAssert.h"
#include "KyrVltStructInternal.h"

// Turns a builder record into the attribute record a struct description lays out, and gives back
// the builder flags. Each record keeps the collection type and kinds as given beside the ones used
// for storage, which the constructor may change, so a new builder can start from the original
// request. Offsets stay zero until the description's layout sets them, and that layout relies on
// SlotBits.
static const char VLT_SOURCE_NAME[] = "KyrVltKernel.m/src/KyrVltStructDescriptionAttributeInternal";

constexpr int kLineUuidSameKind = 35;
constexpr int kLineUuidString = 36;

KyrVltStructDescriptionAttributeBuilder::KyrVltStructDescriptionAttributeBuilder(
    const KyrVltKeyString& name, KyrVltCollectionType collectionType, KyrVltKind kind) noexcept
    : m_name(name), m_collectionType(collectionType), Kind(kind), ExtendedKind(kind), m_flags(0)
{
    // Times and enum values are kept in their base kinds.
    if (kind == vlt_time) Kind = vlt_int64;
    // ExtendedKind still holds the kind passed in: vlt_enum gives Kind vlt_IUnknown and
    // ExtendedKind vlt_enum.
    if (kind == vlt_enum) Kind = vlt_IUnknown;
}

KyrVltStructDescriptionAttributeInternal::KyrVltStructDescriptionAttributeInternal(
    const KyrVltStructDescriptionAttributeBuilder& builder)
    : KyrVltSharable(kUntracked), m_name(builder.m_name),
      m_givenCollectionType(static_cast<uint16_t>(builder.m_collectionType)),
      m_givenExtendedKind(static_cast<int16_t>(builder.ExtendedKind)), m_givenKind(builder.Kind),
      m_collectionType(builder.Kind == vlt_any ? static_cast<uint16_t>(vlt_single)
                                               : static_cast<uint16_t>(builder.m_collectionType)),
      m_extendedKind(static_cast<int16_t>(builder.ExtendedKind)), m_kind(builder.Kind), m_manager(nullptr),
      m_dataOffset(0), m_stateOffset(0), m_flags(0), m_plainNumber(false)
{
    unsigned int flags = 0;
    // Bits 1 and 2 of the builder flags are the uuid mode, kept here in bits 0 and 1: builder
    // flags 4 give mode 2, and BuilderFlags shifts it back to 4.
    const unsigned int mode = (builder.m_flags >> 1) & 3u;
    if (mode != 0) {
        VLTASSERT_TL(builder.ExtendedKind == builder.Kind, "iBuilder.ExtendedKind == iBuilder.Kind",
                     kLineUuidSameKind);
        VLTASSERT_TL(builder.Kind == vlt_string, "kind == vlt_string", kLineUuidString);
        m_kind = vlt_uuid;
        m_extendedKind = vlt_uuid;
        flags |= mode;
    }
    if ((builder.m_flags & VLT_ATTRIBUTE_SHARE_VALUES) != 0) flags |= kShare;
    m_flags.store(flags, std::memory_order_relaxed);
    // Must follow the switch to vlt_uuid, because SlotBits takes the slot size from this manager.
    m_manager = &KyrVltGetManager(static_cast<KyrVltKind>(m_kind));
    const int k = m_kind;
    // A vlt_time attribute fails this test: it is stored as vlt_int64 but its extended kind
    // differs.
    m_plainNumber = m_collectionType == vlt_single && m_extendedKind == k &&
                    (k == vlt_int || k == vlt_double || k == vlt_octet || k == vlt_boolean || k == vlt_int64);
}

// Orders by name alone, so attributes of different kinds but the same name compare equal. The cast
// is unchecked: other must be an attribute record.
int KyrVltStructDescriptionAttributeInternal::Cmp(const KyrVltSharable* other) const
{
    return KyrVltKeyString::Compare(
        m_name, static_cast<const KyrVltStructDescriptionAttributeInternal*>(other)->m_name);
}

unsigned int KyrVltStructDescriptionAttributeInternal::BuilderFlags() const noexcept
{
    const unsigned int f = Flags();
    return ((f & kShare) != 0 ? VLT_ATTRIBUTE_SHARE_VALUES : 0u) | ((f & kUuidModeMask) << 1);
}

unsigned int KyrVltStructDescriptionAttributeInternal::SlotBits() const noexcept
{
    if (IsList()) return 64;
    if (m_kind == vlt_boolean) return 1;
    return 8 * m_manager->SizeOf();
}
