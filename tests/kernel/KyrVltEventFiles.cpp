// Event description files and tracing by the VLT_EVENT_DBG pattern. Each
// test runs in a process of its own with the environment of the sidecar
// (the pattern is read once, when the controller is made); the description
// files live in a temporary install folder.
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

// Checks how event sources load their description files and how hits on events that match
// VLT_EVENT_DBG are written to the log. A test prepares the install folder and the environment
// first and then adds a source; the first GetDescription or the first traced hit reads the file.
// LogerrRecorder gathers the messages, and Messages picks those of one identifier for comparison.
// All sources come from one controller per process, whose pattern is fixed once it is made, so the
// tracing tests begin by checking the environment with ExpectPattern.
KyrVltEventController& Controller()
{
    return KyrVltEventController::get();
}

// A temporary install folder, KyrInstallPath naming it (after a folder that
// does not exist, so that the search goes on).
class InstallFolder
{
public:
    InstallFolder()
    {
        // The process id keeps the folders of tests that run at the same time apart.
        m_root = fs::temp_directory_path() / ("kyrvlt-events-" + std::to_string(getpid()));
        fs::create_directories(m_root / "resources" / "sources");
        const std::string list = (m_root / "absent").string() + ":" + m_root.string();
        setenv("KyrInstallPath", list.c_str(), 1);
        // The sync has to follow the change of the variable. The tests that call unsetenv do the
        // same before they ask for a description.
        vlt_env_modify().sync();
    }
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    // KyrInstallPath stays set and then names a folder that is gone.
    ~InstallFolder()
    {
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }
    // Replaces a file of the same name, as the stream truncates it. The temporary stream is closed
    // at the end of the statement, so the whole text is written out before Write returns. Binary
    // mode passes bytes such as a zero or 0xE9 through unchanged.
    void Write(const std::string& source, const std::string& text) const
    {
        std::ofstream(m_root / "resources" / "sources" / (source + ".event"), std::ios::binary) << text;
    }

private:
    fs::path m_root;
};

// The recorded messages with the identifier VLT-EVENT (or another).
std::vector<std::string> Messages(const kyrtest::LogerrRecorder& log, const std::string& id = "VLT-EVENT")
{
    std::vector<std::string> out;
    // A line looks like "W|VLT-EVENT|text": the severity letter and a bar take two characters, so
    // the identifier starts at index 2. The bar is compared too, which keeps an identifier that
    // merely begins with id from matching.
    for (const std::string& line : log.lines())
        if (line.compare(2, id.size() + 1, id + "|") == 0) out.push_back(line);
    return out;
}

// Fails when the test was started without its own environment, where the later checks would mean
// nothing. The null test comes first because std::string must not be built from a null pointer.
void ExpectPattern(const char* pattern)
{
    const char* set = std::getenv("VLT_EVENT_DBG");
    ASSERT_TRUE(set != nullptr && std::string(set) == pattern) << "run through ctest";
}

} // namespace

TEST(EventFiles, GoodFileBecomesTheDescription)
{
    InstallFolder folder;
    folder.Write("good", R"j({
        // comments are taken
        "unit":  { "fields": ["file", "line"], "format": "{{file}}({{line}})" },
        "empty": {}
    })j");
    KyrVltEventSource& source = Controller().AddSource("good");
    // Adding a source does not read its file; the flag appears only after GetDescription below.
    EXPECT_EQ(source.GetFlags() & KyrVltEventSource::kDescriptionLoaded, 0u);
    kyrtest::LogerrRecorder log;
    const KyrVltKeyValueBlock& d = source.GetDescription();
    EXPECT_NE(source.GetFlags() & KyrVltEventSource::kDescriptionLoaded, 0u);
    EXPECT_TRUE(Messages(log).empty());
    ASSERT_EQ(d.Size(), 2);
    const KyrVltAny unit = d[KyrVltKeyString("unit")];
    const KyrVltAny fields = unit.MapGetValue(KyrVltKeyString("fields"));
    ASSERT_EQ(fields.Size(), 2);
    // Get counts from 1: the first field is Get(1), not Get(0).
    EXPECT_EQ(fields.Get(1).GetString(), KyrUnicodeString("file"));
    EXPECT_EQ(fields.Get(2).GetString(), KyrUnicodeString("line"));
    EXPECT_EQ(unit.MapGetValue(KyrVltKeyString("format")).GetString(),
              KyrUnicodeString("{{file}}({{line}})"));
    EXPECT_EQ(d[KyrVltKeyString("empty")].MapSize(), 0);

    // Read once: a later change of the file is not seen.
    folder.Write("good", R"j({"other": {}})j");
    // The same address and the same size show that the first result is kept, although the file now
    // holds one other entry.
    EXPECT_EQ(&source.GetDescription(), &d);
    EXPECT_EQ(source.GetDescription().Size(), 2);
    EXPECT_FALSE(source.GetDescription().KeyExists(KyrVltKeyString("other")));
}

// Files that are not taken leave the description empty and say why, once.
TEST(EventFiles, BadOrMissingFilesLeaveItEmpty)
{
    InstallFolder folder;
    const std::string notTaken = "W|VLT-EVENT|description file not taken: { file=";
    struct Case
    {
        const char* source;
        bool present;
        std::string text;
        std::string logged;
    };
    // Each text breaks one rule. "trailing" has a comma after a complete object. "nul" needs the
    // explicit length 9, as the constructor would otherwise stop at the zero after the colon. In
    // "latin1" the byte 0xE9 is followed by a quote, which is not valid UTF-8. The 100000 brackets
    // of "deep" are balanced, so the depth alone is at fault; were it parsed, the message would be
    // the one of "array".
    const Case cases[] = {
        {"missing", false, "",
         "I|VLT-EVENT|no description file: { source=missing, path=resources/sources/missing.event }"},
        {"cut", true, R"j({"unit": {"fields": [)j", notTaken},
        {"emptyfile", true, "", notTaken},
        {"trailing", true, R"j({"unit": {}},)j", notTaken},
        {"nul", true, std::string("{\"a\":\0{}}", 9), notTaken},
        {"latin1", true, "{\"\xE9\": {}}", notTaken},
        {"deep", true, std::string(100000, '[') + std::string(100000, ']'), notTaken},
        {"array", true, R"j([{"unit": {}}])j", "W|VLT-EVENT|description file is not a JSON object: { file="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        if (c.present) folder.Write(c.source, c.text);
        KyrVltEventSource& source = Controller().AddSource(c.source);
        kyrtest::LogerrRecorder log;
        EXPECT_TRUE(source.GetDescription().IsEmpty());
        // The second call must not log again; the count of one line below covers both calls.
        EXPECT_TRUE(source.GetDescription().IsEmpty());
        const std::vector<std::string> lines = Messages(log);
        ASSERT_EQ(lines.size(), 1u);
        // Only the start is compared, since the message goes on with a path that holds the process
        // id or with the reason.
        EXPECT_EQ(lines[0].rfind(c.logged, 0), 0u) << lines[0];
        // A file that appears later is not looked for again.
        folder.Write(c.source, R"j({"unit": {}})j");
        EXPECT_TRUE(source.GetDescription().IsEmpty());
    }
}

TEST(EventFiles, EntriesThatDoNotFitAreDropped)
{
    InstallFolder folder;
    folder.Write("mixed", R"j({
        "number":    3,
        "list":      ["a"],
        "fieldtext": {"fields": "file"},
        "fieldnum":  {"fields": ["file", 2]},
        "formatnum": {"format": 5},
        "kept":      {"fields": [], "format": "x", "more": true}
    })j");
    kyrtest::LogerrRecorder log;
    // The chained call loads the file while the recorder is alive, so that its complaints are
    // caught.
    const KyrVltKeyValueBlock& d = Controller().AddSource("mixed").GetDescription();
    // Of the six entries only "kept" survives: an empty "fields" array is accepted, and so is the
    // extra key "more". One bad entry does not cost the good ones.
    EXPECT_EQ(d.Size(), 1);
    EXPECT_TRUE(d.KeyExists(KyrVltKeyString("kept")));
    const std::vector<std::string> lines = Messages(log);
    ASSERT_EQ(lines.size(), 5u);
    const std::string tail[] = {
        "event=number, why=not an object }",
        "event=list, why=not an object }",
        "event=fieldtext, why=\"fields\" is not an array }",
        "event=fieldnum, why=\"fields\" holds a value that is not a text }",
        "event=formatnum, why=\"format\" is not a text }",
    };
    // The messages come in the order of the entries in the file, so the i-th line belongs to the
    // i-th bad entry. The path in the middle varies, which is why start and end are checked apart.
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(lines[i].rfind("W|VLT-EVENT|description entry ignored: { file=", 0), 0u) << lines[i];
        EXPECT_NE(lines[i].find(tail[i]), std::string::npos) << lines[i];
    }
}

// A source name is one file name: it never leads the search out of the
// folder of description files.
TEST(EventFiles, SourceNamesThatAreNotFileNames)
{
    InstallFolder folder;
    // With this file in place "../sources/inner" would lead to a readable description, so an empty
    // result means that the name was refused and not that nothing was found.
    folder.Write("inner", R"j({"unit": {}})j");
    for (const char* name : {"../sources/inner", "sub/inner", "..", ".", "a\\b", "c:d"}) {
        SCOPED_TRACE(name);
        kyrtest::LogerrRecorder log;
        EXPECT_TRUE(Controller().AddSource(name).GetDescription().IsEmpty());
        const std::vector<std::string> lines = Messages(log);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], std::string("W|VLT-EVENT|no description for a source whose name is not a file "
                                        "name: { source=\"") +
                                name + "\" }");
    }
}

TEST(EventFiles, NoInstallPath)
{
    unsetenv("KyrInstallPath");
    vlt_env_modify().sync();
    kyrtest::LogerrRecorder log;
    EXPECT_TRUE(Controller().AddSource("nopath").GetDescription().IsEmpty());
    EXPECT_EQ(Messages(log).size(), 1u);
}

// A listener of the log's event that asks for the description being loaded
// (the loading logs) gets it as it is so far instead of waiting for itself.
TEST(EventFiles, AskedAgainWhileLoading)
{
    InstallFolder folder;
    KyrVltEventSource& source = Controller().AddSource("asking");
    class Asker : public KyrVltEventListener
    {
    public:
        explicit Asker(KyrVltEventSource& source) : m_source(source) {}
        // Runs inside the outer GetDescription: the missing file is logged, the log raises the
        // event of the controller's own source, and this call asks the same source again. It
        // records size 0, and the single element expected below shows that it ran once.
        void OnEvent(KyrVltEventContext&) override { m_sizes.push_back(m_source.GetDescription().Size()); }
        KyrVltEventSource& m_source;
        std::vector<int> m_sizes;
    };
    // Made with new because the listener is given up through Release, after it has been removed
    // from the source.
    Asker* asker = new Asker(source);
    KyrVltEventSource& own = Controller().OwnSource();
    own.AddListener(*asker, KyrVltEventBit(3));
    EXPECT_TRUE(source.GetDescription().IsEmpty()); // missing: logged
    own.RemoveListener(*asker, KyrVltEventBit(3));
    EXPECT_EQ(asker->m_sizes, std::vector<int>{0});
    asker->Release();
}

TEST(EventTrace, TracesMatchingEvents)
{
    ExpectPattern("tr.*@dbg");
    InstallFolder folder;
    // "trfmt" mixes names and a position, "trfields" leaves the second name empty, "trmissing"
    // asks for a value that no hit gives, and "trbad" has blanks inside the braces, which is a
    // syntax error. "trnone" has no entry at all.
    folder.Write("dbg", R"j({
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
    // "tr1@dbgx" begins with a match of the pattern, so a search would take it and only a match of
    // the whole text leaves it out.
    near.AddEvent("tr1", 1);
    Controller().AddSource("xdbg").AddEvent("tr", 1);

    // The ids 1 to 6 set the bits 1 to 6: 2+4+8+16+32+64 = 126 = 0x7E. "other" with id 7 would add
    // 0x80.
    EXPECT_EQ(dbg.GetListenedMask(), 0x7Eu);
    EXPECT_EQ(dbg.GetEmitMask(), 0x7Eu);
    EXPECT_EQ(near.GetEmitMask(), 0u);
    EXPECT_FALSE(Controller().GetSource("xdbg")->IsEmitted(1));
    EXPECT_EQ(dbg.GetFlags() & KyrVltEventSource::kDescriptionLoaded, 0u); // not before the first hit

    dbg.Emit(1).add("a.osm").add(12).Commit();
    dbg.Emit(2).add("a.osm").add(12).add(2.5).Commit();
    dbg.Emit(3).add(7).Commit();
    // A hit without values still counts: it is the second of "trnone" and its message has no value
    // lines.
    dbg.Emit0(3);
    dbg.Emit(4).add("a.osm").Commit();
    dbg.Emit(5).add("a.osm").Commit();
    dbg.Emit(5).add("b.osm").Commit();
    dbg.Emit(6).add(1).Commit();

    // The count runs per event. For "trfields" the first value takes its name "file"; the second
    // has an empty name and the third has none, so they are shown by their positions 2 and 3.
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
    // The slash makes the dot literal. Were it a plain dot, "axb" would match too and the mask
    // would also hold bit 2.
    EXPECT_EQ(esc.GetEmitMask(), KyrVltEventBit(1));
    // Without a description file the values are numbered.
    unsetenv("KyrInstallPath");
    vlt_env_modify().sync();
    kyrtest::LogerrRecorder log;
    esc.Emit(1).add("v").Commit();
    const std::vector<std::string> lines = Messages(log, "VLT-EVENT");
    // The description is looked for at the first hit, before that hit is written, so the message
    // about the missing file comes first.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("I|VLT-EVENT|no description file: { source=esc,", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "I|VLT-EVENT|hit: { event=a.b@esc, count=1 }\n  1 : \"v\"");
}

TEST(EventTrace, BadPatternTracesNothing)
{
    ExpectPattern("(ab");
    std::string said;
    {
        // The capture must stand before the first Controller() call of the process, because making
        // the controller reads the pattern and writes the warning to stderr.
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
// The log takes a plain function, so the counts live in globals, atomic because several threads
// log at once. A hit counts only if its value line is whole: "a.osm(3)" for "trone" or "1 : 3" for
// "trtwo". Anything else, a cut message or a complaint about the file, goes to g_others.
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
    InstallFolder folder;
    folder.Write("dbg", R"j({"trone": {"fields": ["file", "line"], "format": "{{file}}({{line}})"}})j");
    KyrVltEventSource& dbg = Controller().AddSource("dbg");
    dbg.AddEvent("trone", 1).AddEvent("trtwo", 2);
    // Installed before the threads start, so messages from the first load are counted as well.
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
    // Two events for each of 4 threads and 200 rounds give 1600 messages; each event by itself
    // counts 800.
    EXPECT_EQ(g_hits.load(), 2 * kThreads * kRounds);
    EXPECT_EQ(g_others.load(), 0); // "trtwo" has no entry: no message about it
    EXPECT_EQ(dbg.LocateById(1)->GetCount(), static_cast<uint64_t>(kThreads * kRounds));
}
