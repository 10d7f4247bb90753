// Platform threads: a joinable thread running one function with a data
// pointer, and thread identifiers.
#pragma once

#include "KyrPlatformTypes.h"

#include <atomic>
#include <thread>

// The system's thread identifier (the kernel's thread id).
typedef uint64_t KyrThreadId;

class KyrThreads;
typedef int (*KyrThreadFunction)(void* data);

class KyrThreads
{
public:
    explicit KyrThreads(void* data = nullptr, const char* name = nullptr) noexcept;
    // Joins a thread that is still running.
    ~KyrThreads();
    KyrThreads(const KyrThreads&) = delete;
    KyrThreads& operator=(const KyrThreads&) = delete;

    void SetFunction(KyrThreadFunction function) noexcept { m_function = function; }
    void* GetData() const noexcept { return m_data; }
    // Never null.
    const char* GetName() const noexcept { return m_name; }

    // Starts the thread (flags reserved, 0). E_FAIL when it cannot start, when
    // no function is set or when it was started already.
    HRESULT Run(int flags = 0);
    // Waits for the end of the thread; *exitCode receives the function's
    // result. E_FAIL when the thread was not started or is joined already.
    HRESULT Join(int* exitCode = nullptr);
    // The thread's identifier once it runs; 0 before.
    KyrThreadId GetThreadId() const noexcept { return m_id.load(std::memory_order_acquire); }

    // The process's main thread, or null when none is known.
    static KyrThreads* GetMainThread();
    static KyrThreadId GetCurrentThreadId() noexcept;
    // 1 when both identifiers name the same thread, else 0.
    static int CompareThreadId(KyrThreadId a, KyrThreadId b) noexcept { return a == b ? 1 : 0; }

private:
    struct MainTag
    {
    };
    KyrThreads(MainTag, KyrThreadId id) noexcept;
    static void Body(KyrThreads* self);

    void* m_data;
    KyrThreadFunction m_function;
    char m_name[32];
    std::thread m_thread;
    std::atomic<KyrThreadId> m_id;
    int m_exitCode;
    bool m_started;
};
