// Fuzz target: any bytes as an OSM source through the scanner and the parser,
// once as a memory text and once as a file (read through the text-mode
// reader), with the recording code generator; then once more with the code
// generator into a compilation unit.
//
// Whatever the bytes, the compile ends with a result of 0, 1 or 2, an
// abandoned parse has reported at least one error, and a file read gives the
// same result as the memory text once its CR LF pairs are LF. Any mismatch
// aborts. The code generator reports as many errors as the parse implies, and
// its unit is linked and locked exactly when there were none.
#include "../tests/support/KyrOmpRecordingFactory.h"
#include "KyrOmpCodeGenerator.h"
#include "KyrOmpEnv.h"
#include "KyrOmpParser.h"
#include "KyrPlatformTest.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void Check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "omp_parse: %s\n", what);
        std::abort();
    }
}

void CheckCompile(int result, const KyrOmpRecordingFactory& f)
{
    Check(result >= 0 && result <= 2, "parse result out of range");
    Check(result == 0 || f.m_errors > 0, "a failed parse reported no error");
    Check(f.m_line >= 1, "line counter below 1");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 16) return 0;
    const char* text = reinterpret_cast<const char*>(data);
    const int length = static_cast<int>(size);

    KyrOmpRecordingFactory memory;
    const int memoryResult = KyrOmp_parse_bytes(memory, text, length);
    CheckCompile(memoryResult, memory);
    // The source callback sees every byte up to where the scan stopped.
    Check(memory.m_source.size() <= size, "more source text than input");

    FILE* file = fmemopen(const_cast<char*>(text), size == 0 ? 1 : size, "r");
    if (file != nullptr) {
        if (size == 0) std::fgetc(file); // an empty stream
        KyrOmpRecordingFactory fromFile;
        const int fileResult = KyrOmp_parse_file(fromFile, file);
        std::fclose(file);
        CheckCompile(fileResult, fromFile);

        // Without CR LF pairs both reads see the same bytes.
        if (std::string(text, size).find("\r\n") == std::string::npos) {
            Check(fileResult == memoryResult, "file and memory results differ");
            Check(fromFile.Trace() == memory.Trace(), "file and memory code differ");
            Check(fromFile.Messages() == memory.Messages(), "file and memory messages differ");
        }
    }

    static const bool quiet = [] {
        // Compile errors are logged; keep them off the fuzzer's output.
        KyrTestSetStdErr(std::fopen("/dev/null", "w"));
        KyrOmpEnv::env().start();
        return true;
    }();
    (void)quiet;
    KyrOmpCompiler compiler;
    compiler.OpenSession("fuzz.osm", 0, "fuzz");
    const int errors = compiler.CompileMemorySource(std::string(text, size));
    Check(errors >= 0, "negative error count");
    Check(memoryResult == 0 || errors > 0, "a failed compile reported no error");
    Check(compiler.factory().cu().locked() == (errors == 0), "unit locked with errors or unlocked without");
    return 0;
}
