// Contract conditions and the condition handlers of harness tests.
#include "../LocalInterfaces/KyrVltErrorLogShared.h"
#include "../LocalInterfaces/KyrVltLogerrHooks.h"
#include "KyrDiagnostics.h"
#include "KyrVltAssert.h"
#include "KyrVltEnv.h"
#include "KyrVltKeyString.h"
#include "KyrVltLogerr.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

static const char VLT_SOURCE_NAME[] = "KyrVltKernel.m/src/KyrVltCondition";

// One expected condition, a node of the handler's singly linked list. AddFilter() creates it;
// HandleError() deletes it when its hits are used up, otherwise the destructor does.
struct KyrVltConditionHandler::Filter
{
    KyrVltKeyString label;
    KyrVltConditionHandlerBehaviour behaviour;
    Filter* next;
    int32_t hitCount; // hits still expected; -2 any number, none yet; -1 any number, some seen
};

namespace {

// The one active handler of the process, or null. AddFilter() sets it, not construction alone, and
// it is released when the last filter is used up or the handler is destroyed.
std::atomic<KyrVltConditionHandler*> s_KyrVltConditionHandler{nullptr};

// Both markers are negative, so they cannot be mistaken for a remaining count, which is positive.
constexpr int32_t kAnyNoneSeen = -2;
constexpr int32_t kAnySomeSeen = -1;

} // namespace

int KyrVltError(const char* source, int line, const char* label, const char* message)
{
    if (!VLTASSERT(label)) return 0;
    const char* kind = "???";
    const char* proper = label;
    switch (label[0]) {
    case '<':
        kind = "Postcondition";
        ++proper;
        break;
    case '=':
        kind = "Invariant";
        ++proper;
        break;
    case '>':
        kind = "Precondition";
        ++proper;
        break;
    default:
        break;
    }
    // Bounded like the other report texts; no allocation on this path.
    char text[1024];
    // snprintf cuts a longer text to 1023 characters and still terminates it.
    std::snprintf(text, sizeof text, "%s failed : %s", kind, message != nullptr ? message : "");

    bool fatal = false;
    // Where errors are not filterable, the condition is only logged as 'W' and the program goes
    // on. Where they are, it is fatal unless the active handler accepts it.
    if (vlt_env().IsKyrVltErrorFilterable()) {
        KyrVltConditionHandler* handler = s_KyrVltConditionHandler.load(std::memory_order_acquire);
        // The handler gets the label without its kind character, so filters must be added in that
        // form: "n>0", not "<n>0".
        fatal = handler == nullptr || !handler->HandleError(proper, text);
    }
    KyrVltErrContext context;
    context.m_message = text;
    context.m_source = source;
    context.m_line = line;
    // Logged before KyrFatalError(), so that the record exists even if that call does not return.
    KyrVltLogWholeMessage(fatal ? 'F' : 'W', proper, context, kLogerrHostPrint);
    if (fatal) KyrFatalError(text, nullptr, nullptr, nullptr, source, line);
    return 0;
}

// Hands hr back unchanged, so it can stand in a return statement; a success code is merely
// reported, with the caller's line.
HRESULT KyrVltReturnError(HRESULT hr, int line)
{
    VLTASSERT_TL(FAILED(hr), "FAILED(hr)", line);
    return hr;
}

// Without a filter the handler does not become active; that waits for AddFilter().
KyrVltConditionHandler::KyrVltConditionHandler()
{
    VLTASSERT_T(vlt_env().IsKyrVltErrorFilterable(), "vlt_env().IsKyrVltErrorFilterable()");
}

KyrVltConditionHandler::KyrVltConditionHandler(const char* label, KyrVltConditionHandlerBehaviour behaviour,
                                               int count)
{
    VLTASSERT_T(vlt_env().IsKyrVltErrorFilterable(), "vlt_env().IsKyrVltErrorFilterable()");
    AddFilter(label, behaviour, count);
}

KyrVltConditionHandler* KyrVltConditionHandler::Active() noexcept
{
    return s_KyrVltConditionHandler.load(std::memory_order_acquire);
}

void KyrVltConditionHandler::AddFilter(const char* label, KyrVltConditionHandlerBehaviour behaviour,
                                       int count)
{
    KyrVltConditionHandler* active = s_KyrVltConditionHandler.load(std::memory_order_acquire);
    VLTASSERT_T(active == nullptr || active == this,
                "!s_KyrVltConditionHandler || s_KyrVltConditionHandler == this");
    // Done before the count is tested, so a count of 0 activates the handler without a filter. It
    // then refuses each condition, as if no handler were there.
    s_KyrVltConditionHandler.store(this, std::memory_order_release);
    if (count == 0) return;
    // The new filter goes to the front, so of two with the same label the later one is matched
    // first. A count of 3 expects three hits; a negative count becomes -2, any number.
    Filter* filter = KyrVltCheckNew(new (std::nothrow) Filter{KyrVltKeyString(label), behaviour, m_head,
                                                              count < 0 ? kAnyNoneSeen : count});
    if (filter == nullptr) return;
    m_head = filter;
    // Expected records must reach the log every time, not rate-limited.
    KyrVltAddErrorLogOptions(KyrVltKeyString("*"), kVltLogOptionVerbose);
}

// Returns 1 to let the program continue and 0 to make the condition fatal. Each accepted or
// refused match also counts as a hit on its filter.
unsigned char KyrVltConditionHandler::HandleError(const char* label, const char* /*text*/)
{
    const KyrVltKeyString key(label);
    // Walking by the address of the link allows a node to be unhooked without knowing its
    // predecessor, the head included.
    for (Filter** link = &m_head; *link != nullptr; link = &(*link)->next) {
        Filter* filter = *link;
        if (!(filter->label == key)) continue;
        VLTASSERT_T(filter->hitCount != 0, "next->hitCount != 0");
        // Copied now because the filter may be deleted before the switch below needs it.
        const KyrVltConditionHandlerBehaviour behaviour = filter->behaviour;
        if (filter->hitCount > 0) {
            // With a count of 2 the first hit leaves 1, the second leaves 0 and removes the
            // filter, and a third finds no match and is refused.
            if (--filter->hitCount == 0) {
                *link = filter->next;
                delete filter;
                // With no expectation left the active place is given up, so another handler may
                // take it.
                if (m_head == nullptr) {
                    KyrVltConditionHandler* self = this;
                    // Clears the pointer only if it still names this handler. A failed exchange
                    // overwrites its first argument, hence the local copy.
                    s_KyrVltConditionHandler.compare_exchange_strong(self, nullptr,
                                                                     std::memory_order_acq_rel);
                }
            }
        } else if (filter->hitCount == kAnyNoneSeen) {
            filter->hitCount = kAnySomeSeen;
        }
        switch (behaviour) {
        case KyrVltConditionAbort:
            return 0;
        case KyrVltConditionContinue:
            return 1;
        default:
            VLTASSERT_T(false, "0");
            return 0;
        }
    }
    // A label nobody announced is refused.
    return 0;
}

KyrVltConditionHandler::~KyrVltConditionHandler()
{
    if (m_head != nullptr) {
        KyrVltConditionHandler* self = this;
        // Must precede the report below: KyrVltError() would otherwise call back into this handler
        // while it is being destroyed. With no handler active, the report is fatal where errors
        // are filterable.
        s_KyrVltConditionHandler.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
        KyrVltKeyString missed;
        bool anyMissed = false;
        while (m_head != nullptr) {
            Filter* filter = m_head;
            // Anything but -1 is a miss: -2 was never hit, and a positive value is a shortfall,
            // such as 1 left after two of three hits. Only the first miss in the list is reported.
            if (!anyMissed && filter->hitCount != kAnySomeSeen) {
                // The label is copied because its filter is deleted a few lines on.
                missed = filter->label;
                anyMissed = true;
            }
            m_head = filter->next;
            delete filter;
        }
        if (anyMissed)
            KyrVltError(VLT_SOURCE_NAME, __LINE__, missed.asChar(),
                        "a KyrVltCondition has not been reached, check your hrn");
    }
    VLTASSERT_T(s_KyrVltConditionHandler.load(std::memory_order_acquire) == nullptr,
                "!s_KyrVltConditionHandler");
    // Never leave a destroyed handler active, even when the report returns.
    KyrVltConditionHandler* self = this;
    s_KyrVltConditionHandler.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
}
