// Abend and error-log records of the kernel, before the error log exists.
//
// Each goes through a replaceable function. The abend default records the
// text with the platform (KyrSysLogAbend, which adds the providers' reports)
// and stops the process through KyrFatalError; the record default writes one
// line on the library's standard error stream. The error log installs its
// own functions when it is loaded.
#pragma once

// An abend: the message, the source file and line.
typedef void (*KyrVltAbendFunction)(const char* message, const char* source, int line);
// A record with a severity (0 information), the source file and line, an
// error identifier (may be null) and the message.
typedef void (*KyrVltErrorRecordFunction)(int severity, const char* source, int line, const char* errorId,
                                          const char* message);

// Install a function and return the previous one; null restores the default.
KyrVltAbendFunction KyrVltSetAbendFunction(KyrVltAbendFunction function) noexcept;
KyrVltErrorRecordFunction KyrVltSetErrorRecordFunction(KyrVltErrorRecordFunction function) noexcept;

// Severities of KyrVltLogErrorRecord.
enum { kVltErrorRecordInformation = 0 };

// Logs message with the abend severity (returns only when the function does).
void KyrVltLogAbendFunction(const char* message, const char* source, int line);
// Formats the arguments as printf does (cut to 1023 bytes), then logs the
// result as KyrVltLogAbendFunction does.
__attribute__((format(printf, 3, 4))) void KyrVltLogAbendPrintfFunction(const char* source, int line,
                                                                        const char* format, ...);
// Logs one record through the installed function.
void KyrVltLogErrorRecord(int severity, const char* source, int line, const char* errorId,
                          const char* message);
