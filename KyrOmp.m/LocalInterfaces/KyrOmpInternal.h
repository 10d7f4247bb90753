// Shared pieces of the script runtime's sources.
#pragma once

#include "KyrOmpAny.h"
#include "KyrVltAnyConvert.h"

// Bounds the recursion through nested script objects (lists holding lists,
// a list holding itself): each level that may recurse holds a guard and
// stops when Deep is true.
class KyrOmpDepthGuard
{
public:
    KyrOmpDepthGuard() noexcept { ++s_depth; }
    ~KyrOmpDepthGuard() { --s_depth; }
    KyrOmpDepthGuard(const KyrOmpDepthGuard&) = delete;
    KyrOmpDepthGuard& operator=(const KyrOmpDepthGuard&) = delete;

    bool Deep() const noexcept { return s_depth > KyrVltAnyMaxNesting; }

private:
    static thread_local int s_depth;
};

struct KyrOmpDiagnostic;

namespace KyrOmpDetail {
// Installs the environment's hooks in the kernel (map factory, error names,
// attribute reader).
void InstallKernelHooks() noexcept;
// The built-in tables installed by init_operators.
void InstallBuiltinOperators(class KyrOmpEnv& env) noexcept;
// The table of module values (attributes are the module's globals).
void InstallModuleOperators(class KyrOmpEnv& env) noexcept;
// out = a new error value of that name, class 'E'; returns out.
KyrOmpAny& ErrorValue(KyrOmpAny& out, const char* name) noexcept;
// Gives the compile message in progress to the diagnostics handler (when
// one is installed and a message is pending).
void FlushDiagnostic() noexcept;
// Writes the diagnostic's record into the harness log file.
void LogToFile(const KyrOmpDiagnostic& d) noexcept;
// True while a tool's diagnostics handler is installed.
bool DiagnosticsHooked() noexcept;
// The registered message catalog of the script library.
void RegisterMessageCatalog() noexcept;
} // namespace KyrOmpDetail
