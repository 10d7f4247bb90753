// The platform's error log: records of named fields, written in three steps.
#pragma once

#include "KyrPlatformTypes.h"

enum KyrSysErrLogSeverity { KyrSysErrLogInformation = 0, KyrSysErrLogError = 1, KyrSysErrLogWarning = 2 };

// Opens a record of the given kind and severity; text1, text2 and flags are
// reserved (null, null, 0). *handle receives the record's handle. E_POINTER
// for a null handle, E_FAIL when too many records are open.
HRESULT KyrSysErrLogExBegin(const char* kind, int severity, const char* text1, const char* text2, int* handle,
                            int flags);
// Adds a field to an open record; E_INVALIDARG for an unknown handle or a null name.
HRESULT KyrSysErrLogExAddField(int handle, const char* name, const char* value);
// Closes and stores the record; E_INVALIDARG for an unknown handle.
HRESULT KyrSysErrLogExEnd(int handle);
