// Checks of raw allocations: a null result is reported, then handed back.
#include "KyrVltAssert.h"

static const char VLT_SOURCE_NAME[] = "KyrVltKernel.m/src/KyrVltSafeAlloc";

namespace {
constexpr int kMallocLine = 21;
constexpr int kNewLine = 14;
} // namespace

void* KyrVltCheckMalloc(void* pointer, size_t byteCount)
{
    if (__builtin_expect(pointer == nullptr, 0))
        _KyrVltAssertionFailed(VLT_SOURCE_NAME, kMallocLine, "allocation of %llu bytes failed",
                               static_cast<unsigned long long>(byteCount));
    return pointer;
}

void _KyrVltCheckNewFailed()
{
    _KyrVltAssertionFailed(VLT_SOURCE_NAME, kNewLine, "allocation failed");
}
