// The error log's process-wide state, shared by its sources.
#pragma once

#include "KyrVltErrorLogShared.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class TqlSysTrace;

namespace KyrVltLogErrorDetail {

// A call site of the rate limit: texts compared by address (callers pass
// literals), and the line.
struct RateKey
{
    const char* id;
    const char* source;
    int line;
    bool operator==(const RateKey& other) const noexcept
    {
        return id == other.id && source == other.source && line == other.line;
    }
};
struct RateHash
{
    size_t operator()(const RateKey& key) const noexcept
    {
        const uint32_t id = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key.id));
        const uint32_t source = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key.source));
        return (id + source) * 31u + static_cast<uint32_t>(key.line);
    }
};

struct State
{
    State();
    ~State();

    // Guards the rate table, the tested frameworks and the trace call; it is
    // recursive, since work done under it may report again.
    std::recursive_mutex lock;
    std::string harnessInput;
    bool hrn = false;
    bool devStage = false;
    KyrVltHostPrintFunction hostPrint = nullptr;
    std::unique_ptr<TqlSysTrace> trace;
    std::unordered_map<RateKey, uint64_t, RateHash> rates;
    bool frameworksKnown = false;
    std::vector<std::string> testedFrameworks;

    // Options by identifier text. Harness tests add to them while other
    // threads read them: each change publishes a new table, and every table
    // published lives as long as the state, so readers take no lock.
    struct TextHash
    {
        using is_transparent = void;
        size_t operator()(std::string_view text) const noexcept
        {
            return std::hash<std::string_view>()(text);
        }
    };
    using OptionTable = std::unordered_map<std::string, uint32_t, TextHash, std::equal_to<>>;
    std::atomic<const OptionTable*> options{nullptr}; // null while there are none
    std::mutex optionsWriteLock;
    std::vector<std::unique_ptr<OptionTable>> optionTables;

    // The options of id, or of "*" when id has none, or 0.
    uint32_t OptionsOf(std::string_view id) const;
    static uint32_t OptionsOf(const OptionTable& table, std::string_view id);
    // Publishes table in place of the current one.
    void Publish(std::unique_ptr<OptionTable> table);
    void AddOptions(std::string_view id, uint32_t bits);
};

// Marks a use of the state for its lifetime: a reset does not free a state
// while a use is alive. Take one before GetState.
struct StateUse
{
    StateUse() noexcept;
    ~StateUse();
    StateUse(const StateUse&) = delete;
    StateUse& operator=(const StateUse&) = delete;

private:
    void* m_slot;
};

// The state, created on first use from the environment.
State& GetState();

// The harness check of a record (step after the outputs): true when the
// record must stop the test as an assertion.
bool HarnessAsserts(State& state, int severity, const char* source, const char* errorId);

} // namespace KyrVltLogErrorDetail
