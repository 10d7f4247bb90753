// Compiling scripts: a compiler opens a session module on a file or a memory
// text and compiles it into the module's unit; the result of a compile is
// its error count. Compile messages are "OSM-PAR" records of the log text
// stream; tools may take them (and the reports of run-time errors) through a
// diagnostics handler instead.
//
//     KyrOmpCompiler compiler;
//     KyrVltSR<KyrOmp_module> module = compiler.OpenSession("", 0, "main");
//     if (compiler.CompileMemorySource("\nx = 1\nprint(x)\n") == 0) {
//         KyrOmpRTEContext context(module, nullptr, nullptr);
//         KyrOmpAny out;
//         HRESULT hr = context.Evaluate(module->AsValue(), out); // prints 1
//     }
//
// The scanner and parser keep process-wide state: compile on one thread at
// a time.
#pragma once

#include "KyrOmpModule.h"
#include "KyrOmpRTEErrorDescription.h"
#include "KyrVltSR.h"

#include <string>

class KyrOmpCodeGenerator;
class KyrVltTextStream;

// The error and warning counts of one compilation, and their reports.
struct KyrOmpErrors
{
    unsigned int m_errors = 0;
    unsigned int m_warnings = 0;

    // Counts 'E' and 'F' as errors and 'W' as warnings, then starts the
    // "OSM-PAR" message "<message> <file>(<line>): <text>" (a text that
    // starts with a line feed shows it as "\n"); the caller may append and
    // ends it with endl. Only 'I' is quiet.
    KyrVltTextStream& logerr(const KyrOmp_module* module, char severity, const char* message, int line,
                             const char* text);
    // The same for a run-time error (its class, name, line and module; the
    // module must be set).
    KyrVltTextStream& logerr(const KyrOmpRTEErrorDescription& error);
    // Writes "<file>: [E] OSM-PAR: <n> error(s) found during <phase>" when
    // there are errors, and the warning line when there are warnings and
    // the module's flag word is above 0x7F, on the standard error stream;
    // resets the warnings and returns the errors.
    int blame(const KyrOmp_module& module, const char* phase);
    int get_error_count() const noexcept { return static_cast<int>(m_errors); }
};

class KyrOmpCompiler
{
public:
    // With a code generator of its own.
    KyrOmpCompiler();
    // Over a code generator owned by the caller.
    explicit KyrOmpCompiler(KyrOmpCodeGenerator& factory) noexcept;
    ~KyrOmpCompiler();
    KyrOmpCompiler(const KyrOmpCompiler&) = delete;
    KyrOmpCompiler& operator=(const KyrOmpCompiler&) = delete;

    // Opens the session module (one per compiler): see
    // KyrOmp_module::OpenSession for the file, flags and name. The compiler
    // keeps a reference too.
    KyrVltSR<KyrOmp_module> OpenSession(const std::string& file, const KyrOmpFlags& flags,
                                        const std::string& name);
    KyrVltSR<KyrOmp_module> OpenSession(const std::string& file, unsigned int flags, const std::string& name)
    {
        return OpenSession(file, KyrOmpFlags(flags), name);
    }
    // The session module (null before OpenSession).
    KyrOmp_module* GetSession() const noexcept;
    // Both return the error count; a session opens itself when none is open.
    int CompileFileSource(const std::string& path);
    int CompileMemorySource(const std::string& text);
    // The counts of this compiler's compilation.
    KyrOmpErrors& Errors() noexcept;
    KyrOmpCodeGenerator& factory() noexcept { return *m_factory; }

private:
    bool Ready(const std::string& file);
    KyrOmpCodeGenerator* m_factory;
    bool m_owns;
};

// --- diagnostics for tools ---------------------------------------------------------

struct KyrOmpDiagnostic
{
    char severity;       // 'F', 'E', 'W', 'I'
    const char* id;      // "OSM-PAR" for compile messages, the error name for run-time errors
    const char* message; // the message text
    const char* file;    // the module's file ("<memory>" for memory texts)
    int line;            // 1-based, 0 when unknown
    const char* text;    // the source text or the run-time report (may be empty)
};
typedef void (*KyrOmpDiagnosticHandler)(const KyrOmpDiagnostic& d, void* user);

// Installs the handler (null restores the default) and returns the previous
// one. While a handler is installed, compile messages and run-time error
// reports are given to it and not written on the standard error stream; they
// are still counted.
KyrOmpDiagnosticHandler KyrOmpSetDiagnosticHandler(KyrOmpDiagnosticHandler handler, void* user);
// Gives d to the installed handler; false (nothing done) without one.
bool KyrOmpDiagnose(const KyrOmpDiagnostic& d);
