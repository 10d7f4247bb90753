// Abend records, the providers of their information texts, and the text
// memory dumps.
#include "KyrAbendInfo.h"

#include "KyrPlatformTest.h"
#include "KyrStackTrace.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace {
// Gathers the text that goes with an abend from a process-wide list of provider objects, which
// enter themselves on construction and leave on destruction. The abend log and the memory dump
// share one collection pass, run under the list's lock, and both substitute a fixed line if that
// pass throws. The finished log goes to the installed recorder if there is one, otherwise to the
// platform's error stream.
struct Providers
{
    // Recursive: a provider may itself record an abend while reporting.
    std::recursive_mutex lock;
    // Pointers are not owned. Their order is that of construction, and so is the order of the
    // report.
    std::vector<KyrAbendInfo*> live;
};

Providers& TheProviders()
{
    // Never deleted, so providers with static lifetime can still take themselves off the list
    // during process exit.
    static Providers* providers = new Providers;
    return *providers;
}

std::atomic<KyrAbendRecorder> g_recorder{nullptr};

std::string CollectReports()
{
    std::string report;
    Providers& providers = TheProviders();
    // Held across the provider calls: a provider being destroyed on another thread waits here
    // until the pass ends.
    std::lock_guard<std::recursive_mutex> lock(providers.lock);
    for (KyrAbendInfo* provider : providers.live) {
        // The provider hands over a malloc'ed text, released below; null means it has nothing to
        // say. Number 7, title "Heap: " and text "ok" give "[ABEND INFO 7] Heap: ok".
        char* text = provider->GetInformationText();
        if (!text) continue;
        char head[96];
        std::snprintf(head, sizeof head, "[ABEND INFO %d] ", provider->GetInformationNumber());
        report += head;
        report += provider->GetTitle();
        report += text;
        report += "\n";
        std::free(text);
    }
    return report;
}
} // namespace

KyrAbendInfo::KyrAbendInfo(int informationNumber) : m_number(informationNumber), m_title(nullptr)
{
    try {
        Providers& providers = TheProviders();
        std::lock_guard<std::recursive_mutex> lock(providers.lock);
        providers.live.push_back(this);
    } catch (...) {
        // Without room the provider simply takes no part in abend records.
    }
}

KyrAbendInfo::~KyrAbendInfo()
{
    Providers& providers = TheProviders();
    {
        std::lock_guard<std::recursive_mutex> lock(providers.lock);
        for (size_t i = 0; i < providers.live.size(); ++i) {
            if (providers.live[i] == this) {
                providers.live.erase(providers.live.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
        }
    }
    std::free(m_title);
}

HRESULT KyrAbendInfo::SetInformationSpecs(int informationNumber, const char* title, int, int)
{
    // Copied before the old title is freed, so a failed allocation leaves title and number as they
    // were. The last two arguments are ignored.
    char* copy = strdup(title ? title : "");
    if (!copy) return E_OUTOFMEMORY;
    std::free(m_title);
    m_title = copy;
    m_number = informationNumber;
    return S_OK;
}

char* KyrAbendInfo::GetInformationText()
{
    return nullptr;
}

void KyrSysLogAbend(const char* text)
{
    if (!text) text = "";
    std::string report;
    try {
        report = CollectReports();
    } catch (...) {
        report = "(no room for the abend information)\n";
    }
    KyrAbendRecorder recorder = g_recorder.load(std::memory_order_acquire);
    if (recorder) {
        // The report belongs to this call, so a recorder that wants to keep it must copy it.
        recorder(text, report.c_str());
        return;
    }
    FILE* out = KyrPlatformStdErr();
    std::fprintf(out, "[ABEND] %s\n%s", text, report.c_str());
    std::fflush(out);
}

KyrAbendRecorder KyrTestSetAbendRecorder(KyrAbendRecorder recorder)
{
    return g_recorder.exchange(recorder);
}

std::string KyrTestCollectAbendInfo()
{
    return CollectReports();
}

int KyrSysWriteMemoryDump(FILE* file, int dumpType, KyrThreadId thread, const char* reason)
{
    if (file == nullptr) return 0;
    const bool full = dumpType == KyrMemoryDumpFull;
    std::fprintf(file, "memory dump (%s)\nprocess %u, thread %llu\nreason: %s\n", full ? "full" : "normal",
                 static_cast<unsigned>(getpid()), static_cast<unsigned long long>(thread),
                 reason ? reason : "");
    // The stack printer walks the calling thread, so a dump asked for another thread has no stack
    // section.
    if (thread == KyrThreads::GetCurrentThreadId()) {
        std::fputs("stack:\n", file);
        // Skips this writer itself.
        KyrBasicStackTrace::Print(1, 0, file);
    }
    std::string report;
    try {
        report = CollectReports();
    } catch (...) {
        report = "(no room for the abend information)\n";
    }
    std::fputs("abend information:\n", file);
    std::fputs(report.c_str(), file);
    if (full) {
        std::fputs("memory map:\n", file);
        if (FILE* maps = std::fopen("/proc/self/maps", "r")) {
            char chunk[4096];
            size_t n;
            while ((n = std::fread(chunk, 1, sizeof chunk, maps)) > 0)
                std::fwrite(chunk, 1, n, file);
            std::fclose(maps);
        }
    }
    // Earlier write failures stay recorded in the stream's error flag, so it is tested as well as
    // the final flush. The stream stays open for the caller.
    return std::fflush(file) == 0 && !std::ferror(file) ? 1 : 0;
}
