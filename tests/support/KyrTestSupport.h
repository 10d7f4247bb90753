// Shared test fixtures.
#pragma once

#include "KyrBaseUnknown.h"
#include "KyrPlatformTest.h"

#include <atomic>
#include <string>
#include <vector>

namespace kyrtest {

// One report seen by a recording handler.
struct Report
{
    std::string message;
    std::string file;
    int line = 0;
};

// Installs handlers that record fatal errors and check failures and return,
// for the places where going on after a report is safe. Restores the previous
// handlers when destroyed. checkAnswer is what KyrSysCheckFailure answers.
class RecordingHandlers
{
public:
    explicit RecordingHandlers(int checkAnswer = 0);
    ~RecordingHandlers();
    RecordingHandlers(const RecordingHandlers&) = delete;
    RecordingHandlers& operator=(const RecordingHandlers&) = delete;

    const std::vector<Report>& fatal() const;
    const std::vector<Report>& checks() const;
    void clear();

private:
    KyrFatalErrorHandler m_prevFatal;
    KyrCheckFailureHandler m_prevCheck;
};

// Live-object registry of the counting objects below: each registers itself
// when made and leaves when destroyed.
int LiveObjectCount();
bool IsLiveObject(const void* object);

// A plain IUnknown (not a platform base object) with an atomic count; it
// answers IID_IUnknown and, when given one, a second interface identifier.
class CountingUnknown : public IUnknown
{
public:
    // A new object with count 1.
    static CountingUnknown* Create(const IID* extraInterface = nullptr);

    HRESULT QueryInterface(const IID& iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;
    ULONG RefCount() const { return m_count.load(); }

private:
    explicit CountingUnknown(const IID* extraInterface);
    virtual ~CountingUnknown();
    std::atomic<ULONG> m_count{1};
    const IID* m_extra;
};

// A platform base object that registers itself as live. GetImpl answers the
// implementation set with SetImpl (itself by default); IsNull answers what
// SetNull set.
class CountingBaseUnknown : public KyrBaseUnknown
{
public:
    static CountingBaseUnknown* Create();

    void SetImpl(KyrBaseUnknown* impl) { m_impl = impl; }
    void SetNull(int isNull) { m_null = isNull; }
    KyrBaseUnknown* GetImpl(int mode = 0) const override;
    int IsNull() const override { return m_null; }

protected:
    CountingBaseUnknown();
    ~CountingBaseUnknown() override;

private:
    KyrBaseUnknown* m_impl = nullptr;
    int m_null = 0;
};

// Sends the library's standard error stream to a temporary file while alive;
// text() gives what was written so far.
class StderrCapture
{
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    std::string text() const;

private:
    FILE* m_file;
    FILE* m_previous;
};

// Records abends (text and providers' reports) instead of printing them.
class AbendCapture
{
public:
    struct Abend
    {
        std::string text;
        std::string report;
    };
    AbendCapture();
    ~AbendCapture();
    AbendCapture(const AbendCapture&) = delete;
    AbendCapture& operator=(const AbendCapture&) = delete;

    std::vector<Abend> abends() const;

private:
    KyrAbendRecorder m_previous;
};

// Records the messages that start on the log text stream, as
// "<letter>|<id>|<message>" ("<letter>|<id>|(catalog)" after a catalog hit),
// while it lives.
class LogerrRecorder
{
public:
    LogerrRecorder();
    ~LogerrRecorder();
    LogerrRecorder(const LogerrRecorder&) = delete;
    LogerrRecorder& operator=(const LogerrRecorder&) = delete;

    std::vector<std::string> lines() const;
    void clear();
};

// Runs work on a thread of its own with a stack of the given size, and
// waits for it: a recursion as deep as the work's input crashes there at
// once instead of depending on the main thread's stack limit.
void RunOnSmallStack(void (*work)(void*), void* context, size_t stackBytes = 1024 * 1024);

} // namespace kyrtest

// Death test on the exact text a fatal report prints ("file(line): message").
#define KYR_EXPECT_FATAL(statement, message_regex) EXPECT_DEATH(statement, message_regex)
