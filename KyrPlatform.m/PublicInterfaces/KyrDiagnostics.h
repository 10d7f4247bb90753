// Diagnostics services of the platform layer. Their default behaviour can be
// replaced through KyrPlatformTest.h.
#pragma once

#include "KyrPlatformTypes.h"

// Reports a broken invariant: prints "file(line): message" on the library's
// standard error stream and aborts, unless a test installed another handler.
void KyrFatalError(const char* message, const char* text2, const char* text3, const char* text4,
                   const char* file, int line);

// Reports a failed recoverable check. Non-zero means "go on as if the check
// held"; the default answers 0.
int KyrSysCheckFailure(const char* message, const char* text2, const char* text3, const char* text4,
                       const char* file, int line);

// Non-zero in a development stage of the product; 0 by default. The argument
// is reserved (0).
int KyrDevelopmentStage(int reserved);
