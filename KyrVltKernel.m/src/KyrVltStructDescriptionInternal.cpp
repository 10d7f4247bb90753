// Built struct descriptions: the attribute lookup and the data block layout.
#include "KyrVltAssert.h"
#include "KyrVltStructInternal.h"

#include <algorithm>
#include <new>

// Builds a finished struct description: a hash table that finds attributes by name handle, and a
// data block layout with a state and a value slot for each attribute. The constructor fills the
// table, runs Layout, which writes offsets into the attribute records, and then copies those
// offsets into the table entries. The description owns its attribute records and releases them
// when destroyed. Iteration follows the order in which attributes were added, not the layout
// order.
static const char VLT_SOURCE_NAME[] = "KyrVltKernel.m/src/KyrVltStructDescriptionInternal";

constexpr int kLineSameCount = 28;

namespace {

// The attributes in their order, holding the description alive.
class AttributeIter final : public KyrVltBaseIter
{
public:
    AttributeIter(const KyrVltStructDescriptionInternal* d, size_t pos) noexcept
        : m_description(d), m_pos(pos)
    {
        // Counting changes the object, hence the cast. The destructor gives this reference back.
        const_cast<KyrVltStructDescriptionInternal*>(d)->AddRef();
    }
    ~AttributeIter() override { const_cast<KyrVltStructDescriptionInternal*>(m_description)->Release(); }
    void* Next() override
    {
        const std::vector<KyrVltStructDescriptionAttributeInternal*>& list = m_description->Attributes();
        if (m_pos >= list.size()) return nullptr;
        return list[m_pos++];
    }
    // The whole count, however far the iterator has moved.
    int Size() override { return m_description->AttributeCount(); }
    // The copy continues from the current position and takes its own reference to the description.
    KyrVltBaseIter* Clone() override { return new AttributeIter(m_description, m_pos); }

private:
    const KyrVltStructDescriptionInternal* m_description;
    size_t m_pos;
};

// Looks at the stored kind and ignores the extended one, so a single vlt_time, stored as
// vlt_int64, counts as plain data here though it is not a plain number.
bool IsPlainData(const KyrVltStructDescriptionAttributeInternal& a) noexcept
{
    if (a.IsList()) return false;
    const KyrVltKind k = a.StoredKind();
    return k == vlt_int || k == vlt_double || k == vlt_octet || k == vlt_boolean || k == vlt_int64;
}

// Rounds v up to a multiple of to: 70 to 64 gives 133 / 64 * 64 = 128, while 64 stays 64. The
// divisor must not be zero.
unsigned int RoundUp(unsigned int v, unsigned int to) noexcept
{
    return (v + to - 1) / to * to;
}

} // namespace

KyrVltStructDescriptionInternal::KyrVltStructDescriptionInternal(const KyrVltKeyString& firstName,
                                                                 const KyrVltKeyString& secondName,
                                                                 const KyrVltStructDescription* base,
                                                                 std::vector<Attribute*>&& attributes)
    : m_firstName(firstName), m_secondName(secondName), m_base(const_cast<KyrVltStructDescription*>(base)),
      m_attributeList(std::move(attributes)), m_tableMask(0), m_dataSize(0), m_stateSize(0)
{
    try {
        // The size is a power of two, so that room - 1 works as a mask, and at least twice the
        // count, so that probing always meets a free entry. Five attributes give 16 entries.
        size_t room = 4;
        while (room < m_attributeList.size() * 2)
            room *= 2;
        // Free slots hold a handle no key has.
        m_table.assign(room, Entry{reinterpret_cast<const char*>(1), nullptr, 0, 0, -1, 0});
        m_tableMask = room - 1;
        for (const Attribute* a : m_attributeList) {
            size_t i = Mix(reinterpret_cast<uintptr_t>(a->Name()._Handle())) & m_tableMask;
            // On a collision the next entry is tried, wrapping at the end: with 8 entries, 7 is
            // followed by (7 + 1) & 7 = 0.
            while (m_table[i].m_attribute != nullptr)
                i = (i + 1) & m_tableMask;
            m_table[i] = Entry{a->Name()._Handle(), a, 0, 0, -1, 0};
            // Lists and values of other stored kinds are gathered separately from plain data.
            if (!IsPlainData(*a)) m_managed.push_back(a);
        }
        size_t count = 0;
        for (const Entry& e : m_table)
            count += e.m_attribute != nullptr ? 1 : 0;
        VLTASSERT_TL(count == m_attributeList.size(), "m_attributeSet.Size() == m_attributeList.Size()",
                     kLineSameCount);
        Layout();
        for (Entry& e : m_table) {
            if (e.m_attribute == nullptr) continue;
            // Valid only after Layout, which sets the offsets in the attribute records.
            e.m_dataOffset = e.m_attribute->DataOffset();
            e.m_stateOffset = e.m_attribute->StateOffset();
            // -1 marks an attribute that is not a plain number.
            e.m_plainKind = e.m_attribute->IsPlainNumber() ? e.m_attribute->StoredKind() : -1;
        }
    } catch (const std::bad_alloc&) {
        _KyrVltCheckNewFailed();
        // An empty table marks the failed build, since a complete one has at least 4 entries.
        m_table.clear();
    }
}

KyrVltStructDescriptionInternal::~KyrVltStructDescriptionInternal()
{
    for (Attribute* a : m_attributeList)
        a->Release();
}

// Smallest slots first: each 4-bit state in that order, then each slot at
// the running bit offset rounded to its own alignment (at most 64 bits).
void KyrVltStructDescriptionInternal::Layout()
{
    std::vector<Attribute*> order(m_attributeList);
    // The sort is stable, so slots of equal size keep the order in which they were added.
    std::stable_sort(order.begin(), order.end(),
                     [](const Attribute* a, const Attribute* b) { return a->SlotBits() < b->SlotBits(); });
    // For a boolean and a 64-bit value the states sit at bits 0 and 4. The boolean takes bit 8,
    // the other value is rounded from bit 9 up to 64, and the block ends at bit 128, or 16 bytes.
    unsigned int bit = 0;
    std::vector<unsigned int> states(order.size());
    for (size_t i = 0; i < order.size(); ++i) {
        states[i] = bit;
        bit += 4;
    }
    // The running bit is not rounded with the state size, so small values may share the last 8
    // bytes of the states.
    m_stateSize = RoundUp(bit, 64) / 8;
    for (size_t i = 0; i < order.size(); ++i) {
        const unsigned int size = order[i]->SlotBits();
        bit = RoundUp(bit, std::min(size, 64u));
        order[i]->_SetOffsets(bit, states[i]);
        bit += size;
    }
    // Counted from the start of the block, so the states are included.
    m_dataSize = RoundUp(bit, 64) / 8;
}

KyrVltIter<const KyrVltStructDescriptionAttributeInternal>
KyrVltStructDescriptionInternal::AttributeIterator() const
{
    if (m_attributeList.empty()) return KyrVltIter<const Attribute>();
    return KyrVltIter<const Attribute>(new AttributeIter(this, 0));
}
