// The fetch-and-run loop of the virtual machine. One body serves two
// dispatch forms: labels-as-values (a jump table over the opcode byte) where
// the compiler has them, and a switch; SetDispatch picks one at run time so
// that both are built and tested.
#include "KyrOmpClass.h"
#include "KyrOmpEnv.h"
#include "KyrOmpFacetHolder.h"
#include "KyrOmpInternal.h"
#include "KyrOmpList.h"
#include "KyrOmpModule.h"
#include "KyrOmpOperators.h"
#include "KyrOmpRTEContext.h"
#include "KyrOmpScriptMethodEntry.h"
#include "KyrOmpValue.h"
#include "KyrVltAssert.h"
#include "KyrVltResult.h"
#include "KyrVltTextStream.h"

#include <atomic>
#include <climits>
#include <mutex>

static const char VLT_SOURCE_NAME[] = "KyrOmp.m/src/KyrOmpRTEContext_VM";

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KYROMP_CLANG_ASAN 1
#endif
#endif

// The computed jumps break clang's address sanitizer (its scope checks read
// a stale stack slot after a jump into the loop's cases): such builds use the
// switch alone.
#if (defined(__GNUC__) || defined(__clang__)) && !defined(KYROMP_CLANG_ASAN)
#define KYROMP_HAVE_LABEL_VALUES 1
#else
#define KYROMP_HAVE_LABEL_VALUES 0
#endif

namespace {

// Dispatch reads this once on entry, so a change takes effect the next time the loop is entered
// and leaves a running loop alone. No other data is published through it, which is why a relaxed
// load is enough there.
std::atomic<bool> g_labelDispatch{KYROMP_HAVE_LABEL_VALUES != 0};

KyrVltAny Int(int v)
{
    return KyrVltAny(v);
}

KyrVltAny Identifier(const KyrVltKeyString& key)
{
    KyrVltAny id;
    id.SetIdentifier(key);
    return id;
}

// Arithmetic and compares of plain ints and doubles, in place on the stack,
// while their kinds keep the built-in tables: the results of System's
// general path without its calls. False leaves the instruction to System
// (errors such as a division by zero, other kinds, replaced tables).
// The result of a compare instruction from the order c, written into a.
inline void CompareResult(KyrOmpAny& a, int32_t op, int c) noexcept
{
    bool r;
    // c counts by its sign alone. For 3 against 5, c is -1: RTE_Lt and RTE_Le give true, RTE_Ge
    // gives false, and RTE_Cmp stores the integer -1 itself.
    switch (op) {
    case RTE_Ne:
        r = c != 0;
        break;
    case RTE_Eq:
        r = c == 0;
        break;
    case RTE_Ge:
        r = c >= 0;
        break;
    case RTE_Gt:
        r = c > 0;
        break;
    case RTE_Le:
        r = c <= 0;
        break;
    case RTE_Lt:
        r = c < 0;
        break;
    default: // RTE_Cmp
        a.SetInteger(c);
        return;
    }
    a.SetBoolean(r ? 1 : 0);
}

// Returning false leaves the stack as it was, so the caller can hand the same instruction to
// System and have it done from the start.
inline bool FastUnary(KyrOmpVMContext& vm, int32_t op) noexcept
{
    // This must come before the slot is addressed: with sp at 0, sp - 1 would wrap to a huge
    // index.
    if (__builtin_expect(vm.sp < 1, 0)) return false;
    KyrOmpAny& a = vm.at(vm.sp - 1);
    const uint64_t d = a.Descriptor();
    if (op == RTE_LNot) {
        // A plain boolean reads as itself whatever the tables say.
        if (d != KyrOmpAny::kBooleanDescriptor) return false;
        a.SetBoolean(a.GetBoolean() != 0 ? 0 : 1);
        return true;
    }
    if (op != RTE_Neg) return false;
    if (d == KyrOmpAny::kIntDescriptor) {
        // The built-in negation may stand in only while the int table still points to
        // IntegerArithmetic. A script or host that installs other arithmetic for the kind must be
        // honoured, so any other pointer goes to System.
        const KyrOmpOperators* t = KyrOmpDetail::g_tables[vlt_int].load(std::memory_order_relaxed);
        if (t == nullptr || t->m_arithmetic != &KyrOmp::IntegerArithmetic) return false;
        // The subtraction is done unsigned because negating INT_MIN as an int overflows. Here 0 -
        // 0x80000000 is 0x80000000 again, so INT_MIN stays INT_MIN; 5 becomes 0xFFFFFFFB, which is
        // -5.
        a.SetInteger(static_cast<int>(0u - static_cast<uint32_t>(static_cast<int>(a))));
        return true;
    }
    if (d == KyrOmpAny::kDoubleDescriptor) {
        const KyrOmpOperators* t = KyrOmpDetail::g_tables[vlt_double].load(std::memory_order_relaxed);
        if (t == nullptr || t->m_arithmetic != &KyrOmp::DoubleArithmetic) return false;
        a.SetDouble(-static_cast<double>(a));
        return true;
    }
    return false;
}

// FastNumbers turns an opcode into an ArithOp by subtracting RTE_Mul. If either enumeration is
// reordered, that cast would run the wrong operation, and these checks stop the build first.
static_assert(RTE_Add - RTE_Mul == static_cast<int>(KyrOmpDetail::ArithOp::add) &&
                  RTE_Mod - RTE_Mul == static_cast<int>(KyrOmpDetail::ArithOp::mod) &&
                  RTE_BXor - RTE_Mul == static_cast<int>(KyrOmpDetail::ArithOp::bxor),
              "the arithmetic opcodes run in the order of ArithOp");

inline bool FastNumbers(KyrOmpVMContext& vm, int32_t op) noexcept
{
    if (op == RTE_LNot || op == RTE_Neg) return FastUnary(vm, op);
    // The range test and the later op >= RTE_Ne split both rely on the opcode order: arithmetic
    // from RTE_Mul upward, then the compares, ending with RTE_Cmp. A new opcode placed inside this
    // range would be taken for one of them.
    if (__builtin_expect(vm.sp < 2, 0) || op < RTE_Mul || op > RTE_Cmp) return false;
    // The left operand lies below the right one, and its slot receives the result; lowering sp by
    // one then drops the right operand. For 7 - 2 the slot of 7 becomes 5. Nothing is written
    // until success is certain, so each return of false leaves both operands for System.
    KyrOmpAny& a = vm.at(vm.sp - 2);
    const KyrOmpAny& b = vm.at(vm.sp - 1);
    const uint64_t da = a.Descriptor(), db = b.Descriptor();
    if (da == KyrOmpAny::kIntDescriptor && db == KyrOmpAny::kIntDescriptor) {
        const int x = static_cast<int>(a), y = static_cast<int>(b);
        if (op >= RTE_Ne) {
            // Int compares depend on this one flag rather than on the int table's pointers, which
            // the arithmetic below tests instead.
            if (!KyrOmpDetail::g_plainIntOrder.load(std::memory_order_relaxed)) return false;
            // The order comes from two compares because x - y could overflow, as with INT_MIN and
            // 1. For x = 2 and y = 9 this is 0 - 1, so -1.
            CompareResult(a, op, (x > y) - (x < y));
            --vm.sp;
            return true;
        }
        const KyrOmpOperators* t = KyrOmpDetail::g_tables[vlt_int].load(std::memory_order_relaxed);
        if (t == nullptr || t->m_arithmetic != &KyrOmp::IntegerArithmetic) return false;
        int r;
        // IntegerOp refuses what it cannot compute. Both operands are still in place then, so
        // System repeats the operation and reports the error in the usual way.
        if (!KyrOmpDetail::IntegerOp(static_cast<KyrOmpDetail::ArithOp>(op - RTE_Mul), x, y, r)) return false;
        a.SetInteger(r);
        --vm.sp;
        return true;
    }
    // From here the left operand must be a double. An int on the left with a double on the right
    // goes to System, while 1.5 + 2 is done here because the int on the right is widened.
    if (da != KyrOmpAny::kDoubleDescriptor) return false;
    const KyrOmpOperators* t = KyrOmpDetail::g_tables[vlt_double].load(std::memory_order_relaxed);
    if (t == nullptr) return false;
    const double x = static_cast<double>(a);
    if (op >= RTE_Ne) {
        // A compare needs doubles on both sides, unlike the arithmetic below, and the table must
        // keep both its built-in coercion and its built-in compare, since replacing either could
        // change the answer.
        if (db != KyrOmpAny::kDoubleDescriptor || t->m_coerce != &KyrOmp::CoerceDouble ||
            t->m_compare != &KyrOmp::CompareDouble)
            return false;
        CompareResult(a, op, KyrOmp::CompareDouble(a, b));
        --vm.sp;
        return true;
    }
    if (t->m_arithmetic != &KyrOmp::DoubleArithmetic) return false;
    double y;
    if (db == KyrOmpAny::kDoubleDescriptor)
        y = static_cast<double>(b);
    else if (db == KyrOmpAny::kIntDescriptor)
        y = static_cast<double>(static_cast<int>(b));
    else
        return false;
    double r;
    switch (op) {
    case RTE_Mul:
        r = x * y;
        break;
    case RTE_Add:
        r = x + y;
        break;
    case RTE_Sub:
        r = x - y;
        break;
    case RTE_Div:
        r = x / y;
        break;
    // Modulo and the bit operations on doubles end here. The left slot has not been written yet,
    // so System still finds the original operands.
    default:
        return false;
    }
    a.SetDouble(r);
    --vm.sp;
    return true;
}

// The module behind a value whose attribute reads (or writes) are the
// module's own, so that its globals may be reached directly; else null.
KyrOmp_module* PlainModule(const KyrOmpAny& v, bool read) noexcept
{
    if (v.ExtendedKindField() != vlt_module) return nullptr;
    const KyrOmpAttributeOperations* ops = v.GetOperators()->m_attributes;
    if (ops == nullptr) return nullptr;
    // Only the direction asked for is tested: a table that replaces just the attribute write still
    // allows direct reads of the globals.
    if (read ? ops->m_getAttribute != &KyrOmp_module::OpGetAttr
             : ops->m_setAttribute != &KyrOmp_module::OpSetAttr)
        return nullptr;
    return KyrOmp_module::FromValue(v);
}

} // namespace

// Returns the previous setting, so a caller can restore it afterwards. In a build without label
// values a request to turn them on is stored as false, and the switch stays in use.
bool KyrOmpSetLabelDispatch(bool on) noexcept
{
    return g_labelDispatch.exchange(on && KYROMP_HAVE_LABEL_VALUES != 0);
}

// A raise with one parameter (set before the raise, so the handler sees it).
#define RAISE1(name, cls, key, value)                                                                        \
    do {                                                                                                     \
        KyrOmpRTEErrorDescription* d_ = NewError(name, cls);                                                 \
        if (d_ != nullptr) d_->parm(KyrVltKeyString(key), value);                                            \
        raise(d_);                                                                                           \
    } while (0)

HRESULT KyrOmpRTEContext::RunMainLoop()
{
    // Dispatch dereferences the unit on each pass without testing it, so a context with no unit
    // loaded is turned away here.
    if (!VLTASSERT_T(m_vm.unit != nullptr, "vm.m_mod")) return E_FAIL;
    // A stop request left over from before would otherwise end this run after its first
    // instruction.
    m_stop = false;
    return Dispatch();
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-label"
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wgnu-label-as-value"
#endif

// Returns 0 when pc arrives exactly at the end of the unit, and VLT_E_RAISED when a watch or a
// stop request ends the run or pc lies past the end. Each instruction leaves its result code in hr
// and goes to the common tail at next. A raised error alone does not leave the loop: execution
// goes on from wherever the raise left pc, and only m_stop ends it there.
HRESULT KyrOmpRTEContext::Dispatch()
{
    KyrOmpVMContext& vm = m_vm;
    const bool labels = g_labelDispatch.load(std::memory_order_relaxed);
#if KYROMP_HAVE_LABEL_VALUES
    // Filled once (the labels' addresses do not change), under a lock so
    // that threads entering together do not write it at the same time.
    static const void* table[256];
    // The acquire load pairs with the release store below: a thread that reads true also sees all
    // the table entries written before that store. Threads that arrive later skip the lock.
    static std::atomic<bool> filled{false};
    if (__builtin_expect(!filled.load(std::memory_order_acquire), 0)) {
        static std::mutex fill;
        const std::lock_guard<std::mutex> lock(fill);
        // Another thread may have filled the table while this one waited for the lock. The mutex
        // already orders the two threads, so the load can be relaxed.
        if (filled.load(std::memory_order_relaxed)) goto table_ready;
        // Each entry first gets the slow label, so that an opcode byte without a handler of its
        // own still jumps to a valid address and is sorted out by Slow. An opcode given a label in
        // the loop must also be entered below, or the two dispatch forms take different paths.
        for (auto& t : table)
            t = &&L_slow;
        table[RTE_OP] = &&L_OP;
        table[RTE_Pushi] = &&L_Pushi;
        table[RTE_Pushd] = &&L_Pushd;
        table[RTE_Nop] = &&L_Nop;
        table[RTE_LdL] = &&L_LdL;
        table[RTE_StL] = &&L_StL;
        table[RTE_If] = &&L_If;
        table[RTE_Elif] = &&L_If;
        table[RTE_While] = &&L_If;
        table[RTE_Break] = &&L_Jump;
        table[RTE_Continue] = &&L_Jump;
        table[RTE_Jend] = &&L_Jump;
        table[RTE_Deferred] = &&L_Jump;
        table[RTE_AddDef] = &&L_Jump;
        table[RTE_Pushc] = &&L_Pushc;
        table[RTE_Call] = &&L_Call;
        table[RTE_AddSp] = &&L_AddSp;
        filled.store(true, std::memory_order_release);
    }
table_ready:
#endif
    for (;;) {
        // The unit is read again on each pass because a call, a return or a throw may have moved
        // execution into another one.
        KyrOmpCompilationUnit* unit = vm.unit;
        const uint32_t count = unit->pc();
        if (__builtin_expect(vm.pc >= count, 0)) {
            // Landing exactly on the count is the normal end, and RTE_End sets pc to it on
            // purpose. Only a pc beyond the count, such as after a jump with a wrong distance, is
            // an error.
            if (vm.pc == count) return 0;
            const uint64_t throws = m_throws;
            raise("InternalError", 'F');
            // Past the end is terminal unless a try block took the error.
            if (throws == m_throws) Terminate();
            return VLT_E_RAISED;
        }
        // The watch runs before the fetch, while pc still names the instruction about to run. The
        // two flags are tested together so that an untraced run pays for one branch only.
        if (__builtin_expect((m_trace & (kTraceStep | kStepWatch)) != 0, 0) && Watch()) return VLT_E_RAISED;
        const KyrOmpOpCode code = unit->fetch(vm.pc);
        // pc moves on before the instruction runs, so jump distances count from the following
        // instruction: a branch at 10 with argument 3 goes to 14. The old position is kept in at,
        // which RTE_Pushd needs to find its operand.
        const uint32_t at = vm.pc++;
        HRESULT hr = 0;
#if KYROMP_HAVE_LABEL_VALUES
        if (labels) goto* table[code.op];
#else
        (void)labels;
#endif
        switch (code.op) {
        case RTE_OP:
        L_OP:
            // When the fast path has done the work, hr is still 0 and the tail has nothing to
            // report.
            if (KyrOmpDetail::FastPaths() && FastNumbers(vm, code.arg)) goto next;
            hr = System(code.arg);
            goto next;
        case RTE_Pushi:
        L_Pushi:
            hr = PushChecked(KyrOmpAny(static_cast<int>(code.arg)));
            goto next;
        case RTE_Pushd:
        L_Pushd:
            hr = PushChecked(KyrOmpAny(unit->fetch_imm_double(at)));
            goto next;
        case RTE_Nop:
        L_Nop:
            goto next;
        case RTE_LdL:
        L_LdL:
            // The unsigned cast checks both ends at once: an argument of -1 becomes 4294967295 and
            // fails the compare like any index that is too large.
            if (static_cast<uint32_t>(code.arg) < vm.local_size) {
                hr = PushChecked(vm.at(vm.local + static_cast<uint32_t>(code.arg)));
            } else {
                // m_throws changes when a raise really throws, so comparing it around the raise
                // tells the two outcomes apart. After a throw the stack already belongs to the
                // handler and nothing may be pushed; otherwise the load still owes its one value.
                // The same test recurs in the handlers below.
                const uint64_t throws = m_throws;
                RAISE1("OutOfBound", 'E', "local", Int(code.arg));
                if (throws == m_throws) vm.push(KyrOmpAny());
            }
            goto next;
        case RTE_StL:
        L_StL:
            if (static_cast<uint32_t>(code.arg) < vm.local_size) {
                KyrOmpAny v(std::move(vm.pop()));
                vm.at(vm.local + static_cast<uint32_t>(code.arg)) = std::move(v);
            } else {
                // The operand is dropped for a bad index too, so the store takes one value off the
                // stack on both paths.
                vm.pop();
                RAISE1("OutOfBound", 'E', "local", Int(code.arg));
            }
            goto next;
        case RTE_If:
        case RTE_Elif:
        case RTE_While:
        L_If : {
            const KyrOmpAny& v = vm.pop();
            // A plain boolean is read directly; other kinds go through IsTrue. RTE_If, RTE_Elif
            // and RTE_While differ only in name here: each falls through on true and jumps on
            // false.
            const bool yes =
                v.Descriptor() == KyrOmpAny::kBooleanDescriptor ? v.GetBoolean() != 0 : v.IsTrue();
            if (!yes) vm.pc += static_cast<uint32_t>(code.arg);
            goto next;
        }
        case RTE_Break:
        case RTE_Continue:
        case RTE_Jend:
        case RTE_Deferred:
        case RTE_AddDef:
        L_Jump:
            // The distance is signed but added as unsigned, so a negative one moves backwards by
            // wrapping: at pc 20, an argument of -8 leaves 12. This is how a loop gets back to its
            // condition.
            vm.pc += static_cast<uint32_t>(code.arg);
            goto next;
        case RTE_Pushc:
        L_Pushc:
            // Operands count constants from 0 while the list is indexed from 1, hence the + 1 once
            // the check has passed: operand 0 reads item 1. The unsigned compare also refuses
            // negative operands.
            if (static_cast<uint32_t>(code.arg) < static_cast<uint32_t>(unit->constantCount()))
                hr = PushChecked(unit->constants()[code.arg + 1]);
            else
                hr = BadConstant(code.arg);
            goto next;
        case RTE_Call:
        L_Call : {
            // The compiler's names are identifiers already: no coercion.
            const KyrOmpAny& named = vm.pop();
            const KyrVltKeyString name =
                named.Kind() == vlt_identifier ? named.KyrVltAny::GetIdentifier() : named.GetIdentifier();
            hr = Call(name, code.arg);
            goto next;
        }
        case RTE_AddSp:
        L_AddSp:
            // Dropping values that are there: what Slow does, without its checks.
            if (code.arg < 0 && static_cast<uint32_t>(-static_cast<int64_t>(code.arg)) <= vm.sp &&
                KyrOmpDetail::FastPaths()) {
                // With sp at 5 and an argument of -2, sp becomes 3. Negating in 64 bits keeps the
                // most negative argument from overflowing, and the test above guarantees that sp
                // cannot go below zero.
                vm.sp -= static_cast<uint32_t>(-static_cast<int64_t>(code.arg));
                goto next;
            }
            hr = Slow(code, at);
            goto next;
        default:
        L_slow:
            hr = Slow(code, at);
            goto next;
        }
    next:
        // Handlers may simply return a failure code and have it raised here. VLT_E_RAISED means
        // the error has been raised already, so raising it again would report it twice.
        if (__builtin_expect(hr < 0, 0) && hr != VLT_E_RAISED) raise(hr);
        // The request is cleared on the way out so that it ends this run only. It is tested after
        // the raise above, which lets a raise that asks for a stop take effect at the same
        // instruction.
        if (__builtin_expect(m_stop, 0)) {
            m_stop = false;
            return VLT_E_RAISED;
        }
    }
}

#pragma GCC diagnostic pop

// A raise without a throw (a handler set the state, or a warning) still
// leaves the instruction's one result: void.
#define PUSH_VOID_UNLESS_THROWN(throws)                                                                      \
    do {                                                                                                     \
        if ((throws) == m_throws) m_vm.push(KyrOmpAny());                                                    \
    } while (0)

// Also used by instructions whose operand is not a constant index, where the code and its
// surroundings do not fit together. It pushes nothing itself, so the instruction ends without a
// result of its own.
HRESULT KyrOmpRTEContext::BadConstant(int32_t index)
{
    RAISE1("InternalError", 'F', "index", Int(index));
    return VLT_E_RAISED;
}

HRESULT KyrOmpRTEContext::NotImplemented(uint32_t op, int32_t arg)
{
    KyrOmpRTEErrorDescription* d = NewError("ByteCodeNotImplemented", 'F');
    if (d != nullptr) {
        d->parm(KyrVltKeyString("opcode"), Int(static_cast<int>(op)));
        d->parm(KyrVltKeyString("operand"), Int(arg));
    }
    // An instruction that cannot be carried out leaves the stack in a state the following code
    // does not expect, so the loop is asked to stop.
    m_stop = true;
    return raise(d);
}

// Evens out the stack after a driver call. spBefore is the height once the operands are popped.
// With spBefore at 4 and pushes true, a host that leaves 4 gets a void pushed, and one that leaves
// 7 keeps only its last value; both end at 5. If it failed but left exactly one value, that value
// is replaced by void. Without pushes the height goes back to 4.
HRESULT KyrOmpRTEContext::HostResult(HRESULT hr, uint32_t spBefore, bool pushes)
{
    const uint64_t throws = m_throws;
    if (hr < 0 && hr != VLT_E_RAISED) raise(hr);
    if (hr < 0 && throws != m_throws) return VLT_E_RAISED; // the throw set the stack
    if (hr < 0 && m_throws != throws) return VLT_E_RAISED;
    // Whatever the host did, the instruction leaves one value (or none).
    if (m_vm.sp < spBefore) spBefore = m_vm.sp;
    if (pushes) {
        if (m_vm.sp == spBefore)
            m_vm.push(KyrOmpAny());
        else if (m_vm.sp > spBefore + 1) {
            // The last value is moved out before the unwind, which would otherwise drop it
            // together with the extra ones beneath it.
            KyrOmpAny last(std::move(m_vm.pop()));
            m_vm.unwind(spBefore);
            m_vm.push(std::move(last));
        } else if (hr < 0) {
            m_vm.top() = KyrOmpAny();
        }
    } else {
        m_vm.unwind(spBefore);
    }
    return hr < 0 ? VLT_E_RAISED : 0;
}

// Carries out the operations that share the RTE_OP opcode and are told apart by its operand.
// Operands are popped in reverse order of pushing. A handler returns 0, VLT_E_RAISED after
// raising, or another failure code that Dispatch raises for it.
HRESULT KyrOmpRTEContext::System(int32_t operation)
{
    KyrOmpVMContext& vm = m_vm;
    switch (operation) {
    case RTE_End:
        // Moving pc to the end makes the next pass of the loop see pc equal to the count and
        // return 0, with no stop request needed.
        vm.pc = vm.unit->pc();
        return 0;
    case RTE_Throw:
    case RTE_EndCatch: {
        // RTE_Catch leaves the thrown value on the stack when its name does not match, so after
        // the last clause RTE_EndCatch finds it there and throws it onward just as RTE_Throw does.
        KyrOmpAny v(std::move(vm.pop()));
        return do_throw(v);
    }
    case RTE_This:
        return PushChecked(vm.self);
    case RTE_Pusht:
        return PushChecked(KyrOmpAny::CreateBooleanValue(true));
    case RTE_Pushf:
        return PushChecked(KyrOmpAny::CreateBooleanValue(false));
    case RTE_Pushn:
        return PushChecked(KyrOmpAny());
    case RTE_Dup: {
        const KyrOmpAny copy(vm.top());
        return PushChecked(copy);
    }
    case RTE_Else:
        return 0;
    case RTE_SolveIdentifier: {
        // Without a driver the identifier stays on the stack untouched and serves as the result.
        if (m_driver == nullptr) return 0;
        KyrOmpAny v(std::move(vm.pop()));
        // The height is taken after the operand is popped, because HostResult measures the
        // driver's result from there.
        const uint32_t before = vm.sp;
        return HostResult(m_driver->SolveIdentifier(v, *this), before, true);
    }
    case RTE_GetItem: {
        KyrOmpAny key(std::move(vm.pop()));
        KyrOmpAny container(std::move(vm.pop()));
        const uint64_t throws = m_throws;
        KyrOmpList* list = container.AsList();
        if (list == nullptr) {
            KyrOmpRTEErrorDescription* d = NewError("NotAList", 'E');
            if (d != nullptr) {
                d->parm_object(container);
                d->parm(KyrVltKeyString("index"), key);
            }
            raise(d);
            PUSH_VOID_UNLESS_THROWN(throws);
            return VLT_E_RAISED;
        }
        KyrOmpAny out;
        if (list->OpGetItem(key, out) < 0) {
            KyrOmpRTEErrorDescription* d = NewError("OutOfBound", 'E');
            if (d != nullptr) {
                d->parm_object(container);
                d->parm(KyrVltKeyString("index"), key);
            }
            raise(d);
            PUSH_VOID_UNLESS_THROWN(throws);
            return VLT_E_RAISED;
        }
        return PushChecked(out);
    }
    case RTE_SetItem: {
        KyrOmpAny value(std::move(vm.pop()));
        KyrOmpAny index(std::move(vm.pop()));
        KyrOmpAny container(std::move(vm.pop()));
        KyrOmpList* list = container.AsList();
        const HRESULT hr = list != nullptr ? list->OpSetItem(index, value) : VLT_E_NOT_A_LIST;
        if (hr >= 0) return 0;
        // The store owes no value, so a failure pushes nothing. The record carries container,
        // index and value into the error report.
        KyrOmpValue record;
        record.m_object = container;
        record.m_index = index;
        record.m_value = value;
        raise(hr, record);
        return VLT_E_RAISED;
    }
    case RTE_Neg:
    case RTE_BNot: {
        KyrOmpAny a(std::move(vm.pop()));
        const KyrOmpArithmetic* ar = a.GetOperators()->m_arithmetic;
        // A kind may lack the whole arithmetic table or just this operator; both end in a null f
        // and the InvalidOperation error below.
        KyrOmpUnaryOperator f = ar == nullptr ? nullptr : operation == RTE_Neg ? ar->m_neg : ar->m_bnot;
        const uint64_t throws = m_throws;
        if (f == nullptr) {
            RAISE1("InvalidOperation", 'E', "value", a);
            PUSH_VOID_UNLESS_THROWN(throws);
            return VLT_E_RAISED;
        }
        KyrOmpAny out;
        f(out, a);
        // Operators have no result code: a failure comes back as the value in out. return_or_raise
        // pushes an ordinary value and raises an exception value.
        const HRESULT hr = return_or_raise(out);
        if (hr == VLT_E_RAISED) PUSH_VOID_UNLESS_THROWN(throws);
        return hr;
    }
    case RTE_LNot: {
        KyrOmpAny a(std::move(vm.pop()));
        if (a.Descriptor() != KyrOmpAny::kBooleanDescriptor) {
            const KyrOmpOperators* ops = a.GetOperators();
            if (ops->m_coerce != nullptr) ops->m_coerce(a, vlt_boolean);
            // The coercion works in place, so its failure shows only as a changed to an exception
            // value, which must be raised and not read as a truth value.
            if (a.ExtendedKind() == vlt_exception) {
                const uint64_t throws = m_throws;
                const HRESULT hr = return_or_raise(a);
                PUSH_VOID_UNLESS_THROWN(throws);
                return hr;
            }
        }
        // A value that did not become a boolean counts as false here, so its negation is true.
        const bool b = a.Descriptor() == KyrOmpAny::kBooleanDescriptor && a.GetBoolean() != 0;
        return PushChecked(KyrOmpAny::CreateBooleanValue(!b));
    }
    case RTE_Mul:
    case RTE_Add:
    case RTE_Sub:
    case RTE_Div:
    case RTE_Mod:
    case RTE_BAnd:
    case RTE_BOr:
    case RTE_BXor: {
        KyrOmpAny b(std::move(vm.pop()));
        KyrOmpAny a(std::move(vm.pop()));
        // The left operand alone chooses the operator table; the right one is passed on as it is,
        // and the operator deals with its kind.
        const KyrOmpArithmetic* ar = a.GetOperators()->m_arithmetic;
        KyrOmpBinaryOperator f = nullptr;
        if (ar != nullptr) {
            switch (operation) {
            case RTE_Mul:
                f = ar->m_mul;
                break;
            case RTE_Add:
                f = ar->m_add;
                break;
            case RTE_Sub:
                f = ar->m_sub;
                break;
            case RTE_Div:
                f = ar->m_div;
                break;
            case RTE_Mod:
                f = ar->m_mod;
                break;
            case RTE_BAnd:
                f = ar->m_band;
                break;
            case RTE_BOr:
                f = ar->m_bor;
                break;
            default:
                f = ar->m_bxor;
                break;
            }
        }
        const uint64_t throws = m_throws;
        if (f == nullptr) {
            KyrOmpRTEErrorDescription* d = NewError("InvalidOperation", 'E');
            if (d != nullptr) {
                d->parm_object(a);
                d->parm(KyrVltKeyString("value"), b);
            }
            raise(d);
            PUSH_VOID_UNLESS_THROWN(throws);
            return VLT_E_RAISED;
        }
        KyrOmpAny out;
        f(out, a, b);
        const HRESULT hr = return_or_raise(out);
        if (hr == VLT_E_RAISED) PUSH_VOID_UNLESS_THROWN(throws);
        return hr;
    }
    case RTE_Ne:
    case RTE_Eq:
    case RTE_Ge:
    case RTE_Gt:
    case RTE_Le:
    case RTE_Lt:
    case RTE_Cmp: {
        KyrOmpAny b(std::move(vm.pop()));
        KyrOmpAny a(std::move(vm.pop()));
        KyrOmpAny result;
        // The mapping from order to result is the one the fast path uses, so both paths agree on
        // what each opcode means; only the way the order is found differs.
        CompareResult(result, operation, a.NaturalOpCmp(b));
        return PushChecked(result);
    }
    case RTE_Ret: {
        // The innermost call frame, whatever try and scope frames lie above.
        uint32_t i = vm.frame_count();
        // i ends as one more than the index of the innermost call frame. With the frames base,
        // call, scope, try it goes from 4 to 2, since frame(1) is the call. Reaching 1 means that
        // only the base frame is left and no call is active.
        while (i > 1 && vm.frame(i - 1).kind() != KyrOmpCallExceptionContext::kCall)
            --i;
        KyrOmpAny value(std::move(vm.pop()));
        if (i <= 1) {
            // A return outside any call ends the program with the value.
            Terminate();
            return PushChecked(value);
        }
        // A return from inside a try or scope leaves frames above the call frame. They go first,
        // so that the pop below takes the call frame itself.
        if (i < vm.frame_count()) {
            vm.drop_frames(i);
            report_error();
        }
        KyrOmpCallExceptionContext frame = vm.pop_frame_moving();
        // RTE_CallFrame set this flag on a call whose result is to open a scope. The frame is
        // therefore unwound with kDiscard, and the value goes into a new frame instead of serving
        // as an ordinary stack result.
        if ((frame.flags & KyrOmpCallExceptionContext::kScopeResult) != 0) {
            frame.flags |= KyrOmpCallExceptionContext::kDiscard;
            vm.unwind(frame, value);
            if (vm.push_frame(value) == nullptr) return StackOverflow();
            return 0;
        }
        vm.unwind(frame, value);
        return 0;
    }
    case RTE_New:
        return New();
    case RTE_NewClass:
        return NewClass();
    case RTE_Coerce:
        return Coerce();
    case RTE_NewFacetBag: {
        KyrOmpAny map;
        // If no bag could be created, map is still void, and that void is pushed as the result.
        if (KyrOmpFacetHolder* bag = KyrOmpFacetHolder::Create()) KyrOmpAny::BoxingSteal(bag, vlt_map, map);
        return PushChecked(map);
    }
    case RTE_NewList: {
        KyrOmpAny list;
        list.CreateList();
        return PushChecked(list);
    }
    case RTE_NewWith: {
        // The solved value goes back on the stack through HostResult and is taken from there as
        // the scope. Without a driver, the value already on the stack is used unchanged.
        if (m_driver != nullptr) {
            KyrOmpAny v(std::move(vm.pop()));
            const uint32_t before = vm.sp;
            const HRESULT hr = HostResult(m_driver->SolveIdentifier(v, *this), before, true);
            if (hr < 0) return hr;
        }
        KyrOmpAny scope(std::move(vm.pop()));
        if (vm.push_frame(scope) == nullptr) return StackOverflow();
        return 0;
    }
    case RTE_CreateInContext: {
        // Taken as a copy because push_frame changes the frames and self. Frame 1 is preferred
        // when it exists; with only the base frame, the current self is used.
        const KyrOmpAny in = vm.frame_count() >= 2 ? vm.frame(1).self : vm.self;
        if (in.IsVoid()) {
            const uint64_t throws = m_throws;
            raise("InContextNotSet", 'E');
            // A void scope is opened even though the context is missing, so that the RTE_PopFrame
            // that belongs to this instruction finds a frame to close.
            if (throws == m_throws) vm.push_frame(KyrOmpAny());
            return VLT_E_RAISED;
        }
        if (vm.push_frame(in) == nullptr) return StackOverflow();
        if (m_broker.Get() == nullptr) {
            RAISE1("TagMapNotFoundError", 'E', "tag", Int(1));
            return VLT_E_RAISED;
        }
        const HRESULT hr = m_broker.Get()->SetByTag(vm.top(), 1);
        return hr < 0 ? raise(hr) : 0;
    }
    case RTE_PopFrame: {
        // Closes a scope; a frame stack at its base means bad code, not a
        // state to assert on.
        if (vm.frame_count() <= 1) {
            raise("InternalError", 'F');
            return VLT_E_RAISED;
        }
        const KyrOmpCallExceptionContext frame = vm.pop_frame();
        // The stack is only ever lowered here; if the scope's code already took it below the saved
        // height, it stays where it is.
        if (frame.sp <= vm.sp) vm.unwind(frame.sp);
        report_error();
        return 0;
    }
    case RTE_PushFrame: {
        KyrOmpAny v(std::move(vm.pop()));
        if (vm.push_frame(v) == nullptr) return StackOverflow();
        return 0;
    }
    default:
        return NotImplemented(RTE_OP, operation);
    }
}

HRESULT KyrOmpRTEContext::Slow(KyrOmpOpCode code, uint32_t at)
{
    KyrOmpVMContext& vm = m_vm;
    KyrOmpCompilationUnit* unit = vm.unit;
    const int32_t arg = code.arg;
    const unsigned int op = code.op;
    (void)at;
    // The opcode space is split by number and tested from the top: attribute instructions with
    // flag bits, then those whose operand is a constant index, then those with a plain number. The
    // index is thus checked once here for all the constant instructions below, and a new opcode
    // must be numbered in the range that fits its operand.
    if (op >= kKyrOmpFirstAttribute) return Attribute(code);
    if (op >= kKyrOmpFirstConstant) {
        if (op > RTE_GetAttrReference) return NotImplemented(op, arg);
        if (static_cast<uint32_t>(arg) >= static_cast<uint32_t>(unit->constantCount()))
            return BadConstant(arg);
    }
    const KyrOmpAny constant = op >= kKyrOmpFirstConstant ? unit->constants()[arg + 1] : KyrOmpAny();
    const KyrOmpModuleServices& services = KyrOmpGetModuleServices();
    switch (op) {
    case RTE_LdInstance: {
        KyrOmpAny name(std::move(vm.pop()));
        KyrOmpAny scope(std::move(vm.pop()));
        // With an operand of 0 and a module as scope, a global of that name wins and the driver is
        // not asked. In the other cases, or when no such global exists, the driver loads the
        // instance.
        if (arg == 0 && scope.ExtendedKind() == vlt_module) {
            KyrOmpAny global;
            if (services.m_global(vm.module, name.GetIdentifier(), global)) return PushChecked(global);
        }
        const uint32_t before = vm.sp;
        if (m_driver == nullptr) {
            raise("InvalidOperation", 'E');
            return HostResult(VLT_E_RAISED, before, true);
        }
        return HostResult(m_driver->LoadInstance(name, arg, scope, *this), before, true);
    }
    case RTE_LdInstanceUUID: {
        KyrOmpAny scope(std::move(vm.pop()));
        const KyrOmpAny uuid = unit->getConstant(arg);
        const uint32_t before = vm.sp;
        if (uuid.ExtendedKind() != vlt_uuid || m_driver == nullptr) {
            raise("InvalidOperation", 'E');
            return HostResult(VLT_E_RAISED, before, true);
        }
        return HostResult(m_driver->LoadInstance(uuid, 0, scope, *this), before, true);
    }
    case RTE_AddSp: {
        // The sum wraps for a negative operand, and the test below uses that: with sp at 5, -2
        // gives 3, but -7 gives 4294967294, which is above sp and refused. When the stack does not
        // grow, a height equal to the capacity is still allowed; a growing one must stay below it.
        const uint32_t sp = vm.sp + static_cast<uint32_t>(arg);
        if ((arg > 0 && !vm.reserve(static_cast<uint32_t>(arg))) || (arg < 0 && sp > vm.sp) ||
            sp >= vm.capacity() + (arg <= 0 ? 1u : 0u)) {
            RAISE1("OutOfBound", 'F', "sp", Int(static_cast<int>(sp)));
            m_stop = true;
            return VLT_E_RAISED;
        }
        // New slots start void, not with what earlier pops left there.
        for (uint32_t i = vm.sp; i < sp; ++i)
            vm.at(i) = KyrOmpAny();
        vm.sp = sp;
        return 0;
    }
    case RTE_CallFrame: {
        const KyrVltKeyString name = vm.pop().GetIdentifier();
        // Comparing the frame count around the call tells the two kinds of method apart. A script
        // method has only pushed its frame and runs in later passes of the loop; another method
        // has finished, and its result is on the stack to be made the scope at once.
        const uint32_t frames = vm.frame_count();
        const HRESULT hr = Call(name, arg);
        if (hr < 0) return hr;
        if (vm.frame_count() != frames) {
            // A script method runs now: its return opens the scope.
            vm.frame(vm.frame_count() - 1).flags |= KyrOmpCallExceptionContext::kScopeResult;
            return 0;
        }
        KyrOmpAny result(std::move(vm.pop()));
        if (vm.push_frame(result) == nullptr) return StackOverflow();
        return 0;
    }
    case RTE_LdM:
        // The operand counts globals from 0 and the list from 1. Both the declared count and the
        // list's actual size must cover it. The global becomes the scope of a new frame and is not
        // pushed as a value.
        if (static_cast<uint32_t>(arg) < unit->globalCount() && arg < unit->globals().Size()) {
            if (vm.push_frame(unit->globals()[arg + 1]) == nullptr) return StackOverflow();
            return 0;
        }
        RAISE1("OutOfBound", 'E', "global", Int(arg));
        return VLT_E_RAISED;
    case RTE_StM:
        if (static_cast<uint32_t>(arg) < unit->globalCount() && arg < unit->globals().Size()) {
            if (vm.self.IsVoid()) {
                RAISE1("NullPointer", 'E', "global", Int(arg));
                return VLT_E_RAISED;
            }
            // The counterpart of RTE_LdM: the current scope's object becomes the global, then its
            // frame is closed and one value is taken off the stack. The base frame must not be
            // popped, hence the test in between.
            unit->globals().Set(arg + 1, vm.self);
            if (vm.frame_count() <= 1) return BadConstant(arg);
            vm.pop_frame();
            vm.pop();
            return 0;
        }
        RAISE1("OutOfBound", 'E', "global", Int(arg));
        return VLT_E_RAISED;
    case RTE_LdByTag:
    case RTE_StByTag: {
        const uint64_t throws = m_throws;
        if (arg <= 0 || m_broker.Get() == nullptr) {
            RAISE1(arg <= 0 ? "PositiveNumberExpected" : "TagMapNotFoundError", 'E', "tag", Int(arg));
            // Only the load owes a value. The store reads the top of the stack without popping it,
            // so it changes the height in neither case.
            if (op == RTE_LdByTag) PUSH_VOID_UNLESS_THROWN(throws);
            return VLT_E_RAISED;
        }
        if (op == RTE_StByTag) {
            const HRESULT hr = m_broker.Get()->SetByTag(vm.top(), arg);
            return hr < 0 ? raise(hr) : 0;
        }
        KyrOmpAny out;
        m_broker.Get()->GetByTag(out, arg);
        // A missing tag shows as a void result, so a void can never be loaded by tag.
        if (out.IsVoid()) {
            RAISE1("OutOfBound", 'E', "tag", Int(arg));
            PUSH_VOID_UNLESS_THROWN(throws);
            return VLT_E_RAISED;
        }
        return PushChecked(out);
    }
    case RTE_NewListAppend: {
        KyrOmpAny v(std::move(vm.pop()));
        KyrOmpAny list;
        if (KyrOmpList* l = list.CreateList()) l->OpAppend(v, 1);
        return PushChecked(list);
    }
    case RTE_Append: {
        KyrOmpAny v(std::move(vm.pop()));
        // The list stays on the stack, so appends can follow one another: [1, 2, 3] takes one
        // RTE_NewListAppend and two RTE_Append.
        KyrOmpList* list = vm.top().AsList();
        const HRESULT hr = list != nullptr ? list->OpAppend(v, 1) : VLT_E_NOT_A_LIST;
        if (hr >= 0) return 0;
        KyrOmpValue record;
        record.m_object = vm.top();
        record.m_value = v;
        raise(hr, record);
        return VLT_E_RAISED;
    }
    case RTE_Catch: {
        const KyrVltKeyString name = vm.pop().GetIdentifier();
        const KyrVltKeyString thrown = vm.top().GetIdentifier();
        // On a match the error is cleared, the thrown value is dropped and execution falls into
        // the handler. Otherwise the value stays for the next clause and pc skips this one. The
        // null test keeps a clause without a usable name from matching a thrown value that has no
        // identifier either.
        if (!name.IsNull() && name == thrown) {
            delete_error();
            vm.pop();
        } else {
            vm.pc += static_cast<uint32_t>(arg);
        }
        return 0;
    }
    case RTE_LAnd:
    case RTE_LOr: {
        const bool yes = vm.pop().IsTrue();
        // The jump is taken when the left operand settles the answer: true for RTE_LOr, false for
        // RTE_LAnd. The boolean is then pushed as the result, not the operand itself. Otherwise
        // nothing is left on the stack, and the right operand's code supplies the value.
        if (yes == (op == RTE_LOr)) {
            vm.pc += static_cast<uint32_t>(arg);
            return PushChecked(KyrOmpAny::CreateBooleanValue(yes));
        }
        return 0;
    }
    case RTE_Try:
        if (vm.do_try(arg) != 0) return StackOverflow();
        return 0;
    case RTE_Resume: {
        const uint32_t n = vm.frame_count();
        // Ends a try block that ran through without a throw. Its own frame must be the innermost
        // one; anything else means unbalanced code, and the loop is asked to stop.
        if (n <= 1 || vm.frame(n - 1).kind() != KyrOmpCallExceptionContext::kTry) {
            m_stop = true;
            raise("InternalError", 'F');
            return VLT_E_RAISED;
        }
        const KyrOmpCallExceptionContext frame = vm.pop_frame();
        report_error();
        // The block must end in the unit where it began, with the same stack height and no further
        // on than the frame's pc. Continuing after a mismatch would run code against the wrong
        // stack.
        if (vm.pc > frame.pc || frame.unit != vm.unit || frame.sp != vm.sp) {
            m_stop = true;
            raise("InternalError", 'F');
            return VLT_E_RAISED;
        }
        // The frame remembers the try block that was active outside this one; restoring it makes
        // later throws go there and not to the block just closed.
        vm.try_frame = frame.try_frame;
        vm.pc += static_cast<uint32_t>(arg);
        return 0;
    }
    case RTE_CallRel: {
        // The state is saved before the jump, when pc already points past this instruction.
        // Marking the frame as a call lets RTE_Ret find it like that of any other call.
        KyrOmpCallExceptionContext* saved = vm.cspush();
        if (saved == nullptr) return StackOverflow();
        saved->set_kind(KyrOmpCallExceptionContext::kCall);
        vm.pc += static_cast<uint32_t>(arg);
        return 0;
    }
    case RTE_AddFacet:
    case RTE_AddFacett: {
        // RTE_AddFacett is the short form for a facet that is simply true; it takes no operand
        // from the stack.
        KyrOmpAny v =
            op == RTE_AddFacett ? KyrOmpAny::CreateBooleanValue(true) : KyrOmpAny(std::move(vm.pop()));
        return AddFacet(constant.GetIdentifier(), v);
    }
    case RTE_AddDefAttr: {
        KyrOmpAny options(std::move(vm.pop()));
        KyrOmpAny type(std::move(vm.pop()));
        KyrOmpAddDef def;
        // The target is only read and stays on the stack, so several attributes can be defined on
        // it in a row.
        def.m_target = vm.top();
        def.m_type = type;
        def.m_name = constant;
        def.m_options = options;
        def.m_context = this;
        const KyrOmpAttributeOperations* ops = def.m_target.GetOperators()->m_attributes;
        if (ops == nullptr || ops->m_defineAttribute == nullptr) {
            raise("InvalidOperation", 'E');
            return VLT_E_RAISED;
        }
        const HRESULT hr = ops->m_defineAttribute(def);
        // Every failure is raised, not only the two codes of the old rule.
        return hr < 0 ? raise(hr) : 0;
    }
    // Drops two values, as RTE_AddDefAttr does, but defines nothing; the only demand is that a
    // method entry is active.
    case RTE_AddDefLocal:
        vm.pop();
        vm.pop();
        if (vm.entry == nullptr) return BadConstant(arg);
        return 0;
    // The imported module is not pushed: the instruction is run for the effect of the import, and
    // out is only needed for the call.
    case RTE_Import: {
        KyrOmpAny out;
        if (services.m_import(vm.module, constant.GetIdentifier(), out) < 0) {
            RAISE1("CannotLoadModule", 'E', "module", constant);
            return VLT_E_RAISED;
        }
        return 0;
    }
    case RTE_LdUnscopedInstance: {
        // A global of a module scope: what the module's attribute read gives.
        if (KyrOmpDetail::FastPaths())
            if (KyrOmp_module* module = PlainModule(vm.self, true))
                if (const KyrOmpAny* global = module->GetGlobalSymbol(constant.GetIdentifier()))
                    return PushChecked(*global);
        // The general lookup goes from near to far: the scope's own attribute, then a global of
        // the module, then the driver, and at last the name itself as an identifier. A void scope
        // is replaced by the module's value first.
        KyrOmpAny scope = vm.self;
        if (scope.IsVoid() && vm.module != nullptr) scope = services.m_value(vm.module);
        KyrOmpValue record(KyrOmpValue::kModeSet, 8u);
        record.m_object = scope;
        record.m_attribute = constant.GetIdentifier();
        record.m_module = vm.module;
        if (!scope.IsVoid() && record.OpGetAttr() >= 0) return PushChecked(record.m_value);
        KyrOmpAny global;
        const bool found = services.m_global(vm.module, record.m_attribute, global);
        // The driver is also asked when a global was found but is of kind vlt_specobject; such a
        // global is used as it is only when there is no driver.
        if (m_driver != nullptr && (!found || global.Kind() == vlt_specobject)) {
            const uint32_t before = vm.sp;
            return HostResult(m_driver->LoadUnscopedInstance(scope, constant, *this), before, true);
        }
        return PushChecked(found ? global : constant);
    }
    case RTE_LdGlobalOrIdentifier: {
        KyrOmpAny global;
        return PushChecked(services.m_global(vm.module, constant.GetIdentifier(), global) ? global
                                                                                          : constant);
    }
    case RTE_PushScope: {
        KyrOmpAny v(std::move(vm.pop()));
        KyrOmpAny c = v.Coerce(vlt_container);
        bool found = true;
        // A boolean operand names no container, so the constant is first tried as a module to
        // import. If that fails, the search goes on with the containers of the frames.
        if (v.Kind() == vlt_boolean) {
            KyrOmpAny module;
            if (vm.module != nullptr && services.m_import(vm.module, constant.GetIdentifier(), module) >= 0 &&
                !module.IsVoid())
                return PushChecked(module);
        }
        if (c.ExtendedKind() != vlt_container) c = GetFromFrame(vlt_container);
        // For a boolean operand a container must have been found in a frame, or the error below is
        // raised. For other operands found stays true, and the driver gets c even if it is not a
        // container.
        if (v.Kind() == vlt_boolean) found = c.ExtendedKind() == vlt_container;
        if (m_driver != nullptr && found) {
            KyrOmpAny out;
            m_driver->GetContainer(KyrVltUTF8String(constant.Coerce(vlt_string).GetString()), c, out);
            return PushChecked(out);
        }
        const uint64_t throws = m_throws;
        RAISE1("CannotFindContainerError", 'E', "id", constant);
        PUSH_VOID_UNLESS_THROWN(throws);
        return VLT_E_RAISED;
    }
    case RTE_PushDocumentScope: {
        KyrOmpAny v(std::move(vm.pop()));
        const uint32_t before = vm.sp;
        if (m_driver == nullptr) {
            raise("InvalidOperation", 'E');
            return HostResult(VLT_E_RAISED, before, true);
        }
        return HostResult(m_driver->PushDocumentScope(constant, v, *this), before, true);
    }
    case RTE_LdByUrn: {
        const uint64_t throws = m_throws;
        if (m_broker.Get() == nullptr) {
            RAISE1("TagMapNotFoundError", 'E', "urn", constant);
            PUSH_VOID_UNLESS_THROWN(throws);
            return VLT_E_RAISED;
        }
        KyrOmpAny out;
        m_broker.Get()->GetByUrn(out, KyrVltUTF8String(constant.Coerce(vlt_string).GetString()));
        if (out.IsVoid()) {
            RAISE1("NullPointer", 'E', "urn", constant);
            PUSH_VOID_UNLESS_THROWN(throws);
            return VLT_E_RAISED;
        }
        return PushChecked(out);
    }
    case RTE_AddDefEpilog: {
        KyrOmpMethodEntry* entry = constant.AsDef();
        if (entry == nullptr) return raise(static_cast<HRESULT>(0x80004005u));
        HRESULT hr = vm.self.AddOSMLMethod(*entry);
        // A method that self does not accept is offered to the module. The code 0x80070005 is
        // final: the module is not tried then, and the failure is raised.
        if (hr < 0 && hr != static_cast<HRESULT>(0x80070005u)) hr = services.m_addMethod(vm.module, *entry);
        return hr < 0 ? raise(hr) : 0;
    }
    case RTE_SetValueFacet:
    case RTE_GetValueFacet:
    case RTE_GetAttrReference: {
        KyrOmpAny v(std::move(vm.pop()));
        // The popped value has two roles: for RTE_SetValueFacet it is the new facet value and self
        // is the object, while for the two reads it is the object itself.
        KyrOmpValue record(op == RTE_GetAttrReference ? KyrOmpValue::kModeReference : KyrOmpValue::kModeSet,
                           GetFlags());
        record.m_module = vm.module;
        HRESULT hr;
        if (op == RTE_SetValueFacet) {
            record.m_object = vm.self;
            record.m_facet = constant.GetIdentifier();
            record.m_value = v;
            hr = record.OpSetFacetValue();
            if (hr >= 0) return 0;
            raise(hr, record);
            return VLT_E_RAISED;
        }
        record.m_object = v;
        if (op == RTE_GetValueFacet) {
            record.m_facet = constant.GetIdentifier();
            hr = record.OpGetFacetValue();
        } else {
            record.m_attribute = constant.GetIdentifier();
            hr = record.OpGetAttr();
        }
        if (hr >= 0) return PushChecked(record.m_value);
        const uint64_t throws = m_throws;
        raise(hr, record);
        PUSH_VOID_UNLESS_THROWN(throws);
        return VLT_E_RAISED;
    }
    default:
        return NotImplemented(op, arg);
    }
}

HRESULT KyrOmpRTEContext::Attribute(KyrOmpOpCode code)
{
    KyrOmpVMContext& vm = m_vm;
    KyrOmpCompilationUnit* unit = vm.unit;
    // The opcode byte holds the basic instruction plus flag bits; clearing the flags gives the
    // value for the switch. The index flag means that one more operand, the index, lies on the
    // stack and must be popped in its proper place.
    const unsigned int base = code.op & ~kKyrOmpAttributeFlags & 0xFFu;
    const bool indexed = (code.op & kKyrOmpIndexed) != 0;
    if (base > RTE_SetAttrFacet) return NotImplemented(code.op, code.arg);
    if (static_cast<uint32_t>(code.arg) >= static_cast<uint32_t>(unit->constantCount()))
        return BadConstant(code.arg);
    const KyrVltKeyString name = unit->constants()[code.arg + 1].GetIdentifier();
    const KyrOmpEnv& env = KyrOmpEnv::env();
    KyrOmpValue record(base == RTE_AppendAttr ? KyrOmpValue::kModeAppend : KyrOmpValue::kModeSet, GetFlags());
    record.m_module = vm.module;
    const uint64_t throws = m_throws;
    switch (base) {
    case RTE_GetAttr: {
        if (indexed) record.m_index = std::move(vm.pop());
        record.m_object = std::move(vm.pop());
        record.m_attribute = name;
        const HRESULT hr = record.OpGetAttr();
        if (hr >= 0) return PushChecked(record.m_value);
        if (hr == VLT_E_KEY_NOT_FOUND) {
            // When the attribute does not exist, the object's own attribute method gets a chance.
            // Object, name and index are pushed, and the count of 2 leaves out the object. Without
            // an index flag the index is passed as void.
            if (const KyrOmpMethodEntry* m = record.m_object.LocateMethod(env.GetAttrName())) {
                if (PushChecked(record.m_object) != 0 || PushChecked(Identifier(name)) != 0 ||
                    PushChecked(record.m_index) != 0)
                    return VLT_E_RAISED;
                return CallME(record.m_object, *m, 2, false);
            }
        }
        raise(hr, record);
        PUSH_VOID_UNLESS_THROWN(throws);
        return VLT_E_RAISED;
    }
    case RTE_SetAttr:
    case RTE_AppendAttr: {
        // A global of a module: what the module's attribute write does.
        if (base == RTE_SetAttr && !indexed && KyrOmpDetail::FastPaths() && vm.sp >= 2)
            if (KyrOmp_module* module = PlainModule(vm.at(vm.sp - 2), false)) {
                // The popped object is held in a local until the write is done, because module
                // points into it. The check before looked at the slot below the top, as the value
                // lies above its object.
                const KyrOmpAny value(std::move(vm.pop()));
                const KyrOmpAny object(std::move(vm.pop()));
                module->PutGlobalSymbol(name, value);
                return 0;
            }
        // The pops mirror the order of pushing: value first, then the index if there is one, then
        // the object. A new operand must be placed the same way here and in the code that emits
        // it.
        record.m_value = std::move(vm.pop());
        if (indexed) record.m_index = std::move(vm.pop());
        record.m_object = std::move(vm.pop());
        record.m_attribute = name;
        const HRESULT hr = record.OpSetAttr();
        if (hr >= 0) return 0;
        // If flag 8 is set, the object's own set method is not called and the missing attribute is
        // raised as an error. Otherwise the method gets 3 arguments: name, index and value.
        if (hr == VLT_E_KEY_NOT_FOUND && (GetFlags() & 8u) == 0) {
            if (const KyrOmpMethodEntry* m = record.m_object.LocateMethod(env.SetAttrName())) {
                if (PushChecked(record.m_object) != 0 || PushChecked(Identifier(name)) != 0 ||
                    PushChecked(record.m_index) != 0 || PushChecked(record.m_value) != 0)
                    return VLT_E_RAISED;
                return CallME(record.m_object, *m, 3, true);
            }
        }
        raise(hr, record);
        return VLT_E_RAISED;
    }
    case RTE_GetAttrFacet: {
        if (indexed) record.m_index = std::move(vm.pop());
        // The operand's constant names the facet here, and the attribute's name comes from the
        // stack. RTE_SetAttrFacet has it the other way round.
        record.m_attribute = vm.pop().GetIdentifier();
        record.m_facet = name;
        record.m_object = std::move(vm.pop());
        HRESULT hr = record.OpGetFacetAttr();
        // The attribute name may belong to a module global instead of the object; the facet is
        // then read from that global's value. If this fails too, the second result code is raised,
        // with the first record for the details.
        if (hr == VLT_E_INVALID_OPERATION) {
            KyrOmpAny global;
            if (KyrOmpGetModuleServices().m_global(vm.module, record.m_attribute, global)) {
                KyrOmpValue retry(KyrOmpValue::kModeSet, GetFlags());
                retry.m_module = vm.module;
                retry.m_object = global;
                retry.m_facet = name;
                hr = retry.OpGetFacetValue();
                if (hr >= 0) return PushChecked(retry.m_value);
            }
        }
        if (hr >= 0) return PushChecked(record.m_value);
        raise(hr, record);
        PUSH_VOID_UNLESS_THROWN(throws);
        return VLT_E_RAISED;
    }
    default: { // RTE_SetAttrFacet
        record.m_attribute = name;
        record.m_value = std::move(vm.pop());
        record.m_facet = vm.pop().GetIdentifier();
        if (indexed) record.m_index = std::move(vm.pop());
        record.m_object = std::move(vm.pop());
        // Tested only after all the operands are popped, so this error leaves the stack at the
        // same height as a completed store.
        if (record.m_facet.IsNull()) {
            KyrOmpRTEErrorDescription* d = NewError("NotAFacet", 'E');
            if (d != nullptr) d->parm_key(record.m_object, name);
            return raise(d);
        }
        const HRESULT hr = record.OpSetFacetAttr();
        if (hr >= 0) return 0;
        raise(hr, record);
        return VLT_E_RAISED;
    }
    }
}

// --- object operations of the type system ------------------------------------------

HRESULT KyrOmpRTEContext::New()
{
    KyrOmpAny from(std::move(m_vm.pop()));
    KyrOmp_type* type = from.BestMetaType();
    // The type's own table (that of its kind), not the table of class values.
    const KyrOmpOperators* ops = type != nullptr ? type->Operators() : nullptr;
    KyrOmpAny object, extra;
    const uint64_t throws = m_throws;
    // A class value, a table and a create operation must all be present before the call; the tests
    // run in that order, so none of them touches a null pointer. Every failure gives the same
    // CannotCreateObject error.
    if (from.AsMetaType() == nullptr || ops == nullptr || ops->m_create == nullptr ||
        ops->m_create(extra, from, object) < 0) {
        RAISE1("CannotCreateObject", 'E', "from", from);
        PUSH_VOID_UNLESS_THROWN(throws);
        return VLT_E_RAISED;
    }
    // The object is pushed before the search for an init method because it lies below the
    // arguments in the call. Without such a method it is already in place as the result.
    if (PushChecked(object) != 0) return VLT_E_RAISED;
    if (const KyrOmpMethodEntry* init = object.LocateMethod(KyrOmpEnv::env().InitName())) {
        // An "__init__" written without a parameter is called without the
        // creation's extra value rather than refused.
        if (init->GetMaxArgs() == 0) return CallME(object, *init, 0, false);
        if (PushChecked(extra) != 0) return VLT_E_RAISED;
        return CallME(object, *init, 1, false);
    }
    // Without "__init__" the object itself is the result.
    return 0;
}

HRESULT KyrOmpRTEContext::NewClass()
{
    // The compiler placed the class among the module's globals; running its
    // definition gives it its super, kind, operators and facets, and opens
    // the frame its body runs in.
    KyrOmpAny super(std::move(m_vm.pop()));
    KyrOmpAny id(std::move(m_vm.pop()));
    KyrOmpAny cls;
    const uint64_t throws = m_throws;
    KyrOmp_type* type = nullptr;
    // The class must exist as a global of the current module under this name. If not, type stays
    // null and the error below is raised.
    if (id.Kind() == vlt_identifier &&
        KyrOmpGetModuleServices().m_global(m_vm.module, id.GetIdentifier(), cls))
        type = cls.AsMetaType();
    KyrOmp_class* target = type != nullptr ? type->As_class() : nullptr;
    if (target == nullptr) {
        RAISE1("CannotCreateObject", 'E', "from", id);
        // The class body that follows ends by closing its frame, so a void one is opened in place
        // of the class when nothing was thrown.
        if (throws == m_throws) m_vm.push_frame(KyrOmpAny());
        return VLT_E_RAISED;
    }
    KyrOmp_type* parent = super.AsMetaType();
    // A class given as its own super would make its chain of parents endless. With parent null it
    // is set up without one, and the super that is not void then leads to the error at the end.
    if (parent == target) parent = nullptr;
    target->InitSubClass(parent, KyrOmpEnv::env(), vlt_instance);
    if (KyrOmp_module* module = KyrOmp_module::FromValue(KyrOmpGetModuleServices().m_value(m_vm.module)))
        target->SetModule(module->module());
    // The frame is opened before the super is reported as wrong, so that if the raise does not
    // throw, the body still runs in the scope of its class.
    if (m_vm.push_frame(cls) == nullptr) return StackOverflow();
    // A super that names no class is an error, not a silent root class.
    if (!super.IsVoid() && parent == nullptr) {
        RAISE1("CannotCreateObject", 'E', "from", super);
        return VLT_E_RAISED;
    }
    return 0;
}

HRESULT KyrOmpRTEContext::Coerce()
{
    KyrOmpAny type(std::move(m_vm.pop()));
    KyrOmpAny value(std::move(m_vm.pop()));
    KyrOmp_type* t = type.AsMetaType();
    const uint64_t throws = m_throws;
    if (t == nullptr) {
        RAISE1("TypeMismatchError", 'E', "value", value);
        PUSH_VOID_UNLESS_THROWN(throws);
        return VLT_E_RAISED;
    }
    // A value that already has exactly this type goes back unchanged, without a coercion that
    // could build a new one. After this come the type's own table, then the class's coerce method,
    // and last the mismatch error.
    if (value.GetOmpType() == t) return PushChecked(value);
    // The target type's own table (that of its kind), not the table of class values.
    const KyrOmpOperators* ops = t->Operators();
    KyrOmpAny out;
    if (ops != nullptr && ops->m_coerceToType != nullptr && ops->m_coerceToType(value, type, out) >= 0)
        return PushChecked(out);
    if (const KyrOmpMethodEntry* m = type.LocateMethod(KyrOmpEnv::env().CoerceName())) {
        // The type takes the place of the object in this call and the value is its single
        // argument, so the method runs on the class and not on the value being converted.
        if (PushChecked(type) != 0 || PushChecked(value) != 0) return VLT_E_RAISED;
        return CallME(type, *m, 1, false);
    }
    RAISE1("TypeMismatchError", 'E', "value", value);
    PUSH_VOID_UNLESS_THROWN(throws);
    return VLT_E_RAISED;
}
