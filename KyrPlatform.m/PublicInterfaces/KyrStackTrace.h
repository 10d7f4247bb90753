// Stack traces of the calling thread. An entry's text is
// "qualified::name<module:0>" (the parameter list stripped), the address in
// hexadecimal when the symbol is unknown.
#pragma once

#include "KyrPlatformTypes.h"
#include "KyrString.h"

#include <cstdio>

struct KyrStackTraceEntry
{
    void* m_address;
    KyrString m_text;
};

class KyrStackTrace
{
public:
    KyrStackTrace() noexcept : m_entries(nullptr), m_depth(0) {}
    ~KyrStackTrace();
    KyrStackTrace(const KyrStackTrace& other);
    KyrStackTrace& operator=(const KyrStackTrace& other);

    // Captures the stack of the calling thread, innermost frame first, at most
    // maxDepth frames (capped at 256), after skipping this call itself and
    // skip more frames. Returns the depth (0 when memory is short).
    int GetTrace(int skip = 0, int maxDepth = 128);

    int GetDepth() const noexcept { return m_depth; }
    // Entry i from 0; null outside the trace.
    const KyrStackTraceEntry* GetEntry(int i) const noexcept;

private:
    KyrStackTraceEntry* m_entries;
    int m_depth;
};

class KyrBasicStackTrace : public KyrStackTrace
{
public:
    // Prints the entries from skip on, one " text\n" line each, on out (the
    // library's standard error stream when null). flags are reserved (0).
    static void Print(const KyrStackTrace& trace, int skip, int flags, FILE* out = nullptr);
    // Captures the calling thread's stack now and prints it as above.
    static void Print(int skip, int flags, FILE* out = nullptr);
};
