// Shared objects, their tracker reports, smart references, owned pointers and
// the interface identity functions.
#include "KyrVltSharable.h"
#include "KyrMetaClass.h"
#include "KyrPlatformTest.h"
#include "KyrPoolCounters.h"
#include "KyrTestSupport.h"
#include "KyrVltAutoPtr.h"
#include "KyrVltBaseIter.h"
#include "KyrVltQIPtr.h"
#include "KyrVltSR.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/single_threaded.h>

namespace {

using kyrtest::PoolBaseline;

// An interface id that neither Probe nor TwoFaced answers, so queries with it drive the failing
// paths: E_NOINTERFACE, a null result and an emptied smart reference.
const IID kOtherIid = {0x12345678, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};

// Counts its destructions; tracked unless flags say otherwise.
struct Probe : KyrVltSharable
{
    // Shared by all tests and never reset, so a test notes the value first and compares the
    // difference. It is atomic because ConcurrentCountsDestroyOnce may run destructors on several
    // threads.
    static std::atomic<int> destroyed;
    Probe() = default;
    explicit Probe(unsigned int flags) : KyrVltSharable(flags) {}
    // A null meta object makes the probe untracked, which UntrackedObjectsMakeNoCallAtAll relies
    // on.
    explicit Probe(const KyrMetaClass* meta) : KyrVltSharable(meta) {}
    Probe(const Probe& other) = default;
    ~Probe() override { ++destroyed; }
};
std::atomic<int> Probe::destroyed{0};

// --- the tracker ------------------------------------------------------------------

struct Event
{
    std::string what;
    const void* object;
    unsigned int value;
};
// Guards g_events: Record, SetUp and Events each take it before touching the list.
std::mutex g_eventsLock;
std::vector<Event> g_events;

// The object is kept only as an address to compare with. It is never dereferenced, so events can
// still be looked up after the object is gone.
void Record(const char* what, const void* object, unsigned int value)
{
    std::lock_guard<std::mutex> lock(g_eventsLock);
    g_events.push_back({what, object, value});
}

// The value of a "created" event is the serial number handed over by the tracker, while
// "destroyed" carries none and stores 0.
const KyrVltMlkObjectCallbacks kObjectCallbacks = {
    nullptr, nullptr, [](const void* o, unsigned int serial) { Record("created", o, serial); },
    [](const void* o) { Record("destroyed", o, 0); }};
// Both callbacks receive the count as it was before the change: going from 1 to 2 is recorded as
// addref with 1, going from 2 to 1 as release with 2.
const KyrVltMlkRefCallbacks kRefCallbacks = {
    [](const void* o, unsigned int before) { Record("addref", o, before); },
    [](const void* o, unsigned int before) { Record("release", o, before); }};

// Runs each test with the recording callbacks installed and removes them afterwards, so objects of
// other tests do not end up in the event list.
class Tracked : public ::testing::Test
{
protected:
    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> lock(g_eventsLock);
            // The list is emptied before the callbacks go in. Old events must not remain, because
            // a new object can get the address of a deleted one and would then inherit its history
            // in Events.
            g_events.clear();
        }
        KyrTestSetMlkCallbacks(&kObjectCallbacks, &kRefCallbacks);
    }
    void TearDown() override { KyrTestSetMlkCallbacks(nullptr, nullptr); }
    // Returns a copy, in order of arrival, of the events for one address. Filtering by address
    // keeps out other objects that are alive at the same time.
    std::vector<Event> Events(const void* object)
    {
        std::lock_guard<std::mutex> lock(g_eventsLock);
        std::vector<Event> mine;
        for (const Event& e : g_events)
            if (e.object == object) mine.push_back(e);
        return mine;
    }
    // As a fixture member it is built before SetUp and destroyed after TearDown, so its baseline
    // is older than any object a test creates.
    PoolBaseline pools;
};

// One object goes through counts 1, 2, 1, 0, which must give exactly five events: created, addref,
// two releases, destroyed.
TEST_F(Tracked, ReportsEveryStepOfALife)
{
    Probe* p = new Probe;
    EXPECT_EQ(KyrTestMlkLastFramework(), "Fenmark");
    EXPECT_GE(KyrTestMlkRegisterCount(), 1);
    const KyrMetaClass* meta = KyrVltSharable::TrackerRecord().m_meta.load();
    ASSERT_NE(meta, nullptr);
    EXPECT_STREQ(meta->GetClassName(), "KyrVltSharable");

    EXPECT_EQ(p->AddRef(), 2u);
    EXPECT_EQ(p->Release(), 1u);
    EXPECT_EQ(p->Release(), 0u);
    // The object is already deleted here; p serves only as the address to search for.
    const std::vector<Event> events = Events(p);
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[0].what, "created");
    // The tracker's counter still equals this object's serial because no other tracked object was
    // created in the meantime.
    EXPECT_EQ(events[0].value, KyrVltSharable::TrackerRecord().m_counter.load());
    // Joining the kind and the number checks both in one comparison: "addref" and a previous count
    // of 1 give "addref1".
    EXPECT_EQ(events[1].what + std::to_string(events[1].value), "addref1");
    EXPECT_EQ(events[2].what + std::to_string(events[2].value), "release2");
    // The last release reports a previous count of 1 and comes before "destroyed".
    EXPECT_EQ(events[3].what + std::to_string(events[3].value), "release1");
    EXPECT_EQ(events[4].what, "destroyed");
}

TEST_F(Tracked, SerialsIncrease)
{
    Probe* a = new Probe;
    // Copy construction makes a new object for the tracker, with a serial of its own instead of
    // the source's.
    Probe* b = new Probe(*a);
    const std::vector<Event> ea = Events(a), eb = Events(b);
    ASSERT_FALSE(ea.empty());
    ASSERT_FALSE(eb.empty());
    // The difference is exactly 1 only as long as no tracked object is created between the two.
    EXPECT_EQ(eb[0].value, ea[0].value + 1);
    a->Release();
    b->Release();
}

TEST_F(Tracked, UntrackedObjectsMakeNoCallAtAll)
{
    // The extra bits 0x3 show that the constructor and the copy keep the other flags next to
    // kUntracked.
    Probe* flagged = new Probe(KyrVltSharable::kUntracked | 0x3u);
    Probe* metaless = new Probe(static_cast<const KyrMetaClass*>(nullptr));
    Probe* copy = new Probe(*flagged);
    EXPECT_EQ(copy->GetFlags(), KyrVltSharable::kUntracked | 0x3u);
    EXPECT_EQ(metaless->GetFlags(), KyrVltSharable::kUntracked);
    for (Probe* p : {flagged, metaless, copy}) {
        void* out = nullptr;
        // The count runs 1, 2 by the query, then 1, 2, 1, 0 in the calls below, so each object
        // passes through every kind of reported step and is deleted at the end.
        EXPECT_EQ(p->QueryInterface(IID_IUnknown, &out), S_OK);
        p->Release();
        p->AddRef();
        p->Release();
        p->Release();
    }
    for (Probe* p : {flagged, metaless, copy})
        EXPECT_TRUE(Events(p).empty());
}

TEST_F(Tracked, MetaObjectOfTheConstructorIsTheOneReported)
{
    // The probes hold a plain pointer to this local object, so it has to outlive both of them;
    // they are released before the scope ends.
    KyrMetaClass own("KyrTestProbe");
    Probe* p = new Probe(&own);
    EXPECT_TRUE(p->IsTracked());
    void* out = nullptr;
    EXPECT_EQ(p->QueryInterface(CLSID_KyrMetaClass, &out), S_OK);
    // The query returns the very object given to the constructor, not a copy.
    EXPECT_EQ(out, &own);
    Probe* copy = new Probe(*p);
    EXPECT_EQ(copy->GetMetaObject(), &own);
    // Only "created" is recorded: asking for the meta object adds no reference to the probe, and
    // the copy's events belong to another address.
    EXPECT_EQ(Events(p).size(), 1u);
    p->Release();
    copy->Release();
}

// --- counting and interfaces ----------------------------------------------------------

TEST(Sharable, QueryInterfaceTable)
{
    PoolBaseline pools;
    Probe* p = new Probe;
    void* out = nullptr;
    EXPECT_EQ(p->QueryInterface(IID_IUnknown, &out), S_OK);
    EXPECT_EQ(out, static_cast<IUnknown*>(p));
    EXPECT_EQ(p->GetRefCount(), 2u);

    // For this id the out parameter receives a number instead of an interface pointer. The fill
    // pattern makes sure that the 2 found below was written by the query.
    uint64_t counter = 0xAAAAAAAAAAAAAAAAull;
    EXPECT_EQ(p->QueryInterface(IID_KyrVltMlkRefCounter, reinterpret_cast<void**>(&counter)), S_OK);
    uint32_t low;
    // Just the first four bytes are compared, since the count is a 32-bit value inside a
    // pointer-sized slot.
    std::memcpy(&low, &counter, sizeof low);
    EXPECT_EQ(low, 2u);
    // Still 2, from the IUnknown query above: reading the count adds no reference, so there is
    // nothing to release for it.
    EXPECT_EQ(p->GetRefCount(), 2u);

    EXPECT_EQ(p->QueryInterface(CLSID_KyrMetaClass, &out), S_OK);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(static_cast<KyrMetaClass*>(out)->GetClassName(), "KyrVltSharable");
    EXPECT_EQ(p->GetRefCount(), 2u);

    // A non-null start value proves that the failing query itself clears the result.
    out = p;
    EXPECT_EQ(p->QueryInterface(kOtherIid, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    // With a null out pointer the id still decides the error: an unknown id gives E_NOINTERFACE, a
    // known one E_POINTER.
    EXPECT_EQ(p->QueryInterface(kOtherIid, nullptr), E_NOINTERFACE);
    EXPECT_EQ(p->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
    EXPECT_EQ(p->GetRefCount(), 2u);
    // Two releases are due: one for the reference from new, one for the successful IUnknown query.
    p->Release();
    p->Release();
}

TEST(Sharable, LastReleaseDeletes)
{
    PoolBaseline pools;
    const int before = Probe::destroyed.load();
    Probe* p = new Probe;
    // A probe is small enough to come from the pool, which shows as one more object than at the
    // baseline.
    EXPECT_EQ(pools.DocumentDelta(), 1);
    EXPECT_EQ(p->AddRef(), 2u);
    EXPECT_EQ(p->Release(), 1u);
    // Dropping from 2 to 1 must not delete anything; only the step from 1 to 0 does.
    EXPECT_EQ(Probe::destroyed.load(), before);
    EXPECT_EQ(p->Release(), 0u);
    EXPECT_EQ(Probe::destroyed.load(), before + 1);
}

TEST(Sharable, LargeObjectsLiveOnTheHeap)
{
    struct Large : KyrVltSharable
    {
        // The payload pushes the object past what the pool serves, so the pool count below stays
        // at the baseline.
        unsigned char payload[5000] = {};
    };
    PoolBaseline pools;
    Large* p = new Large;
    ASSERT_NE(p, nullptr);
    // Writing the last byte checks that the whole size was allocated and not just the base part.
    p->payload[4999] = 1;
    EXPECT_EQ(pools.DocumentDelta(), 0);
    p->Release();
}

TEST(Sharable, HashAndOrderAreThoseOfTheAddress)
{
    // Elements of one array have increasing addresses, so it is known which of the two must
    // compare as the greater.
    Probe objects[2];
    Probe* low = &objects[0];
    Probe* high = &objects[1];
    // The hash is the address cut to its low 32 bits: 0x7ffc12345678 would give 0x12345678.
    EXPECT_EQ(low->Hash(), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(low)));
    EXPECT_EQ(high->Cmp(low), 1);
    EXPECT_EQ(low->Cmp(high), -1);
    EXPECT_EQ(low->Cmp(low), 0);
    // Objects that were not created with new must not reach Release at count 1, which would delete
    // them. AutomaticRelease gives up the constructor's reference without deleting, and the
    // destructor then finds the zero it insists on.
    for (Probe& o : objects)
        o.AutomaticRelease();
}

TEST(Sharable, BrokenCountsAreReported)
{
    // The statement of a death test runs in a child process, so the failed assertion does not end
    // this one. Here the count is already 0 and AddRef refuses to revive the object.
    EXPECT_DEATH(
        {
            Probe local;
            local.AutomaticRelease();
            local.AddRef();
        },
        "KyrVltKernel.m/src/KyrVltSharable\\(57\\): AssertionFailed:m_cRef.counter");
    // A release at count 0 has no reference left to give up.
    EXPECT_DEATH(
        {
            Probe local;
            local.AutomaticRelease();
            local.Release();
        },
        "KyrVltKernel.m/src/KyrVltSharable\\(64\\): AssertionFailed:m_cRef.counter");
    // Without AutomaticRelease the constructor's reference is still counted when the local goes
    // out of scope.
    EXPECT_DEATH({ Probe local; }, "KyrVltKernel.m/src/KyrVltSharable\\(95\\): AssertionFailed:m_cRef == 0");
    // AutomaticRelease accepts only a count of exactly 1; here it is 2, so someone else would
    // still hold the object.
    EXPECT_DEATH(
        {
            Probe local;
            local.AddRef();
            local.AutomaticRelease();
        },
        "KyrVltKernel.m/src/KyrVltSharable\\(110\\): AssertionFailed:m_cRef.counter == 1");
}

// Counts go without atomic operations until the process has a second thread;
// both ways give the same counts and the same single destruction.
std::vector<ULONG> CountSteps()
{
    // Destructions are counted relative to this value, which lets the function run repeatedly with
    // equal results.
    const int before = Probe::destroyed.load();
    Probe* p = new Probe;
    std::vector<ULONG> steps;
    steps.push_back(p->AddRef());
    steps.push_back(p->AddRef());
    steps.push_back(p->Release());
    steps.push_back(p->Release());
    steps.push_back(static_cast<ULONG>(Probe::destroyed.load() - before));
    steps.push_back(p->Release());
    steps.push_back(static_cast<ULONG>(Probe::destroyed.load() - before));
    return steps;
}

TEST(Sharable, CountsAreTheSameBeforeAndAfterASecondThread)
{
    // In order: AddRef gives 2 and 3, Release gives 2 and 1, nothing destroyed yet (0), the last
    // Release gives 0, and one object is destroyed (1).
    const std::vector<ULONG> expected{2, 3, 2, 1, 0, 0, 1};
    // The first thread of this program starts below (the earlier tests start none).
    EXPECT_TRUE(__libc_single_threaded);
    EXPECT_EQ(CountSteps(), expected);
    // The empty thread only serves to flip the C library's flag, which stays false after the join.
    // The second run therefore takes the other counting path although just one thread is left.
    std::thread([] {}).join();
    ASSERT_FALSE(__libc_single_threaded);
    EXPECT_EQ(CountSteps(), expected);
}

TEST(Sharable, ConcurrentCountsDestroyOnce)
{
    PoolBaseline pools;
    constexpr int kObjects = 4;
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    // Each object ends up with nine references, one from new and one for each of the eight
    // threads, and must die exactly once.
    const int before = Probe::destroyed.load();
    Probe* objects[kObjects];
    for (Probe*& p : objects)
        p = new Probe;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread owns one reference to every object and gives it up at the end.
        for (Probe* p : objects)
            p->AddRef();
        // The loop variable t is captured by value since it changes while the thread runs; the
        // array is captured by reference and stays in scope until the joins.
        threads.emplace_back([&objects, t] {
            for (int i = 0; i < kRounds; ++i) {
                // The offset t starts neighbouring threads on different objects; thread 1 in round
                // 3 picks (3 + 1) % 4 = 0. With eight threads on four objects the counts are still
                // contended.
                Probe* p = objects[(i + t) % kObjects];
                p->AddRef();
                p->Release();
            }
            for (Probe* p : objects)
                p->Release();
        });
    }
    // The creator gives up its references while the threads may still be working, so the last
    // release can happen on any thread.
    for (Probe* p : objects)
        p->Release();
    // All threads must be finished before the destructions are counted.
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(Probe::destroyed.load(), before + kObjects);
}

// --- smart references ---------------------------------------------------------------

class References : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Both probes start at count 1, held by the fixture; the counts in the tests below are
        // that 1 plus whatever the smart references hold.
        a = new Probe(KyrVltSharable::kUntracked);
        b = new Probe(KyrVltSharable::kUntracked);
    }
    void TearDown() override
    {
        // A result of 0 proves that the test left no reference behind and took none too many.
        EXPECT_EQ(a->Release(), 0u);
        EXPECT_EQ(b->Release(), 0u);
    }
    PoolBaseline pools;
    Probe* a = nullptr;
    Probe* b = nullptr;
};

TEST_F(References, ConstructionModes)
{
    {
        KyrVltSR<Probe> shared(a);
        KyrVltSR<Probe> alsoShared(a, vlt_share);
        // The fixture's reference plus two shared ones; sharing is also what happens when no mode
        // is given.
        EXPECT_EQ(a->GetRefCount(), 3u);
        // Provides the reference that the stealing constructor takes over. It adds none itself, so
        // the count is 4 and not 5.
        a->AddRef();
        KyrVltSR<Probe> stolen(a, vlt_steal);
        EXPECT_EQ(a->GetRefCount(), 4u);
        KyrVltSR<Probe> empty;
        EXPECT_TRUE(!empty);
        EXPECT_EQ(stolen.Get(), a);
    }
    // Each of the three holders released one reference at the end of the scope, including the
    // stolen one.
    EXPECT_EQ(a->GetRefCount(), 1u);
}

TEST_F(References, SetStealAndGiveBack)
{
    KyrVltSR<Probe> r(a);
    // Setting the pointer already held must leave the count at 2, not drop or double the
    // reference.
    r.Set(a);
    EXPECT_EQ(a->GetRefCount(), 2u);
    r.Set(b);
    EXPECT_EQ(a->GetRefCount(), 1u);
    EXPECT_EQ(b->GetRefCount(), 2u);
    // Steal takes over this extra reference while r lets go of b, which leaves a at 2 and b at 1.
    a->AddRef();
    r.Steal(a);
    EXPECT_EQ(a->GetRefCount(), 2u);
    EXPECT_EQ(b->GetRefCount(), 1u);
    // GiveBack empties r without releasing, so the count stays 2 and the caller now owes the
    // Release below.
    Probe* given = r.GiveBack();
    EXPECT_EQ(given, a);
    EXPECT_TRUE(!r);
    EXPECT_EQ(a->GetRefCount(), 2u);
    given->Release();
    r.Set(nullptr);
    EXPECT_TRUE(!r);
}

TEST_F(References, CopiesAndMoves)
{
    KyrVltSR<Probe> r(a);
    KyrVltSR<Probe> copy(r);
    EXPECT_EQ(a->GetRefCount(), 3u);
    // The move hands the reference over: the source becomes empty and the count stays at 3.
    KyrVltSR<Probe> moved(std::move(copy));
    EXPECT_TRUE(!copy);
    EXPECT_EQ(a->GetRefCount(), 3u);
    // Converting to a reference of the base class shares the object and counts as one more holder.
    KyrVltSR<KyrVltSharable> base(r);
    EXPECT_EQ(a->GetRefCount(), 4u);
    // Assigning a reference to itself, by copy or by move, must keep both the pointer and the
    // count.
    r = r;
    moved = std::move(moved);
    EXPECT_EQ(a->GetRefCount(), 4u);
    // The temporary's reference to b moves in and the old one to a is released: a goes from 4 to
    // 3, b from 1 to 2.
    moved = KyrVltSR<Probe>(b);
    EXPECT_EQ(a->GetRefCount(), 3u);
    EXPECT_EQ(b->GetRefCount(), 2u);
    base = nullptr;
    r = nullptr;
    moved = nullptr;
    EXPECT_EQ(a->GetRefCount(), 1u);
    EXPECT_EQ(b->GetRefCount(), 1u);
}

TEST_F(References, QueriedReferences)
{
    KyrVltSR<IUnknown> r(b);
    // The reference gained by the query replaces the one to b, so nothing beyond r's single
    // reference remains counted.
    r.SetWithQI(a, IID_IUnknown);
    EXPECT_EQ(r.Get(), static_cast<IUnknown*>(a));
    EXPECT_EQ(a->GetRefCount(), 2u);
    EXPECT_EQ(b->GetRefCount(), 1u);
    // A failed query does not keep the old pointer: r ends up empty and a is released.
    r.SetWithQI(b, kOtherIid);
    EXPECT_TRUE(!r);
    EXPECT_EQ(a->GetRefCount(), 1u);
    r.SetWithQI(nullptr, IID_IUnknown);
    EXPECT_TRUE(!r);

    // GetPPV exposes the empty holder's slot, and the reference added by QueryInterface becomes
    // r's own without a further AddRef.
    EXPECT_EQ(b->QueryInterface(IID_IUnknown, r.GetPPV()), S_OK);
    EXPECT_EQ(r.Get(), static_cast<IUnknown*>(b));
    EXPECT_EQ(b->GetRefCount(), 2u);
}

TEST_F(References, MisuseIsReported)
{
    // GetPPV on a holder that is not empty is refused, since writing to the slot would lose the
    // held reference.
    EXPECT_DEATH(
        {
            KyrVltSR<Probe> r(a);
            r.GetPPV();
        },
        "KyrVltKernel.m/src/KyrVltSR\\(64\\): AssertionFailed:!sr");
    EXPECT_DEATH(
        {
            KyrVltSR<Probe> r;
            r->AddRef();
        },
        "KyrVltKernel.m/src/KyrVltSR\\(51\\): AssertionFailed:sr");
    {
        // When the report returns, the held reference is let go rather than leaked.
        kyrtest::RecordingHandlers handlers;
        KyrVltSR<Probe> r(a);
        EXPECT_NE(r.GetPPV(), nullptr);
        EXPECT_EQ(a->GetRefCount(), 1u);
        EXPECT_EQ(handlers.fatal().size(), 1u);
    }
}

TEST(AutoPtr, OwnsAndHandsBack)
{
    // Static because the destructor of a local class cannot use the function's automatic
    // variables.
    static int deleted = 0;
    struct Owned
    {
        ~Owned() { ++deleted; }
        int value = 4;
    };
    {
        KyrVltAutoPtr<Owned> p(new Owned);
        EXPECT_EQ(p->value, 4);
        KyrVltAutoPtr<Owned> q(std::move(p));
        EXPECT_TRUE(!p);
        // After GiveBack neither p nor q owns the object; it is put back through the slot below,
        // which GetPPV grants only while q is empty.
        Owned* raw = q.GiveBack();
        EXPECT_TRUE(!q);
        *q.GetPPV() = raw;
        EXPECT_EQ(q.Get(), raw);
    }
    // Only q deletes at the end of the scope; the moved-from p has nothing to delete.
    EXPECT_EQ(deleted, 1);
    EXPECT_DEATH(
        {
            KyrVltAutoPtr<Owned> p(new Owned);
            p.GetPPV();
        },
        "KyrVltKernel.m/src/KyrVltAutoPtr\\(26\\): AssertionFailed:!m_ptr");
    EXPECT_DEATH(
        {
            KyrVltAutoPtr<Owned> p;
            p.SafeRef();
        },
        "KyrVltKernel.m/src/KyrVltAutoPtr\\(20\\): AssertionFailed:m_ptr");
}

// --- queries and identities -------------------------------------------------------------

struct ISecond : IUnknown
{
protected:
    // Protected so that nobody can delete through the interface; lifetime goes through Release.
    ~ISecond() = default;
};
// A platform object with a second interface; its implementation may be another
// object, and it may stand for nothing.
struct TwoFaced final : KyrBaseUnknown, ISecond
{
    // The implementation is kept as a plain, uncounted pointer, so it has to outlive the objects
    // that stand for it.
    explicit TwoFaced(KyrBaseUnknown* impl = nullptr, int isNull = 0) : m_impl(impl), m_isNull(isNull) {}
    // Both bases bring the IUnknown methods. Forwarding them to KyrBaseUnknown makes the two
    // interfaces share one count and one set of answers.
    HRESULT QueryInterface(const IID& iid, void** out) override
    {
        return KyrBaseUnknown::QueryInterface(iid, out);
    }
    ULONG AddRef() override { return KyrBaseUnknown::AddRef(); }
    ULONG Release() override { return KyrBaseUnknown::Release(); }
    // Without a separate implementation the object stands for itself; the cast is needed because
    // the method is const but returns a mutable pointer.
    KyrBaseUnknown* GetImpl(int) const override
    {
        return m_impl != nullptr ? m_impl : const_cast<TwoFaced*>(this);
    }
    int IsNull() const override { return m_isNull; }
    // IUnknown is contained twice, so a direct conversion would be ambiguous. First and Second
    // each pick one of the two, giving different pointers to the same object.
    IUnknown* First() { return static_cast<KyrBaseUnknown*>(this); }
    IUnknown* Second() { return static_cast<ISecond*>(this); }
    KyrBaseUnknown* m_impl;
    int m_isNull;
};

TEST(QueryFunctions, QueryInShareAndStealModes)
{
    Probe* p = new Probe(KyrVltSharable::kUntracked);
    IUnknown* q = KyrVltQI(p, IID_IUnknown, vlt_share);
    EXPECT_EQ(q, static_cast<IUnknown*>(p));
    EXPECT_EQ(p->GetRefCount(), 2u);
    EXPECT_EQ(KyrVltQI(p, kOtherIid, vlt_share), nullptr);
    EXPECT_EQ(p->GetRefCount(), 2u);
    // Steal mode consumes the caller's reference even when the query fails.
    EXPECT_EQ(KyrVltQI(p, kOtherIid, vlt_steal), nullptr);
    // The reference obtained by the sharing query above was the one consumed, leaving the
    // original.
    EXPECT_EQ(p->GetRefCount(), 1u);
    // The type is spelled out because it cannot be deduced from nullptr; a null input gives a null
    // result.
    EXPECT_EQ(KyrVltQI<Probe>(nullptr, IID_IUnknown, vlt_steal), nullptr);
    p->Release();
}

TEST(QueryFunctions, AreCOMEqual)
{
    TwoFaced* impl = new TwoFaced;
    TwoFaced* one = new TwoFaced(impl);
    TwoFaced* sameImpl = new TwoFaced(impl);
    TwoFaced* other = new TwoFaced;
    Probe* s1 = new Probe(KyrVltSharable::kUntracked);
    Probe* s2 = new Probe(KyrVltSharable::kUntracked);

    EXPECT_EQ(KyrVltAreCOMEqual(one->First(), one->First()), 1);
    EXPECT_EQ(KyrVltAreCOMEqual(one->First(), static_cast<IUnknown*>(nullptr)), 0);
    // Two interfaces of one platform object, in both orders.
    EXPECT_EQ(KyrVltAreCOMEqual(one->Second(), one->First()), 1);
    EXPECT_EQ(KyrVltAreCOMEqual(one->First(), one->Second()), 1);
    // Different platform objects: their own equality decides.
    EXPECT_EQ(KyrVltAreCOMEqual(one->Second(), sameImpl->Second()), 1);
    // The implementation of other is itself, not impl, so the two are unequal.
    EXPECT_EQ(KyrVltAreCOMEqual(one->First(), other->First()), 0);
    // A platform object and a plain one, then plain objects by identity.
    EXPECT_EQ(KyrVltAreCOMEqual(one->First(), static_cast<IUnknown*>(s1)), 0);
    EXPECT_EQ(KyrVltAreCOMEqual(static_cast<IUnknown*>(s1), one->Second()), 0);
    EXPECT_EQ(KyrVltAreCOMEqual(static_cast<IUnknown*>(s1), static_cast<IUnknown*>(s2)), 0);
    // The platform-object overload.
    EXPECT_EQ(KyrVltAreCOMEqual(static_cast<KyrBaseUnknown*>(one), static_cast<KyrBaseUnknown*>(sameImpl)),
              1);
    EXPECT_EQ(KyrVltAreCOMEqual(static_cast<KyrBaseUnknown*>(one), static_cast<KyrBaseUnknown*>(nullptr)), 0);

    // Every queried pointer was released.
    for (TwoFaced* t : {one, sameImpl, other})
        EXPECT_EQ(t->GetRefCount(), 1u);
    EXPECT_EQ(s1->GetRefCount(), 1u);
    // impl comes last because one and sameImpl still point to it without holding a reference.
    for (TwoFaced* t : {one, sameImpl, other, impl})
        t->Release();
    s1->Release();
    s2->Release();
}

TEST(QueryFunctions, IsNull)
{
    TwoFaced* nothing = new TwoFaced(nullptr, 1);
    // Its own flag says not null, but its implementation says null; the results of 1 below show
    // that the implementation is the one asked.
    TwoFaced* standsForNothing = new TwoFaced(nothing);
    TwoFaced* something = new TwoFaced;
    Probe* plain = new Probe(KyrVltSharable::kUntracked);
    EXPECT_EQ(KyrVltIsNull(static_cast<IUnknown*>(nullptr)), 1);
    EXPECT_EQ(KyrVltIsNull(static_cast<IUnknown*>(plain)), 0);
    EXPECT_EQ(KyrVltIsNull(standsForNothing->Second()), 1);
    EXPECT_EQ(KyrVltIsNull(something->Second()), 0);
    EXPECT_EQ(KyrVltIsNull(static_cast<KyrBaseUnknown*>(nullptr)), 1);
    EXPECT_EQ(KyrVltIsNull(static_cast<KyrBaseUnknown*>(standsForNothing)), 1);
    EXPECT_EQ(KyrVltIsNull(static_cast<KyrBaseUnknown*>(something)), 0);
    // KyrVltIsNull has to release whatever it queried, so only the creator's reference is left.
    EXPECT_EQ(standsForNothing->GetRefCount(), 1u);
    for (TwoFaced* t : {standsForNothing, something, nothing})
        t->Release();
    plain->Release();
}

// The iterator of a smart reference yields the held pointer once, with a
// reference of its own while it lives; an empty holder gives the empty iterator.
TEST(SmartReference, IteratorYieldsTheHeldPointerOnce)
{
    // The using declarations make the two members callable from the test.
    struct Holder : KyrVltSmartReference
    {
        using KyrVltSmartReference::_Iterator;
        using KyrVltSmartReference::_Set;
    };
    kyrtest::CountingUnknown* object = kyrtest::CountingUnknown::Create();
    {
        Holder empty;
        EXPECT_EQ(empty._Iterator(), nullptr);

        Holder holder;
        holder._Set(object);
        EXPECT_EQ(object->RefCount(), 2u);
        {
            // The holder's reference and the iterator's own add to the creator's, giving 3;
            // leaving the inner scope drops the iterator's again.
            KyrVltBaseIterVar it(holder._Iterator());
            EXPECT_EQ(it.Size(), 1);
            EXPECT_EQ(object->RefCount(), 3u);
            void* first = it.nextItem();
            ASSERT_NE(first, nullptr);
            EXPECT_EQ(static_cast<IUnknown*>(first), object); // a pointer iterator yields the pointer
            EXPECT_EQ(it.nextItem(), nullptr);
        }
        EXPECT_EQ(object->RefCount(), 2u);
    }
    EXPECT_EQ(object->RefCount(), 1u);
    object->Release();
}

} // namespace
