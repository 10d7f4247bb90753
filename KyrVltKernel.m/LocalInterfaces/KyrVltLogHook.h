// Log step of the kernel's messages for people.
//
// Messages go through a replaceable function, so that the components that
// log do not depend on the log text stream: the default writes one line on
// the library's standard error stream; the log text stream installs its own
// when it exists.
#pragma once

// A message: the severity letter ('E' or 'F' error, 'W' warning, 'I'
// information, 'w' quiet warning), the identifier ("VLT-FTA_1") and the text.
typedef void (*KyrVltLogFunction)(char severity, const char* id, const char* text);

// Installs the log step and returns the previous one; null restores the
// default.
KyrVltLogFunction KyrVltSetLogFunction(KyrVltLogFunction function) noexcept;

// The default step: "[<severity>] <id>: <text>\n" on KyrPlatformStdErr().
void KyrVltDefaultLog(char severity, const char* id, const char* text) noexcept;

// Logs one message through the installed step. A message logged while the
// calling thread is already reporting goes to the default step, so that a
// replaced step never runs inside itself. Null texts count as "".
void KyrVltLog(char severity, const char* id, const char* text) noexcept;
