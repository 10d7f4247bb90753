// The variant value: one value of a kind of the kinds table, a list of such
// values, or nothing (void), in two words.
//
// The payload word holds the value itself (a number, a byte, a platform
// string, a key string handle, a counted interface pointer, a raw pointer) or
// a shared tuple of items. The descriptor word holds, in its low 32 bits:
//
//   bits 0-14   base kind (signed)
//   bit 15      list: the payload is a tuple of items of the base kind
//   bits 16-30  extended kind (signed); vlt_void means none
//   bit 31      one-item tuple: a single value kept in a tuple (vlt_uuid)
//
// A list always holds a tuple (the shared empty tuple when it has no items).
// A list whose kind is not vlt_any never holds exactly one item: that item
// is kept as a single value instead. A vlt_any value is always a list. An
// empty list is not void. Indices of list operations start at 1.
//
// Copies share tuples and interface objects (counted atomically), so copies
// may live on different threads; one value is written by one thread at a
// time. A move exchanges the two words. The value holds no pointer into
// itself: containers move it with raw memory moves.
//
// C++ overloads to keep in mind: a bool argument picks the int constructor
// (vlt_int), an unsigned char one gives vlt_octet; use CreateBoolean for a
// boolean. C++ long (8 bytes here) gives vlt_int64.
#pragma once

#include "KyrPlatformTypes.h"
#include "KyrUnicodeString.h"
#include "KyrUuid.h"
#include "KyrVltBaseIter.h"
#include "KyrVltCollecManager.h"
#include "KyrVltKeyString.h"
#include "KyrVltKind.h"
#include "KyrVltPair.h"
#include "KyrVltResult.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>

struct IUnknown;
class KyrTime;
class KyrVltBaseArray;
class KyrVltBaseTuple;
class KyrVltUTF8String;
class KyrVltAnyItems;

// The item image of a single value, in the form the kind's collection manager
// stores items (4 bytes of a vlt_int, 1 of a byte kind, 8 of the word kinds,
// the 16 bytes of a vlt_uuid). A bitwise view: hand it to the manager, which
// copies it properly; never destroy it.
struct alignas(8) KyrVltAnyBuffer
{
    unsigned char m_data[16];

    void* Data() noexcept { return m_data; }
    const void* Data() const noexcept { return m_data; }
};
static_assert(sizeof(KyrVltAnyBuffer) == 16, "a value image is 16 bytes");

class KyrVltAny
{
public:
    // --- descriptor ------------------------------------------------------
    static constexpr uint64_t kKindMask = 0x7FFFu;
    static constexpr uint64_t kListBit = 0x8000u;
    static constexpr unsigned int kExtendedShift = 16;
    static constexpr uint64_t kExtendedMask = 0x7FFF0000u;
    static constexpr uint64_t kTupleBit = 0x80000000u;
    // Kind vlt_void, extended kind vlt_void.
    static constexpr uint64_t kVoidDescriptor = 0xB000Bu;
    // List of vlt_any, extended kind vlt_void.
    static constexpr uint64_t kAnyListDescriptor = 0xB8008u;

    static constexpr uint64_t MakeDescriptor(int kind, bool isList, int extendedKind,
                                             bool tupleFlag = false) noexcept
    {
        return (static_cast<uint64_t>(static_cast<uint32_t>(kind)) & kKindMask) | (isList ? kListBit : 0u) |
               ((static_cast<uint64_t>(static_cast<uint32_t>(extendedKind)) << kExtendedShift) &
                kExtendedMask) |
               (tupleFlag ? kTupleBit : 0u);
    }

    // --- construction, assignment, destruction ---------------------------
    KyrVltAny() noexcept : m_word(0), m_desc(kVoidDescriptor) {}
    KyrVltAny(int v) noexcept
        : m_word(static_cast<uint32_t>(v)), m_desc(MakeDescriptor(vlt_int, false, vlt_void))
    {
    }
    KyrVltAny(double v) noexcept : m_word(DoubleBits(v)), m_desc(MakeDescriptor(vlt_double, false, vlt_void))
    {
    }
    KyrVltAny(unsigned char v) noexcept : m_word(v), m_desc(MakeDescriptor(vlt_octet, false, vlt_void)) {}
    KyrVltAny(long long v) noexcept
        : m_word(static_cast<uint64_t>(v)), m_desc(MakeDescriptor(vlt_int64, false, vlt_void))
    {
    }
    KyrVltAny(long v) noexcept : KyrVltAny(static_cast<long long>(v)) {}
    KyrVltAny(const KyrUnicodeString& s) noexcept;
    // UTF-8 text (a null text gives the empty string).
    KyrVltAny(const char* text);
    KyrVltAny(const KyrVltUTF8String& text);
    // vlt_IUnknown with extended kind vlt_void; adds a reference.
    KyrVltAny(const IUnknown* p) noexcept;
    // SetIUnknown (p, kind).
    KyrVltAny(const IUnknown* p, KyrVltKind kind) noexcept;

    KyrVltAny(const KyrVltAny& other) noexcept : m_word(other.m_word), m_desc(other.m_desc)
    {
        if (OwnsPayload(m_desc)) TakeShare(other);
    }
    // Takes the other's words; the other is left void.
    KyrVltAny(KyrVltAny&& other) noexcept : m_word(other.m_word), m_desc(other.m_desc)
    {
        other.m_word = 0;
        other.m_desc = kVoidDescriptor;
    }
    ~KyrVltAny()
    {
        if (OwnsPayload(m_desc)) ReleasePayload(m_word, m_desc);
    }

    // Takes a share of the other's payload before letting the own go;
    // assigning a value to itself does nothing.
    KyrVltAny& operator=(const KyrVltAny& other) noexcept
    {
        if (this != &other) {
            KyrVltAny copy(other);
            Swap(*this, copy);
        }
        return *this;
    }
    // Exchanges the two words with the other.
    KyrVltAny& operator=(KyrVltAny&& other) noexcept
    {
        Swap(*this, other);
        return *this;
    }
    KyrVltAny& operator=(int v) noexcept
    {
        SetInteger(v);
        return *this;
    }
    KyrVltAny& operator=(double v) noexcept
    {
        SetDouble(v);
        return *this;
    }
    KyrVltAny& operator=(unsigned char v) noexcept
    {
        SetOctet(v);
        return *this;
    }
    KyrVltAny& operator=(long long v) noexcept
    {
        SetInt64(v);
        return *this;
    }
    KyrVltAny& operator=(long v) noexcept
    {
        SetInt64(static_cast<long long>(v));
        return *this;
    }
    KyrVltAny& operator=(const KyrUnicodeString& s) noexcept
    {
        SetString(s);
        return *this;
    }
    KyrVltAny& operator=(const char* text);
    KyrVltAny& operator=(const IUnknown* p) noexcept
    {
        SetIUnknown(p, vlt_void);
        return *this;
    }

    static void Swap(KyrVltAny& a, KyrVltAny& b) noexcept
    {
        const uint64_t w = a.m_word, d = a.m_desc;
        a.m_word = b.m_word;
        a.m_desc = b.m_desc;
        b.m_word = w;
        b.m_desc = d;
    }
    friend void swap(KyrVltAny& a, KyrVltAny& b) noexcept { Swap(a, b); }
    // Back to void.
    void Unset() noexcept
    {
        const uint64_t w = m_word, d = m_desc;
        m_word = 0;
        m_desc = kVoidDescriptor;
        if (OwnsPayload(d)) ReleasePayload(w, d);
    }

    static KyrVltAny CreateVoid() noexcept { return KyrVltAny(); }
    static KyrVltAny CreateInt(int v) noexcept { return KyrVltAny(v); }
    static KyrVltAny CreateDouble(double v) noexcept { return KyrVltAny(v); }
    static KyrVltAny CreateByte(unsigned char v) noexcept { return KyrVltAny(v); }
    static KyrVltAny CreateBoolean(unsigned char b) noexcept;
    static KyrVltAny CreateInt64(long long v) noexcept { return KyrVltAny(v); }
    static KyrVltAny CreateString(const KyrUnicodeString& s) noexcept { return KyrVltAny(s); }
    static KyrVltAny CreatePointer(const IUnknown* p, KyrVltKind kind) noexcept { return KyrVltAny(p, kind); }
    // The interned enum value of (name, value); void when memory is short.
    static KyrVltAny CreateEnum(const KyrVltKeyString& name, int value);
    static KyrVltAny CreateTime(const KyrTime& t) noexcept;
    static KyrVltAny CreateTime(long long secondsSince1970) noexcept;
    static KyrVltAny CreateUuid(const KyrUuid& u) noexcept;
    // An empty list of the kind.
    static KyrVltAny CreateList(KyrVltKind kind) noexcept;

    // --- kinds -----------------------------------------------------------
    KyrVltKind Kind() const noexcept { return static_cast<KyrVltKind>(KindOf(m_desc)); }
    // The extended kind, or the base kind when the extended kind is vlt_void.
    KyrVltKind ExtendedKind() const noexcept
    {
        const int e = ExtendedOf(m_desc);
        return static_cast<KyrVltKind>(e != vlt_void ? e : KindOf(m_desc));
    }
    // The extended kind field as stored (vlt_void for none).
    KyrVltKind ExtendedKindField() const noexcept { return static_cast<KyrVltKind>(ExtendedOf(m_desc)); }
    // Overwrites the extended kind field and keeps the rest.
    void SetExtendedKind(int kind) noexcept
    {
        m_desc = (m_desc & ~kExtendedMask) |
                 ((static_cast<uint64_t>(static_cast<uint32_t>(kind)) << kExtendedShift) & kExtendedMask);
    }
    // The base kind is kind and the value is not a list.
    bool CheckType(int kind) const noexcept { return !IsList() && KindOf(m_desc) == kind; }
    bool IsList() const noexcept { return (m_desc & kListBit) != 0; }
    bool IsVoid() const noexcept { return (m_desc & (kKindMask | kListBit)) == vlt_void; }
    bool HasTupleFlag() const noexcept { return (m_desc & kTupleBit) != 0; }
    uint64_t Descriptor() const noexcept { return m_desc; }

    // --- setters ---------------------------------------------------------
    // Each makes a single value of its kind: a single value of that kind
    // already is overwritten in place and keeps its extended kind; any other
    // value is let go first and the extended kind becomes vlt_void.
    void SetInteger(int v) noexcept { SetTrivial(vlt_int, static_cast<uint32_t>(v)); }
    void SetDouble(double v) noexcept { SetTrivial(vlt_double, DoubleBits(v)); }
    void SetOctet(unsigned char v) noexcept { SetTrivial(vlt_octet, v); }
    // Stores 1 for any non-zero argument.
    void SetBoolean(unsigned char b) noexcept { SetTrivial(vlt_boolean, b != 0 ? 1u : 0u); }
    void SetInt64(long long v) noexcept { SetTrivial(vlt_int64, static_cast<uint64_t>(v)); }
    void SetString(const KyrUnicodeString& s) noexcept;
    void SetIdentifier(const KyrVltKeyString& key) noexcept
    {
        SetTrivial(vlt_identifier, reinterpret_cast<uintptr_t>(key._Handle()));
    }
    // A raw pointer, never owned.
    void SetPointer(const void* p) noexcept { SetTrivial(vlt_pointer, reinterpret_cast<uintptr_t>(p)); }
    // A counted interface pointer: the new reference is added before the old
    // one is released; the extended kind becomes kind in every case.
    void SetIUnknown(const IUnknown* p, int kind) noexcept;
    // The interned enum value of (name, value) with extended kind vlt_enum;
    // S_OK, or E_OUTOFMEMORY (the value then void).
    HRESULT SetEnum(const KyrVltKeyString& name, int value);
    // vlt_int64 with extended kind vlt_time; S_OK.
    HRESULT SetTime(long long secondsSince1970) noexcept;
    // vlt_uuid in a one-item tuple; every null uuid shares one tuple. S_OK.
    HRESULT SetUuid(const KyrUuid& u) noexcept;

    // --- lenient getters (a neutral value when the kind does not match; a
    // list never matches) ---------------------------------------------------
    // vlt_int, or the byte of a vlt_octet or vlt_boolean; else 0.
    int GetInteger() const noexcept
    {
        if (IsList()) return 0;
        const int k = KindOf(m_desc);
        if (k == vlt_int) return static_cast<int32_t>(static_cast<uint32_t>(m_word));
        if (k == vlt_octet || k == vlt_boolean) return static_cast<unsigned char>(m_word);
        return 0;
    }
    // The byte of a vlt_octet or vlt_boolean, or the low byte of a vlt_int; else 0.
    unsigned char GetOctet() const noexcept
    {
        if (IsList()) return 0;
        const int k = KindOf(m_desc);
        return k == vlt_octet || k == vlt_boolean || k == vlt_int ? static_cast<unsigned char>(m_word) : 0;
    }
    // The byte of a vlt_boolean only.
    unsigned char GetBoolean() const noexcept
    {
        return CheckType(vlt_boolean) ? static_cast<unsigned char>(m_word) : 0;
    }
    // The byte of a vlt_octet only.
    operator unsigned char() const noexcept
    {
        return CheckType(vlt_octet) ? static_cast<unsigned char>(m_word) : 0;
    }
    operator int() const noexcept
    {
        return CheckType(vlt_int) ? static_cast<int32_t>(static_cast<uint32_t>(m_word)) : 0;
    }
    operator double() const noexcept { return CheckType(vlt_double) ? _Double() : 0.0; }
    operator long long() const noexcept { return CheckType(vlt_int64) ? static_cast<long long>(m_word) : 0; }
    const void* GetPointer() const noexcept
    {
        return CheckType(vlt_pointer) ? reinterpret_cast<const void*>(static_cast<uintptr_t>(m_word))
                                      : nullptr;
    }
    // The pointer of a single vlt_IUnknown, whatever its extended kind; no reference added.
    operator IUnknown*() const noexcept { return CheckType(vlt_IUnknown) ? Unknown() : nullptr; }
    // The string of a vlt_string, the text of a vlt_identifier, else the empty string.
    KyrUnicodeString GetString() const noexcept;
    operator KyrUnicodeString() const noexcept { return GetString(); }
    // The key of a vlt_identifier, the key of a vlt_string's text, else the null key.
    KyrVltKeyString GetIdentifier() const;
    // The pointer of a single vlt_IUnknown whose extended kind field is
    // exactly kind (vlt_void for a plain pointer); else null. No reference added.
    IUnknown* GetIUnknown(int kind) const noexcept
    {
        return CheckType(vlt_IUnknown) && ExtendedOf(m_desc) == kind ? Unknown() : nullptr;
    }
    // Item i of a vlt_IUnknown list (or the pointer of a single value for
    // i = 1), no reference added; VLT_E_VALUE_KIND when the kind is not
    // vlt_IUnknown, VLT_E_OUT_OF_BOUND when there is no such item.
    HRESULT GetIUnknown(int i, IUnknown*& out) const noexcept;

    // --- strict getters (S_OK and the value, or VLT_E_VALUE_KIND and the
    // output untouched) ----------------------------------------------------
    HRESULT TryGetInt(int& out) const noexcept
    {
        if (!CheckType(vlt_int)) return VLT_E_VALUE_KIND;
        out = static_cast<int32_t>(static_cast<uint32_t>(m_word));
        return S_OK;
    }
    HRESULT TryGetDouble(double& out) const noexcept
    {
        if (!CheckType(vlt_double)) return VLT_E_VALUE_KIND;
        out = _Double();
        return S_OK;
    }
    HRESULT TryGetInt64(long long& out) const noexcept
    {
        if (!CheckType(vlt_int64)) return VLT_E_VALUE_KIND;
        out = static_cast<long long>(m_word);
        return S_OK;
    }
    HRESULT TryGetByte(unsigned char& out) const noexcept
    {
        if (!CheckType(vlt_octet)) return VLT_E_VALUE_KIND;
        out = static_cast<unsigned char>(m_word);
        return S_OK;
    }
    HRESULT TryGetBoolean(unsigned char& out) const noexcept
    {
        if (!CheckType(vlt_boolean)) return VLT_E_VALUE_KIND;
        out = static_cast<unsigned char>(m_word);
        return S_OK;
    }
    HRESULT TryGetString(KyrUnicodeString& out) const noexcept;
    // A single non-null vlt_IUnknown with extended kind vlt_enum holding an
    // enum value object.
    HRESULT GetEnum(KyrVltKeyString& name, int& value) const noexcept;
    HRESULT TryGetEnum(KyrVltKeyString& name, int& value) const noexcept { return GetEnum(name, value); }
    // A single vlt_int64 with extended kind vlt_time.
    HRESULT GetTime(long long& secondsSince1970) const noexcept;
    HRESULT TryGetTime(long long& secondsSince1970) const noexcept { return GetTime(secondsSince1970); }
    HRESULT GetTime(KyrTime& t) const noexcept;
    HRESULT TryGetTime(KyrTime& t) const noexcept { return GetTime(t); }
    // A single vlt_uuid.
    HRESULT GetUuid(KyrUuid& out) const noexcept;
    HRESULT TryGetUuid(KyrUuid& out) const noexcept { return GetUuid(out); }

    // For the library's own code: a single value of the kind is required
    // (a broken invariant otherwise, answered with a neutral value).
    const KyrUnicodeString& _String() const noexcept;
    KyrVltKeyString _KeyString() const noexcept;
    double _Double() const noexcept
    {
        if (__builtin_expect(!CheckType(vlt_double), 0)) return DoubleFailed();
        double d;
        std::memcpy(&d, &m_word, sizeof d);
        return d;
    }
    long long _Int64() const noexcept;
    void _SetDouble(double v) noexcept;
    void _SetInt64(long long v) noexcept;

    // The item image of a single value (void gives zero bytes); a list is a
    // broken invariant and leaves the buffer zero.
    void GetData(KyrVltAnyBuffer& buffer) const noexcept;
    // The address of a single value's item image (the payload word, or the
    // item of its one-item tuple); null for void and for lists.
    const void* _ItemImage() const noexcept;
    // The tuple of a list or of a single value in a tuple, else null.
    const KyrVltBaseTuple* _Tuple() const noexcept
    {
        return (m_desc & (kListBit | kTupleBit)) != 0 ? reinterpret_cast<const KyrVltBaseTuple*>(m_word)
                                                      : nullptr;
    }

    // --- lists -----------------------------------------------------------
    // 0 for void, 1 for a single value, the item count of a list.
    int Size() const noexcept;
    // Copies item i (1 to Size) into out: S_OK, or VLT_E_OUT_OF_BOUND with
    // out untouched. Items of a typed list come with the list's extended kind.
    HRESULT Get(int i, KyrVltAny& out) const noexcept;
    // Item i, void when there is none.
    KyrVltAny Get(int i) const noexcept
    {
        KyrVltAny out;
        Get(i, out);
        return out;
    }
    KyrVltAny operator()(int i) const noexcept { return Get(i); }
    // Item i; an index outside 1 to Size is a broken precondition (void then).
    KyrVltAny operator[](int i) const noexcept;
    // Replaces item i (1 to Size); a typed list that cannot take v becomes a
    // vlt_any list first.
    void Set(int i, const KyrVltAny& v) noexcept;
    // Inserts v so that it becomes item i; Size() + 1 appends.
    void InsertIndex(int i, const KyrVltAny& v) noexcept;
    void Append(const KyrVltAny& v) noexcept { InsertIndex(Size() + 1, v); }
    // Removes item i. A single value becomes an empty list of its kind; a
    // typed list left with one item becomes that item.
    void RemoveIndex(int i) noexcept;
    // Makes the value a list of n items of the kind (vlt_void: its own kind
    // and extended kind); new items are the manager's default items.
    void Resize(int n, KyrVltKind kind = vlt_void, KyrVltKind extendedKind = vlt_void) noexcept;
    // A default single value of the kind (0, the empty string, the null key,
    // the null uuid), or an empty list; extendedKind is written when it
    // differs from kind.
    void BuildDefaultValue(KyrVltKind kind, bool isList = false, KyrVltKind extendedKind = vlt_void) noexcept;
    // From count items of the kind's item type (default items when data is
    // null): one item gives a single value (E_INVALIDARG for a kind without
    // a setter), any other count a list, reusing the own tuple when the value
    // is a list of that kind already.
    HRESULT BuildFromCArray(KyrVltKind kind, const void* data, int count) noexcept;
    // Shares the array's tuple as a list of the kind (one item gives a single
    // value unless the kind is vlt_any); E_INVALIDARG for a kind without a
    // collection manager.
    HRESULT BuildFromArray(KyrVltKind kind, const KyrVltBaseArray& array) noexcept;
    // Shares the tuple as a list of the kind (null counts as empty; one item
    // gives a single value unless the kind is vlt_any); E_INVALIDARG for a
    // kind that cannot be listed.
    HRESULT BuildFromTuple(KyrVltKind kind, const KyrVltBaseTuple* tuple) noexcept;
    // A single value of the kind from one item image; E_INVALIDARG for a kind
    // without a setter (the value then unchanged).
    HRESULT BuildFromSingle(KyrVltKind kind, const void* item) noexcept;
    // Makes the value a vlt_any list of n items (n at least the size): the
    // current items first, as Get gives them, then void items.
    void ConvertToListAny(int n) noexcept;
    // The items for range-for and the standard algorithms, each as Get gives
    // it: for (const KyrVltAny& item : value.ListItems()).
    KyrVltAnyItems ListItems() const noexcept;
    // A single value of the kind with a zero payload (the default value of
    // BuildDefaultValue), with the extended kind.
    void Init(KyrVltKind kind, KyrVltKind extendedKind = vlt_void) noexcept
    {
        BuildDefaultValue(kind, false, extendedKind);
    }
    // Changes the kind of a single value: the payload stays when the kind is
    // the same (only the extended kind is written), else as Init.
    void Transtype(KyrVltKind kind, KyrVltKind extendedKind = vlt_void) noexcept;

    // True when lists of the kind can be made.
    static bool IsListableKind(int kind) noexcept;

    // --- maps (a facet holder owning a key-value block) --------------------
    // A new empty map (vlt_IUnknown, extended kind vlt_map): S_OK, or
    // E_OUTOFMEMORY with the value void.
    HRESULT MakeEmptyMap() noexcept;
    static KyrVltAny CreateMap() noexcept;
    // Stores v under key; a map shared with other values is split first, so
    // they keep what they had. The block's result, or VLT_E_VALUE_KIND when
    // the value is not a map; E_OUTOFMEMORY when the split finds no memory.
    HRESULT MapSetValue(const KyrVltKeyString& key, const KyrVltAny& v) noexcept;
    // Readers take any single object with a key-value block, whatever its
    // extended kind. The block's result, or VLT_E_VALUE_KIND without a block.
    HRESULT MapGetValue(const KyrVltKeyString& key, KyrVltAny& out) const noexcept;
    // The entry, or void.
    KyrVltAny MapGetValue(const KyrVltKeyString& key) const noexcept;
    KyrVltAny operator()(const KyrVltKeyString& key) const noexcept { return MapGetValue(key); }
    // Entries of the block, 0 without one.
    int MapSize() const noexcept;
    // The entries as (key, value) pairs in the block's order; the empty
    // iterator without a block. The iterator holds the entries it yields.
    KyrVltIter<const KyrVltPair<KyrVltKeyString, KyrVltAny>> MapItems() const noexcept;

    // --- conversion and comparison (see KyrVltAnyConvert.h) ---------------
    // Converts the value to the kind along the numeric chain double, int64,
    // int, octet, boolean, lists item by item: S_FALSE when it is of the kind
    // already (a list of that kind too), S_OK when converted,
    // VLT_E_VALUE_KIND when no conversion exists, E_FAIL when a step would
    // lose information or the nesting is too deep. Unchanged on failure.
    // Flag KyrVltCoerceKeepAnyList keeps a one-item vlt_any list a list.
    HRESULT Coerce(KyrVltKind kind, unsigned int flags = 0) noexcept;
    // Negative, 0 or positive: different kinds by descending kind number, a
    // list against a single value by size first, maps by their blocks, the
    // rest by the items through the kind's manager. The extended kind takes
    // no part.
    static int Compare(const KyrVltAny& a, const KyrVltAny& b) noexcept;
    bool operator==(const KyrVltAny& other) const noexcept { return Compare(*this, other) == 0; }
    bool operator!=(const KyrVltAny& other) const noexcept { return Compare(*this, other) != 0; }
    // Fills the array with the items coerced to the kind (a list of the kind
    // shares its tuple): E_INVALIDARG for vlt_void or a kind that cannot be
    // listed, the coercion's failure, E_FAIL when nested lists remain.
    HRESULT CopyToArray(KyrVltKind kind, KyrVltBaseArray& array) const noexcept;
    // Writes the Size() items, coerced to the kind, into a buffer with room
    // for Size() items of the kind (null only for an empty value); failures
    // as CopyToArray, and nothing is written then.
    HRESULT CopyToCArray(KyrVltKind kind, void* buffer) const noexcept;

protected:
    static constexpr int KindOf(uint64_t d) noexcept
    {
        return static_cast<int32_t>(static_cast<uint32_t>(d) << 17) >> 17;
    }
    static constexpr int ExtendedOf(uint64_t d) noexcept
    {
        return static_cast<int32_t>(static_cast<uint32_t>(d) << 1) >> 17;
    }
    // The payload is a tuple, a string or an interface pointer.
    static constexpr bool OwnsPayload(uint64_t d) noexcept
    {
        if ((d & (kListBit | kTupleBit)) != 0) return true;
        const uint64_t k = d & kKindMask;
        return k == vlt_string || k == vlt_IUnknown;
    }
    static uint64_t DoubleBits(double v) noexcept
    {
        uint64_t w;
        std::memcpy(&w, &v, sizeof w);
        return w;
    }
    IUnknown* Unknown() const noexcept { return reinterpret_cast<IUnknown*>(static_cast<uintptr_t>(m_word)); }
    KyrVltBaseTuple* TupleW() const noexcept { return reinterpret_cast<KyrVltBaseTuple*>(m_word); }
    const KyrUnicodeString* StringPtr() const noexcept
    {
        return std::launder(reinterpret_cast<const KyrUnicodeString*>(&m_word));
    }

    // Releases the payload by the ownership rules; the descriptor stays as it
    // was and the caller writes a new one.
    void Reset() noexcept
    {
        if (OwnsPayload(m_desc)) ReleasePayload(m_word, m_desc);
        m_word = 0;
    }
    // Releases a payload taken out of a value.
    static void ReleasePayload(uint64_t word, uint64_t desc) noexcept;
    // The release of a tuple or an interface, which may release values again.
    static void ReleaseShared(uint64_t word, uint64_t desc) noexcept;
    // Takes the share of the payload just copied from source (a count, a
    // reference or a string copy).
    void TakeShare(const KyrVltAny& source) noexcept;
    // Writes a plain payload of the kind, in place or after letting go.
    void SetTrivial(int kind, uint64_t word) noexcept
    {
        if (KindOf(m_desc) == kind && !IsList() && !HasTupleFlag()) {
            m_word = word;
            return;
        }
        const uint64_t w = m_word, d = m_desc;
        m_word = word;
        m_desc = MakeDescriptor(kind, false, vlt_void);
        if (OwnsPayload(d)) ReleasePayload(w, d);
    }
    // Puts a payload and a descriptor in place and lets the old ones go afterwards.
    void Replace(uint64_t word, uint64_t desc) noexcept
    {
        const uint64_t w = m_word, d = m_desc;
        m_word = word;
        m_desc = desc;
        if (OwnsPayload(d)) ReleasePayload(w, d);
    }
    static double DoubleFailed() noexcept;

private:
    // Lists of the list operations.
    void BuildTuple(KyrVltKind kind, const void* data, int size) noexcept;
    bool Aliases(const KyrVltAny& v) const noexcept;
    void MakeTwoItemList(int i, const KyrVltAny& v) noexcept;
    void InsertIntoList(int i, const KyrVltAny& v) noexcept;
    void SetInList(int i, const KyrVltAny& v) noexcept;
    void ReplaceWithSingleItem() noexcept;

    uint64_t m_word;
    uint64_t m_desc;
};
static_assert(sizeof(KyrVltAny) == 16, "a variant value is two words");

// The items of a value (a list's items, a single value as its one item, none
// for void), each as Get gives it. The range holds a copy of the value, which
// shares the list: the loop never unshares it and does not see later changes
// of the original.
class KyrVltAnyItems
{
public:
    // A position 1 to Size + 1 (the end) in the range's value.
    class Position
    {
    public:
        using iterator_category = std::input_iterator_tag;
        using iterator_concept = std::forward_iterator_tag;
        using value_type = KyrVltAny;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = KyrVltAny;

        Position() noexcept = default;
        Position(const KyrVltAny* value, int i) noexcept : m_value(value), m_i(i) {}

        KyrVltAny operator*() const noexcept { return m_value->Get(m_i); }
        Position& operator++() noexcept
        {
            ++m_i;
            return *this;
        }
        Position operator++(int) noexcept
        {
            Position old(*this);
            ++m_i;
            return old;
        }
        friend bool operator==(const Position& a, const Position& b) noexcept { return a.m_i == b.m_i; }

    private:
        const KyrVltAny* m_value = nullptr;
        int m_i = 1;
    };

    explicit KyrVltAnyItems(const KyrVltAny& value) noexcept : m_value(value) {}

    Position begin() const noexcept { return Position(&m_value, 1); }
    Position end() const noexcept { return Position(&m_value, m_value.Size() + 1); }
    int Size() const noexcept { return m_value.Size(); }

private:
    KyrVltAny m_value;
};

inline KyrVltAnyItems KyrVltAny::ListItems() const noexcept
{
    return KyrVltAnyItems(*this);
}

// Coercion flag: a one-item vlt_any list stays a list (its item coerced);
// without it the list gives way to its coerced item.
constexpr unsigned int KyrVltCoerceKeepAnyList = 1u;

// The variant order and hash used by the KyrVltAny collection manager. The
// order is KyrVltAny::Compare. The hash combines the items' hashes and mixes
// in the extended kind: values that compare equal and have the same extended
// kind hash equal (maps hash by identity, so two equal maps held by
// different objects need not).
int KyrVltAnyCompare(const KyrVltAny& a, const KyrVltAny& b);
unsigned int KyrVltAnyHash(const KyrVltAny& a);

// Items are whole values: copy, void default, direction-aware assignment and
// destruction; hash and order by KyrVltAnyHash and KyrVltAnyCompare.
template <> const KyrVltCollecManager& KyrVltDefaultCollecManager<KyrVltAny>::manager();

// The manager of the items of a kind's lists (KyrVltGetManager, without the
// lookup for the kinds that can be listed).
const KyrVltCollecManager& KyrVltAnyItemManager(int kind) noexcept;
// The item width of a kind whose lists hold plain items (its manager above
// copies them plainly), else 0: such lists are built and let go without
// calling the manager.
unsigned int KyrVltAnyPlainItemWidth(int kind) noexcept;
