// The visiting queue against a model, and the synchronised list alone, with
// back-pressure, and under many producers and consumers.
#include "KyrVltQueue.h"

#include "KyrTestSupport.h"
#include "KyrVltResult.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace {

using kyrtest::CountingUnknown;

// Objects that release themselves at the end of a test.
struct Objects
{
    // Each created object starts with one reference, owned by items. Whatever a test sees above 1
    // in RefCount therefore belongs to the container under test.
    explicit Objects(int n)
    {
        for (int i = 0; i < n; ++i)
            items.push_back(CountingUnknown::Create());
    }
    ~Objects()
    {
        for (CountingUnknown* o : items)
            o->Release();
    }
    // Hands out a borrowed pointer without adding a reference, so the reference counts checked in
    // the tests stay exact.
    CountingUnknown* operator[](int i) const { return items[i]; }
    std::vector<CountingUnknown*> items;
};

TEST(KyrVltBaseQueue, AcceptsEachObjectOnceInFirstAdditionOrder)
{
    Objects o(3);
    CountingUnknown *p = o[0], *q = o[1], *r = o[2];
    // The constructor queues p itself, which is why the first explicit Add of p below already
    // counts as a duplicate and returns 0.
    KyrVltQueue<IUnknown> queue(p);
    EXPECT_EQ(queue.GetIndex(), 0);
    EXPECT_EQ(queue.Add(p), 0);
    EXPECT_EQ(queue.Add(q), 1);
    EXPECT_EQ(queue.Add(p), 0);
    EXPECT_EQ(queue.Add(r), 1);
    // The cast selects the overload for a single object, since Add also takes iterators. A null
    // object is ignored and counts as nothing added.
    EXPECT_EQ(queue.Add(static_cast<IUnknown*>(nullptr)), 0);
    EXPECT_EQ(p->RefCount(), 3u) << "held once by the vector and once by the set";

    EXPECT_EQ(queue.Next(), p);
    EXPECT_TRUE(queue.IsFirst());
    EXPECT_EQ(queue.Next(), q);
    EXPECT_EQ(queue.Next(), r);
    EXPECT_EQ(queue.GetIndex(), 3);
    // Running off the end must be repeatable and must not move the cursor. It stays at 3, so the
    // object added below at position 3 is the next one returned.
    EXPECT_EQ(queue.Next(), nullptr);
    EXPECT_EQ(queue.Next(), nullptr);

    // An object met after the end is still visited, one already seen is not.
    Objects later(1);
    EXPECT_EQ(queue.Add(q), 0);
    EXPECT_EQ(queue.Add(later[0]), 1);
    EXPECT_EQ(queue.Next(), later[0]);
    EXPECT_EQ(queue.Next(), nullptr);

    queue.Clear();
    EXPECT_EQ(queue.GetIndex(), 0);
    EXPECT_EQ(queue.Size(), 0);
    // Of the three references, Clear gives back the vector's and the set's, which leaves the one
    // held by the fixture object.
    EXPECT_EQ(p->RefCount(), 1u);
    EXPECT_EQ(queue.Add(p), 1) << "a cleared queue has forgotten what it saw";
    EXPECT_EQ(queue.Next(), p);
}

TEST(KyrVltBaseQueue, AddsVectorsAndIterators)
{
    Objects o(4);
    KyrVltVector<IUnknown> v;
    v.Append(o[0]);
    v.Append(nullptr);
    v.Append(o[1]);
    v.Append(o[0]);

    KyrVltQueue<IUnknown> queue;
    // Add returns how many items were new: of o[0], null, o[1], o[0] only two are accepted,
    // because the null and the repeat are skipped.
    EXPECT_EQ(queue.Add(v), 2);
    EXPECT_EQ(queue.Add(static_cast<KyrVltBaseIter*>(nullptr)), 0);

    KyrVltVector<IUnknown> w;
    w.Append(o[1]);
    w.Append(o[2]);
    w.Append(o[3]);
    KyrVltBaseIterVar iter(w.Iterator());
    // o[1] came in with the first vector, so the iterator's three items add only o[2] and o[3].
    EXPECT_EQ(queue.Add(iter.Get()), 2);

    std::vector<IUnknown*> seen;
    while (IUnknown* item = queue.Next())
        seen.push_back(item);
    EXPECT_EQ(seen, (std::vector<IUnknown*>{o[0], o[1], o[2], o[3]}));
}

// The model keeps accepted items in a vector with a cursor, and a set of everything seen. Neither
// shrinks during a round, so an item already visited is still refused when it is added again.
TEST(KyrVltBaseQueue, MatchesAModelOfAWalk)
{
    Objects o(40);
    std::mt19937 rng(7);
    for (int round = 0; round < 20; ++round) {
        std::vector<IUnknown*> model;
        std::set<IUnknown*> seen;
        size_t cursor = 0;
        {
            // The second argument runs from 0 to 19 over the rounds, and the expected results do
            // not depend on it. The inner scope destroys the queue before the reference counts are
            // checked.
            KyrVltQueue<IUnknown> queue(nullptr, round);
            for (int step = 0; step < 200; ++step) {
                if (rng() % 3 != 0) {
                    IUnknown* item = o[static_cast<int>(rng() % 40)];
                    const int expected = seen.insert(item).second ? 1 : 0;
                    if (expected) model.push_back(item);
                    ASSERT_EQ(queue.Add(static_cast<IUnknown*>(item)), expected);
                } else {
                    // When the cursor has caught up with the model, null is expected and the
                    // cursor stays put, so GetIndex counts only the items actually returned.
                    IUnknown* expected = cursor < model.size() ? model[cursor++] : nullptr;
                    ASSERT_EQ(queue.Next(), expected);
                    ASSERT_EQ(queue.GetIndex(), static_cast<int>(cursor));
                }
            }
            // Size counts every accepted item, including those Next has already returned, not just
            // the ones still waiting.
            ASSERT_EQ(queue.Size(), static_cast<int>(model.size()));
        }
        for (CountingUnknown* item : o.items)
            ASSERT_EQ(item->RefCount(), 1u) << "the destructor releases what is queued";
    }
}

// A node carrying a value; counts the nodes alive.
std::atomic<int> g_liveNodes{0};
struct IntNode : KyrVltSQBaseList::BaseNode
{
    explicit IntNode(int v) : value(v) { ++g_liveNodes; }
    // The base destructor is virtual, so nodes the list deletes through a BaseNode pointer are
    // counted down here too.
    ~IntNode() override { --g_liveNodes; }
    int value;
};

// Takes ownership of the node and deletes it. Null becomes -1, so a test that tells an empty take
// from a value must queue only non-negative values.
int TakeValue(KyrVltSQBaseList::BaseNode* node)
{
    if (node == nullptr) return -1;
    const int v = static_cast<IntNode*>(node)->value;
    delete node;
    return v;
}

std::vector<int> Drain(KyrVltSQBaseList& list)
{
    std::vector<int> values;
    while (KyrVltSQBaseList::BaseNode* node = list._GetNoWait(0))
        values.push_back(TakeValue(node));
    return values;
}

// Links a chain of new nodes holding the values.
std::pair<KyrVltSQBaseList::BaseNode*, KyrVltSQBaseList::BaseNode*> Chain(std::vector<int> values)
{
    KyrVltSQBaseList::BaseNode* head = nullptr;
    KyrVltSQBaseList::BaseNode* tail = nullptr;
    // The assignment below writes either to head, for the first node, or to the previous node's
    // m_next. For {2, 3, 4} the result is head 2 and tail 4; an empty vector gives two nulls.
    for (int v : values) {
        auto* node = new IntNode(v);
        (head == nullptr ? head : tail->m_next) = node;
        tail = node;
    }
    return {head, tail};
}

TEST(KyrVltSQBaseList, MatchesAFifoModel)
{
    std::mt19937 rng(11);
    KyrVltSQBaseList list;
    std::deque<int> model;
    int next = 0;
    for (int step = 0; step < 3000; ++step) {
        // On average a step adds 2/5 + 3/5 nodes and takes 1/5, so the list grows until the
        // default case empties it, about once in 40 steps. Both long and empty lists are therefore
        // exercised.
        switch (rng() % 5) {
        case 0:
        case 1:
            // The huge limit keeps the put from waiting. With a single thread nobody could take a
            // node to wake it.
            ASSERT_EQ(list._PutWait(new IntNode(next), 1 << 30), S_OK);
            model.push_back(next++);
            break;
        case 2: {
            auto [head, tail] = Chain({next, next + 1, next + 2});
            ASSERT_EQ(list._PutMany(head, tail), S_OK);
            // A successful _PutMany takes over the chain and clears the caller's two pointers, so
            // the nodes cannot be used by mistake afterwards.
            EXPECT_EQ(head, nullptr);
            EXPECT_EQ(tail, nullptr);
            for (int i = 0; i < 3; ++i)
                model.push_back(next++);
            break;
        }
        case 3: {
            // The -1 for an empty model matches what TakeValue returns for a null node.
            const int expected = model.empty() ? -1 : model.front();
            if (!model.empty()) model.pop_front();
            ASSERT_EQ(TakeValue(list._GetNoWait(0)), expected);
            break;
        }
        default:
            if (rng() % 8 == 0) {
                // Left uninitialised on purpose of the check: _GetAll has to set all three, also
                // when the list is empty.
                KyrVltSQBaseList::BaseNode *head, *tail;
                int count;
                list._GetAll(head, tail, count, 0);
                ASSERT_EQ(count, static_cast<int>(model.size()));
                for (KyrVltSQBaseList::BaseNode* n = head; n != nullptr;) {
                    // The link must be read before TakeValue deletes the node.
                    KyrVltSQBaseList::BaseNode* following = n->m_next;
                    if (following == nullptr) {
                        EXPECT_EQ(n, tail);
                    }
                    ASSERT_EQ(TakeValue(n), model.front());
                    model.pop_front();
                    n = following;
                }
            }
        }
        ASSERT_EQ(list.Count(), static_cast<int>(model.size()));
        ASSERT_EQ(list.IsEmpty(), model.empty());
    }
    list.RemoveAll();
    EXPECT_EQ(list.Count(), 0);
    // The counter is shared by all list tests in the process, so each of them has to end with no
    // node alive.
    EXPECT_EQ(g_liveNodes.load(), 0);
}

TEST(KyrVltSQBaseList, RefusesBadPutsAndLeavesEverythingUnchanged)
{
    KyrVltSQBaseList list;
    ASSERT_EQ(list._PutWait(new IntNode(1), 10), S_OK);

    EXPECT_EQ(list._PutWait(nullptr, 10), E_FAIL);
    auto [head, tail] = Chain({2, 3, 4});
    // The head still points to node 3, and a single put accepts only an unlinked node. After the
    // refusal the chain still belongs to the test.
    EXPECT_EQ(list._PutWait(head, 10), E_FAIL) << "a node still linked";

    KyrVltSQBaseList::BaseNode* middle = head->m_next;
    KyrVltSQBaseList::BaseNode* nullNode = nullptr;
    EXPECT_EQ(list._PutMany(head, middle), E_FAIL) << "tail does not end the chain";
    EXPECT_EQ(list._PutMany(head, nullNode), E_FAIL);
    EXPECT_EQ(list._PutMany(nullNode, tail), E_FAIL);
    auto [otherHead, otherTail] = Chain({9});
    // otherTail does end a chain, but it cannot be reached from head. Looking only at the tail's
    // own link would not reveal this.
    EXPECT_EQ(list._PutMany(head, otherTail), E_FAIL) << "tail of another chain";
    EXPECT_EQ(list.Count(), 1);
    EXPECT_NE(head, nullptr);
    EXPECT_EQ(middle, head->m_next);

    // The same chain goes in after all the refusals, and draining yields 1, 2, 3, 4, which shows
    // that no refused call altered its links.
    EXPECT_EQ(list._PutMany(head, tail), S_OK);
    EXPECT_EQ(list.Count(), 4);
    EXPECT_EQ(Drain(list), (std::vector<int>{1, 2, 3, 4}));
    // The refused chain was never taken over, so the test has to delete its only node.
    delete otherHead;
    EXPECT_EQ(g_liveNodes.load(), 0);
}

TEST(KyrVltSQBaseList, EmptyTakesReturnAtOnceOrAfterTheirTimeout)
{
    KyrVltSQBaseList list;
    EXPECT_EQ(list._GetNoWait(0), nullptr);
    const auto start = std::chrono::steady_clock::now();
    // The timeout is in nanoseconds: 10000000 is 10 ms. The lower bound allows 1 ms of slack, and
    // the generous upper bound tolerates a busy machine.
    EXPECT_EQ(list._GetWithTimeout(0, 10000000), nullptr);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(9));
    EXPECT_LT(waited, std::chrono::seconds(2));

    KyrVltSQBaseList::BaseNode *head = nullptr, *tail = nullptr;
    // Starts at a non-zero value so that the check below proves _GetAll wrote the count.
    int count = 5;
    list._GetAll(head, tail, count, 0);
    EXPECT_EQ(head, nullptr);
    EXPECT_EQ(tail, nullptr);
    EXPECT_EQ(count, 0);

    // A timed take is woken by a put.
    std::thread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        list._PutWait(new IntNode(7), 10);
    });
    // The limit of 20 s is far beyond the producer's 20 ms delay, so getting 7 rather than -1
    // means the put ended the wait.
    EXPECT_EQ(TakeValue(list._GetWithTimeout(0, 20000000000)), 7);
    producer.join();
}

TEST(KyrVltSQBaseList, MovesAndJoinsLists)
{
    KyrVltSQBaseList a, b;
    for (int v : {1, 2})
        a._PutWait(new IntNode(v), 10);
    for (int v : {3, 4, 5})
        b._PutWait(new IntNode(v), 10);

    // Appending a list to itself must change nothing, neither doubling the nodes nor losing them.
    a._PutMany(a);
    EXPECT_EQ(a.Count(), 2);
    a._PutMany(b);
    EXPECT_EQ(a.Count(), 5);
    EXPECT_TRUE(b.IsEmpty());
    b._PutMany(b);
    a._PutMany(b);
    EXPECT_EQ(a.Count(), 5);

    b._PutWait(new IntNode(9), 10);
    // Unlike _PutMany, _Move replaces the target's content: b ends with a's five nodes, not six.
    b._Move(a);
    EXPECT_EQ(a.Count(), 0);
    EXPECT_EQ(b.Count(), 5) << "the node that was there is deleted";
    // A self-move must not delete the nodes as old content of the target.
    b._Move(b);
    EXPECT_EQ(Drain(b), (std::vector<int>{1, 2, 3, 4, 5}));

    KyrVltSQBaseList c;
    for (int v : {1, 2, 3})
        c._PutWait(new IntNode(v), 10);
    // This form returns only the head. The caller owns the chain and walks it until m_next is
    // null.
    KyrVltSQBaseList::BaseNode* head = c._GetAll();
    int n = 0;
    while (head != nullptr) {
        KyrVltSQBaseList::BaseNode* following = head->m_next;
        EXPECT_EQ(TakeValue(head), ++n);
        head = following;
    }
    EXPECT_EQ(n, 3);
    {
        KyrVltSQBaseList d;
        for (int v : {1, 2, 3})
            d._PutWait(new IntNode(v), 10);
    }
    EXPECT_EQ(g_liveNodes.load(), 0) << "the destructor deletes the nodes";
}

TEST(KyrVltSQBaseList, BlockedProducerWaitsForATakeToTheLimit)
{
    KyrVltSQBaseList list;
    for (int v : {1, 2, 3})
        list._PutWait(new IntNode(v), 10);
    std::atomic<bool> put{false};
    std::thread producer([&] {
        // The put waits while the count is above its limit, not at it. With three queued it
        // sleeps; once a take leaves two, it proceeds and makes three again.
        list._PutWait(new IntNode(4), 2);
        put = true;
    });
    // Gives the producer time to reach its wait. If it starts late, put is still false, so the
    // check cannot fail through slowness alone.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(put.load()) << "three queued is above the limit of two";
    // No other take happens before the join, so this one alone has to wake the producer.
    EXPECT_EQ(TakeValue(list._Get(2)), 1);
    producer.join();
    EXPECT_TRUE(put.load());
    EXPECT_EQ(Drain(list), (std::vector<int>{2, 3, 4}));
}

TEST(KyrVltSQBaseList, SecondSleepingConsumerIsNotLeftBesideQueuedNodes)
{
    // A put wakes one consumer only when the list was empty: the other one
    // must still find the node left for it.
    KyrVltSQBaseList list;
    // -2 means that nothing was stored yet, which stays distinct from the -1 TakeValue gives for a
    // null node.
    std::atomic<int> single{-2};
    std::atomic<bool> batchDone{false};
    std::vector<int> batch;
    std::thread first([&] { single = TakeValue(list._Get(0)); });
    // The pauses let both consumers fall asleep on the empty list before the single put arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    std::thread second([&] {
        KyrVltSQBaseList::BaseNode* head = list._GetAll();
        while (head != nullptr) {
            KyrVltSQBaseList::BaseNode* following = head->m_next;
            batch.push_back(TakeValue(head));
            head = following;
        }
        batchDone = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // Both nodes arrive in one put. Either the first consumer gets 1 and the batch gets 2, or the
    // batch gets both and the first consumer waits for the extra node 3.
    auto [head, tail] = Chain({1, 2});
    ASSERT_EQ(list._PutMany(head, tail), S_OK);

    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool fed = false;
    while (!(batchDone && single != -2)) {
        if (std::chrono::steady_clock::now() > end) {
            // A consumer stuck in its wait could never be joined, so the process is ended instead
            // of just failing the test.
            std::fprintf(stderr, "a consumer sleeps beside a queued node\n");
            std::abort();
        }
        // The batch consumer may have taken both nodes: feed the other one.
        if (batchDone && single == -2 && !fed) {
            list._PutWait(new IntNode(3), 10);
            fed = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    first.join();
    second.join();
    std::vector<int> all = batch;
    all.push_back(single);
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, fed ? (std::vector<int>{1, 2, 3}) : (std::vector<int>{1, 2}));
}

TEST(KyrVltSQBaseList, ManyProducersAndConsumersLoseAndDoubleNothing)
{
    constexpr int kProducers = 8;
    constexpr int kPerProducer = 4000;
    constexpr int kConsumers = 4;
    // Cannot clash with a real value, since those run from 0 to 31999.
    constexpr int kPoison = -1;
    KyrVltSQBaseList list;
    // Each consumer writes only to its own vector, and the main thread reads them after joining,
    // so no lock is needed.
    std::vector<std::vector<int>> taken(kConsumers);

    std::vector<std::thread> consumers;
    for (int c = 0; c < kConsumers; ++c)
        consumers.emplace_back([&, c] {
            std::vector<int>& mine = taken[c];
            for (;;) {
                if (c == 0) {
                    // A batch consumer: hands back any extra poison it took.
                    KyrVltSQBaseList::BaseNode *head, *tail;
                    int count;
                    list._GetAll(head, tail, count, 1);
                    bool stop = false;
                    while (head != nullptr) {
                        KyrVltSQBaseList::BaseNode* following = head->m_next;
                        // The node may go back into the list, and _PutWait refuses a node that is
                        // still linked.
                        head->m_next = nullptr;
                        const int v = static_cast<IntNode*>(head)->value;
                        if (v == kPoison && stop) {
                            // One poison is enough for this consumer; keeping a second would leave
                            // another consumer waiting forever. The huge limit keeps this put from
                            // blocking.
                            list._PutWait(head, 1 << 30);
                        } else {
                            stop = stop || v == kPoison;
                            if (v != kPoison) mine.push_back(v);
                            delete head;
                        }
                        head = following;
                    }
                    // Checked only after the whole batch is handled, so that no node taken along
                    // with the poison is lost or leaked.
                    if (stop) return;
                    continue;
                }
                // Consumer 1 uses a 1 ms timed take, and a null from it only means another try.
                // The limit of 16 is the one the producers pass to their puts.
                KyrVltSQBaseList::BaseNode* node = c == 1 ? list._GetWithTimeout(16, 1000000) : list._Get(16);
                if (node == nullptr) continue;
                const int v = TakeValue(node);
                if (v == kPoison) return;
                mine.push_back(v);
            }
        });

    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                // Makes every value unique and lets the producer be recovered by division:
                // producer 2 at i = 9 puts 8009, and 8009 / 4000 is 2.
                const int v = p * kPerProducer + i;
                if (i % 10 == 9) {
                    auto [head, tail] = Chain({v});
                    list._PutMany(head, tail);
                } else {
                    list._PutWait(new IntNode(v), 16);
                }
            }
        });
    // The poison may be queued only after every producer has finished. In a first-in, first-out
    // list it then stands behind all the values.
    for (std::thread& t : producers)
        t.join();
    for (int c = 0; c < kConsumers; ++c)
        list._PutWait(new IntNode(kPoison), 1 << 30);
    for (std::thread& t : consumers)
        t.join();

    std::vector<int> all;
    for (int c = 0; c < kConsumers; ++c) {
        // Each producer's items reach one consumer in the order they were put.
        std::vector<int> last(kProducers, -1);
        for (int v : taken[c]) {
            EXPECT_GT(v, last[v / kPerProducer]);
            last[v / kPerProducer] = v;
        }
        all.insert(all.end(), taken[c].begin(), taken[c].end());
    }
    std::sort(all.begin(), all.end());
    // The size is asserted first, which keeps the indexing below in range. With 32000 sorted
    // entries, all[i] == i rules out both a lost and a repeated value.
    ASSERT_EQ(all.size(), static_cast<size_t>(kProducers * kPerProducer));
    for (int i = 0; i < kProducers * kPerProducer; ++i)
        ASSERT_EQ(all[i], i);
    list.RemoveAll();
    EXPECT_EQ(g_liveNodes.load(), 0);
}

TEST(KyrVltSQBaseList, ListsMovedIntoEachOtherAtOnceDoNotBlock)
{
    KyrVltSQBaseList a, b;
    // Holds both threads back until each has been created, so that their loops overlap as much as
    // possible.
    std::atomic<bool> go{false};
    auto mover = [&](KyrVltSQBaseList& to, KyrVltSQBaseList& from) {
        while (!go)
            KyrVlt::yield();
        for (int i = 0; i < 2000; ++i) {
            from._PutWait(new IntNode(i), 1 << 30);
            // The two threads move in opposite directions, so taking the two lists' locks in
            // argument order could deadlock. How many nodes survive depends on timing, so only
            // completion and the absence of leaks are checked.
            to._Move(from);
        }
    };
    std::thread t1(mover, std::ref(a), std::ref(b));
    std::thread t2(mover, std::ref(b), std::ref(a));
    go = true;
    t1.join();
    t2.join();
    a.RemoveAll();
    b.RemoveAll();
    EXPECT_EQ(g_liveNodes.load(), 0);
}

TEST(KyrVltSync, TimedWaitCountsWholeMilliseconds)
{
    KyrVlt::mutex m;
    KyrVlt::condition_variable cv;
    KyrVlt::unique_lock<KyrVlt::mutex> lock(m);
    const auto start = std::chrono::steady_clock::now();
    // The timeout is cut down to whole milliseconds: 999999 ns gives 0, so the call times out at
    // once. A negative timeout behaves the same way.
    EXPECT_EQ(cv._wait_for(lock, 999999), KyrVlt::cv_status::timeout) << "below 1 ms is no wait";
    EXPECT_EQ(cv._wait_for(lock, -5), KyrVlt::cv_status::timeout);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_EQ(KyrVlt::yield(), 0);
}

} // namespace
