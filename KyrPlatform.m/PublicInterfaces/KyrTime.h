// The platform's point in time: seconds since 1970 (UTC) and microseconds.
#pragma once

#include "KyrPlatformTypes.h"

#include <ctime>

class KyrTime
{
public:
    KyrTime() noexcept : m_seconds(0), m_microseconds(0), m_reserved(0) {}
    // microseconds are taken modulo one second, carried into the seconds.
    explicit KyrTime(int64_t secondsSince1970, int microseconds = 0) noexcept;
    KyrTime(const KyrTime&) noexcept = default;
    KyrTime& operator=(const KyrTime&) noexcept = default;

    // The current time of the system clock.
    static KyrTime Now() noexcept;

    // Whole seconds since 1970.
    time_t Gettime_t() const noexcept { return static_cast<time_t>(m_seconds); }
    int GetMicroseconds() const noexcept { return m_microseconds; }

    friend bool operator<(const KyrTime& a, const KyrTime& b) noexcept
    {
        return a.m_seconds < b.m_seconds ||
               (a.m_seconds == b.m_seconds && a.m_microseconds < b.m_microseconds);
    }
    friend bool operator==(const KyrTime& a, const KyrTime& b) noexcept
    {
        return a.m_seconds == b.m_seconds && a.m_microseconds == b.m_microseconds;
    }
    friend bool operator!=(const KyrTime& a, const KyrTime& b) noexcept { return !(a == b); }

private:
    int64_t m_seconds;
    int32_t m_microseconds; // 0 .. 999999
    int32_t m_reserved;
};

static_assert(sizeof(KyrTime) == 16, "KyrTime is 16 bytes");
