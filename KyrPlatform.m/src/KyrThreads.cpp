// Platform threads over std::thread; identifiers are kernel thread ids.
#include "KyrThreads.h"

#include "KyrPlatformTest.h"

#include <cstdio>
#include <cstring>
#include <sys/syscall.h>
#include <unistd.h>

namespace {
// The initial thread of a process has the process's id as its thread id.
std::atomic<KyrThreadId> g_mainId{static_cast<KyrThreadId>(getpid())};
// Number of coming starts that Run must refuse; each refusal takes one off.
std::atomic<int> g_failStarts{0};
} // namespace

KyrThreads::KyrThreads(void* data, const char* name) noexcept
    : m_data(data), m_function(nullptr), m_name{}, m_id(0), m_exitCode(0), m_started(false)
{
    // snprintf cuts an overlong name to fit and still ends it with a NUL.
    std::snprintf(m_name, sizeof m_name, "%s", name ? name : "");
}

KyrThreads::KyrThreads(MainTag, KyrThreadId id) noexcept : KyrThreads(nullptr, "main")
{
    m_id.store(id);
}

KyrThreads::~KyrThreads()
{
    // Destroying a std::thread that is still joinable ends the process, so destruction waits for
    // the thread's function to return.
    if (m_thread.joinable()) m_thread.join();
}

void KyrThreads::Body(KyrThreads* self)
{
    // The new thread stores its own id, so m_id may still be 0 just after Run returns.
    self->m_id.store(GetCurrentThreadId(), std::memory_order_release);
    // A plain write is enough: Join reads it only after the thread has ended.
    self->m_exitCode = self->m_function(self->m_data);
}

HRESULT KyrThreads::Run(int)
{
    if (!m_function || m_started) return E_FAIL;
    int fails = g_failStarts.load();
    // A failed exchange reloads fails, so racing starts each use up a different failure: from 2,
    // two calls fail and the third goes on.
    while (fails > 0 && !g_failStarts.compare_exchange_weak(fails, fails - 1)) {
    }
    if (fails > 0) return E_FAIL;
    try {
        m_thread = std::thread(&KyrThreads::Body, this);
    } catch (...) {
        return E_FAIL;
    }
    // Set only on success, so a failed start can be tried again.
    m_started = true;
    return S_OK;
}

HRESULT KyrThreads::Join(int* exitCode)
{
    if (!m_thread.joinable()) return E_FAIL;
    try {
        m_thread.join();
    } catch (...) {
        return E_FAIL;
    }
    if (exitCode) *exitCode = m_exitCode;
    return S_OK;
}

KyrThreads* KyrThreads::GetMainThread()
{
    // Never destroyed: threads may ask during static destruction.
    static KyrThreads* main = new KyrThreads(MainTag{}, 0);
    KyrThreadId id = g_mainId.load(std::memory_order_acquire);
    // An id of 0, which KyrTestSetMainThreadId can set, means that there is no main thread to
    // report.
    if (id == 0) return nullptr;
    main->m_id.store(id, std::memory_order_release);
    return main;
}

KyrThreadId KyrThreads::GetCurrentThreadId() noexcept
{
    return static_cast<KyrThreadId>(syscall(SYS_gettid));
}

KyrThreadId KyrTestSetMainThreadId(KyrThreadId id)
{
    return g_mainId.exchange(id);
}

int KyrTestFailThreadStarts(int count)
{
    return g_failStarts.exchange(count < 0 ? 0 : count);
}
