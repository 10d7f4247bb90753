// System services of the platform layer: environment, dynamic lookup, exit
// hooks and measurement points.
#pragma once

#include "KyrPlatformTypes.h"

// The value of an environment variable, or null when it is unset.
const char* KyrGetEnv(const char* name);

// The address of the exported function of a library, or null when the
// library or the function is missing. Functions registered in-process
// (KyrPlatformTest.h) come first; otherwise the library "lib<library>.so" is
// loaded through the normal loader search. A library name that is empty or
// holds "/", "\" or ".." is refused (null). The last four arguments are
// reserved (the callers pass null, 0 or -1, 1, 0).
void* KyrGetFunctionAddress(const char* library, const char* function, void* reserved1 = nullptr,
                            int reserved2 = 0, int reserved3 = 1, int reserved4 = 0);

// The export function of a module that is already loaded in the process, or
// null: registered functions first, then a loaded module of that exact name
// (never loaded by this call). Names with "/", "\" or ".." are refused.
void* KyrGetLoadedModuleFunction(const char* module, const char* function);

// Runs function when the process ends. The mode is reserved (3). 0 on
// success, negative when the function cannot be registered.
int KyrCallOnExit(void (*function)(), int mode);

// Performance measurement points; they do nothing here.
void KyrMakeStartPoint(void* context, const char* pointName, int flags);
void KyrMakeStopPoint(void* context, const char* pointName, int flags);
