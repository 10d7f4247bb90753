// Readers of single environment settings.
#include "KyrVltEnvValue.h"

#include "KyrSystem.h"

#include <climits>
#include <cstdint>
#include <cstring>

namespace {

// The blanks that "%d" skips in the classic locale.
bool IsScanBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// "%d" without its undefined overflow: false when no number starts the text
// or when it does not fit an int.
bool ScanInt(const char* text, int& value)
{
    const char* p = text;
    while (IsScanBlank(*p))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (*p < '0' || *p > '9') return false;
    // The magnitude stays below 2^32, far from the range of int64_t.
    const int64_t limit = negative ? -static_cast<int64_t>(INT_MIN) : INT_MAX;
    int64_t magnitude = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        magnitude = magnitude * 10 + (*p - '0');
        if (magnitude > limit) return false;
    }
    value = static_cast<int>(negative ? -magnitude : magnitude);
    return true;
}

} // namespace

int KyrVltGetIntEnvValue(const char* name, int defaultValue)
{
    if (name == nullptr) return defaultValue;
    const char* text = KyrGetEnv(name);
    if (text == nullptr) return defaultValue;
    int value = 0;
    return ScanInt(text, value) ? value : defaultValue;
}

unsigned char KyrVltGetBoolEnvValue(const char* name, unsigned char defaultValue)
{
    if (name == nullptr) return defaultValue;
    const char* text = KyrGetEnv(name);
    if (text == nullptr) return defaultValue;
    return std::strcmp(text, "1") == 0 || std::strcmp(text, "true") == 0 || std::strcmp(text, "TRUE") == 0;
}

void KyrVltOnceIntEnvValue::Read() const
{
    std::call_once(m_once, [this] {
        m_value = KyrVltGetIntEnvValue(m_name, m_default);
        m_ready.store(true, std::memory_order_release);
    });
}
