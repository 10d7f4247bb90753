// Script modules: sessions, global symbols, methods, documents, imports, the
// attribute protocol of module values, dumps and collection.
#include "KyrOmpModule.h"

#include "KyrOmpClass.h"
#include "KyrOmpEnv.h"
#include "KyrOmpInternal.h"
#include "KyrOmpList.h"
#include "KyrOmpMethodEntry.h"
#include "KyrOmpOperators.h"
#include "KyrOmpRTEContext.h"
#include "KyrOmpValue.h"
#include "KyrVltTextStream.h"

#include <cstring>

// Keeps the state of a script module: an ordered map of globals and a block of methods, each
// fronted by atomic slots indexed by the handle of a name. A lookup by name tries the slot, then
// the container, and refills the slot on a match. Slots hold bare pointers, so the method slots
// are emptied before the block changes, and Collect empties both sets before the entries die.
// OpenSession sets the module name that Collect later uses to tell its own classes from imported
// ones. The static operations near the end unwrap a module value with FromValue and reach the same
// lookups.
[[maybe_unused]] static const char VLT_SOURCE_NAME[] = "KyrOmp.m/src/KyrOmp_module";

namespace {

bool IsText(const KyrOmpAny& v) noexcept
{
    const KyrVltKind k = v.ExtendedKind();
    return k == vlt_identifier || k == vlt_string;
}

KyrOmpAny IdentifierValue(const KyrVltKeyString& name)
{
    KyrOmpAny id;
    id.SetIdentifier(name);
    return id;
}

} // namespace

// Strict ordering of the global map. Texts compare by their characters whether they are strings or
// identifiers, so both kinds of text can name the same global; the remaining kinds use the kernel
// comparison.
bool KyrOmpGlobalOrder::operator()(const KyrOmpAny& a, const KyrOmpAny& b) const noexcept
{
    // Plain identifiers (every name the machine looks up) hold their key
    // already: no coercion, and the same key is found without its text.
    static constexpr uint64_t kIdentifier = KyrVltAny::MakeDescriptor(vlt_identifier, false, vlt_void);
    if (a.Descriptor() == kIdentifier && b.Descriptor() == kIdentifier && KyrOmpDetail::FastPaths()) {
        const KyrVltKeyString x = a.KyrVltAny::GetIdentifier(), y = b.KyrVltAny::GetIdentifier();
        // Equal keys must answer false in both directions, or the map would no longer recognise
        // them as one key.
        if (x == y) return false;
        return std::strcmp(x.asChar(), y.asChar()) < 0;
    }
    const bool ta = IsText(a), tb = IsText(b);
    if (ta && tb) {
        const KyrVltKeyString x = a.GetIdentifier(), y = b.GetIdentifier();
        if (x == y) return false;
        const char* px = x.asChar();
        const char* py = y.asChar();
        return std::strcmp(px != nullptr ? px : "", py != nullptr ? py : "") < 0;
    }
    // In a mixed pair the text sorts first: text against number gives true, number against text
    // gives false, which keeps the order consistent whichever way round it is asked.
    if (ta != tb) return ta;
    return KyrVltAny::Compare(a, b) < 0;
}

// --- construction and session ---------------------------------------------------

KyrOmp_module::KyrOmp_module() noexcept = default;

KyrOmp_module* KyrOmp_module::Create() noexcept
{
    return new KyrOmp_module();
}

KyrOmp_module::~KyrOmp_module()
{
    Collect();
}

// The module name is the one given, else the last part of the file path, else "__main__". The name
// "__main__" also results when the path ends in a slash, because nothing follows it.
void KyrOmp_module::OpenSession(const KyrVltUTF8String& file, const KyrOmpFlags& flags,
                                const KyrVltUTF8String& name)
{
    KyrVltUTF8String moduleName = name;
    if (file.length() > 0) {
        m_file = file;
        if (moduleName.length() == 0) {
            const char* text = file.rawMeat();
            // Both separators are cut in turn, so "a/b\c.m" becomes "b\c.m" and then "c.m". The
            // extension stays in the name.
            const char* base = std::strrchr(text, '/');
            base = base != nullptr ? base + 1 : text;
            const char* back = std::strrchr(base, '\\');
            base = back != nullptr ? back + 1 : base;
            moduleName = KyrVltUTF8String(base);
        }
    } else {
        m_file = KyrVltUTF8String("<memory>");
    }
    m_flags = flags;
    // The test reads the flags just stored, and the second flag is added to them, so the others
    // passed in are kept.
    if ((static_cast<unsigned int>(m_flags) & KyrOmpModuleDeferredSession) != 0)
        m_flags |= KyrOmpModuleDeferredSessionAdds;
    m_name = moduleName.length() > 0 ? moduleName.asKey() : KyrVltKeyString("__main__");
}

const char* KyrOmp_module::file_name() const noexcept
{
    const char* text = m_file.rawMeat();
    return text != nullptr ? text : "";
}

// --- globals ----------------------------------------------------------------------

KyrOmpAny* KyrOmp_module::GetGlobalSymbol(const KyrOmpAny& key) noexcept
{
    static constexpr uint64_t kIdentifier = KyrVltAny::MakeDescriptor(vlt_identifier, false, vlt_void);
    // Plain identifiers take the overload with the slot cache. Other keys, strings among them,
    // search the map with the full ordering. Either way the result points into the map and ends
    // with the entry.
    if (key.Descriptor() == kIdentifier && KyrOmpDetail::FastPaths())
        return GetGlobalSymbol(key.KyrVltAny::GetIdentifier());
    auto found = m_globals.find(key);
    return found != m_globals.end() ? &found->second : nullptr;
}

KyrOmpAny* KyrOmp_module::GetGlobalSymbol(const KyrVltKeyString& name) noexcept
{
    if (!KyrOmpDetail::FastPaths()) {
        auto found = m_globals.find(IdentifierValue(name));
        return found != m_globals.end() ? &found->second : nullptr;
    }
    static constexpr uint64_t kIdentifier = KyrVltAny::MakeDescriptor(vlt_identifier, false, vlt_void);
    const char* handle = name._Handle();
    // The shift drops the three lowest bits of the handle, so 0x1000 and 0x1008 become 0x200 and
    // 0x201 before the remainder is taken. Different names can still share a slot, so a slot's
    // content is a hint that has to be checked.
    std::atomic<Globals::value_type*>& slot =
        m_byHandle[(reinterpret_cast<uintptr_t>(handle) >> 3) % kHandleSlots];
    // Accepts a slot only if its key is a plain identifier with this very handle, which rules out
    // an empty slot and another name that landed in the same place.
    const auto Keyed = [handle](const Globals::value_type* entry) {
        return entry != nullptr && entry->first.Descriptor() == kIdentifier &&
               entry->first.KyrVltAny::GetIdentifier()._Handle() == handle;
    };
    Globals::value_type* cached = slot.load(std::memory_order_acquire);
    if (Keyed(cached)) return &cached->second;
    auto found = m_globals.find(IdentifierValue(name));
    // A miss is not remembered, so a global defined later is found by the next lookup.
    if (found == m_globals.end()) return nullptr;
    // The map may match an entry stored under a string key. It is returned but not cached, since
    // the test above would reject it each time.
    if (Keyed(&*found)) slot.store(&*found, std::memory_order_release);
    return &found->second;
}

// Inserts only: an existing global keeps its value and the result is false. OpDefAttr relies on
// this to detect a second declaration.
bool KyrOmp_module::SetGlobalSymbol(const KyrOmpAny& key, const KyrOmpAny& value)
{
    return m_globals.emplace(key, value).second;
}

void KyrOmp_module::PutGlobalSymbol(const KyrVltKeyString& name, const KyrOmpAny& value)
{
    // A known global is assigned in place, so its entry, the slot naming it and pointers already
    // handed out stay valid.
    if (KyrOmpAny* known = GetGlobalSymbol(name)) {
        *known = value;
        return;
    }
    m_globals[IdentifierValue(name)] = value;
}

// Merges rather than replaces: names found in both modules take the value of the other, and names
// found only here remain. The method slots are emptied once, before the loop that may replace
// entries.
void KyrOmp_module::CopySymbolsFrom(const KyrOmp_module& other)
{
    // Copying from itself would add nothing, and it would write to the method block while walking
    // it.
    if (&other == this) return;
    for (const auto& [key, value] : other.m_globals)
        m_globals[key] = value;
    ForgetMethods();
    for (const KyrVltKeyValue& kv : other.m_methods)
        m_methods.SetValue(kv.m_key, kv.m_value);
}

// A name that is already global is never loaded again. If its value is not a module, FromValue
// makes the result null.
KyrOmp_module* KyrOmp_module::Import(const KyrOmpAny& name, KyrOmpRTEContext* context)
{
    (void)context;
    const KyrOmpAny key = IdentifierValue(name.GetIdentifier());
    if (const KyrOmpAny* known = GetGlobalSymbol(key)) return FromValue(*known);
    KyrOmp_module* loaded = KyrOmpEnv::env().LoadModule(key.GetIdentifier());
    // A failed load stores an empty value under the name, so the next import of it finds that
    // value and returns null without calling LoadModule.
    m_globals[key] = loaded != nullptr ? loaded->AsValue() : KyrOmpAny();
    return loaded;
}

// --- documents --------------------------------------------------------------------

void KyrOmp_module::CreateDocument(const KyrOmpAny& name, const KyrOmpAny& document)
{
    m_created.push_back(document);
    // A repeated name is rebound to the newest document, while m_created keeps both: creating A
    // twice lists two documents and leaves the global on the second.
    m_globals[name] = document;
}

void KyrOmp_module::UseDocument(const KyrOmpAny& name, const KyrOmpAny& document)
{
    // Unlike CreateDocument, the first binding wins: a name already known is neither rebound nor
    // listed as used.
    if (GetGlobalSymbol(name) != nullptr) return;
    m_used.push_back(document);
    m_globals.emplace(name, document);
}

namespace {
void AppendTexts(const std::vector<KyrOmpAny>& documents, KyrListValKyrUnicodeString& out)
{
    // The texts follow the order in which documents were recorded, duplicates included.
    for (const KyrOmpAny& d : documents)
        out.Append(KyrVltUTF8String(d.Coerce(vlt_string).GetString()).asString());
}
} // namespace

void KyrOmp_module::GetCreatedDocuments(KyrListValKyrUnicodeString& out) const
{
    AppendTexts(m_created, out);
}

void KyrOmp_module::GetUsedDocuments(KyrListValKyrUnicodeString& out) const
{
    AppendTexts(m_used, out);
}

// --- methods ----------------------------------------------------------------------

HRESULT KyrOmp_module::AddOSMLMethod(KyrOmpMethodEntry& entry)
{
    // Has to come before SetValue, because replacing an entry of the same name may release the one
    // that a slot still points to.
    ForgetMethods();
    m_methods.SetValue(entry.GetName(), KyrOmpAny(&entry, vlt_def));
    return S_OK;
}

void KyrOmp_module::ForgetMethods() noexcept
{
    for (auto& slot : m_methodCache)
        slot.store(nullptr, std::memory_order_release);
}

// Searches in three steps: the slot, this module's own block, then the methods shared by the
// module kind. A method added to the module therefore hides a shared one of the same name.
const KyrOmpMethodEntry* KyrOmp_module::LocateMethod(const KyrVltKeyString& name) const noexcept
{
    // The block holds a reference to each entry it has, so a cached entry
    // lives while the cache (emptied on every change of the block) names it.
    const char* handle = name._Handle();
    std::atomic<const KyrOmpMethodEntry*>& slot =
        m_methodCache[(reinterpret_cast<uintptr_t>(handle) >> 3) % kHandleSlots];
    const bool fast = KyrOmpDetail::FastPaths();
    if (fast) {
        const KyrOmpMethodEntry* cached = slot.load(std::memory_order_acquire);
        if (cached != nullptr && cached->GetName()._Handle() == handle) return cached;
    }
    KyrVltAny found;
    if (m_methods.Size() > 0 && SUCCEEDED(m_methods.GetValue(name, found)))
        if (const KyrOmpMethodEntry* entry = static_cast<const KyrOmpAny&>(found).AsDef()) {
            // Stored only when the entry's own name has the handle asked for, which is what the
            // check on the slot compares.
            if (fast && entry->GetName()._Handle() == handle) slot.store(entry, std::memory_order_release);
            return entry;
        }
    // This result is not cached, because the slots may name only entries that the module's own
    // block keeps alive.
    return KyrOmpEnv::env().basic_kind(vlt_module)->InstanceLocateMethod(name);
}

// --- the node ---------------------------------------------------------------------

KyrOmpAny KyrOmp_module::AsValue() noexcept
{
    return KyrOmpAny(this, vlt_module);
}

HRESULT KyrOmp_module::GetVariant(KyrVltAny& out)
{
    // The kind given here is the one FromValue tests before it casts a value back to a module.
    out.SetIUnknown(static_cast<IUnknown*>(this), vlt_module);
    return S_OK;
}

KyrOmp_type* KyrOmp_module::GetOmpType()
{
    return KyrOmpEnv::env().basic_kind(vlt_module);
}

HRESULT KyrOmp_module::OpDump(KyrVltTextStream& out, unsigned char shortForm)
{
    if (shortForm) {
        out << m_name;
        return S_OK;
    }
    out << "// experimental module dump\n//" << file_name() << "\n";
    for (const auto& [key, value] : m_globals) {
        // A global whose value equals its key is written once; otherwise the key and an equals
        // sign come before the value.
        if (KyrVltAny::Compare(key, value) != 0) out << static_cast<const KyrVltAny&>(key) << "=";
        out << static_cast<const KyrVltAny&>(value);
    }
    return S_OK;
}

void KyrOmp_module::GarbageCollect()
{
    // A module with definitions is handed to the environment instead of being emptied at once. The
    // destructor calls Collect directly and so does not take this detour.
    if ((get_flags() & KyrOmpModuleHasDefinitions) != 0) {
        KyrOmpEnv::env().DeferCollection(*this);
        return;
    }
    Collect();
}

// Empties the module in a fixed order: documents and globals, the classes it defined, its methods,
// and finally its unit. The members are already empty when outside code runs, so a call that comes
// back finds no half-released entry.
void KyrOmp_module::Collect() noexcept
{
    // Moved out first: a node collected below may reach back into this module.
    std::vector<KyrOmpAny> created(std::move(m_created)), used(std::move(m_used));
    Globals globals(std::move(m_globals));
    // A moved-from container is valid but its content is unspecified, so the members are cleared
    // explicitly.
    m_created.clear();
    m_used.clear();
    m_globals.clear();
    // The slots point at entries that now belong to the local map, so they are emptied before that
    // map is cleared.
    for (auto& slot : m_byHandle)
        slot.store(nullptr, std::memory_order_release);
    // The classes this module defined point at its methods; the module's
    // own are let go so that their cycles break.
    for (auto& entry : globals) {
        KyrOmp_type* type = entry.second.AsMetaType();
        KyrOmp_class* cls = type != nullptr ? type->As_class() : nullptr;
        // Scope must equal this module's name, so a class imported from another module loses only
        // its binding here and keeps its methods. An unnamed module matches no class.
        if (cls != nullptr && cls->Scope() == m_name && !m_name.IsNull()) {
            cls->Methods().RemoveAll();
            cls->GarbageCollect();
        }
    }
    globals.clear();
    ForgetMethods();
    // The block is moved out so that each entry is still referenced during its own GarbageCollect.
    // RemoveAll drops those references only after the loop.
    KyrVltKeyValueBlock methods(std::move(m_methods));
    m_methods = KyrVltKeyValueBlock();
    for (const KyrVltKeyValue& kv : methods)
        if (KyrOmpMethodEntry* entry = static_cast<const KyrOmpAny&>(kv.m_value).AsDef())
            entry->GarbageCollect();
    methods.RemoveAll();
    m_unit.GarbageCollect();
}

// --- attributes of module values ----------------------------------------------------

KyrOmp_module* KyrOmp_module::FromValue(const KyrOmpAny& value) noexcept
{
    // The kind is tested before the cast, so a value of another kind gives null and each caller
    // decides what that means.
    if (value.ExtendedKindField() != vlt_module) return nullptr;
    return KyrOmpDetail::FastCast<KyrOmp_module>(value.AsNode());
}

HRESULT KyrOmp_module::OpGetAttr(KyrOmpValue& value)
{
    KyrOmp_module* module = FromValue(value.m_object);
    if (module == nullptr) return E_POINTER;
    // An unknown attribute passes a null pointer on, leaving the outcome to AdjustSubscript.
    return value.AdjustSubscript(module->GetGlobalSymbol(value.m_attribute));
}

HRESULT KyrOmp_module::OpSetAttr(KyrOmpValue& value)
{
    KyrOmp_module* module = FromValue(value.m_object);
    if (module == nullptr) return E_POINTER;
    // With an index the target is an item of a list held by the global, as in m.x[i] = v. The
    // global must exist and be a list; nothing is created on the way.
    if (value.HasIndex()) {
        KyrOmpAny* global = module->GetGlobalSymbol(value.m_attribute);
        KyrOmpList* list = global != nullptr ? global->AsList() : nullptr;
        if (list == nullptr) return VLT_E_INVALID_OPERATION;
        return list->OpSetItem(value.m_index, value.m_value);
    }
    // Without an index an append is refused, so it cannot overwrite the global by falling through
    // to the assignment below.
    if (value.m_mode == KyrOmpValue::kModeAppend) return VLT_E_INVALID_OPERATION;
    module->PutGlobalSymbol(value.m_attribute, value.m_value);
    return S_OK;
}

// Declares a global. A name already present raises AttributeExist and keeps its value.
HRESULT KyrOmp_module::OpDefAttr(KyrOmpAddDef& def)
{
    KyrOmp_module* module = FromValue(def.m_target);
    if (module == nullptr) return E_POINTER;
    const KyrOmpAny key = IdentifierValue(def.m_name.GetIdentifier());
    // Declared without a value: the assignment that follows gives it one.
    if (!module->SetGlobalSymbol(key, KyrOmpAny()))
        return KyrOmpRaise(def.m_context, "AttributeExist", 'E', "key", key);
    return S_OK;
}

namespace {

const KyrOmpMethodEntry* LocateModuleMethod(const KyrOmpAny& value, const KyrVltKeyString& name)
{
    KyrOmp_module* module = KyrOmp_module::FromValue(value);
    if (module != nullptr) return module->LocateMethod(name);
    // A value that holds no module still finds the methods common to the module kind.
    return KyrOmpEnv::env().basic_kind(vlt_module)->InstanceLocateMethod(name);
}

HRESULT AddModuleMethod(const KyrOmpAny& value, KyrOmpMethodEntry& entry)
{
    KyrOmp_module* module = KyrOmp_module::FromValue(value);
    return module != nullptr ? module->AddOSMLMethod(entry) : E_POINTER;
}

// Converts in place. A module is true whatever it contains, its text forms come from its name, and
// a kind not listed fails with the value untouched.
HRESULT CoerceModule(KyrOmpAny& value, KyrVltKind kind)
{
    KyrOmp_module* module = KyrOmp_module::FromValue(value);
    if (module == nullptr) return E_FAIL;
    switch (kind) {
    case vlt_module:
        return S_OK;
    case vlt_boolean:
        value = KyrOmpAny::CreateBooleanValue(true);
        return S_OK;
    case vlt_string: {
        const char* name = module->module().asChar();
        // The new value is complete before the assignment, which may release the module that owns
        // the name.
        value = KyrOmpAny(KyrVltAny(name != nullptr ? name : ""));
        return S_OK;
    }
    case vlt_identifier:
        value = IdentifierValue(module->module());
        return S_OK;
    default:
        return E_FAIL;
    }
}

constexpr KyrOmpAttributeOperations kModuleOperations = {.m_setAttribute = &KyrOmp_module::OpSetAttr,
                                                         .m_getAttribute = &KyrOmp_module::OpGetAttr,
                                                         .m_locateMethod = &LocateModuleMethod,
                                                         .m_addMethod = &AddModuleMethod,
                                                         .m_defineAttribute = &KyrOmp_module::OpDefAttr};

} // namespace

// Connects module values to the functions above. Arithmetic, comparison and creation are not set
// here.
void KyrOmpDetail::InstallModuleOperators(KyrOmpEnv& env) noexcept
{
    KyrOmpOperators table;
    table.m_coerce = &CoerceModule;
    table.m_attributes = &kModuleOperations;
    env.RegisterOperators(vlt_module, table);
}
