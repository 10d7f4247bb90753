// Tracing by the VLT_EVENT_DBG pattern. Each test runs in a process of its
// own with the pattern its sidecar gives (the pattern is read when the
// controller is made); description files live in a temporary install folder.
#include "KyrVltEvent.h"

#include "KyrTestSupport.h"
#include "KyrVltEnv.h"
#include "KyrVltLogHook.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

KyrVltEventController& Controller()
{
    return KyrVltEventController::get();
}

// A temporary install folder with one description file, KyrInstallPath
// naming it.
class InstallFolder
{
public:
    InstallFolder(const std::string& source, const std::string& text)
    {
        m_root = fs::temp_directory_path() / ("kyrvlt-trace-" + std::to_string(getpid()));
        fs::create_directories(m_root / "resources" / "sources");
        std::ofstream(m_root / "resources" / "sources" / (source + ".event"), std::ios::binary) << text;
        setenv("KyrInstallPath", m_root.c_str(), 1);
        vlt_env_modify().sync();
    }
    ~InstallFolder()
    {
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }

private:
    fs::path m_root;
};

// The recorded messages of an identifier.
std::vector<std::string> Messages(const kyrtest::LogerrRecorder& log, const std::string& id)
{
    std::vector<std::string> out;
    for (const std::string& line : log.lines())
        if (line.compare(2, id.size() + 1, id + "|") == 0) out.push_back(line);
    return out;
}

void ExpectPattern(const char* pattern)
{
    const char* set = std::getenv("VLT_EVENT_DBG");
    ASSERT_TRUE(set != nullptr && std::string(set) == pattern) << "run through ctest";
}

} // namespace

TEST(EventTrace, TracesMatchingEvents)
{
    ExpectPattern("tr.*@dbg");
    InstallFolder folder("dbg", R"j({
        "trfmt":     {"fields": ["file", "line"], "format": "{{file}}({{line}}) at {{2}}"},
        "trfields":  {"fields": ["file", ""]},
        "trmissing": {"fields": ["file"], "format": "{{file}} {{nothere}}"},
        "trbad":     {"format": "{{ file }}"},
        "trempty":   {"format": ""}
    })j");
    // Known to the controller before the pattern was installed: not traced.
    KyrVltEventSource& own = Controller().OwnSource();
    EXPECT_EQ(own.GetListenedMask(), KyrVltEventBit(2));

    kyrtest::LogerrRecorder log;
    KyrVltEventSource& dbg = Controller().AddSource("dbg");
    dbg.AddEvent("trfmt", 1).AddEvent("trfields", 2).AddEvent("trnone", 3).AddEvent("trmissing", 4);
    dbg.AddEvent("trbad", 5).AddEvent("trempty", 6).AddEvent("other", 7);
    // Matched as a whole only.
    KyrVltEventSource& near = Controller().AddSource("dbgx");
    near.AddEvent("tr1", 1);
    Controller().AddSource("xdbg").AddEvent("tr", 1);

    EXPECT_EQ(dbg.GetListenedMask(), 0x7Eu);
    EXPECT_EQ(dbg.GetEmitMask(), 0x7Eu);
    EXPECT_EQ(near.GetEmitMask(), 0u);
    EXPECT_FALSE(Controller().GetSource("xdbg")->IsEmitted(1));
    EXPECT_EQ(dbg.GetFlags() & KyrVltEventSource::kDescriptionLoaded, 0u); // not before the first hit

    dbg.Emit(1).add("a.osm").add(12).Commit();
    dbg.Emit(2).add("a.osm").add(12).add(2.5).Commit();
    dbg.Emit(3).add(7).Commit();
    dbg.Emit0(3);
    dbg.Emit(4).add("a.osm").Commit();
    dbg.Emit(5).add("a.osm").Commit();
    dbg.Emit(5).add("b.osm").Commit();
    dbg.Emit(6).add(1).Commit();

    const std::vector<std::string> expected = {
        "I|VLT-EVENT|hit: { event=trfmt@dbg, count=1 }\n  a.osm(12) at 12",
        "I|VLT-EVENT|hit: { event=trfields@dbg, count=1 }\n  file : \"a.osm\"\n  2 : 12\n  3 : 2.5",
        "I|VLT-EVENT|hit: { event=trnone@dbg, count=1 }\n  1 : 7",
        "I|VLT-EVENT|hit: { event=trnone@dbg, count=2 }",
        // A placeholder without a value: the values one by one.
        "I|VLT-EVENT|hit: { event=trmissing@dbg, count=1 }\n  file : \"a.osm\"",
        "I|VLT-EVENT|hit: { event=trbad@dbg, count=1 }\n  1 : \"a.osm\"",
        "I|VLT-EVENT|hit: { event=trbad@dbg, count=2 }\n  1 : \"b.osm\"",
        "I|VLT-EVENT|hit: { event=trempty@dbg, count=1 }\n  1 : 1",
    };
    EXPECT_EQ(Messages(log, "VLT-EVENT"), expected);
    // The format that does not compile is reported once, not at each hit.
    EXPECT_EQ(Messages(log, "VLT-XPF").size(), 2u);
    EXPECT_NE(dbg.GetFlags() & KyrVltEventSource::kDescriptionLoaded, 0u);
}

TEST(EventTrace, SlashEscapes)
{
    ExpectPattern("a/.b@esc");
    KyrVltEventSource& esc = Controller().AddSource("esc");
    esc.AddEvent("a.b", 1).AddEvent("axb", 2);
    EXPECT_EQ(esc.GetEmitMask(), KyrVltEventBit(1));
    // Without a description file the values are numbered.
    unsetenv("KyrInstallPath");
    vlt_env_modify().sync();
    kyrtest::LogerrRecorder log;
    esc.Emit(1).add("v").Commit();
    const std::vector<std::string> lines = Messages(log, "VLT-EVENT");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("I|VLT-EVENT|no description file: { source=esc,", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "I|VLT-EVENT|hit: { event=a.b@esc, count=1 }\n  1 : \"v\"");
}

TEST(EventTrace, BadPatternTracesNothing)
{
    ExpectPattern("(ab");
    std::string said;
    {
        kyrtest::StderrCapture err;
        Controller();
        said = err.text();
    }
    EXPECT_EQ(said, "[W] VLT-EVENT: VLT_EVENT_DBG is not a pattern, nothing traced: expected character at "
                    "\"<premature-end>\"\n");
    EXPECT_EQ(Controller().OwnSource().GetListenedMask(), 0u);
    KyrVltEventSource& s = Controller().AddSource("bad");
    s.AddEvent("ab", 1);
    EXPECT_EQ(s.GetEmitMask(), 0u);
}

TEST(EventTrace, EmptyPatternTracesNothing)
{
    ExpectPattern("");
    EXPECT_EQ(Controller().OwnSource().GetListenedMask(), 0u);
    KyrVltEventSource& s = Controller().AddSource("empty");
    s.AddEvent("x", 1);
    EXPECT_EQ(s.GetEmitMask(), 0u);
}

// First hits on several threads at once: the description is read once and
// each format compiled once, and every hit is written whole.
std::atomic<int> g_hits{0};
std::atomic<int> g_others{0};
void CountHits(char letter, const char* id, const char* text)
{
    const std::string message = text;
    if (letter == 'I' && std::string(id) == "VLT-EVENT" && message.rfind("hit: { event=tr", 0) == 0 &&
        (message.find("\n  a.osm(3)") != std::string::npos || message.find("\n  1 : 3") != std::string::npos))
        ++g_hits;
    else
        ++g_others;
}

TEST(EventTrace, ConcurrentHits)
{
    ExpectPattern("tr.*@dbg");
    InstallFolder folder("dbg",
                         R"j({"trone": {"fields": ["file", "line"], "format": "{{file}}({{line}})"}})j");
    KyrVltEventSource& dbg = Controller().AddSource("dbg");
    dbg.AddEvent("trone", 1).AddEvent("trtwo", 2);
    const KyrVltLogFunction previous = KyrVltSetLogFunction(&CountHits);
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&dbg] {
            for (int i = 0; i < kRounds; ++i) {
                dbg.Emit(1).add("a.osm").add(3).Commit();
                dbg.Emit(2).add(3).Commit();
            }
        });
    for (std::thread& t : threads)
        t.join();
    KyrVltSetLogFunction(previous);
    EXPECT_EQ(g_hits.load(), 2 * kThreads * kRounds);
    EXPECT_EQ(g_others.load(), 0); // "trtwo" has no entry: no message about it
    EXPECT_EQ(dbg.LocateById(1)->GetCount(), static_cast<uint64_t>(kThreads * kRounds));
}
