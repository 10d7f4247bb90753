// The error log in the test harness: the framework of a path, the tested
// frameworks, and the errors a test expects.
#include "../LocalInterfaces/KyrVltErrorLogShared.h"
#include "../LocalInterfaces/KyrVltLogErrorState.h"
#include "../LocalInterfaces/KyrVltLogHook.h"
#include "KyrFileSystem.h"
#include "KyrSystem.h"
#include "KyrVltAssert.h"
#include "KyrVltLogError.h"
#include "KyrVltSharable.h"

#include <cctype>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// Decides whether a logged error also raises an assertion while a harness test runs.
// HarnessAsserts, called from the log's record pipeline, maps the record's source path to a
// framework and looks it up in a list built once per state from the harness input and the
// attached-frameworks files. ExpectErrorInHRN pushes an expectation onto a global stack; a record
// with the same identifier marks it hit and cancels the assertion. Destroying the expectation
// unlinks it and reports a failure if it was never hit. The state's lock guards the list,
// g_expectedLock the stack.
static const char VLT_SOURCE_NAME[] = "KyrVltKernel.m/src/KyrVltLogErrorHarness";

namespace {

bool IsSeparator(char c)
{
    return c == '/' || c == '\\';
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The last component and the folder above it ("/" for a root's child).
void SplitLast(std::string_view path, std::string_view& parent, std::string_view& name)
{
    // Walks back to just after the last separator: "a/b" stops at 2 and gives "a" and "b", "/x"
    // stops at 1 and keeps "/" as parent, "x" reaches 0 and has an empty parent. Both results are
    // views into path and must not outlive its characters.
    size_t at = path.size();
    while (at > 0 && !IsSeparator(path[at - 1]))
        --at;
    name = path.substr(at);
    if (at == 0)
        parent = std::string_view();
    else if (at == 1)
        parent = path.substr(0, 1);
    else
        parent = path.substr(0, at - 1);
}

std::string_view LastComponent(std::string_view path)
{
    std::string_view parent, name;
    SplitLast(path, parent, name);
    return name;
}

// What follows the last dot of the last component, or nothing.
std::string_view Extension(std::string_view name)
{
    name = LastComponent(name);
    const size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

std::string_view WithoutExtension(std::string_view name)
{
    // Searches the whole text, not only the last component as Extension does, so it suits bare
    // names: "Foo.tst" gives "Foo".
    const size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? name : name.substr(0, dot);
}

// A broken harness set-up (an environment value, a line of a harness file)
// is reported and skipped rather than stopping the process.
void WarnHarness(const std::string& text)
{
    KyrVltLog('W', "VLT-LOG", text.c_str());
}

using KyrVltLogErrorDetail::State;

// Appends the list of test framework name (with its extension) to out: the
// name without extension, then what its attached-frameworks file lists.
// visited keeps an import cycle from recursing without end.
void AppendTestFrameworks(const std::string& name, std::set<std::string>& visited,
                          std::vector<std::string>& out)
{
    if (!EqualsIgnoringCase(Extension(name), "tst")) {
        WarnHarness("FSEquals(KyrVltFS::GetExtension(testFrameworkName), \"tst\") failed for \"" + name +
                    "\"");
        return;
    }
    std::string lowered = name;
    for (char& c : lowered)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!visited.insert(lowered).second) return;
    // Added before the file is looked for, so without an install path or an attached file the list
    // still holds this one name.
    out.emplace_back(WithoutExtension(name));

    const char* installPath = KyrGetEnv("KyrInstallPath");
    if (installPath == nullptr || *installPath == '\0') return;
    const std::string relative = "resources\\KyrVltLogErrorAttachedFWs\\" + name;
    KyrUnicodeString found;
    if (FAILED(KyrFindPath(KyrUnicodeString(relative.c_str()), KyrUnicodeString(installPath), found))) return;
    std::string file = found.CastToCharPtr();
    // The relative path above is spelled with backslashes, which a POSIX file open would take as
    // ordinary name characters.
    for (char& c : file)
        if (c == '\\') c = '/';
    std::ifstream in(file);
    std::string line;
    int number = 0;
    // A file that cannot be opened ends this loop at once, without a warning.
    while (std::getline(in, line)) {
        ++number;
        std::vector<std::string> fields;
        size_t at = 0;
        // Splits at spaces, tabs and carriage returns, so a line ending in CR LF reads the same:
        // "import Bar.tst\r" gives "import" and "Bar.tst".
        while (at < line.size()) {
            while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == '\r'))
                ++at;
            size_t end = at;
            while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != '\r')
                ++end;
            if (end > at) fields.emplace_back(line, at, end - at);
            at = end;
        }
        const std::string where = " in " + file + "(" + std::to_string(number) + ")";
        if (fields.empty()) continue;
        if (fields.size() == 2) {
            if (fields[0] != "import") {
                WarnHarness("fields[1] == \"import\" failed" + where);
                continue;
            }
            std::vector<std::string> attached;
            std::string importedLowered = fields[1];
            for (char& c : importedLowered)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // The keys in visited are lower case, hence the lowered copy. Skipping a known import
            // here keeps a cycle or a repeated import from looking like the failure tested below.
            if (visited.count(importedLowered)) continue;
            AppendTestFrameworks(fields[1], visited, attached);
            // An unvisited name adds at least itself, so an empty list means that its extension
            // was not "tst"; this second warning adds the file and line.
            if (attached.empty()) {
                WarnHarness("attached2.Size() failed" + where);
                continue;
            }
            out.insert(out.end(), attached.begin(), attached.end());
        } else if (fields.size() == 1) {
            if (!Extension(fields[0]).empty()) {
                WarnHarness("KyrVltFS::GetExtension(fwName).IsNull() failed" + where);
                continue;
            }
            out.push_back(fields[0]);
        } else {
            WarnHarness("fields.Size() == 1 failed" + where);
        }
    }
}

void ComputeTestedFrameworks(State& state)
{
    // For example, "/w/Foo.tst/FunctionTests/t" gives "Foo.tst", which is stored as "Foo". When no
    // framework is found the list stays empty, and no SevError record asserts.
    const std::string test = KyrVltFrameworkOfPath(state.harnessInput.c_str());
    if (test.empty()) {
        WarnHarness("!testFrameworkName.IsNull() failed for the harness input \"" + state.harnessInput +
                    "\"");
        return;
    }
    std::set<std::string> visited;
    AppendTestFrameworks(test, visited, state.testedFrameworks);
}

// An error a harness test expects; they nest as a stack.
class ExpectedError final : public KyrVltSharable
{
public:
    // Copies errorId but keeps the source pointer itself, so that text must outlive the object:
    // the destructor still reports with it.
    ExpectedError(const char* source, int line, const char* errorId)
        : KyrVltSharable(kUntracked), m_source(source), m_line(line), m_id(errorId)
    {
    }
    ~ExpectedError() override;

    ExpectedError* m_previous = nullptr;
    const char* m_source;
    int m_line;
    std::string m_id;
    bool m_hit = false;
};

// Harness tests run on one thread, but records may come from others: the
// stack is guarded all the same.
std::mutex g_expectedLock;
// Top of the stack, linked through m_previous. The links are plain pointers that hold no
// reference; each object takes itself out when destroyed.
ExpectedError* g_lastExpected = nullptr;

ExpectedError::~ExpectedError()
{
    {
        std::lock_guard<std::mutex> hold(g_expectedLock);
        if (VLTASSERT_T(g_lastExpected == this, "Last == this")) {
            g_lastExpected = m_previous;
        } else {
            // Destroyed out of order: walking the addresses of the links lets the same assignment
            // remove the top or an inner entry, and the others stay linked.
            for (ExpectedError** link = &g_lastExpected; *link != nullptr; link = &(*link)->m_previous)
                if (*link == this) {
                    *link = m_previous;
                    break;
                }
        }
    }
    // Runs after the block above has released g_expectedLock, which is not recursive and which
    // HarnessAsserts takes when a record is logged.
    if (!m_hit) _KyrVltAssertionFailed(m_source, m_line, "Error '%s' was expected", m_id.c_str());
}

} // namespace

// Climbs from the file towards the root until a known folder layout matches.
// "/w/Foo/Bar.m/src/a.cpp" reaches "src" under "Bar.m" and returns "Foo";
// "/w/Foo/PublicInterfaces/a.h" returns "Foo" as well. Null or an unmatched path gives an empty
// string.
std::string KyrVltFrameworkOfPath(const char* path)
{
    if (path == nullptr) return std::string();
    std::string_view current(path);
    for (;;) {
        std::string_view parent, name;
        SplitLast(current, parent, name);
        if ((EqualsIgnoringCase(name, "src") || EqualsIgnoringCase(name, "LocalInterfaces")) &&
            EqualsIgnoringCase(Extension(parent), "m")) {
            std::string_view grandParent, module;
            SplitLast(parent, grandParent, module);
            return std::string(LastComponent(grandParent));
        }
        for (const char* folder :
             {"PublicInterfaces", "ProtectedInterfaces", "PrivateInterfaces", "FunctionTests"})
            if (EqualsIgnoringCase(name, folder)) return std::string(LastComponent(parent));
        // A relative path ends with an empty parent, while "/" is its own parent; without the
        // second test an absolute path would loop forever.
        if (parent.empty() || parent == current) return std::string();
        current = parent;
    }
}

// SevAssert asserts by default, SevError only when its source lies in a tested framework, other
// severities not at all. An expectation can then cancel that. errorId must not be null; LogRecord
// has already turned null into "".
bool KyrVltLogErrorDetail::HarnessAsserts(State& state, int severity, const char* source, const char* errorId)
{
    bool decision = false;
    if (severity == KyrVlt::SevError) {
        std::lock_guard<std::recursive_mutex> hold(state.lock);
        try {
            if (!state.frameworksKnown) {
                // Set before the computation, so a set-up that fails or throws is not retried for
                // every later record.
                state.frameworksKnown = true;
                ComputeTestedFrameworks(state);
            }
            const std::string framework = KyrVltFrameworkOfPath(source);
            if (VLTASSERT_T(!framework.empty(), "!sourceFrameworkName.IsNull()"))
                for (const std::string& tested : state.testedFrameworks)
                    if (EqualsIgnoringCase(framework, tested)) decision = true;
        } catch (...) {
            decision = false;
        }
    } else if (severity == KyrVlt::SevAssert) {
        decision = true;
    }
    if (*errorId != '\0') {
        std::lock_guard<std::mutex> hold(g_expectedLock);
        // Goes on after a match, so one record satisfies every nested expectation of the same
        // identifier.
        for (ExpectedError* expected = g_lastExpected; expected != nullptr; expected = expected->m_previous)
            if (expected->m_id == errorId) {
                expected->m_hit = true;
                decision = false;
            }
    }
    return decision;
}

// Returns the new expectation, or null for an empty identifier, which no record could match, or
// when memory runs out. The expectation lasts until the object is destroyed.
IUnknown* KyrVlt::ExpectErrorInHRN(const char* source, int line, const char* errorId)
{
    if (!VLTASSERT_T(errorId != nullptr && *errorId != '\0', "errorId && *errorId")) return nullptr;
    const std::string framework = KyrVltFrameworkOfPath(source);
    VLTASSERT_T(!framework.empty(), "!frameworkName.IsNull()");
    VLTASSERT_T(EqualsIgnoringCase(Extension(framework), "tst"),
                "FSEquals(KyrVltFS::GetExtension(frameworkName), \"tst\")");
    VLTASSERT_T(line > 0, "line > 0");
    // Must precede GetState: the mark keeps a concurrent reset from freeing the state while it is
    // used here.
    KyrVltLogErrorDetail::StateUse use;
    State& log = KyrVltLogErrorDetail::GetState();
    // LogRecord consults HarnessAsserts only when both flags are set; otherwise the expectation
    // could never be hit.
    VLTASSERT_T(log.hrn, "log.HRN");
    VLTASSERT_T(log.devStage, "log.DevStage");
    // A repeated expected record must never be hidden by the rate limit.
    log.AddOptions("*", kVltLogOptionVerbose);

    ExpectedError* expected = nullptr;
    try {
        expected = new ExpectedError(source, line, errorId);
    } catch (...) {
        expected = nullptr;
    }
    if (KyrVltCheckNew(expected) == nullptr) return nullptr;
    std::lock_guard<std::mutex> hold(g_expectedLock);
    expected->m_previous = g_lastExpected;
    g_lastExpected = expected;
    return expected;
}
