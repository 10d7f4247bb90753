// The replaceable log step and its standard-error default.
#include "KyrVltLogHook.h"

#include "KyrPlatformTest.h"
#include "KyrVltReportHooks.h"

#include <atomic>
#include <cstdio>

namespace {

// Never null, since the setter turns null into the default, so KyrVltLog calls the loaded pointer
// unchecked.
std::atomic<KyrVltLogFunction> g_log{&KyrVltLogToLogerr};

} // namespace

// Returns the function it replaced, so a caller can restore it later.
KyrVltLogFunction KyrVltSetLogFunction(KyrVltLogFunction function) noexcept
{
    return g_log.exchange(function ? function : &KyrVltLogToLogerr, std::memory_order_acq_rel);
}

void KyrVltDefaultLog(char severity, const char* id, const char* text) noexcept
{
    FILE* err = KyrPlatformStdErr();
    if (!err) return;
    std::fprintf(err, "[%c] %s: %s\n", severity, id ? id : "", text ? text : "");
    std::fflush(err);
}

void KyrVltLog(char severity, const char* id, const char* text) noexcept
{
    if (!id) id = "";
    if (!text) text = "";
    // A message logged during a report goes straight to standard error, because the replaceable
    // function could otherwise re-enter itself without end.
    if (KyrVltIsReporting()) {
        KyrVltDefaultLog(severity, id, text);
        return;
    }
    KyrVltReportingGuard guard;
    g_log.load(std::memory_order_acquire)(severity, id, text);
}
