// Named memory pools of the platform layer. A pool gives and takes back
// blocks of any size; blocks of up to 2048 bytes come from per-size free lists
// (cached per thread), larger ones from the heap. Pools live until the process
// ends. Every pool counts its live blocks, so that tests can check for leaks.
#pragma once

#include <cstddef>
#include <cstdint>

struct KyrSysPool;

// Creates a pool. chunkSize is the size of the chunks small blocks are cut
// from (0 picks a default); flags are reserved (0).
KyrSysPool* KyrSysCreatePool(size_t chunkSize, unsigned int flags, const char* name);

// A block of size bytes from the pool (16-byte aligned), or null. tag and line
// name the caller for diagnostics and may be null and 0; chunkSize is the
// value the pool was created with.
void* KyrSpecializedNew(size_t size, KyrSysPool* pool, const char* tag, int line, size_t chunkSize);
// Gives a block back to the pool it came from. A null block is ignored; a
// block of another pool is reported as a fatal error and kept.
void KyrSpecializedDelete(void* block, KyrSysPool* pool, size_t chunkSize);

// The first pool created with this name, or null.
KyrSysPool* KyrSysFindPool(const char* name);
const char* KyrSysPoolName(const KyrSysPool* pool);
// Blocks handed out and not yet given back, over all threads (0 for null).
// Exact while no other thread is taking or giving back blocks of the pool.
int64_t KyrSysPoolLiveBlocks(const KyrSysPool* pool);
