// The log text stream: one sink per process (standard error stream, harness
// log file, catalogs, host print) and one message stream per thread and
// nesting level. A message collects in its thread's stream and reaches the
// sink whole when it ends, under the sink's lock.
#include "KyrVltLogerr.h"

#include "../LocalInterfaces/KyrVltErrorLogShared.h"
#include "../LocalInterfaces/KyrVltLogHook.h"
#include "../LocalInterfaces/KyrVltLogerrHooks.h"
#include "KyrMsgCatalog.h"
#include "KyrPlatformTest.h"
#include "KyrVltAssert.h"
#include "KyrVltEnv.h"
#include "KyrVltKeyString.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

static const char VLT_SOURCE_NAME[] = "KyrVltKernel.m/src/KyrVltLogerr";

namespace {
class MessageOutput;
}

// The message collector behind a thread's log stream (its target may have
// been changed by the caller).
struct KyrVltLogerrAccess
{
    static MessageOutput& Messages(KyrVltLogerr& stream);
};

namespace {

std::atomic<KyrVltLogerrEventFunction> g_event{&KyrVltLogerrEmitEvent};

std::string NativePath(std::string path)
{
    for (char& c : path)
        if (c == '\\') c = '/';
    return path;
}

void WriteStdErr(const char* text, size_t length)
{
    FILE* err = KyrPlatformStdErr();
    if (err == nullptr || length == 0) return;
    std::fwrite(text, 1, length, err);
    std::fflush(err);
}

class LogSink
{
public:
    static LogSink& Get()
    {
        // Never destroyed: threads may still end messages while the process
        // exits.
        static LogSink* sink = new LogSink;
        return *sink;
    }

    // The host tool's print function when host printing is enabled. The
    // first message (and the first after a fatal one) checks for it.
    KyrVltHostPrintFunction CheckHostPrint()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (!m_hostPrintChecked) {
            m_hostPrintChecked = true;
            m_hostPrint = KyrVltGetHostPrintFunction();
            if (m_hostPrint != nullptr) {
                static const char kEnabled[] = "[I] VLT-LOG: zqprint is enabled!\n";
                WriteStdErr(kEnabled, sizeof kEnabled - 1);
            }
        }
        return m_hostPrint;
    }

    // After a fatal message everything but the log file starts afresh.
    void ClearState()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_hostPrintChecked = false;
        m_hostPrint = nullptr;
    }

    // The size of the log file (a message's position in it), 0 without one.
    int Position()
    {
        TryOpenFile();
        std::lock_guard<std::mutex> hold(m_lock);
        return FileSizeLocked();
    }

    // A finished message, or text written outside a message. A quiet message
    // stays off the standard error stream unless tracing; there it leaves
    // its position in the log file instead.
    void Emit(const std::string& text, bool quiet, bool trace)
    {
        TryOpenFile();
        std::lock_guard<std::mutex> hold(m_lock);
        if (quiet && !trace && m_file != nullptr) {
            char line[48];
            const int n = std::snprintf(line, sizeof line, " \t ---%d\n", FileSizeLocked());
            WriteStdErr(line, static_cast<size_t>(n));
        }
        if (m_file != nullptr && !text.empty()) {
            std::fwrite(text.data(), 1, text.size(), m_file);
            std::fflush(m_file);
        }
        if (!quiet || trace) WriteStdErr(text.data(), text.size());
    }

    // Straight into the log file (hrnlog).
    void WriteFile(const char* text, size_t length)
    {
        TryOpenFile();
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_file != nullptr && length > 0) std::fwrite(text, 1, length, m_file);
    }
    void FlushFile()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_file != nullptr) std::fflush(m_file);
    }
    int FileSize()
    {
        TryOpenFile();
        std::lock_guard<std::mutex> hold(m_lock);
        return FileSizeLocked();
    }
    bool FileOpen()
    {
        TryOpenFile();
        std::lock_guard<std::mutex> hold(m_lock);
        return m_file != nullptr;
    }

    void Register(const KyrVltKeyString& id, const KyrVltKeyString& catalog)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        Catalog& entry = m_catalogs[id.asChar()];
        entry.name = catalog;
        entry.catalog = KyrMsgCatalog();
        entry.loaded = false;
    }

    void DropCatalogs()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_catalogs.clear();
    }

    // The catalog text of message under id, empty when there is none. The
    // catalog is loaded at its first use, once even when the load fails.
    std::string CatalogText(const char* id, const char* message)
    {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            if (m_catalogs.empty()) return std::string();
        }
        const KyrVltKeyString key(id);
        std::lock_guard<std::mutex> hold(m_lock);
        auto it = m_catalogs.find(key.asChar());
        if (it == m_catalogs.end()) return std::string();
        Catalog& entry = it->second;
        if (!entry.loaded) {
            entry.loaded = true;
            if (FAILED(entry.catalog.LoadMsgCatalog(entry.name.asChar()))) {
                const KyrVltUTF8String why(entry.catalog.GetErrorText());
                const std::string line = std::string("[W] VLT-LOG: ") + entry.name.asChar() +
                                         ": nls file contaminated :" + (why.rawMeat() ? why.rawMeat() : "") +
                                         "\n";
                WriteStdErr(line.data(), line.size());
            }
        }
        if (!entry.catalog.IsLoaded()) return std::string();
        const KyrUnicodeString raw = entry.catalog.GetCatalogMsg(message);
        if (raw.IsNull()) return std::string();
        const KyrVltUTF8String built(KyrMsg::BuildMessage(raw));
        return std::string(built.rawMeat() ? built.rawMeat() : "", static_cast<size_t>(built.length()));
    }

private:
    struct Catalog
    {
        KyrVltKeyString name;
        KyrMsgCatalog catalog;
        bool loaded = false;
    };

    LogSink() = default;

    int FileSizeLocked()
    {
        if (m_file == nullptr) return 0;
        std::fflush(m_file);
        const long pos = std::ftell(m_file);
        return pos < 0 ? 0 : (pos > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(pos));
    }

    // Tried once per process, at the first write.
    void TryOpenFile()
    {
        if (m_fileTried.load(std::memory_order_acquire)) return;
        try {
            OpenFile();
        } catch (const std::bad_alloc&) {
            m_fileTried.store(true, std::memory_order_release);
        }
    }

    void OpenFile()
    {
        // The settings are read before the lock: their first reading may
        // come back here to drop catalogs.
        const KyrVltEnv& env = vlt_env();
        const std::string name(env.LogName().rawMeat() ? env.LogName().rawMeat() : "");
        const std::string out(env.HarnessOutputFolder().rawMeat() ? env.HarnessOutputFolder().rawMeat() : "");
        const std::string tmp(env.HarnessTempFolder().rawMeat() ? env.HarnessTempFolder().rawMeat() : "");
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_fileTried.load(std::memory_order_relaxed)) return;
        m_fileTried.store(true, std::memory_order_release);
        if (name.empty()) return;
        // An empty folder would put the files at the root of the file system.
        const std::string lockPath = tmp + "/__lock__.log";
        FILE* lock = tmp.empty() ? nullptr : std::fopen(NativePath(lockPath).c_str(), "a");
        if (lock == nullptr) {
            CannotOpen(lockPath);
            return;
        }
        std::fseek(lock, 0, SEEK_END);
        const bool append = std::ftell(lock) > 0;
        std::fputs("--- log_open\n", lock);
        std::fclose(lock);
        const std::string logPath = out + "/" + name + ".vltlog";
        m_file = out.empty() ? nullptr : std::fopen(NativePath(logPath).c_str(), append ? "a" : "w");
        if (m_file == nullptr) {
            CannotOpen(logPath);
            return;
        }
        std::fseek(m_file, 0, SEEK_END);
        std::fputs("--- log_open\n", m_file);
        std::fflush(m_file);
    }

    static void CannotOpen(const std::string& path)
    {
        const std::string text = "--- cannot open " + path + "\n--- CHECK YOUR ENVIRONMENT\n";
        WriteStdErr(text.data(), text.size());
    }

    std::mutex m_lock;
    std::atomic<bool> m_fileTried{false};
    FILE* m_file = nullptr;
    bool m_hostPrintChecked = false;
    KyrVltHostPrintFunction m_hostPrint = nullptr;
    std::unordered_map<const char*, Catalog> m_catalogs; // by interned identifier
};

// The target of a thread's message stream: collects the message in progress;
// outside a message, text goes to the sink at once.
class MessageOutput : public KyrVltOutputStream
{
public:
    void write(const char* text, int length) override
    {
        if (text == nullptr) return;
        const size_t n = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
        try {
            if (m_inProgress)
                m_text.append(text, n);
            else if (n > 0)
                LogSink::Get().Emit(std::string(text, n), false, false);
        } catch (const std::bad_alloc&) {
            // Out of memory: the text is lost, the caller goes on.
        }
    }
    void put(char c) override { write(&c, 1); }
    void flush() override { LogSink::Get().FlushFile(); }
    int Size() override { return static_cast<int>(m_text.size()); }
    int GetOutputUTF8(KyrVltUTF8String& out) override
    {
        out = KyrVltUTF8String(m_text.data(), static_cast<int>(m_text.size()));
        return out.length();
    }
    bool EndMessage() override { return End(); }

    void Start(KyrVltTextStream& stream, char severity, const char* id, const KyrVltErrContext& context,
               unsigned int flags);
    bool End();
    bool InProgress() const noexcept { return m_inProgress; }

private:
    void CaptureNearLine(const char* file, int line);
    void EndWhole();

    std::string m_text;
    bool m_inProgress = false;
    bool m_quiet = false;
    bool m_fatal = false;
    bool m_trace = false;
    bool m_near = false;
    std::string m_nearFile;
    int m_nearLine = 0;
    std::string m_nearText;
};

MessageOutput& OutputOf(KyrVltLogerr& stream)
{
    return KyrVltLogerrAccess::Messages(stream);
}

// Hooks run one level deeper, so that what they log does not end the message
// they are part of.
constexpr int kLevels = 4;

struct ThreadStreams
{
    KyrVltLogerr* level[kLevels] = {};
    int depth = 0;

    ~ThreadStreams()
    {
        for (KyrVltLogerr*& stream : level) {
            if (stream == nullptr) continue;
            OutputOf(*stream).End();
            delete stream;
            stream = nullptr;
        }
    }

    KyrVltLogerr& Current()
    {
        KyrVltLogerr*& stream = level[depth];
        if (stream == nullptr) stream = new KyrVltLogerr;
        return *stream;
    }
    bool CurrentInProgress() const noexcept
    {
        KyrVltLogerr* stream = level[depth];
        return stream != nullptr && OutputOf(*stream).InProgress();
    }
};

thread_local ThreadStreams t_streams;

class Deeper
{
public:
    Deeper() noexcept : m_entered(t_streams.depth + 1 < kLevels)
    {
        if (m_entered) ++t_streams.depth;
    }
    ~Deeper()
    {
        if (m_entered) --t_streams.depth;
    }
    Deeper(const Deeper&) = delete;
    Deeper& operator=(const Deeper&) = delete;
    bool Entered() const noexcept { return m_entered; }

private:
    bool m_entered;
};

void WriteExpanded(KyrVltTextStream& stream, const char* text, size_t length, KyrVltExpandContext* context)
{
    if (context != nullptr && length >= 2 && length <= 0x7FFFFFFF &&
        std::string_view(text, length).find("{{") != std::string_view::npos) {
        // A template error is logged one level deeper, as a message of its own.
        Deeper deeper;
        if (deeper.Entered() &&
            SUCCEEDED(KyrVltLogerrExpand(text, static_cast<int>(length), *context, stream)))
            return;
    }
    stream.write(text, static_cast<int>(length));
}

void MessageOutput::Start(KyrVltTextStream& stream, char severity, const char* id,
                          const KyrVltErrContext& context, unsigned int flags)
{
    if (id == nullptr) id = "";
    const char* message = context.m_message != nullptr ? context.m_message : "";
    m_trace = vlt_env().IsTrace() != 0;
    LogSink& sink = LogSink::Get();
    const KyrVltHostPrintFunction host = sink.CheckHostPrint();
    m_inProgress = true;
    m_text.clear();

    unsigned char letter = static_cast<unsigned char>(severity);
    m_quiet = false;
    m_fatal = false;
    if (std::islower(letter)) {
        m_quiet = true;
        letter = static_cast<unsigned char>(std::toupper(letter));
    }
    VLTASSERT_T(std::isupper(letter), "isupper(sev)");
    // The sink lives as long as the process, so an error seen never has to
    // turn a message left open at unload into a fatal one.
    if (letter == 'F')
        m_fatal = true;
    else if (letter == 'D' || letter == 'I' || letter == 'W')
        m_quiet = true;

    const int position = m_quiet && !m_trace ? sink.Position() : 0;
    if ((flags & kLogerrHostPrint) != 0 && host != nullptr) host("[%c] %s: %s\n", letter, id, message);

    if (context.m_source != nullptr && context.m_line != 0) {
        stream << context.m_source << "(" << static_cast<int>(context.m_line) << ") : ";
        if ((flags & kLogerrNearLine) != 0) CaptureNearLine(context.m_source, context.m_line);
    }
    stream << "[" << static_cast<char>(letter) << "] " << id << ": ";

    const std::string catalogText = sink.CatalogText(id, message);
    if (!catalogText.empty()) {
        stream << message << " - ";
        WriteExpanded(stream, catalogText.data(), catalogText.size(), context.m_expansion);
    }
    if (KyrVltLogerrEventFunction event = g_event.load(std::memory_order_acquire)) {
        Deeper deeper;
        if (deeper.Entered())
            event(static_cast<char>(letter), id, catalogText.empty() ? message : nullptr, position);
    }
    if (catalogText.empty()) WriteExpanded(stream, message, std::strlen(message), context.m_expansion);
    if (context.m_token != nullptr) {
        if (letter == 'E')
            stream << "error ";
        else if (letter == 'W')
            stream << "warning ";
        stream << " : near token '" << context.m_token << "'";
    }
}

bool MessageOutput::End()
{
    if (!m_inProgress) return false;
    try {
        EndWhole();
    } catch (const std::bad_alloc&) {
        // Out of memory: the message is lost, the stream starts afresh.
        m_inProgress = m_quiet = m_fatal = m_near = false;
        m_text.clear();
    }
    return true;
}

void MessageOutput::EndWhole()
{
    std::string text;
    text.swap(m_text);
    text += '\n';
    if (m_near) {
        char head[32];
        std::snprintf(head, sizeof head, "(%d) : near: ", m_nearLine);
        text += m_nearFile;
        text += head;
        text += m_nearText;
        // A last line without its line end still ends the record.
        if (text.back() != '\n') text += '\n';
        m_near = false;
        m_nearFile.clear();
        m_nearText.clear();
    }
    const bool quiet = m_quiet;
    const bool fatal = m_fatal;
    m_inProgress = false;
    m_quiet = false;
    m_fatal = false;
    LogSink& sink = LogSink::Get();
    sink.Emit(text, quiet, m_trace);
    if (fatal) sink.ClearState();
}

void MessageOutput::CaptureNearLine(const char* file, int line)
{
    m_near = false;
    FILE* source = std::fopen(NativePath(file).c_str(), "r");
    if (source == nullptr) return;
    char buffer[1024];
    bool any = false;
    for (int i = 0; i < line && std::fgets(buffer, sizeof buffer, source) != nullptr; ++i) {
        m_nearText = buffer;
        any = true;
    }
    std::fclose(source);
    if (!any) return;
    m_near = true;
    m_nearFile = file;
    m_nearLine = line;
}

// The target of hrnlog: the log file, under the sink's lock.
class HarnessLogOutput : public KyrVltOutputStream
{
public:
    void write(const char* text, int length) override
    {
        if (text == nullptr) return;
        LogSink::Get().WriteFile(text, length < 0 ? std::strlen(text) : static_cast<size_t>(length));
    }
    void put(char c) override { write(&c, 1); }
    void flush() override { LogSink::Get().FlushFile(); }
    int Size() override { return LogSink::Get().FileSize(); }
    int GetOutputUTF8(KyrVltUTF8String& out) override
    {
        out = KyrVltUTF8String("", 0);
        return -1;
    }
    bool IsOpened() override { return LogSink::Get().FileOpen(); }
};

} // namespace

void KyrVltLogWholeMessage(char severity, const char* id, KyrVltErrContext& context, unsigned int flags)
{
    // While the thread writes another message, this one goes out on its own
    // one level deeper.
    std::optional<Deeper> deeper;
    if (t_streams.CurrentInProgress()) {
        deeper.emplace();
        if (!deeper->Entered()) {
            KyrVltDefaultLog(severity, id, context.m_message);
            return;
        }
    }
    logerr(severity, id, context, flags) << KyrVlt::endl;
}

void KyrVltLogToLogerr(char severity, const char* id, const char* text)
{
    KyrVltErrContext context;
    context.m_message = text;
    KyrVltLogWholeMessage(severity, id, context, 0);
}

KyrVltLogerrEventFunction KyrVltSetLogerrEventFunction(KyrVltLogerrEventFunction function) noexcept
{
    return g_event.exchange(function, std::memory_order_acq_rel);
}

void KyrVltLogerrDropCatalogs()
{
    LogSink::Get().DropCatalogs();
}

KyrVltLogerr::KyrVltLogerr() : m_messages(new MessageOutput(), vlt_steal)
{
    SetOutput(m_messages.Get());
}

KyrVltLogerr::~KyrVltLogerr() = default;

MessageOutput& KyrVltLogerrAccess::Messages(KyrVltLogerr& stream)
{
    return *static_cast<MessageOutput*>(stream.m_messages.Get());
}

void KyrVltLogerr::NlsRegister(const char* id, const char* catalogName)
{
    try {
        LogSink::Get().Register(KyrVltKeyString(id), KyrVltKeyString(catalogName));
    } catch (const std::bad_alloc&) {
        // Out of memory: the identifier keeps its plain texts.
    }
}

KyrVltTextStream& logerr(char severity, const char* id, KyrVltErrContext& context, unsigned int flags)
{
    KyrVltLogerr& stream = t_streams.Current();
    MessageOutput& out = KyrVltLogerrAccess::Messages(stream);
    out.End();
    try {
        out.Start(stream, severity, id, context, flags);
    } catch (const std::bad_alloc&) {
        // Out of memory: what was built of the message stays in progress.
    }
    return stream;
}

KyrVltTextStream& logerr(char severity, const char* id, const char* message, unsigned int flags)
{
    KyrVltErrContext context;
    context.m_message = message;
    return logerr(severity, id, context, flags);
}

KyrVltTextStream& logerr(char severity, const char* id, const char* message, KyrVltExpandContext& expansion)
{
    KyrVltErrContext context;
    context.m_message = message;
    context.m_expansion = &expansion;
    return logerr(severity, id, context, 0) << KyrVlt::endl;
}

KyrVltTextStream& hrnlog()
{
    static KyrVltTextStream* stream = [] {
        auto* s = new KyrVltTextStream;
        s->SetOutput(KyrVltSR<KyrVltOutputStream>(new HarnessLogOutput(), vlt_steal).Get());
        return s;
    }();
    return *stream;
}
