// The kernel's own heap blocks and the test control of every allocation the
// kernel makes.
#pragma once

#include <cstddef>

// std::malloc, unless the test countdown below fails this allocation (then
// null, as a real shortage gives). For the kernel's blocks that do not come
// from the memory manager: string buffers, text stream chunks, set tables.
void* KyrVltMalloc(size_t size) noexcept;

// Test control: the countdown-th allocation from now on (1: the next one)
// fails as if memory were short, once; 0 disarms. Counted are the blocks of
// KyrVltMemoryManager (pools and heap, Reallocate included) and those of
// KyrVltMalloc. Returns what was left of the previous countdown: 0 when it
// fired (or was not armed), so a test can tell whether an operation needed
// that many allocations.
int KyrVltTestFailAllocation(int countdown) noexcept;
