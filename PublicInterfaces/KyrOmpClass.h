// Types and instances of scripts. A type is itself an instance (it has
// values, a super type and facets); a class adds declared attributes and the
// module that defines it. The environment owns one class per value kind (the
// basic types) and the built-in classes "Collection", "List", "Set" and
// "MetaData".
//
// This header gives the objects, their fields and their set-up; matching of
// types and values, attribute declaration and access, scoped names and dumps
// build on them.
#pragma once

#include "KyrOmpNode.h"
#include "KyrVltKeyString.h"
#include "KyrVltKeyValueBlock.h"

#include <cstdint>

class KyrOmpEnv;
struct KyrOmpOperators;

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
