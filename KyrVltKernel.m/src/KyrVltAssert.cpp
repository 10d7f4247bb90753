// Assertion reports, the integer overflow report and the byte sum that makes
// an outside memory checker read a buffer.
#include "KyrVltAssert.h"

#include "KyrPlatformTest.h"
#include "KyrSystem.h"
#include "KyrVltReportHooks.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

static const char VLT_SOURCE_NAME[] = "KyrVltKernel.m/src/KyrVltAssert";

// Constant-initialised, so that a check made during static initialisation
// already finds the platform's function.
constinit KyrVltFatalErrorFunction _KyrVltFatalError = &KyrFatalError;

namespace {

constexpr char kPrefix[] = "AssertionFailed: ";
constexpr size_t kPrefixLength = sizeof(kPrefix) - 1;
constexpr size_t kMessageBuffer = 256;
// The whole message holds at most 254 characters.
constexpr size_t kMessageMax = 254;
constexpr int kOverflowLine = 64;
constexpr int kSeverityAssert = 2;

std::atomic<KyrVltAssertLogFunction> g_assertLog{&KyrVltLogAssertRecord};
constinit thread_local int t_reportingDepth = 0;

const char* FileNamePart(const char* file)
{
    const char* name = file;
    for (const char* c = file; *c; ++c)
        if (*c == '/' || *c == '\\') name = c + 1;
    return name;
}

} // namespace

KyrVltAssertLogFunction KyrVltSetAssertLogFunction(KyrVltAssertLogFunction function) noexcept
{
    return g_assertLog.exchange(function ? function : &KyrVltLogAssertRecord);
}

void KyrVltDefaultAssertLog(int, const char* file, int line, const char* errorId,
                            const char* message) noexcept
{
    FILE* err = KyrPlatformStdErr();
    if (!err) return;
    std::fprintf(err, "%s(%d): %s: %s\n", FileNamePart(file ? file : ""), line, errorId ? errorId : "",
                 message ? message : "");
    std::fflush(err);
}

bool KyrVltIsReporting() noexcept
{
    return t_reportingDepth > 0;
}

KyrVltReportingGuard::KyrVltReportingGuard() noexcept : m_outermost(t_reportingDepth == 0)
{
    ++t_reportingDepth;
}

KyrVltReportingGuard::~KyrVltReportingGuard()
{
    --t_reportingDepth;
}

void _KyrVltAssertionFailed(const char* file, int line, const char* format, ...)
{
    char message[kMessageBuffer];
    std::memcpy(message, kPrefix, kPrefixLength);
    message[kPrefixLength] = '\0';
    if (format) {
        va_list args;
        va_start(args, format);
        const int n = std::vsnprintf(message + kPrefixLength, kMessageMax - kPrefixLength + 1, format, args);
        va_end(args);
        if (n < 0) message[kPrefixLength] = '\0';
    }
    message[kMessageBuffer - 1] = '\0';

    // An assertion raised while this thread reports (inside the error log or
    // the log stream) must not enter them again: it goes to the hook only.
    if (!KyrVltIsReporting()) {
        KyrVltReportingGuard guard;
        g_assertLog.load(std::memory_order_acquire)(kSeverityAssert, file, line, "VLTASSERT",
                                                    message + kPrefixLength);
    }

    // Read at each call: a client may have replaced it. A cleared hook falls
    // back to the platform's function rather than calling null.
    KyrVltFatalErrorFunction hook = _KyrVltFatalError;
    if (!hook) hook = &KyrFatalError;
    hook(message, nullptr, nullptr, nullptr, file, line);
}

void KyrVltOnIntegerOverflow(const void* value, uint64_t typeCode)
{
    char text[64] = "?";
    if (value) {
        // The value may sit at any address: read it by copy.
        auto read = [value](auto v) {
            std::memcpy(&v, value, sizeof(v));
            return v;
        };
        switch (typeCode) {
        case 2:
            std::snprintf(text, sizeof(text), "%u", static_cast<unsigned>(read(uint8_t())));
            break;
        case 3:
            std::snprintf(text, sizeof(text), "%d", static_cast<int>(read(int8_t())));
            break;
        case 4:
            std::snprintf(text, sizeof(text), "%u", static_cast<unsigned>(read(uint16_t())));
            break;
        case 5:
            std::snprintf(text, sizeof(text), "%d", static_cast<int>(read(int16_t())));
            break;
        case 8:
            std::snprintf(text, sizeof(text), "%u", static_cast<unsigned>(read(uint32_t())));
            break;
        case 9:
            std::snprintf(text, sizeof(text), "%d", static_cast<int>(read(int32_t())));
            break;
        case 16:
            std::snprintf(text, sizeof(text), "%llu", static_cast<unsigned long long>(read(uint64_t())));
            break;
        case 17:
            std::snprintf(text, sizeof(text), "%lld", static_cast<long long>(read(int64_t())));
            break;
        default:
            break;
        }
    }
    _KyrVltAssertionFailed(VLT_SOURCE_NAME, kOverflowLine, "Cannot cast integer '%s'", text);
}

void KyrVltOnIntegerOverflow()
{
    _KyrVltAssertionFailed(VLT_SOURCE_NAME, kOverflowLine, "Cannot cast integer '%s'", "?");
}

int KyrVltForceUMRDetection(const void* buffer, int64_t byteCount)
{
    // Read once per process; the runtime guards the first use.
    static const bool s_replay = KyrGetEnv("ReplayPurify") != nullptr;
    if (!s_replay || !buffer || byteCount <= 0) return 0;
    const signed char* bytes = static_cast<const signed char*>(buffer);
    uint32_t sum = 0;
    for (int64_t i = 0; i < byteCount; ++i)
        sum += static_cast<uint32_t>(static_cast<int32_t>(bytes[i]));
    return static_cast<int>(sum);
}
