// Reporting seams of the kernel's checks.
//
// The error-log step of a formatted assertion goes through a replaceable
// function, so that tests can watch it: the default hands the record to the
// error log (KyrVlt::LogError); KyrVltDefaultAssertLog writes one line on the
// library's standard error stream instead.
//
// The reporting guard keeps reporting from recursing: the error log and the
// log text stream hold one while they report, and a formatted assertion that
// fires under a guard on the same thread goes to the fatal-error hook only.
#pragma once

// The error-log step: severity (2, the assertion severity), source file,
// line, error identifier ("VLTASSERT") and the message without its
// "AssertionFailed: " prefix.
typedef void (*KyrVltAssertLogFunction)(int severity, const char* file, int line, const char* errorId,
                                        const char* message);

// Installs the error-log step of formatted assertions and returns the previous
// one; null restores the default, KyrVltLogAssertRecord.
KyrVltAssertLogFunction KyrVltSetAssertLogFunction(KyrVltAssertLogFunction function) noexcept;

// The default step: one KyrVlt::LogError record with a writer that writes
// the message.
void KyrVltLogAssertRecord(int severity, const char* file, int line, const char* errorId,
                           const char* message) noexcept;

// The plain step: "<file name>(<line>): <errorId>: <message>\n" on
// KyrPlatformStdErr(), the file name being what follows the source's last
// slash or backslash.
void KyrVltDefaultAssertLog(int severity, const char* file, int line, const char* errorId,
                            const char* message) noexcept;

// True while a reporting guard is alive on the calling thread.
bool KyrVltIsReporting() noexcept;

// Marks the calling thread as reporting for its lifetime; guards nest.
class KyrVltReportingGuard
{
public:
    KyrVltReportingGuard() noexcept;
    ~KyrVltReportingGuard();
    KyrVltReportingGuard(const KyrVltReportingGuard&) = delete;
    KyrVltReportingGuard& operator=(const KyrVltReportingGuard&) = delete;

    // True when no other guard was alive on this thread when this one began.
    bool IsOutermost() const noexcept { return m_outermost; }

private:
    bool m_outermost;
};
