// Variant values: ownership of the payload, setters and getters, the list
// operations and the shared null-uuid tuple.
#include "KyrVltAny.h"

#include "../LocalInterfaces/KyrVltBoundedRelease.h"

#include "KyrBaseUnknown.h"
#include "KyrTime.h"
#include "KyrVltAssert.h"
#include "KyrVltBaseArray.h"
#include "KyrVltBaseTuple.h"
#include "KyrVltManagers.h"
#include "KyrVltUTF8String.h"

#include <atomic>
#include <cstring>
#include <new>
#include <utility>

// Keeps a value in two words: m_word holds the payload and m_desc says how to read it, with the
// kind, the list and tuple flags and an extended kind. Lists and single uuids live in
// reference-counted tuples that several values may share, strings live inside the word, and
// objects are counted pointers. Changes build the new payload first, then install it and release
// the old one, since the source may lie inside the old payload. Tuple operations may return
// another tuple, so their result must go back into m_word. Item indexes count from 1 here and from
// 0 in the tuples.
static const char VLT_SOURCE_NAME[] = "KyrVltKernel.m/src/KyrVltAny";

namespace {

const KyrVltCollecManager& AnyManager() noexcept
{
    return KyrVltDefaultCollecManager<KyrVltAny>::manager();
}

const KyrVltCollecManager& UuidManager() noexcept
{
    return KyrVltDefaultCollecManager<KyrUuid>::manager();
}

uint64_t Word(const void* p) noexcept
{
    // Going through uintptr_t keeps the upper half of the word zero where pointers are 32 bits
    // wide.
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
}

KyrVltBaseTuple* EmptyTuple() noexcept
{
    return KyrVltBaseTuple::_CreateEmpty();
}

// The one-item tuple of the null uuid that every null uuid value shares. The
// table's own reference is never let go, so the tuple stays shared and is
// never written in place.
std::atomic<KyrVltBaseTuple*> g_zeroUuidTuple{nullptr};

KyrVltBaseTuple* ZeroUuidTuple() noexcept
{
    KyrVltBaseTuple* t = g_zeroUuidTuple.load(std::memory_order_acquire);
    if (t != nullptr) return t;
    const KyrUuid zero;
    KyrVltBaseTuple* made = KyrVltBaseTuple::_Create(1, &zero, UuidManager());
    // A tuple that could not be made has no item. The table stays null, so a later call tries
    // again.
    if (made->Size() != 1) return nullptr;
    KyrVltBaseTuple* expected = nullptr;
    // Several threads may get here at once. One exchange wins; a loser drops its own tuple and
    // returns the winner's, which the failed exchange has left in expected.
    if (g_zeroUuidTuple.compare_exchange_strong(expected, made, std::memory_order_acq_rel,
                                                std::memory_order_acquire))
        return made;
    made->_DecrementCRef(UuidManager());
    return expected;
}

// Read in place of a single uuid whose tuple could not be made.
alignas(8) const unsigned char g_zeroImage[16] = {};

// A single value of the kind from one item image, by the kind's setter.
bool AssignFromImage(KyrVltAny& out, int kind, const void* item) noexcept
{
    // item is the address of the item, so for objects, pointers and identifiers it points to a
    // pointer. The cases are the same kinds that IsListableKind accepts, which lets callers that
    // checked the kind ignore the result. An unknown kind leaves out untouched.
    switch (kind) {
    case vlt_int: {
        int32_t v;
        std::memcpy(&v, item, sizeof v);
        out.SetInteger(v);
        return true;
    }
    case vlt_double: {
        double v;
        std::memcpy(&v, item, sizeof v);
        out.SetDouble(v);
        return true;
    }
    case vlt_octet:
        out.SetOctet(*static_cast<const unsigned char*>(item));
        return true;
    case vlt_boolean:
        out.SetBoolean(*static_cast<const unsigned char*>(item));
        return true;
    case vlt_string:
        out.SetString(*static_cast<const KyrUnicodeString*>(item));
        return true;
    case vlt_any:
        out = *static_cast<const KyrVltAny*>(item);
        return true;
    case vlt_IUnknown:
        out.SetIUnknown(*static_cast<IUnknown* const*>(item), vlt_void);
        return true;
    case vlt_pointer:
        out.SetPointer(*static_cast<const void* const*>(item));
        return true;
    case vlt_int64: {
        long long v;
        std::memcpy(&v, item, sizeof v);
        out.SetInt64(v);
        return true;
    }
    case vlt_uuid:
        out.SetUuid(*static_cast<const KyrUuid*>(item));
        return true;
    case vlt_identifier:
        out.SetIdentifier(KyrVltKeyString::_FromHandle(*static_cast<const char* const*>(item)));
        return true;
    default:
        return false;
    }
}

// KyrVltAnyPlainItemWidth, inline for the list paths.
constexpr unsigned int PlainItemWidth(int kind) noexcept
{
    switch (kind) {
    case vlt_int:
        return sizeof(int32_t);
    case vlt_double:
        return sizeof(double);
    case vlt_octet:
    case vlt_boolean:
        return sizeof(unsigned char);
    case vlt_pointer:
        return sizeof(void*);
    case vlt_int64:
        return sizeof(long long);
    default:
        // 0 means that the items need a manager to be copied or released; callers use it as the
        // test for plain kinds.
        return 0;
    }
}

} // namespace

// --- managers of the kinds ----------------------------------------------

const KyrVltCollecManager& KyrVltAnyItemManager(int kind) noexcept
{
    // A boolean is stored as one byte and so shares the octet manager. The same manager has to
    // serve a tuple from its creation to its release, so changing an entry affects each place that
    // handles the kind.
    switch (kind) {
    case vlt_int:
        return KyrVltDefaultCollecManager<int>::manager();
    case vlt_double:
        return KyrVltDefaultCollecManager<double>::manager();
    case vlt_octet:
    case vlt_boolean:
        return KyrVltDefaultCollecManager<unsigned char>::manager();
    case vlt_string:
        return KyrVltDefaultCollecManager<KyrUnicodeString>::manager();
    case vlt_any:
        return AnyManager();
    case vlt_specobject:
    case vlt_component:
    case vlt_IUnknown:
        return com_manager();
    case vlt_pointer:
        return naive_manager();
    case vlt_int64:
        return KyrVltDefaultCollecManager<long long>::manager();
    case vlt_uuid:
        return UuidManager();
    case vlt_identifier:
        return KyrVltDefaultCollecManager<KyrVltKeyString>::manager();
    default:
        return KyrVltGetManager(static_cast<KyrVltKind>(kind));
    }
}

unsigned int KyrVltAnyPlainItemWidth(int kind) noexcept
{
    return PlainItemWidth(kind);
}

bool KyrVltAny::IsListableKind(int kind) noexcept
{
    // Keep in step with AssignFromImage. Having a manager is not enough: vlt_specobject and
    // vlt_component have one above and are still refused here, because objects are held as
    // vlt_IUnknown.
    switch (kind) {
    case vlt_int:
    case vlt_double:
    case vlt_octet:
    case vlt_boolean:
    case vlt_string:
    case vlt_any:
    case vlt_IUnknown:
    case vlt_pointer:
    case vlt_int64:
    case vlt_uuid:
    case vlt_identifier:
        return true;
    default:
        return false;
    }
}

// --- ownership ----------------------------------------------------------

void KyrVltAny::ReleasePayload(uint64_t word, uint64_t desc) noexcept
{
    // Works on a saved word and descriptor instead of the members, so the caller can install the
    // new payload first. The tuple flag is tested beside the list flag because a single uuid is
    // held in a tuple too.
    if ((desc & (kListBit | kTupleBit)) != 0) {
        const KyrVltBaseTuple* t = reinterpret_cast<const KyrVltBaseTuple*>(word);
        // The shared empty tuple needs no manager (a kind without one may hold it).
        if (t == nullptr || t->IsSharedEmpty()) return;
        // Only items that hold values again (any values, objects) can make a
        // release nest; the others are let go at once.
        const int kind = KindOf(desc);
        if (PlainItemWidth(kind) != 0)
            const_cast<KyrVltBaseTuple*>(t)->_ReleasePlain();
        else if (kind == vlt_any || kind == vlt_IUnknown)
            KyrVltReleaseBounded(&ReleaseShared, word, desc);
        else
            const_cast<KyrVltBaseTuple*>(t)->_DecrementCRef(KyrVltAnyItemManager(kind));
        return;
    }
    switch (KindOf(desc)) {
    case vlt_string: {
        alignas(KyrUnicodeString) unsigned char bytes[sizeof(KyrUnicodeString)];
        // The word is the string object itself. Its bytes are moved to aligned storage and
        // destroyed there, so the caller's copy of the word must not be used as a string
        // afterwards.
        std::memcpy(bytes, &word, sizeof bytes);
        std::launder(reinterpret_cast<KyrUnicodeString*>(bytes))->~KyrUnicodeString();
        return;
    }
    case vlt_IUnknown:
        // An object may hold values (a map holds maps): bounded as tuples are.
        if (word != 0) KyrVltReleaseBounded(&ReleaseShared, word, desc);
        return;
    // Numbers, pointers and identifiers hold no count, so there is nothing to give back.
    default:
        return;
    }
}

void KyrVltAny::ReleaseShared(uint64_t word, uint64_t desc) noexcept
{
    // Does the actual release for KyrVltReleaseBounded. It does not test for null, so
    // ReleasePayload filters out empty words before passing it on.
    if ((desc & (kListBit | kTupleBit)) != 0)
        reinterpret_cast<KyrVltBaseTuple*>(word)->_DecrementCRef(KyrVltAnyItemManager(KindOf(desc)));
    else
        reinterpret_cast<IUnknown*>(static_cast<uintptr_t>(word))->Release();
}

void KyrVltAny::TakeShare(const KyrVltAny& source) noexcept
{
    // Expects m_word and m_desc to hold the bits of source already, and adds the ownership those
    // bits lack: one more count for a tuple or an object. A string is constructed anew over the
    // copied bits, without destroying them, since they belong to source.
    if ((m_desc & (kListBit | kTupleBit)) != 0) {
        if (const KyrVltBaseTuple* t = _Tuple()) t->IncrementCRef();
        return;
    }
    switch (KindOf(m_desc)) {
    case vlt_string:
        ::new (static_cast<void*>(&m_word)) KyrUnicodeString(*source.StringPtr());
        return;
    case vlt_IUnknown:
        if (IUnknown* p = Unknown()) p->AddRef();
        return;
    default:
        return;
    }
}

// --- construction -------------------------------------------------------

KyrVltAny::KyrVltAny(const KyrUnicodeString& s) noexcept
    : m_word(0), m_desc(MakeDescriptor(vlt_string, false, vlt_void))
{
    ::new (static_cast<void*>(&m_word)) KyrUnicodeString(s);
}

KyrVltAny::KyrVltAny(const char* text) : m_word(0), m_desc(MakeDescriptor(vlt_string, false, vlt_void))
{
    ::new (static_cast<void*>(&m_word)) KyrUnicodeString(text);
}

KyrVltAny::KyrVltAny(const KyrVltUTF8String& text) : KyrVltAny(text.asString()) {}

KyrVltAny::KyrVltAny(const IUnknown* p) noexcept
    : m_word(Word(p)), m_desc(MakeDescriptor(vlt_IUnknown, false, vlt_void))
{
    // The value owns one reference of its own, which ReleasePayload gives back.
    if (p != nullptr) const_cast<IUnknown*>(p)->AddRef();
}

KyrVltAny::KyrVltAny(const IUnknown* p, KyrVltKind kind) noexcept
    : m_word(Word(p)), m_desc(MakeDescriptor(vlt_IUnknown, false, kind))
{
    // kind is recorded as the extended kind only; the value still answers as vlt_IUnknown.
    if (p != nullptr) const_cast<IUnknown*>(p)->AddRef();
}

KyrVltAny& KyrVltAny::operator=(const char* text)
{
    SetString(KyrUnicodeString(text));
    return *this;
}

KyrVltAny KyrVltAny::CreateBoolean(unsigned char b) noexcept
{
    KyrVltAny v;
    v.SetBoolean(b);
    return v;
}

KyrVltAny KyrVltAny::CreateTime(const KyrTime& t) noexcept
{
    return CreateTime(static_cast<long long>(t.Gettime_t()));
}

KyrVltAny KyrVltAny::CreateTime(long long secondsSince1970) noexcept
{
    KyrVltAny v;
    v.SetTime(secondsSince1970);
    return v;
}

KyrVltAny KyrVltAny::CreateUuid(const KyrUuid& u) noexcept
{
    KyrVltAny v;
    v.SetUuid(u);
    return v;
}

KyrVltAny KyrVltAny::CreateList(KyrVltKind kind) noexcept
{
    KyrVltAny v;
    // A kind that cannot be listed leaves the value unset instead of making a list.
    v.BuildDefaultValue(kind, true, vlt_void);
    return v;
}

// --- setters ------------------------------------------------------------

void KyrVltAny::SetString(const KyrUnicodeString& s) noexcept
{
    // A value that is already a single string is assigned in place, which leaves the descriptor,
    // and with it the extended kind, as it was.
    if (CheckType(vlt_string)) {
        *std::launder(reinterpret_cast<KyrUnicodeString*>(&m_word)) = s;
        return;
    }
    // The string may be an item of the payload about to go: copy it first.
    KyrUnicodeString copy(s);
    // The old payload is remembered and released last, when the value is complete again: releasing
    // an object can run code that looks at this value.
    const uint64_t w = m_word, d = m_desc;
    m_word = 0;
    ::new (static_cast<void*>(&m_word)) KyrUnicodeString(std::move(copy));
    m_desc = MakeDescriptor(vlt_string, false, vlt_void);
    if (OwnsPayload(d)) ReleasePayload(w, d);
}

void KyrVltAny::SetIUnknown(const IUnknown* p, int kind) noexcept
{
    IUnknown* np = const_cast<IUnknown*>(p);
    // The count is taken before Replace lets the old payload go: p may be the object already held,
    // and its last reference could be this one.
    if (np != nullptr) np->AddRef();
    Replace(Word(np), MakeDescriptor(vlt_IUnknown, false, kind));
}

HRESULT KyrVltAny::SetTime(long long secondsSince1970) noexcept
{
    // A time is a 64-bit integer marked by its extended kind. The mark comes second because it
    // applies to the kind just set, and GetTime refuses an integer without it.
    SetInt64(secondsSince1970);
    SetExtendedKind(vlt_time);
    return S_OK;
}

HRESULT KyrVltAny::SetUuid(const KyrUuid& u) noexcept
{
    // The uuid may lie in the payload about to go.
    const KyrUuid uuid = u;
    // Any other content is first turned into a uuid with no tuple yet, so old is null below and
    // the later steps need to handle uuid tuples only.
    if (!(CheckType(vlt_uuid) && HasTupleFlag())) Replace(0, MakeDescriptor(vlt_uuid, false, vlt_void, true));
    KyrVltBaseTuple* old = TupleW();
    if (uuid == KyrUuid()) {
        KyrVltBaseTuple* zero = ZeroUuidTuple();
        if (zero != nullptr) {
            VLTASSERT_T(*static_cast<const KyrUuid*>(zero->_GetPtr(0)) == uuid,
                        "zeroUuidTuple[0].Get(0) == iUuid");
            // The null uuid is set over itself: the value already has its share, and counting
            // again would leak one.
            if (old == zero) return S_OK;
            // The table keeps its own reference, so this value needs another that it can give back
            // later.
            zero->IncrementCRef();
            m_word = Word(zero);
            if (old != nullptr) old->_DecrementCRef(UuidManager());
            return S_OK;
        }
    }
    // The shared null tuple is excluded because it must not be written in place; a null old or one
    // without its item cannot be reused either.
    if (old != nullptr && old != g_zeroUuidTuple.load(std::memory_order_acquire) && old->Size() == 1) {
        // Copied first when shared.
        m_word = Word(old->_Set(0, &uuid, UuidManager()));
        return S_OK;
    }
    // When no tuple can be made, the result has no item and _ItemImage falls back to the zero
    // image, so the value reads as the null uuid.
    KyrVltBaseTuple* t = KyrVltBaseTuple::_Create(1, &uuid, UuidManager());
    m_word = Word(t);
    if (old != nullptr) old->_DecrementCRef(UuidManager());
    return S_OK;
}

// --- getters ------------------------------------------------------------

KyrUnicodeString KyrVltAny::GetString() const noexcept
{
    // Only single strings and identifiers have a text. Numbers are not converted: they give the
    // empty string, as lists do.
    if (IsList()) return KyrUnicodeString();
    const int k = KindOf(m_desc);
    if (k == vlt_string) return *StringPtr();
    if (k == vlt_identifier)
        return KyrVltKeyString::_FromHandle(reinterpret_cast<const char*>(static_cast<uintptr_t>(m_word)))
            .asCUS();
    return KyrUnicodeString();
}

KyrVltKeyString KyrVltAny::GetIdentifier() const
{
    if (IsList()) return KyrVltKeyString();
    const int k = KindOf(m_desc);
    if (k == vlt_identifier)
        return KyrVltKeyString::_FromHandle(reinterpret_cast<const char*>(static_cast<uintptr_t>(m_word)));
    // A string is turned into a key here, the reverse of what GetString does for an identifier.
    if (k == vlt_string) return KyrVltKeyString(*StringPtr());
    return KyrVltKeyString();
}

HRESULT KyrVltAny::GetIUnknown(int i, IUnknown*& out) const noexcept
{
    // Only the kind is compared, so an object with any extended kind is accepted.
    if (Kind() != vlt_IUnknown) return VLT_E_VALUE_KIND;
    if (IsList()) {
        const KyrVltBaseTuple* t = _Tuple();
        const void* item = t != nullptr ? t->_GetPtr(KyrVltZeroBased(i)) : nullptr;
        if (item == nullptr) return VLT_E_OUT_OF_BOUND;
        // The pointer is lent without AddRef: it stays good only while something else holds the
        // object. On the error paths out keeps its former value.
        out = *static_cast<IUnknown* const*>(item);
        return S_OK;
    }
    if (i != 1) return VLT_E_OUT_OF_BOUND;
    out = Unknown();
    return S_OK;
}

HRESULT KyrVltAny::TryGetString(KyrUnicodeString& out) const noexcept
{
    if (!CheckType(vlt_string)) return VLT_E_VALUE_KIND;
    out = *StringPtr();
    return S_OK;
}

HRESULT KyrVltAny::GetTime(long long& secondsSince1970) const noexcept
{
    // Both the kind and the extended kind must fit: a plain vlt_int64 is refused even though it
    // holds the same bits.
    if (!CheckType(vlt_int64) || ExtendedOf(m_desc) != vlt_time) return VLT_E_VALUE_KIND;
    secondsSince1970 = static_cast<long long>(m_word);
    return S_OK;
}

HRESULT KyrVltAny::GetTime(KyrTime& t) const noexcept
{
    long long seconds = 0;
    const HRESULT hr = GetTime(seconds);
    if (SUCCEEDED(hr)) t = KyrTime(seconds);
    return hr;
}

HRESULT KyrVltAny::GetUuid(KyrUuid& out) const noexcept
{
    if (!CheckType(vlt_uuid) || !HasTupleFlag()) return VLT_E_VALUE_KIND;
    // The pointer cannot be null here: for a value with the tuple flag, _ItemImage gives the item
    // or the zero image.
    out = *static_cast<const KyrUuid*>(_ItemImage());
    return S_OK;
}

const KyrUnicodeString& KyrVltAny::_String() const noexcept
{
    // Gives the failed check something to refer to that outlives the call. Otherwise the reference
    // leads into this value and is good only until it changes.
    static const KyrUnicodeString s_empty;
    if (!VLTASSERT_T(CheckType(vlt_string), "m_kind==vlt_string && !m_isList")) return s_empty;
    return *StringPtr();
}

KyrVltKeyString KyrVltAny::_KeyString() const noexcept
{
    if (!VLTASSERT_T(CheckType(vlt_identifier), "m_kind==vlt_identifier && !m_isList"))
        return KyrVltKeyString();
    return KyrVltKeyString::_FromHandle(reinterpret_cast<const char*>(static_cast<uintptr_t>(m_word)));
}

double KyrVltAny::DoubleFailed() noexcept
{
    VLTASSERT_T(false, "m_kind==vlt_double && !m_isList");
    return 0.0;
}

long long KyrVltAny::_Int64() const noexcept
{
    // Times pass this check too, since only the kind is tested and not the extended kind.
    if (!VLTASSERT_T(CheckType(vlt_int64), "m_kind==vlt_int64 && !m_isList")) return 0;
    return static_cast<long long>(m_word);
}

void KyrVltAny::_SetDouble(double v) noexcept
{
    if (!VLTASSERT_T(CheckType(vlt_double), "m_kind==vlt_double && !m_isList")) return;
    // The word can be overwritten directly because a double owns nothing; the descriptor keeps its
    // extended kind.
    m_word = DoubleBits(v);
}

void KyrVltAny::_SetInt64(long long v) noexcept
{
    if (!VLTASSERT_T(CheckType(vlt_int64), "m_kind==vlt_int64 && !m_isList")) return;
    m_word = static_cast<uint64_t>(v);
}

const void* KyrVltAny::_ItemImage() const noexcept
{
    // Null tells that there is no single item. Otherwise the result points into the value or its
    // tuple, in the layout the item managers expect, and is good only until the value changes.
    if (IsList() || IsVoid()) return nullptr;
    if (HasTupleFlag()) {
        const KyrVltBaseTuple* t = _Tuple();
        const void* item = t != nullptr ? t->_GetPtr(0) : nullptr;
        return item != nullptr ? item : g_zeroImage;
    }
    return &m_word;
}

void KyrVltAny::GetData(KyrVltAnyBuffer& buffer) const noexcept
{
    // Clearing first means that short items leave zeros behind them: an int fills 4 bytes and the
    // rest stay 0. A list leaves the whole buffer zero.
    std::memset(buffer.m_data, 0, sizeof buffer.m_data);
    if (!VLTASSERT_T(!IsList(), "!m_isList")) return;
    if (IsVoid()) return;
    switch (KindOf(m_desc)) {
    case vlt_int:
        std::memcpy(buffer.m_data, &m_word, 4);
        return;
    case vlt_octet:
    case vlt_boolean:
        buffer.m_data[0] = static_cast<unsigned char>(m_word);
        return;
    case vlt_uuid:
        std::memcpy(buffer.m_data, _ItemImage(), 16);
        return;
    case vlt_any:
        std::memcpy(buffer.m_data, static_cast<const void*>(this), 16);
        return;
    default:
        // Strings and pointers are copied as bare bits with no count taken, so the buffer must not
        // release them or outlive the value.
        std::memcpy(buffer.m_data, &m_word, 8);
        return;
    }
}

// --- lists --------------------------------------------------------------

int KyrVltAny::Size() const noexcept
{
    if (IsList()) {
        const KyrVltBaseTuple* t = _Tuple();
        return t != nullptr ? t->Size() : 0;
    }
    // A single value counts as one item, so loops from 1 to Size() work for lists and single
    // values alike.
    return IsVoid() ? 0 : 1;
}

bool KyrVltAny::Aliases(const KyrVltAny& v) const noexcept
{
    if (&v == this) return true;
    // Only a vlt_any list stores whole values, so in other lists v cannot be one of the items.
    if (!IsList() || KindOf(m_desc) != vlt_any) return false;
    const KyrVltBaseTuple* t = _Tuple();
    if (t == nullptr) return false;
    int size = 0;
    const KyrVltAny* items = static_cast<const KyrVltAny*>(t->GetInfos(size));
    // Tests whether v lies in the item block, the end excluded. Set and InsertIndex then copy v
    // first, because their changes could move or release it.
    return &v >= items && &v < items + size;
}

HRESULT KyrVltAny::Get(int i, KyrVltAny& out) const noexcept
{
    // Writing straight into out would drop the list while its item is still being read, so the
    // item goes through a local value.
    if (&out == this) {
        KyrVltAny item;
        const HRESULT hr = Get(i, item);
        if (SUCCEEDED(hr)) Swap(out, item);
        return hr;
    }
    if (IsList()) {
        const KyrVltBaseTuple* t = _Tuple();
        const void* item = t != nullptr ? t->_GetPtr(KyrVltZeroBased(i)) : nullptr;
        if (item == nullptr) return VLT_E_OUT_OF_BOUND;
        const int kind = KindOf(m_desc);
        // Items of a vlt_any list carry their own kinds and are copied whole. Other lists keep one
        // kind for all items, so each must be rebuilt from its raw image.
        if (kind == vlt_any) {
            out = *static_cast<const KyrVltAny*>(item);
            return S_OK;
        }
        if (!AssignFromImage(out, kind, item)) return VLT_E_OUT_OF_BOUND;
        // The setters do not know the list's extended kind. Without this line item 2 of a list of
        // times would come back as a plain vlt_int64.
        out.SetExtendedKind(ExtendedOf(m_desc));
        return S_OK;
    }
    if (i != 1 || IsVoid()) return VLT_E_OUT_OF_BOUND;
    out = *this;
    return S_OK;
}

KyrVltAny KyrVltAny::operator[](int i) const noexcept
{
    KyrVltAny out;
    const HRESULT hr = Get(i, out);
    // A bad index is reported and yields a fresh default value.
    VLTASSERT_T(SUCCEEDED(hr), "SUCCEEDED(hr)");
    return out;
}

void KyrVltAny::ConvertToListAny(int n) noexcept
{
    const int size = Size();
    // n may exceed the present size but not cut items off. A single 7 converted with n 3 becomes
    // the first of three items.
    if (!VLTASSERT_T(n >= size, "newSize>=size")) return;
    const KyrVltCollecManager& mgr = AnyManager();
    if (IsList() && KindOf(m_desc) == vlt_any) {
        // The fixed descriptor set next also drops an extended kind the list may have had, as each
        // item has its own.
        if (n > size) m_word = Word(TupleW()->_Resize(n, mgr));
        m_desc = kAnyListDescriptor;
        return;
    }
    KyrVltBaseTuple* t = n > 0 ? KyrVltBaseTuple::_Create(n, n, mgr) : EmptyTuple();
    // A tuple that could not be made was reported: the value stays as it was.
    if (t->Size() != n) return;
    // The tuple was just made and nobody else has it, so its items can be filled in place.
    KyrVltAny* items = static_cast<KyrVltAny*>(t->_GetArray());
    for (int i = 1; i <= size; ++i)
        Get(i, items[i - 1]);
    // Comes last because the loop above still reads the items from the old payload.
    Replace(Word(t), kAnyListDescriptor);
}

void KyrVltAny::ReplaceWithSingleItem() noexcept
{
    KyrVltAny item;
    // item takes its own share before the swap; the list then goes when item ends. Used when a
    // typed list is down to one item.
    Get(1, item);
    Swap(*this, item);
}

void KyrVltAny::SetInList(int i, const KyrVltAny& v) noexcept
{
    int size = Size();
    if (!VLTASSERT_T(i > 0 && i <= size, "i>0 && i<=size")) return;
    int kind = KindOf(m_desc);
    // One differing item, in kind or only in extended kind, turns the whole list into vlt_any: a
    // plain vlt_int64 put into a list of times does so.
    if (kind != vlt_any && !(v.CheckType(kind) && v.ExtendedKind() == ExtendedKind())) {
        ConvertToListAny(size);
        // The conversion can fail and leave the list as it was; storing v then would put a wrong
        // image into a typed tuple.
        if (KindOf(m_desc) != vlt_any) return;
        kind = vlt_any;
    }
    if (kind == vlt_any)
        m_word = Word(TupleW()->_Set(i - 1, &v, AnyManager()));
    else
        m_word = Word(TupleW()->_Set(i - 1, v._ItemImage(), KyrVltAnyItemManager(kind)));
}

void KyrVltAny::Set(int i, const KyrVltAny& v) noexcept
{
    // Replacing the content could destroy v while it is being read, so the work is done with a
    // copy.
    if (Aliases(v)) {
        const KyrVltAny copy(v);
        Set(i, copy);
        return;
    }
    if (!IsList()) {
        // An unset value has size 0, so no index passes: Set replaces items but does not add them.
        if (!VLTASSERT_T(i > 0 && i <= Size(), "i>0 && i<=size")) return;
        // A single value stays single only for a single value: anything else
        // becomes the item of a vlt_any list, so that item i reads back as v.
        if (!v.IsList() && !v.IsVoid()) {
            *this = v;
            return;
        }
        ConvertToListAny(1);
        // Still a single value means that the list could not be made, and the value is left alone.
        if (!IsList()) return;
    }
    SetInList(i, v);
}

void KyrVltAny::MakeTwoItemList(int i, const KyrVltAny& v) noexcept
{
    if (!VLTASSERT_T(i == 1 || i == 2, "t && (idx==1 || idx==2)")) return;
    const int kind = KindOf(m_desc);
    if (!VLTASSERT_T(IsListableKind(kind), "0")) return;
    const KyrVltCollecManager& mgr = KyrVltAnyItemManager(kind);
    // i is the place of v in the result: for the value 5 and the new item 3, i = 1 gives 3, 5 and
    // i = 2 gives 5, 3.
    const void* first = i == 1 ? v._ItemImage() : _ItemImage();
    const void* second = i == 1 ? _ItemImage() : v._ItemImage();
    KyrVltBaseTuple* t = KyrVltBaseTuple::_Create(0, 4, mgr);
    // The append may return another tuple, so t is taken over each time. The images are copied
    // while the old payload still stands.
    t = t->_QuickAppend(first, 0, mgr);
    t = t->_QuickAppend(second, 0, mgr);
    if (t->Size() != 2) {
        // Reported by the tuple; the value stays as it was.
        t->_DecrementCRef(mgr);
        return;
    }
    Replace(Word(t), MakeDescriptor(kind, true, v.ExtendedKindField()));
}

void KyrVltAny::InsertIntoList(int i, const KyrVltAny& v) noexcept
{
    const int size = Size();
    // size + 1 is allowed and appends.
    if (!VLTASSERT_T(i > 0 && i <= size + 1, "idx>0 && idx<=size+1")) return;
    const int kind = KindOf(m_desc);
    if (kind == vlt_any) {
        m_word = Word(TupleW()->_Insert(i - 1, &v, AnyManager()));
        return;
    }
    if (size == 0) {
        // An empty typed list plus one item of its kind is that item.
        *this = v;
        return;
    }
    // The image is passed without its kind, so v must match the list's kind; InsertIndex sends
    // differing items another way.
    m_word = Word(TupleW()->_Insert(i - 1, v._ItemImage(), KyrVltAnyItemManager(kind)));
}

void KyrVltAny::InsertIndex(int i, const KyrVltAny& v) noexcept
{
    if (Aliases(v)) {
        const KyrVltAny copy(v);
        InsertIndex(i, copy);
        return;
    }
    if (IsVoid()) {
        if (!VLTASSERT_T(i == 1, "idx==1")) return;
        // A single value inserted into an unset one simply becomes the value. A list or an unset v
        // needs a vlt_any list around it to count as one item.
        if (!v.IsList() && !v.IsVoid()) {
            *this = v;
            return;
        }
        KyrVltBaseTuple* t = KyrVltBaseTuple::_Create(1, &v, AnyManager());
        if (t->Size() != 1) return;
        Replace(Word(t), kAnyListDescriptor);
        return;
    }
    const int kind = KindOf(m_desc);
    if (kind != vlt_any) {
        if (v.Kind() != kind || v.ExtendedKind() != ExtendedKind() || v.IsList()) {
            // Converted aside: a list that cannot take the item keeps its kind.
            KyrVltAny converted(*this);
            converted.ConvertToListAny(Size());
            if (KindOf(converted.m_desc) != vlt_any) return;
            const int size = converted.Size();
            converted.InsertIntoList(i, v);
            // The size shows whether the insertion worked; only then does the converted list take
            // the place of the original.
            if (converted.Size() == size + 1) Swap(*this, converted);
            return;
        } else if (!IsList()) {
            // A single value and a new one of equal kind and extended kind make a typed list of
            // two.
            MakeTwoItemList(i, v);
            return;
        }
    }
    InsertIntoList(i, v);
}

void KyrVltAny::RemoveIndex(int i) noexcept
{
    if (!IsList()) {
        if (!VLTASSERT_T(!IsVoid() && i == 1, "m_isList || (m_kind!=vlt_void && idx==1)")) return;
        // Removing the only item leaves an empty list that remembers its kind and extended kind,
        // not an unset value.
        Replace(Word(EmptyTuple()), MakeDescriptor(KindOf(m_desc), true, ExtendedOf(m_desc)));
        return;
    }
    const int size = Size();
    if (!VLTASSERT_T(i > 0 && i <= size, "idx>0 && idx<=size")) return;
    const int kind = KindOf(m_desc);
    m_word = Word(TupleW()->_Remove(i - 1, KyrVltAnyItemManager(kind)));
    // Keeps the rule that a typed list does not hold exactly one item: removing item 1 from 3, 5
    // leaves the single value 5.
    if (kind != vlt_any && Size() == 1) ReplaceWithSingleItem();
}

void KyrVltAny::BuildDefaultValue(KyrVltKind kind, bool isList, KyrVltKind extendedKind) noexcept
{
    if (kind == vlt_void) {
        Unset();
        return;
    }
    if (!VLTASSERT_T(kind >= 0 && kind < vlt_LASTKIND, "kind>=0 && kind<vlt_LASTKIND")) {
        Unset();
        return;
    }
    // An extended kind equal to the kind is stored as vlt_void, so that both ways of saying
    // "nothing special" give the same descriptor.
    const int extendedField = extendedKind != kind ? extendedKind : vlt_void;
    // A vlt_any value is always a list.
    if (isList || kind == vlt_any) {
        if (!VLTASSERT_T(IsListableKind(kind), "0")) {
            Unset();
            return;
        }
        Replace(Word(EmptyTuple()), MakeDescriptor(kind, true, extendedField));
        return;
    }
    switch (kind) {
    case vlt_identifier:
        // The default identifier is the handle of the null key, not a zero word.
        Replace(Word(KyrVltKeyString::Null()._Handle()), MakeDescriptor(kind, false, extendedField));
        return;
    case vlt_uuid:
        // A uuid is always held in a tuple: the default is the null uuid.
        Unset();
        SetUuid(KyrUuid());
        // Has to follow SetUuid, which starts from a descriptor without an extended kind.
        SetExtendedKind(extendedField);
        return;
    default:
        // A zero word is also the empty platform string and the null pointer.
        Replace(0, MakeDescriptor(kind, false, extendedField));
        return;
    }
}

void KyrVltAny::Resize(int n, KyrVltKind kind, KyrVltKind extendedKind) noexcept
{
    if (!VLTASSERT_T(n >= 0, "newSize>=0")) return;
    const int size = Size();
    if (kind == vlt_void) {
        // vlt_void asks to keep the present kind, which an unset value can supply only for size 0.
        // An extended kind may not be given on its own.
        kind = Kind();
        if (!VLTASSERT_T(kind != vlt_void || n == 0, "kind!=vlt_void || newSize==0")) return;
        if (!VLTASSERT_T(extendedKind == vlt_void, "extendedKind == vlt_void")) return;
        extendedKind = ExtendedKind();
    } else if (extendedKind == vlt_void) {
        // The own extended kind belongs to the own kind only.
        extendedKind = kind == Kind() ? ExtendedKind() : kind;
    }
    // Content is carried over only when old and new size are both non-zero, and then the kinds
    // must agree. From or to size 0 the value is rebuilt below and may change its kind.
    if (size != 0 && n != 0) {
        if (!VLTASSERT_T(kind == Kind() && extendedKind == ExtendedKind(),
                         "kind==m_kind && extendedKind==ExtendedKind()"))
            return;
        if (n == size) return;
        const KyrVltCollecManager& mgr = KyrVltAnyItemManager(kind);
        if (!IsList()) {
            if (!VLTASSERT_T(IsListableKind(kind), "0")) return;
            // A single value becomes the first item of the new list: 7 resized to 3 gives a list
            // that starts with 7. The tuple is built aside, and a failure leaves the value as it
            // was.
            KyrVltBaseTuple* t = KyrVltBaseTuple::_Create(0, n, mgr);
            t = t->_QuickAppend(_ItemImage(), 0, mgr);
            t = t->_Resize(n, mgr);
            if (t->Size() != n) {
                t->_DecrementCRef(mgr);
                return;
            }
            Replace(Word(t), MakeDescriptor(kind, true, ExtendedOf(m_desc)));
            return;
        }
        // A typed list never keeps one item; a vlt_any list may.
        if (n == 1 && kind != vlt_any) {
            ReplaceWithSingleItem();
            return;
        }
        m_word = Word(TupleW()->_Resize(n, mgr));
        return;
    }
    if (kind == vlt_any) {
        BuildDefaultValue(kind, true, extendedKind);
    } else {
        // Only the size 1 gives a single default value; 0 and larger sizes start as an empty list.
        BuildDefaultValue(kind, n != 1, extendedKind);
        if (n == 1) return;
    }
    // The value is not a list when BuildDefaultValue refused the kind, and then there is no tuple
    // to resize.
    if (n == 0 || !IsList()) return;
    m_word = Word(TupleW()->_Resize(n, KyrVltAnyItemManager(kind)));
}

void KyrVltAny::BuildTuple(KyrVltKind kind, const void* data, int size) noexcept
{
    // One item belongs in a single value, which BuildFromCArray makes before it gets here.
    if (!VLTASSERT_T(size != 1, "size!=1")) return;
    if (!VLTASSERT_T(IsListableKind(kind), "0")) return;
    const KyrVltCollecManager& mgr = KyrVltAnyItemManager(kind);
    const uint64_t desc = MakeDescriptor(kind, true, vlt_void);
    // A list of the same kind reuses its tuple. The descriptor is still reset, so a former
    // extended kind goes.
    if (IsList() && KindOf(m_desc) == kind && _Tuple() != nullptr) {
        KyrVltBaseTuple* t = TupleW();
        if (data != nullptr) {
            t = t->_Build(data, size, mgr);
        } else {
            t = t->_RemoveAll(true, mgr);
            if (size > 0) t = t->_Resize(size, mgr);
        }
        m_word = Word(t);
        m_desc = desc;
        return;
    }
    // Made before the old payload goes: the items may lie in it.
    KyrVltBaseTuple* t = size > 0 ? KyrVltBaseTuple::_Create(size, data, mgr) : EmptyTuple();
    Replace(Word(t), desc);
}

HRESULT KyrVltAny::BuildFromCArray(KyrVltKind kind, const void* data, int count) noexcept
{
    if (!VLTASSERT_T(count >= 0, "count>=0")) return E_INVALIDARG;
    if (count == 1) {
        if (!IsListableKind(kind)) return E_INVALIDARG;
        // One item without data means the default value of the kind, whereas BuildFromSingle
        // refuses a null item.
        if (data == nullptr) {
            BuildDefaultValue(kind, false, vlt_void);
            return S_OK;
        }
        // Cannot fail, as the kind was checked above. For vlt_any this takes over the item itself,
        // not a list around it.
        AssignFromImage(*this, kind, data);
        return S_OK;
    }
    // A new list of plain items is one block and one copy, made before the
    // old payload goes (the items may lie in it); a list of the same kind
    // keeps its block (BuildTuple).
    if (const unsigned int width = PlainItemWidth(kind);
        width != 0 && count > 1 && data != nullptr && !(IsList() && KindOf(m_desc) == kind)) {
        // Needs no IsListableKind test: each kind with a plain width is listable.
        Replace(Word(KyrVltBaseTuple::_CreatePlain(count, data, width)),
                MakeDescriptor(kind, true, vlt_void));
        return S_OK;
    }
    if (!IsListableKind(kind)) {
        VLTASSERT_T(false, "0");
        return E_INVALIDARG;
    }
    BuildTuple(kind, data, count);
    return S_OK;
}

HRESULT KyrVltAny::BuildFromSingle(KyrVltKind kind, const void* item) noexcept
{
    if (item == nullptr || !IsListableKind(kind)) return E_INVALIDARG;
    AssignFromImage(*this, kind, item);
    return S_OK;
}

HRESULT KyrVltAny::BuildFromTuple(KyrVltKind kind, const KyrVltBaseTuple* tuple) noexcept
{
    if (!IsListableKind(kind)) return E_INVALIDARG;
    if (tuple == nullptr) tuple = EmptyTuple();
    // A typed tuple of one item is unpacked into a single value; a vlt_any tuple of one stays a
    // list.
    if (tuple->Size() == 1 && kind != vlt_any) return BuildFromSingle(kind, tuple->_GetPtr(0));
    // Counted before the own payload goes: it may be the same tuple.
    tuple->IncrementCRef();
    Replace(Word(tuple), MakeDescriptor(kind, true, vlt_void));
    return S_OK;
}

HRESULT KyrVltAny::BuildFromArray(KyrVltKind kind, const KyrVltBaseArray& array) noexcept
{
    // Asks for a manager locator first, so an array of a kind without one is reported and not
    // wrapped.
    if (KyrVltGetLocator(kind) == &KyrVltNoManagerLocator) {
        VLTCHECK_T(false, "KyrVltGetLocator(iKind)");
        return E_INVALIDARG;
    }
    // The tuple is shared with the array, not copied; BuildFromTuple counts the new share.
    return BuildFromTuple(kind, array.GetTuple());
}

void KyrVltAny::Transtype(KyrVltKind kind, KyrVltKind extendedKind) noexcept
{
    // Only a single value of the same kind keeps its content and just changes its mark: vlt_int64
    // with extended kind vlt_time turns a number into a time. Lists, vlt_any and vlt_void go to
    // Init.
    if (kind != vlt_void && kind != vlt_any && CheckType(kind)) {
        SetExtendedKind(extendedKind != kind ? extendedKind : vlt_void);
        return;
    }
    Init(kind, extendedKind);
}
