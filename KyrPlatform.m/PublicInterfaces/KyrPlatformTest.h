// Test control of the platform layer: lets tests replace what the platform
// does on a fatal error or a failed check, and observe what it reports.
// Each setter returns the previous value; a null handler restores the default.
#pragma once

#include "KyrDiagnostics.h"

#include <cstdio>

typedef void (*KyrFatalErrorHandler)(const char* message, const char* text2, const char* text3,
                                     const char* text4, const char* file, int line);
typedef int (*KyrCheckFailureHandler)(const char* message, const char* text2, const char* text3,
                                      const char* text4, const char* file, int line);

KyrFatalErrorHandler KyrTestSetFatalErrorHandler(KyrFatalErrorHandler handler);
KyrCheckFailureHandler KyrTestSetCheckFailureHandler(KyrCheckFailureHandler handler);

// The standard error stream the library writes to (stderr by default).
FILE* KyrPlatformStdErr();
FILE* KyrTestSetStdErr(FILE* stream);
