// Test control of the platform layer: lets tests replace what the platform
// does on a fatal error, a failed check or an abend, set its switches, feed
// its registries and observe what it reports.
// Each setter returns the previous value; a null handler restores the default.
#pragma once

#include "KyrDiagnostics.h"
#include "KyrThreads.h"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

struct KyrVltMlkObjectCallbacks;
struct KyrVltMlkRefCallbacks;

typedef void (*KyrFatalErrorHandler)(const char* message, const char* text2, const char* text3,
                                     const char* text4, const char* file, int line);
typedef int (*KyrCheckFailureHandler)(const char* message, const char* text2, const char* text3,
                                      const char* text4, const char* file, int line);

KyrFatalErrorHandler KyrTestSetFatalErrorHandler(KyrFatalErrorHandler handler);
KyrCheckFailureHandler KyrTestSetCheckFailureHandler(KyrCheckFailureHandler handler);

// The standard error stream the library writes to (stderr by default). A
// null stream restores stderr.
FILE* KyrPlatformStdErr();
FILE* KyrTestSetStdErr(FILE* stream);

// Abends: the recorder receives the abend text and the providers' reports
// (the text an abend would print after it) instead of the standard error
// stream.
typedef void (*KyrAbendRecorder)(const char* text, const char* report);
KyrAbendRecorder KyrTestSetAbendRecorder(KyrAbendRecorder recorder);
// The providers' reports as an abend would print them, without an abend.
std::string KyrTestCollectAbendInfo();

// What KyrDevelopmentStage answers.
int KyrTestSetDevelopmentStage(int stage);

// Enables or disables the trace of that name; returns whether it was enabled.
int KyrTestSetTraceEnabled(const char* name, int enabled);

// Platform error-log records, kept while capture is on (off by default;
// records are then dropped).
struct KyrTestErrLogRecord
{
    std::string kind;
    int severity = 0;
    std::vector<std::pair<std::string, std::string>> fields;
};
int KyrTestSetErrLogCapture(int on);
// The records kept so far, oldest first; the store is emptied.
std::vector<KyrTestErrLogRecord> KyrTestTakeErrLogRecords();

// In-process exports for KyrGetFunctionAddress and KyrGetLoadedModuleFunction:
// registers address under (library, function); a null address removes the
// entry. Returns the address registered before, or null.
void* KyrTestRegisterFunction(const char* library, const char* function, void* address);

// Message catalogs: adds (or replaces) one message of a catalog, creating
// the catalog. A non-null damage text makes the catalog fail to load with
// that error text; null repairs it.
void KyrTestRegisterMsg(const char* catalogName, const char* key, const char* text);
void KyrTestSetMsgCatalogDamage(const char* catalogName, const char* errorText);
// Forgets every registered catalog.
void KyrTestClearMsgCatalogs();

// The main thread's identifier; 0 means that no main thread is known. The
// default is the process's initial thread.
KyrThreadId KyrTestSetMainThreadId(KyrThreadId id);
// The next count calls of KyrThreads::Run fail (E_FAIL) without starting.
int KyrTestFailThreadStarts(int count);

// Leak tracker: the callback tables that registration fills into records
// (and fills into the records registered so far); null tables stop tracking.
void KyrTestSetMlkCallbacks(const KyrVltMlkObjectCallbacks* objectCallbacks,
                            const KyrVltMlkRefCallbacks* refCallbacks);
// Number of KyrVltMlkTracker::Register calls so far, and the framework name
// of the last one ("" before any).
int KyrTestMlkRegisterCount();
std::string KyrTestMlkLastFramework();
