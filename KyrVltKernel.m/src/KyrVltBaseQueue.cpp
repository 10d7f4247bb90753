// The visiting queue and the synchronisation classes.
#include "KyrVltAssert.h"
#include "KyrVltQueue.h"
#include "KyrVltSync.h"

#include <chrono>
#include <thread>

// Breadth-first style visiting: a vector keeps items in order of arrival while a set turns away
// those already queued, so a caller can add an item's neighbours while pulling items with _Next.
// Visited items stay in both containers, which is why one cannot come round again until _Clear
// empties them. Two thin wrappers over the standard library's timed wait and thread yield precede
// the queue.
static const char VLT_SOURCE_NAME[] = "KyrVltKernel.m/src/KyrVltBaseQueue";

KyrVlt::cv_status KyrVlt::condition_variable::_wait_for(unique_lock<mutex>& lock, int64_t nanoseconds)
{
    // Rounds down to whole milliseconds: 1999999 ns waits 1 ms, while 999999 ns or a negative time
    // becomes a zero timeout.
    const int64_t ms = nanoseconds > 0 ? nanoseconds / 1000000 : 0;
    return wait_for(lock, std::chrono::milliseconds(ms)) == std::cv_status::timeout ? cv_status::timeout
                                                                                    : cv_status::no_timeout;
}

int KyrVlt::yield()
{
    std::this_thread::yield();
    return 0;
}

KyrVltBaseQueue::KyrVltBaseQueue(IUnknown* first, int sizeHint, KyrVltCollecManagerLocator locator)
    : m_index(-1), m_size(0), m_set(sizeHint > 0 ? static_cast<unsigned int>(sizeHint) : 0u),
      m_locator(locator)
{
    if (sizeHint > 1) m_vect.Reserve(sizeHint);
    if (first != nullptr) _Add(first, locator);
}

KyrVltBaseQueue::~KyrVltBaseQueue()
{
    if (m_size != 0 || !m_set.IsEmpty()) _Clear(m_locator);
}

int KyrVltBaseQueue::_Add(IUnknown* item, KyrVltCollecManagerLocator locator)
{
    if (item == nullptr) return 0;
    // Kept even when the item is a duplicate, since the destructor has no locator argument and
    // clears with the last one stored.
    m_locator = locator;
    if (m_set.InsertItem(locator(), item, 0) != nullptr) return 0;
    m_vect._QuickAppend(item, m_size + 1);
    ++m_size;
    return 1;
}

int KyrVltBaseQueue::_Add(const KyrVltVector<IUnknown>& items, KyrVltCollecManagerLocator locator)
{
    // A copy shares the items, so the queue may be fed its own neighbours.
    const KyrVltBaseVector held(items);
    int added = 0;
    const int n = held.Size();
    for (int i = 0; i < n; ++i)
        added += _Add(held._TryGetItem(i), locator);
    return added;
}

int KyrVltBaseQueue::_Add(KyrVltBaseIter* iter, KyrVltCollecManagerLocator locator)
{
    if (iter == nullptr) return 0;
    int added = 0;
    while (void* element = iter->Next())
        added += _Add(static_cast<IUnknown*>(element), locator);
    return added;
}

IUnknown* KyrVltBaseQueue::_Next()
{
    // At the end the index stays on the last item, so that an item added
    // afterwards is the next one.
    if (m_index + 1 >= m_size) return nullptr;
    ++m_index;
    return m_vect._GetItem(m_index);
}

void KyrVltBaseQueue::_Clear(KyrVltCollecManagerLocator locator)
{
    VLTASSERT_TL(m_vect.Size() == m_size, "m_vect.Size()==m_size", 57);
    VLTASSERT_TL(m_set.Size() == m_size, "m_set.Size()==m_size", 58);
    m_vect.RemoveAll();
    m_set.RemoveAll(locator());
    // Back before the first item, so the next _Add and _Next start again at index 0.
    m_index = -1;
    m_size = 0;
}
