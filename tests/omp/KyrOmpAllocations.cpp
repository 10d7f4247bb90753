// Int, double and boolean instructions never allocate: a loop of them run
// for 1,000 and for 100,000 turns makes the same number of allocations (those
// of starting the run). Every malloc of the process is counted while a run is
// measured; the sanitizer builds own malloc themselves, so the test is skipped
// there.
#include "KyrOmpCompiler.h"
#include "KyrOmpModule.h"
#include "KyrOmpRTEContext.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KYR_COUNT_MALLOC 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KYR_COUNT_MALLOC 0
#endif
#endif
#ifndef KYR_COUNT_MALLOC
#define KYR_COUNT_MALLOC 1
#endif

namespace {
long long g_allocations = 0;
bool g_counting = false;
} // namespace

#if KYR_COUNT_MALLOC
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);

void* malloc(size_t size) noexcept
{
    if (g_counting) ++g_allocations;
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) noexcept
{
    if (g_counting) ++g_allocations;
    return __libc_calloc(count, size);
}

void* realloc(void* p, size_t size) noexcept
{
    if (g_counting) ++g_allocations;
    return __libc_realloc(p, size);
}
}
#endif

namespace {

// Locals and a module global of each plain kind, arithmetic, compares, a
// negation and a branch per turn.
std::string Program(int turns)
{
    return "\n"
           "def spin(n) {\n"
           "    var int i\n"
           "    var int c\n"
           "    var double d\n"
           "    var boolean b\n"
           "    i = 0\n"
           "    c = 0\n"
           "    d = 0.0\n"
           "    b = false\n"
           "    while (i < n) {\n"
           "        d = d * 0.5 + 1.0\n"
           "        b = !(d > 1.5)\n"
           "        if (b) {\n"
           "            c = c + i % 3\n"
           "        }\n"
           "        i = i + 1\n"
           "    }\n"
           "    return c + i\n"
           "}\n"
           "result = spin(" +
           std::to_string(turns) + ")\n";
}

struct Outcome
{
    long long allocations = -1;
    int result = -1;
};

Outcome Measure(int turns)
{
    Outcome run;
    KyrOmpCompiler compiler;
    KyrVltSR<KyrOmp_module> module = compiler.OpenSession("", KyrOmpFlags(0), "spin");
    if (!module || compiler.CompileMemorySource(Program(turns)) != 0) return run;
    {
        KyrOmpRTEContext context(module.Get(), nullptr, nullptr);
        KyrOmpAny out;
        const KyrOmpAny self = module->AsValue();
        g_allocations = 0;
        g_counting = true;
        const HRESULT hr = context.Evaluate(self, out);
        g_counting = false;
        if (hr != 0) return run;
        run.allocations = g_allocations;
    }
    if (const KyrOmpAny* result = module->GetGlobalSymbol(KyrVltKeyString("result")))
        run.result = result->GetInteger();
    module->set_enable_gc();
    module->GarbageCollect();
    return run;
}

TEST(OmpAllocations, PlainInstructionsDoNotAllocate)
{
    if (!KYR_COUNT_MALLOC) GTEST_SKIP() << "the sanitizer owns malloc";
    Measure(10); // the first run makes the process-wide tables
    const Outcome few = Measure(1000);
    const Outcome many = Measure(100000);
    // d runs 1.0, 1.5, 1.75, ...: b holds on the first two turns only, which
    // add 0 % 3 and 1 % 3 to c.
    EXPECT_EQ(few.result, 1001);
    EXPECT_EQ(many.result, 100001);
    ASSERT_GE(few.allocations, 0);
    EXPECT_EQ(many.allocations, few.allocations);
}

} // namespace
