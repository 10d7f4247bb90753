// Log step of the kernel's messages for people.
//
// Messages go through a replaceable function (tests watch them there); the
// default writes them on the log text stream.
#pragma once

// A message: the severity letter ('E' or 'F' error, 'W' warning, 'I'
// information, 'w' quiet warning), the identifier ("VLT-FTA_1") and the text.
typedef void (*KyrVltLogFunction)(char severity, const char* id, const char* text);

// Installs the log step and returns the previous one; null restores the
// default, KyrVltLogToLogerr.
KyrVltLogFunction KyrVltSetLogFunction(KyrVltLogFunction function) noexcept;

// The default step: one whole message on the log text stream, logerr(severity,
// id, text) ended at once. While the calling thread is writing another
// message it goes out on its own, leaving that one intact.
void KyrVltLogToLogerr(char severity, const char* id, const char* text);

// The last resort: "[<severity>] <id>: <text>\n" on KyrPlatformStdErr().
void KyrVltDefaultLog(char severity, const char* id, const char* text) noexcept;

// Logs one message through the installed step. A message logged while the
// calling thread is already reporting goes to KyrVltDefaultLog, so that a
// replaced step never runs inside itself. Null texts count as "".
void KyrVltLog(char severity, const char* id, const char* text) noexcept;
