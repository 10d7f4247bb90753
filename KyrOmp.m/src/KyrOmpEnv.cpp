// The script environment's core: the one environment of the process, its
// basic types, operator tables, special names and built-in classes.
#include "KyrOmpEnv.h"
#include "KyrOmpCompiler.h"
#include "KyrOmpMethod.h"
#include "KyrOmpModule.h"
#include "KyrOmpRTEContext.h"
#include "KyrVltEnv.h"
#include "KyrVltFS.h"
#include "KyrVltFilePath.h"

#include "KyrOmpClass.h"
#include "KyrOmpInternal.h"
#include "KyrVltAssert.h"
#include "KyrVltAssocKind.h"
#include "KyrVltEvent.h"
#include "KyrVltLogerr.h"

#include <mutex>
#include <new>

// Creates and runs the single script environment of the process. The first request builds it,
// starts it and only then publishes it to other threads; basic types are made later, when first
// asked for. Modules are found along the catalog path, compiled, evaluated and then registered in
// a map that holds a reference to each. Ending a session first collects the modules and then
// releases the types and built-in classes, while the environment object itself stays.
static const char VLT_SOURCE_NAME[] = "KyrOmp.m/src/KyrOmpEnv";

std::atomic<KyrOmpEnv*> KyrOmpEnv::s_env{nullptr};

// Threads that arrive during the first call wait in call_once until the environment is started. A
// nested call from the same thread would wait for itself, hence the ban on env() below.
KyrOmpEnv& KyrOmpEnv::Slow() noexcept
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Lives until the process ends (values anywhere may point at its
        // types), in storage of its own, so that making it cannot fail.
        alignas(KyrOmpEnv) static unsigned char storage[sizeof(KyrOmpEnv)];
        KyrOmpEnv* e = new (storage) KyrOmpEnv();
        // Started before it is published, so that no thread sees it half
        // made; nothing start does may call env().
        e->start();
        s_env.store(e, std::memory_order_release);
        // Publishes the address of each kind's slot. RegisterOperators overwrites slots in place,
        // so these pointers stay right after later registrations.
        for (int k = 0; k < kKindCount; ++k)
            KyrOmpDetail::g_tables[k].store(&e->m_operators[k], std::memory_order_release);
    });
    return *s_env.load(std::memory_order_acquire);
}

KyrOmpEnv::KyrOmpEnv() noexcept
    : m_events(&KyrVltEventController::get().AddSource(KyrVltKeyString("omp"))), m_initName("__init__"),
      m_coerceName("__coerce__"), m_getAttrName("__getattr__"), m_setAttrName("__setattr__"),
      m_urnsName("urns")
{
    static const char* const kEvents[] = {"parser", "parse_error", "vmthrow",      "vmstart",
                                          "vmstop", "vmstep",      "vmstop_error", "dumper"};
    // Event ids start at 1 while the array starts at 0: "parser" is 1 and "dumper" is 8.
    for (uint64_t id = 1; id <= 8; ++id)
        m_events->AddEvent(KyrVltKeyString(kEvents[id - 1]), id);
    init_operators();
}

// Makes the type of a kind on first use, without a lock. The result is owned by m_types and comes
// without a reference for the caller; it is null if the class could not be created.
KyrOmp_class* KyrOmpEnv::basic_kind(KyrVltKind kind) noexcept
{
    // The unsigned comparison also catches negative kinds: -1 becomes a huge number and, like any
    // kind out of range, ends in the vlt_LASTKIND slot.
    const int k =
        static_cast<unsigned int>(kind) < static_cast<unsigned int>(vlt_LASTKIND) ? kind : vlt_LASTKIND;
    KyrOmp_class* type = m_types[k].load(std::memory_order_acquire);
    if (__builtin_expect(type != nullptr, 1)) return type;
    const KyrVltAssocKind& row = KyrVltAssocKind::Get(k);
    KyrOmp_class* made = KyrOmp_class::Create(KyrVltKeyString(row.Label()));
    if (made == nullptr) return nullptr;
    // Finished before the exchange below, so other threads only ever get an initialized type.
    made->InitRootType(static_cast<KyrVltKind>(k), *this);
    VLTASSERT_T(made->GetVltKind() == row.kind_kind, "kind->GetVltKind() == cur.kind_kind");
    // A thread that loses the race drops its own.
    if (!m_types[k].compare_exchange_strong(type, made, std::memory_order_acq_rel)) {
        made->Release();
        return type;
    }
    return made;
}

// Goes through basic_kind, so asking for the methods creates the type if it does not exist yet.
KyrVltKeyValueBlock& KyrOmpEnv::basic_vft(KyrVltKind kind) noexcept
{
    return basic_kind(kind)->Methods();
}

// Copies the table into the kind's slot, replacing the former one entirely.
HRESULT KyrOmpEnv::RegisterOperators(KyrVltKind kind, const KyrOmpOperators& table) noexcept
{
    if (static_cast<unsigned int>(kind) >= static_cast<unsigned int>(vlt_LASTKIND)) return E_INVALIDARG;
    KyrOmpOperators& slot = m_operators[kind];
    slot = table;
    // The flag holds only while integers have no compare function of their own and the standard
    // coercion, so it is worked out anew at each registration for vlt_int.
    if (kind == vlt_int)
        KyrOmpDetail::g_plainIntOrder.store(
            slot.m_compare == nullptr && slot.m_coerce == &KyrOmp::CoerceInteger, std::memory_order_relaxed);
    // The hook receives the stored slot, not the caller's table, which may be gone after this
    // call.
    if (slot.m_attributes != nullptr && slot.m_attributes->m_register != nullptr)
        slot.m_attributes->m_register(*this, kind, slot);
    return S_OK;
}

// Runs from the constructor, before s_env is set, so the installers are given the environment as
// an argument.
void KyrOmpEnv::init_operators() noexcept
{
    for (KyrOmpOperators& table : m_operators)
        table = KyrOmpOperators();
    KyrOmpDetail::InstallBuiltinOperators(*this);
    KyrOmpDetail::InstallModuleOperators(*this);
}

namespace {

// A built-in class: a subclass of super (none for a root) with the kind.
KyrOmp_class* MakeBuiltin(const char* name, KyrOmp_type* super, KyrOmpEnv& env, KyrVltKind kind)
{
    KyrOmp_class* cls = KyrOmp_class::Create(KyrVltKeyString(name));
    if (cls != nullptr) cls->InitSubClass(super, env, kind);
    return cls;
}

void Drop(KyrOmp_class*& cls)
{
    KyrOmp_class* c = cls;
    // Cleared before the release, so that code run by the release no longer finds the class here.
    cls = nullptr;
    if (c != nullptr) c->Release();
}

} // namespace

// m_collection doubles as the mark that the classes exist, which makes a second call do nothing
// until stop() has cleared it. Each superclass must be made before its subclasses: Collection
// before List and Set, Set before MetaData.
void KyrOmpEnv::start() noexcept
{
    if (m_collection != nullptr) return;
    m_collection = MakeBuiltin("Collection", nullptr, *this, vlt_instance);
    m_list = MakeBuiltin("List", m_collection, *this, vlt_instance);
    m_set = MakeBuiltin("Set", m_collection, *this, vlt_map);
    m_metaData = MakeBuiltin("MetaData", m_set, *this, vlt_map);
    KyrOmpDetail::RegisterMessageCatalog();
    KyrVltLogerr::NlsRegister("OSM-CVT", "KyrOsmParser");
    KyrVltLogerr::NlsRegister("OSM-PAR", "KyrOsmParser");
    KyrOmpDetail::InstallKernelHooks();
    KyrOmp::RegisterBuiltinMethods(*this);
    // A copy: a callback may register another one.
    const std::vector<void (*)()> callbacks = m_sessionCallbacks;
    for (void (*callback)() : callbacks)
        callback();
}

// Releases subclasses before their superclasses, the reverse of start(). The emptied slots let
// basic_kind make the types again, and the session callbacks stay registered for another start().
void KyrOmpEnv::stop() noexcept
{
    Drop(m_metaData);
    Drop(m_set);
    Drop(m_list);
    Drop(m_collection);
    for (std::atomic<KyrOmp_class*>& slot : m_types) {
        KyrOmp_class* type = slot.exchange(nullptr, std::memory_order_acq_rel);
        if (type != nullptr) type->Release();
    }
}

// --- modules -----------------------------------------------------------------------

KyrOmp_module* KyrOmpEnv::GetModule(const KyrVltKeyString& name) const noexcept
{
    // The returned pointer carries no new reference; the one in m_modules keeps the module alive
    // until unload_module.
    if (name.IsNull()) return nullptr;
    const auto found = m_modules.find(name.asChar());
    return found != m_modules.end() ? found->second : nullptr;
}

HRESULT KyrOmpEnv::RegisterModule(KyrOmp_module& module)
{
    if (module.module().IsNull()) return E_INVALIDARG;
    // A name already taken is refused and the first module stays. The reference is added only
    // after the insertion succeeded, to match the one Release in unload_module.
    if (!m_modules.emplace(module.module().asChar(), &module).second) return E_FAIL;
    module.AddRef();
    return S_OK;
}

namespace {

// The catalog path as the path search reads it: ";" between folders (":"
// is accepted as well, the separator of this platform).
KyrVltUTF8String CatalogPath()
{
    const char* raw = KyrVltEnv::GetEnv("KyrFeatureCatalogPath");
    // An unset variable counts as an empty path.
    std::string path = raw != nullptr ? raw : "";
    for (char& c : path)
        if (c == ':') c = ';';
    return KyrVltUTF8String(path.c_str(), static_cast<int>(path.size()));
}

void LogLoadFailure(const char* what, const char* name)
{
    KyrOmpErrors errors;
    errors.logerr(nullptr, 'E', what, 0, name) << KyrVlt::endl;
    KyrOmpDetail::FlushDiagnostic();
}

// The file of a module name along the catalog path. A name may name a module
// of a sub-folder ("tools/strings"), each of its parts a plain name (not
// empty, no "\", ":" or ".."): no name reaches outside the catalog
// folders.
enum class Search { kFound, kMissing, kRefused };

Search FindModuleFile(const std::string& name, KyrVltFilePath& found)
{
    std::vector<std::string> parts;
    size_t start = 0;
    // Splits at each slash and keeps empty parts, so "a//b" and "/a" are caught by the check that
    // follows.
    for (;;) {
        const size_t slash = name.find('/', start);
        parts.push_back(name.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    for (const std::string& part : parts)
        if (part.empty() || part == "." || part.find("..") != std::string::npos ||
            part.find_first_of(std::string("\\:\0", 3)) != std::string::npos)
            return Search::kRefused;
    const KyrVltUTF8String folders = CatalogPath();
    std::string list;
    if (parts.size() == 1) {
        list = folders.rawMeat() != nullptr ? folders.rawMeat() : "";
    } else {
        // Each catalog folder with the name's sub-folders appended.
        std::string sub;
        // For "a/b/c" this collects "/a/b". The folders "/x;/y" then become "/x/a/b;/y/a/b", and
        // the file sought is "c.osm".
        for (size_t i = 0; i + 1 < parts.size(); ++i)
            sub += "/" + parts[i];
        const std::string all = folders.rawMeat() != nullptr ? folders.rawMeat() : "";
        size_t from = 0;
        while (from <= all.size()) {
            const size_t semicolon = all.find(';', from);
            const std::string folder =
                all.substr(from, semicolon == std::string::npos ? std::string::npos : semicolon - from);
            // Empty folders are skipped, because the sub-folder alone would read as a path from
            // the root.
            if (!folder.empty()) list += (list.empty() ? "" : ";") + folder + sub;
            if (semicolon == std::string::npos) break;
            from = semicolon + 1;
        }
    }
    const std::string file = parts.back() + ".osm";
    const HRESULT hr =
        KyrVltFS::FindInPathList(KyrVltUTF8String(list.c_str(), static_cast<int>(list.size())),
                                 KyrVltUTF8String(file.c_str(), static_cast<int>(file.size())), found);
    return SUCCEEDED(hr) ? Search::kFound : hr == E_INVALIDARG ? Search::kRefused : Search::kMissing;
}

// Drops a module that failed: its cycles broken, then its reference.
void Discard(KyrOmp_module* module)
{
    // The last reference is the caller's smart pointer and goes when LoadModule returns.
    module->set_enable_gc();
    module->GarbageCollect();
}

} // namespace

// Returns a registered module at once; otherwise finds, compiles, evaluates and registers it.
// Evaluation can import further modules and so come back here. Null means failure; a file that is
// simply not found is not logged.
KyrOmp_module* KyrOmpEnv::LoadModule(const KyrVltKeyString& name)
{
    if (name.IsNull()) return nullptr;
    if (KyrOmp_module* known = GetModule(name)) return known;
    const std::string key = name.asChar();
    // A module is registered only after its evaluation, so one that is imported again while still
    // running is found here and not in m_modules: A imports B, B imports A.
    if (m_loading.count(key) != 0) {
        LogLoadFailure("ImportCycle", key.c_str());
        return nullptr;
    }
    // Each level of a chain of imports runs inside the one before it.
    if (m_loading.size() >= kMaxImportDepth) {
        LogLoadFailure("ImportTooDeep", key.c_str());
        return nullptr;
    }
    KyrVltFilePath found;
    switch (FindModuleFile(key, found)) {
    case Search::kFound:
        break;
    case Search::kRefused:
        LogLoadFailure("InvalidModuleName", key.c_str());
        return nullptr;
    default:
        return nullptr;
    }
    const KyrVltUTF8String path = found.Build(0);
    // Every way out from here must erase the key again, or later loads of this name would be
    // reported as a cycle.
    m_loading.insert(key);
    KyrVltSR<KyrOmp_module> module;
    {
        KyrOmpCompiler compiler;
        module = compiler.OpenSession(path.rawMeat() != nullptr ? path.rawMeat() : "", KyrOmpFlags(), key);
        if (compiler.CompileFileSource(path.rawMeat() != nullptr ? path.rawMeat() : "") != 0) {
            compiler.Errors().blame(*module, "compile");
            m_loading.erase(key);
            Discard(module);
            return nullptr;
        }
    }
    HRESULT hr;
    {
        // The inner block destroys the context before the module is registered or discarded.
        KyrOmpRTEContext context(module, nullptr, nullptr);
        KyrOmpAny out;
        hr = context.Evaluate(module->AsValue(), out);
    }
    m_loading.erase(key);
    // A module that failed to evaluate is not registered, so a later import tries the file again.
    if (FAILED(hr) || FAILED(RegisterModule(*module))) {
        Discard(module);
        return nullptr;
    }
    // The local reference ends here; the one taken by RegisterModule keeps the returned pointer
    // valid.
    return module;
}

void KyrOmpEnv::unload_module() noexcept
{
    std::map<std::string, KyrOmp_module*> modules;
    // Emptied first, so that code run by the collection finds no half-collected module by name and
    // cannot disturb the loop.
    modules.swap(m_modules);
    for (auto& entry : modules) {
        entry.second->set_enable_gc();
        // Cycles have to be broken before the release, since objects that refer to each other
        // would keep the count above zero.
        entry.second->GarbageCollect();
        entry.second->Release();
    }
    // Collecting may defer nothing more (flag 0x40 is cleared first), but a
    // module collected above may have held the last references of others.
    while (!m_deferred.empty()) {
        std::vector<KyrOmp_module*> deferred;
        // Taken out in rounds, because a collection may call DeferCollection, and growing the
        // vector being walked would invalidate the loop.
        deferred.swap(m_deferred);
        for (KyrOmp_module* module : deferred) {
            module->set_enable_gc();
            module->GarbageCollect();
            module->Release();
        }
    }
}

// Keeps the module alive until unload_module collects it. A module already listed is skipped, so
// it gets one reference to match the one Release there.
void KyrOmpEnv::DeferCollection(KyrOmp_module& module)
{
    for (KyrOmp_module* known : m_deferred)
        if (known == &module) return;
    module.AddRef();
    m_deferred.push_back(&module);
}

// The names come out sorted, as the map is ordered by key.
std::vector<std::string> KyrOmpEnv::ModuleNames() const
{
    std::vector<std::string> names;
    for (const auto& entry : m_modules)
        names.push_back(entry.first);
    return names;
}

// --- sessions ----------------------------------------------------------------------

void KyrOmpEnv::register_on_create_session(void (*callback)())
{
    if (!VLTASSERT_T(callback != nullptr, "cbk")) return;
    for (void (*known)() : m_sessionCallbacks)
        if (known == callback) return;
    // Stored before it is called, so a callback that registers itself again is found as known and
    // does not recurse.
    m_sessionCallbacks.push_back(callback);
    // start() has already gone through the list by then, so a latecomer is called right away.
    if (IsStarted()) callback();
}

// Modules go first, while the basic types and built-in classes they may use still exist.
void KyrOmpEnv::on_remove_session() noexcept
{
    unload_module();
    stop();
}
