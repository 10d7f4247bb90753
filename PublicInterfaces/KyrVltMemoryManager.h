// The library's memory manager: small cells and shared objects come from named
// pools, large blocks from the heap.
#pragma once

#include "KyrPlatformTypes.h"

#include <cstddef>

class KyrVltMemoryManager
{
public:
    enum Strategy { Document = 0, Modification = 1, Transitory = 2, Heap = 3 };

    // A block of size bytes, or null after a report. Pool strategies serve
    // blocks of at most 2048 bytes.
    static void* Alloc(Strategy strategy, size_t size);
    static void Free(Strategy strategy, void* block);
    // Resizes a heap block, keeping its contents, so that a growing container
    // need not copy itself; null (without a report) when it cannot, the block
    // then being unchanged. Pool blocks are never resized.
    static void* Reallocate(Strategy strategy, void* block, size_t size);
    // Reports "Cannot allocate memory" and returns E_OUTOFMEMORY.
    static HRESULT OutOfMemory();
};
