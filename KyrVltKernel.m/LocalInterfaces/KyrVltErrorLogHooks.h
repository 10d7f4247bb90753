// Abend and error-log records of the kernel's streams.
//
// Each goes through a replaceable function, so that tests and fuzz targets
// can observe an abend without ending the process. The defaults are the
// error log's: an abend is logged with KyrVlt::SevAbend (which ends the
// process), a record goes through KyrVlt::LogError.
#pragma once

// An abend: the message, the source file and line.
typedef void (*KyrVltAbendFunction)(const char* message, const char* source, int line);
// A record with a severity (KyrVlt::Severity), the source file and line, an
// error identifier (may be null) and the message.
typedef void (*KyrVltErrorRecordFunction)(int severity, const char* source, int line, const char* errorId,
                                          const char* message);

// Install a function and return the previous one; null restores the default.
KyrVltAbendFunction KyrVltSetAbendFunction(KyrVltAbendFunction function) noexcept;
KyrVltErrorRecordFunction KyrVltSetErrorRecordFunction(KyrVltErrorRecordFunction function) noexcept;

// Severities of KyrVltLogErrorRecord.
enum { kVltErrorRecordInformation = 0 };

// Logs message as an abend through the installed function (returns only when
// the function does).
void KyrVltKernelAbend(const char* message, const char* source, int line);
// Formats the arguments as printf does (cut to 1023 bytes), then logs the
// result as KyrVltKernelAbend does.
__attribute__((format(printf, 3, 4))) void KyrVltKernelAbendPrintf(const char* source, int line,
                                                                   const char* format, ...);
// Logs one record through the installed function.
void KyrVltLogErrorRecord(int severity, const char* source, int line, const char* errorId,
                          const char* message);
