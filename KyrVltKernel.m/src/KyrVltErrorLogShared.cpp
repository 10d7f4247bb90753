// The host tool's print function and the option table of error identifiers.
#include "../LocalInterfaces/KyrVltErrorLogShared.h"

#include "KyrSystem.h"
#include "KyrVltKeyString.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace {

// Published once: the address (null when none was found), then the mark.
std::atomic<void*> g_hostPrint{nullptr};
std::atomic<bool> g_hostPrintKnown{false};

struct Options
{
    std::mutex lock;
    std::unordered_map<const char*, uint32_t> bits; // by interned text
};

Options& TheOptions()
{
    static Options* options = new Options;
    return *options;
}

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

void KyrVltAddErrorLogOptions(const KyrVltKeyString& id, uint32_t bits)
{
    Options& options = TheOptions();
    std::lock_guard<std::mutex> hold(options.lock);
    options.bits[id.asChar()] |= bits;
}

uint32_t KyrVltGetErrorLogOptions(const KyrVltKeyString& id)
{
    static const KyrVltKeyString s_star("*");
    Options& options = TheOptions();
    std::lock_guard<std::mutex> hold(options.lock);
    auto it = options.bits.find(id.asChar());
    if (it == options.bits.end()) it = options.bits.find(s_star.asChar());
    return it == options.bits.end() ? 0u : it->second;
}
