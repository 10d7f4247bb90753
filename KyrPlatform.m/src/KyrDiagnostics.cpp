// Fatal errors, failed checks, the development stage and the library's
// standard error stream, each replaceable by tests.
#include "KyrDiagnostics.h"

#include "KyrPlatformTest.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {
// Sends fatal errors and failed checks through atomically replaceable handlers, and error output
// through a replaceable stream. By default a fatal error prints its place and message and aborts,
// while a failed check does nothing and returns 0. Each setter returns the previous setting in a
// form that can be passed back to restore it.
void DefaultFatalError(const char* message, const char*, const char*, const char*, const char* file, int line)
{
    FILE* out = KyrPlatformStdErr();
    std::fprintf(out, "%s(%d): %s\n", file ? file : "?", line, message ? message : "");
    std::fflush(out);
    std::abort();
}

int DefaultCheckFailure(const char*, const char*, const char*, const char*, const char*, int)
{
    return 0;
}

// Neither handler is ever null, because the setters store the default in place of null; callers
// can therefore invoke them without a test.
std::atomic<KyrFatalErrorHandler> g_fatal{&DefaultFatalError};
std::atomic<KyrCheckFailureHandler> g_check{&DefaultCheckFailure};
// Null stands for stderr, which is looked up at each use.
std::atomic<FILE*> g_stderr{nullptr};
std::atomic<int> g_developmentStage{0};
} // namespace

void KyrFatalError(const char* message, const char* text2, const char* text3, const char* text4,
                   const char* file, int line)
{
    // The default handler ends the process, but an installed one may return, and then this call
    // returns too.
    g_fatal.load(std::memory_order_acquire)(message, text2, text3, text4, file, line);
}

int KyrSysCheckFailure(const char* message, const char* text2, const char* text3, const char* text4,
                       const char* file, int line)
{
    return g_check.load(std::memory_order_acquire)(message, text2, text3, text4, file, line);
}

int KyrDevelopmentStage(int)
{
    return g_developmentStage.load(std::memory_order_relaxed);
}

KyrFatalErrorHandler KyrTestSetFatalErrorHandler(KyrFatalErrorHandler handler)
{
    KyrFatalErrorHandler previous = g_fatal.exchange(handler ? handler : &DefaultFatalError);
    // The default is reported as null, and passing null back installs it again.
    return previous == &DefaultFatalError ? nullptr : previous;
}

KyrCheckFailureHandler KyrTestSetCheckFailureHandler(KyrCheckFailureHandler handler)
{
    KyrCheckFailureHandler previous = g_check.exchange(handler ? handler : &DefaultCheckFailure);
    return previous == &DefaultCheckFailure ? nullptr : previous;
}

FILE* KyrPlatformStdErr()
{
    FILE* stream = g_stderr.load(std::memory_order_acquire);
    return stream ? stream : stderr;
}

FILE* KyrTestSetStdErr(FILE* stream)
{
    FILE* previous = g_stderr.exchange(stream);
    return previous ? previous : stderr;
}

int KyrTestSetDevelopmentStage(int stage)
{
    return g_developmentStage.exchange(stage);
}

void KyrLegacyListIndexFailure(int position) noexcept
{
    char text[64];
    // The longest text, for -2147483648, has 42 characters and fits. It lives on this stack frame,
    // so a handler must not keep the pointer.
    std::snprintf(text, sizeof text, "list position %d outside the list", position);
    KyrSysCheckFailure(text, nullptr, nullptr, nullptr, "KyrPlatform.m/src/KyrDiagnostics", __LINE__);
}
