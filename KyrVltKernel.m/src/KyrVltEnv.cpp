// Settings of the kernel read from the process environment.
#include "KyrVltEnv.h"

#include "KyrFileSystem.h"
#include "KyrPlatformTest.h"
#include "KyrSystem.h"
#include "KyrUnicodeString.h"
#include "KyrVltEnvValue.h"
#include "KyrVltTextStream.h"

#include "../LocalInterfaces/KyrVltLogerrHooks.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

namespace {

// Called by sync() without a null test; _SetCatalogDropper() keeps that valid by putting the
// default in place of null.
std::atomic<KyrVltEnv::CatalogDropper> g_catalogDropper{&KyrVltLogerrDropCatalogs};

// Backslash, folder name, backslash: the folders of the harness's test
// frameworks, searched in this order.
struct HarnessRow
{
    // The enclosing backslashes make the match cover a whole folder name: "D:\Ruddleby.tst\in"
    // matches, "D:\OldRuddleby.tst\in" does not.
    const char* text;
    unsigned mode;
};
constexpr HarnessRow kHarnessRows[] = {
    {"\\Halvorn.tst\\", KyrVltEnv::kModelerTestFramework},
    {"\\Pellicot.tst\\", KyrVltEnv::kModelerTestFramework},
    {"\\Tamsworth.tst\\", KyrVltEnv::kModelerTestFramework},
    {"\\Fenmark.tst\\", KyrVltEnv::kModelerTestFramework},
    {"\\Ruddleby.tst\\", KyrVltEnv::kCleanerTestFramework},
};

KyrVltUTF8String ReadText(const char* name)
{
    return KyrVltUTF8String(KyrGetEnv(name));
}

// A negative result from the platform gives an empty string, not an error.
KyrVltUTF8String PlatformTempFolder()
{
    KyrUnicodeString temp;
    return KyrGetTempDirectory(temp) >= 0 ? KyrVltUTF8String(temp) : KyrVltUTF8String();
}

// Exit function that closes the measurement opened in Slow(); both must use the same name.
void StopSessionCaliper()
{
    KyrMakeStopPoint(nullptr, "VLT_SESSION_CALIPER", 0);
}

// The settings live in static storage, so that making them never fails for
// want of memory; they are destroyed when the library is unloaded.
alignas(KyrVltEnv) unsigned char g_storage[sizeof(KyrVltEnv)];
// Guards making and destroying the settings in g_storage.
std::mutex g_createLock;
// The state bits of the one-time actions, kept across an unload so that they
// never run twice in a process.
std::atomic<uint32_t> g_onceState{0};

// Raw storage for the stream that serr() constructs in place and the unloader destroys.
alignas(KyrVltTextStream) unsigned char g_serrStorage[sizeof(KyrVltTextStream)];
std::mutex g_serrLock;
std::atomic<KyrVltTextStream*> g_serr{nullptr};

} // namespace

// Null until Slow() has filled the settings, and null again after an unload.
std::atomic<KyrVltEnv*> KyrVltEnvDetail::g_published{nullptr};

KyrVltEnv::KyrVltEnv() = default;
KyrVltEnv::~KyrVltEnv() = default;

// Written out because atomic members cannot be copied by default. A new field must be added both
// here and in the assignment below.
KyrVltEnv::KyrVltEnv(const KyrVltEnv& other)
    : m_harnessIn(other.m_harnessIn), m_harnessOut(other.m_harnessOut), m_harnessTmp(other.m_harnessTmp),
      m_logName(other.m_logName), m_tempFolder(other.m_tempFolder),
      m_featureCatalogPath(other.m_featureCatalogPath), m_graphicPath(other.m_graphicPath),
      m_installPath(other.m_installPath), m_diffCommand(other.m_diffCommand), m_state(other.State()),
      m_flags(other.Flags()), m_errorsFilterable(other.IsKyrVltErrorFilterable())
{
}

// Copies field by field without a lock, so no other thread may use the target meanwhile.
KyrVltEnv& KyrVltEnv::operator=(const KyrVltEnv& other)
{
    m_harnessIn = other.m_harnessIn;
    m_harnessOut = other.m_harnessOut;
    m_harnessTmp = other.m_harnessTmp;
    m_logName = other.m_logName;
    m_tempFolder = other.m_tempFolder;
    m_featureCatalogPath = other.m_featureCatalogPath;
    m_graphicPath = other.m_graphicPath;
    m_installPath = other.m_installPath;
    m_diffCommand = other.m_diffCommand;
    m_state.store(other.State(), std::memory_order_relaxed);
    m_flags.store(other.Flags(), std::memory_order_relaxed);
    m_errorsFilterable.store(other.IsKyrVltErrorFilterable(), std::memory_order_relaxed);
    return *this;
}

// Accepts a null name and answers as for an unset variable.
const char* KyrVltEnv::GetEnv(const char* name)
{
    return name != nullptr ? KyrGetEnv(name) : nullptr;
}

// Tests presence, not content: VLT_TRACE=0 also gives 1.
unsigned int KyrVltEnv::get_envb(const char* name) const
{
    if (GetEnv(name) == nullptr) return 0;
    if (IsTrace()) {
        std::fprintf(KyrPlatformStdErr(), "[I] VLT-ENV: getenv : { key=\"%s\", value=true }\n", name);
    }
    return 1;
}

// Reads the environment again into all the settings. Flags that no longer apply are cleared as
// well, so removing a variable takes effect at the next call.
void KyrVltEnv::sync()
{
    // The trace line is printed only when the trace flag was already on.
    if (get_envb("OSM_TRACE") || get_envb("VLT_TRACE"))
        m_flags.fetch_or(kTrace, std::memory_order_relaxed);
    else
        m_flags.fetch_and(~kTrace, std::memory_order_relaxed);

    m_flags.fetch_and(~kCaliperModule, std::memory_order_relaxed);
    const char* caliper = GetEnv("Trelwick_CALIPER");
    // The variable's value is looked for inside the module list, not the list's names inside the
    // value.
    if (caliper != nullptr && std::strstr(kCaliperModuleList, caliper) != nullptr)
        m_flags.fetch_or(kCaliperModule, std::memory_order_relaxed);

    m_harnessIn = ReadText("PIX_HRN_IN");
    m_harnessOut = ReadText("PIX_HRN_OUT");
    m_harnessTmp = ReadText("PIX_HRN_TMP");

    m_diffCommand = ReadText("OSM_DIFF");
    // OSM_DIFF goes before VLT_DIFF, and the built-in command serves when both are empty.
    if (m_diffCommand.length() == 0) m_diffCommand = ReadText("VLT_DIFF");
    if (m_diffCommand.length() == 0) m_diffCommand = KyrVltUTF8String(kDefaultDiffCommand);

    // The harness's own temporary folder takes precedence over the platform's.
    if (m_harnessTmp.length() != 0) {
        m_tempFolder = m_harnessTmp;
    } else {
        m_tempFolder = PlatformTempFolder();
    }

    m_logName = ReadText("HRN_LOG_NAME");
    m_featureCatalogPath = ReadText("KyrFeatureCatalogPath");
    m_graphicPath = ReadText("KyrGraphicPath");
    m_installPath = ReadText("KyrInstallPath");

    // Has to follow the reads of the harness folders and the log name, which it uses, and the
    // trace lines above, which would otherwise clear the trace flag it may set.
    on_PIX_HRN_IN_change();

    // The first pass only marks the settings as synchronised; later ones drop the catalogs. Slow()
    // takes the mark back after its own call, so the first explicit sync is again a first pass.
    if ((State() & kSynchronised) == 0)
        m_state.fetch_or(kSynchronised, std::memory_order_relaxed);
    else
        g_catalogDropper.load(std::memory_order_acquire)();
}

// Derives the harness flags, the mode and the filterable state from the strings already read. The
// flags are put together locally and stored once, so other threads do not see a half-changed mode.
void KyrVltEnv::on_PIX_HRN_IN_change()
{
    uint32_t flags = Flags() & ~(kHarnessInUse | kHarnessModeMask);
    unsigned mode = kNoHarness;
    if (m_harnessIn.length() != 0) {
        flags |= kHarnessInUse;
        // Stands for a harness folder that matches no row of the table.
        mode = kOtherTestFramework;
        const char* folder = m_harnessIn.asChar();
        for (const HarnessRow& row : kHarnessRows) {
            if (std::strstr(folder, row.text) != nullptr) {
                mode = row.mode;
                break;
            }
        }
    }
    // An output folder or a log name alone marks the harness as in use but leaves the mode at
    // kNoHarness.
    if (m_harnessOut.length() != 0 || m_logName.length() != 0) flags |= kHarnessInUse;
    // The mode shares the flag word, so its values must fit into kHarnessModeMask once shifted.
    flags |= static_cast<uint32_t>(mode) << kHarnessModeShift;
    if (mode == kModelerTestFramework) flags |= kTrace;
    m_flags.store(flags, std::memory_order_relaxed);
    // This value decides in KyrVltError() whether an unexpected condition is fatal, and condition
    // handlers assert it when they are constructed.
    m_errorsFilterable.store(mode == kModelerTestFramework, std::memory_order_relaxed);
}

// Returns the previous function so that a caller can put it back; null restores the default.
KyrVltEnv::CatalogDropper KyrVltEnv::_SetCatalogDropper(CatalogDropper dropper) noexcept
{
    return g_catalogDropper.exchange(dropper != nullptr ? dropper : &KyrVltLogerrDropCatalogs,
                                     std::memory_order_acq_rel);
}

KyrVltTextStream& KyrVltEnv::serr()
{
    // The usual case takes no lock. The acquire here pairs with the release store below, so a
    // non-null pointer leads to a fully built stream.
    KyrVltTextStream* stream = g_serr.load(std::memory_order_acquire);
    if (stream != nullptr) return *stream;
    // Fetched before the lock is taken: making the settings may run the start-up function, and if
    // that wrote to this stream it would wait for a lock its own thread holds.
    KyrVltEnv& env = vlt_env_modify();
    std::lock_guard<std::mutex> hold(g_serrLock);
    // Another thread may have built the stream while this one waited.
    stream = g_serr.load(std::memory_order_relaxed);
    if (stream == nullptr) {
        stream = new (g_serrStorage) KyrVltTextStream;
        // The state bit is set only if the stream opens, but the stream is published either way,
        // so a failed open is not tried again.
        if (stream->Open(KyrVltUTF8String(">stderr"), 0))
            env.m_state.fetch_or(kStdErrOpened, std::memory_order_relaxed);
        g_serr.store(stream, std::memory_order_release);
    }
    return *stream;
}

int KyrVltEnv::GetStreamBufferSize()
{
    // 0 means not decided yet; the first usable size is then kept for the life of the process.
    static std::atomic<int> kept{0};
    int size = kept.load(std::memory_order_relaxed);
    if (size > 0) return size;
    size = KyrVltGetIntEnvValue("VLT_KYRSTREAM_BUFFER_SIZE", kDefaultStreamBufferSize);
    // A size that is not positive cannot size a buffer: the default serves
    // until the variable gives a usable one.
    if (size <= 0) return kDefaultStreamBufferSize;
    // Limited before it is kept, so that later calls return the same bounded size.
    if (size > kMaxStreamBufferSize) size = kMaxStreamBufferSize;
    int expected = 0;
    // If another thread was first, the failed exchange puts its size into expected, and all
    // callers get the same value.
    return kept.compare_exchange_strong(expected, size, std::memory_order_relaxed) ? size : expected;
}

const KyrVltUTF8String& KyrVltEnv::GetStackDumperName()
{
    // Evaluated at the first call only; later changes of the variable have no effect.
    static const KyrVltUTF8String name(GetEnv("VLT_STACK_DUMPER") != nullptr ? GetEnv("VLT_STACK_DUMPER")
                                                                             : "safer");
    return name;
}

const char* KyrVltEnv::GetEventDebugPattern()
{
    struct Pattern
    {
        // Keeps an unset variable, returned as null, apart from one set to an empty text. The
        // static copy keeps the returned pointer valid.
        bool set;
        KyrVltUTF8String text;
    };
    static const Pattern pattern{GetEnv("VLT_EVENT_DBG") != nullptr,
                                 KyrVltUTF8String(GetEnv("VLT_EVENT_DBG"))};
    return pattern.set ? pattern.text.asChar() : nullptr;
}

// Reads the environment afresh on each call and does not touch the settings object, so the result
// may differ from the folder kept by sync().
KyrVltUTF8String KyrVltEnv::GetDumpFolder()
{
    const char* folder = GetEnv("KyrTemp");
    return folder != nullptr ? KyrVltUTF8String(folder) : PlatformTempFolder();
}

KyrVltUTF8String KyrVltEnv::GetErrorLogHarnessInput()
{
    const char* folder = GetEnv("PIX_HRN_IN");
    // An empty PIX_HRN_IN counts as unset and gives way to the second variable.
    if (folder == nullptr || *folder == '\0') folder = GetEnv("VLTUT_HRN_IN");
    return KyrVltUTF8String(folder);
}

// Destroys the settings and their error stream when the library is unloaded.
struct KyrVltEnvUnloader
{
    // The stream goes first, then the settings. The inner block releases g_serrLock before
    // g_createLock is taken, so the two are not held together here.
    ~KyrVltEnvUnloader()
    {
        {
            std::lock_guard<std::mutex> hold(g_serrLock);
            // The pointer is emptied before the object is destroyed. The destructor is called by
            // hand because the object lives in static storage that must not be deleted.
            KyrVltTextStream* stream = g_serr.exchange(nullptr, std::memory_order_acq_rel);
            if (stream != nullptr) stream->~KyrVltTextStream();
        }
        std::lock_guard<std::mutex> hold(g_createLock);
        KyrVltEnv* env = KyrVltEnvDetail::g_published.exchange(nullptr, std::memory_order_acq_rel);
        if (env != nullptr) env->~KyrVltEnv();
    }
};

namespace {
// Defined after the locks it uses, so it is destroyed before them at unload.
KyrVltEnvUnloader g_unloader;
} // namespace

// Makes the settings on first use, and again after an unload. Reading and publishing happen under
// the lock; the one-time actions follow once it is released.
KyrVltEnv& KyrVltEnvDetail::Slow()
{
    std::unique_lock<std::mutex> hold(g_createLock);
    // A thread that waited for the lock finds the settings made by the one before it.
    KyrVltEnv* env = g_published.load(std::memory_order_acquire);
    if (env != nullptr) return *env;

    env = new (g_storage) KyrVltEnv;
    env->sync();
    // The first explicit sync afterwards must not drop catalogs.
    env->m_state.store(g_onceState.load(std::memory_order_relaxed), std::memory_order_relaxed);
    // Published only after sync(), so no other thread sees settings that are still unread. From
    // here on others may use them while the one-time actions are still running.
    g_published.store(env, std::memory_order_release);
    if ((env->State() & KyrVltEnv::kBackendStarted) != 0) return *env; // made again after an unload

    // One-time actions; the start-up function may itself use the settings.
    hold.unlock();
    // Each step is recorded twice: m_state goes away with the settings, while g_onceState outlives
    // an unload and stops the actions from running again.
    env->m_state.fetch_or(KyrVltEnv::kBackendStarted, std::memory_order_relaxed);
    g_onceState.fetch_or(KyrVltEnv::kBackendStarted, std::memory_order_relaxed);
    if (KyrGetEnv("OMD_LAUNCH") != nullptr) {
        void* start = KyrGetFunctionAddress("KyrOmdBackend", "Initialize", nullptr, -1, 1, 0);
        // When the library or its function cannot be found, the start is skipped without a
        // message.
        if (start != nullptr) reinterpret_cast<void (*)()>(start)();
    }
    env->m_state.fetch_or(KyrVltEnv::kCaliperChecked, std::memory_order_relaxed);
    g_onceState.fetch_or(KyrVltEnv::kCaliperChecked, std::memory_order_relaxed);
    if (KyrGetEnv("VLT_SESSION_CALIPER") != nullptr) {
        env->m_state.fetch_or(KyrVltEnv::kCaliperStarted, std::memory_order_relaxed);
        g_onceState.fetch_or(KyrVltEnv::kCaliperStarted, std::memory_order_relaxed);
        KyrMakeStartPoint(nullptr, "VLT_SESSION_CALIPER", 0);
        // Registered only where the start point was made, so the two calls stay paired.
        KyrCallOnExit(&StopSessionCaliper, 3);
    }
    return *env;
}
