// The host tool's print function and the file name part of a source.
#include "../LocalInterfaces/KyrVltErrorLogShared.h"

#include "KyrSystem.h"

#include <atomic>

namespace {

// Published once: the address (null when none was found), then the mark.
std::atomic<void*> g_hostPrint{nullptr};
std::atomic<bool> g_hostPrintKnown{false};

} // namespace

KyrVltHostPrintFunction KyrVltGetHostPrintFunction() noexcept
{
    if (g_hostPrintKnown.load(std::memory_order_acquire))
        return reinterpret_cast<KyrVltHostPrintFunction>(g_hostPrint.load(std::memory_order_acquire));
    void* found = nullptr;
    for (const char* module : {"ZqRuntime.dll", "ZqBatch2.exe", "ZqBatch.exe"}) {
        found = KyrGetLoadedModuleFunction(module, "ZqPrintf");
        if (found != nullptr) break;
    }
    // The first lookup to finish wins; later ones take its answer.
    void* expected = nullptr;
    if (found != nullptr) g_hostPrint.compare_exchange_strong(expected, found, std::memory_order_acq_rel);
    g_hostPrintKnown.store(true, std::memory_order_release);
    return reinterpret_cast<KyrVltHostPrintFunction>(g_hostPrint.load(std::memory_order_acquire));
}

const char* KyrVltFileNamePart(const char* source) noexcept
{
    if (source == nullptr) return "";
    const char* name = source;
    for (const char* c = source; *c != '\0'; ++c)
        if (*c == '/' || *c == '\\') name = c + 1;
    return name;
}
