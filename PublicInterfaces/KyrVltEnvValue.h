// Single settings read from the process environment.
//
// The readers take the variable's text from KyrGetEnv each time they are
// called. A setting that is read once per process is a KyrVltOnceIntEnvValue:
// its first Get reads the variable under a thread-safe one-time guard and every
// later Get answers the kept value, whatever the environment says by then.
#pragma once

#include <atomic>
#include <mutex>

// The variable as a decimal integer: leading blanks, then an optional sign and
// at least one digit; whatever follows the digits is ignored ("12ab" is 12).
// The default when the variable is unset, does not start with a number, or
// holds a number outside the range of int. A null name gives the default.
int KyrVltGetIntEnvValue(const char* name, int defaultValue);

// True (1) when the variable is exactly "1", "true" or "TRUE"; false (0) for
// any other value, the empty text included; the default when it is unset. A
// null name gives the default.
unsigned char KyrVltGetBoolEnvValue(const char* name, unsigned char defaultValue);

// An integer setting read once per process through KyrVltGetIntEnvValue.
// Constant-initialised, so that a namespace-scope instance is usable at any
// time, static initialisation included.
class KyrVltOnceIntEnvValue
{
public:
    constexpr KyrVltOnceIntEnvValue(const char* name, int defaultValue) noexcept
        : m_name(name), m_default(defaultValue)
    {
    }
    KyrVltOnceIntEnvValue(const KyrVltOnceIntEnvValue&) = delete;
    KyrVltOnceIntEnvValue& operator=(const KyrVltOnceIntEnvValue&) = delete;

    // The value read at the first call.
    int Get() const
    {
        if (__builtin_expect(!m_ready.load(std::memory_order_acquire), 0)) Read();
        return m_value;
    }
    const char* Name() const noexcept { return m_name; }

private:
    void Read() const;

    const char* m_name;
    int m_default;
    mutable int m_value = 0;
    mutable std::atomic<bool> m_ready{false};
    mutable std::once_flag m_once;
};
