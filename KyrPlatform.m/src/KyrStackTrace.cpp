// Stack traces from the system's unwinder, symbolised by the dynamic loader.
#include "KyrStackTrace.h"

#include "KyrPlatformTest.h"

#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <new>
#include <string>

namespace {
// Captures return addresses with backtrace, turns them into texts of function and module name, and
// prints these one to a line. GetTrace locates its caller's frame, leaves out the frames to skip
// and has EntryText symbolise the rest at once, so that printing needs only the stored texts.
// m_entries and m_depth change together: a capture or copy that runs out of memory for its entries
// leaves an empty trace.
constexpr int kMaxFrames = 256;

// "ns::f(int) const" -> "ns::f": drops the outermost trailing parameter list.
std::string StripParameters(std::string name)
{
    size_t end = name.size();
    while (end > 0 && name[end - 1] != ')')
        --end;
    if (end == 0) return name;
    // Counting depth backwards finds the '(' that matches the last ')', not merely the nearest
    // one: "f(int (*)(char))" is cut to "f".
    int depth = 0;
    for (size_t i = end; i-- > 0;) {
        if (name[i] == ')')
            ++depth;
        else if (name[i] == '(' && --depth == 0) {
            // Cutting at position 0 would leave nothing, so a name such as "(anonymous
            // namespace)::x" is kept whole.
            if (i > 0) name.resize(i);
            return name;
        }
    }
    return name;
}

std::string EntryText(void* address)
{
    Dl_info info;
    // dladdr may fail without filling info, yet dli_fname is tested below in either case.
    std::memset(&info, 0, sizeof info);
    std::string text;
    if (dladdr(address, &info) && info.dli_sname) {
        int status = -1;
        char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        // A plain C symbol does not demangle and is shown as it stands.
        text = status == 0 && demangled ? StripParameters(demangled) : std::string(info.dli_sname);
        std::free(demangled);
    } else {
        char hex[32];
        std::snprintf(hex, sizeof hex, "%p", address);
        text = hex;
    }
    // For f(int) in /lib/libdemo.so the text becomes "f<libdemo.so:0>"; an address without a
    // symbol has its hex value in place of the name.
    if (info.dli_fname && *info.dli_fname) {
        const char* module = std::strrchr(info.dli_fname, '/');
        text += "<";
        text += module ? module + 1 : info.dli_fname;
        text += ":0>";
    }
    return text;
}
} // namespace

KyrStackTrace::~KyrStackTrace()
{
    delete[] m_entries;
}

KyrStackTrace::KyrStackTrace(const KyrStackTrace& other) : m_entries(nullptr), m_depth(0)
{
    *this = other;
}

KyrStackTrace& KyrStackTrace::operator=(const KyrStackTrace& other)
{
    if (this == &other) return *this;
    KyrStackTraceEntry* entries =
        other.m_depth ? new (std::nothrow) KyrStackTraceEntry[other.m_depth] : nullptr;
    // If the allocation failed the copy becomes empty; it does not keep its former entries.
    int depth = entries ? other.m_depth : 0;
    for (int i = 0; i < depth; ++i)
        entries[i] = other.m_entries[i];
    delete[] m_entries;
    m_entries = entries;
    m_depth = depth;
    return *this;
}

int KyrStackTrace::GetTrace(int skip, int maxDepth)
{
    delete[] m_entries;
    m_entries = nullptr;
    m_depth = 0;
    if (skip < 0) skip = 0;
    if (maxDepth <= 0) return 0;
    if (maxDepth > kMaxFrames) maxDepth = kMaxFrames;
    void* frames[kMaxFrames + 1];
    // The 1 stands for this function's own frame: with skip 1 and maxDepth 10, twelve frames are
    // wanted.
    int wanted = skip + 1 + maxDepth;
    int n = backtrace(frames, wanted > kMaxFrames + 1 ? kMaxFrames + 1 : wanted);
    // The caller's frame is the one holding this call's return address:
    // instrumented builds put frames of their own before it.
    int first = 1;
    void* const caller = __builtin_return_address(0);
    // If the address is not among the frames, first stays 1, the place just after this function's
    // own frame.
    for (int i = 0; i < n; ++i)
        if (frames[i] == caller) {
            first = i;
            break;
        }
    first += skip;
    if (n <= first) return 0;
    int depth = n - first;
    if (depth > maxDepth) depth = maxDepth;
    try {
        m_entries = new KyrStackTraceEntry[depth];
        for (int i = 0; i < depth; ++i) {
            m_entries[i].m_address = frames[first + i];
            std::string text = EntryText(frames[first + i]);
            m_entries[i].m_text = KyrString(text.c_str(), static_cast<int>(text.size()));
        }
        m_depth = depth;
    } catch (...) {
        // A partly filled array is discarded, so that GetEntry never sees entries without a text.
        delete[] m_entries;
        m_entries = nullptr;
        m_depth = 0;
    }
    return m_depth;
}

const KyrStackTraceEntry* KyrStackTrace::GetEntry(int i) const noexcept
{
    return i >= 0 && i < m_depth ? &m_entries[i] : nullptr;
}

void KyrBasicStackTrace::Print(const KyrStackTrace& trace, int skip, int, FILE* out)
{
    if (!out) out = KyrPlatformStdErr();
    for (int i = skip < 0 ? 0 : skip; i < trace.GetDepth(); ++i) {
        std::fprintf(out, " %s\n", trace.GetEntry(i)->m_text.CastToCharPtr());
    }
    std::fflush(out);
}

void KyrBasicStackTrace::Print(int skip, int flags, FILE* out)
{
    KyrStackTrace trace;
    // Skipping one frame starts the trace at the caller of this Print. The skip argument is
    // applied later, to the entries being printed.
    trace.GetTrace(1);
    Print(trace, skip, flags, out);
}
