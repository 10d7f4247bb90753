// Event description files and tracing by the VLT_EVENT_DBG pattern. Each
// test runs in a process of its own with the environment of the sidecar
// (the pattern is read once, when the controller is made); the description
// files live in a temporary install folder.
#include "KyrVltEvent.h"

#include "KyrTestSupport.h"
#include "KyrVltEnv.h"
#include "KyrVltTextStream.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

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
        m_root = fs::temp_directory_path() / ("kyrvlt-events-" + std::to_string(getpid()));
        fs::create_directories(m_root / "resources" / "sources");
        const std::string list = (m_root / "absent").string() + ":" + m_root.string();
        setenv("KyrInstallPath", list.c_str(), 1);
        vlt_env_modify().sync();
    }
    ~InstallFolder()
    {
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }
    void Write(const std::string& source, const std::string& text) const
    {
        std::ofstream(m_root / "resources" / "sources" / (source + ".event"), std::ios::binary) << text;
    }

private:
    fs::path m_root;
};

std::string Text(const KyrVltAny& v)
{
    KyrVltTextStream s;
    s << v;
    KyrVltUTF8String out;
    s.GetOutputUTF8(out);
    return out.rawMeat() ? out.rawMeat() : "";
}

// The recorded messages with the identifier VLT-EVENT (or another).
std::vector<std::string> Messages(const kyrtest::LogerrRecorder& log, const std::string& id = "VLT-EVENT")
{
    std::vector<std::string> out;
    for (const std::string& line : log.lines())
        if (line.compare(2, id.size() + 1, id + "|") == 0) out.push_back(line);
    return out;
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
    EXPECT_EQ(source.GetFlags() & KyrVltEventSource::kDescriptionLoaded, 0u);
    kyrtest::LogerrRecorder log;
    const KyrVltKeyValueBlock& d = source.GetDescription();
    EXPECT_NE(source.GetFlags() & KyrVltEventSource::kDescriptionLoaded, 0u);
    EXPECT_TRUE(Messages(log).empty());
    ASSERT_EQ(d.Size(), 2);
    const KyrVltAny unit = d[KyrVltKeyString("unit")];
    const KyrVltAny fields = unit.MapGetValue(KyrVltKeyString("fields"));
    ASSERT_EQ(fields.Size(), 2);
    EXPECT_EQ(Text(fields.Get(1)) + Text(fields.Get(2)), "\"file\"\"line\"");
    EXPECT_EQ(Text(unit.MapGetValue(KyrVltKeyString("format"))), "\"{{file}}({{line}})\"");
    EXPECT_EQ(d[KyrVltKeyString("empty")].MapSize(), 0);

    // Read once: a later change of the file is not seen.
    folder.Write("good", R"j({"other": {}})j");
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
        EXPECT_TRUE(source.GetDescription().IsEmpty());
        const std::vector<std::string> lines = Messages(log);
        ASSERT_EQ(lines.size(), 1u);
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
    const KyrVltKeyValueBlock& d = Controller().AddSource("mixed").GetDescription();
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
        void OnEvent(KyrVltEventContext&) override { m_sizes.push_back(m_source.GetDescription().Size()); }
        KyrVltEventSource& m_source;
        std::vector<int> m_sizes;
    };
    Asker* asker = new Asker(source);
    KyrVltEventSource& own = Controller().OwnSource();
    own.AddListener(*asker, KyrVltEventBit(3));
    EXPECT_TRUE(source.GetDescription().IsEmpty()); // missing: logged
    own.RemoveListener(*asker, KyrVltEventBit(3));
    EXPECT_EQ(asker->m_sizes, std::vector<int>{0});
}
