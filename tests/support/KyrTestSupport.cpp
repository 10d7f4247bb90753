/*
 * Captures what the library reports while a test runs and tracks which counting objects are alive.
 * The hooks are plain functions with no context argument, so their records sit in file-level
 * lists, appended to under a mutex, instead of in the recorder objects. A recorder empties its
 * list, installs its hook and keeps the hook it replaced, which its destructor puts back. The
 * counting objects enter and leave one shared set from their constructors and destructors. A
 * separate helper runs work on a thread with a chosen stack size.
 */
#include "KyrTestSupport.h"

#include "KyrVltLogerrHooks.h"

#include <cstdio>
#include <mutex>
#include <pthread.h>
#include <set>

namespace kyrtest {
namespace {
std::mutex g_mutex;
std::vector<Report> g_fatal;
std::vector<Report> g_checks;
int g_checkAnswer = 0;

void RecordFatal(const char* message, const char*, const char*, const char*, const char* file, int line)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_fatal.push_back({message ? message : "", file ? file : "", line});
}

// The returned value goes back to the code whose check failed, so a test chooses through
// checkAnswer how that code continues.
int RecordCheck(const char* message, const char*, const char*, const char*, const char* file, int line)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_checks.push_back({message ? message : "", file ? file : "", line});
    return g_checkAnswer;
}
} // namespace

RecordingHandlers::RecordingHandlers(int checkAnswer)
{
    clear();
    // Set before the hook goes in, so that the first failed check already gets this answer.
    g_checkAnswer = checkAnswer;
    m_prevFatal = KyrTestSetFatalErrorHandler(&RecordFatal);
    m_prevCheck = KyrTestSetCheckFailureHandler(&RecordCheck);
}

RecordingHandlers::~RecordingHandlers()
{
    KyrTestSetFatalErrorHandler(m_prevFatal);
    KyrTestSetCheckFailureHandler(m_prevCheck);
}

const std::vector<Report>& RecordingHandlers::fatal() const
{
    return g_fatal;
}
const std::vector<Report>& RecordingHandlers::checks() const
{
    return g_checks;
}

// Empties both lists but keeps the check answer, so a test can call it between two steps.
void RecordingHandlers::clear()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_fatal.clear();
    g_checks.clear();
}

} // namespace kyrtest

namespace kyrtest {
namespace {
std::mutex g_liveMutex;
std::set<const void*>& Live()
{
    // Allocated once and not destroyed, so an object released during static destruction can still
    // take itself out of the set.
    static std::set<const void*>* live = new std::set<const void*>;
    return *live;
}
void AddLive(const void* object)
{
    std::lock_guard<std::mutex> lock(g_liveMutex);
    Live().insert(object);
}
void RemoveLive(const void* object)
{
    std::lock_guard<std::mutex> lock(g_liveMutex);
    Live().erase(object);
}

std::mutex g_abendMutex;
std::vector<AbendCapture::Abend> g_abends;
void RecordAbend(const char* text, const char* report)
{
    std::lock_guard<std::mutex> lock(g_abendMutex);
    g_abends.push_back({text ? text : "", report ? report : ""});
}
} // namespace

int LiveObjectCount()
{
    std::lock_guard<std::mutex> lock(g_liveMutex);
    return static_cast<int>(Live().size());
}

bool IsLiveObject(const void* object)
{
    std::lock_guard<std::mutex> lock(g_liveMutex);
    return Live().count(object) != 0;
}

CountingUnknown* CountingUnknown::Create(const IID* extraInterface)
{
    return new CountingUnknown(extraInterface);
}

CountingUnknown::CountingUnknown(const IID* extraInterface) : m_extra(extraInterface)
{
    AddLive(this);
}

CountingUnknown::~CountingUnknown()
{
    RemoveLive(this);
}

// The extra identifier gets the same IUnknown pointer as IID_IUnknown, so a caller may use only
// the IUnknown methods through it. Success adds a reference that the caller must release; an
// unknown identifier sets the output to null.
HRESULT CountingUnknown::QueryInterface(const IID& iid, void** object)
{
    if (!object) return E_POINTER;
    if (iid == IID_IUnknown || (m_extra && iid == *m_extra)) {
        AddRef();
        *object = static_cast<IUnknown*>(this);
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG CountingUnknown::AddRef()
{
    return ++m_count;
}

ULONG CountingUnknown::Release()
{
    // The new count is kept in a local because the member no longer exists after delete this.
    ULONG count = --m_count;
    if (count == 0) delete this;
    return count;
}

CountingBaseUnknown* CountingBaseUnknown::Create()
{
    return new CountingBaseUnknown;
}

CountingBaseUnknown::CountingBaseUnknown()
{
    AddLive(this);
}

CountingBaseUnknown::~CountingBaseUnknown()
{
    RemoveLive(this);
}

KyrBaseUnknown* CountingBaseUnknown::GetImpl(int) const
{
    // The cast is needed because this const method returns a non-const pointer to the object
    // itself. The mode argument has no effect.
    return m_impl ? m_impl : const_cast<CountingBaseUnknown*>(this);
}

StderrCapture::StderrCapture() : m_file(std::tmpfile()), m_previous(nullptr)
{
    m_previous = KyrTestSetStdErr(m_file);
}

StderrCapture::~StderrCapture()
{
    KyrTestSetStdErr(m_previous);
    if (m_file) std::fclose(m_file);
}

// Reads the file back without ending the capture. The flush makes buffered text readable, and the
// position then gives the size, as writing leaves it at the end.
std::string StderrCapture::text() const
{
    if (!m_file) return std::string();
    std::fflush(m_file);
    long end = std::ftell(m_file);
    std::string text(end > 0 ? static_cast<size_t>(end) : 0, '\0');
    std::rewind(m_file);
    size_t n = text.empty() ? 0 : std::fread(&text[0], 1, text.size(), m_file);
    text.resize(n);
    // Back to the end, so that later output is appended after the text just read.
    std::fseek(m_file, 0, SEEK_END);
    return text;
}

AbendCapture::AbendCapture()
{
    {
        // The inner scope releases the lock before the recorder is installed.
        std::lock_guard<std::mutex> lock(g_abendMutex);
        g_abends.clear();
    }
    m_previous = KyrTestSetAbendRecorder(&RecordAbend);
}

AbendCapture::~AbendCapture()
{
    KyrTestSetAbendRecorder(m_previous);
}

std::vector<AbendCapture::Abend> AbendCapture::abends() const
{
    std::lock_guard<std::mutex> lock(g_abendMutex);
    return g_abends;
}

} // namespace kyrtest

namespace kyrtest {
namespace {
std::mutex g_logerrMutex;
std::vector<std::string> g_logerrLines;
KyrVltLogerrEventFunction g_logerrPrevious = nullptr;

void RecordLogerr(char letter, const char* id, const char* message, int)
{
    std::lock_guard<std::mutex> lock(g_logerrMutex);
    // The letter is made a string first, since adding a char to a literal would move a pointer
    // instead of joining text. Letter E, id X1 and a null message give "E|X1|(catalog)".
    g_logerrLines.push_back(std::string(1, letter) + "|" + id + "|" + (message ? message : "(catalog)"));
}
} // namespace

LogerrRecorder::LogerrRecorder()
{
    clear();
    g_logerrPrevious = KyrVltSetLogerrEventFunction(&RecordLogerr);
}

LogerrRecorder::~LogerrRecorder()
{
    KyrVltSetLogerrEventFunction(g_logerrPrevious);
}

std::vector<std::string> LogerrRecorder::lines() const
{
    std::lock_guard<std::mutex> lock(g_logerrMutex);
    return g_logerrLines;
}

void LogerrRecorder::clear()
{
    std::lock_guard<std::mutex> lock(g_logerrMutex);
    g_logerrLines.clear();
}

} // namespace kyrtest

namespace kyrtest {

// The job lives on the caller's stack, which is valid because the join keeps this function from
// returning before the work ends.
void RunOnSmallStack(void (*work)(void*), void* context, size_t stackBytes)
{
    struct Job
    {
        void (*work)(void*);
        void* context;
    } job{work, context};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stackBytes);
    pthread_t thread;
    const int rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
            Job* j = static_cast<Job*>(p);
            j->work(j->context);
            return nullptr;
        },
        &job);
    // Destroying the attributes does not affect a thread already created from them.
    pthread_attr_destroy(&attr);
    if (rc == 0)
        pthread_join(thread, nullptr);
    else
        work(context); // no thread: the work still runs
}

} // namespace kyrtest
