// The event registry: the controller's own source and announcements, masks,
// enabling ahead, delivery to controller and source listeners, listeners
// that come and go during a delivery, the log stream's event, broken
// invariants and emission from several threads. The controller lives as
// long as the process, so every test uses sources of its own.
#include "KyrVltEvent.h"

#include "KyrTestSupport.h"
#include "KyrVltLogerr.h"
#include "KyrVltTextStream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

KyrVltEventController& Controller()
{
    return KyrVltEventController::get();
}

// Prints the value as the text stream formats it, so expectations can be written as plain strings.
// A null buffer becomes an empty text, because a std::string must not be built from a null
// pointer.
std::string Text(const KyrVltAny& v)
{
    KyrVltTextStream s;
    s << v;
    KyrVltUTF8String out;
    s.GetOutputUTF8(out);
    return out.rawMeat() ? out.rawMeat() : "";
}

typedef std::vector<std::string> Log;

// Records what reaches it, as "<tag>:<full name>(<values>)", from the
// sources it is told to watch (controller listeners hear every source).
class Recorder : public KyrVltEventListener
{
public:
    Recorder(std::shared_ptr<Log> log, std::string tag, const KyrVltEventSource* only = nullptr)
        : m_log(std::move(log)), m_tag(std::move(tag)), m_only(only)
    {
    }
    // Filters by source, records, then runs the hook. The entry is written first, so the log shows
    // the delivery even when the hook changes the subscriptions.
    void OnEvent(KyrVltEventContext& context) override
    {
        const KyrVltEvent* e = context.GetEvent();
        if (m_only != nullptr && e->GetSource() != m_only) return;
        m_log->push_back(m_tag + ":" + e->GetFullName().asChar() + Text(context.GetValues()));
        if (m_then) m_then(context);
    }
    std::function<void(KyrVltEventContext&)> m_then;

private:
    // Shared with the test: controller listeners live as long as the process.
    std::shared_ptr<Log> m_log;
    std::string m_tag;
    const KyrVltEventSource* m_only;
};

// A listener owned by whoever subscribes it.
template <class T, class... Args> T& Make(Args&&... args)
{
    // The new object starts with a reference that belongs to the test. Calling Release after
    // subscribing leaves the subscription as the only holder.
    T* object = new T(std::forward<Args>(args)...);
    return *object;
}

} // namespace

TEST(Event, OwnSourceAndAnnouncements)
{
    KyrVltEventSource& own = Controller().OwnSource();
    EXPECT_EQ(&own, Controller().GetSource("vlt"));
    EXPECT_STREQ(own.GetSourceName().asChar(), "vlt");
    // Bits 1 to 3 are defined, one for each id below; only bits 1 and 2 are enabled, so logerr
    // starts disabled.
    EXPECT_EQ(own.GetDefinedMask(), 0xEu);
    EXPECT_EQ(own.GetEnabledMask(), 0x6u);
    const char* names[] = {"addsource", "addevent", "logerr"};
    for (uint64_t id = 1; id <= 3; ++id) {
        KyrVltEvent* e = own.LocateById(id);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e, own.LocateByName(names[id - 1]));
        EXPECT_EQ(e, Controller().GetEvent((std::string(names[id - 1]) + "@vlt").c_str()));
        EXPECT_EQ(e->GetId(), id);
    }

    const auto log = std::make_shared<Log>();
    KyrVltEventSource* watched = &own;
    Recorder& global = Make<Recorder>(log, "g", watched);
    Controller().AddListener(global);
    global.Release();
    KyrVltEventSource& s = Controller().AddSource("ann_source");
    s.AddEvent("x", 3).AddEvent("y", 31);
    // A name given again keeps its source and is not announced again.
    EXPECT_EQ(&Controller().AddSource("ann_source"), &s);
    // Two AddSource calls and two AddEvent calls leave three entries. An event is announced by its
    // full name, which prints in backquotes.
    EXPECT_EQ(*log, (std::vector<std::string>{"g:addsource@vlt[ann_source]", "g:addevent@vlt[`x@ann_source`]",
                                              "g:addevent@vlt[`y@ann_source`]"}));
    // The announced values are identifiers.
    log->clear();
    global.m_then = [](KyrVltEventContext& c) {
        EXPECT_TRUE(c.GetValues().Get(1).CheckType(vlt_identifier));
    };
    Controller().AddSource("ann_source2");
    EXPECT_EQ(log->size(), 1u);

    // Two sources may define the same short name.
    Controller().GetSource("ann_source2")->AddEvent("x", 3);
    EXPECT_NE(Controller().GetEvent("x@ann_source"), Controller().GetEvent("x@ann_source2"));
    EXPECT_EQ(Controller().GetEvent("x@ann_source2")->GetSource(), Controller().GetSource("ann_source2"));

    std::vector<uint64_t> ids;
    for (KyrVltEvent& e : s.EventIterator())
        ids.push_back(e.GetId());
    EXPECT_EQ(ids, (std::vector<uint64_t>{3, 31}));
    int found = 0;
    // Other sources live in the same controller, so the loop counts just the two names of this
    // test instead of checking a total.
    auto sources = Controller().SourceIterator();
    while (const KyrVltKeyString* name = sources.NextKey())
        found += *name == "ann_source" || *name == "ann_source2";
    EXPECT_EQ(found, 2);
    // The listener stays subscribed after the test; without this its check would also run on later
    // announcements.
    global.m_then = nullptr;
}

TEST(Event, Masks)
{
    KyrVltEventSource& s = Controller().AddSource("mask_source");
    KyrVltEventListener& a = Make<Recorder>(std::make_shared<Log>(), "a");
    KyrVltEventListener& b = Make<Recorder>(std::make_shared<Log>(), "b");
    struct Step
    {
        const char* what;
        std::function<void()> run;
        KyrVltEventMask emit, listened, enabled, defined;
        int records;
    };
    // Each step builds on the state left by the one before, so their order matters. In every row
    // the emit mask equals (listened | enabled) & defined: after listening to undefined 3 it is
    // (0xC | 0x2) & 0x6 = 0x6, and defining 3 turns it into 0xE. A listener has one record however
    // many bits it listens to, and the record goes when its last bit does.
    const Step steps[] = {
        {"define 1 and 2", [&] { s.AddEvent("e1", 1).AddEvent("e2", 2); }, 0, 0, 0, 0x6, 0},
        {"listen to 2", [&] { s.AddListener(a, 0x4); }, 0x4, 0x4, 0, 0x6, 1},
        {"enable 1", [&] { EXPECT_EQ(s.Enable("e1"), S_OK); }, 0x6, 0x4, 0x2, 0x6, 1},
        {"listen to undefined 3", [&] { s.AddListener(a, 0x8); }, 0x6, 0xC, 0x2, 0x6, 1},
        {"define 3", [&] { s.AddEvent("e3", 3); }, 0xE, 0xC, 0x2, 0xE, 1},
        {"second listener", [&] { s.AddListener(b, 0x4); }, 0xE, 0xC, 0x2, 0xE, 2},
        {"a leaves 2", [&] { s.RemoveListener(a, 0x4); }, 0xE, 0xC, 0x2, 0xE, 2},
        {"b leaves 2", [&] { s.RemoveListener(b, 0x4); }, 0xA, 0x8, 0x2, 0xE, 1},
        {"enable unknown", [&] { EXPECT_EQ(s.Enable("nope"), E_FAIL); }, 0xA, 0x8, 0x2, 0xE, 1},
        {"disable 1", [&] { EXPECT_EQ(s.Disable("e1"), S_OK); }, 0x8, 0x8, 0, 0xE, 1},
        {"b leaves again", [&] { s.RemoveListener(b, 0xFF); }, 0x8, 0x8, 0, 0xE, 1},
        {"a leaves 3", [&] { s.RemoveListener(a, 0x8); }, 0, 0, 0, 0xE, 0},
        {"enable 31", [&] { s.AddEvent("e31", 31).Enable("e31"); }, 0x80000000u, 0, 0x80000000u, 0x8000000Eu,
         0},
    };
    for (const Step& step : steps) {
        step.run();
        EXPECT_EQ(s.GetEmitMask(), step.emit) << step.what;
        EXPECT_EQ(s.GetListenedMask(), step.listened) << step.what;
        EXPECT_EQ(s.GetEnabledMask(), step.enabled) << step.what;
        EXPECT_EQ(s.GetDefinedMask(), step.defined) << step.what;
        EXPECT_EQ(s.GetListenerRecords().Size(), step.records) << step.what;
    }
    EXPECT_TRUE(s.IsEmitted(31));
    EXPECT_FALSE(s.IsEmitted(1));
    // An id past the last bit may be asked about and answers false.
    EXPECT_FALSE(s.IsEmitted(64));
    a.Release();
    b.Release();
}

TEST(Event, EnablingAhead)
{
    const auto log = std::make_shared<Log>();
    Recorder& global = Make<Recorder>(log, "g");
    // This listener has no source filter, so it also hears the announcements made when the source
    // and its events are added; hence the clear before emitting.
    Controller().AddListener(global);
    global.Release();

    // Neither the source nor the event exists yet: the name alone gets a placeholder event with no
    // valid id, and asking again returns the same object.
    KyrVltEvent& x = Controller().RegisterByFullName("x@ahead");
    EXPECT_EQ(&Controller().RegisterByFullName("x@ahead"), &x);
    EXPECT_EQ(x.GetId(), VLT_EVENT_INVALID_ID);
    EXPECT_TRUE(x.is_forward());
    // The call reports failure, yet the request is kept by changing the id to the enabled-ahead
    // mark.
    EXPECT_EQ(x.Enable(true), E_FAIL);
    EXPECT_EQ(x.GetId(), VLT_EVENT_ENABLED_AHEAD_ID);
    EXPECT_TRUE(x.is_forward());
    // Enabled then disabled ahead: nothing is remembered.
    KyrVltEvent& y = Controller().RegisterByFullName("y@ahead");
    y.Enable(true);
    y.Enable(false);

    KyrVltEventSource& s = Controller().AddSource("ahead");
    s.AddEvent("x", 3).AddEvent("y", 4);
    // AddEvent takes over the placeholder instead of making a new event, so pointers obtained
    // earlier stay good.
    EXPECT_EQ(s.LocateById(3), &x);
    EXPECT_FALSE(x.is_forward());
    EXPECT_EQ(x.GetSource(), &s);
    EXPECT_STREQ(x.GetName().asChar(), "x");
    EXPECT_EQ(s.GetEnabledMask(), 0x8u);
    log->clear();
    s.Emit0(3);
    s.Emit0(4);
    EXPECT_EQ(*log, std::vector<std::string>{"g:x@ahead[]"});
}

TEST(Event, Delivery)
{
    const auto log = std::make_shared<Log>();
    KyrVltEventSource& s = Controller().AddSource("delivery");
    Recorder& g1 = Make<Recorder>(log, "g1", &s);
    Recorder& g2 = Make<Recorder>(log, "g2", &s);
    Recorder& l1 = Make<Recorder>(log, "l1");
    Recorder& l2 = Make<Recorder>(log, "l2");
    Controller().AddListener(g1);
    Controller().AddListener(g2);
    s.AddEvent("one", 1).AddEvent("two", 2).AddEvent("none", 3);
    // l2 subscribes before l1, so event 1 reaches l2 first: the order is that of subscription, not
    // of the names.
    s.AddListener(l2, 0x2);
    s.AddListener(l1, 0x6);

    struct Case
    {
        uint64_t id;
        std::function<void()> before;
        std::vector<std::string> heard;
    };
    const Case cases[] = {
        // Source listeners hear their mask's events whether enabled or not.
        {1, [] {}, {"l2:one@delivery[1,\"a\"]", "l1:one@delivery[1,\"a\"]"}},
        {2, [] {}, {"l1:two@delivery[1,\"a\"]"}},
        // Controller listeners hear enabled events, in the order added, first.
        {2,
         [&] { s.Enable("two"); },
         {"g1:two@delivery[1,\"a\"]", "g2:two@delivery[1,\"a\"]", "l1:two@delivery[1,\"a\"]"}},
        {3, [] {}, {}},
        {3, [&] { s.Enable("none"); }, {"g1:none@delivery[1,\"a\"]", "g2:none@delivery[1,\"a\"]"}},
    };
    for (const Case& c : cases) {
        c.before();
        log->clear();
        (s.Emit(c.id), KyrVltAny(1), KyrVltAny("a")).Commit();
        EXPECT_EQ(*log, c.heard) << c.id;
    }
    // Every emission counts, heard or not; weights add up.
    EXPECT_EQ(s.LocateById(3)->GetCount(), 2u);
    s.Disable("none");
    // Third and fourth emission, both unheard since the event is disabled. The weights 5 and 7
    // make 12; Emit0 adds nothing to the weight.
    s.Emit(3).weight(5).weight(7).Commit();
    s.Emit0(3);
    EXPECT_EQ(s.LocateById(3)->GetCount(), 4u);
    EXPECT_EQ(s.LocateById(3)->GetWeight(), 12u);
    for (KyrVltEventListener* l : {&g1, &g2, &l1, &l2})
        l->Release();
}

namespace {

// Counts its destruction, to show it outlives the delivery it leaves.
class Leaver : public KyrVltEventListener
{
public:
    // Holds plain references to the source, log and counter, so these must outlive the listener.
    Leaver(KyrVltEventSource& source, Log& log, std::atomic<int>& gone)
        : m_source(source), m_log(log), m_gone(gone)
    {
    }
    ~Leaver() override { ++m_gone; }
    void OnEvent(KyrVltEventContext& context) override
    {
        // Drops the subscription before touching m_log. When that was the last holder, the
        // delivery itself must keep the object alive until OnEvent returns, or the next line would
        // use a destroyed object.
        m_source.RemoveListener(*this, ~KyrVltEventMask{0});
        m_log.push_back(std::string("leaver:") + context.GetEvent()->GetName().asChar());
    }

private:
    KyrVltEventSource& m_source;
    Log& m_log;
    std::atomic<int>& m_gone;
};

} // namespace

TEST(Event, ListenersThatComeAndGoDuringADelivery)
{
    const auto log = std::make_shared<Log>();
    std::atomic<int> gone{0};
    KyrVltEventSource& s = Controller().AddSource("reentrant");
    s.AddEvent("e", 1);

    // A listener that removes itself, held by nothing but its subscription.
    Leaver& leaver = Make<Leaver>(s, *log, gone);
    s.AddListener(leaver, 0x2);
    leaver.Release();
    // One that removes the next one, and one that adds a newcomer.
    Recorder& victim = Make<Recorder>(log, "victim");
    Recorder& remover = Make<Recorder>(log, "remover");
    Recorder& adder = Make<Recorder>(log, "adder");
    Recorder& newcomer = Make<Recorder>(log, "newcomer");
    // The victim comes later in the same delivery and must not be called any more once removed.
    remover.m_then = [&](KyrVltEventContext&) { s.RemoveListener(victim, 0x2); };
    // A newcomer added while a delivery runs is first called at the next emission.
    adder.m_then = [&](KyrVltEventContext&) { s.AddListener(newcomer, 0x2); };
    s.AddListener(remover, 0x2);
    s.AddListener(adder, 0x2);
    // Must come after the remover: an earlier place would let the victim hear the event before
    // being removed.
    s.AddListener(victim, 0x2);

    s.Emit0(1);
    EXPECT_EQ(gone.load(), 1);
    EXPECT_EQ(*log, (std::vector<std::string>{"leaver:e", "remover:e@reentrant[]", "adder:e@reentrant[]"}));
    log->clear();
    adder.m_then = nullptr;
    s.Emit0(1);
    EXPECT_EQ(*log, (std::vector<std::string>{"remover:e@reentrant[]", "adder:e@reentrant[]",
                                              "newcomer:e@reentrant[]"}));
    EXPECT_EQ(s.GetListenerRecords().Size(), 3);
    for (KyrVltEventListener* l : {&victim, &remover, &adder, &newcomer}) {
        // The remover's hook and this loop both take out the victim again after it has gone;
        // removing an absent listener does nothing.
        s.RemoveListener(*l, 0x2);
        l->Release();
    }
    EXPECT_EQ(s.GetEmitMask(), 0u);
}

TEST(Event, LogStreamEvent)
{
    const auto log = std::make_shared<Log>();
    KyrVltEventSource& own = Controller().OwnSource();
    Recorder& listener = Make<Recorder>(log, "l");
    kyrtest::StderrCapture err;
    // logerr is defined but not enabled, so with no source listener the message reaches nobody as
    // an event.
    logerr('E', "TST-EV", "unheard") << KyrVlt::endl;
    own.AddListener(listener, KyrVltEventBit(3));
    logerr('E', "TST-EV", "first") << " part" << KyrVlt::endl;
    logerr('w', "TST-EV", "quiet") << KyrVlt::endl;
    own.RemoveListener(listener, KyrVltEventBit(3));
    logerr('E', "TST-EV", "unheard") << KyrVlt::endl;
    // The event carries only the text given to logerr: " part", streamed afterwards, is missing
    // from it. The severity arrives in upper case, 'w' as "W".
    EXPECT_EQ(*log, (std::vector<std::string>{"l:logerr@vlt[\"E\",\"TST-EV\",\"first\",0]",
                                              "l:logerr@vlt[\"W\",\"TST-EV\",\"quiet\",0]"}));
    listener.Release();
}

TEST(Event, BrokenInvariants)
{
    KyrVltEventSource& s = Controller().AddSource("broken");
    s.AddEvent("e", 1);
    Controller().AddSource("broken2").AddEvent("f", 2);
    struct Case
    {
        std::function<void()> run;
        const char* message;
    };
    // Ids run from 1 to 31. The id and the name must both be free: "again" fails on the taken bit
    // 1, while "e" with the free id 2 fails because that event already has an id. Emitting an
    // undefined id, within the range (5) or beyond it (40), fails on the missing event.
    const Case cases[] = {
        {[&] { s.AddEvent("zero", 0); }, "AssertionFailed:0 <iEvent"},
        {[&] { s.AddEvent("big", 32); }, "AssertionFailed:iEvent < 32"},
        {[&] { s.AddEvent("again", 1); }, "AssertionFailed:0 ==(def_mask & flag)"},
        {[&] { s.AddEvent("e", 2); }, "AssertionFailed:evt.id == VLT_EVENT_INVALID_ID"},
        {[&] { s.Emit(5).add(1).Commit(); }, "AssertionFailed:evt"},
        {[&] { s.Emit0(40); }, "AssertionFailed:evt"},
    };
    for (const Case& c : cases) {
        // Collects the fatal error so that the run goes on; a new collector for each case keeps
        // the expected count at one.
        kyrtest::RecordingHandlers handlers;
        c.run();
        ASSERT_EQ(handlers.fatal().size(), 1u) << c.message;
        EXPECT_EQ(handlers.fatal()[0].message, c.message);
        // Nothing changed.
        EXPECT_EQ(s.GetDefinedMask(), 0x2u) << c.message;
        EXPECT_EQ(s.LocateByName("e")->GetId(), 1u) << c.message;
    }
    // With the recording handlers gone, the same mistake ends the process; the death test runs it
    // in a child.
    EXPECT_DEATH(s.AddEvent("big", 32), "AssertionFailed:iEvent < 32");
}

TEST(Event, EmittingFromSeveralThreads)
{
    // OnEvent may be called from several emitting threads at once, so both totals are atomic.
    class Counter : public KyrVltEventListener
    {
    public:
        void OnEvent(KyrVltEventContext& context) override
        {
            m_sum += context.GetValues().Get(1).GetInteger();
            ++m_calls;
        }
        std::atomic<long> m_sum{0};
        std::atomic<int> m_calls{0};
    };
    KyrVltEventSource& s = Controller().AddSource("threads");
    s.AddEvent("tick", 7);
    Counter& counter = Make<Counter>();
    // The event is not enabled; this subscription alone makes IsEmitted(7) true for the threads.
    s.AddListener(counter, KyrVltEventBit(7));
    constexpr int kThreads = 4, kEach = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&s] {
            for (int i = 1; i <= kEach; ++i)
                if (s.IsEmitted(7)) s.Emit(7).add(i).weight(1).Commit();
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(counter.m_calls.load(), kThreads * kEach);
    // Each thread adds 1 + 2 + ... + 2000 = 2001000, so four give 8004000; a lost delivery would
    // change the sum.
    EXPECT_EQ(counter.m_sum.load(), static_cast<long>(kThreads) * kEach * (kEach + 1) / 2);
    EXPECT_EQ(s.LocateById(7)->GetCount(), static_cast<uint64_t>(kThreads * kEach));
    EXPECT_EQ(s.LocateById(7)->GetWeight(), static_cast<uint64_t>(kThreads * kEach));
    s.RemoveListener(counter, KyrVltEventBit(7));
    counter.Release();
}
