// Compile and run-time error records, their per-module summary, the
// diagnostics handler of tools and the library's message catalog.
#include "KyrOmpCompiler.h"

#include "KyrOmpInternal.h"
#include "KyrOmpModule.h"
#include "KyrPlatformTest.h"
#include "KyrVltAssert.h"
#include "KyrVltLogerr.h"
#include "KyrVltTextStream.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

static const char VLT_SOURCE_NAME[] = "KyrOmp.m/src/KyrOmpErrors";

namespace {

struct Diagnostics
{
    KyrOmpDiagnosticHandler handler = nullptr;
    void* user = nullptr;
    // The compile message in progress: its fields, and the stream callers
    // append the rest of the message to.
    bool pending = false;
    char severity = 0;
    std::string message, file, text;
    int line = 0;
    std::unique_ptr<KyrVltTextStream> rest;
};

// Compiling happens on one thread at a time: one record is enough.
Diagnostics& State()
{
    static Diagnostics* d = new Diagnostics;
    return *d;
}

std::string Text(const KyrVltTextStream& s)
{
    const KyrVltUTF8String t = s.ToUTF8String();
    std::string out(t.rawMeat() != nullptr ? t.rawMeat() : "", static_cast<size_t>(t.length()));
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

} // namespace

KyrOmpDiagnosticHandler KyrOmpSetDiagnosticHandler(KyrOmpDiagnosticHandler handler, void* user)
{
    KyrOmpDetail::FlushDiagnostic();
    Diagnostics& d = State();
    const KyrOmpDiagnosticHandler previous = d.handler;
    d.handler = handler;
    d.user = handler != nullptr ? user : nullptr;
    return previous;
}

bool KyrOmpDiagnose(const KyrOmpDiagnostic& diagnostic)
{
    Diagnostics& d = State();
    if (d.handler == nullptr) return false;
    d.handler(diagnostic, d.user);
    return true;
}

bool KyrOmpDetail::DiagnosticsHooked() noexcept
{
    return State().handler != nullptr;
}

void KyrOmpDetail::FlushDiagnostic() noexcept
{
    Diagnostics& d = State();
    if (!d.pending) return;
    d.pending = false;
    std::string message = d.message + (d.rest != nullptr ? Text(*d.rest) : std::string());
    d.rest.reset();
    if (d.handler == nullptr) return;
    const KyrOmpDiagnostic diagnostic = {d.severity,     "OSM-PAR", message.c_str(),
                                         d.file.c_str(), d.line,    d.text.c_str()};
    KyrOmpDetail::LogToFile(diagnostic);
    d.handler(diagnostic, d.user);
}

void KyrOmpDetail::LogToFile(const KyrOmpDiagnostic& d) noexcept
{
    // The harness log keeps what the handler takes off standard error.
    KyrVltTextStream& file = hrnlog();
    file << "[" << d.severity << "] ";
    if (std::strcmp(d.id, "OSM-PAR") != 0) file << "OSM-PAR: ";
    file << d.id << ": " << d.message << " " << d.file << "(" << d.line << ")";
    if (d.text != nullptr && *d.text != 0) file << ": " << d.text;
    file << "\n";
    file.flush();
}

void KyrOmpDetail::RegisterMessageCatalog() noexcept
{
    // The catalog lives in the library itself, so that a build tree and an
    // install find it alike; its messages are the keys themselves.
    static std::once_flag once;
    std::call_once(once, [] { KyrTestRegisterMsg("KyrOsmParser", "OSM-PAR", "OSM compiler"); });
}

KyrVltTextStream& KyrOmpErrors::logerr(const KyrOmp_module* module, char severity, const char* message,
                                       int line, const char* text)
{
    if (severity == 'E' || severity == 'F') ++m_errors;
    if (severity == 'W') ++m_warnings;
    const char* file = module != nullptr ? module->file_name() : "";
    Diagnostics& d = State();
    KyrOmpDetail::FlushDiagnostic();
    if (d.handler != nullptr) {
        d.pending = true;
        d.severity = severity;
        d.message = message != nullptr ? message : "";
        d.file = file;
        d.line = line;
        d.text = text != nullptr ? text : "";
        d.rest = std::make_unique<KyrVltTextStream>();
        return *d.rest;
    }
    // The record keeps its letter (a warning then reaches the standard error
    // stream only when tracing is on) rather than passing as an error.
    KyrVltTextStream& out = ::logerr(severity, "OSM-PAR", message != nullptr ? message : "");
    out << " " << file << "(" << line << ")";
    if (text != nullptr && *text != 0) {
        out << ": ";
        if (*text == '\n') {
            out << "\\n";
            ++text;
        }
        out << text;
    }
    return out;
}

KyrVltTextStream& KyrOmpErrors::logerr(const KyrOmpRTEErrorDescription& error)
{
    VLTASSERT_T(error.GetModule() != nullptr, "iED.m_module");
    KyrOmp_module* module = error.GetModule();
    unsigned int line = 0;
    if (module != nullptr && error.GetPc() > 0) line = module->Module().pc_to_lineno(error.GetPc() - 1);
    const char* name = error.GetName().asChar();
    return logerr(module, error.GetClass(), name != nullptr ? name : "", static_cast<int>(line), "");
}

int KyrOmpErrors::blame(const KyrOmp_module& module, const char* phase)
{
    KyrOmpDetail::FlushDiagnostic();
    if (m_errors != 0)
        std::fprintf(KyrPlatformStdErr(), "%s: [E] OSM-PAR: %u error(s) found during %s\n",
                     module.file_name(), m_errors, phase);
    if (m_warnings != 0 && module.get_flags() > KyrOmpModuleWarnings)
        std::fprintf(KyrPlatformStdErr(), "%s: [W] OSM-PAR: %u warning(s) found during %s\n",
                     module.file_name(), m_warnings, phase);
    m_warnings = 0;
    return static_cast<int>(m_errors);
}
