// The commands of the osm tool: run, check, list, eval and the prompt.
#include "OsmCommands.h"

#include "OsmHost.h"
#include "OsmLineReader.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

namespace osm {
namespace {

namespace fs = std::filesystem;

bool Readable(const std::string& file)
{
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return false;
    std::ifstream in(file);
    return static_cast<bool>(in);
}

std::string Absolute(const fs::path& p)
{
    std::error_code ec;
    fs::path a = fs::absolute(p, ec);
    return ec ? p.string() : a.lexically_normal().string();
}

// The folders searched first: the given one, then the -I folders.
void UseSearchPath(const std::string& first, const Options& o)
{
    std::vector<std::string> dirs{Absolute(first)};
    for (const std::string& d : o.includes)
        dirs.push_back(Absolute(d));
    Host::SetSearchPath(dirs);
}

void PrintLine(const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (text.empty() || text.back() != '\n') std::fputc('\n', stdout);
    std::fflush(stdout);
}

bool CannotRead(const char* command, const std::string& file)
{
    if (Readable(file)) return false;
    std::fprintf(stderr, "osm %s: cannot read %s\n", command, file.c_str());
    return true;
}

// Entries of eval and of the prompt. An entry that is one value is compiled
// as a value program and its value printed; any other entry is compiled as
// statements (behind an empty statement, so that a first line such as
// "x = 1" is not read as a value). Each entry is a module of its own that
// inherits the globals and methods of the one before; all stay alive, since
// the methods and classes of an entry run its code.
class Entries
{
public:
    enum Outcome { kDone, kFailed, kIncomplete };

    Entries(Host& host, const Options& o, std::string label)
        : m_host(host), m_options(o), m_label(std::move(label))
    {
    }

    const Module* Last() const { return m_modules.empty() ? nullptr : m_modules.back().get(); }

    // mayWait: an entry whose first error is the end of the text is
    // incomplete rather than wrong (the prompt then reads more lines).
    Outcome Evaluate(const std::string& text, bool mayWait)
    {
        std::string body = text;
        while (!body.empty() && (body.back() == ';' || body.back() == ' ' || body.back() == '\t' ||
                                 body.back() == '\n' || body.back() == '\r'))
            body.pop_back();
        if (body.find_first_not_of(" \t\r\n;") == std::string::npos) return kDone;

        if (body.find('\n') == std::string::npos && body.find("//") == std::string::npos &&
            body.find("/*") == std::string::npos) {
            auto value = std::make_unique<Module>(m_label);
            m_host.Capture(true);
            const int errors = value->CompileText("(" + body + ")");
            m_host.Capture(false);
            m_host.Take();
            if (errors == 0) return RunEntry(std::move(value), true);
        }

        auto statements = std::make_unique<Module>(m_label);
        m_host.Capture(true);
        const int errors = statements->CompileText(";" + text + "\n");
        m_host.Capture(false);
        std::vector<Diagnostic> diagnostics = m_host.Take();
        if (errors != 0) {
            if (mayWait)
                for (const Diagnostic& d : diagnostics)
                    if (d.severity == 'E' || d.severity == 'F') {
                        if (d.message.find("unexpected $end") != std::string::npos) return kIncomplete;
                        break;
                    }
            FlushLibraryOutput();
            PrintDiagnostics(diagnostics, stderr);
            return kFailed;
        }
        PrintDiagnostics(diagnostics, stderr);
        return RunEntry(std::move(statements), false);
    }

private:
    Outcome RunEntry(std::unique_ptr<Module> m, bool printValue)
    {
        if (!m_modules.empty()) m->Inherit(*m_modules.back());
        const bool ok = m->Run(m_options.maxSteps);
        FlushLibraryOutput();
        std::string text;
        if (ok && printValue && m->ResultText(text)) PrintLine(text);
        // A failed run keeps what it did before the error, as a prompt should.
        m_modules.push_back(std::move(m));
        return ok ? kDone : kFailed;
    }

    Host& m_host;
    const Options& m_options;
    std::string m_label;
    std::vector<std::unique_ptr<Module>> m_modules;
};

} // namespace

int Run(const Options& o, const std::string& file, const std::vector<std::string>& args)
{
    if (CannotRead("run", file)) return kUsage;
    UseSearchPath(fs::path(Absolute(file)).parent_path().string(), o);
    Host host;
    Module m(file);
    if (m.CompileFile(file) != 0) return kScriptError;
    m.SetGlobalStrings("args", args);
    const bool ok = m.Run(o.maxSteps);
    FlushLibraryOutput();
    if (o.json) PrintLine(m.GlobalsJson());
    return ok ? kOk : kScriptError;
}

int Check(const std::vector<std::string>& files)
{
    int status = kOk;
    Host host;
    for (const std::string& file : files) {
        if (CannotRead("check", file)) {
            status = kUsage;
            continue;
        }
        Module m(file);
        if (m.CompileFile(file) != 0 && status == kOk) status = kScriptError;
    }
    return status;
}

int List(const std::string& file)
{
    if (CannotRead("list", file)) return kUsage;
    Host host;
    Module m(file);
    if (m.CompileFile(file) != 0) return kScriptError;
    const std::string listing = m.Listing();
    std::fwrite(listing.data(), 1, listing.size(), stdout);
    return kOk;
}

int Eval(const Options& o, const std::string& text)
{
    UseSearchPath(".", o);
    Host host;
    Entries entries(host, o, "<eval>");
    const Entries::Outcome r = entries.Evaluate(text, false);
    if (o.json && entries.Last() != nullptr) PrintLine(entries.Last()->GlobalsJson());
    return r == Entries::kDone ? kOk : kScriptError;
}

int Prompt(const Options& o)
{
    UseSearchPath(".", o);
    Host host;
    Entries entries(host, o, "<stdin>");
    LineReader reader(isatty(STDIN_FILENO) != 0);
    if (reader.Interactive())
        std::fprintf(stderr, "osm %s: an entry per line, blocks until their closing brace; Ctrl-D quits\n",
                     VersionText());
    std::string pending;
    std::string line;
    while (reader.Read(pending.empty() ? "osm> " : "...> ", line)) {
        pending += line;
        pending += '\n';
        if (entries.Evaluate(pending, true) != Entries::kIncomplete) pending.clear();
    }
    // The input ended inside a block: what was read is reported as it is.
    if (!pending.empty()) entries.Evaluate(pending, false);
    if (reader.Interactive()) std::fputc('\n', stderr);
    return kOk;
}

} // namespace osm
