// The event registry: controller, sources, events, listeners and contexts.
#include "KyrVltEvent.h"

#include "../LocalInterfaces/KyrVltEventDescription.h"
#include "../LocalInterfaces/KyrVltLogerrHooks.h"
#include "KyrPlatformTest.h"
#include "KyrVltAssert.h"
#include "KyrVltEnv.h"
#include "KyrVltExpand.h"
#include "KyrVltFilePath.h"
#include "KyrVltJson.h"
#include "KyrVltLogHook.h"
#include "KyrVltLogerr.h"
#include "KyrVltRegex.h"
#include "KyrVltTextStream.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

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

// --- descriptions -------------------------------------------------------------

// One whole message on the log text stream, without disturbing a message the
// thread may be writing.
void LogEvent(char letter, const std::string& text)
{
    KyrVltLog(letter, "VLT-EVENT", text.c_str());
}

std::string HexCode(HRESULT hr)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned int>(hr));
    return text;
}

// A source name that stays one file name inside the folder of description
// files: no separator, no dot-only name, no control byte.
bool IsPlainFileName(const char* name)
{
    if (name == nullptr || *name == '\0') return false;
    bool dotsOnly = true;
    for (const char* p = name; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '/' || c == '\\' || c == ':' || c < 0x20) return false;
        if (c != '.') dotsOnly = false;
    }
    return !dotsOnly;
}

// The first folder of the path list that holds relative, as a path; false
// when none does.
bool FindAlongPathList(const KyrVltUTF8String& pathList, const std::string& relative, std::string& found)
{
    const char* list = pathList.rawMeat();
    if (list == nullptr || *list == '\0') return false;
    KyrVltFilePath path;
    if (!path.BuildRelativePath(pathList, relative.c_str())) return false;
    const KyrVltUTF8String text = path.Build(0);
    if (text.rawMeat() == nullptr) return false;
    found.assign(text.rawMeat(), static_cast<size_t>(text.length()));
    return true;
}

// Why an entry of a description cannot be shown as written, or null: it
// must be an object whose "fields", when present, is an array of texts and
// whose "format", when present, is a text.
const char* EntryFault(const KyrVltAny& entry)
{
    KyrVltAny fields;
    if (entry.MapGetValue(KyrVltKeyString("fields"), fields) == VLT_E_VALUE_KIND) return "not an object";
    if (!fields.IsVoid()) {
        if (!fields.IsList()) return "\"fields\" is not an array";
        for (int i = 1; i <= fields.Size(); ++i)
            if (!fields.Get(i).CheckType(vlt_string)) return "\"fields\" holds a value that is not a text";
    }
    const KyrVltAny format = entry.MapGetValue(KyrVltKeyString("format"));
    if (!format.IsVoid() && !format.CheckType(vlt_string)) return "\"format\" is not a text";
    return nullptr;
}

// Reads the description file of the source into block; logs what it finds
// amiss. The block stays empty unless the file is taken.
void LoadDescription(const KyrVltKeyString& sourceName, KyrVltKeyValueBlock& block)
{
    const char* name = sourceName.asChar();
    if (!IsPlainFileName(name)) {
        LogEvent('W', std::string("no description for a source whose name is not a file name: { source=\"") +
                          (name != nullptr ? name : "") + "\" }");
        return;
    }
    const std::string relative = std::string("resources/sources/") + name + ".event";
    std::string file;
    if (!FindAlongPathList(vlt_env().InstallPath(), relative, file)) {
        LogEvent('I', "no description file: { source=" + std::string(name) + ", path=" + relative + " }");
        return;
    }
    KyrVltAny value;
    const HRESULT hr = KyrVltJson().parse_file(KyrVltUTF8String(file.c_str()), value);
    if (FAILED(hr)) {
        LogEvent('W', "description file not taken: { file=" + file + ", hr=" + HexCode(hr) + " }");
        return;
    }
    if (FAILED(KyrVltEventTakeDescription(value, file.c_str(), block)))
        LogEvent('W', "description file is not a JSON object: { file=" + file + " }");
}

// --- tracing by pattern -------------------------------------------------------

// Writes each event it hears on the log text stream, with its values shown
// as the source's description says.
class TracePrinter : public KyrVltEventListener
{
public:
    void OnEvent(KyrVltEventContext& context) override
    {
        KyrVltEvent* event = context.GetEvent();
        KyrVltEventSource* source = event != nullptr ? event->GetSource() : nullptr;
        if (source == nullptr) return;
        const KyrVltAny entry = source->GetDescription()[event->GetName()];
        std::shared_ptr<const KyrVltExpand> format = Format(*event, entry);
        LogEvent('I', KyrVltEventTraceText(event->GetFullName(), event->GetCount(), entry, format.get(),
                                           context.GetValues()));
    }

private:
    // The event's format compiled once (a format that does not compile is
    // logged once, then not used); null when the entry has none.
    std::shared_ptr<const KyrVltExpand> Format(const KyrVltEvent& event, const KyrVltAny& entry)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto found = m_formats.find(&event);
        if (found != m_formats.end()) return found->second;
        std::shared_ptr<const KyrVltExpand> compiled;
        const KyrVltAny format = entry.MapGetValue(KyrVltKeyString("format"));
        const KyrVltUTF8String text(format.GetString());
        if (format.CheckType(vlt_string) && text.rawMeat() != nullptr && *text.rawMeat() != '\0') {
            auto expand = std::make_shared<KyrVltExpand>(text);
            if (SUCCEEDED(expand->GetStatus())) compiled = std::move(expand);
        }
        m_formats.emplace(&event, compiled);
        return compiled;
    }

    std::mutex m_mutex;
    std::map<const KyrVltEvent*, std::shared_ptr<const KyrVltExpand>> m_formats;
};

// Hears the controller's "addevent" and has each new event whose full name
// matches the pattern traced.
class TraceSelector : public KyrVltEventListener
{
public:
    explicit TraceSelector(KyrVltEventController& controller) noexcept : m_controller(controller) {}
    ~TraceSelector() override
    {
        if (m_printer != nullptr) m_printer->Release();
    }

    // False (and the error text in why) when the pattern does not compile.
    bool Compile(const char* pattern, std::string& why)
    {
        m_printer = new TracePrinter();
        const KyrVltRegexError e = m_pattern.Compile(KyrVltUTF8String(pattern), 0x1);
        if (!e.Failed()) return m_printer != nullptr;
        why = std::string(e.m_message) + " at \"" + (e.m_position != nullptr ? e.m_position : "") + "\"";
        return false;
    }

    void OnEvent(KyrVltEventContext& context) override
    {
        const KyrVltEvent* announcement = context.GetEvent();
        if (announcement == nullptr || announcement->GetId() != kAddEvent) return;
        const KyrVltKeyString fullName = context.GetValues().Get(1).GetIdentifier();
        if (fullName.asChar() == nullptr) return;
        bool matches;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            matches = m_pattern.Match(KyrVltUTF8String(fullName.asChar()));
        }
        if (!matches) return;
        KyrVltEvent* event = m_controller.GetEvent(fullName);
        KyrVltEventSource* source = event != nullptr ? event->GetSource() : nullptr;
        if (source != nullptr) source->AddListener(*m_printer, KyrVltEventBit(event->GetId()));
    }

private:
    KyrVltEventController& m_controller;
    std::mutex m_mutex;
    KyrVltRegex m_pattern;
    TracePrinter* m_printer = nullptr;
};

// Installs tracing by the pattern of "VLT_EVENT_DBG", when it is set. The
// controller is being made: nothing here may reach the log text stream,
// which needs the controller, so a bad pattern goes to the standard error
// stream.
void InstallTracing(KyrVltEventController& controller)
{
    const char* pattern = KyrVltEnv::GetEventDebugPattern();
    if (pattern == nullptr || *pattern == '\0') return;
    TraceSelector* selector = new TraceSelector(controller);
    if (selector == nullptr) return;
    std::string why;
    if (selector->Compile(pattern, why))
        controller.OwnSource().AddListener(*selector, KyrVltEventBit(kAddEvent));
    else
        std::fprintf(KyrPlatformStdErr(),
                     "[W] VLT-EVENT: VLT_EVENT_DBG is not a pattern, nothing traced: %s\n", why.c_str());
    selector->Release();
}

} // namespace

// --- what tracing reads and writes -------------------------------------------

HRESULT KyrVltEventTakeDescription(const KyrVltAny& value, const char* file, KyrVltKeyValueBlock& block)
{
    block = KyrVltKeyValueBlock();
    KyrVltKeyValueBlock read;
    if (FAILED(value >> read)) return E_FAIL;
    std::vector<KyrVltKeyString> ignored;
    for (const KyrVltKeyValue& e : read) {
        const char* fault = EntryFault(e.Value());
        if (fault == nullptr) continue;
        LogEvent('W', std::string("description entry ignored: { file=") + (file != nullptr ? file : "") +
                          ", event=" + e.Key().asChar() + ", why=" + fault + " }");
        ignored.push_back(e.Key());
    }
    for (const KyrVltKeyString& key : ignored)
        read.RemoveValue(key);
    block = read;
    return S_OK;
}

std::string KyrVltEventTraceText(const KyrVltKeyString& fullName, uint64_t count, const KyrVltAny& entry,
                                 const KyrVltExpand* format, const KyrVltAny& values)
{
    const int n = values.Size();
    const KyrVltAny fields = entry.MapGetValue(KyrVltKeyString("fields"));
    // The field name of value i, empty when it has none.
    auto fieldName = [&fields](int i) -> std::string {
        if (i > fields.Size()) return std::string();
        const KyrVltKeyString name = fields.Get(i).GetIdentifier();
        return name.asChar() != nullptr ? std::string(name.asChar()) : std::string();
    };

    KyrVltTextStream text;
    KyrVltParameters head;
    head.Parameter("event") << (fullName.asChar() != nullptr ? fullName.asChar() : "");
    head.Parameter("count") << static_cast<long long>(count);
    text << "hit" << head.end_block() << "\n";
    bool shown = false;
    if (format != nullptr) {
        KyrVltExpandContext parameters;
        for (int i = 1; i <= n; ++i) {
            // One parameter per value, so that positions stay those of the values.
            const std::string name = fieldName(i);
            if (!name.empty())
                parameters.parm(KyrVltKeyString(name.c_str()), values.Get(i));
            else
                parameters.parm(values.Get(i));
        }
        // Expanded aside: a placeholder without a value shows the values one
        // by one instead of half a line.
        KyrVltTextStream expanded;
        if (SUCCEEDED(format->Eval(parameters, expanded))) {
            KyrVltUTF8String out;
            expanded.GetOutputUTF8(out);
            text << "  " << out;
            shown = true;
        }
    }
    if (!shown) {
        for (int i = 1; i <= n; ++i) {
            const std::string name = fieldName(i);
            text << "  ";
            if (!name.empty())
                text << name.c_str();
            else
                text << i;
            text << " : " << values.Get(i) << "\n";
        }
    }
    KyrVltUTF8String out;
    text.GetOutputUTF8(out);
    std::string message(out.rawMeat() != nullptr ? out.rawMeat() : "", static_cast<size_t>(out.length()));
    // The log message ends its own line.
    if (!message.empty() && message.back() == '\n') message.pop_back();
    return message;
}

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

const KyrVltKeyValueBlock& KyrVltEventSource::GetDescription()
{
    // The loading logs, and a listener of the log's event may ask again on
    // this thread: it gets the description as it is so far.
    static thread_local const KyrVltEventSource* loading = nullptr;
    if (loading == this) return m_description;
    // Once: a file that is missing or not taken is not looked for again.
    std::call_once(m_descriptionOnce, [this] {
        loading = this;
        LoadDescription(m_name, m_description);
        loading = nullptr;
        m_flags.fetch_or(kDescriptionLoaded, std::memory_order_release);
    });
    return m_description;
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
        InstallTracing(*c);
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
