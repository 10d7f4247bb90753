// Files and paths against the standard library on the same data: reading a
// 4 MB text file line by line (std::getline, fgets) and whole (ifstream into a
// string; ours also checks UTF-8 and NUL and drops CR), listing a folder of
// 2000 files (std::filesystem::directory_iterator; ours sorts too), and
// parsing a path into its parts (std::filesystem::path).
#include "KyrVltFS.h"
#include "KyrVltFilePath.h"
#include "KyrVltTextFileReader.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// A folder with a text file of about 4 MB and 2000 small files, made once.
struct Data
{
    std::string root, text, folder;
    Data()
    {
        // mkdtemp writes the chosen name over the X's in place, so the pattern must be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/kyrbenchXXXXXX";
        if (!mkdtemp(pattern)) std::abort();
        root = pattern;
        text = root + "/text.txt";
        folder = root + "/many";
        std::string body;
        // Stops at the first line that reaches 4,000,000 bytes, so the file may exceed the figure
        // given to SetBytesProcessed by less than one line. The lines end in CR LF, which gives
        // the readers a CR to deal with.
        for (int i = 0; body.size() < 4000000; ++i)
            body += "line " + std::to_string(i) + " of the text, with some words in it\r\n";
        // The temporary stream is closed at the end of the statement, so the text is on disk
        // before a benchmark opens it.
        std::ofstream(text, std::ios::binary) << body;
        std::filesystem::create_directory(folder);
        // 7919 shares no factor with 2000, so i * 7919 % 2000 takes each number from 0 to 1999
        // once, in scattered order: 0, 1919, 1838 and so on. Odd i gives .osm, so f1919.osm is the
        // second file made, and the folder holds 1000 files of each extension.
        for (int i = 0; i < 2000; ++i)
            std::ofstream(folder + "/f" + std::to_string(i * 7919 % 2000) + (i % 2 ? ".osm" : ".txt")) << "x";
    }
    ~Data()
    {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(root, ignored);
    }
};

Data& D()
{
    static Data data;
    return data;
}

void ReadLinesOurs(benchmark::State& state)
{
    // Calling D() here, ahead of the loop, makes the files outside the timed part if they do not
    // exist yet.
    const KyrUnicodeString path(D().text.c_str());
    for (auto _ : state) {
        // A new reader per pass starts again at the top of the file, so the cost of opening it is
        // part of the result.
        KyrVltTextFileReader reader(path);
        KyrVltUTF8String line;
        size_t n = 0;
        while (reader.ReadLine(line) == S_OK)
            n += static_cast<size_t>(line.length());
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(state.iterations() * 4000000);
}

void ReadLinesGetline(benchmark::State& state)
{
    for (auto _ : state) {
        std::ifstream in(D().text, std::ios::binary);
        std::string line;
        size_t n = 0;
        // getline takes off the LF but leaves the CR: the first line counts 42 bytes here and 43
        // with fgets, which keeps both.
        while (std::getline(in, line))
            n += line.size();
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(state.iterations() * 4000000);
}

void ReadLinesFgets(benchmark::State& state)
{
    for (auto _ : state) {
        FILE* f = std::fopen(D().text.c_str(), "rb");
        char buffer[4096];
        size_t n = 0;
        // The lines are far shorter than 4096 bytes, so one call yields one whole line. fgets does
        // not report a length, hence the strlen.
        while (std::fgets(buffer, sizeof buffer, f))
            n += std::strlen(buffer);
        std::fclose(f);
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(state.iterations() * 4000000);
}

void ReadAllOurs(benchmark::State& state)
{
    const KyrUnicodeString path(D().text.c_str());
    for (auto _ : state) {
        KyrVltTextFileReader reader(path);
        KyrVltUTF8String all;
        // Aborts on failure, so that a read cut short cannot pass for a fast one.
        if (reader.ReadAll(all) != S_OK) std::abort();
        benchmark::DoNotOptimize(all);
    }
    state.SetBytesProcessed(state.iterations() * 4000000);
}

void ReadAllIfstream(benchmark::State& state)
{
    for (auto _ : state) {
        std::ifstream in(D().text, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        // str() copies the text out of the stream buffer, so the bytes are copied a second time
        // after the read.
        std::string all = out.str();
        benchmark::DoNotOptimize(all);
    }
    state.SetBytesProcessed(state.iterations() * 4000000);
}

void ListOurs(benchmark::State& state)
{
    const KyrUnicodeString folder(D().folder.c_str());
    for (auto _ : state) {
        KyrVltFS::DirectoryReader reader(folder);
        reader.SelectExtension("osm", true);
        KyrUnicodeString name;
        int n = 0;
        while (reader.Next(name) == S_OK)
            ++n;
        benchmark::DoNotOptimize(n);
    }
}

void ListFilesystem(benchmark::State& state)
{
    for (auto _ : state) {
        int n = 0;
        // extension() includes the dot, unlike the "osm" given to SelectExtension. The comparison
        // adds 0 or 1, so n ends at 1000.
        for (const auto& entry : std::filesystem::directory_iterator(D().folder))
            n += entry.path().extension() == ".osm";
        benchmark::DoNotOptimize(n);
    }
}

const char kPath[] = "/work/projects/catalog/modules/model.rev.osm";

void ParsePathOurs(benchmark::State& state)
{
    const KyrVltUTF8String path(kPath);
    for (auto _ : state) {
        KyrVltFilePath p(path);
        benchmark::DoNotOptimize(p);
    }
}

void ParsePathFilesystem(benchmark::State& state)
{
    for (auto _ : state) {
        // The name has two dots, and the split is at the last one: stem "model.rev", extension
        // ".osm". The parts are taken as strings, so building those is timed too.
        std::filesystem::path p(kPath);
        std::string parts[4] = {p.parent_path().string(), p.filename().string(), p.stem().string(),
                                p.extension().string()};
        benchmark::DoNotOptimize(parts);
    }
}

BENCHMARK(ReadLinesOurs)->Name("ReadLines/ours");
BENCHMARK(ReadLinesGetline)->Name("ReadLines/getline");
BENCHMARK(ReadLinesFgets)->Name("ReadLines/fgets");
BENCHMARK(ReadAllOurs)->Name("ReadAll/ours");
BENCHMARK(ReadAllIfstream)->Name("ReadAll/ifstream");
BENCHMARK(ListOurs)->Name("ListFolder/ours");
BENCHMARK(ListFilesystem)->Name("ListFolder/std_filesystem");
BENCHMARK(ParsePathOurs)->Name("ParsePath/ours");
BENCHMARK(ParsePathFilesystem)->Name("ParsePath/std_filesystem");

} // namespace

BENCHMARK_MAIN();
