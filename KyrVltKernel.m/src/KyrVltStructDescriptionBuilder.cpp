// The struct description builder: checks each attribute and builds
// descriptions from fresh attribute records.
#include "KyrVltAssert.h"
#include "KyrVltStructInternal.h"

#include <new>
#include <vector>

// Collects checked attribute requests and builds struct descriptions from them. A base description
// is replayed through AddAttribute, so its attributes come first and meet the same checks as later
// ones. AddAttribute stores plain builder records; BuildDescription turns them into attribute
// objects and passes those to the new description. Building leaves the stored records unchanged,
// so one builder can build repeatedly.
static const char VLT_SOURCE_NAME[] = "KyrVltKernel.m/src/KyrVltStructDescriptionBuilder";

constexpr int kLineBaseAttribute = 62;
constexpr int kLineTooMany = 87;

KyrVltStructDescriptionBuilder::KyrVltStructDescriptionBuilder(const KyrVltKeyString& firstName,
                                                               const KyrVltKeyString& secondName,
                                                               const KyrVltStructDescription* base)
    : m_firstName(firstName), m_secondName(secondName), m_base(const_cast<KyrVltStructDescription*>(base))
{
    if (base == nullptr) return;
    KyrVltIter<const KyrVltStructDescriptionAttributeInternal> it = base->AttributeIterator();
    while (const KyrVltStructDescriptionAttributeInternal* a = it.Next()) {
        KyrVltStructDescriptionAttributeBuilder b(a->Name(), a->GivenCollectionType(), a->GivenKind());
        b.Kind = a->GivenKind();
        // The record's constructor derives both kinds from one argument, so they are set apart
        // here. For a time attribute the given kind is vlt_int64, and without this line vlt_time
        // would be lost.
        b.ExtendedKind = a->GivenExtendedKind();
        b.m_flags = a->BuilderFlags();
        const HRESULT hr = AddAttribute(b);
        VLTASSERT_TL(SUCCEEDED(hr), "SUCCEEDED(hr)", kLineBaseAttribute);
    }
}

namespace {

// Slots are read back as values of their kind: a kind without a setter (or
// that cannot be listed, for a list) could be stored but never read.
bool KindCanBeStored(KyrVltKind kind, bool list)
{
    // Accepted for single values and lists alike, without a probe.
    if (kind == vlt_any) return true;
    if (list && !KyrVltAny::IsListableKind(kind)) return false;
    const KyrVltCollecManager& m = KyrVltGetManager(kind);
    alignas(16) unsigned char small[32];
    std::vector<unsigned char> large;
    void* item = small;
    // Values of up to 32 bytes are probed on the stack. A larger one needs the vector, whose
    // bad_alloc is caught in AddAttribute.
    if (m.SizeOf() > sizeof small) {
        large.resize(m.SizeOf());
        item = large.data();
    }
    m.InitVect(item, 1);
    KyrVltAny probe;
    // The item must be initialised before it is read, and it is unset even when the build fails,
    // so the result is held until afterwards.
    const HRESULT hr = probe.BuildFromSingle(kind, item);
    m.UnsetVect(item, 1);
    return SUCCEEDED(hr);
}

} // namespace

HRESULT KyrVltStructDescriptionBuilder::AddAttribute(const KyrVltStructDescriptionAttributeBuilder& attribute)
{
    // The unsigned cast turns negative values into large ones, so this one test leaves just 0 and
    // 1.
    if (static_cast<uint32_t>(attribute.m_collectionType) > 1u) return E_INVALIDARG;
    // The range is tested first, so the locator lookup sees no kind outside it.
    if (attribute.Kind < 0 || attribute.Kind >= vlt_LASTKIND ||
        KyrVltGetLocator(attribute.Kind) == &KyrVltNoManagerLocator)
        return E_INVALIDARG;
    // The slot layout holds the extended kind in 16 bits.
    if (attribute.ExtendedKind < 0 || attribute.ExtendedKind >= vlt_LASTKIND) return E_INVALIDARG;
    const unsigned int mode = (attribute.m_flags >> 1) & 3u;
    const bool singleString = attribute.m_collectionType == vlt_single && attribute.Kind == vlt_string;
    // A uuid mode needs a single string with no separate extended kind. The attribute's
    // constructor asserts the same kinds.
    if (mode != 0 && (!singleString || attribute.ExtendedKind != attribute.Kind)) return E_INVALIDARG;
    // Sharing is allowed for lists of any accepted kind but, among single values, for strings
    // alone: a single vlt_int with this flag is refused.
    if ((attribute.m_flags & VLT_ATTRIBUTE_SHARE_VALUES) != 0 && attribute.m_collectionType == vlt_single &&
        attribute.Kind != vlt_string)
        return E_INVALIDARG;
    if (attribute.m_name.IsNull()) return E_INVALIDARG;
    try {
        if (!KindCanBeStored(attribute.Kind, attribute.m_collectionType == vlt_list)) return E_INVALIDARG;
    } catch (const std::bad_alloc&) {
        _KyrVltCheckNewFailed();
        return E_OUTOFMEMORY;
    }
    // With 65534 attributes held one more fits; with 65535 the call fails.
    if (!VLTASSERT_TL(m_attributes.size() < 0xFFFF, "m_attributes.Size() < 0xFFFF", kLineTooMany))
        return E_FAIL;
    // Names are compared by handle. Base attributes are in the same list, so repeating one of
    // their names fails too.
    for (const KyrVltStructDescriptionAttributeBuilder& b : m_attributes)
        if (b.m_name._Handle() == attribute.m_name._Handle()) return E_FAIL;
    try {
        m_attributes.push_back(attribute);
    } catch (const std::bad_alloc&) {
        _KyrVltCheckNewFailed();
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

KyrVltSR<KyrVltStructDescription> KyrVltStructDescriptionBuilder::BuildDescription() const
{
    KyrVltSR<KyrVltStructDescription> result;
    std::vector<KyrVltStructDescriptionAttributeInternal*> attributes;
    try {
        // With the room reserved, push_back in the loop below cannot throw and lose a record just
        // created.
        attributes.reserve(m_attributes.size());
    } catch (const std::bad_alloc&) {
        _KyrVltCheckNewFailed();
        return result;
    }
    // New records every time: a description in use is never laid out again.
    for (const KyrVltStructDescriptionAttributeBuilder& b : m_attributes) {
        KyrVltStructDescriptionAttributeInternal* a = new KyrVltStructDescriptionAttributeInternal(b);
        if (a == nullptr) {
            // No description owns these records yet, so they are released here.
            for (KyrVltStructDescriptionAttributeInternal* x : attributes)
                x->Release();
            return result;
        }
        attributes.push_back(a);
    }
    KyrVltStructDescriptionInternal* d =
        new KyrVltStructDescriptionInternal(m_firstName, m_secondName, m_base.Get(), std::move(attributes));
    if (d == nullptr) return result;
    // The description's constructor catches bad_alloc itself and clears its table, so the outcome
    // has to be asked for before the object is handed out.
    if (!d->Valid()) {
        d->Release();
        return result;
    }
    result.Steal(d);
    return result;
}
