// osm: runs, checks and lists OSM scripts, evaluates a text, and gives an
// interactive prompt. Exit status 0 on success, 1 on script errors, 2 on bad
// usage.
#include "OsmCommands.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr const char* kFooter = R"(Exit status: 0 on success, 1 on script errors (a compile error, an uncaught
throw or run-time error), 2 on bad usage (unknown option, missing file).
Errors print on standard error as "file:line: message".

Modules named by "import" are searched as NAME.osm in: the script's folder
(run) or the current folder (eval, the prompt), then each -I folder in order,
then the folders of KyrFeatureCatalogPath (";" between folders).

Without a command osm reads entries at a prompt; "osm COMMAND --help" describes
each command. See docs/osm-tool.md.)";

// An existing folder whose name can stand in the search path (";" would
// split it), with no validator text in the help.
CLI::Validator Folder()
{
    CLI::Validator v(
        [](std::string& dir) -> std::string {
            if (dir.find(';') != std::string::npos)
                return "a folder name with ';' cannot be searched: " + dir;
            // An empty string from a validator means the value is accepted; any other text is the
            // error shown.
            return CLI::ExistingDirectory(dir);
        },
        "");
    return v;
}

void AddSearchOption(CLI::App& app, osm::Options& o)
{
    // Each -I takes one folder. Without allow_extra_args(false) a vector option would go on taking
    // words, and "osm run -I lib a.osm" would lose a.osm to the folder list.
    app.add_option("-I,--include", o.includes,
                   "Search imported modules in DIR too (repeatable; searched in the order given, "
                   "after the script's own folder and before KyrFeatureCatalogPath)")
        ->type_name("DIR")
        ->allow_extra_args(false)
        ->check(Folder());
}

// The app, run and eval all bind to the same Options, so a budget given before the command reaches
// it too. The app itself gets no --json, as the prompt prints no globals.
void AddRunOptions(CLI::App& app, osm::Options& o, bool json)
{
    AddSearchOption(app, o);
    app.add_option("--max-steps", o.maxSteps,
                   "Stop a run with a run-time error after N instructions (0, the default: no limit)")
        ->type_name("N");
    if (json) app.add_flag("--json", o.json, "After the run, print the module's globals as one JSON object");
}

} // namespace

int main(int argc, char** argv)
{
    osm::Options options;
    CLI::App app{"osm: run, check and list OSM scripts, or evaluate them at a prompt", "osm"};
    app.footer(kFooter);
    app.set_version_flag("--version", osm::VersionText());
    // At most one command; with none, main falls through to the prompt.
    app.require_subcommand(0, 1);
    AddRunOptions(app, options, false);

    CLI::App* run = app.add_subcommand(
        "run", "Compile FILE.osm and run it; ARGS reach the script as the global list \"args\" of strings");
    AddRunOptions(*run, options, true);
    // Everything from FILE on belongs to the script, options included.
    run->prefix_command();
    run->footer("Arguments: FILE.osm [ARGS...]\n"
                "The script's own folder is searched first for its imports. Everything after FILE.osm,\n"
                "options included, is an argument of the script.");

    // The options keep references to these variables, so they must stay in scope until parse has
    // filled them.
    std::vector<std::string> checkFiles;
    CLI::App* check = app.add_subcommand("check", "Compile each FILE without running it");
    check->add_option("FILE", checkFiles, "The scripts to compile")->required()->check(CLI::ExistingFile);

    std::string listFile;
    CLI::App* list = app.add_subcommand("list", "Compile FILE and print the bytecode listing of its unit");
    list->add_option("FILE", listFile, "The script to list")->required()->check(CLI::ExistingFile);

    std::string evalText;
    CLI::App* eval = app.add_subcommand(
        "eval", "Compile TEXT and run it; a TEXT that is one value prints that value in its text form");
    AddRunOptions(*eval, options, true);
    eval->add_option("TEXT", evalText, "The source text")->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help and --version also arrive here as exceptions; app.exit prints their text and
        // returns 0. Every other parse error has its own code in CLI11, which is folded into
        // kUsage.
        return app.exit(e) == 0 ? 0 : osm::kUsage;
    }

    if (*run) {
        std::vector<std::string> rest = run->remaining();
        // Only the leading "--" is dropped: "--", "a.osm", "--" leaves a.osm as the file and the
        // second "--" as its argument.
        if (!rest.empty() && rest.front() == "--") rest.erase(rest.begin());
        if (rest.empty()) {
            std::fprintf(stderr, "osm run: FILE.osm is required\nRun with --help for more information.\n");
            return osm::kUsage;
        }
        // As a prefix command, run does not reject options it does not know but leaves them in the
        // remaining words, so a mistyped one before FILE has to be caught here. A lone "-" is let
        // through as a file name.
        if (rest.front().size() > 1 && rest.front()[0] == '-') {
            std::fprintf(stderr, "osm run: unknown option %s\nRun with --help for more information.\n",
                         rest.front().c_str());
            return osm::kUsage;
        }
        const std::string file = rest.front();
        // Takes the file off the front, so that "a.osm", "x" gives the script the single argument
        // "x".
        rest.erase(rest.begin());
        return osm::Run(options, file, rest);
    }
    if (*check) return osm::Check(checkFiles);
    if (*list) return osm::List(listFile);
    if (*eval) return osm::Eval(options, evalText);
    return osm::Prompt(options);
}
