// The session error log: the recent records, printed by the platform at an
// abend. It keeps about four times its capacity between compactions, which
// drop the oldest repeats of the busiest call sites first.
#include "../LocalInterfaces/KyrVltErrorLogShared.h"
#include "KyrAbendInfo.h"
#include "KyrVltAssert.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

// Keeps recent error records in one process-wide log and turns them into text when the platform
// asks for it through GetInformationText. KyrVltSessionLogAdd creates the log on its first use;
// the clear, capacity and size functions work without creating it. Each record goes into a vector,
// oldest first, and an add that pushes the vector past four times the capacity triggers Compact,
// as does building the text. One recursive lock guards entries, counter and capacity, so a thread
// already inside the log can enter it again.
static const char VLT_SOURCE_NAME[] = "KyrVltKernel.m/src/KyrVltSessionErrorLog";

namespace {

constexpr int kInformationNumber = 8;
constexpr int kInitialCapacity = 50;
constexpr size_t kRecordMax = 511;
constexpr size_t kEscapedMax = 251;

struct Entry
{
    // Kept as a pointer, not copied, so the string must outlive the log. Its address is also half
    // of the call site's key: equal text at two addresses counts as two sites.
    const char* source;
    int line;
    uint64_t sequence;
    // Plain heap text: the log outlives every pool count a test keeps.
    std::string message;
};

struct SiteHash
{
    size_t operator()(const std::pair<const char*, int>& site) const noexcept
    {
        return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(site.first)) * 31u +
               static_cast<uint32_t>(site.second);
    }
};

class SessionLog final : public KyrAbendInfo
{
public:
    SessionLog() : KyrAbendInfo(kInformationNumber)
    {
        SetInformationSpecs(kInformationNumber, "SESSION ERROR LOG", 10, 0);
        m_entries.reserve(4 * static_cast<size_t>(m_capacity));
    }

    void Add(const char* source, int line, const char* message, size_t length)
    {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        try {
            // The counter is raised before the string is built, so a record lost to a failed
            // allocation leaves a gap in the printed numbers.
            m_entries.push_back(Entry{source, line, ++m_counter, std::string(message, length)});
        } catch (...) {
            return;
        }
        // With the initial capacity of 50, the 201st entry is the first to trigger a compaction.
        if (m_entries.size() > 4 * static_cast<size_t>(m_capacity)) Compact();
    }

    // The counter and a grown capacity survive, so later records continue the numbering.
    void Clear()
    {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        m_entries.clear();
    }

    int Capacity()
    {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        return m_capacity;
    }
    int Size()
    {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        return static_cast<int>(m_entries.size());
    }

    // Returns a malloc block that the log keeps no pointer to, or null when the log is empty or
    // the block cannot be had.
    char* GetInformationText() override
    {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        Compact();
        if (m_entries.empty()) return nullptr;
        std::string text;
        try {
            for (const Entry& entry : m_entries)
                AppendRecord(text, entry);
        } catch (...) {
            // What fitted is reported.
        }
        char* block = static_cast<char*>(std::malloc(text.size() + 1));
        if (block != nullptr) std::memcpy(block, text.c_str(), text.size() + 1);
        return block;
    }

private:
    static void AppendRecord(std::string& text, const Entry& entry)
    {
        // Room for 251 escaped characters, the three dots and the terminator: 255 in all.
        char escaped[kEscapedMax + 4];
        size_t n = 0;
        const char* bytes = entry.message.data();
        const size_t length = entry.message.size();
        size_t i = 0;
        for (; i < length && n < kEscapedMax; ++i) {
            const char c = bytes[i];
            const char* piece = c == '\r' ? "\\r" : c == '\n' ? "\\n" : nullptr;
            if (piece == nullptr) {
                escaped[n++] = c;
            } else {
                for (const char* p = piece; *p != '\0' && n < kEscapedMax; ++p)
                    escaped[n++] = *p;
            }
        }
        // Bytes are left over only when the limit ended the loop: a plain message of 251 bytes is
        // printed whole, one of 252 gets the dots.
        if (i < length) {
            std::memcpy(escaped + n, "...", 3);
            n += 3;
        }
        escaped[n] = '\0';
        char record[kRecordMax + 1];
        std::snprintf(record, sizeof record, "\n[%llu] %s(%d): %s",
                      static_cast<unsigned long long>(entry.sequence), KyrVltFileNamePart(entry.source),
                      entry.line, escaped);
        text += record;
    }

    // Thins the log in up to three passes, oldest entries first, sparing sites that have no more
    // than 4, then 2, then 1 entries left. A pass stops at the number kept, which shrinks as it
    // removes, so the newer entries are not reached. With 201 entries of one site and capacity 50,
    // the first pass removes 101 and leaves 100, the second removes 50 and leaves the newest 50.
    void Compact()
    {
        const size_t capacity = static_cast<size_t>(m_capacity);
        if (m_entries.size() <= capacity) return;
        // Tries for a block of comparable size first, so that a shortage of memory shows before
        // the counting starts.
        void* probe = std::malloc(16 * m_entries.size());
        if (probe == nullptr) return;
        std::free(probe);
        try {
            std::unordered_map<std::pair<const char*, int>, size_t, SiteHash> counts;
            for (const Entry& entry : m_entries)
                ++counts[{entry.source, entry.line}];
            // Grows until each site can keep one entry: 120 sites take 50 to 100, then 200. The
            // bound keeps the last doubling at or below 2^30, within int.
            while (counts.size() > static_cast<size_t>(m_capacity) && m_capacity <= (1 << 29))
                m_capacity *= 2;
            const size_t target = static_cast<size_t>(m_capacity);
            if (m_entries.size() <= target) return;
            std::vector<bool> removed;
            for (size_t threshold : {size_t{4}, size_t{2}, size_t{1}}) {
                // Positions count from the oldest entry of this walk; it ends
                // past the number kept, or once that number is the capacity.
                size_t kept = m_entries.size();
                removed.assign(kept, false);
                for (size_t position = 1; position <= kept && kept > target; ++position) {
                    const Entry& entry = m_entries[position - 1];
                    size_t& count = counts[{entry.source, entry.line}];
                    if (count > threshold) {
                        removed[position - 1] = true;
                        // Keeps the counts equal to what remains, since the next pass reuses them
                        // without recounting.
                        --count;
                        --kept;
                    }
                }
                size_t out = 0;
                for (size_t at = 0; at < m_entries.size(); ++at)
                    if (!removed[at]) {
                        if (out != at) m_entries[out] = std::move(m_entries[at]);
                        ++out;
                    }
                m_entries.resize(out);
                if (m_entries.size() <= target) return;
            }
        } catch (...) {
            // Without room the log stays as it is until the next try.
        }
    }

    std::recursive_mutex m_lock;
    std::vector<Entry> m_entries;
    uint64_t m_counter = 0;
    int m_capacity = kInitialCapacity;
};

std::atomic<SessionLog*> g_session{nullptr};

SessionLog* Session(bool create)
{
    SessionLog* log = g_session.load(std::memory_order_acquire);
    if (log != nullptr || !create) return log;
    // Made once and kept for the life of the process (the platform holds it
    // among the abend-info providers).
    static std::mutex* creation = new std::mutex;
    std::lock_guard<std::mutex> hold(*creation);
    // Looked up again under the mutex, because another thread may have created the log since the
    // first load. The release store below publishes it fully built.
    log = g_session.load(std::memory_order_acquire);
    if (log == nullptr) {
        try {
            log = new SessionLog;
        } catch (...) {
            log = nullptr;
        }
        if (KyrVltCheckNew(log) == nullptr) return nullptr;
        g_session.store(log, std::memory_order_release);
    }
    return log;
}

} // namespace

void KyrVltSessionLogAdd(const char* source, int line, const std::string& message)
{
    if (source == nullptr || line < 1 || message.empty()) {
        if (!VLTCHECK_T(false, "source && line > 0 && !message.IsNull()")) return;
        // Reached when the check lets the call go on; the source is read as a string when the
        // record is printed, so it must not stay null.
        if (source == nullptr) source = "";
    }
    if (SessionLog* log = Session(true)) log->Add(source, line, message.data(), message.size());
}

void KyrVltSessionLogClear()
{
    if (SessionLog* log = Session(false)) log->Clear();
}

int KyrVltSessionLogCapacity()
{
    SessionLog* log = Session(false);
    return log != nullptr ? log->Capacity() : kInitialCapacity;
}

int KyrVltSessionLogSize()
{
    SessionLog* log = Session(false);
    return log != nullptr ? log->Size() : 0;
}
