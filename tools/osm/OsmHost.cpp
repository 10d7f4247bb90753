/*
 * Puts the script library to work for the tool's commands and turns what comes back into text:
 * messages, value text, listings and JSON. A Host installs the diagnostic sink and the print
 * stream, which the code here reaches through two file-level pointers, so Capture and Take need a
 * live Host. Each Module pairs a compiler with the session module it opened: it is compiled, may
 * be given globals and methods, and is then run; Run keeps the result that ResultText reads.
 * Diagnostics pass through Collect, which keeps them for Take or prints them at once.
 */
#include "OsmHost.h"

#include "OsmCommands.h"

#include "KyrOmpAny.h"
#include "KyrOmpCompiler.h"
#include "KyrOmpEnv.h"
#include "KyrOmpList.h"
#include "KyrOmpMethod.h"
#include "KyrOmpMethodEntry.h"
#include "KyrOmpModule.h"
#include "KyrOmpRTEContext.h"
#include "KyrOmpVersion.h"
#include "KyrVltEnv.h"
#include "KyrVltKeyString.h"
#include "KyrVltSR.h"
#include "KyrVltTextStream.h"
#include "KyrVltUTF8String.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace osm {
namespace {

struct Sink
{
    bool capture = false;
    std::vector<Diagnostic> kept;
};

// Every field is copied into an owned string, null becoming empty, because a kept diagnostic is
// read long after this call has returned.
void Collect(const KyrOmpDiagnostic& d, void* user)
{
    auto* sink = static_cast<Sink*>(user);
    Diagnostic c;
    c.severity = d.severity;
    c.id = d.id != nullptr ? d.id : "";
    c.message = d.message != nullptr ? d.message : "";
    c.file = d.file != nullptr ? d.file : "";
    c.line = d.line;
    c.text = d.text != nullptr ? d.text : "";
    if (sink->capture) {
        sink->kept.push_back(std::move(c));
        return;
    }
    FlushLibraryOutput();
    PrintDiagnostic(c, stderr);
}

Sink* g_sink = nullptr;
// Where "print" writes while a Host lives: standard output, so that a
// script's output and the tool's messages can be told apart.
KyrVltTextStream* g_print = nullptr;

// Copies by length, so zero bytes inside the text are kept. The "" stands in for a null buffer,
// from which std::string must not be built.
std::string ToStd(const KyrVltUTF8String& s)
{
    return std::string(s.rawMeat() != nullptr ? s.rawMeat() : "", static_cast<size_t>(s.length()));
}

// The text form of a value, as "print" writes it.
std::string TextOf(const KyrOmpAny& value)
{
    KyrVltTextStream s;
    s.StartMemory();
    if (KyrOmpNode* node = value.AsNode())
        node->OpDump(s, 0);
    else
        s << static_cast<const KyrVltAny&>(value);
    return ToStd(s.ToUTF8String());
}

// Filters only the globals themselves: GlobalsJson asks this for each one, but a class held in a
// list or map is still written by WriteJson.
bool HasDataForm(const KyrOmpAny& value)
{
    switch (value.ExtendedKind()) {
    case vlt_class:
    case vlt_module:
    case vlt_def:
    case vlt_exception:
        return false;
    default:
        return true;
    }
}

// Lists nested deeper than this (a list holding itself) are cut.
constexpr int kMaxJsonDepth = 64;

// The quoting is left to the stream, so s must already be in json_mode, as GlobalsJson sets it.
void WriteJsonText(KyrVltTextStream& s, const std::string& text)
{
    s << KyrVltAny(text.c_str());
}

// One value as JSON: plain data in the stream's JSON form, script lists as
// arrays and maps as objects, item by item; any other object as below.
void WriteJson(KyrVltTextStream& s, const KyrOmpAny& value, int depth)
{
    KyrOmpNode* node = value.AsNode();
    if (node == nullptr) {
        s << static_cast<const KyrVltAny&>(value);
        return;
    }
    // A global starts at depth 0, so a list holding itself opens 64 brackets (depths 0 to 63) and
    // the node met at depth 64 becomes "...". Plain values have returned above and are never cut.
    if (depth >= kMaxJsonDepth) {
        WriteJsonText(s, "...");
        return;
    }
    if (value.ExtendedKind() == vlt_map) {
        if (KyrVltKeyValueBlock* block = node->AsFacetHolder()) {
            s << "{";
            bool first = true;
            for (const KyrVltKeyValue& e : *block) {
                if (!first) s << ",";
                first = false;
                // JSON wants strings as names, so a key of whatever kind is written in its text
                // form.
                WriteJsonText(s, TextOf(KyrOmpAny::CreateIdentifier(e.Key())));
                s << ":";
                WriteJson(s, KyrOmpAny(e.Value()), depth + 1);
            }
            s << "}";
            return;
        }
    }
    if (KyrOmpList* list = node->AsList(); list != nullptr && value.ExtendedKind() == vlt_instance) {
        s << "[";
        const int size = list->OpGetSize();
        // OpGetItem counts from 1: a list of size 3 is read at 1, 2 and 3.
        for (int i = 1; i <= size; ++i) {
            if (i > 1) s << ",";
            KyrOmpAny item;
            // A failed read is written as an empty value, so that the items after it keep their
            // positions.
            if (list->OpGetItem(KyrOmpAny(i), item) < 0) item = KyrOmpAny();
            WriteJson(s, item, depth + 1);
        }
        s << "]";
        return;
    }
    // A node with a plain kernel form (a binary) writes that; an object
    // without one (an instance, a type) the text of its full form.
    KyrVltAny data;
    // A variant of kind vlt_IUnknown is only an object again, not plain data, so it goes on to the
    // text form.
    if (node->GetVariant(data) >= 0 && data.Kind() != vlt_IUnknown) {
        s << data;
        return;
    }
    KyrVltTextStream text;
    text.StartMemory();
    if (node->OpDump(text, 1) < 0 || text.Size() == 0) node->OpDump(text, 0);
    WriteJsonText(s, ToStd(text.ToUTF8String()));
}

} // namespace

const char* VersionText()
{
    return KyrOmpVersion();
}

void PrintDiagnostic(const Diagnostic& d, FILE* to)
{
    std::string head = d.file.empty() ? std::string("osm") : d.file;
    if (d.line > 0) head += ":" + std::to_string(d.line);
    head += ": ";
    if (d.severity == 'W' || d.severity == 'w') head += "warning: ";
    head += d.message;
    // A compile message without a place names its subject in the text (the
    // module of an import cycle); with a place the text is the token, which
    // the message already names.
    if (d.id == "OSM-PAR" && d.line <= 0 && !d.text.empty()) head += ": " + d.text;
    std::fprintf(to, "%s\n", head.c_str());
    // The report of a run-time error, below its head line.
    if (!d.text.empty() && d.id != "OSM-PAR") {
        size_t start = 0;
        // Splits the report at line feeds, drops blank lines and widens tabs to four spaces:
        // "a\n\tb" prints "a" behind two spaces and "b" behind six. A last line without a line
        // feed ends at the text's size, which also ends the loop.
        while (start < d.text.size()) {
            size_t end = d.text.find('\n', start);
            if (end == std::string::npos) end = d.text.size();
            std::string line;
            for (size_t i = start; i < end; ++i)
                if (d.text[i] == '\t')
                    line += "    ";
                else
                    line += d.text[i];
            if (line.find_first_not_of(' ') != std::string::npos) std::fprintf(to, "  %s\n", line.c_str());
            start = end + 1;
        }
    }
    std::fflush(to);
}

void PrintDiagnostics(const std::vector<Diagnostic>& list, FILE* to)
{
    for (const Diagnostic& d : list)
        PrintDiagnostic(d, to);
}

void FlushLibraryOutput()
{
    // Null when no Host lives, and also while one is starting, when Collect may already call this.
    if (g_print != nullptr) g_print->flush();
    KyrVltEnv::serr().flush();
    std::fflush(stdout);
    std::fflush(stderr);
}

Host::Host()
{
    g_sink = new Sink;
    // Installed before start(), so that a diagnostic raised during the start already reaches
    // Collect.
    KyrOmpSetDiagnosticHandler(&Collect, g_sink);
    KyrOmpEnv::env().start();
    g_print = new KyrVltTextStream;
    g_print->Open(KyrVltUTF8String(">stdout"), 0);
    KyrOmp::SetPrintStream(g_print);
}

// Flushes while the print stream still exists, then detaches each object from the library before
// deleting it. The commands declare their Host before their modules, so the modules are destroyed
// first, with the handler still in place.
Host::~Host()
{
    FlushLibraryOutput();
    KyrOmp::SetPrintStream(nullptr);
    delete g_print;
    g_print = nullptr;
    KyrOmpSetDiagnosticHandler(nullptr, nullptr);
    delete g_sink;
    g_sink = nullptr;
}

// With first holding "/a" and "/b" and the variable holding "/c", the variable becomes "/a;/b;/c".
// The old value is kept at the end, so a second call would add to the first one's folders, not
// replace them.
void Host::SetSearchPath(const std::vector<std::string>& first)
{
    std::string path;
    for (const std::string& d : first) {
        if (!path.empty()) path += ';';
        path += d;
    }
    if (const char* old = std::getenv("KyrFeatureCatalogPath"); old != nullptr && *old != '\0') {
        if (!path.empty()) path += ';';
        path += old;
    }
    setenv("KyrFeatureCatalogPath", path.c_str(), 1);
}

// Turning capture off leaves the kept diagnostics in place until Take, so Evaluate can end the
// capture first and collect them afterwards.
void Host::Capture(bool on)
{
    g_sink->capture = on;
}

std::vector<Diagnostic> Host::Take()
{
    std::vector<Diagnostic> out;
    out.swap(g_sink->kept);
    return out;
}

// Members are destroyed in reverse order: the result goes first, then the module reference, then
// the compiler that opened the session.
struct Module::Impl
{
    std::string file;
    KyrOmpCompiler compiler;
    KyrVltSR<KyrOmp_module> module;
    KyrOmpAny result;
    bool hasResult = false;
};

Module::Module(const std::string& file) : m_impl(std::make_unique<Impl>())
{
    m_impl->file = file;
    m_impl->module = m_impl->compiler.OpenSession(file, KyrOmpFlags(0), "__main__");
}

Module::~Module()
{
    // Classes and methods point back at their module; collecting it breaks
    // the cycle so that the module goes with its last reference.
    if (m_impl->module) {
        m_impl->module->set_enable_gc();
        m_impl->module->GarbageCollect();
    }
}

int Module::CompileFile(const std::string& path)
{
    return m_impl->compiler.CompileFileSource(path);
}

int Module::CompileText(const std::string& text)
{
    return m_impl->compiler.CompileMemorySource(text);
}

std::string Module::Listing() const
{
    KyrVltTextStream s;
    s.StartMemory();
    const KyrOmpCompilationUnit& unit = m_impl->module->Module();
    unit.disasm(s, 0, unit.pc());
    return ToStd(s.ToUTF8String());
}

// Call it after compiling and before Run: the test on methods must see what this module defines,
// and its code must find the earlier globals. The prompt passes only the latest entry, so state
// reaches later entries by being handed on from one to the next.
void Module::Inherit(const Module& earlier)
{
    KyrOmp_module& to = *m_impl->module;
    KyrOmp_module& from = *earlier.m_impl->module;
    for (const auto& [key, value] : from.GlobalSymbols())
        to.SetGlobalSymbol(key, value);
    for (const KyrVltKeyValue& e : from.Methods()) {
        // A method already present here wins, so an entry that redefines a method keeps its own.
        if (to.Methods()[e.Key()].Kind() != vlt_void) continue;
        if (KyrOmpMethodEntry* entry = KyrOmpAny(e.Value()).AsDef()) to.AddOSMLMethod(*entry);
    }
}

void Module::SetGlobalStrings(const std::string& name, const std::vector<std::string>& items)
{
    KyrOmpArrayList* list = KyrOmpArrayList::Create();
    if (list == nullptr) return;
    // With no items the loop does nothing and an empty list is still stored, so a script run
    // without arguments finds "args" defined.
    for (const std::string& item : items)
        list->OpAppend(KyrOmpAny(item.c_str()), 0);
    KyrOmpAny value;
    // The value takes over the new list, which is why it is not released here.
    KyrOmpAny::BoxingSteal(list, vlt_instance, value);
    m_impl->module->PutGlobalSymbol(KyrVltKeyString(name.c_str()), value);
}

bool Module::Run(uint64_t maxSteps)
{
    KyrOmpRTEContext context(m_impl->module.Get(), nullptr, nullptr);
    context.SetStepBudget(maxSteps);
    KyrOmpAny out;
    const HRESULT hr = context.Evaluate(m_impl->module->AsValue(), out);
    m_impl->result = out;
    // Only an hr of exactly 0 counts as success. A failed run, or one that leaves void, has no
    // result, whatever an earlier run left.
    m_impl->hasResult = hr == 0 && out.Kind() != vlt_void;
    return hr == 0;
}

bool Module::ResultText(std::string& text) const
{
    if (!m_impl->hasResult) return false;
    text = TextOf(m_impl->result);
    return true;
}

std::string Module::GlobalsJson() const
{
    KyrVltTextStream s;
    s.StartMemory();
    // Must come before the first value, since names and values rely on the stream for their JSON
    // form.
    s << KyrVlt::json_mode;
    s << "{";
    bool first = true;
    for (const auto& [key, value] : m_impl->module->GlobalSymbols()) {
        // Skipped before the comma is written: globals a = 1, a class, and b = 2 give
        // {"a":1,"b":2} with no stray comma.
        if (!HasDataForm(value)) continue;
        if (!first) s << ",";
        first = false;
        WriteJsonText(s, TextOf(key));
        s << ":";
        WriteJson(s, value, 0);
    }
    s << "}";
    return ToStd(s.ToUTF8String());
}

} // namespace osm
