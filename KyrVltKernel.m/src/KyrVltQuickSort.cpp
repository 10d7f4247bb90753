// The in-place sort of arrays and vectors, and its block swap.
#include "KyrVltAssert.h"

#include <cstdlib>
#include <cstring>

namespace {

// A pending range: its first and its last item.
struct Range
{
    char* lo;
    char* hi;
};
static_assert(sizeof(Range) == 16);

constexpr int64_t kFrameRanges = 16;
// Ranges of up to this many elements are finished by the two-way bubble pass.
constexpr int64_t kSmallRange = 8;

} // namespace

void KyrVltMemSwap(void* a, void* b, unsigned int size)
{
    if (size == 0) return;
    unsigned char* x = static_cast<unsigned char*>(a);
    unsigned char* y = static_cast<unsigned char*>(b);
    const uintptr_t addresses = reinterpret_cast<uintptr_t>(a) | reinterpret_cast<uintptr_t>(b);
    if ((size & 7u) == 0 && (addresses & 7u) == 0) {
        for (unsigned int n = size / 8; n; --n, x += 8, y += 8) {
            // By copy, so that the words may alias items of any type.
            uint64_t u, v;
            std::memcpy(&u, x, 8);
            std::memcpy(&v, y, 8);
            std::memcpy(x, &v, 8);
            std::memcpy(y, &u, 8);
        }
        return;
    }
    for (unsigned int n = size; n; --n, ++x, ++y) {
        const unsigned char t = *x;
        *x = *y;
        *y = t;
    }
}

void KyrVltQuickSort(void* base, int count, int size, void* swapContext, KyrVltSwapFunction swap,
                     void* compareContext, KyrVltCompareFunction compare)
{
    if (count < 2 || size <= 0 || !base) return;

    char* const first = static_cast<char*>(base);
    const int64_t s = size;
    const int64_t smallBytes = kSmallRange * s;
    // Element counts without a division when the size is a power of two.
    const int shift = (s & (s - 1)) == 0 ? __builtin_ctzll(static_cast<uint64_t>(s)) : -1;

    Range frame[kFrameRanges];
    Range* stack = frame;
    int64_t capacity = kFrameRanges;
    int64_t depth = 0;
    stack[depth++] = {first, first + static_cast<int64_t>(count - 1) * s};

    while (depth > 0) {
        const Range range = stack[--depth];
        char* lo = range.lo;
        char* hi = range.hi;
        const int64_t bytes = hi - lo;

        if (bytes < smallBytes) {
            // At most 8 items: two-way bubble pass, each pass bounded by the
            // last exchange.
            for (;;) {
                char* last = nullptr;
                for (char* k = lo; k < hi; k += s) {
                    if (compare(compareContext, k, k + s) > 0) {
                        swap(swapContext, k, k + s);
                        last = k;
                    }
                }
                if (!last || last == lo) break;
                hi = last;
                last = nullptr;
                for (char* k = hi; k > lo; k -= s) {
                    if (compare(compareContext, k, k - s) < 0) {
                        swap(swapContext, k - s, k);
                        last = k;
                    }
                }
                if (!last) break;
                lo = last;
                if (lo >= hi) break;
            }
            continue;
        }

        // Median of three.
        const int64_t m = (shift >= 0 ? bytes >> shift : bytes / s) + 1;
        char* p = lo + (m / 2) * s;
        if (compare(compareContext, lo, p) > 0) swap(swapContext, lo, p);
        if (compare(compareContext, lo, hi) > 0) swap(swapContext, lo, hi);
        if (compare(compareContext, p, hi) > 0) swap(swapContext, p, hi);

        // Partition around the item at p, which moves with p. The left scan
        // keeps the next item it examines (it always steps at least once), so
        // no position before the range is formed; the right scan starts one
        // past the range, at most one past the end of the array.
        char* i = lo;
        char* j = hi + s;
        for (;;) {
            while (i != p && compare(compareContext, i, p) < 0)
                i += s;
            while (j > p) {
                j -= s;
                if (j == p || compare(compareContext, j, p) < 0) break;
            }
            if (i == j) break;
            if (i < p && j > p) {
                swap(swapContext, i, j);
                i += s;
                continue;
            }
            if (i < p) {
                // The right side is exhausted: move the pivot down past i.
                char* q = p - s;
                if (i == q) {
                    swap(swapContext, p, i);
                    p = q;
                    break;
                }
                swap(swapContext, q, i);
                swap(swapContext, q, p);
                p = q;
                // The item brought to i is examined next.
                continue;
            }
            // The left side is exhausted: move the pivot up past j.
            char* q = p + s;
            if (j == q) {
                swap(swapContext, p, j);
                p = q;
                break;
            }
            swap(swapContext, q, j);
            swap(swapContext, q, p);
            p = q;
            // The item brought to j is examined next; the left scan has
            // nothing left before the pivot.
            j += s;
            i = p;
        }

        if (depth >= capacity - 1) {
            const int64_t grownCapacity = capacity * 2;
            const size_t blockBytes = static_cast<size_t>(grownCapacity) * sizeof(Range);
            Range* grown = static_cast<Range*>(KyrVltCheckMalloc(std::malloc(blockBytes), blockBytes));
            // When the report returns, stop: only swaps were made, so the
            // items are still all there, merely not fully sorted.
            if (!grown) break;
            std::memcpy(grown, stack, static_cast<size_t>(depth) * sizeof(Range));
            if (stack != frame) std::free(stack);
            stack = grown;
            capacity = grownCapacity;
        }

        if (p - lo > s) stack[depth++] = {lo, p - s};
        // The run of items equal to the pivot after it is already in place.
        char* k = p + s;
        while (k < hi && compare(compareContext, k, p) == 0)
            k += s;
        if (k < hi) stack[depth++] = {k, hi};
    }

    if (stack != frame) std::free(stack);
}
