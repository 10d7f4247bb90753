// System services of the platform layer: environment, dynamic lookup, exit hooks.
#pragma once

#include "KyrPlatformTypes.h"

// The value of an environment variable, or null when it is unset.
const char* KyrGetEnv(const char* name);
