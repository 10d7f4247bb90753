// The replaceable abend and error-log record functions and their defaults.
#include "KyrVltErrorLogHooks.h"

#include "KyrAbendInfo.h"
#include "KyrDiagnostics.h"
#include "KyrPlatformTest.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {

void DefaultAbend(const char* message, const char* source, int line)
{
    char text[1100];
    std::snprintf(text, sizeof text, "%s(%d): %s", source ? source : "", line, message ? message : "");
    KyrSysLogAbend(text);
    // An abend ends the process.
    KyrFatalError(message ? message : "", nullptr, nullptr, nullptr, source ? source : "", line);
}

void DefaultRecord(int severity, const char* source, int line, const char* errorId, const char* message)
{
    FILE* err = KyrPlatformStdErr();
    if (!err) return;
    std::fprintf(err, "%s(%d): [%d] %s%s%s\n", source ? source : "", line, severity, errorId ? errorId : "",
                 errorId && *errorId ? ": " : "", message ? message : "");
    std::fflush(err);
}

std::atomic<KyrVltAbendFunction> g_abend{&DefaultAbend};
std::atomic<KyrVltErrorRecordFunction> g_record{&DefaultRecord};

} // namespace

KyrVltAbendFunction KyrVltSetAbendFunction(KyrVltAbendFunction function) noexcept
{
    return g_abend.exchange(function ? function : &DefaultAbend, std::memory_order_acq_rel);
}

KyrVltErrorRecordFunction KyrVltSetErrorRecordFunction(KyrVltErrorRecordFunction function) noexcept
{
    return g_record.exchange(function ? function : &DefaultRecord, std::memory_order_acq_rel);
}

void KyrVltLogAbendFunction(const char* message, const char* source, int line)
{
    g_abend.load(std::memory_order_acquire)(message, source, line);
}

void KyrVltLogAbendPrintfFunction(const char* source, int line, const char* format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format ? format : "", args);
    va_end(args);
    KyrVltLogAbendFunction(text, source, line);
}

void KyrVltLogErrorRecord(int severity, const char* source, int line, const char* errorId,
                          const char* message)
{
    g_record.load(std::memory_order_acquire)(severity, source, line, errorId, message);
}
