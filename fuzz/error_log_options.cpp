// Fuzz target: the error log's options from the environment. The input up to
// its first line feed is "VLT_LOG_ERROR_OPTIONS"; the rest is the body of the
// records logged under a few identifiers. The options must parse without
// harm and the bodies stay within their bound.
#include "KyrPlatformTest.h"
#include "KyrVltErrorLogShared.h"
#include "KyrVltKeyString.h"
#include "KyrVltLogError.h"
#include "KyrVltTextStream.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char kSource[] = "KyrVltKernel.m/src/KyrVltFuzz";

void Check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "error_log_options: %s\n", what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static FILE* s_null = [] {
        FILE* null = std::fopen("/dev/null", "w");
        KyrTestSetStdErr(null);
        // Dumps that an option asks for cannot be written: no files pile up.
        setenv("KyrTemp", "/dev/null/dumps", 1);
        return null;
    }();
    (void)s_null;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t cut = input.find('\n');
    std::string options = input.substr(0, cut);
    options.resize(std::strlen(options.c_str())); // an environment value ends at a NUL
    const std::string body = cut == std::string::npos ? std::string() : input.substr(cut + 1);

    setenv("VLT_LOG_ERROR_OPTIONS", options.c_str(), 1);
    _KyrVltLogErrorReset();
    int line = 1;
    for (const char* id : {"A", "", "*", "VLT-X", "a"}) {
        int calls = 0;
        KyrVlt::LogError(KyrVlt::SevError, kSource, line++, id, [&](KyrVltTextStream& s) {
            ++calls;
            s.write(body.data(), static_cast<int>(body.size()));
            Check(s.Size() <= 4095, "body over its bound");
        });
        Check(calls <= 1, "writer called twice");
        const uint32_t bits = KyrVltGetErrorLogOptions(KyrVltKeyString(id));
        Check((bits & ~uint32_t(63)) == 0, "unknown option bit");
        if (bits & kVltLogOptionHide) Check(calls == 0, "hidden record written");
    }
    unsetenv("VLT_LOG_ERROR_OPTIONS");
    return 0;
}
