// Types and instances: the objects, their fields and their set-up.
#include "KyrOmpClass.h"

#include "KyrOmpEnv.h"
#include "KyrOmpFacetHolder.h"
#include "KyrOmpInternal.h"
#include "KyrOmpList.h"
#include "KyrOmpMethodEntry.h"
#include "KyrOmpOperators.h"
#include "KyrOmpRTEErrorDescription.h"
#include "KyrOmpValue.h"
#include "KyrVltAssert.h"
#include "KyrVltTextStream.h"

#include <atomic>
#include <cstdio>

// Implements script objects and the types that describe them. OpDefAttr files a type under an
// attribute name in a class; OpSetAttr later finds that type with KeyExist, lets its MatchValue
// judge the value and stores it in the object. OpGetAttr and the method lookups climb the chain of
// Class() links. A type is itself an instance whose link leads to its super, so InitSubClass has
// to run before anything inherited can be found. Facets lie beside the values and are handed on
// when a subclass or container type is set up.
static const char VLT_SOURCE_NAME[] = "KyrOmp.m/src/KyrOmpClass";

// --- instances ---------------------------------------------------------------

KyrOmp_instance::KyrOmp_instance(KyrOmp_type* cls) noexcept : m_class(cls) {}

KyrOmp_instance::~KyrOmp_instance() = default;

HRESULT KyrOmp_instance::GetVariant(KyrVltAny& out)
{
    out.SetIUnknown(static_cast<IUnknown*>(this), vlt_instance);
    return S_OK;
}

// Afterwards the object has no type of its own: GetOmpType falls back to the KyrOmpNode answer,
// and KeyExist finds nothing.
void KyrOmp_instance::GarbageCollect()
{
    m_values.RemoveAll();
    m_facets.RemoveAll();
    m_class = nullptr;
}

KyrOmp_type* KyrOmp_instance::GetOmpType()
{
    KyrOmp_type* cls = m_class.Get();
    return cls != nullptr ? cls : KyrOmpNode::GetOmpType();
}

KyrVltKeyValueBlock* KyrOmp_instance::AsFacetHolder()
{
    return &m_facets;
}

// --- types -------------------------------------------------------------------

KyrOmp_type::~KyrOmp_type() = default;

HRESULT KyrOmp_type::GetVariant(KyrVltAny& out)
{
    out.SetIUnknown(static_cast<IUnknown*>(this), vlt_instance);
    return S_OK;
}

// m_class of a type is its super, so the inherited GetOmpType would answer with the super; the
// type of a type is the basic class kind instead.
KyrOmp_type* KyrOmp_type::GetOmpType()
{
    return basic_kind(vlt_class);
}

KyrOmp_type* KyrOmp_type::AsMetaType()
{
    return this;
}

void KyrOmp_type::InitRootType(KyrVltKind kind, KyrOmpEnv& env) noexcept
{
    Init(kind, env);
}

void KyrOmp_type::Init(KyrVltKind kind, KyrOmpEnv& env) noexcept
{
    m_kind = static_cast<int16_t>(kind);
    m_operators = env.GetOperators(kind);
}

// A plain vlt_instance takes the super's kind, so a subclass of a vlt_int type gets kind vlt_int
// and the operators for it. This has to happen before Init, which picks the operators by kind. The
// super's facets replace those of this type, so facets of its own must be added afterwards.
void KyrOmp_type::InitSubClass(KyrOmp_type* super, KyrOmpEnv& env, KyrVltKind kind) noexcept
{
    if (kind == vlt_instance && super != nullptr) kind = super->GetVltKind();
    Init(kind, env);
    m_class = super;
    if (super != nullptr) m_facets = super->m_facets;
}

KyrOmpAny KyrOmp_type::Super() const noexcept
{
    KyrOmp_type* super = m_class.Get();
    return super != nullptr ? KyrOmpAny(super, vlt_class) : KyrOmpAny();
}

// --- classes -----------------------------------------------------------------

KyrOmp_class::KyrOmp_class(const KyrVltKeyString& name) noexcept : KyrOmp_type(name)
{
    m_kind = vlt_instance;
}

KyrOmp_class::~KyrOmp_class() = default;

// Objects come from the shared-object pool, whose shortage gives null
// without running the constructor.
KyrOmp_class* KyrOmp_class::Create(const KyrVltKeyString& name) noexcept
{
    return new KyrOmp_class(name);
}

HRESULT KyrOmp_class::GetVariant(KyrVltAny& out)
{
    out.SetIUnknown(static_cast<IUnknown*>(this), vlt_class);
    return S_OK;
}

void KyrOmp_class::GarbageCollect()
{
    m_keys.RemoveAll();
}

// --- readers of the class chain ------------------------------------------------

KyrOmp_type* KyrOmp_instance::KeyExist(const KyrVltKeyString& name)
{
    KyrOmp_type* cls = m_class.Get();
    return cls != nullptr ? cls->KeyExist(name) : nullptr;
}

// Starts at the super, since a type that is no class keeps no declarations of its own.
KyrOmp_type* KyrOmp_type::KeyExist(const KyrVltKeyString& name)
{
    return KyrOmp_instance::KeyExist(name);
}

KyrOmp_type* KyrOmp_class::KeyExist(const KyrVltKeyString& name)
{
    // Iterative: a chain of supers is walked without recursion.
    for (KyrOmp_type* t = this; t != nullptr; t = t->Class()) {
        // Links that are no class are passed over. The nearest declaration wins, so a subclass
        // that redeclares a name hides the one of its super.
        if (KyrOmp_class* cls = t->As_class()) {
            KyrVltAny declared;
            if (SUCCEEDED(cls->m_keys.GetValue(name, declared))) return KyrOmpAny(declared).AsMetaType();
        }
    }
    return nullptr;
}

KyrOmp_container_type* KyrOmp_type::As_container_type()
{
    return nullptr;
}

KyrOmp_class* KyrOmp_type::As_class()
{
    return nullptr;
}

KyrOmp_enum* KyrOmp_type::As_enum()
{
    return nullptr;
}

KyrOmp_class* KyrOmp_class::As_class()
{
    return this;
}

// --- names and dumps -----------------------------------------------------------

HRESULT KyrOmp_instance::OpDump(KyrVltTextStream& stream, unsigned char full)
{
    if (!full) return E_NOTIMPL;
    stream << "cast " << static_cast<const void*>(this) << " as ";
    KyrOmp_type* cls = GetOmpType();
    if (cls != nullptr) cls->OpDump(stream, 1);
    return S_OK;
}

HRESULT KyrOmp_class::OpDump(KyrVltTextStream& stream, unsigned char full)
{
    if (!full) return E_NOTIMPL;
    GetScopedName(stream);
    return S_OK;
}

void KyrOmp_class::GetScopedName(KyrVltTextStream& stream)
{
    stream.quote('`', m_name);
    if (!m_scope.IsNull()) {
        stream << "@";
        stream.quote('`', m_scope);
    }
}

// --- matching --------------------------------------------------------------------

namespace {

// Says which other kinds a kind takes besides itself, equality being settled in Match beforehand.
// The relation is not symmetric: vlt_double takes vlt_int, but vlt_int takes only vlt_octet.
bool Accepts(int accepting, int other)
{
    switch (accepting) {
    case vlt_int:
        return other == vlt_octet;
    case vlt_double:
        return other == vlt_int || other == vlt_octet;
    case vlt_octet:
    case vlt_boolean:
        return other == vlt_int;
    case vlt_specobject:
    case vlt_component:
        return other == vlt_void || other == vlt_specobject || other == vlt_component;
    case vlt_external:
    case vlt_linkable:
        switch (other) {
        case vlt_binary:
        case vlt_instance:
        case vlt_linkable:
        case vlt_container:
        case vlt_document:
        case vlt_void:
        case vlt_specobject:
        case vlt_component:
            return true;
        default:
            return false;
        }
    case vlt_any:
        return true;
    case vlt_techno:
        return other == vlt_string || other == vlt_specobject || other == vlt_void;
    default:
        return false;
    }
}

} // namespace

// Equal basic kinds match at once, whatever the classes. For vlt_class and vlt_instance the
// accepting type must lie on the chain of the other one: with Derived below Base, Base accepts
// Derived and Derived refuses Base. A void also fits there, as no object. Remaining kinds go
// through Accepts. A container type is no class and is refused.
bool KyrOmp_class::Match(KyrOmp_type& other)
{
    KyrOmp_class* o = other.As_class();
    if (o == nullptr) return false;
    const int ok = o->GetVltKind();
    KyrOmp_type* accepting = this;
    int ak = GetVltKind();
    if (ok == ak && ak != vlt_class && ak != vlt_instance) return true;
    if (is_altered_type()) {
        // An altered type made by OpDefAttr stands for its base with extra facets. Objects of the
        // base do not have it on their chain, so the comparison must use the nearest unaltered
        // super.
        while (accepting != nullptr && accepting->is_altered_type())
            accepting = accepting->Class();
        if (!VLTASSERT_T(accepting != nullptr, "NULL != accepted_class")) return false;
        ak = accepting->GetVltKind();
        if (ok == ak && ak != vlt_class && ak != vlt_instance) return true;
    }
    if (ak == vlt_class || ak == vlt_instance) {
        if (ok == vlt_void) return true;
        for (KyrOmp_type* t = o; t != nullptr; t = t->Class())
            if (t == accepting) return true;
        return false;
    }
    return Accepts(ak, ok);
}

bool KyrOmp_class::MatchValue(const KyrOmpAny& value)
{
    KyrOmp_type* type = value.GetOmpType();
    if (type == nullptr || !Match(*type)) return false;
    // Match lets a vlt_int through to an octet by kind alone, so the number itself is checked: 255
    // fits, 256 and -1 do not.
    if (GetVltKind() != vlt_octet) return true;
    const int v = value.GetInteger();
    return v >= 0 && v <= 255;
}

// --- container types -----------------------------------------------------------

KyrOmp_container_type* KyrOmp_type::NewContainerType(KyrOmp_type* element, int collection) noexcept
{
    return new KyrOmp_container_type(element, collection);
}

KyrOmp_container_type::KyrOmp_container_type(KyrOmp_type* element, int collection) noexcept
    : KyrOmp_type(KyrVltKeyString()), m_element(element)
{
    m_collection = static_cast<uint8_t>(collection);
    if (element != nullptr) m_facets = element->Facets();
}

KyrOmp_container_type::~KyrOmp_container_type() = default;

HRESULT KyrOmp_container_type::GetVariant(KyrVltAny& out)
{
    out.SetIUnknown(static_cast<IUnknown*>(this), vlt_instance);
    return S_OK;
}

void KyrOmp_container_type::GarbageCollect()
{
    m_element = nullptr;
}

HRESULT KyrOmp_container_type::OpDump(KyrVltTextStream& stream, unsigned char)
{
    GetScopedName(stream);
    return S_OK;
}

void KyrOmp_container_type::GetScopedName(KyrVltTextStream& stream)
{
    if (KyrOmp_type* element = m_element.Get()) element->GetScopedName(stream);
    if (m_collection == vlt_list)
        stream << "[]";
    else if (m_collection == vlt_set)
        stream << "{}";
    else
        VLTASSERT_T(m_collection == vlt_single, "m_collection == vlt_single");
}

// Both must be the same sort of collection, and the elements are matched in the same direction, so
// a list of Base accepts a list of Derived but no set of Derived.
bool KyrOmp_container_type::Match(KyrOmp_type& other)
{
    KyrOmp_container_type* o = other.As_container_type();
    if (o == nullptr || o->m_collection != m_collection) return false;
    KyrOmp_type* mine = m_element.Get();
    KyrOmp_type* theirs = o->m_element.Get();
    return mine != nullptr && theirs != nullptr && mine->Match(*theirs);
}

// Each element has to match and the first misfit ends the check; an empty list fits any element
// type. Script lists are read from position 1 without a look at m_collection, while other data
// passes for list attributes only.
bool KyrOmp_container_type::MatchValue(const KyrOmpAny& value)
{
    KyrOmp_type* element = m_element.Get();
    if (!VLTASSERT_T(element != nullptr, "pType")) return false;
    if (auto* list = KyrOmpDetail::FastCast<KyrOmpArrayList>(value.AsNode())) {
        const KyrVltBaseArray& items = list->Items();
        for (int i = 1; i <= items.Size(); ++i)
            if (!element->MatchValue(*static_cast<const KyrOmpAny*>(items.GetR(i)))) return false;
        return true;
    }
    // Kernel data: lists only.
    if (m_collection != vlt_list) return false;
    const int n = value.Size();
    // A lone value is not taken as a list of one: with n == 1 it must be a real list of kind
    // vlt_any.
    if (n == 1 && !(value.IsList() && value.Kind() == vlt_any)) return false;
    for (int i = 1; i <= n; ++i)
        if (!element->MatchValue(KyrOmpAny(value.Get(i)))) return false;
    return true;
}

KyrOmp_container_type* KyrOmp_container_type::As_container_type()
{
    return this;
}

// --- attribute access ------------------------------------------------------------

namespace {

// The object of an access when it is an instance or a class that is no list.
KyrOmp_instance* AccessedObject(const KyrOmpValue& value)
{
    if (value.m_object.AsList() != nullptr) return nullptr;
    return KyrOmpDetail::FastCast<KyrOmp_instance>(value.m_object.AsNode());
}

} // namespace

HRESULT KyrOmp_instance::OpGetAttr(KyrOmpValue& value)
{
    KyrOmp_instance* object = AccessedObject(value);
    if (object == nullptr) return E_POINTER;
    if (value.m_mode == KyrOmpValue::kModeReference) return VLT_E_INVALID_OPERATION;
    if (value.m_mode == KyrOmpValue::kModeDeclared)
        return object->KeyExist(value.m_attribute) != nullptr ? S_OK : VLT_E_KEY_NOT_FOUND;
    // The walk goes from the object to its class and the supers, so a value stored on a class
    // serves as the default of objects that have none of their own.
    for (KyrOmp_instance* o = object; o != nullptr; o = o->Class()) {
        KyrVltAny found;
        if (SUCCEEDED(o->m_values.GetValue(value.m_attribute, found))) {
            const KyrOmpAny read(found);
            return value.AdjustSubscript(&read);
        }
    }
    // Tells a declared attribute without a value from a name that was never declared.
    return object->KeyExist(value.m_attribute) != nullptr ? VLT_E_VALUE_DOES_NOT_EXIST : VLT_E_KEY_NOT_FOUND;
}

// An undeclared name is refused, and a new value passes MatchValue before it is stored. Writes go
// to the object's own m_values, so assigning on an instance leaves a value held by its class
// alone.
HRESULT KyrOmp_instance::OpSetAttr(KyrOmpValue& value)
{
    KyrOmp_instance* object = AccessedObject(value);
    if (object == nullptr) return E_POINTER;
    KyrOmp_type* declared = object->KeyExist(value.m_attribute);
    if (declared == nullptr) return VLT_E_KEY_NOT_FOUND;
    const KyrOmpAny keep(value.m_value);
    if (declared->GetCollectionType() == vlt_single) {
        if (!declared->MatchValue(keep)) return VLT_E_VALUE_KIND;
        if (value.m_mode == KyrOmpValue::kModeAppend || value.HasIndex()) return VLT_E_NOT_A_LIST;
        return object->m_values.SetValue(value.m_attribute, keep);
    }
    KyrOmp_container_type* container = declared->As_container_type();
    if (!VLTASSERT_T(container != nullptr, "container_type")) return VLT_E_VALUE_KIND;
    KyrOmp_type* element = container->Element();
    // A whole list can only replace the whole attribute: appending it or putting it at an index is
    // refused.
    if (keep.AsList() != nullptr) {
        if (!container->MatchValue(keep)) return VLT_E_VALUE_KIND;
        if (value.m_mode != KyrOmpValue::kModeSet) return VLT_E_INVALID_OPERATION;
        if (value.HasIndex()) return VLT_E_OUT_OF_BOUND;
        // The list is shared, not copied.
        return object->m_values.SetValue(value.m_attribute, keep);
    }
    // Only the object's own value counts here, not one inherited from the class. An append then
    // starts a new list instead of growing the class's list, and an indexed assignment fails with
    // VLT_E_NOT_A_LIST.
    KyrOmpAny stored;
    const bool hasStored = SUCCEEDED(object->m_values.GetValue(value.m_attribute, stored));
    if (value.m_mode == KyrOmpValue::kModeSet) {
        KyrOmpList* list = hasStored ? stored.AsList() : nullptr;
        if (list == nullptr) return VLT_E_NOT_A_LIST;
        if (element == nullptr || !element->MatchValue(keep)) return VLT_E_VALUE_KIND;
        // The stored list is changed in place, so other holders of the same list see the new
        // element.
        return list->OpSetItem(value.m_index, keep);
    }
    if (value.m_mode == KyrOmpValue::kModeAppend) {
        if (container->GetCollectionType() != vlt_list) return VLT_E_NOT_A_LIST;
        if (value.HasIndex()) return VLT_E_OUT_OF_BOUND;
        if (element == nullptr || !element->MatchValue(keep)) return VLT_E_VALUE_KIND;
        if (!hasStored) {
            KyrOmpAny list;
            KyrOmpList* l = list.CreateList();
            if (l == nullptr) return E_OUTOFMEMORY;
            l->OpAppend(keep, 0);
            return object->m_values.SetValue(value.m_attribute, list);
        }
        KyrOmpList* list = stored.AsList();
        if (!VLTASSERT_T(list != nullptr, "list")) return VLT_E_NOT_A_LIST;
        return list->OpAppend(keep, 0);
    }
    return VLT_E_INVALID_OPERATION;
}

// Facets are read from the object alone, with no walk along the chain; a subclass has its super's
// because InitSubClass took them over.
HRESULT KyrOmp_instance::OpGetFacet(KyrOmpValue& value)
{
    KyrOmp_instance* object = KyrOmpDetail::FastCast<KyrOmp_instance>(value.m_object.AsNode());
    if (object == nullptr) return E_POINTER;
    KyrVltAny facet;
    if (FAILED(object->m_facets.GetValue(value.m_facet, facet))) return VLT_E_KEY_NOT_FOUND;
    value.m_value = facet;
    return S_OK;
}

// Unlike attributes, facets need no declaration and get no type check.
HRESULT KyrOmp_instance::OpSetFacet(KyrOmpValue& value)
{
    KyrOmp_instance* object = KyrOmpDetail::FastCast<KyrOmp_instance>(value.m_object.AsNode());
    if (object == nullptr) return E_POINTER;
    const KyrVltAny keep(value.m_value);
    object->m_facets.SetValue(value.m_facet, keep);
    return S_OK;
}

const KyrOmpAttributeOperations& KyrOmp_instance::InstanceOperations() noexcept
{
    static constexpr KyrOmpAttributeOperations operations = {.m_getFacetValue = &OpGetFacet,
                                                             .m_setFacetValue = &OpSetFacet,
                                                             .m_setAttribute = &OpSetAttr,
                                                             .m_getAttribute = &OpGetAttr,
                                                             .m_locateMethod =
                                                                 &KyrOmp_instance::LocateMethod};
    return operations;
}

// A class can also receive methods and attribute declarations, which the instance table does not
// offer. Method lookup differs too: see LocateMethod of each.
const KyrOmpAttributeOperations& KyrOmp_class::ClassOperations() noexcept
{
    static constexpr KyrOmpAttributeOperations operations = {.m_getFacetValue = &OpGetFacet,
                                                             .m_setFacetValue = &OpSetFacet,
                                                             .m_setAttribute = &OpSetAttr,
                                                             .m_getAttribute = &OpGetAttr,
                                                             .m_locateMethod = &KyrOmp_class::LocateMethod,
                                                             .m_addMethod = &KyrOmp_type::AddOSMLMethod,
                                                             .m_defineAttribute = &OpDefAttr};
    return operations;
}

// --- attribute declaration -------------------------------------------------------

namespace {

// Names altered types: one counter for the process.
std::atomic<int> g_alteredTypes{0};

bool IsCollectionOption(const KyrVltKeyString& key)
{
    static const KyrVltKeyString list("list"), set("set");
    return key == list || key == set;
}

} // namespace

// Turns a type and its options into the type stored for the attribute. No options, or just list or
// set, keep the declared type; anything more creates an altered subclass carrying the options as
// facets, and a container, if asked for, is built last around it. Part with list alone becomes a
// list of Part; with list and a unit option it becomes a list of, say, class_0, itself a subclass
// of Part.
HRESULT KyrOmp_class::OpDefAttr(KyrOmpAddDef& def)
{
    // A name that is no type (an undefined identifier) is refused, not trusted.
    KyrVltSR<KyrOmp_type> declared(def.m_type.AsMetaType());
    if (declared.Get() == nullptr) return VLT_E_VALUE_KIND;
    KyrOmp_class* target = KyrOmpDetail::FastCast<KyrOmp_class>(def.m_target.AsMetaType());
    if (target == nullptr) return VLT_E_VALUE_KIND;

    int collection = vlt_single;
    const KyrVltKeyValueBlock* options = KyrOmp::AsValueBlockForRead(def.m_options);
    if (def.m_options.ExtendedKindField() == vlt_map && options != nullptr) {
        static const KyrVltKeyString list("list"), set("set");
        // When both options are true, list wins.
        if (KyrOmpAny((*options)[list]).IsTrue())
            collection = vlt_list;
        else if (KyrOmpAny((*options)[set]).IsTrue())
            collection = vlt_set;
        const int n = options->Size();
        bool onlyCollection = n == 0;
        if (n == 1) {
            for (const KyrVltKeyValue& e : *options)
                onlyCollection = IsCollectionOption(e.Key());
        }
        if (!onlyCollection) {
            // Only a class can be altered, so extra options on a container type are refused.
            KyrOmp_class* base = declared->As_class();
            if (base == nullptr) return VLT_E_VALUE_KIND;
            // Large enough for every counter value: six characters, up to eleven for a 32-bit int
            // and the final zero make 18.
            char name[32];
            std::snprintf(name, sizeof name, "class_%d",
                          g_alteredTypes.fetch_add(1, std::memory_order_relaxed));
            KyrOmp_class* altered = KyrOmp_class::Create(KyrVltKeyString(name));
            if (altered == nullptr) return E_OUTOFMEMORY;
            // InitSubClass sets the facets from the base, so it has to run before Merge or the
            // options would be lost.
            altered->InitSubClass(base, KyrOmpEnv::env(), base->GetVltKind());
            // The class's facets, with the options over them.
            altered->m_facets.Merge(*options);
            altered->m_altered = 1;
            // Create hands over one reference; vlt_steal takes it without adding another, so the
            // holder releases the type if a later step fails.
            declared = KyrVltSR<KyrOmp_type>(altered, vlt_steal);
        }
    }
    if (collection != vlt_single) {
        KyrOmp_container_type* container = NewContainerType(declared.Get(), collection);
        if (container == nullptr) return E_OUTOFMEMORY;
        declared = KyrVltSR<KyrOmp_type>(container, vlt_steal);
    }
    const KyrVltKeyString name = def.m_name.GetIdentifier();
    // Only the class's own declarations count as duplicates; a name declared by a super may be
    // declared again and then hides it.
    if (target->m_keys.KeyExists(name)) {
        KyrOmpAny key;
        key.SetIdentifier(name);
        return KyrOmpRaise(def.m_context, "AttributeExist", 'E', "key", key);
    }
    const KyrVltKind kind = declared->As_class() != nullptr ? vlt_class : vlt_instance;
    return target->m_keys.SetValue(name, KyrOmpAny(declared.Get(), kind));
}

// --- methods -------------------------------------------------------------------------

namespace {

// The result is a raw pointer without a reference, so the entry must stay in the table while it is
// used.
const KyrOmpMethodEntry* MethodIn(const KyrVltKeyValueBlock& methods, const KyrVltKeyString& name)
{
    KyrOmpAny entry;
    if (FAILED(methods.GetValue(name, entry))) return nullptr;
    return entry.AsDef();
}

} // namespace

// Goes from this type up through its supers and stops at the first hit, so a method of a subclass
// overrides one of the same name higher up.
const KyrOmpMethodEntry* KyrOmp_type::InstanceLocateMethod(const KyrVltKeyString& name) const noexcept
{
    for (const KyrOmp_type* t = this; t != nullptr; t = t->Class())
        if (const KyrOmpMethodEntry* entry = MethodIn(t->m_methods, name)) return entry;
    return nullptr;
}

HRESULT KyrOmp_type::AddOSMLMethod(KyrOmpMethodEntry& entry) noexcept
{
    return m_methods.SetValue(entry.GetName(), KyrOmpAny(&entry, vlt_def));
}

HRESULT KyrOmp_type::AddOSMLMethod(const KyrOmpAny& value, KyrOmpMethodEntry& entry)
{
    KyrOmp_type* type = value.AsMetaType();
    return type != nullptr ? type->AddOSMLMethod(entry) : E_POINTER;
}

const KyrOmpMethodEntry* KyrOmp_instance::LocateMethod(const KyrOmpAny& value, const KyrVltKeyString& name)
{
    KyrOmp_type* type = value.GetOmpType();
    return type != nullptr ? type->InstanceLocateMethod(name) : nullptr;
}

// Methods from the environment's ClassMethods come first, so a class cannot hide them with its
// own. After them the search starts at the class that the value is, where the instance version
// starts at the type the value has.
const KyrOmpMethodEntry* KyrOmp_class::LocateMethod(const KyrOmpAny& value, const KyrVltKeyString& name)
{
    if (const KyrOmpMethodEntry* entry = MethodIn(KyrOmpEnv::env().ClassMethods(), name)) return entry;
    KyrOmp_type* type = value.AsMetaType();
    return type != nullptr ? type->InstanceLocateMethod(name) : nullptr;
}
