// Thin synchronisation classes of the kernel: an exclusive lock with its
// scoped holder, a condition variable whose timed wait takes nanoseconds, and
// a yield of the thread's time slice.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace KyrVlt {

// An exclusive, non-recursive lock.
using mutex = std::mutex;
template <class M> using unique_lock = std::unique_lock<M>;

enum class cv_status { no_timeout, timeout };

class condition_variable : public std::condition_variable
{
public:
    // Sleeps on the condition with the held lock for at most nanoseconds,
    // counted in whole milliseconds (a wait below 1 ms times out at once;
    // a negative duration counts as 0). timeout when the time ran out.
    cv_status _wait_for(unique_lock<mutex>& lock, int64_t nanoseconds);
};

// Gives up the rest of the calling thread's time slice; returns 0.
int yield();

} // namespace KyrVlt
