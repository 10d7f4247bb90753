// Named traces, all off unless a test enables them.
#include "TqlSysTrace.h"

#include "KyrPlatformTest.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

namespace {
struct Switches
{
    std::mutex lock;
    std::set<std::string> enabled;
};

Switches& TheSwitches()
{
    // Allocated once and never deleted, so traces can still be queried during static destruction.
    static Switches* switches = new Switches;
    return *switches;
}
} // namespace

// Keeps its own copy, so the caller's text need not outlive the trace; null becomes an empty name.
// The destructor releases it with free, to match strdup.
TqlSysTrace::TqlSysTrace(const char* name) : m_name(strdup(name ? name : "")) {}

TqlSysTrace::~TqlSysTrace()
{
    std::free(m_name);
}

int TqlSysTrace::IsActive() const
{
    return IsEnabled(GetName());
}

int TqlSysTrace::IsEnabled(const char* name)
{
    if (!name) return 0;
    try {
        Switches& switches = TheSwitches();
        std::lock_guard<std::mutex> lock(switches.lock);
        // The lookup builds a std::string from name, which may throw; the handler then reports the
        // trace as off.
        return switches.enabled.count(name) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

void TqlSysTrace::Error(const TqlSysTrace* trace, const char* source, int line, const char* format, ...)
{
    // Tested before any formatting, so a disabled trace costs only the lookup.
    if (!trace || !format || !trace->IsActive()) return;
    char text[2048];
    va_list args;
    va_start(args, format);
    // Longer messages are cut to 2047 characters plus the terminator.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    FILE* out = KyrPlatformStdErr();
    std::fprintf(out, "[%s] %s(%d): %s\n", trace->GetName(), source ? source : "?", line, text);
    std::fflush(out);
}

int KyrTestSetTraceEnabled(const char* name, int enabled)
{
    if (!name) return 0;
    Switches& switches = TheSwitches();
    std::lock_guard<std::mutex> lock(switches.lock);
    // Read under the same lock as the change, so a test can pass the result back later to restore
    // the earlier setting.
    int previous = switches.enabled.count(name) ? 1 : 0;
    if (enabled)
        switches.enabled.insert(name);
    else
        switches.enabled.erase(name);
    return previous;
}
