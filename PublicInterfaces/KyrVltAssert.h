// Checks of the library: assertions for broken invariants, recoverable
// expression checks, formatted assertions, checked narrowing and allocation.
//
// Every source that uses the check macros defines its own name once:
//     static const char VLT_SOURCE_NAME[] = "KyrVltKernel.m/src/KyrVltBaseTuple";
// The macros report that name and the line of the check; the _L forms take the
// line explicitly, and the _T forms the exact expression text to report.
#pragma once

#include "KyrDiagnostics.h"
#include "KyrPlatformTypes.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

// The replaceable fatal-error hook: (message, null, null, null, file, line).
// Set to KyrFatalError when the library is loaded; read at every use.
typedef void (*KyrVltFatalErrorFunction)(const char*, const char*, const char*, const char*, const char*,
                                         int);
extern KyrVltFatalErrorFunction _KyrVltFatalError;

// Formatted assertion: logs "AssertionFailed: <expansion>" (cut to 254
// characters) and hands it to _KyrVltFatalError; returns if the hook does.
__attribute__((cold, format(printf, 3, 4))) void _KyrVltAssertionFailed(const char* file, int line,
                                                                        const char* format, ...);

// Reports a failed assertion straight to KyrFatalError. Returns ok, so that a
// caller can take a neutral path when a test handler returns.
inline bool _KyrVltAssert(bool ok, const char* message, const char* file, int line)
{
    if (__builtin_expect(!ok, 0)) KyrFatalError(message, nullptr, nullptr, nullptr, file, line);
    return ok;
}
// Reports a failed recoverable check; true means "go on as if it held".
inline bool _KyrVltCheck(bool ok, const char* message, const char* file, int line)
{
    if (__builtin_expect(ok, 1)) return true;
    return KyrSysCheckFailure(message, nullptr, nullptr, nullptr, file, line) != 0;
}

#define VLTASSERT_TL(expr, text, line)                                                                       \
    _KyrVltAssert(static_cast<bool>(expr), "AssertionFailed:" text, VLT_SOURCE_NAME, (line))
#define VLTASSERT_L(expr, line) VLTASSERT_TL(expr, #expr, line)
#define VLTASSERT_T(expr, text) VLTASSERT_TL(expr, text, __LINE__)
#define VLTASSERT(expr) VLTASSERT_TL(expr, #expr, __LINE__)

#define VLTCHECK_TL(expr, text, line)                                                                        \
    _KyrVltCheck(static_cast<bool>(expr), "ExpressionCheck:" text, VLT_SOURCE_NAME, (line))
#define VLTCHECK_L(expr, line) VLTCHECK_TL(expr, #expr, line)
#define VLTCHECK_T(expr, text) VLTCHECK_TL(expr, text, __LINE__)
#define VLTCHECK(expr) VLTCHECK_TL(expr, #expr, __LINE__)

// Integer overflow report: value is the address of the source value, typeCode
// twice its byte width plus 1 when signed. Reports "Cannot cast integer '%s'".
__attribute__((cold)) void KyrVltOnIntegerOverflow(const void* value, uint64_t typeCode);
__attribute__((cold)) void KyrVltOnIntegerOverflow();

// True when v is representable in To (any integer types but bool, char too).
template <class To, class From> constexpr bool KyrVltFitsIn(From v) noexcept
{
    static_assert(std::is_integral_v<To> && std::is_integral_v<From>);
    static_assert(!std::is_same_v<To, bool> && !std::is_same_v<From, bool>);
    if constexpr (std::is_signed_v<From> == std::is_signed_v<To>)
        return v >= std::numeric_limits<To>::min() && v <= std::numeric_limits<To>::max();
    else if constexpr (std::is_signed_v<From>)
        return v >= 0 && static_cast<std::make_unsigned_t<From>>(v) <= std::numeric_limits<To>::max();
    else
        return v <= static_cast<std::make_unsigned_t<To>>(std::numeric_limits<To>::max());
}

// Narrows v to To; a value that does not fit is reported and truncated to the
// low bits of To.
template <class To, class From> inline To KyrVltCheckedCast(From v)
{
    if (__builtin_expect(!KyrVltFitsIn<To>(v), 0))
        KyrVltOnIntegerOverflow(&v, 2u * sizeof(From) + (std::is_signed_v<From> ? 1u : 0u));
    return static_cast<To>(v);
}

// Checked allocation: a null pointer is reported ("allocation of %llu bytes
// failed", "allocation failed"), then returned.
void* KyrVltCheckMalloc(void* pointer, size_t byteCount);
__attribute__((cold)) void _KyrVltCheckNewFailed();
template <class T> inline T* KyrVltCheckNew(T* pointer)
{
    if (__builtin_expect(pointer == nullptr, 0)) _KyrVltCheckNewFailed();
    return pointer;
}

// Exchanges two blocks of size bytes (8-byte words when size and both
// addresses allow). The blocks must not overlap.
void KyrVltMemSwap(void* a, void* b, unsigned int size);

typedef void (*KyrVltSwapFunction)(void* context, void* a, void* b);
typedef int (*KyrVltCompareFunction)(void* context, const void* a, const void* b);

// In-place, unstable sort of count elements of size bytes; every move is a
// call of swap.
void KyrVltQuickSort(void* base, int count, int size, void* swapContext, KyrVltSwapFunction swap,
                     void* compareContext, KyrVltCompareFunction compare);

// With "ReplayPurify" set, the signed byte sum of the buffer; otherwise 0.
int KyrVltForceUMRDetection(const void* buffer, int64_t byteCount);
