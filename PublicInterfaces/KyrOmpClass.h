// Types and instances of scripts. A type is itself an instance (it has
// values, a super type and facets); a class adds declared attributes and the
// module that defines it. The environment owns one class per value kind (the
// basic types) and the built-in classes "Collection", "List", "Set" and
// "MetaData".
//
// A type accepts another type (Match) or a value (MatchValue) where it is
// declared; classes declare typed attributes (OpDefAttr), and instances and
// classes read and write them through the attribute record (OpGetAttr,
// OpSetAttr), with the result codes of KyrVltResult.h.
#pragma once

#include "KyrOmpNode.h"
#include "KyrVltKeyString.h"
#include "KyrVltKeyValueBlock.h"

#include <cstdint>

class KyrOmpEnv;
class KyrOmpMethodEntry;
class KyrOmpValue;
class KyrOmpRTEContext;
class KyrOmp_class;
class KyrOmp_container_type;
class KyrOmp_enum;
struct KyrOmpAttributeOperations;
struct KyrOmpOperators;

// The argument record of an attribute declaration.
class KyrOmpAddDef
{
public:
    // The class being defined.
    KyrOmpAny m_target;
    // The declared type of the attribute (a type value).
    KyrOmpAny m_type;
    // The attribute name (read with GetIdentifier).
    KyrOmpAny m_name;
    // A map of options ("list", "set" and any facet), or void.
    KyrOmpAny m_options;
    KyrOmpRTEContext* m_context = nullptr;
};

class KyrOmp_instance : public KyrOmpNode
{
public:
    // An instance of the class (a reference kept) with no values.
    explicit KyrOmp_instance(KyrOmp_type* cls) noexcept;

    // This node under vlt_instance; S_OK.
    HRESULT GetVariant(KyrVltAny& out) override;
    // Clears the values and the facets and drops the class.
    void GarbageCollect() override;
    // Its class (the basic type of vlt_void when it has none).
    KyrOmp_type* GetOmpType() override;
    // The facets block.
    KyrVltKeyValueBlock* AsFacetHolder() override;
    // With full true: "cast ", the object's address, " as ", the class's
    // dump; otherwise E_NOTIMPL and nothing written.
    HRESULT OpDump(KyrVltTextStream& stream, unsigned char full) override;

    // The declared type of an attribute, or null: an instance asks its class.
    virtual KyrOmp_type* KeyExist(const KyrVltKeyString& name);

    // Attribute access on instances and classes. Reading searches the
    // object's values, then those of its class and supers; a declared but
    // unset attribute gives VLT_E_VALUE_DOES_NOT_EXIST, an undeclared one
    // VLT_E_KEY_NOT_FOUND; mode 4 gives VLT_E_INVALID_OPERATION and mode 8
    // only asks whether the attribute is declared. Writing checks the value
    // against the declared type (VLT_E_VALUE_KIND) and the shape (a list
    // attribute is assigned a list or one item, appended to in mode 2).
    // E_POINTER when the object is no instance or class, or is a list.
    static HRESULT OpGetAttr(KyrOmpValue& value);
    static HRESULT OpSetAttr(KyrOmpValue& value);
    // The facet named by the record in the object's facets: a missing one
    // reads as VLT_E_KEY_NOT_FOUND; writing always succeeds.
    static HRESULT OpGetFacet(KyrOmpValue& value);
    static HRESULT OpSetFacet(KyrOmpValue& value);
    // InstanceLocateMethod of the value's script type.
    static const KyrOmpMethodEntry* LocateMethod(const KyrOmpAny& value, const KyrVltKeyString& name);
    // The attribute operations of the vlt_instance table.
    static const KyrOmpAttributeOperations& InstanceOperations() noexcept;

    // For an instance its class, for a type its super type; null for a root.
    KyrOmp_type* Class() const noexcept { return m_class.Get(); }
    // Attribute values set on this object, by key string identity.
    const KyrVltKeyValueBlock& Values() const noexcept { return m_values; }
    KyrVltKeyValueBlock& Values() noexcept { return m_values; }
    const KyrVltKeyValueBlock& Facets() const noexcept { return m_facets; }
    KyrVltKeyValueBlock& Facets() noexcept { return m_facets; }

protected:
    KyrOmp_instance() noexcept = default;
    ~KyrOmp_instance() override;

    KyrVltKeyValueBlock m_values;
    KyrVltSR<KyrOmp_type> m_class;
    KyrVltKeyValueBlock m_facets;
};

class KyrOmp_type : public KyrOmp_instance
{
public:
    // The kind of values of a type before it is set.
    static constexpr int kUnsetKind = vlt_void;

    // This node under vlt_instance; S_OK.
    HRESULT GetVariant(KyrVltAny& out) override;
    // The basic type of vlt_class.
    KyrOmp_type* GetOmpType() override;
    KyrOmp_type* AsMetaType() override;
    // As an instance: its super type is asked.
    KyrOmp_type* KeyExist(const KyrVltKeyString& name) override;

    // The name as scripts write it (back-quoted, with the scope).
    virtual void GetScopedName(KyrVltTextStream& stream) = 0;
    // Whether a value whose type is other may stand where this type is declared.
    virtual bool Match(KyrOmp_type& other) = 0;
    virtual bool MatchValue(const KyrOmpAny& value) = 0;
    // This type in its own class, or null.
    virtual KyrOmp_container_type* As_container_type();
    virtual KyrOmp_class* As_class();
    virtual KyrOmp_enum* As_enum();

    // The method of that name on this type, else on its super, and so on up.
    const KyrOmpMethodEntry* InstanceLocateMethod(const KyrVltKeyString& name) const noexcept;
    // Inserts entry into the methods under its name; S_OK.
    HRESULT AddOSMLMethod(KyrOmpMethodEntry& entry) noexcept;
    // The same on the value's meta type (E_POINTER when it is no type).
    static HRESULT AddOSMLMethod(const KyrOmpAny& value, KyrOmpMethodEntry& entry);

    // A container type of that collection (vlt_list or vlt_set) over element,
    // with a copy of element's facets; one reference; null when memory is short.
    static KyrOmp_container_type* NewContainerType(KyrOmp_type* element, int collection) noexcept;

    // Kind and operators from the environment.
    void InitRootType(KyrVltKind kind, KyrOmpEnv& env) noexcept;
    void Init(KyrVltKind kind, KyrOmpEnv& env) noexcept;
    // The kind becomes super's kind when kind is vlt_instance and a super is
    // given; operators from the environment; the super kept; its facets copied.
    void InitSubClass(KyrOmp_type* super, KyrOmpEnv& env, KyrVltKind kind) noexcept;

    // The super type as a vlt_class value, or void.
    KyrOmpAny Super() const noexcept;
    const KyrVltKeyString& get_name() const noexcept { return m_name; }
    KyrVltKind GetVltKind() const noexcept { return static_cast<KyrVltKind>(m_kind); }
    int GetCollectionType() const noexcept { return m_collection; }
    bool is_altered_type() const noexcept { return m_altered != 0; }
    const KyrOmpOperators* Operators() const noexcept { return m_operators; }
    // Methods defined on this type, by name (vlt_def values).
    const KyrVltKeyValueBlock& Methods() const noexcept { return m_methods; }
    KyrVltKeyValueBlock& Methods() noexcept { return m_methods; }

protected:
    explicit KyrOmp_type(const KyrVltKeyString& name) noexcept : m_name(name) {}
    ~KyrOmp_type() override;

    KyrVltKeyString m_name;
    int16_t m_kind = kUnsetKind;
    uint8_t m_collection = 0;
    uint8_t m_altered = 0;
    const KyrOmpOperators* m_operators = nullptr;
    KyrVltKeyValueBlock m_methods;
};

class KyrOmp_class : public KyrOmp_type
{
public:
    // A class of that name, kind vlt_instance, no keys, no scope; one
    // reference; null when memory is short.
    static KyrOmp_class* Create(const KyrVltKeyString& name) noexcept;

    // This node under vlt_class; S_OK.
    HRESULT GetVariant(KyrVltAny& out) override;
    // Clears the keys.
    void GarbageCollect() override;
    // With full true the scoped name; otherwise E_NOTIMPL, nothing written.
    HRESULT OpDump(KyrVltTextStream& stream, unsigned char full) override;
    // Its keys, then its super chain.
    KyrOmp_type* KeyExist(const KyrVltKeyString& name) override;
    // `name`, and "@" `scope` when the scope is not empty.
    void GetScopedName(KyrVltTextStream& stream) override;
    bool Match(KyrOmp_type& other) override;
    // Match of the value's type; an octet type also wants 0 to 255.
    bool MatchValue(const KyrOmpAny& value) override;
    KyrOmp_class* As_class() override;

    // Declares an attribute (def.m_target a class): a map of options gives a
    // list ("list" true) or set ("set" true) container, and any other option
    // an altered subtype named "class_%d" from a process-wide counter whose
    // facets hold the options. VLT_E_VALUE_KIND when the declared type or the
    // target is no type; "AttributeExist" raised for a name declared already.
    static HRESULT OpDefAttr(KyrOmpAddDef& def);
    // The environment's methods common to all classes, then InstanceLocateMethod
    // of the value's meta type.
    static const KyrOmpMethodEntry* LocateMethod(const KyrOmpAny& value, const KyrVltKeyString& name);
    // The attribute operations of the vlt_class table.
    static const KyrOmpAttributeOperations& ClassOperations() noexcept;

    // Records the module's name as the scope.
    void SetModule(const KyrVltKeyString& moduleName) noexcept { m_scope = moduleName; }
    const KyrVltKeyString& Scope() const noexcept { return m_scope; }
    // Declared attributes: names to type values (vlt_class).
    const KyrVltKeyValueBlock& Keys() const noexcept { return m_keys; }
    KyrVltKeyValueBlock& Keys() noexcept { return m_keys; }

protected:
    explicit KyrOmp_class(const KyrVltKeyString& name) noexcept;
    ~KyrOmp_class() override;

    KyrVltKeyValueBlock m_keys;
    KyrVltKeyString m_scope;
};

class KyrOmp_container_type : public KyrOmp_type
{
public:
    // This node under vlt_instance; S_OK.
    HRESULT GetVariant(KyrVltAny& out) override;
    // Drops the element type.
    void GarbageCollect() override;
    // The scoped name, whatever the flag; S_OK.
    HRESULT OpDump(KyrVltTextStream& stream, unsigned char full) override;
    // The element's scoped name, then "[]" for a list or "{}" for a set.
    void GetScopedName(KyrVltTextStream& stream) override;
    // Another container of the same collection whose element this element matches.
    bool Match(KyrOmp_type& other) override;
    // A script list whose every item the element matches (an empty one too);
    // kernel data only for a list container, item by item.
    bool MatchValue(const KyrOmpAny& value) override;
    KyrOmp_container_type* As_container_type() override;

    KyrOmp_type* Element() const noexcept { return m_element.Get(); }

protected:
    friend class KyrOmp_type;
    KyrOmp_container_type(KyrOmp_type* element, int collection) noexcept;
    ~KyrOmp_container_type() override;

private:
    KyrVltSR<KyrOmp_type> m_element;
};
