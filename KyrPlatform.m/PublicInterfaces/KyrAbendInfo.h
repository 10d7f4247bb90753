// Abend records and memory dumps. At an abend the platform prints the abend
// text followed by the report of every live abend-info provider, for
// post-mortem analysis; a memory dump holds the same reports with the stack
// of the thread that asked for it.
#pragma once

#include "KyrPlatformTypes.h"
#include "KyrThreads.h"

#include <cstdio>

// Records an abend text with the providers' reports on the library's standard
// error stream (or hands them to the recorder a test installed) and returns;
// ending the process is the caller's decision.
void KyrSysLogAbend(const char* text);

// A provider of information text for abend records. It is registered while it
// lives; derive and override GetInformationText.
class KyrAbendInfo
{
public:
    explicit KyrAbendInfo(int informationNumber);
    virtual ~KyrAbendInfo();
    KyrAbendInfo(const KyrAbendInfo&) = delete;
    KyrAbendInfo& operator=(const KyrAbendInfo&) = delete;

    // Names the information: its number, a title, and two values reserved
    // for the platform's report layout.
    HRESULT SetInformationSpecs(int informationNumber, const char* title, int reserved1, int reserved2);
    int GetInformationNumber() const noexcept { return m_number; }
    // Never null.
    const char* GetTitle() const noexcept { return m_title ? m_title : ""; }

    // The text for an abend record, in a block from the process heap
    // (malloc) that the platform frees; null for none. The default gives none.
    virtual char* GetInformationText();

private:
    int m_number;
    char* m_title;
};

// The memory dump writer. It is found at run time under the library
// "DbgHelp.dll" and the function "MiniDumpWriteDump" (KyrGetFunctionAddress),
// like the system's writer it stands for; tests may register another one or
// remove it. It writes a text dump into file, opened for writing by the
// caller: the process and thread, the reason, the stack of the calling
// thread (thread names it), the providers' reports and, for a full dump, the
// memory map of the process. Non-zero when everything was written.
enum KyrMemoryDumpType { KyrMemoryDumpNormal = 0, KyrMemoryDumpFull = 2 };
typedef int (*KyrMemoryDumpWriter)(FILE* file, int dumpType, KyrThreadId thread, const char* reason);
int KyrSysWriteMemoryDump(FILE* file, int dumpType, KyrThreadId thread, const char* reason);
