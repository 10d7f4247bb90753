// The script value: a KyrVltAny read with script semantics. Plain data
// (numbers, texts, identifiers, booleans, void, kernel lists) lives in the
// value itself; everything with identity (lists, maps, types, instances,
// modules, methods, errors, byte blobs) is a KyrOmpNode held as a counted
// vlt_IUnknown whose extended kind names the object family:
//
//   vlt_binary     binary node          vlt_class      type object
//   vlt_exception  run-time error       vlt_instance   instance or script list
//   vlt_map        map / facet holder   vlt_module     module
//   vlt_def        method entry
//
// The value adds no data: it is exactly as wide as a KyrVltAny, so the two
// convert into each other for free and share one collection manager.
#pragma once

#include "KyrPlatformTypes.h"
#include "KyrVltAny.h"
#include "KyrVltKeyString.h"
#include "KyrVltKind.h"

#include <atomic>

class KyrOmpNode;
class KyrOmpList;
struct KyrOmpOperators;
class KyrOmp_type;
class KyrOmp_metadata;
class KyrOmpMethodEntry;
class KyrVltKeyValueBlock;

namespace KyrOmpDetail {
// The environment's table of each kind (the last one for every kind outside
// the table), null until the environment exists.
extern std::atomic<const KyrOmpOperators*> g_tables[vlt_LASTKIND + 1];
// True while the integer table orders two integers as numbers (no compare
// operator, the built-in coercion).
extern std::atomic<bool> g_plainIntOrder;
// True while the machine takes its fast paths (KyrOmpSetFastPaths).
extern std::atomic<bool> g_fastPaths;
inline bool FastPaths() noexcept
{
    return g_fastPaths.load(std::memory_order_relaxed);
}
} // namespace KyrOmpDetail

// Collection types of types and of CreatePVariant (which also takes 2: a list
// whose items are converted as lists).
enum KyrOmpCollectionType : int { vlt_single = 0, vlt_list = 1, vlt_set = 3 };

class KyrOmpAny : public KyrVltAny
{
public:
    KyrOmpAny() noexcept = default;
    KyrOmpAny(const KyrOmpAny&) noexcept = default;
    // Exchanges the words (the other is left with what this value held, void
    // for a new value).
    KyrOmpAny(KyrOmpAny&& other) noexcept : KyrVltAny() { Swap(*this, other); }
    KyrOmpAny& operator=(const KyrOmpAny&) noexcept = default;
    KyrOmpAny& operator=(KyrOmpAny&& other) noexcept
    {
        Swap(*this, other);
        return *this;
    }
    ~KyrOmpAny() = default;

    KyrOmpAny(int v) noexcept : KyrVltAny(v) {}
    KyrOmpAny(double v) noexcept : KyrVltAny(v) {}
    KyrOmpAny(const char* text) : KyrVltAny(text) {}
    KyrOmpAny(const KyrUnicodeString& s) noexcept : KyrVltAny(s) {}
    KyrOmpAny(const KyrVltAny& v) noexcept : KyrVltAny(v) {}
    KyrOmpAny(KyrVltAny&& v) noexcept : KyrVltAny() { Swap(*this, v); }
    // The node under the extended kind (a reference added): SetIUnknown.
    KyrOmpAny(const KyrOmpNode* node, KyrVltKind kind) noexcept;
    KyrOmpAny(const KyrOmpNode& node, KyrVltKind kind) noexcept : KyrOmpAny(&node, kind) {}

    KyrOmpAny& operator=(const KyrVltAny& v) noexcept
    {
        KyrVltAny::operator=(v);
        return *this;
    }
    KyrOmpAny& operator=(int v) noexcept
    {
        SetInteger(v);
        return *this;
    }
    KyrOmpAny& operator=(double v) noexcept
    {
        SetDouble(v);
        return *this;
    }

    static KyrOmpAny CreateBooleanValue(bool b) noexcept
    {
        KyrOmpAny v;
        v.SetBoolean(b ? 1 : 0);
        return v;
    }
    static KyrOmpAny CreateIdentifier(const KyrVltKeyString& key) noexcept
    {
        KyrOmpAny v;
        v.SetIdentifier(key);
        return v;
    }

    // --- reading a value as an object ---------------------------------------
    // The node when the value is a single vlt_IUnknown of one of the node
    // families above holding a script node; else null. No reference added.
    KyrOmpNode* AsNode() const noexcept;
    // AsNode()->AsList(), or null.
    KyrOmpList* AsList() const noexcept;
    // The node's meta type (the value is a type object), or null.
    KyrOmp_type* AsMetaType() const noexcept;
    // The method entry of a vlt_def value, or null.
    KyrOmpMethodEntry* AsDef() const noexcept;
    // The metadata object: a vlt_map node whose type is the environment's
    // "MetaData" class; else null.
    KyrOmp_metadata* AsMetaData() const noexcept;
    // A node's type; for plain data the basic type of ExtendedKind. Never null.
    KyrOmp_type* GetOmpType() const noexcept;
    // A node's meta type, else its type; plain data as GetOmpType.
    KyrOmp_type* BestMetaType() const noexcept;
    // The kind recorded in GetOmpType.
    KyrVltKind GetVltKind() const noexcept;
    // The operator table of the value: type objects use the table of
    // vlt_class, other nodes that of their type's kind, plain data that of
    // ExtendedKind. Never null.
    const KyrOmpOperators* GetOperators() const noexcept
    {
        // Plain data reads the table of its kind straight away.
        if (__builtin_expect(Kind() != vlt_IUnknown, 1)) {
            const unsigned int k = static_cast<unsigned int>(ExtendedKind());
            const KyrOmpOperators* t =
                KyrOmpDetail::g_tables[k < vlt_LASTKIND ? k : static_cast<unsigned int>(vlt_LASTKIND)].load(
                    std::memory_order_acquire);
            if (__builtin_expect(t != nullptr, 1)) return t;
        }
        return GetOperatorsSlow();
    }
    // A node's kernel form (GetVariant of the node); plain data is copied.
    HRESULT GetVariant(KyrVltAny& out) const noexcept;

    // True when a copy coerced to vlt_boolean by the value's own coerce
    // operator is a true boolean; without a coerce operator only a true
    // boolean is true.
    bool IsTrue() const noexcept;
    // A copy coerced to vlt_identifier, read as an identifier (the null key
    // when it gives none).
    KyrVltKeyString GetIdentifier() const;
    // A copy coerced to the kind by the value's coerce operator (the plain
    // copy when the value has none, or when the coercion fails).
    KyrOmpAny Coerce(KyrVltKind kind) const noexcept;
    // out = the copy, then the coerce operator's result; E_FAIL when the
    // value's kind has no coerce operator.
    HRESULT Coerce(KyrVltKind kind, KyrOmpAny& out) const noexcept;
    // The script order of two values: negative, 0 or positive.
    int NaturalOpCmp(const KyrOmpAny& other) const noexcept
    {
        // Two plain integers, while the integer table orders them as numbers.
        if (Descriptor() == kIntDescriptor && other.Descriptor() == kIntDescriptor &&
            __builtin_expect(KyrOmpDetail::g_plainIntOrder.load(std::memory_order_relaxed), 1)) {
            const int a = GetInteger(), b = other.GetInteger();
            return (a > b) - (a < b);
        }
        return NaturalOpCmpSlow(other);
    }

    // The method of that name: the method lookup of the value's attribute
    // operations when they have one, else along the value's type chain; null
    // when there is none.
    const KyrOmpMethodEntry* LocateMethod(const KyrVltKeyString& name) const noexcept;
    // Adds a method to the value's type through its attribute operations;
    // VLT_E_INVALID_OPERATION when they have no adder.
    HRESULT AddOSMLMethod(KyrOmpMethodEntry& entry) const noexcept;

    // Makes the value a new error description of that name and class ('E',
    // 'F', 'W', 'I') under vlt_exception and returns its parameter block
    // (null, the value void, when memory is short).
    KyrVltKeyValueBlock* NewException(const KyrVltKeyString& name, char severity) noexcept;

    // --- building object values ---------------------------------------------
    // A new empty script list (vlt_instance), returned without a reference
    // added; null (the value void) when memory is short.
    KyrOmpList* CreateList() noexcept;
    // A new binary node holding a copy of bytes (vlt_binary); S_OK, or
    // E_OUTOFMEMORY with the value void.
    HRESULT CreateBinary(const KyrVltAny& bytes) noexcept;
    // The bytes of the hexadecimal text (at most length characters, up to a
    // NUL; "-" and other non-digits are skipped): one byte gives a one-item
    // vlt_any list holding the octet, any other count an octet list, boxed
    // in a binary node.
    static KyrOmpAny CreateBinary(const char* hex, int length) noexcept;
    // A vlt_uuid from 16 bytes of hexadecimal text (dashes allowed); void
    // when the text holds fewer than 16 bytes.
    static KyrOmpAny CreateUuid(const char* hex, int length) noexcept;
    // Converts a kernel value into a script value (see the documentation of
    // the script values): S_OK, E_FAIL when an item of a list failed (it is
    // kept all the same), E_UNEXPECTED for a kind scripts have no form for.
    // A host object kind without a coerce operator leaves the value void.
    HRESULT CreatePVariant(const KyrVltAny& source, int collectionType) noexcept;

    // Stores node in out under node->GetVltKind() (or the kind given) and
    // releases the caller's reference, which out now owns. S_OK; a null node
    // is a broken invariant (E_POINTER, out unchanged).
    static HRESULT BoxingSteal(KyrOmpNode* node, KyrOmpAny& out) noexcept;
    static HRESULT BoxingSteal(KyrOmpNode* node, KyrVltKind kind, KyrOmpAny& out) noexcept;

    // The exact descriptor of a plain single vlt_int, vlt_double, vlt_boolean
    // (extended kind none): the operators' fast paths test for them.
    static constexpr uint64_t kIntDescriptor = MakeDescriptor(vlt_int, false, vlt_void);
    static constexpr uint64_t kDoubleDescriptor = MakeDescriptor(vlt_double, false, vlt_void);
    static constexpr uint64_t kBooleanDescriptor = MakeDescriptor(vlt_boolean, false, vlt_void);

private:
    const KyrOmpOperators* GetOperatorsSlow() const noexcept;
    int NaturalOpCmpSlow(const KyrOmpAny& other) const noexcept;
};
static_assert(sizeof(KyrOmpAny) == 16, "a script value is two words");

template <> const KyrVltCollecManager& KyrVltDefaultCollecManager<KyrOmpAny>::manager();
