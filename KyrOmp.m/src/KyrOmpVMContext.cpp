// The machine state: value stack, saved frames and the state dumps.
#include "KyrOmpClass.h"
#include "KyrOmpRTEContext.h"
#include "KyrOmpScriptMethodEntry.h"
#include "KyrVltAssert.h"
#include "KyrVltEnv.h"
#include "KyrVltTextStream.h"

#include <cstdlib>
#include <cstring>
#include <new>

// Keeps the running state of the script machine in the object itself and saves copies of it in
// m_frames. cspush stores such a copy, the pop methods take it off and restore self, and unwind
// puts back the other registers and the stack height. Values live in m_stack, where each slot up
// to m_capacity holds a constructed object, even above sp. The dump methods print the saved frames
// and then the live state.
static const char VLT_SOURCE_NAME[] = "KyrOmp.m/src/KyrOmpVMContext";

// Reset must come first: it destroys the values and leaves blank ones, so the two blocks can then
// be freed as plain memory.
KyrOmpVMContext::~KyrOmpVMContext()
{
    Reset();
    ReleaseRetired();
    std::free(static_cast<void*>(m_stack));
    std::free(static_cast<void*>(m_frames));
}

// Walks the full capacity, not just up to sp, because popping only lowers sp and leaves old values
// in their slots. Blank objects are built again since later pushes assign to slots and need a live
// object there.
void KyrOmpVMContext::Reset() noexcept
{
    for (uint32_t i = 0; i < m_capacity; ++i)
        m_stack[i].~KyrOmpAny();
    for (uint32_t i = 0; i < m_frameCapacity; ++i)
        m_frames[i].~KyrOmpCallExceptionContext();
    for (uint32_t i = 0; i < m_capacity; ++i)
        new (&m_stack[i]) KyrOmpAny();
    for (uint32_t i = 0; i < m_frameCapacity; ++i)
        new (&m_frames[i]) KyrOmpCallExceptionContext();
    sp = 0;
    m_frameCount = 0;
    try_frame = 0;
    self = KyrOmpAny();
}

// Zero selects the default. A lower stack limit does not shrink the present block; it only stops
// further growth in reserve.
void KyrOmpVMContext::SetLimits(uint32_t maxFrames, uint32_t maxStack) noexcept
{
    m_maxFrames = maxFrames != 0 ? maxFrames : kDefaultMaxFrames;
    m_maxStack = maxStack != 0 ? maxStack : kDefaultMaxStack;
}

void KyrOmpVMContext::ReleaseRetired() noexcept
{
    while (m_retired != nullptr) {
        Retired* next = m_retired->next;
        // The values were moved bytewise into the new block: nothing to destroy.
        std::free(static_cast<void*>(m_retired->block));
        std::free(m_retired);
        m_retired = next;
    }
}

// Callers pass a literal, so the condition is false and the assertion fails. m_void is blanked
// each time so that nothing written through an earlier reference shows up again.
KyrOmpAny& KyrOmpVMContext::Broken(const char* what) noexcept
{
    Crash(KyrVltEnv::serr());
    VLTASSERT_T(what == nullptr, "0");
    m_void = KyrOmpAny();
    return m_void;
}

bool KyrOmpVMContext::reserve(uint32_t n) noexcept
{
    if (sp + n <= m_capacity) return true;
    if (sp + n > m_maxStack || sp + n < sp) return false;
    // Geometric growth in steps of 32: deep recursion stays linear.
    uint32_t capacity = m_capacity + m_capacity / 2 + kGrowth;
    // With a step of 32 the capacity runs 0, 32, 64, 128, 224.
    capacity -= capacity % kGrowth;
    // A large request overrides the growth: for sp + n = 100 at capacity 32, 64 is too small and
    // 128 is taken.
    if (capacity < sp + n) capacity = (sp + n + kGrowth - 1) / kGrowth * kGrowth;
    // Still fits the request, as sp + n was checked against m_maxStack above.
    if (capacity > m_maxStack) capacity = m_maxStack;
    auto* grown = static_cast<KyrOmpAny*>(std::malloc(sizeof(KyrOmpAny) * capacity));
    if (grown == nullptr) return false;
    // Values are two words that own their content: moving the bytes moves them.
    if (m_capacity > 0)
        std::memcpy(static_cast<void*>(grown), static_cast<void*>(m_stack), sizeof(KyrOmpAny) * m_capacity);
    for (uint32_t i = m_capacity; i < capacity; ++i)
        new (&grown[i]) KyrOmpAny();
    // The old block stays readable until the run ends: a native holds its
    // arguments by pointer into it while it pushes or runs nested code.
    if (m_stack != nullptr) {
        Retired* retired = static_cast<Retired*>(std::malloc(sizeof(Retired)));
        if (retired == nullptr) {
            // Only the raw block is freed. Its copied values still belong to m_stack, which stays
            // in use unchanged.
            std::free(static_cast<void*>(grown));
            return false;
        }
        retired->block = m_stack;
        retired->next = m_retired;
        m_retired = retired;
    }
    m_stack = grown;
    m_capacity = capacity;
    return true;
}

HRESULT KyrOmpVMContext::PushSlow(const KyrOmpAny& value) noexcept
{
    const KyrOmpAny copy(value); // value may lie in a slot that moves
    if (!reserve(1)) return VLT_E_OUT_OF_BOUND;
    m_stack[sp++] = copy;
    return 0;
}

// Saves the live state as a frame and returns it, or null at the frame limit or without memory.
// The pointer holds only until the next cspush, which may move the frames. With moveSelf the value
// goes into the frame without a copy, so the caller must set a new self.
KyrOmpCallExceptionContext* KyrOmpVMContext::cspush(bool moveSelf) noexcept
{
    if (m_frameCount >= m_maxFrames) return nullptr;
    if (m_frameCount == m_frameCapacity) {
        const uint32_t capacity = m_frameCapacity + m_frameCapacity / 2 + kGrowth;
        auto* grown = static_cast<KyrOmpCallExceptionContext*>(
            std::malloc(sizeof(KyrOmpCallExceptionContext) * capacity));
        if (grown == nullptr) return nullptr;
        if (m_frameCapacity > 0)
            std::memcpy(static_cast<void*>(grown), static_cast<void*>(m_frames),
                        sizeof(KyrOmpCallExceptionContext) * m_frameCapacity);
        for (uint32_t i = m_frameCapacity; i < capacity; ++i)
            new (&grown[i]) KyrOmpCallExceptionContext();
        std::free(static_cast<void*>(m_frames));
        m_frames = grown;
        m_frameCapacity = capacity;
    }
    KyrOmpCallExceptionContext& saved = m_frames[m_frameCount++];
    if (moveSelf) {
        KyrOmpAny own(std::move(self));
        saved = static_cast<const KyrOmpCallExceptionContext&>(*this);
        saved.self = std::move(own);
    } else {
        saved = static_cast<const KyrOmpCallExceptionContext&>(*this);
    }
    // unwind later restores call_pc from here, even when do_try has redirected the frame's pc.
    saved.call_pc = pc;
    saved.flags = 0;
    return &saved;
}

KyrOmpCallExceptionContext* KyrOmpVMContext::push_frame(const KyrOmpAny& value) noexcept
{
    const KyrOmpAny copy(value);
    // Room is secured before the frame is saved, so a full stack leaves no frame behind. The frame
    // records sp before the push, so unwinding to it also drops the value.
    if (!reserve(1)) return nullptr;
    KyrOmpCallExceptionContext* saved = cspush();
    if (saved == nullptr) return nullptr;
    saved->set_kind(kScope);
    self = copy;
    push(copy);
    return saved;
}

KyrOmpCallExceptionContext KyrOmpVMContext::pop_frame() noexcept
{
    if (m_frameCount == 0) {
        Broken("pop_frame");
        return KyrOmpCallExceptionContext();
    }
    KyrOmpCallExceptionContext frame = std::move(m_frames[--m_frameCount]);
    m_frames[m_frameCount].self = KyrOmpAny();
    self = frame.self;
    return frame;
}

// Like pop_frame, but self is moved out, so the returned frame no longer carries it.
KyrOmpCallExceptionContext KyrOmpVMContext::pop_frame_moving() noexcept
{
    if (m_frameCount == 0) {
        Broken("pop_frame");
        return KyrOmpCallExceptionContext();
    }
    KyrOmpCallExceptionContext frame = std::move(m_frames[--m_frameCount]);
    self = std::move(frame.self);
    return frame;
}

// Leaves self alone, since the pop methods restore it. The value is copied first because it may
// lie in a slot about to be dropped. With sp 9 and frame.sp 5, the result lands in slot 5 and sp
// becomes 6; kDiscard leaves sp at 5.
void KyrOmpVMContext::unwind(const KyrOmpCallExceptionContext& frame, const KyrOmpAny& value) noexcept
{
    const KyrOmpAny copy(value);
    pc = frame.pc;
    call_pc = frame.call_pc;
    unit = frame.unit;
    module = frame.module;
    entry = frame.entry;
    local = frame.local;
    local_size = frame.local_size;
    try_frame = frame.try_frame;
    unwind(frame.sp);
    if ((frame.flags & kDiscard) == 0) push(copy);
}

void KyrOmpVMContext::unwind(uint32_t newSp) noexcept
{
    if (newSp > sp || newSp > m_capacity) {
        Broken("unwind");
        return;
    }
    sp = newSp;
}

HRESULT KyrOmpVMContext::do_try(int offset) noexcept
{
    KyrOmpCallExceptionContext* saved = cspush();
    if (saved == nullptr) return VLT_E_OUT_OF_BOUND;
    saved->set_kind(kTry);
    // A negative offset works through unsigned wraparound: pc 100 and offset -4 give 96.
    saved->pc = pc + static_cast<uint32_t>(offset);
    // Set after cspush, so the saved frame keeps the index of the enclosing try.
    try_frame = m_frameCount - 1;
    return 0;
}

// Releases each dropped self but restores no registers.
void KyrOmpVMContext::drop_frames(uint32_t count) noexcept
{
    while (m_frameCount > count)
        m_frames[--m_frameCount].self = KyrOmpAny();
}

// --- dumps ---------------------------------------------------------------------

namespace {

void TypeAndText(KyrVltTextStream& stream, const KyrOmpAny& value)
{
    if (KyrOmp_type* type = value.GetOmpType()) type->OpDump(stream, 1);
    stream << ":" << static_cast<const KyrVltAny&>(value);
}

} // namespace

void KyrOmpVMContext::FrameLine(KyrVltTextStream& stream, const KyrOmpCallExceptionContext& f) const
{
    if (f.entry != nullptr) stream << f.entry->GetName() << "()";
    stream << "self=";
    TypeAndText(stream, f.self);
    stream << " tf=" << f.try_frame << " l=" << f.local << ":" << f.local_size << " sp=" << f.sp << " pc=";
    // A broken frame is described, not asserted: this runs inside diagnostics.
    if (f.local_size != 0 && !(f.local < f.sp)) stream << "Invariant failed : m_local < sp" << KyrVlt::endl;
    // With local 4, size 3 and sp 6 the first check passes and this one reports, as 7 exceeds 6.
    if (f.local_size != 0 && !(f.local + f.local_size <= f.sp))
        stream << "Invariant failed : m_local + m_local_size <= sp" << KyrVlt::endl;
    if (f.unit != nullptr)
        f.unit->disasm(stream, f.pc, f.pc + 1);
    else
        stream << f.pc << KyrVlt::endl;
}

void KyrOmpVMContext::StackLines(KyrVltTextStream& stream, const KyrOmpCallExceptionContext& f, uint32_t from,
                                 uint32_t to) const
{
    const auto* method = f.entry != nullptr && f.entry->GetKind() == KyrOmpMethodEntry::kScript
                             ? static_cast<const KyrOmpScriptMethodEntry*>(f.entry)
                             : nullptr;
    // The capacity bound keeps a broken sp from reading past the block.
    for (uint32_t i = from; i < to && i < m_capacity; ++i) {
        stream << "    ";
        // Testing i >= f.local first keeps the unsigned difference from wrapping.
        if (method != nullptr && i >= f.local && i - f.local < method->GetLocalCount())
            stream << method->GetLocalName(i - f.local);
        stream << "@" << i << " ";
        TypeAndText(stream, m_stack[i]);
        stream << KyrVlt::endl;
    }
}

void KyrOmpVMContext::DumpState(KyrVltTextStream& stream, uint32_t flags) const
{
    if ((flags & 0x1000000) != 0 && unit != nullptr) unit->disasm(stream, 0, unit->pc());
    // Either bit asks for the full stack; with neither, one line for the live frame is enough.
    if ((flags & 0x1800000) == 0) {
        FrameLine(stream, *this);
        return;
    }
    stream << "-- stack\n";
    // Each frame lists the slots above the previous one. Saved sp values 3 and 7 with a live sp of
    // 9 give 0-2, 3-6 and 7-8.
    uint32_t from = 0;
    for (uint32_t i = 0; i < m_frameCount; ++i) {
        stream << "   cs[" << i << "] ";
        FrameLine(stream, m_frames[i]);
        StackLines(stream, m_frames[i], from, m_frames[i].sp);
        if (m_frames[i].sp > from) from = m_frames[i].sp;
    }
    stream << "   cs[" << m_frameCount << "] ";
    FrameLine(stream, *this);
    StackLines(stream, *this, from, sp);
    stream << KyrVlt::endl;
}
