// The process-wide registry of events: sources own up to 31 numbered events,
// listeners subscribe to a source with a mask of event numbers, and listeners
// of the controller receive every enabled event of every source.
//
//     KyrVltEventSource& src = KyrVltEventController::get().AddSource("compiler");
//     src.AddEvent("unit", 1).AddEvent("error", 2);
//     ...
//     if (src.IsEmitted(2))   // one AND while nobody is interested
//         src.Emit(2).add(fileName).add(line).Commit();
//
// Sources and events are registered while one thread runs (at start-up);
// emitting from several threads at once is safe while no registration
// happens, provided the listeners are. Sources and events are never removed.
#pragma once

#include "KyrPlatformTypes.h"
#include "KyrVltAny.h"
#include "KyrVltKeyString.h"
#include "KyrVltKeyValueBlock.h"
#include "KyrVltManagers.h"
#include "KyrVltMap.h"
#include "KyrVltSR.h"
#include "KyrVltSharable.h"
#include "KyrVltVector.h"

#include <atomic>
#include <cstdint>
#include <mutex>

// A set of event numbers: bit i stands for the event with id i (1 to 31).
typedef uint64_t KyrVltEventMask;

// The id of an event known only by its full name.
constexpr uint64_t VLT_EVENT_INVALID_ID = 65535;
// The id of such an event that was enabled before its source defined it.
constexpr uint64_t VLT_EVENT_ENABLED_AHEAD_ID = 65534;

// The mask bit of an event id.
constexpr KyrVltEventMask KyrVltEventBit(uint64_t id) noexcept
{
    return id < 64 ? KyrVltEventMask{1} << id : 0;
}

class KyrVltEventSource;
class KyrVltEventContext;
class KyrVltEventController;

// The base of the event objects: counted, untracked.
class KyrVltEventSharable : public KyrVltSharable
{
public:
    KyrVltEventSharable() noexcept : KyrVltSharable(kUntracked) {}
    ~KyrVltEventSharable() override;
};

class KyrVltEvent : public KyrVltEventSharable
{
public:
    // Undefined: no source, null names, VLT_EVENT_INVALID_ID.
    KyrVltEvent() noexcept = default;

    // Enables (or disables) the event for the controller's listeners. An
    // event that no source defined yet remembers the wish, which its
    // definition applies, and answers E_FAIL; otherwise S_OK.
    HRESULT Enable(bool on);
    // Known only by its full name (enabled ahead or not).
    bool is_forward() const noexcept
    {
        return m_id == VLT_EVENT_INVALID_ID || m_id == VLT_EVENT_ENABLED_AHEAD_ID;
    }

    KyrVltEventSource* GetSource() const noexcept { return m_source; }
    const KyrVltKeyString& GetName() const noexcept { return m_name; }
    // "<name>@<source name>".
    const KyrVltKeyString& GetFullName() const noexcept { return m_fullName; }
    uint64_t GetId() const noexcept { return m_id; }
    // Emissions so far.
    uint64_t GetCount() const noexcept { return m_count.load(std::memory_order_relaxed); }
    // Sum of the weights given to its contexts.
    uint64_t GetWeight() const noexcept { return m_weight.load(std::memory_order_relaxed); }

private:
    friend class KyrVltEventSource;
    friend class KyrVltEventController;
    friend class KyrVltEventContext;

    KyrVltEventSource* m_source = nullptr;
    KyrVltKeyString m_name;
    KyrVltKeyString m_fullName;
    uint64_t m_id = VLT_EVENT_INVALID_ID;
    std::atomic<uint64_t> m_count{0};
    std::atomic<uint64_t> m_weight{0};
};

// A listener: OnEvent is called for each event delivered to it.
class KyrVltEventListener : public KyrVltEventSharable
{
public:
    KyrVltEventListener() noexcept = default;
    virtual void OnEvent(KyrVltEventContext& context) = 0;
};

// A listener's subscription to one source.
class KyrVltEventListenerRecord : public KyrVltEventSharable
{
public:
    KyrVltEventListenerRecord(KyrVltEventListener* listener, KyrVltEventSource* source) noexcept
        : m_listener(listener), m_source(source)
    {
    }

    KyrVltEventListener* GetListener() const noexcept { return m_listener.Get(); }
    KyrVltEventSource* GetSource() const noexcept { return m_source; }
    KyrVltEventMask GetMask() const noexcept { return m_mask.load(std::memory_order_relaxed); }

private:
    friend class KyrVltEventSource;
    KyrVltSR<KyrVltEventListener> m_listener;
    KyrVltEventSource* m_source;
    std::atomic<KyrVltEventMask> m_mask{0};
};

// One emission of an event: its values, delivered by Commit.
class KyrVltEventContext : public KyrVltEventSharable
{
public:
    // An empty list of values.
    explicit KyrVltEventContext(KyrVltEvent* event) noexcept;

    // Appends a value; values chain: ctx.add(a).add(b) or (ctx, a, b).
    KyrVltEventContext& add(const KyrVltAny& value) noexcept
    {
        m_values.Append(value);
        return *this;
    }
    KyrVltEventContext& operator,(const KyrVltAny& value) noexcept { return add(value); }
    // Adds w to the event's weight.
    KyrVltEventContext& weight(uint64_t w) noexcept;
    // Delivers the context (to the controller's listeners when the event is
    // enabled, then to the source's listeners whose mask has it) and
    // releases it: the context from Emit is gone afterwards.
    void Commit();

    KyrVltEvent* GetEvent() const noexcept { return m_event; }
    // The values, a vlt_any list in the order they were added.
    const KyrVltAny& GetValues() const noexcept { return m_values; }

private:
    friend class KyrVltEventSource;
    void Deliver();

    KyrVltEvent* m_event;
    KyrVltAny m_values;
};

class KyrVltEventSource : public KyrVltEventSharable
{
public:
    explicit KyrVltEventSource(const KyrVltKeyString& name) noexcept : m_name(name) {}
    ~KyrVltEventSource() override;

    // Defines the event name with the id (1 to 31) and announces it on the
    // controller's "addevent". An id out of range or taken, or a full name
    // that another source defined, is a broken invariant.
    KyrVltEventSource& AddEvent(const KyrVltKeyString& name, uint64_t id);
    // Enables the event for the controller's listeners (or disables it);
    // E_FAIL for a name the source does not define.
    HRESULT Enable(const KyrVltKeyString& name, bool on = true);
    HRESULT Disable(const KyrVltKeyString& name) { return Enable(name, false); }

    // Subscribes the listener to the events of the mask (one subscription per
    // listener: masks given again are added to it).
    void AddListener(KyrVltEventListener& listener, KyrVltEventMask mask);
    // Unsubscribes it from those events; nothing for a listener that is not
    // subscribed. A listener may come and go while an event is delivered:
    // the delivery in progress goes on as it started.
    void RemoveListener(KyrVltEventListener& listener, KyrVltEventMask mask);

    // Whether emitting the event reaches anybody: the emitter's test.
    bool IsEmitted(uint64_t id) const noexcept { return (GetEmitMask() & KyrVltEventBit(id)) != 0; }
    // A new context for the event, counting the emission; the event must be
    // defined. Emit does not look at the masks: that is the emitter's test.
    KyrVltEventContext& Emit(uint64_t id);
    // Emit and Commit without values.
    void Emit0(uint64_t id);
    // Calls OnEvent of each listener whose mask has the event, in
    // subscription order.
    void Spray(KyrVltEventContext& context);

    KyrVltEvent* LocateById(uint64_t id) const noexcept;
    KyrVltEvent* LocateByName(const KyrVltKeyString& name) const;
    // The defined events by id.
    KyrVltIter<KyrVltEvent> EventIterator() const { return m_eventsById.Iterator(); }
    const KyrVltKeyString& GetSourceName() const noexcept { return m_name; }
    // How the values of each event are shown: per short name a map with
    // "fields" (the names of the values, in order) and "format" (a template
    // text). Read once, at the first call, from the JSON file
    // "resources/sources/<source name>.event" found along the install path
    // list (KyrInstallPath); empty when there is none or it is not taken
    // (logged as "VLT-EVENT"), and not tried again.
    const KyrVltKeyValueBlock& GetDescription();
    // Flag bits (GetFlags).
    static constexpr uint32_t kDescriptionLoaded = 1;
    uint32_t GetFlags() const noexcept { return m_flags.load(std::memory_order_acquire); }

    // (enabled | listened) & defined.
    KyrVltEventMask GetEmitMask() const noexcept { return m_emitMask.load(std::memory_order_relaxed); }
    KyrVltEventMask GetListenedMask() const noexcept
    {
        return m_listenedMask.load(std::memory_order_relaxed);
    }
    KyrVltEventMask GetEnabledMask() const noexcept { return m_enabledMask.load(std::memory_order_relaxed); }
    KyrVltEventMask GetDefinedMask() const noexcept { return m_definedMask.load(std::memory_order_relaxed); }
    // The listeners' subscriptions, in order.
    const KyrVltVector<KyrVltEventListenerRecord>& GetListenerRecords() const noexcept { return m_records; }

private:
    friend class KyrVltEvent;
    friend class KyrVltEventContext;
    void sync_emit_mask() noexcept;
    void SetEnabledBit(KyrVltEventMask bit, bool on) noexcept;
    int RecordIndex(const KyrVltEventListener& listener) const noexcept;

    std::atomic<KyrVltEventMask> m_emitMask{0};
    std::atomic<KyrVltEventMask> m_listenedMask{0};
    std::atomic<KyrVltEventMask> m_enabledMask{0};
    std::atomic<KyrVltEventMask> m_definedMask{0};
    KyrVltKeyString m_name;
    std::atomic<uint32_t> m_flags{0};
    KyrVltKeyValueBlock m_description;
    std::once_flag m_descriptionOnce;
    KyrVltVector<KyrVltEvent> m_eventsById;
    // Short name to id.
    KyrVltHMap<KyrVltKeyString, int> m_eventsByName;
    KyrVltVector<KyrVltEventListenerRecord> m_records;
};

// The registry, one per process, made at the first call of get. Its own
// source "vlt" defines "addsource" (1) and "addevent" (2), enabled, whose
// value is the new source's name or the new event's full name as a
// vlt_identifier, and "logerr" (3), emitted by the log text stream with the
// letter, the identifier, the message text (void after a catalog hit) and
// the position in the log file.
//
// When "VLT_EVENT_DBG" is set at its making, every event defined afterwards
// whose full name matches that pattern (escape character "/") as a whole is
// traced on the log text stream, its values shown as the source's
// description says.
class KyrVltEventController
{
public:
    typedef KyrVltHMap<KyrVltKeyString, IUnknown*, &KyrVltDefaultCollecManager<KyrVltKeyString>::manager,
                       &com_manager>
        Table;

    static KyrVltEventController& get();

    // The source of that name, made and announced on "addsource" when it is
    // new.
    KyrVltEventSource& AddSource(const KyrVltKeyString& name);
    KyrVltEventSource* GetSource(const KyrVltKeyString& name) const;
    // The event with that full name, made undefined when it is new.
    KyrVltEvent& RegisterByFullName(const KyrVltKeyString& fullName);
    KyrVltEvent* GetEvent(const KyrVltKeyString& fullName) const;
    // Adds a listener of every enabled event (no duplicate check).
    void AddListener(KyrVltEventListener& listener);
    // Calls OnEvent of every listener of the controller, in the order added.
    void Spray(KyrVltEventContext& context);
    // Sources by name and events by full name (the order is not meaningful).
    Table::iterator SourceIterator() const { return m_sources.Iterator(); }
    Table::iterator EventIterator() const { return m_events.Iterator(); }
    // The source "vlt".
    KyrVltEventSource& OwnSource() const noexcept { return *m_own.Get(); }

    KyrVltEventController(const KyrVltEventController&) = delete;
    KyrVltEventController& operator=(const KyrVltEventController&) = delete;

private:
    KyrVltEventController();
    ~KyrVltEventController() = default;

    Table m_sources;
    Table m_events;
    KyrVltVector<KyrVltEventListener> m_listeners;
    KyrVltSR<KyrVltEventSource> m_own;
};
