// Releases that release values again (a list of lists, a map holding maps,
// a sequence of sequences) nest once per level of the structure. Run through
// KyrVltReleaseBounded they nest only to a fixed depth: deeper steps wait in
// a per-thread work list that the outermost step drains, so a structure of
// any depth that could be built can also be released.
#pragma once

#include <cstdint>

typedef void (*KyrVltReleaseStep)(uint64_t a, uint64_t b) noexcept;

// Runs step(a, b) now, or, beyond the depth, before the outermost release of
// the thread returns. When the work list cannot grow the step runs at once.
void KyrVltReleaseBounded(KyrVltReleaseStep step, uint64_t a, uint64_t b) noexcept;
