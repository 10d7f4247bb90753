// What the osm tool asks of the script library, behind one small interface:
// compiling a file or a text into a module, listing it, running it with a
// step budget, reading its result and globals, and collecting the messages
// of compilations and runs instead of letting them reach standard error.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace osm {

// One compile message or run-time error report.
struct Diagnostic
{
    char severity = 'E'; // 'F', 'E', 'W', 'I'
    std::string id;      // "OSM-PAR" for compile messages, else the error name
    std::string message;
    std::string file;
    int line = 0;     // 0 when unknown
    std::string text; // the source text or the run-time report
};

// Writes "file:line: message" (without ":line" when the line is unknown);
// a warning's message starts with "warning: "; a run-time report follows,
// indented, one line per line of the report.
void PrintDiagnostic(const Diagnostic& d, FILE* to);
void PrintDiagnostics(const std::vector<Diagnostic>& list, FILE* to);

// Flushes what the library wrote so far ("print" and its error stream) so
// that the tool's own messages come after it.
void FlushLibraryOutput();

// Starts the script environment and routes every diagnostic to the tool.
// One per process, made before any module.
class Host
{
public:
    Host();
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Makes the module search path these folders, then the
    // "KyrFeatureCatalogPath" the process started with. Call before the first
    // module is loaded.
    static void SetSearchPath(const std::vector<std::string>& first);

    // Diagnostics print on standard error as they come (after what the
    // script printed so far), except while a capture is on: then they are
    // kept for Take.
    void Capture(bool on);
    // The diagnostics kept since the last call.
    std::vector<Diagnostic> Take();
};

// One session module: compiled once, then run.
class Module
{
public:
    // file names the module in messages (a path, "<eval>", "<stdin>").
    explicit Module(const std::string& file);
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // The error count of the compilation (a file that cannot be read counts).
    int CompileFile(const std::string& path);
    int CompileText(const std::string& text);

    // The bytecode listing of the compiled unit.
    std::string Listing() const;

    // Gives this module the globals and methods of an earlier one that it
    // does not define itself (the prompt keeps its state this way).
    void Inherit(const Module& earlier);

    // Stores a global list of strings under name.
    void SetGlobalStrings(const std::string& name, const std::vector<std::string>& items);

    // Runs the module's code once; true when the run ended without error.
    // maxSteps 0 runs without a budget.
    bool Run(uint64_t maxSteps);

    // The value the run left (a source that is one value leaves it): its
    // text form, or false when the run left none.
    bool ResultText(std::string& text) const;

    // The module's globals as one JSON object (classes, methods and modules
    // left out: they have no data form).
    std::string GlobalsJson() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace osm
