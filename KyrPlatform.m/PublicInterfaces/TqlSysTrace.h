// Named traces of the platform. A trace writes only while it is enabled
// (see KyrPlatformTest.h); all traces are off by default.
#pragma once

#include "KyrPlatformTypes.h"

class TqlSysTrace
{
public:
    explicit TqlSysTrace(const char* name);
    ~TqlSysTrace();
    TqlSysTrace(const TqlSysTrace&) = delete;
    TqlSysTrace& operator=(const TqlSysTrace&) = delete;

    // Never null.
    const char* GetName() const noexcept { return m_name ? m_name : ""; }
    // 1 when this trace is enabled now.
    int IsActive() const;
    static int IsEnabled(const char* name);

    // Writes "[name] source(line): text" on the library's standard error
    // stream when the trace is enabled; text is formatted as by printf.
    static void Error(const TqlSysTrace* trace, const char* source, int line, const char* format, ...)
        __attribute__((format(printf, 4, 5)));

private:
    char* m_name;
};
