// Fuzz target: any bytes as a script module, the way a host loads one:
// compiled as a memory text, then, when it compiled, run once with a step
// budget on a context with no driver and no tag broker. Imports search a
// catalog folder that does not exist, so no file is ever loaded; what
// scripts print and the reports of their errors are dropped.
//
// Whatever the bytes, the compile returns an error count, a run ends (the
// budget stops loops without end), and nothing reaches a broken-invariant
// check or a sanitizer report. Seeds: the script tests and the examples.
#include "KyrOmpAny.h"
#include "KyrOmpCompiler.h"
#include "KyrOmpEnv.h"
#include "KyrOmpModule.h"
#include "KyrOmpOperators.h"
#include "KyrOmpRTEContext.h"
#include "KyrVltEnv.h"
#include "KyrVltSR.h"
#include "KyrVltTextStream.h"
#include "KyrVltUTF8String.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Enough for a few thousand loop turns: long enough to reach the deep paths
// of the machine, short enough to keep each input fast.
constexpr uint64_t kStepBudget = 20000;
// A text that doubles each turn outgrows any memory well within the budget:
// the host's text limit bounds it, as a host running untrusted scripts would.
constexpr size_t kTextLimit = size_t{1} << 20;

void Drop(const KyrOmpDiagnostic&, void*) {}

void Setup()
{
    setenv("KyrFeatureCatalogPath", "/nonexistent/omp-module-fuzz", 1);
    KyrOmpSetDiagnosticHandler(&Drop, nullptr);
    KyrOmp::SetTextLimit(kTextLimit);
    KyrVltEnv::serr().Open(KyrVltUTF8String("/dev/null"), 0);
    KyrOmpEnv::env().start();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = (Setup(), true);
    (void)ready;
    if (size > 1 << 16) return 0;

    KyrOmpCompiler compiler;
    KyrVltSR<KyrOmp_module> module = compiler.OpenSession("fuzz.osm", KyrOmpFlags(0), "fuzz");
    if (!module) return 0;
    const int errors = compiler.CompileMemorySource(std::string(reinterpret_cast<const char*>(data), size));
    if (errors < 0) {
        std::fprintf(stderr, "omp_module: negative error count %d\n", errors);
        std::abort();
    }
    if (errors != 0) return 0;
    KyrOmpRTEContext context(module.Get(), nullptr, nullptr);
    context.SetStepBudget(kStepBudget);
    KyrOmpAny out;
    context.Evaluate(module->AsValue(), out);
    // Classes and methods point back at their module: collect it now so the
    // cycle goes with the input.
    module->set_enable_gc();
    module->GarbageCollect();
    return 0;
}
