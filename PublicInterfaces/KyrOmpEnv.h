// The script environment: one per process, made at the first call of env.
// It owns the event source "omp", the script type of each value kind (the basic types, made on first
// request), the operator table of each kind, the interned special names and
// the built-in classes "Collection", "List", "Set" and "MetaData".
//
// Starting the environment makes every map of the process a script map (the
// kernel's map factory), names error objects in the kernel's text form and
// gives the kernel's kinds table the script attribute reader for the object
// kinds (where the table has no reader yet).
#pragma once

#include "KyrOmpClass.h"
#include "KyrOmpOperators.h"
#include "KyrPlatformTypes.h"
#include "KyrVltKeyString.h"
#include "KyrVltKind.h"

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <vector>

class KyrVltEventSource;
class KyrVltKeyValueBlock;
class KyrOmp_module;

class KyrOmpEnv
{
public:
    // Operator tables and basic types, one per kind; the last slot serves
    // every kind outside the table (an empty table, the type
    // "__invalid_kind__").
    static constexpr int kKindCount = vlt_LASTKIND + 1;

    // The environment, made by the first call (concurrent first calls make
    // one environment).
    static KyrOmpEnv& env() noexcept
    {
        KyrOmpEnv* e = s_env.load(std::memory_order_acquire);
        return __builtin_expect(e != nullptr, 1) ? *e : Slow();
    }

    // The script type of the kind, made on first use; never null.
    KyrOmp_class* basic_kind(KyrVltKind kind) noexcept;
    // The method table of that type (vlt_def values by name).
    KyrVltKeyValueBlock& basic_vft(KyrVltKind kind) noexcept;

    // The table of the kind; never null (an empty table outside the kinds).
    const KyrOmpOperators* GetOperators(KyrVltKind kind) const noexcept
    {
        return &m_operators[static_cast<unsigned int>(kind) < static_cast<unsigned int>(vlt_LASTKIND)
                                ? static_cast<int>(kind)
                                : vlt_LASTKIND];
    }
    // Stores a copy of the table for the kind and calls the register entry of
    // its attribute operations. E_INVALIDARG (nothing stored) for a kind
    // outside the table.
    HRESULT RegisterOperators(KyrVltKind kind, const KyrOmpOperators& table) noexcept;

    // The built-in classes; null while the environment is stopped.
    KyrOmp_class* Collection() const noexcept { return m_collection; }
    KyrOmp_class* List() const noexcept { return m_list; }
    KyrOmp_class* Set() const noexcept { return m_set; }
    KyrOmp_class* MetaData() const noexcept { return m_metaData; }

    // The event source "omp" with the events of compilation and execution:
    // "parser" 1, "parse_error" 2, "vmthrow" 3, "vmstart" 4, "vmstop" 5,
    // "vmstep" 6, "vmstop_error" 7, "dumper" 8.
    KyrVltEventSource& EventSource() const noexcept { return *m_events; }

    // The methods common to all classes (looked up first by a class's method
    // lookup): vlt_def values by name.
    KyrVltKeyValueBlock& ClassMethods() noexcept { return m_classMethods; }

    // The interned special names.
    const KyrVltKeyString& InitName() const noexcept { return m_initName; }
    const KyrVltKeyString& CoerceName() const noexcept { return m_coerceName; }
    const KyrVltKeyString& GetAttrName() const noexcept { return m_getAttrName; }
    const KyrVltKeyString& SetAttrName() const noexcept { return m_setAttrName; }
    const KyrVltKeyString& UrnsName() const noexcept { return m_urnsName; }

    // Makes the built-in classes and installs the kernel hooks, when the
    // classes do not exist yet; stop releases the classes and the basic types.
    void start() noexcept;
    void stop() noexcept;

    // Resets every table to the tables installed at start-up.
    void init_operators() noexcept;

    // --- modules ---------------------------------------------------------------
    // The module registered under name, or null.
    KyrOmp_module* GetModule(const KyrVltKeyString& name) const noexcept;
    // Registers the module under its name (the registry keeps a reference);
    // E_FAIL when the name is registered already, E_INVALIDARG for a module
    // without a name.
    HRESULT RegisterModule(KyrOmp_module& module);
    // The module of that name: the registered one, else the file "<name>.osm"
    // found along the folders of "KyrFeatureCatalogPath" (read when called;
    // folders separated by ";" or ":"), compiled and run once, then
    // registered. A name may name a file of a sub-folder ("tools/strings"):
    // each part between "/" must be a plain name. Null when it is not (an
    // empty part, ".", "..", "\" or ":"), when no folder has the file, when the file does not compile,
    // when its run ends in error, or when the module is being loaded already
    // (an import cycle, which is logged as "ImportCycle"). A module that
    // fails is not registered.
    KyrOmp_module* LoadModule(const KyrVltKeyString& name);
    // Imports nested deeper than this (a module whose run imports a module
    // whose run imports ...) fail with "ImportTooDeep" logged.
    static constexpr size_t kMaxImportDepth = 64;
    // Takes every module out of the registry and collects it, then the
    // modules whose collection was deferred.
    void unload_module() noexcept;
    // Keeps the module until unload_module collects it.
    void DeferCollection(KyrOmp_module& module);
    // The registered modules' names, in name order.
    std::vector<std::string> ModuleNames() const;

    // --- sessions --------------------------------------------------------------
    // Appends the callback (called at every start, in registration order)
    // unless it is in the list already; called at once when the environment
    // is started. A null callback is a broken invariant.
    void register_on_create_session(void (*callback)());
    // A platform session starts: start.
    void on_create_session() noexcept { start(); }
    // A platform session ends: unload_module, then stop.
    void on_remove_session() noexcept;
    bool IsStarted() const noexcept { return m_collection != nullptr; }

    KyrOmpEnv(const KyrOmpEnv&) = delete;
    KyrOmpEnv& operator=(const KyrOmpEnv&) = delete;

private:
    KyrOmpEnv() noexcept;
    ~KyrOmpEnv() = delete;
    static KyrOmpEnv& Slow() noexcept;

    std::atomic<KyrOmp_class*> m_types[kKindCount] = {};
    KyrVltEventSource* m_events;
    KyrOmpOperators m_operators[kKindCount];
    KyrVltKeyString m_initName;
    KyrVltKeyString m_coerceName;
    KyrVltKeyString m_getAttrName;
    KyrVltKeyString m_setAttrName;
    KyrVltKeyString m_urnsName;
    KyrOmp_class* m_collection = nullptr;
    KyrOmp_class* m_list = nullptr;
    KyrOmp_class* m_set = nullptr;
    KyrOmp_class* m_metaData = nullptr;
    KyrVltKeyValueBlock m_classMethods;
    std::map<std::string, KyrOmp_module*> m_modules; // one reference each
    std::vector<void (*)()> m_sessionCallbacks;
    std::vector<KyrOmp_module*> m_deferred; // one reference each
    std::set<std::string> m_loading;        // names being loaded now

    static std::atomic<KyrOmpEnv*> s_env;
};
