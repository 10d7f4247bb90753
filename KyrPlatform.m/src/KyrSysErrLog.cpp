// The platform's error log: records are kept in memory while a test captures
// them, and dropped otherwise.
#include "KyrSysErrLog.h"

#include "KyrPlatformTest.h"

#include <map>
#include <mutex>

namespace {
// Records a caller may hold open at once; more means records are never ended.
constexpr size_t kMaxOpen = 64;

// A record stays in open, under its handle, from KyrSysErrLogExBegin to KyrSysErrLogExEnd, then
// moves to kept or is discarded. The mutex guards all the other fields.
struct ErrLog
{
    std::mutex lock;
    int nextHandle = 1;
    bool capture = false;
    std::map<int, KyrTestErrLogRecord> open;
    std::vector<KyrTestErrLogRecord> kept;
};

ErrLog& TheLog()
{
    // Never deleted, so that errors can still be logged while statics are being destroyed.
    static ErrLog* log = new ErrLog;
    return *log;
}
} // namespace

HRESULT KyrSysErrLogExBegin(const char* kind, int severity, const char*, const char*, int* handle, int)
{
    if (!handle) return E_POINTER;
    try {
        ErrLog& log = TheLog();
        std::lock_guard<std::mutex> lock(log.lock);
        if (log.open.size() >= kMaxOpen) return E_FAIL;
        int h = log.nextHandle;
        // Handles start again at 1 after the largest int, so none is zero or negative.
        log.nextHandle = h == 0x7FFFFFFF ? 1 : h + 1;
        KyrTestErrLogRecord& record = log.open[h];
        record.kind = kind ? kind : "";
        record.severity = severity;
        *handle = h;
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT KyrSysErrLogExAddField(int handle, const char* name, const char* value)
{
    if (!name) return E_INVALIDARG;
    try {
        ErrLog& log = TheLog();
        std::lock_guard<std::mutex> lock(log.lock);
        auto it = log.open.find(handle);
        if (it == log.open.end()) return E_INVALIDARG;
        // Fields keep the order in which they were added, and a repeated name adds another entry.
        it->second.fields.emplace_back(name, value ? value : "");
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT KyrSysErrLogExEnd(int handle)
{
    try {
        ErrLog& log = TheLog();
        std::lock_guard<std::mutex> lock(log.lock);
        auto it = log.open.find(handle);
        if (it == log.open.end()) return E_INVALIDARG;
        // Capture is tested here and not at the beginning, so a record begun before capture was
        // switched on is kept if it ends afterwards. If push_back throws, the erase is not reached
        // and the handle stays open.
        if (log.capture) log.kept.push_back(std::move(it->second));
        log.open.erase(it);
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

int KyrTestSetErrLogCapture(int on)
{
    ErrLog& log = TheLog();
    std::lock_guard<std::mutex> lock(log.lock);
    int previous = log.capture ? 1 : 0;
    // Switching capture off leaves the records already kept in place.
    log.capture = on != 0;
    return previous;
}

std::vector<KyrTestErrLogRecord> KyrTestTakeErrLogRecords()
{
    ErrLog& log = TheLog();
    std::lock_guard<std::mutex> lock(log.lock);
    std::vector<KyrTestErrLogRecord> records;
    // The swap empties kept, so each record is handed over once and without copying.
    records.swap(log.kept);
    return records;
}
