// Queue bases that typed queues build on.
//
// KyrVltBaseQueue is a visiting queue of interface pointers that accepts each
// object once: the frame of a breadth-first walk, where the walker takes the
// next object, adds its neighbours and never sees an object twice.
//
//     KyrVltQueue<IUnknown> queue(root);
//     while (IUnknown* node = queue.Next())
//         queue.Add(neighbours(node));      // already-seen objects are ignored
//
// KyrVltSQBaseList is a synchronised first-in first-out list of nodes for
// producer and consumer threads, with blocking, non-blocking and timed takes,
// batch puts and takes, and a soft back-pressure on producers.
#pragma once

#include "KyrBaseUnknown.h"
#include "KyrPlatformTypes.h"
#include "KyrVltBaseIter.h"
#include "KyrVltBaseSet.h"
#include "KyrVltBaseVector.h"
#include "KyrVltCollecManager.h"
#include "KyrVltSync.h"
#include "KyrVltVector.h"

#include <atomic>
#include <cstdint>

// Not synchronised: one thread walks a queue.
class KyrVltBaseQueue
{
public:
    // The locator names the manager of the once-only test (com_manager: the
    // same pointer is the same object). A non-null first item is added.
    explicit KyrVltBaseQueue(IUnknown* first = nullptr, int sizeHint = 0,
                             KyrVltCollecManagerLocator locator = &com_manager);
    // Releases what is still queued.
    ~KyrVltBaseQueue();
    KyrVltBaseQueue(const KyrVltBaseQueue&) = delete;
    KyrVltBaseQueue& operator=(const KyrVltBaseQueue&) = delete;

    // 1 when item was new and is now queued (one reference added), 0 for a
    // null or an already seen item.
    int _Add(IUnknown* item, KyrVltCollecManagerLocator locator = &com_manager);
    // Adds every non-null item in order; the number of new ones.
    int _Add(const KyrVltVector<IUnknown>& items, KyrVltCollecManagerLocator locator = &com_manager);
    // Adds every element of the iterator (a pointer iterator of interface
    // pointers; the caller keeps its iterator); the number of new ones.
    int _Add(KyrVltBaseIter* iter, KyrVltCollecManagerLocator locator = &com_manager);
    // The next item in the order of first addition, or null once the walk
    // has reached the items queued so far (items added later come next).
    IUnknown* _Next();
    // The 1-based position of the current item; 0 before the first _Next.
    int GetIndex() const noexcept { return m_index + 1; }
    bool IsFirst() const noexcept { return m_index == 0; }
    int Size() const noexcept { return m_size; }
    // Empties the queue and returns it to the start.
    void _Clear(KyrVltCollecManagerLocator locator = &com_manager);

private:
    int m_index;
    int m_size;
    KyrVltBaseVector m_vect;
    KyrVltBaseSet m_set;
    // The manager the set's items were added under, for the destructor.
    KyrVltCollecManagerLocator m_locator;
};

// The typed visiting queue of pointers to an interface class T.
template <class T, KyrVltCollecManagerLocator locator = &com_manager>
class KyrVltQueue : public KyrVltBaseQueue
{
public:
    explicit KyrVltQueue(T* first = nullptr, int sizeHint = 0) : KyrVltBaseQueue(first, sizeHint, locator) {}
    ~KyrVltQueue() { _Clear(locator); }
    int Add(T* item) { return _Add(item, locator); }
    int Add(const KyrVltVector<T>& items)
    {
        return _Add(reinterpret_cast<const KyrVltVector<IUnknown>&>(items), locator);
    }
    int Add(KyrVltBaseIter* iter) { return _Add(iter, locator); }
    T* Next() { return static_cast<T*>(_Next()); }
    void Clear() { _Clear(locator); }
};

// Every operation but Count and IsEmpty runs under the list's lock; a wait
// releases it. Limits are counts of nodes, timeouts nanoseconds.
class KyrVltSQBaseList
{
public:
    // Typed lists derive their nodes from it and carry the values. A node in
    // a list belongs to the list; a node handed out by a take belongs to the
    // caller, its next pointer cleared (except inside a chain handed out
    // whole).
    class BaseNode
    {
    public:
        virtual ~BaseNode() = default;
        BaseNode* m_next = nullptr;
    };

    KyrVltSQBaseList() noexcept = default;
    // Deletes the nodes left.
    ~KyrVltSQBaseList() { RemoveAll(); }
    KyrVltSQBaseList(const KyrVltSQBaseList&) = delete;
    KyrVltSQBaseList& operator=(const KyrVltSQBaseList&) = delete;

    int Count() const noexcept { return m_count.load(std::memory_order_relaxed); }
    bool IsEmpty() const noexcept { return Count() == 0; }

    // Appends a node that is not linked (E_FAIL for null or linked). With
    // more than limit nodes queued, first waits once for a consumer to bring
    // the count down to limit or 0, then appends whatever the count is.
    HRESULT _PutWait(BaseNode* node, int limit);
    // Appends the chain from head to tail (tail must end head's chain, else
    // E_FAIL and nothing changes); on success head and tail become null.
    HRESULT _PutMany(BaseNode*& head, BaseNode*& tail);
    // Takes other's whole chain and appends it here, one lock at a time.
    void _PutMany(KyrVltSQBaseList& other);
    // Blocks until a node is there and takes it. A take that brings the
    // count to limit or to 0 wakes one waiting producer.
    BaseNode* _Get(int limit);
    // As _Get, null at once when the list is empty.
    BaseNode* _GetNoWait(int limit);
    // As _GetNoWait after waiting once, for at most timeout, when empty.
    BaseNode* _GetWithTimeout(int limit, int64_t timeout);
    // Blocks until the list is not empty and takes the whole chain (still
    // linked); returns its head.
    BaseNode* _GetAll();
    // Hands out the whole chain (null, null, 0 when empty); with wait non-zero
    // first blocks until the list is not empty.
    void _GetAll(BaseNode*& head, BaseNode*& tail, int& count, int wait);
    // Deletes the nodes here, then takes over other's chain (both locks held,
    // taken in address order).
    void _Move(KyrVltSQBaseList& other);
    // Deletes every node (outside the lock).
    void RemoveAll();
    void NotifyDataAvailable() { m_dataAvailable.notify_one(); }
    void NotifyDataRequest() { m_dataRequest.notify_one(); }

private:
    // Under the lock: appends a chain of n nodes; whether a waiting consumer
    // is to be woken (the list was empty).
    bool AppendLocked(BaseNode* head, BaseNode* tail, int n);
    // Under the lock: one wait for data, counted, so that puts and takes
    // signal only when someone waits.
    void WaitForData(KyrVlt::unique_lock<KyrVlt::mutex>& lock, int64_t timeout);
    // Under the lock: unlinks the head of a non-empty list.
    BaseNode* TakeHeadLocked(int limit);
    // Under the lock: detaches the whole chain and wakes the producers.
    void DetachLocked(BaseNode*& head, BaseNode*& tail, int& count);

    KyrVlt::mutex m_lock;
    KyrVlt::condition_variable m_dataAvailable;
    KyrVlt::condition_variable m_dataRequest;
    BaseNode* m_head = nullptr;
    BaseNode* m_tail = nullptr;
    std::atomic<int> m_count{0};
    int m_consumersWaiting = 0;
    int m_producersWaiting = 0;
};
