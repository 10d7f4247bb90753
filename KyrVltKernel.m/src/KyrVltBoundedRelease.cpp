// The per-thread work list of nested releases.
#include "KyrVltBoundedRelease.h"

#include <cstdlib>

namespace {

// Deep enough that ordinary values never wait, shallow enough that the
// frames of one level (a map release takes several) fit any thread's stack.
constexpr int kMaxNestedReleases = 64;

struct Pending
{
    KyrVltReleaseStep step;
    uint64_t a;
    uint64_t b;
};

// Trivially destructible, so that releases during thread or process exit
// still find it; the storage is freed each time the list drains.
struct WorkList
{
    Pending* items;
    size_t size;
    size_t room;
    int depth;
};

constinit thread_local WorkList t_work __attribute__((tls_model("initial-exec"))) = {nullptr, 0, 0, 0};

bool Defer(WorkList& w, KyrVltReleaseStep step, uint64_t a, uint64_t b) noexcept
{
    if (w.size == w.room) {
        const size_t room = w.room != 0 ? w.room * 2 : 256;
        void* grown = std::realloc(w.items, room * sizeof(Pending));
        if (grown == nullptr) return false;
        w.items = static_cast<Pending*>(grown);
        w.room = room;
    }
    w.items[w.size++] = Pending{step, a, b};
    return true;
}

} // namespace

void KyrVltReleaseBounded(KyrVltReleaseStep step, uint64_t a, uint64_t b) noexcept
{
    WorkList& w = t_work;
    if (w.depth >= kMaxNestedReleases && Defer(w, step, a, b)) return;
    ++w.depth;
    step(a, b);
    if (w.depth == 1 && w.items != nullptr) {
        // Each waiting step runs from here, one level deep again.
        while (w.size > 0) {
            const Pending p = w.items[--w.size];
            p.step(p.a, p.b);
        }
        std::free(w.items);
        w.items = nullptr;
        w.room = 0;
    }
    --w.depth;
}
