// The synchronised producer and consumer list.
#include "KyrVltQueue.h"
#include "KyrVltResult.h"

#include <functional>

namespace {
// Blocking takes sleep in slices, so that a wake-up given to another
// consumer delays it by one slice at most.
constexpr int64_t kGetSliceNs = 1000000000;
} // namespace

bool KyrVltSQBaseList::AppendLocked(BaseNode* head, BaseNode* tail, int n)
{
    const bool wasEmpty = m_head == nullptr;
    if (wasEmpty)
        m_head = head;
    else
        m_tail->m_next = head;
    m_tail = tail;
    m_count.store(m_count.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    return wasEmpty && m_consumersWaiting > 0;
}

void KyrVltSQBaseList::WaitForData(KyrVlt::unique_lock<KyrVlt::mutex>& lock, int64_t timeout)
{
    ++m_consumersWaiting;
    m_dataAvailable._wait_for(lock, timeout);
    --m_consumersWaiting;
}

KyrVltSQBaseList::BaseNode* KyrVltSQBaseList::TakeHeadLocked(int limit)
{
    BaseNode* node = m_head;
    m_head = node->m_next;
    if (m_head == nullptr) m_tail = nullptr;
    node->m_next = nullptr;
    const int count = m_count.load(std::memory_order_relaxed) - 1;
    m_count.store(count, std::memory_order_relaxed);
    if ((count == limit || count == 0) && m_producersWaiting > 0) m_dataRequest.notify_one();
    return node;
}

void KyrVltSQBaseList::DetachLocked(BaseNode*& head, BaseNode*& tail, int& count)
{
    head = m_head;
    tail = m_tail;
    count = m_count.load(std::memory_order_relaxed);
    m_head = m_tail = nullptr;
    m_count.store(0, std::memory_order_relaxed);
    // An emptied list lets every waiting producer in: each would otherwise
    // wait for a count that single takes may never reach.
    if (m_producersWaiting > 0) m_dataRequest.notify_all();
}

HRESULT KyrVltSQBaseList::_PutWait(BaseNode* node, int limit)
{
    if (node == nullptr || node->m_next != nullptr) return E_FAIL;
    KyrVlt::unique_lock<KyrVlt::mutex> lock(m_lock);
    // One wake-up is enough: the count is not tested again.
    if (m_count.load(std::memory_order_relaxed) > limit) {
        ++m_producersWaiting;
        m_dataRequest.wait(lock);
        --m_producersWaiting;
    }
    const bool wasEmpty = AppendLocked(node, node, 1);
    // Woken after the unlock, the consumer does not run into the held lock.
    lock.unlock();
    if (wasEmpty) m_dataAvailable.notify_one();
    return S_OK;
}

HRESULT KyrVltSQBaseList::_PutMany(BaseNode*& head, BaseNode*& tail)
{
    if (head == nullptr || tail == nullptr) return E_FAIL;
    int n = 1;
    BaseNode* last = head;
    while (last != tail && last->m_next != nullptr) {
        last = last->m_next;
        ++n;
    }
    if (last != tail || tail->m_next != nullptr) return E_FAIL;
    bool wasEmpty;
    {
        KyrVlt::unique_lock<KyrVlt::mutex> lock(m_lock);
        wasEmpty = AppendLocked(head, tail, n);
    }
    if (wasEmpty) m_dataAvailable.notify_one();
    head = tail = nullptr;
    return S_OK;
}

void KyrVltSQBaseList::_PutMany(KyrVltSQBaseList& other)
{
    if (&other == this) return;
    BaseNode* head;
    BaseNode* tail;
    int count;
    {
        KyrVlt::unique_lock<KyrVlt::mutex> lock(other.m_lock);
        other.DetachLocked(head, tail, count);
    }
    if (head == nullptr) return;
    KyrVlt::unique_lock<KyrVlt::mutex> lock(m_lock);
    if (AppendLocked(head, tail, count)) m_dataAvailable.notify_one();
}

KyrVltSQBaseList::BaseNode* KyrVltSQBaseList::_Get(int limit)
{
    KyrVlt::unique_lock<KyrVlt::mutex> lock(m_lock);
    while (m_head == nullptr)
        WaitForData(lock, kGetSliceNs);
    return TakeHeadLocked(limit);
}

KyrVltSQBaseList::BaseNode* KyrVltSQBaseList::_GetNoWait(int limit)
{
    KyrVlt::unique_lock<KyrVlt::mutex> lock(m_lock);
    return m_head == nullptr ? nullptr : TakeHeadLocked(limit);
}

KyrVltSQBaseList::BaseNode* KyrVltSQBaseList::_GetWithTimeout(int limit, int64_t timeout)
{
    KyrVlt::unique_lock<KyrVlt::mutex> lock(m_lock);
    if (m_head == nullptr) WaitForData(lock, timeout);
    return m_head == nullptr ? nullptr : TakeHeadLocked(limit);
}

KyrVltSQBaseList::BaseNode* KyrVltSQBaseList::_GetAll()
{
    BaseNode* head;
    BaseNode* tail;
    int count;
    _GetAll(head, tail, count, 1);
    return head;
}

void KyrVltSQBaseList::_GetAll(BaseNode*& head, BaseNode*& tail, int& count, int wait)
{
    KyrVlt::unique_lock<KyrVlt::mutex> lock(m_lock);
    // In slices as _Get: a put wakes one consumer only when the list was
    // empty, so a second consumer asleep without a limit could miss it.
    while (wait != 0 && m_head == nullptr)
        WaitForData(lock, kGetSliceNs);
    DetachLocked(head, tail, count);
}

void KyrVltSQBaseList::_Move(KyrVltSQBaseList& other)
{
    if (&other == this) return;
    RemoveAll();
    // Both locks in one global order, so that two lists moved into each
    // other at once cannot block each other.
    const bool thisFirst = std::less<const KyrVltSQBaseList*>()(this, &other);
    KyrVlt::unique_lock<KyrVlt::mutex> first(thisFirst ? m_lock : other.m_lock);
    KyrVlt::unique_lock<KyrVlt::mutex> second(thisFirst ? other.m_lock : m_lock);
    BaseNode* head;
    BaseNode* tail;
    int count;
    other.DetachLocked(head, tail, count);
    if (head != nullptr && AppendLocked(head, tail, count)) m_dataAvailable.notify_one();
}

void KyrVltSQBaseList::RemoveAll()
{
    BaseNode* head;
    BaseNode* tail;
    int count;
    {
        KyrVlt::unique_lock<KyrVlt::mutex> lock(m_lock);
        DetachLocked(head, tail, count);
    }
    while (head != nullptr) {
        BaseNode* next = head->m_next;
        delete head;
        head = next;
    }
}
