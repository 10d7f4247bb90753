// The event registry: controller, sources, events, listeners and contexts.
#include "KyrVltEvent.h"

#include "../LocalInterfaces/KyrVltLogerrHooks.h"
#include "KyrVltAssert.h"

#include <atomic>
#include <string>

static const char VLT_SOURCE_NAME[] = "KyrVltKernel.m/src/KyrVltEvent";

namespace {

// The ids of the controller's own events.
constexpr uint64_t kAddSource = 1;
constexpr uint64_t kAddEvent = 2;
constexpr uint64_t kLogerr = 3;

// The controller as soon as it is made: its own set-up reaches it here
// before get returns it.
std::atomic<KyrVltEventController*> g_controller{nullptr};

KyrVltEventController& Registry()
{
    KyrVltEventController* c = g_controller.load(std::memory_order_acquire);
    return c != nullptr ? *c : KyrVltEventController::get();
}

// Where an emission goes when there is no event to emit (an id that was never
// defined, after its report): nowhere.
KyrVltEventContext& Discard()
{
    if (KyrVltEventContext* fresh = new KyrVltEventContext(nullptr)) return *fresh;
    // Out of memory: one context of nobody's, kept alive by a count of its own.
    static KyrVltEventContext* const last = new KyrVltEventContext(nullptr);
    static KyrVltEventContext spare(nullptr);
    KyrVltEventContext& c = last != nullptr ? *last : spare;
    c.AddRef();
    return c;
}

void Announce(uint64_t id, const KyrVltKeyString& name)
{
    KyrVltEventSource& own = Registry().OwnSource();
    if (!own.IsEmitted(id)) return;
    KyrVltAny value;
    value.SetIdentifier(name);
    own.Emit(id).add(value).Commit();
}

} // namespace

KyrVltEventSharable::~KyrVltEventSharable() = default;

// --- events -----------------------------------------------------------------

HRESULT KyrVltEvent::Enable(bool on)
{
    if (m_source == nullptr) {
        // Applied when a source defines the event.
        m_id = on ? VLT_EVENT_ENABLED_AHEAD_ID : VLT_EVENT_INVALID_ID;
        return E_FAIL;
    }
    m_source->SetEnabledBit(KyrVltEventBit(m_id), on);
    return S_OK;
}

// --- contexts ---------------------------------------------------------------

KyrVltEventContext::KyrVltEventContext(KyrVltEvent* event) noexcept
    : m_event(event), m_values(KyrVltAny::CreateList(vlt_any))
{
}

KyrVltEventContext& KyrVltEventContext::weight(uint64_t w) noexcept
{
    if (m_event != nullptr) m_event->m_weight.fetch_add(w, std::memory_order_relaxed);
    return *this;
}

void KyrVltEventContext::Deliver()
{
    KyrVltEventSource* source = m_event != nullptr ? m_event->m_source : nullptr;
    if (source == nullptr) {
        // The discarding context is used again: it keeps nothing.
        m_values = KyrVltAny::CreateList(vlt_any);
        return;
    }
    const KyrVltEventMask bit = KyrVltEventBit(m_event->m_id);
    if ((source->GetEnabledMask() & bit) != 0) Registry().Spray(*this);
    if ((source->GetListenedMask() & bit) != 0) source->Spray(*this);
}

void KyrVltEventContext::Commit()
{
    Deliver();
    Release();
}

// --- sources ----------------------------------------------------------------

KyrVltEventSource::~KyrVltEventSource() = default;

void KyrVltEventSource::sync_emit_mask() noexcept
{
    const KyrVltEventMask mask = (GetEnabledMask() | GetListenedMask()) & GetDefinedMask();
    m_emitMask.store(mask, std::memory_order_relaxed);
}

void KyrVltEventSource::SetEnabledBit(KyrVltEventMask bit, bool on) noexcept
{
    const KyrVltEventMask before = GetEnabledMask();
    const KyrVltEventMask after = on ? before | bit : before & ~bit;
    if (after == before) return;
    m_enabledMask.store(after, std::memory_order_relaxed);
    sync_emit_mask();
}

KyrVltEventSource& KyrVltEventSource::AddEvent(const KyrVltKeyString& name, uint64_t id)
{
    const uint64_t iEvent = id;
    if (!VLTASSERT_T(0 < iEvent, "0 <iEvent") || !VLTASSERT_T(iEvent < 32, "iEvent < 32")) return *this;
    const KyrVltEventMask flag = KyrVltEventBit(iEvent);
    const KyrVltEventMask def_mask = GetDefinedMask();
    if (!VLTASSERT_T(0 == (def_mask & flag), "0 ==(def_mask & flag)")) return *this;

    const std::string fullName = std::string(name.asChar()) + "@" + m_name.asChar();
    KyrVltEvent& evt = Registry().RegisterByFullName(KyrVltKeyString(fullName.c_str()));
    if (evt.m_id != VLT_EVENT_ENABLED_AHEAD_ID &&
        !VLTASSERT_T(evt.m_id == VLT_EVENT_INVALID_ID, "evt.id == VLT_EVENT_INVALID_ID"))
        return *this;
    const bool enabledAhead = evt.m_id == VLT_EVENT_ENABLED_AHEAD_ID;

    if (m_eventsById.Size() < static_cast<int>(iEvent) + 1)
        m_eventsById.FixSize(static_cast<int>(iEvent) + 1);
    evt.m_source = this;
    evt.m_name = name;
    evt.m_id = iEvent;
    m_eventsById.Set(static_cast<int>(iEvent), &evt);
    m_eventsByName.Replace(name, static_cast<int>(iEvent));
    if (enabledAhead) m_enabledMask.fetch_or(flag, std::memory_order_relaxed);
    m_definedMask.fetch_or(flag, std::memory_order_relaxed);
    sync_emit_mask();
    Announce(kAddEvent, evt.m_fullName);
    return *this;
}

HRESULT KyrVltEventSource::Enable(const KyrVltKeyString& name, bool on)
{
    KyrVltEvent* event = LocateByName(name);
    if (event == nullptr) return E_FAIL;
    return event->Enable(on);
}

int KyrVltEventSource::RecordIndex(const KyrVltEventListener& listener) const noexcept
{
    const int n = m_records.Size();
    for (int i = 0; i < n; ++i) {
        const KyrVltEventListenerRecord* record = m_records.TryGet(i);
        if (record != nullptr && record->GetListener() == &listener) return i;
    }
    return -1;
}

void KyrVltEventSource::AddListener(KyrVltEventListener& listener, KyrVltEventMask mask)
{
    const int i = RecordIndex(listener);
    KyrVltEventListenerRecord* record = i >= 0 ? m_records.TryGet(i) : nullptr;
    if (record == nullptr) {
        record = new KyrVltEventListenerRecord(&listener, this);
        if (record == nullptr) return;
        m_records.Steal(record);
    }
    record->m_mask.fetch_or(mask, std::memory_order_relaxed);
    m_listenedMask.fetch_or(record->GetMask(), std::memory_order_relaxed);
    sync_emit_mask();
}

void KyrVltEventSource::RemoveListener(KyrVltEventListener& listener, KyrVltEventMask mask)
{
    const int pos = RecordIndex(listener);
    if (pos < 0) return;
    KyrVltEventListenerRecord* record = m_records.TryGet(pos);
    const KyrVltEventMask left = record->GetMask() & ~mask;
    record->m_mask.store(left, std::memory_order_relaxed);
    // A delivery in progress holds its own share of the records, so the
    // record (and its listener) outlives its removal until that ends.
    if (left == 0) m_records.RemovePosition(pos);
    KyrVltEventMask listened = 0;
    const int n = m_records.Size();
    for (int i = 0; i < n; ++i)
        if (const KyrVltEventListenerRecord* r = m_records.TryGet(i)) listened |= r->GetMask();
    m_listenedMask.store(listened, std::memory_order_relaxed);
    sync_emit_mask();
}

KyrVltEventContext& KyrVltEventSource::Emit(uint64_t id)
{
    KyrVltEvent* evt = LocateById(id);
    if (!VLTASSERT_T(evt, "evt")) return Discard();
    evt->m_count.fetch_add(1, std::memory_order_relaxed);
    KyrVltEventContext* context = new KyrVltEventContext(evt);
    return context != nullptr ? *context : Discard();
}

void KyrVltEventSource::Emit0(uint64_t id)
{
    Emit(id).Commit();
}

void KyrVltEventSource::Spray(KyrVltEventContext& context)
{
    const KyrVltEvent* event = context.GetEvent();
    if (event == nullptr) return;
    const KyrVltEventMask bit = KyrVltEventBit(event->GetId());
    // A share of the records as they are now: listeners that come or go
    // during the delivery change the next one.
    const KyrVltVector<KyrVltEventListenerRecord> records(m_records);
    const int n = records.Size();
    for (int i = 0; i < n; ++i) {
        KyrVltEventListenerRecord* record = records.TryGet(i);
        if (record != nullptr && (record->GetMask() & bit) != 0) record->GetListener()->OnEvent(context);
    }
}

KyrVltEvent* KyrVltEventSource::LocateById(uint64_t id) const noexcept
{
    return id < 32 ? m_eventsById.TryGet(static_cast<int>(id)) : nullptr;
}

KyrVltEvent* KyrVltEventSource::LocateByName(const KyrVltKeyString& name) const
{
    const int* id = m_eventsByName.Find(name);
    return id != nullptr ? LocateById(static_cast<uint64_t>(*id)) : nullptr;
}

// --- controller -------------------------------------------------------------

KyrVltEventController::KyrVltEventController() = default;

KyrVltEventController& KyrVltEventController::get()
{
    // Made and set up in one initialisation, so that threads that come first
    // together wait for the same, complete controller. The set-up reaches the
    // controller through Registry, never through get.
    static KyrVltEventController* const controller = [] {
        auto* c = new KyrVltEventController();
        g_controller.store(c, std::memory_order_release);
        KyrVltEventSource* own = new KyrVltEventSource(KyrVltKeyString("vlt"));
        if (!VLTASSERT_T(own != nullptr, "own")) return c;
        c->m_own.Steal(own);
        c->m_sources.Replace(own->GetSourceName(), own);
        own->AddEvent("addsource", kAddSource).AddEvent("addevent", kAddEvent).AddEvent("logerr", kLogerr);
        own->Enable("addsource");
        own->Enable("addevent");
        return c;
    }();
    return *controller;
}

KyrVltEventSource& KyrVltEventController::AddSource(const KyrVltKeyString& name)
{
    // A name given again keeps its source: a second one could define none of
    // the same events.
    if (KyrVltEventSource* present = GetSource(name)) return *present;
    KyrVltEventSource* source = new KyrVltEventSource(name);
    if (source == nullptr) return OwnSource();
    m_sources.Replace(name, source);
    source->Release();
    Announce(kAddSource, name);
    return *source;
}

KyrVltEventSource* KyrVltEventController::GetSource(const KyrVltKeyString& name) const
{
    IUnknown* const* found = m_sources.Find(name);
    return found != nullptr ? static_cast<KyrVltEventSource*>(*found) : nullptr;
}

KyrVltEvent& KyrVltEventController::RegisterByFullName(const KyrVltKeyString& fullName)
{
    if (KyrVltEvent* present = GetEvent(fullName)) return *present;
    KyrVltEvent* event = new KyrVltEvent();
    if (event == nullptr) {
        // Out of memory: an event of nobody's, which no source can reach.
        static KyrVltEvent* stray = new KyrVltEvent();
        return *stray;
    }
    event->m_fullName = fullName;
    m_events.Replace(fullName, event);
    event->Release();
    return *event;
}

KyrVltEvent* KyrVltEventController::GetEvent(const KyrVltKeyString& fullName) const
{
    IUnknown* const* found = m_events.Find(fullName);
    return found != nullptr ? static_cast<KyrVltEvent*>(*found) : nullptr;
}

void KyrVltEventController::AddListener(KyrVltEventListener& listener)
{
    m_listeners.Append(&listener);
}

void KyrVltEventController::Spray(KyrVltEventContext& context)
{
    const KyrVltVector<KyrVltEventListener> listeners(m_listeners);
    const int n = listeners.Size();
    for (int i = 0; i < n; ++i)
        if (KyrVltEventListener* listener = listeners.TryGet(i)) listener->OnEvent(context);
}

// --- the log text stream's event ----------------------------------------------

void KyrVltLogerrEmitEvent(char letter, const char* id, const char* message, int position)
{
    KyrVltEventSource& own = KyrVltEventController::get().OwnSource();
    if (!own.IsEmitted(kLogerr)) return;
    const char text[2] = {letter, '\0'};
    own.Emit(kLogerr)
        .add(KyrVltAny(text))
        .add(KyrVltAny(id))
        .add(message != nullptr ? KyrVltAny(message) : KyrVltAny())
        .add(KyrVltAny(position))
        .Commit();
}
