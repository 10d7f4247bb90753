// What the error log shares with the rest of the kernel: the host tool's
// print function, the option table of error identifiers, the session error
// log and the framework of a source path.
#pragma once

#include "KyrVltUTF8String.h"

#include <cstdint>
#include <string>

class KyrVltKeyString;

// The host tool's print function: "ZqPrintf" of the first of the modules
// "ZqRuntime.dll", "ZqBatch2.exe", "ZqBatch.exe" loaded in the process, or
// null. Looked up once per process; the answer (null included) is kept.
typedef int (*KyrVltHostPrintFunction)(const char* format, ...);
KyrVltHostPrintFunction KyrVltGetHostPrintFunction() noexcept;

// What follows the last "/" or "\" of source (all of it without either).
const char* KyrVltFileNamePart(const char* source) noexcept;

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
// their own) in the error log's state, creating the state.
void KyrVltAddErrorLogOptions(const KyrVltKeyString& id, uint32_t bits);
// The options of id, or of "*" when id has none, or 0.
uint32_t KyrVltGetErrorLogOptions(const KyrVltKeyString& id);

// The framework a path belongs to: "<fw>" for ".../<fw>/<module>.m/src/..."
// and ".../<fw>/<module>.m/LocalInterfaces/...", "<fw>" for
// ".../<fw>/PublicInterfaces/..." (and ProtectedInterfaces,
// PrivateInterfaces, FunctionTests); empty otherwise. "/" and "\" both
// separate; names compare ignoring case.
std::string KyrVltFrameworkOfPath(const char* path);

// The session error log: adds one entry (source as passed, kept by address).
void KyrVltSessionLogAdd(const char* source, int line, const std::string& message);
// Empties it; sequence numbers and capacity stay.
void KyrVltSessionLogClear();
// The capacity N and the number of entries held now.
int KyrVltSessionLogCapacity();
int KyrVltSessionLogSize();
