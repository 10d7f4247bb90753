// The platform's point in time.
#include "KyrTime.h"

#include <chrono>

// Keeps a point in time as whole seconds plus 0 to 999999 microseconds, carrying any excess or
// negative part into the seconds: 10 seconds and -1 microseconds become 9 and 999999.
KyrTime::KyrTime(int64_t secondsSince1970, int microseconds) noexcept
    : m_seconds(secondsSince1970), m_microseconds(0), m_reserved(0)
{
    int64_t carry = microseconds / 1000000;
    int64_t rest = microseconds % 1000000;
    if (rest < 0) {
        rest += 1000000;
        carry -= 1;
    }
    m_seconds += carry;
    m_microseconds = static_cast<int32_t>(rest);
}

KyrTime KyrTime::Now() noexcept
{
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
    int64_t seconds = us / 1000000;
    int64_t rest = us % 1000000;
    // Division truncates toward zero, so a clock before 1970 leaves a negative rest.
    if (rest < 0) {
        rest += 1000000;
        seconds -= 1;
    }
    return KyrTime(seconds, static_cast<int>(rest));
}
