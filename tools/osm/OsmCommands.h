// The commands of the osm tool; each returns the process's exit status.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace osm {

constexpr int kOk = 0;
constexpr int kScriptError = 1;
constexpr int kUsage = 2;

struct Options
{
    std::vector<std::string> includes; // -I folders, in order
    uint64_t maxSteps = 0;             // 0: no budget
    bool json = false;                 // print the globals after the run
};

const char* VersionText();

int Run(const Options& o, const std::string& file, const std::vector<std::string>& args);
int Check(const std::vector<std::string>& files);
int List(const std::string& file);
int Eval(const Options& o, const std::string& text);
int Prompt(const Options& o);

} // namespace osm
