// The replaceable abend and error-log record functions and their defaults.
#include "KyrVltErrorLogHooks.h"

#include "KyrVltLogError.h"
#include "KyrVltTextStream.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {

// Sends abends and error records through two atomic function pointers, which may be replaced while
// other threads are reporting. Each pointer starts at a default function, and a null argument to
// its setter puts that default back, so the calls through it need no null check. The printf form
// builds its text first and then takes the same path as a plain abend.
void DefaultAbend(const char* message, const char* source, int line)
{
    KyrVltLogAbendFunction(message ? message : "", source, line);
}

void DefaultRecord(int severity, const char* source, int line, const char* errorId, const char* message)
{
    KyrVlt::LogError(static_cast<KyrVlt::Severity>(severity), source, line, errorId,
                     [message](KyrVltTextStream& s) { s << (message ? message : ""); });
}

std::atomic<KyrVltAbendFunction> g_abend{&DefaultAbend};
std::atomic<KyrVltErrorRecordFunction> g_record{&DefaultRecord};

} // namespace

KyrVltAbendFunction KyrVltSetAbendFunction(KyrVltAbendFunction function) noexcept
{
    // The exchange hands back the function in force until now, which a caller can keep and set
    // again later.
    return g_abend.exchange(function ? function : &DefaultAbend, std::memory_order_acq_rel);
}

KyrVltErrorRecordFunction KyrVltSetErrorRecordFunction(KyrVltErrorRecordFunction function) noexcept
{
    return g_record.exchange(function ? function : &DefaultRecord, std::memory_order_acq_rel);
}

void KyrVltKernelAbend(const char* message, const char* source, int line)
{
    g_abend.load(std::memory_order_acquire)(message, source, line);
}

void KyrVltKernelAbendPrintf(const char* source, int line, const char* format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    // Text beyond 1023 characters is cut off.
    std::vsnprintf(text, sizeof text, format ? format : "", args);
    va_end(args);
    KyrVltKernelAbend(text, source, line);
}

void KyrVltLogErrorRecord(int severity, const char* source, int line, const char* errorId,
                          const char* message)
{
    g_record.load(std::memory_order_acquire)(severity, source, line, errorId, message);
}
