// Structs: the content of described key-value blocks. Described attributes
// live unboxed in typed slots; every other entry in a plain dynamic block.
#include "KyrVltAssert.h"
#include "KyrVltBaseTuple.h"
#include "KyrVltHex.h"
#include "KyrVltOrderedOSet.h"
#include "KyrVltStructInternal.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>

// Stores the entries of a key-value block that has a description: known attributes go unboxed into
// slots behind the object, the rest into m_dynamic. Each attribute's state holds its value bit,
// inline bit and mask, and tells how its slot must be read or released. Writes choose the slot or
// the dynamic block by whether value and mask fit; reads and iteration take slots first. A key has
// its value in one place at a time, and m_describedCount and m_dynamicValues must follow each
// change. Callers arrive through g_vltStructOperations, which a static initializer installs.
static const char VLT_SOURCE_NAME[] = "KyrVltKernel.m/src/KyrVltStruct";

// Passed to VLTASSERT_TL as the line to report; these fixed numbers do not follow the position of
// the checks.
constexpr int kLineAligned = 75;
constexpr int kLineBuildSingle = 146;
constexpr int kLineBuildTuple = 153;
constexpr int kLineDynamicCount = 182;
constexpr int kLineUuidSlot = 281;
constexpr int kLineOneItem = 368;
constexpr int kLineAllocate = 451;
constexpr int kLineStateBits = 487;
constexpr int kLineIterClone = 613;

namespace {

typedef KyrVltStructDescriptionAttributeInternal Attribute;

// Values of these kinds own no storage, so a slot can be filled by a byte copy and dropped without
// a release. ReleaseSlot depends on that.
bool IsPlainKind(KyrVltKind k) noexcept
{
    return k == vlt_int || k == vlt_double || k == vlt_octet || k == vlt_boolean || k == vlt_int64;
}

// The bytes are a tuple pointer only in a list slot whose state has the value bit and lacks the
// inline bit. The reference lets StoreValue replace the pointer in place.
KyrVltBaseTuple*& TupleIn(void* slot) noexcept
{
    return *static_cast<KyrVltBaseTuple**>(slot);
}

// Equal strings and short lists of sharing attributes keep one storage.
class ValueCache
{
public:
    // Null when memory is short: values then go unshared.
    static ValueCache* Get()
    {
        // Never destroyed: structs may be written while the process ends.
        static ValueCache* s_cache = new (std::nothrow) ValueCache;
        return s_cache;
    }

    // Inserts v or finds an equal value, then assigns the stored one to v so that equal values use
    // one storage. The lock is exclusive because the lookup may insert.
    void Share(KyrVltAny& v)
    {
        std::unique_lock<std::shared_mutex> lock(m_lock);
        // Bounds the cache: a call that finds 1025 values empties it before its own insert.
        if (m_values.Size() > 1024) m_values.RemoveAll();
        try {
            if (const KyrVltAny* stored = m_values.InsertItem(v)) v = *stored;
        } catch (const std::bad_alloc&) {
            _KyrVltCheckNewFailed();
        }
    }

private:
    std::shared_mutex m_lock;
    KyrVltOrderedOSet<KyrVltAny> m_values;
};

// Lists of 2 to 6 items take part; shorter and longer ones do not. Among single values, void and
// null strings are left out.
bool TakesPartInCache(const KyrVltAny& v) noexcept
{
    if (v.IsList()) {
        const int n = v.Size();
        return n >= 2 && n <= 6;
    }
    return !(v.CheckType(vlt_string) && v._String().IsNull()) && !v.IsVoid();
}

} // namespace

// --- life ----------------------------------------------------------------------

KyrVltStruct::KyrVltStruct(const KyrVltStructDescriptionInternal* description) noexcept
    : KyrVltSharable(kUntracked), m_description(description), m_table(description->Table()),
      m_tableMask(description->TableMask()), m_dynamic(), m_describedCount(0), m_dynamicValues(0)
{
    // Slots can be found and released only through the description, so the struct holds a
    // reference to it until its destructor ends.
    const_cast<KyrVltStructDescriptionInternal*>(description)->AddRef();
    VLTASSERT_TL((reinterpret_cast<uintptr_t>(Data()) & 7u) == 0, "!((uintptr_t)m_data & 7)", kLineAligned);
    // A zero state means no value. The slots therefore start as raw memory, which StoreValue must
    // construct into rather than assign to.
    std::memset(Data(), 0, description->DataSize());
}

KyrVltStruct::~KyrVltStruct()
{
    // RemoveAll still needs the description to find the managed slots, so its reference is given
    // up last.
    RemoveAll();
    const_cast<KyrVltStructDescriptionInternal*>(m_description)->Release();
}

// Pairs with the malloc in Allocate. The base class's operator delete would instead hand the block
// to KyrVltMemoryManager, which did not allocate it.
void KyrVltStruct::operator delete(void* block) noexcept
{
    std::free(block);
}

// Object, states and slots live in one block. The result is null when memory is short; otherwise
// the caller owns the one reference the constructor starts with.
KyrVltStruct* KyrVltStruct::Allocate(const KyrVltStructDescriptionInternal* description)
{
    const size_t bytes = sizeof(KyrVltStruct) + description->DataSize();
    void* ptr = KyrVltCheckMalloc(std::malloc(bytes), bytes);
    if (!VLTASSERT_TL(ptr != nullptr, "ptr", kLineAllocate)) return nullptr;
    return new (ptr) KyrVltStruct(description);
}

KyrVltStruct* KyrVltStruct::Create(const KyrVltStructDescriptionInternal* description)
{
    return Allocate(description);
}

KyrVltStruct* KyrVltStruct::Clone() const
{
    KyrVltStruct* s = Allocate(m_description);
    if (s == nullptr) return nullptr;
    s->m_dynamic = m_dynamic;
    s->m_describedCount = m_describedCount;
    s->m_dynamicValues = m_dynamicValues;
    // The raw copy is enough for states and plain values. Managed slots now hold pointers the
    // clone has not counted, so the loop must take its own share of each.
    std::memcpy(s->Data(), Data(), m_description->DataSize());
    for (const Attribute* a : m_description->ManagedAttributes()) {
        const unsigned int state = State(*a);
        if ((state & VLT_STRUCT_VALUE_BIT) != 0) s->CopySlot(*a, state, *this);
    }
    return s;
}

// Makes the target own its value after the raw copy in Clone. A tuple pointer is already in place
// and only needs its count raised. Other managed values are constructed over the copied bytes,
// which must not be released first because they still belong to the source.
void KyrVltStruct::CopySlot(const Attribute& a, unsigned int state, const KyrVltStruct& source) noexcept
{
    void* dst = Slot(a);
    const void* src = source.Slot(a);
    if (a.IsList() && (state & VLT_STRUCT_INLINE_BIT) == 0) {
        TupleIn(dst)->IncrementCRef();
    } else if (!a.IsList() && a.StoredKind() == vlt_any) {
        new (dst) KyrVltAny(*static_cast<const KyrVltAny*>(src));
    } else {
        a.Manager().InitVect(dst, src, 1);
    }
}

// Gives up what the slot owns, going by the state passed in, but does not change the stored state.
// The caller must clear it afterwards, or the same content would be released twice.
void KyrVltStruct::ReleaseSlot(const Attribute& a, unsigned int state) noexcept
{
    if ((state & VLT_STRUCT_VALUE_BIT) == 0) return;
    void* slot = Slot(a);
    if (a.IsList()) {
        if ((state & VLT_STRUCT_INLINE_BIT) != 0)
            a.Manager().UnsetVect(slot, 1);
        else
            TupleIn(slot)->_DecrementCRef(a.Manager());
        return;
    }
    const KyrVltKind k = a.StoredKind();
    if (IsPlainKind(k)) return;
    if (k == vlt_any)
        static_cast<KyrVltAny*>(slot)->~KyrVltAny();
    else
        a.Manager().UnsetVect(slot, 1);
}

void KyrVltStruct::DropDynamicIfEmpty() noexcept
{
    // m_dynamicValues has to be current here, so callers run SyncDynamic first.
    if (m_dynamicValues == 0) m_dynamic = KyrVltKeyValueBlock();
}

// --- reading -----------------------------------------------------------------------

HRESULT KyrVltStruct::ReadAttribute(const Attribute& a, KyrVltAny& value, unsigned int& mask, bool raw) const
{
    // StructIter relies on this failure to skip attributes that have no value in their slot.
    const unsigned int state = State(a);
    if ((state & VLT_STRUCT_VALUE_BIT) == 0) return E_FAIL;
    const void* slot = Slot(a);
    const KyrVltKind kind = a.StoredKind();
    if (a.IsList() && (state & VLT_STRUCT_INLINE_BIT) == 0) {
        const HRESULT hr = value.BuildFromTuple(kind, *static_cast<KyrVltBaseTuple* const*>(slot));
        VLTASSERT_TL(SUCCEEDED(hr), "SUCCEEDED(hr)", kLineBuildTuple);
    } else if (!a.IsList() && kind == vlt_any) {
        // The stored KyrVltAny brings its own kinds, so the extended-kind and uuid steps below are
        // skipped.
        value = *static_cast<const KyrVltAny*>(slot);
        mask = state & VLT_STRUCT_MASK_BITS;
        return S_OK;
    } else if (IsPlainKind(kind) && (kind != vlt_boolean || !a.IsList())) {
        // A single boolean is one bit, found through DataOffset. A one-item boolean list is stored
        // as a whole item, so it takes the BuildFromSingle branch.
        ReadPlainNumber(kind, a.DataOffset(), value);
    } else {
        const HRESULT hr = value.BuildFromSingle(kind, slot);
        VLTASSERT_TL(SUCCEEDED(hr), "SUCCEEDED(hr)", kLineBuildSingle);
    }
    // The setters above keep an old extended kind: it is always written.
    value.SetExtendedKind(a.ExtendedKind() != kind ? a.ExtendedKind() : vlt_void);
    // A default-made uuid reads as the empty string, even in a raw read. Other uuids become hex
    // text, in lower case for mode 1, unless raw asks for the uuid itself.
    if (a.UuidMode() != 0) {
        KyrUuid u;
        value.GetUuid(u);
        if (u == KyrUuid())
            value.SetString(KyrUnicodeString());
        else if (!raw)
            value.SetString(KyrVlt::UuidToHex(u, a.UuidMode() == 1 ? KyrVlt::vlt_hex_lower_case : 0u));
    }
    mask = state & VLT_STRUCT_MASK_BITS;
    return S_OK;
}

HRESULT KyrVltStruct::GetValueAndMask(const KyrVltKeyString& key, KyrVltAny& value, unsigned int& mask,
                                      bool raw) const
{
    const Attribute* a = m_description->Find(key);
    // A described key without a value in its slot may still have one in the dynamic block, where
    // SetValueAndMask puts what does not fit.
    if (a != nullptr && (State(*a) & VLT_STRUCT_VALUE_BIT) != 0) return ReadAttribute(*a, value, mask, raw);
    if (m_dynamicValues == 0) return E_FAIL;
    return raw ? KyrVltKeyValueBlock_RawGetValueAndMask(m_dynamic, key, value, mask)
               : m_dynamic.GetValueAndMask(key, value, mask);
}

// --- writing -------------------------------------------------------------------------

bool KyrVltStruct::StoreValue(const Attribute& a, const KyrVltAny& v, bool held, bool& inlineItem)
{
    // Writes v into the slot, by assignment or release when held, by construction when the slot is
    // raw. State and counts are left to the caller, which must record inlineItem, or the slot
    // would later be read in the wrong form. On false the old content has not been released and
    // remains valid.
    const unsigned int state = State(a);
    const KyrVltCollecManager& m = a.Manager();
    void* slot = Slot(a);
    const KyrVltKind kind = a.StoredKind();
    if (a.IsList()) {
        const int n = v.Size();
        // A single item of at most 8 bytes is kept directly in the slot, in place of a tuple
        // pointer. A larger item or any other count needs a tuple.
        if (n == 1 && m.SizeOf() <= 8) {
            const void* item = v.IsList() ? v._Tuple()->_GetPtr(0) : v._ItemImage();
            if (held && (state & VLT_STRUCT_INLINE_BIT) != 0) {
                m.SetVect(slot, item, 1);
            } else {
                // The old tuple may hold the item: copy first, release after.
                KyrVltBaseTuple* old = held ? TupleIn(slot) : nullptr;
                m.InitVect(slot, item, 1);
                if (old != nullptr) old->_DecrementCRef(m);
            }
            inlineItem = true;
            return true;
        }
        KyrVltBaseTuple* t = const_cast<KyrVltBaseTuple*>(v._Tuple());
        if (t != nullptr) {
            // The new reference is taken before the old tuple is released: if both are the same
            // tuple, the other order could free it.
            t->IncrementCRef();
        } else if (n == 0) {
            t = KyrVltBaseTuple::_CreateEmpty();
        } else {
            if (!VLTASSERT_TL(n == 1, "valueSize == 1", kLineOneItem)) return false;
            t = KyrVltBaseTuple::_Create(1, v._ItemImage(), m);
            if (t == nullptr) return false;
        }
        if (held) {
            if ((state & VLT_STRUCT_INLINE_BIT) != 0)
                m.UnsetVect(slot, 1);
            else
                TupleIn(slot)->_DecrementCRef(m);
        }
        TupleIn(slot) = t;
        return true;
    }
    switch (kind) {
    case vlt_boolean: {
        // For a boolean DataOffset counts bits: offset 13 is bit 5 of byte 1, with the mask 0x20.
        // Neighbouring bits belong to other data and must be kept.
        const unsigned int off = a.DataOffset();
        unsigned char& b = Data()[off >> 3];
        const unsigned char bit = static_cast<unsigned char>(1u << (off & 7));
        b = v.GetBoolean() != 0 ? static_cast<unsigned char>(b | bit) : static_cast<unsigned char>(b & ~bit);
        return true;
    }
    case vlt_int:
    case vlt_double:
    case vlt_int64:
    case vlt_octet:
        std::memcpy(slot, v._ItemImage(), m.SizeOf());
        return true;
    case vlt_any:
        // A raw slot has no KyrVltAny to assign to, so the first write constructs one.
        if (held)
            *static_cast<KyrVltAny*>(slot) = v;
        else
            new (slot) KyrVltAny(v);
        return true;
    default:
        if (held)
            m.SetVect(slot, v._ItemImage(), 1);
        else
            m.InitVect(slot, v._ItemImage(), 1);
        return true;
    }
}

// Writes a value and sets its mask to (old & ~changeMask) | setBits, with initialMask as old when
// the key has no value yet: old 5, changeMask 4 and setBits 2 give 3. Keys without a description
// go to the dynamic block. Plain numbers take a short path; other values are converted and shared
// first, then placed in the slot or the dynamic block.
HRESULT KyrVltStruct::SetValueAndMask(const KyrVltKeyString& key, const KyrVltAny& value,
                                      unsigned int initialMask, unsigned int setBits, unsigned int changeMask)
{
    Attribute* a = const_cast<Attribute*>(m_description->Find(key));
    if (a == nullptr) {
        const HRESULT hr = m_dynamic.SetValueAndMask(key, value, initialMask, setBits, changeMask);
        SyncDynamic();
        return hr;
    }
    const KyrVltKind kind = a->StoredKind();
    // The common write: a plain number of the slot's own kind, a mask that
    // fits, no stale dynamic entry to collect.
    if (a->IsPlainNumber() && value.CheckType(kind) &&
        (value.ExtendedKindField() == vlt_void || value.ExtendedKindField() == kind)) {
        const unsigned int state = State(*a);
        const bool held = (state & VLT_STRUCT_VALUE_BIT) != 0;
        // An empty slot may hide an entry for the same key in the dynamic block. The short path
        // would lose that entry's mask and leave the key with two values, so such writes take the
        // long path.
        if (held || m_dynamicValues == 0 || (a->Flags() & Attribute::kForeignSeen) == 0) {
            const unsigned int newMask =
                ((held ? (state & VLT_STRUCT_MASK_BITS) : initialMask) & ~changeMask) | setBits;
            if ((newMask & VLT_KEYVALUE_ALL) == newMask) {
                if (kind == vlt_boolean) {
                    const unsigned int off = a->DataOffset();
                    unsigned char& b = Data()[off >> 3];
                    const unsigned char bit = static_cast<unsigned char>(1u << (off & 7));
                    b = value.GetBoolean() != 0 ? static_cast<unsigned char>(b | bit)
                                                : static_cast<unsigned char>(b & ~bit);
                } else {
                    std::memcpy(Slot(*a), value._ItemImage(), a->Manager().SizeOf());
                }
                SetState(*a, newMask | VLT_STRUCT_VALUE_BIT);
                if (!held) ++m_describedCount;
                return S_OK;
            }
        }
    }
    KyrVltAny v(value);
    if (a->UuidMode() != 0 && v.CheckType(vlt_string)) {
        VLTASSERT_TL(kind == vlt_uuid && !a->IsList(), "attrKind==vlt_uuid && attrColType == vlt_single",
                     kLineUuidSlot);
        const KyrUnicodeString text = v._String();
        KyrUuid u;
        // Text that is not 32 bytes of valid hex stays a string, does not fit the slot and goes to
        // the dynamic block. So does text that parses to a default-made uuid, since that one reads
        // back as the empty string.
        if (text.IsNull())
            v.SetUuid(KyrUuid());
        else if (text.GetLengthInByte() == 32 && SUCCEEDED(KyrVlt::HexToUuid(text, u)) && u != KyrUuid())
            v.SetUuid(u);
    }
    if ((a->Flags() & Attribute::kShare) != 0 && TakesPartInCache(v)) {
        if (ValueCache* cache = ValueCache::Get()) cache->Share(v);
    }
    // An any slot takes every value. Elsewhere both kinds must match, and a list needs a list
    // attribute, while a single value may enter a list attribute as its one item.
    const bool fits = kind == vlt_any || (v.Kind() == kind && v.ExtendedKind() == a->ExtendedKind() &&
                                          (!v.IsList() || a->IsList()));
    const unsigned int state = State(*a);
    const bool held = (state & VLT_STRUCT_VALUE_BIT) != 0;
    unsigned int oldMask = held ? (state & VLT_STRUCT_MASK_BITS) : initialMask;
    bool fromDynamic = false;
    // kForeignSeen sits on the attribute, which structs of one description share, so it only says
    // that an entry may exist; the lookup decides for this struct. An entry found supplies the old
    // mask, so the mask survives the move into the slot.
    if (!held && m_dynamicValues != 0 && (a->Flags() & Attribute::kForeignSeen) != 0) {
        KyrVltAny stale;
        unsigned int staleMask = 0;
        if (SUCCEEDED(m_dynamic.GetValueAndMask(key, stale, staleMask))) {
            oldMask = staleMask;
            fromDynamic = true;
        }
    }
    const unsigned int newMask = (oldMask & ~changeMask) | setBits;
    // A value of another kind, or a mask wider than a state keeps, stays
    // whole in the dynamic block; the slot goes only once that succeeded.
    if (!fits || (newMask & VLT_KEYVALUE_ALL) != newMask) {
        // Marked before the write, so that later writes look for this entry. The block receives
        // the caller's value, not v with its conversions.
        a->_MarkForeignSeen();
        const HRESULT hr = m_dynamic.SetValueAndMask(
            key, value, held ? (state & VLT_STRUCT_MASK_BITS) : initialMask, setBits, changeMask);
        SyncDynamic();
        if (FAILED(hr)) return hr;
        if (held) {
            ReleaseSlot(*a, state);
            SetState(*a, 0);
            --m_describedCount;
        }
        return hr;
    }
    bool inlineItem = false;
    if (!StoreValue(*a, v, held, inlineItem)) return E_OUTOFMEMORY;
    if (fromDynamic) {
        // Left in place, the old entry would make the iterator give this key twice.
        m_dynamic.RemoveValue(key);
        SyncDynamic();
        DropDynamicIfEmpty();
    }
    const unsigned int newState = newMask | (inlineItem ? VLT_STRUCT_INLINE_BIT : 0u) | VLT_STRUCT_VALUE_BIT;
    VLTASSERT_TL((newState & VLT_STRUCT_ALL_BITMASK) == newState, "(iMask & VLT_STRUCT_ALL_BITMASK) == iMask",
                 kLineStateBits);
    SetState(*a, newState);
    if (!held) ++m_describedCount;
    return S_OK;
}

// Tries the slot first and then the dynamic block, since a described key may have its value in
// either. Fails when the key has no value.
HRESULT KyrVltStruct::RemoveValue(const KyrVltKeyString& key)
{
    const Attribute* a = m_description->Find(key);
    if (a != nullptr) {
        const unsigned int state = State(*a);
        if ((state & VLT_STRUCT_VALUE_BIT) != 0) {
            ReleaseSlot(*a, state);
            SetState(*a, 0);
            --m_describedCount;
            return S_OK;
        }
    }
    if (m_dynamicValues == 0) return E_FAIL;
    const HRESULT hr = m_dynamic.RemoveValue(key);
    if (SUCCEEDED(hr)) {
        SyncDynamic();
        DropDynamicIfEmpty();
    }
    return hr;
}

// Managed slots are released first, as ReleaseSlot goes by the states cleared afterwards. Only the
// states are zeroed: old slot bytes remain, but without a value bit they are not read.
void KyrVltStruct::RemoveAll()
{
    for (const Attribute* a : m_description->ManagedAttributes())
        ReleaseSlot(*a, State(*a));
    std::memset(Data(), 0, m_description->StateSize());
    m_describedCount = 0;
    VLTASSERT_TL(static_cast<int>(m_dynamicValues) == m_dynamic.Size(), "m_dynamicValues == m_dynamic.Size()",
                 kLineDynamicCount);
    if (m_dynamicValues != 0 || !m_dynamic.IsEmpty()) {
        m_dynamic = KyrVltKeyValueBlock();
        m_dynamicValues = 0;
    }
}

// --- iteration ---------------------------------------------------------------------------

namespace {

// The described values in the description's order, then the dynamic
// entries; one record, rewritten at each step.
class StructIter final : public KyrVltBaseIter
{
public:
    explicit StructIter(const KyrVltStruct* s)
        : m_struct(s), m_pos(0), m_dynamic(s->Dynamic().ConstIterator())
    {
        // This reference keeps the struct alive while the iterator exists, even if the caller
        // drops its own.
        const_cast<KyrVltStruct*>(s)->AddRef();
    }
    ~StructIter() override { const_cast<KyrVltStruct*>(m_struct)->Release(); }

    // Described values come back in m_record, which the next call overwrites, so a caller must
    // copy what it wants to keep. An attribute whose value lies in the dynamic block is skipped in
    // the first part and appears in the second.
    void* Next() override
    {
        const std::vector<Attribute*>& list = m_struct->Description()->Attributes();
        while (m_pos < list.size()) {
            const Attribute* a = list[m_pos++];
            if (SUCCEEDED(m_struct->ReadAttribute(*a, m_record.m_value, m_record.m_mask, false))) {
                m_record.m_key = a->Name();
                return &m_record;
            }
        }
        return const_cast<KyrVltKeyValue*>(m_dynamic.Next());
    }
    int Size() override { return m_struct->Size(); }
    // The new iterator starts from the beginning, so cloning is meant only for one that has not
    // yet moved past a described attribute.
    KyrVltBaseIter* Clone() override
    {
        VLTASSERT_TL(m_pos == 0,
                     "m_describedAttributes.RemainingSize() == clone->m_describedAttributes.RemainingSize()",
                     kLineIterClone);
        return new StructIter(m_struct);
    }

private:
    const KyrVltStruct* m_struct;
    size_t m_pos;
    KyrVltIter<const KyrVltKeyValue> m_dynamic;
    KyrVltKeyValue m_record;
};

// --- the operations of described blocks ---------------------------------------------------

KyrVltStruct* S(KyrVltSharable* s) noexcept
{
    return static_cast<KyrVltStruct*>(s);
}
const KyrVltStruct* S(const KyrVltSharable* s) noexcept
{
    return static_cast<const KyrVltStruct*>(s);
}

} // namespace

// The lambdas are matched to the members of KyrVltStructOperations by position, so their order
// must follow that type. The casts are unchecked: each object passed in must be a KyrVltStruct.
const KyrVltStructOperations g_vltStructOperations = {
    [](const KyrVltStructDescription* d) -> KyrVltSharable* {
        return KyrVltStruct::Create(static_cast<const KyrVltStructDescriptionInternal*>(d));
    },
    [](const KyrVltSharable* s) -> KyrVltSharable* { return S(s)->Clone(); },
    [](const KyrVltSharable* s, const KyrVltKeyString& key, KyrVltAny& value, unsigned int& mask, bool raw) {
        return S(s)->GetValueAndMask(key, value, mask, raw);
    },
    [](KyrVltSharable* s, const KyrVltKeyString& key, const KyrVltAny& value, unsigned int initialMask,
       unsigned int setBits, unsigned int changeMask) {
        return S(s)->SetValueAndMask(key, value, initialMask, setBits, changeMask);
    },
    [](KyrVltSharable* s, const KyrVltKeyString& key) { return S(s)->RemoveValue(key); },
    [](KyrVltSharable* s) { S(s)->RemoveAll(); },
    [](const KyrVltSharable* s) { return S(s)->Size(); },
    [](const KyrVltSharable* s) { return S(s)->Iterator(); },
    [](const KyrVltSharable* s) -> const KyrVltStructDescription* { return S(s)->Description(); },
};

namespace {
// Described blocks work from the moment the library is loaded.
const bool g_installed = (KyrVltSetStructOperations(&g_vltStructOperations), true);
} // namespace

// An empty struct gives null instead of an iterator, so callers must test the result before using
// it.
KyrVltBaseIter* KyrVltStruct::Iterator() const
{
    if (Size() == 0) return nullptr;
    return new StructIter(this);
}
