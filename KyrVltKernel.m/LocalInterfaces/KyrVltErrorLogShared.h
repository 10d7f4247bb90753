// What the error log shares with the log text stream and the condition
// handlers: the host tool's print function and the option table of error
// identifiers.
#pragma once

#include <cstdint>

class KyrVltKeyString;

// The host tool's print function: "ZqPrintf" of the first of the modules
// "ZqRuntime.dll", "ZqBatch2.exe", "ZqBatch.exe" loaded in the process, or
// null. Looked up once per process; the answer (null included) is kept.
typedef int (*KyrVltHostPrintFunction)(const char* format, ...);
KyrVltHostPrintFunction KyrVltGetHostPrintFunction() noexcept;

// Option bits per error identifier.
enum : uint32_t {
    kVltLogOptionVerbose = 1,
    kVltLogOptionHide = 2,
    kVltLogOptionPromote = 4,
    kVltLogOptionMinidump = 8,
    kVltLogOptionFulldump = 16,
    kVltLogOptionStacktrace = 32,
};
// Adds bits to the options of id ("*": identifiers without options of
// their own).
void KyrVltAddErrorLogOptions(const KyrVltKeyString& id, uint32_t bits);
// The options of id, or of "*" when id has none.
uint32_t KyrVltGetErrorLogOptions(const KyrVltKeyString& id);
