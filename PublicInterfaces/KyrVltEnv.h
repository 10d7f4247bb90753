// Settings of the kernel read from the process environment.
//
// One KyrVltEnv exists per process, reached through vlt_env (read access)
// and vlt_env_modify (write access). It is made at the first access, which
// must happen before threads share it, and re-reads every variable when
// sync is called. sync and on_PIX_HRN_IN_change write the fields without a
// lock: they must not run while other threads read the settings.
#pragma once

#include "KyrVltUTF8String.h"

#include <atomic>
#include <cstdint>

class KyrVltEnv;
namespace KyrVltEnvDetail {
// Makes the settings at the first access and runs the one-time actions.
KyrVltEnv& Slow();
} // namespace KyrVltEnvDetail

class KyrVltEnv
{
public:
    // Flag bits.
    static constexpr uint32_t kTrace = 1u << 0;
    static constexpr uint32_t kCaliperModule = 1u << 1;
    static constexpr uint32_t kHarnessInUse = 1u << 2;
    static constexpr int kHarnessModeShift = 3;
    static constexpr uint32_t kHarnessModeMask = 0xFFu << kHarnessModeShift;

    // State bits.
    static constexpr uint32_t kStdErrOpened = 1;
    static constexpr uint32_t kBackendStarted = 2;
    static constexpr uint32_t kSynchronised = 4;
    static constexpr uint32_t kCaliperChecked = 16;
    static constexpr uint32_t kCaliperStarted = 32;

    // Harness modes.
    static constexpr unsigned kNoHarness = 0;
    static constexpr unsigned kModelerTestFramework = 1;
    static constexpr unsigned kCleanerTestFramework = 2;
    static constexpr unsigned kOtherTestFramework = 3;

    // The diff command when neither "OSM_DIFF" nor "VLT_DIFF" gives one.
    static constexpr char kDefaultDiffCommand[] = "sh osm_diff.sh";
    // The module list that "Trelwick_CALIPER" is searched in.
    static constexpr char kCaliperModuleList[] = "|plovet|grindalModel|hoskenModel|grindalrt";

    KyrVltEnv(const KyrVltEnv& other);
    KyrVltEnv& operator=(const KyrVltEnv& other);

    // Re-reads every variable. From the second call on the settings object
    // is synchronised, and each call drops the catalog registrations of the
    // log text stream, so that they are reloaded on next use.
    void sync();
    // Recomputes the harness bits and the filterable flag from the folder
    // texts held now.
    void on_PIX_HRN_IN_change();

    unsigned char IsKyrVltErrorFilterable() const noexcept
    {
        return m_errorsFilterable.load(std::memory_order_relaxed);
    }
    unsigned char IsInModelerTestFramework() const noexcept { return HarnessMode() == kModelerTestFramework; }
    unsigned char IsInCleanerTestFramework() const noexcept { return HarnessMode() == kCleanerTestFramework; }

    // The platform's value of the variable, null when it is unset.
    static const char* GetEnv(const char* name);

    // The process's error text stream, opened on ">stderr" at the first call
    // (state bit kStdErrOpened); the script runtime writes its dumps to it.
    static KyrVltTextStream& serr();

    // Settings that other parts of the kernel read on their own.
    //
    // "VLT_KYRSTREAM_BUFFER_SIZE", the optimal buffer size of binary streams:
    // read at the first need and kept once positive. While the variable gives
    // no positive size the call answers the default, 131072, and the next
    // call reads again. A size above kMaxStreamBufferSize (64 MiB) is taken
    // as that bound: the size becomes one allocation.
    static constexpr int kDefaultStreamBufferSize = 131072;
    static constexpr int kMaxStreamBufferSize = 64 * 1024 * 1024;
    static int GetStreamBufferSize();
    // "VLT_STACK_DUMPER", the stack dumper used by default: read once,
    // "safer" when unset.
    static const KyrVltUTF8String& GetStackDumperName();
    // "VLT_EVENT_DBG", the pattern of events to trace: read once, null when
    // unset.
    static const char* GetEventDebugPattern();
    // "KyrTemp", the folder of memory dumps, read at each call; the
    // platform's temporary folder when unset.
    static KyrVltUTF8String GetDumpFolder();
    // The harness input folder of the error log, read at each call:
    // "PIX_HRN_IN", or "VLTUT_HRN_IN" when that is unset or empty.
    static KyrVltUTF8String GetErrorLogHarnessInput();

    uint32_t Flags() const noexcept { return m_flags.load(std::memory_order_relaxed); }
    uint32_t State() const noexcept { return m_state.load(std::memory_order_relaxed); }
    unsigned char IsTrace() const noexcept { return (Flags() & kTrace) != 0; }
    unsigned char IsCaliperModule() const noexcept { return (Flags() & kCaliperModule) != 0; }
    unsigned char IsHarnessInUse() const noexcept { return (Flags() & kHarnessInUse) != 0; }
    unsigned HarnessMode() const noexcept { return (Flags() & kHarnessModeMask) >> kHarnessModeShift; }

    const KyrVltUTF8String& HarnessInputFolder() const noexcept { return m_harnessIn; }
    const KyrVltUTF8String& HarnessOutputFolder() const noexcept { return m_harnessOut; }
    const KyrVltUTF8String& HarnessTempFolder() const noexcept { return m_harnessTmp; }
    const KyrVltUTF8String& LogName() const noexcept { return m_logName; }
    const KyrVltUTF8String& TempFolder() const noexcept { return m_tempFolder; }
    const KyrVltUTF8String& FeatureCatalogPath() const noexcept { return m_featureCatalogPath; }
    const KyrVltUTF8String& GraphicPath() const noexcept { return m_graphicPath; }
    const KyrVltUTF8String& InstallPath() const noexcept { return m_installPath; }
    const KyrVltUTF8String& DiffCommand() const noexcept { return m_diffCommand; }

    // Settings that a harness sets without going through the environment;
    // on_PIX_HRN_IN_change derives the harness bits from them.
    void SetHarnessInputFolder(const KyrVltUTF8String& folder) { m_harnessIn = folder; }
    void SetHarnessOutputFolder(const KyrVltUTF8String& folder) { m_harnessOut = folder; }
    void SetLogName(const KyrVltUTF8String& name) { m_logName = name; }

    // What sync calls to drop the log text stream's catalog registrations
    // (a test may watch the calls). Returns the previous one; null restores
    // the default, which drops them.
    typedef void (*CatalogDropper)();
    static CatalogDropper _SetCatalogDropper(CatalogDropper dropper) noexcept;

protected:
    // All texts empty, state and flags 0; nothing is read yet.
    KyrVltEnv();
    ~KyrVltEnv();

    // 1 when the variable is set (to any value), else 0. A variable found
    // set while the trace flag is on is traced on the standard error stream.
    unsigned int get_envb(const char* name) const;

private:
    friend KyrVltEnv& KyrVltEnvDetail::Slow();
    friend struct KyrVltEnvUnloader;

    KyrVltUTF8String m_harnessIn;
    KyrVltUTF8String m_harnessOut;
    KyrVltUTF8String m_harnessTmp;
    KyrVltUTF8String m_logName;
    KyrVltUTF8String m_tempFolder;
    KyrVltUTF8String m_featureCatalogPath;
    KyrVltUTF8String m_graphicPath;
    KyrVltUTF8String m_installPath;
    KyrVltUTF8String m_diffCommand;
    std::atomic<uint32_t> m_state{0};
    std::atomic<uint32_t> m_flags{0};
    std::atomic<unsigned char> m_errorsFilterable{0};
};

namespace KyrVltEnvDetail {
extern std::atomic<KyrVltEnv*> g_published;
} // namespace KyrVltEnvDetail

// The process-wide settings, made at the first call (one load afterwards).
inline KyrVltEnv& vlt_env_modify()
{
    KyrVltEnv* env = KyrVltEnvDetail::g_published.load(std::memory_order_acquire);
    return __builtin_expect(env != nullptr, 1) ? *env : KyrVltEnvDetail::Slow();
}

inline const KyrVltEnv& vlt_env()
{
    return vlt_env_modify();
}
