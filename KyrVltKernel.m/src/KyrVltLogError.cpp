// The error log: the state, the record pipeline, memory dumps and the abend.
#include "KyrVltLogError.h"

#include "../LocalInterfaces/KyrVltErrorLogShared.h"
#include "../LocalInterfaces/KyrVltLogErrorState.h"
#include "../LocalInterfaces/KyrVltReportHooks.h"
#include "KyrAbendInfo.h"
#include "KyrDiagnostics.h"
#include "KyrFileSystem.h"
#include "KyrPlatformTest.h"
#include "KyrStackTrace.h"
#include "KyrSysErrLog.h"
#include "KyrSystem.h"
#include "KyrThreads.h"
#include "KyrVltAssert.h"
#include "KyrVltEnv.h"
#include "KyrVltKeyString.h"
#include "KyrVltKeyValueBlock.h"
#include "KyrVltLogerr.h"
#include "KyrVltStringUtils.h"
#include "KyrVltTextStream.h"
#include "TqlSysTrace.h"

#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unistd.h>

static const char VLT_SOURCE_NAME[] = "KyrVltKernel.m/src/KyrVltLogError";

KyrVltLogErrorInXmlTracesFunction KyrVltLogErrorInXmlTraces = nullptr;

namespace KyrVltLogErrorDetail {
namespace {

constexpr uint32_t kShowsLine =
    kVltLogOptionVerbose | kVltLogOptionMinidump | kVltLogOptionFulldump | kVltLogOptionStacktrace;
constexpr size_t kProbeBytes = 16384;
constexpr int kLocationMax = 255;
constexpr size_t kAssertText = 1024;

std::mutex& CreationLock()
{
    static std::mutex* lock = new std::mutex;
    return *lock;
}
std::atomic<State*> s_instance{nullptr};

// Uses of the state in progress, marked before the state is fetched, one
// slot per thread: a reset frees a state only when no slot is marked, and
// keeps it otherwise until a later reset finds the log idle.
struct UseSlot
{
    std::atomic<int> depth{0};
    std::atomic<bool> owned{true};
    UseSlot* next = nullptr;
};
std::atomic<UseSlot*> g_slots{nullptr}; // never freed; reused after their thread ends

__attribute__((tls_model("initial-exec"))) constinit thread_local UseSlot* t_slot = nullptr;

// Gives the slot back when its thread ends.
struct SlotOwner
{
    UseSlot* slot = nullptr;
    ~SlotOwner()
    {
        if (slot != nullptr) {
            t_slot = nullptr;
            slot->owned.store(false, std::memory_order_release);
        }
    }
};

UseSlot* ThisThreadSlot()
{
    if (t_slot != nullptr) return t_slot;
    UseSlot* slot = nullptr;
    for (UseSlot* s = g_slots.load(std::memory_order_acquire); s != nullptr && slot == nullptr; s = s->next) {
        bool free = false;
        if (s->owned.compare_exchange_strong(free, true, std::memory_order_acq_rel)) slot = s;
    }
    if (slot == nullptr) {
        slot = new (std::nothrow) UseSlot;
        if (slot == nullptr) return nullptr;
        UseSlot* head = g_slots.load(std::memory_order_relaxed);
        do
            slot->next = head;
        while (
            !g_slots.compare_exchange_weak(head, slot, std::memory_order_seq_cst, std::memory_order_relaxed));
    }
    static thread_local SlotOwner s_owner;
    s_owner.slot = slot;
    t_slot = slot;
    return slot;
}

bool LogIsIdle()
{
    for (UseSlot* s = g_slots.load(std::memory_order_seq_cst); s != nullptr; s = s->next)
        if (s->depth.load(std::memory_order_seq_cst) != 0) return false;
    return true;
}

// Without a slot (no memory for one) the thread's uses are not seen: a reset
// then keeps every state, to be safe.
std::atomic<bool> g_unseenUses{false};

std::vector<State*>& Retired()
{
    static std::vector<State*>* retired = new std::vector<State*>;
    return *retired;
}

std::string_view Trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// Calls each piece of text between separator characters.
template <class F> void ForEachPiece(std::string_view text, char separator, F&& f)
{
    for (;;) {
        const size_t at = text.find(separator);
        f(text.substr(0, at));
        if (at == std::string_view::npos) return;
        text.remove_prefix(at + 1);
    }
}

uint32_t OptionBit(std::string_view word)
{
    std::string lowered(word);
    for (char& c : lowered)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static const struct
    {
        const char* word;
        uint32_t bit;
    } kWords[] = {{"verbose", kVltLogOptionVerbose},   {"hide", kVltLogOptionHide},
                  {"promote", kVltLogOptionPromote},   {"minidump", kVltLogOptionMinidump},
                  {"fulldump", kVltLogOptionFulldump}, {"stacktrace", kVltLogOptionStacktrace}};
    for (const auto& entry : kWords)
        if (lowered == entry.word) return entry.bit;
    return 0;
}

} // namespace

State::State()
{
    const KyrVltUTF8String input = KyrVltEnv::GetErrorLogHarnessInput();
    if (input.length() > 0) harnessInput.assign(input.rawMeat(), static_cast<size_t>(input.length()));
    hrn = !harnessInput.empty();
    devStage = KyrDevelopmentStage(0) != 0;
    hostPrint = KyrVltGetHostPrintFunction();
    const bool traceOn = TqlSysTrace::IsEnabled("VLTError") != 0;
    if (traceOn) trace = std::make_unique<TqlSysTrace>("VLTError");
    rates.reserve(256);

    // "id:word|word, id2:word": a piece without exactly one colon is ignored,
    // a later piece for an identifier replaces an earlier one.
    auto table = std::make_unique<OptionTable>();
    if (const char* value = KyrGetEnv("VLT_LOG_ERROR_OPTIONS")) {
        ForEachPiece(value, ',', [&table](std::string_view piece) {
            piece = Trim(piece);
            const size_t colon = piece.find(':');
            if (colon == std::string_view::npos || piece.find(':', colon + 1) != std::string_view::npos)
                return;
            uint32_t bits = 0;
            ForEachPiece(piece.substr(colon + 1), '|',
                         [&bits](std::string_view word) { bits |= OptionBit(Trim(word)); });
            (*table)[std::string(Trim(piece.substr(0, colon)))] = bits;
        });
    }
    if ((KyrGetEnv("DWB_XML_TRACE") != nullptr || traceOn) && table->find("*") == table->end())
        (*table)["*"] = kVltLogOptionVerbose;
    if (!table->empty()) Publish(std::move(table));
}

State::~State() = default;

uint32_t State::OptionsOf(const OptionTable& table, std::string_view id)
{
    auto it = table.find(id);
    if (it == table.end()) it = table.find(std::string_view("*"));
    return it == table.end() ? 0u : it->second;
}

uint32_t State::OptionsOf(std::string_view id) const
{
    const OptionTable* table = options.load(std::memory_order_acquire);
    return table != nullptr ? OptionsOf(*table, id) : 0u;
}

void State::Publish(std::unique_ptr<OptionTable> table)
{
    optionTables.push_back(std::move(table));
    options.store(optionTables.back().get(), std::memory_order_release);
}

void State::AddOptions(std::string_view id, uint32_t bits)
{
    std::lock_guard<std::mutex> hold(optionsWriteLock);
    const OptionTable* current = options.load(std::memory_order_acquire);
    auto table =
        current != nullptr ? std::make_unique<OptionTable>(*current) : std::make_unique<OptionTable>();
    auto it = table->find(id);
    if (it == table->end())
        table->emplace(std::string(id), bits);
    else
        it->second |= bits;
    Publish(std::move(table));
}

State* TryGetState()
{
    if (State* state = s_instance.load(std::memory_order_acquire)) return state;
    std::lock_guard<std::mutex> hold(CreationLock());
    if (State* state = s_instance.load(std::memory_order_acquire)) return state;
    State* instance = nullptr;
    try {
        instance = new State;
    } catch (...) {
        instance = nullptr;
    }
    if (KyrVltCheckNew(instance) == nullptr) return nullptr;
    State* other = nullptr;
    VLTASSERT_T(s_instance.compare_exchange_strong(other, instance, std::memory_order_acq_rel), "!other");
    VLTASSERT_T(s_instance.load(std::memory_order_acquire) == instance, "s_instance == instance");
    return s_instance.load(std::memory_order_acquire);
}

StateUse::StateUse() noexcept : m_slot(ThisThreadSlot())
{
    UseSlot* slot = static_cast<UseSlot*>(m_slot);
    if (slot == nullptr) {
        g_unseenUses.store(true, std::memory_order_seq_cst);
        return;
    }
    // Seen by a reset before this thread reads the state pointer.
    slot->depth.store(slot->depth.load(std::memory_order_relaxed) + 1, std::memory_order_seq_cst);
}

StateUse::~StateUse()
{
    if (UseSlot* slot = static_cast<UseSlot*>(m_slot))
        slot->depth.store(slot->depth.load(std::memory_order_relaxed) - 1, std::memory_order_release);
}

State& GetState()
{
    // Only a failed allocation of the state gives none; that was reported,
    // and a state of last resort keeps the callers going.
    if (State* state = TryGetState()) return *state;
    static State* s_lastResort = new State;
    return *s_lastResort;
}

} // namespace KyrVltLogErrorDetail

using namespace KyrVltLogErrorDetail;

namespace {

// The body of a record: at most 4095 characters, control bytes escaped, and
// "..." in place of the last three when it is full.
class BodyOutput final : public KyrVltOutputStream
{
public:
    static constexpr int kMax = 4095;

    void write(const char* text, int length) override
    {
        if (text == nullptr) return;
        const size_t n = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
        for (size_t i = 0; i < n && !m_full; ++i)
            put(text[i]);
    }
    void put(char c) override
    {
        const unsigned char b = static_cast<unsigned char>(c);
        if (b >= 0x20) {
            Add(c);
            return;
        }
        Add('\\');
        switch (b) {
        case '\r':
            Add('r');
            break;
        case '\n':
            Add('n');
            break;
        case '\t':
            Add('t');
            break;
        default:
            Add('x');
            Add("0123456789abcdef"[b >> 4]);
            Add("0123456789abcdef"[b & 15]);
            break;
        }
    }
    int Size() override { return m_size; }
    int GetOutputUTF8(KyrVltUTF8String& out) override
    {
        out = KyrVltUTF8String(m_text, m_size);
        return m_size;
    }
    const char* Text() const noexcept { return m_text; }
    int Length() const noexcept { return m_size; }

private:
    void Add(char c) noexcept
    {
        if (m_full) return;
        m_text[m_size++] = c;
        if (m_size == kMax) {
            std::memcpy(m_text + kMax - 3, "...", 3);
            m_full = true;
        }
        m_text[m_size] = '\0';
    }
    char m_text[kMax + 1] = {};
    int m_size = 0;
    bool m_full = false;
};

__attribute__((tls_model("initial-exec"))) constinit thread_local int t_logDepth = 0;

struct DepthGuard
{
    DepthGuard() noexcept { ++t_logDepth; }
    ~DepthGuard() { --t_logDepth; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
};

// Runs the writer into a bounded body.
void WriteBody(KyrVltLogWriter writer, BodyOutput& body)
{
    KyrVltTextStream stream;
    stream.SetOutput(&body);
    try {
        writer(stream);
    } catch (...) {
        // A writer that throws leaves what it wrote; nothing escapes the log.
    }
    stream.SetOutput(nullptr);
    body.AutomaticRelease();
}

std::string ComposeMessage(const char* errorId, const BodyOutput& body)
{
    std::string message;
    if (*errorId != '\0') {
        message = errorId;
        if (body.Length() > 0) message += ": ";
    }
    message.append(body.Text(), static_cast<size_t>(body.Length()));
    return message;
}

void FormatLocation(char (&location)[kLocationMax + 1], const char* source, int line)
{
    std::snprintf(location, sizeof location, "%s(%d)", KyrVltFileNamePart(source), line);
}

bool IsMainThread()
{
    KyrThreads* main = KyrThreads::GetMainThread();
    return main == nullptr ||
           KyrThreads::CompareThreadId(main->GetThreadId(), KyrThreads::GetCurrentThreadId()) != 0;
}

void WritePlatformErrorLog(const char* errorId, const char* location, const char* body)
{
    int handle = -1;
    if (KyrSysErrLogExBegin("Error", KyrSysErrLogError, nullptr, nullptr, &handle, 0) < 0) return;
    if (*errorId != '\0') KyrSysErrLogExAddField(handle, "Id", errorId);
    KyrSysErrLogExAddField(handle, "Source", location);
    KyrSysErrLogExAddField(handle, "Message", body);
    KyrSysErrLogExEnd(handle);
}

std::atomic<unsigned int> g_dumpCounter{0};

// A file name part that stays inside the dump folder whatever the
// identifier holds (identifiers may be built at run time).
std::string DumpNamePart(const char* errorId)
{
    std::string part;
    for (const char* c = errorId; *c != '\0' && part.size() < 200; ++c) {
        const unsigned char b = static_cast<unsigned char>(*c);
        part += b < 0x20 || b == '/' || b == '\\' ? '_' : *c;
    }
    return part;
}

// Writes a memory dump through the platform's dump writer; true when it was
// written, with its path.
bool WriteDump(const char* errorId, bool full, const char* reason, std::string& path)
{
    KyrVltUTF8String configured = KyrVltEnv::GetDumpFolder();
    std::string folder;
    if (configured.length() > 0)
        folder.assign(configured.rawMeat(), static_cast<size_t>(configured.length()));
    if (folder.empty()) {
        KyrUnicodeString temp;
        if (FAILED(KyrGetTempDirectory(temp))) return false;
        folder = temp.CastToCharPtr();
    }
    if (FAILED(KyrCreateDirectory(KyrUnicodeString(folder.c_str())))) return false;
    const unsigned int counter = g_dumpCounter.fetch_add(1, std::memory_order_relaxed) + 1;
    char name[256];
    std::snprintf(name, sizeof name, "%05u-%04d-%s.dmp", static_cast<unsigned>(getpid()),
                  static_cast<int>(counter), DumpNamePart(errorId).c_str());
    path = folder;
    if (path.back() != '/' && path.back() != '\\') path += '/';
    path += name;

    auto writer =
        reinterpret_cast<KyrMemoryDumpWriter>(KyrGetFunctionAddress("DbgHelp.dll", "MiniDumpWriteDump"));
    if (writer == nullptr) return false;
    std::string native = path;
    for (char& c : native)
        if (c == '\\') c = '/';
    FILE* file = std::fopen(native.c_str(), "wb");
    if (file == nullptr) return false;
    int written = writer(file, full ? KyrMemoryDumpFull : KyrMemoryDumpNormal,
                         KyrThreads::GetCurrentThreadId(), reason);
    if (std::fclose(file) != 0) written = 0;
    // A failed dump leaves no partial file behind.
    if (written == 0) std::remove(native.c_str());
    return written != 0;
}

// The outputs on the standard error stream: the line, the stack trace and
// the dump note, kept together against other threads' records. Not inlined:
// the stack printed starts two frames up, at the caller of the log.
__attribute__((noinline)) void PrintOutputs(State& state, uint32_t flags, const char* errorId,
                                            const char* location, const std::string& message)
{
    std::string dumpPath;
    bool dumped = false;
    const bool full = (flags & kVltLogOptionFulldump) != 0;
    if (flags & (kVltLogOptionMinidump | kVltLogOptionFulldump))
        dumped = WriteDump(errorId, full, message.c_str(), dumpPath);

    FILE* err = KyrPlatformStdErr();
    if (err == nullptr) return;
    flockfile(err);
    if (!state.trace) std::fprintf(err, "%s: %s\n", location, message.c_str());
    if (flags & kVltLogOptionStacktrace) {
        KyrStackTrace trace;
        trace.GetTrace();
        KyrBasicStackTrace::Print(trace, 2, 0, err);
    }
    if (dumped)
        std::fprintf(err, "%s: %sdump saved to %s\n", location, full ? "full" : "mini", dumpPath.c_str());
    std::fflush(err);
    funlockfile(err);
}

// The "=OSM-ABEND_<n>" label of an abend text.
uint32_t AbendHash(const char* text)
{
    uint32_t h = 5381;
    for (const char* c = text; *c != '\0'; ++c)
        h = h * 33u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*c)));
    return h & 0x7FFFFFFFu;
}

void Abend(const char* text, const char* source, int line)
{
    if (vlt_env().IsKyrVltErrorFilterable()) {
        // A harness test may expect the abend with a condition handler.
        char label[32];
        std::snprintf(label, sizeof label, "=OSM-ABEND_%u", AbendHash(text));
        KyrVltError(source, line, label, text);
        return;
    }
    KyrSysLogAbend(text);
    std::abort();
}

// A record made while this thread is inside the log (a writer that logs):
// one line on the standard error stream, nothing else, so that the log
// never runs inside itself. Deeper ones are dropped.
void LogNested(KyrVlt::Severity severity, const char* source, int line, const char* errorId,
               KyrVltLogWriter writer)
{
    if (t_logDepth > 1) return;
    DepthGuard depth;
    BodyOutput body;
    WriteBody(writer, body);
    char location[kLocationMax + 1];
    FormatLocation(location, source, line);
    const std::string message = ComposeMessage(errorId, body);
    if (FILE* err = KyrPlatformStdErr()) {
        std::fprintf(err, "%s: %s\n", location, message.c_str());
        std::fflush(err);
    }
    if (severity == KyrVlt::SevAbend) Abend(body.Text(), source, line);
}

} // namespace

namespace {

// Inlined into KyrVlt::LogError, so that a printed stack skips exactly the
// printer and the log.
__attribute__((always_inline)) inline void LogRecord(KyrVlt::Severity severity, const char* source, int line,
                                                     const char* errorId, KyrVltLogWriter writer)
{
    using namespace KyrVlt;
    if (source == nullptr || *source == '\0' || line < 1) {
        if (!VLTCHECK_T(false, "source && *source && line > 0")) return;
        if (source == nullptr) source = "";
    }
    if (errorId == nullptr) errorId = "";
    if (t_logDepth > 0) {
        LogNested(severity, source, line, errorId, writer);
        return;
    }
    DepthGuard depth;
    StateUse use;

    if (severity == SevDynamicId && *errorId != '\0') errorId = KyrVltKeyString(errorId).asChar();
    State& state = GetState();

    uint32_t flags = 0;
    bool promoted = false;
    if (const State::OptionTable* table = state.options.load(std::memory_order_acquire)) {
        flags = State::OptionsOf(*table, errorId);
        if (flags & kVltLogOptionHide) return;
        if ((flags & kVltLogOptionPromote) && *errorId != '\0') {
            severity = SevAssert;
            promoted = true;
        }
    }
    if (!promoted && severity == SevInfo && !state.devStage && !state.hrn && state.hostPrint == nullptr)
        return;

    if ((flags & kVltLogOptionVerbose) == 0) {
        std::lock_guard<std::recursive_mutex> hold(state.lock);
        uint64_t count = 0;
        try {
            count = ++state.rates[RateKey{errorId, source, line}];
        } catch (...) {
            return; // no room to count: dropped like a record without memory
        }
        // One bit set: the 1st, 2nd, 4th, 8th ... occurrence.
        if ((count & (count - 1)) != 0) return;
    }

    // Without memory for the texts the record is dropped without a word.
    void* volatile probe = std::malloc(kProbeBytes);
    if (probe == nullptr) return;
    std::free(probe);

    // From here on the log reports: an assertion raised inside goes to the
    // fatal-error hook only, a message to the plain standard error line.
    KyrVltReportingGuard reporting;
    BodyOutput body;
    WriteBody(writer, body);
    std::string message;
    try {
        message = ComposeMessage(errorId, body);
    } catch (...) {
        return;
    }
    char location[kLocationMax + 1];
    FormatLocation(location, source, line);

    if (severity != SevInfo) {
        KyrVltSessionLogAdd(source, line, message);
        if (state.devStage || (flags & kShowsLine) != 0)
            PrintOutputs(state, flags, errorId, location, message);
        if (IsMainThread()) {
            WritePlatformErrorLog(errorId, location, body.Text());
            if (KyrVltLogErrorInXmlTracesFunction xml = KyrVltLogErrorInXmlTraces)
                xml(severity, source, line, errorId, KyrVltUTF8String(body.Text(), body.Length()));
        }
        if (state.trace) {
            std::lock_guard<std::recursive_mutex> hold(state.lock);
            TqlSysTrace::Error(state.trace.get(), source, line, "%s", message.c_str());
        }
    }
    if (severity <= SevDynamicId && state.hostPrint != nullptr) state.hostPrint("%s\n", message.c_str());

    if (state.devStage && state.hrn && HarnessAsserts(state, severity, source, errorId)) {
        char text[kAssertText];
        std::snprintf(text, sizeof text, "AssertionFailed: %s", message.c_str());
        std::string().swap(message);
        KyrVltFatalErrorFunction hook = _KyrVltFatalError;
        if (hook == nullptr) hook = &KyrFatalError;
        hook(text, nullptr, nullptr, nullptr, source, line);
    }

    if (severity == SevAbend) {
        if (*errorId != '\0') (void)VLTCHECK_T(false, "!errorId || !*errorId");
        std::string().swap(message);
        Abend(body.Text(), source, line);
    }
}

} // namespace

void KyrVlt::LogError(Severity severity, const char* source, int line, const char* errorId,
                      KyrVltLogWriter writer)
{
    try {
        LogRecord(severity, source, line, errorId, writer);
    } catch (...) {
        // Out of memory inside the log: the record is lost, but an abend
        // still ends the process.
        if (severity == SevAbend) {
            KyrSysLogAbend("out of memory while logging an abend");
            std::abort();
        }
    }
}

void KyrVltLogAssertRecord(int severity, const char* file, int line, const char* errorId,
                           const char* message) noexcept
{
    KyrVlt::LogError(static_cast<KyrVlt::Severity>(severity), file, line, errorId,
                     [message](KyrVltTextStream& s) { s << message; });
}

void _KyrVltLogErrorReset()
{
    {
        std::lock_guard<std::mutex> hold(CreationLock());
        State* old = s_instance.exchange(nullptr, std::memory_order_seq_cst);
        // A use that starts after the exchange finds no state or a new one.
        const bool idle = LogIsIdle() && !g_unseenUses.load(std::memory_order_seq_cst);
        if (idle) {
            for (State* retired : Retired())
                delete retired;
            Retired().clear();
            delete old;
        } else if (old != nullptr) {
            try {
                Retired().push_back(old);
            } catch (...) {
                // Kept out of reach rather than freed under a record in flight.
            }
        }
    }
    KyrVltSessionLogClear();
}

void KyrVltAddErrorLogOptions(const KyrVltKeyString& id, uint32_t bits)
{
    StateUse use;
    GetState().AddOptions(id.asChar(), bits);
}

uint32_t KyrVltGetErrorLogOptions(const KyrVltKeyString& id)
{
    StateUse use;
    return GetState().OptionsOf(id.asChar());
}

void KyrVltLogErrorFunction(const char* source, int line, bool abend, const KyrUnicodeString& text,
                            const KyrVltKeyValueBlock& attributes)
{
    KyrVlt::LogError(abend ? KyrVlt::SevAbend : KyrVlt::SevFunction, source, line, nullptr,
                     [&](KyrVltTextStream& s) {
                         s << text;
                         if (!attributes.IsEmpty()) s << ' ' << KyrVlt::json_mode << attributes;
                     });
}

void KyrVltLogAbendFunction(const char* message, const char* source, int line)
{
    KyrVlt::LogError(KyrVlt::SevAbend, source, line, nullptr,
                     [message](KyrVltTextStream& s) { s << message; });
}

void KyrVltLogAbendPrintfFunction(const char* source, int line, const char* format, ...)
{
    KyrUnicodeString text;
    if (format != nullptr) {
        va_list args;
        va_start(args, format);
        text = KyrVltVSPrintf(format, args);
        va_end(args);
    }
    KyrVlt::LogError(KyrVlt::SevAbend, source, line, nullptr, [&text](KyrVltTextStream& s) { s << text; });
}
