// A script module: one compiled script with its session (file, name, flags,
// language version), its global symbols, its methods, the documents it made
// or used, and its compilation unit.
//
// A module is a counted node. The maker keeps one reference; the registry of
// the environment keeps one for each module loaded by name, and an importing
// module keeps one in its globals. Running it:
//
//     KyrVltSR<KyrOmp_module> module = compiler.OpenSession("", 0, "main");
//     compiler.CompileMemorySource(text);
//     KyrOmpRTEContext context(module, nullptr, nullptr);
//     KyrOmpAny out;
//     context.Evaluate(module->AsValue(), out);
//
// Top-level assignments (`x = 1`) are global symbols; `def f(a) {...}` at top
// level is a method of the module; classes are global symbols too.
//
// Classes and methods point back at the module, so a module that defines them
// is collected only when the environment unloads its modules (flag 0x40):
// GarbageCollect then only defers it.
#pragma once

#include "KyrListVal.h"
#include "KyrOmpAny.h"
#include "KyrOmpCompilationUnit.h"
#include "KyrOmpFlags.h"
#include "KyrOmpNode.h"
#include "KyrVltKeyString.h"
#include "KyrVltKeyValueBlock.h"
#include "KyrVltUTF8String.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

class KyrOmpAddDef;
class KyrOmpMethodEntry;
class KyrOmpRTEContext;
class KyrOmpValue;
class KyrVltTextStream;

// Flag bits of a module with a fixed meaning.
enum : unsigned int {
    // Not collected by GarbageCollect (set when the module defines classes or
    // methods): collection waits for the environment's unloading.
    KyrOmpModuleHasDefinitions = 0x40,
    // Warnings are reported by blame only above this value.
    KyrOmpModuleWarnings = 0x7F,
    KyrOmpModuleDeferred = 0x1000,
    // A session opened with either of these also gets 0x1000, 0x2000 and
    // 0x40000.
    KyrOmpModuleDeferredSession = 0x10000 | 0x20000,
    KyrOmpModuleDeferredSessionAdds = 0x1000 | 0x2000 | 0x40000,
};

// The order of global symbols: identifiers and texts by their text, then the
// other values by the kernel's order.
struct KyrOmpGlobalOrder
{
    bool operator()(const KyrOmpAny& a, const KyrOmpAny& b) const noexcept;
};

class KyrOmp_module : public KyrOmpNode
{
public:
    typedef std::map<KyrOmpAny, KyrOmpAny, KyrOmpGlobalOrder> Globals;

    // An empty module with one reference: flags 0, version 1, file "", no
    // name; null when memory is short.
    static KyrOmp_module* Create() noexcept;

    // A non-empty file becomes the file (an empty one "<memory>"); an empty
    // name becomes the file's base name (after the last "/", then after the
    // last "\", extension kept) or "__main__" for a memory text. The flags
    // are copied (0x10000 or 0x20000 add 0x1000, 0x2000 and 0x40000).
    void OpenSession(const KyrVltUTF8String& file, const KyrOmpFlags& flags, const KyrVltUTF8String& name);

    const KyrVltUTF8String& file() const noexcept { return m_file; }
    // The file as a C text ("" when empty).
    const char* file_name() const noexcept;
    const KyrVltKeyString& module() const noexcept { return m_name; }
    KyrOmpFlags& flags() noexcept { return m_flags; }
    const KyrOmpFlags& flags() const noexcept { return m_flags; }
    uint32_t get_flags() const noexcept { return static_cast<unsigned int>(m_flags); }
    uint16_t omp_version() const noexcept { return m_version; }
    void set_version(uint16_t version) noexcept { m_version = version; }
    KyrOmpCompilationUnit& Module() noexcept { return m_unit; }
    const KyrOmpCompilationUnit& Module() const noexcept { return m_unit; }
    void set_disable_gc() noexcept { m_flags |= KyrOmpModuleHasDefinitions; }
    void set_enable_gc() noexcept { m_flags &= ~static_cast<unsigned int>(KyrOmpModuleHasDefinitions); }

    // --- globals ----------------------------------------------------------------
    // The global's value, or null.
    KyrOmpAny* GetGlobalSymbol(const KyrOmpAny& key) noexcept;
    KyrOmpAny* GetGlobalSymbol(const KyrVltKeyString& name) noexcept;
    // Inserts; false (nothing changed) when the key exists.
    bool SetGlobalSymbol(const KyrOmpAny& key, const KyrOmpAny& value);
    // Inserts or replaces the global of that identifier.
    void PutGlobalSymbol(const KyrVltKeyString& name, const KyrOmpAny& value);
    // Every global, in map order (read-only, for hosts and tools).
    const Globals& GlobalSymbols() const noexcept { return m_globals; }
    // Puts every global and method of other into this module (replacing
    // those of the same name). An interactive session compiles each input
    // as a module of its own that starts from the one before: the earlier
    // modules must live as long as their classes and methods are used
    // (GarbageCollect keeps them until the environment unloads).
    void CopySymbolsFrom(const KyrOmp_module& other);

    // The module of that name (an identifier or a text): the global of that
    // name when there is one (null unless it is a module), else the module
    // loaded by the environment, stored as a global either way (void when it
    // failed, so that a failed import is not tried again). Null when it
    // cannot be loaded.
    KyrOmp_module* Import(const KyrOmpAny& name, KyrOmpRTEContext* context = nullptr);

    // --- documents ----------------------------------------------------------------
    void CreateDocument(const KyrOmpAny& name, const KyrOmpAny& document);
    void UseDocument(const KyrOmpAny& name, const KyrOmpAny& document);
    // Appends each document converted to a text.
    void GetCreatedDocuments(KyrListValKyrUnicodeString& out) const;
    void GetUsedDocuments(KyrListValKyrUnicodeString& out) const;
    const std::vector<KyrOmpAny>& CreatedDocuments() const noexcept { return m_created; }
    const std::vector<KyrOmpAny>& UsedDocuments() const noexcept { return m_used; }

    // --- methods ------------------------------------------------------------------
    // Inserts (or replaces) the entry under its name; 0.
    HRESULT AddOSMLMethod(KyrOmpMethodEntry& entry);
    // The module's own method, else the built-in of the module type, else null.
    const KyrOmpMethodEntry* LocateMethod(const KyrVltKeyString& name) const noexcept;
    // The module's own methods (vlt_def values by name, in definition order).
    const KyrVltKeyValueBlock& Methods() const noexcept { return m_methods; }

    // --- the node -----------------------------------------------------------------
    // The module as a vlt_module value (one more reference).
    KyrOmpAny AsValue() noexcept;
    HRESULT GetVariant(KyrVltAny& out) override;
    KyrOmp_type* GetOmpType() override;
    // Short form: the name. Long form: "// experimental module dump", "//"
    // and the file, then each global ("key=" when key and value differ,
    // then the value), with nothing between them.
    HRESULT OpDump(KyrVltTextStream& out, unsigned char shortForm) override;
    // Deferred (kept in the environment's set) while flag 0x40 is set;
    // otherwise drops documents, globals, methods and the unit's code.
    void GarbageCollect() override;

    // The attribute protocol of module values: attributes are the globals.
    static HRESULT OpGetAttr(KyrOmpValue& value);
    static HRESULT OpSetAttr(KyrOmpValue& value);
    static HRESULT OpDefAttr(KyrOmpAddDef& def);
    // The module of a vlt_module value, or null.
    static KyrOmp_module* FromValue(const KyrOmpAny& value) noexcept;

    // The code generator's counter of deferred sections.
    int m_deferred = 0;

protected:
    KyrOmp_module() noexcept;
    ~KyrOmp_module() override;

private:
    // Drops everything the module points at (the collection itself).
    void Collect() noexcept;

    KyrOmpFlags m_flags;
    uint16_t m_version = 1;
    KyrVltUTF8String m_file;
    KyrVltKeyString m_name;
    std::vector<KyrOmpAny> m_created;
    std::vector<KyrOmpAny> m_used;
    Globals m_globals;
    // Globals found by the handle of a plain identifier key: a direct-mapped
    // cache of map entries over m_globals (its nodes stay in place until
    // Collect, which empties it). A slot is one word, checked against the
    // entry's own key, so that readers on other threads never see half of one.
    static constexpr unsigned int kHandleSlots = 32;
    std::atomic<Globals::value_type*> m_byHandle[kHandleSlots] = {};
    // The module's own methods found by name handle, the same way (checked
    // against the entry's name): emptied whenever m_methods changes (only
    // this class changes it).
    mutable std::atomic<const KyrOmpMethodEntry*> m_methodCache[kHandleSlots] = {};
    void ForgetMethods() noexcept;
    KyrVltKeyValueBlock m_methods;
    KyrOmpCompilationUnit m_unit;
};
