// The virtual machine of scripts. A run-time context (KyrOmpRTEContext) runs
// the compiled unit of one module on a stack of script values; its machine
// state (KyrOmpVMContext) holds the value stack, the current frame and the
// saved frames that method calls, scopes and try blocks push.
//
// Frames carry their kind, so that a return leaves the innermost call, a
// throw reaches the innermost try and a scope closes only its own frame. An
// error raised and not caught ends the run with VLT_E_RAISED; the depth of
// frames and the size of the stack are bounded (SetLimits), so runaway
// recursion is a run-time error, not an exhausted memory.
//
// The host reaches in through the object-model driver (KyrOmp_driver) and the
// tag broker (KyrOmpRTETagBroker); the module services the machine needs
// (globals, imports, flags, the error log) go through KyrOmpModuleServices
// until modules exist.
#pragma once

#include "KyrOmpAny.h"
#include "KyrOmpCompilationUnit.h"
#include "KyrOmpRTEErrorDescription.h"
#include "KyrPlatformTypes.h"
#include "KyrVltKeyString.h"
#include "KyrVltKeyValueBlock.h"
#include "KyrVltSR.h"
#include "KyrVltSharable.h"
#include "KyrVltUTF8String.h"

#include <cstdint>

class KyrOmp_module;
class KyrOmpMethodEntry;
class KyrOmpRTEContext;
class KyrOmpValue;
class KyrVltTextStream;

// --- the host's interfaces -----------------------------------------------------

// Values by tag and by URN, supplied by the host.
class KyrOmpRTETagBroker : public KyrVltSharable
{
public:
    KyrOmpRTETagBroker() noexcept : KyrVltSharable(kUntracked) {}
    // out stays void when the tag is unknown.
    virtual void GetByTag(KyrOmpAny& out, int tag) = 0;
    // out stays void when nothing has that URN.
    virtual void GetByUrn(KyrOmpAny& out, const KyrVltUTF8String& urn) = 0;
    virtual HRESULT SetByTag(const KyrOmpAny& value, int tag) = 0;

protected:
    ~KyrOmpRTETagBroker() override = default;
};

// The host's object model. The operations that answer a result code push
// their one result on the context's stack when they succeed.
class KyrOmp_driver
{
public:
    // Slot 0 (PushScope): the container of that name within container; out
    // stays void when there is none.
    virtual void GetContainer(const KyrVltUTF8String& name, const KyrOmpAny& container, KyrOmpAny& out) = 0;
    // Slot 1 (LdInstance, LdInstanceUUID): the instance named by name (a
    // text or a vlt_uuid value) within scope.
    virtual HRESULT LoadInstance(const KyrOmpAny& name, int flags, const KyrOmpAny& scope,
                                 KyrOmpRTEContext& context) = 0;
    // Slot 2 (LdUnscopedInstance).
    virtual HRESULT LoadUnscopedInstance(const KyrOmpAny& scope, const KyrOmpAny& name,
                                         KyrOmpRTEContext& context) = 0;
    // Slot 3 (PushDocumentScope).
    virtual HRESULT PushDocumentScope(const KyrOmpAny& constant, const KyrOmpAny& value,
                                      KyrOmpRTEContext& context) = 0;
    // Slot 4 (SolveIdentifier, NewWith).
    virtual HRESULT SolveIdentifier(const KyrOmpAny& value, KyrOmpRTEContext& context) = 0;
    // Slot 5 (the built-in method "__new_metadata__"); pushes nothing.
    virtual HRESULT NewMetadata(const KyrVltKeyString& attribute, const KyrOmpAny& value,
                                KyrOmpRTEContext& context) = 0;

protected:
    virtual ~KyrOmp_driver() = default;
};

// What the machine asks of modules. Each entry has a plain default (no
// module: no unit, no globals, imports fail, flags 0, the error log is the
// settings' error stream); the module layer installs its own.
struct KyrOmpModuleServices
{
    KyrOmpCompilationUnit* (*m_unit)(KyrOmp_module* module) = nullptr;
    // The module as a vlt_module value (void by default).
    KyrOmpAny (*m_value)(KyrOmp_module* module) = nullptr;
    // The module's global symbol of that name: true and out set when found.
    bool (*m_global)(KyrOmp_module* module, const KyrVltKeyString& name, KyrOmpAny& out) = nullptr;
    // Sets (or makes) the module's global symbol of that name
    // (VLT_E_INVALID_OPERATION by default: no module keeps globals).
    HRESULT(*m_setGlobal)
    (KyrOmp_module* module, const KyrVltKeyString& name, const KyrOmpAny& value) = nullptr;
    // Imports the module of that name into module; out = the imported module
    // (vlt_module). A failure code when it cannot be loaded.
    HRESULT (*m_import)(KyrOmp_module* module, const KyrVltKeyString& name, KyrOmpAny& out) = nullptr;
    // The flag word of the module's flags.
    uint32_t (*m_flags)(KyrOmp_module* module) = nullptr;
    const char* (*m_fileName)(KyrOmp_module* module) = nullptr;
    const KyrOmpMethodEntry* (*m_locateMethod)(KyrOmp_module* module, const KyrVltKeyString& name) = nullptr;
    HRESULT (*m_addMethod)(KyrOmp_module* module, KyrOmpMethodEntry& entry) = nullptr;
    // Called at the first run of a context (the environment's session).
    void (*m_createSession)(KyrOmpRTEContext& context) = nullptr;
    // The stream of the error log for one report (KyrOmpErrors::logerr).
    KyrVltTextStream& (*m_logerr)(KyrOmpRTEContext& context,
                                  const KyrOmpRTEErrorDescription& error) = nullptr;
    // The context's number from the environment's counter, and leaving the
    // environment's table of contexts.
    uint32_t (*m_register)(KyrOmpRTEContext& context) = nullptr;
    void (*m_unregister)(KyrOmpRTEContext& context) = nullptr;
};
// Chooses the dispatch form of the loop (labels-as-values when available,
// else a switch); returns the previous choice.
bool KyrOmpSetLabelDispatch(bool on) noexcept;
// Turns the machine's fast paths on or off (inline arithmetic and compares
// on plain numbers, cached casts and lookups); returns the previous choice.
// Both give the same results; the slow paths are kept for tests and for
// measuring. The build option KYROMP_FAST_PATHS sets the default, and the
// environment variable KYROMP_FAST_PATHS=0 turns them off for a process.
bool KyrOmpSetFastPaths(bool on) noexcept;

// Installs services (null entries keep their defaults); returns the previous.
KyrOmpModuleServices KyrOmpSetModuleServices(const KyrOmpModuleServices& services) noexcept;
const KyrOmpModuleServices& KyrOmpGetModuleServices() noexcept;

// --- frames and the machine state ----------------------------------------------

struct KyrOmpCallExceptionContext
{
    // Flag bits: bit 0 asks a return not to push its value; bits 1 and 2 are
    // the frame's kind.
    static constexpr uint32_t kDiscard = 1;
    // Bit 3: the returned value becomes the self of a new scope frame
    // (CallFrame on a script method).
    static constexpr uint32_t kScopeResult = 8;
    static constexpr uint32_t kKindShift = 1;
    static constexpr uint32_t kKindMask = 3u << kKindShift;
    enum Kind : uint32_t { kPlain = 0, kCall = 1, kTry = 2, kScope = 3 };

    const KyrOmpMethodEntry* entry = nullptr;
    KyrOmp_module* module = nullptr;
    KyrOmpCompilationUnit* unit = nullptr;
    KyrOmpAny self;
    uint32_t pc = 0;
    uint32_t call_pc = 0;
    uint32_t try_frame = 0;
    uint32_t sp = 0;
    uint32_t local = 0;
    uint32_t local_size = 0;
    uint32_t flags = 0;

    Kind kind() const noexcept { return static_cast<Kind>((flags & kKindMask) >> kKindShift); }
    void set_kind(Kind k) noexcept
    {
        flags = (flags & ~kKindMask) | (static_cast<uint32_t>(k) << kKindShift);
    }
};

class KyrOmpVMContext : public KyrOmpCallExceptionContext
{
public:
    // Capacity steps of both stacks.
    static constexpr uint32_t kGrowth = 32;

    KyrOmpVMContext() noexcept = default;
    KyrOmpVMContext(const KyrOmpVMContext&) = delete;
    KyrOmpVMContext& operator=(const KyrOmpVMContext&) = delete;
    ~KyrOmpVMContext();

    // 0; VLT_E_OUT_OF_BOUND (nothing pushed) past the stack limit or when
    // memory is short.
    HRESULT push(const KyrOmpAny& value) noexcept
    {
        if (__builtin_expect(sp < m_capacity, 1)) {
            m_stack[sp++] = value;
            return 0;
        }
        return PushSlow(value);
    }
    HRESULT push(KyrOmpAny&& value) noexcept
    {
        if (__builtin_expect(sp < m_capacity, 1)) {
            m_stack[sp++] = static_cast<KyrOmpAny&&>(value);
            return 0;
        }
        return PushSlow(value);
    }
    // The slot, which keeps its value until a later push. An empty stack is
    // a broken invariant (a void value is given).
    KyrOmpAny& pop() noexcept
    {
        if (__builtin_expect(sp > 0, 1)) return m_stack[--sp];
        return Broken("sp > 0");
    }
    KyrOmpAny& top() noexcept
    {
        if (__builtin_expect(sp > 0, 1)) return m_stack[sp - 1];
        return Broken("sp > 0");
    }
    // Slot i (below sp).
    KyrOmpAny& at(uint32_t i) noexcept { return m_stack[i]; }
    uint32_t capacity() const noexcept { return m_capacity; }
    // Room for n more values; false past the limit or when memory is short.
    bool reserve(uint32_t n) noexcept;

    // Saves the current frame (kind plain) and returns it; null past the
    // frame limit or when memory is short. With moveSelf the current self
    // moves into the saved frame (left void), for a caller that sets a new one.
    KyrOmpCallExceptionContext* cspush(bool moveSelf = false) noexcept;
    // cspush (kind scope), self = value, push(value).
    KyrOmpCallExceptionContext* push_frame(const KyrOmpAny& value) noexcept;
    // Removes the last saved frame, restores self from it and returns a copy.
    KyrOmpCallExceptionContext pop_frame() noexcept;
    // pop_frame with self moved into place: the returned frame's self is void.
    KyrOmpCallExceptionContext pop_frame_moving() noexcept;
    // Restores pc, call pc, unit, module, entry, locals and try frame from
    // frame, lowers sp to frame's and pushes value unless frame asked to
    // discard it.
    void unwind(const KyrOmpCallExceptionContext& frame, const KyrOmpAny& value) noexcept;
    void unwind(uint32_t newSp) noexcept;
    // Saves a try frame whose pc is the handler (current pc + offset).
    HRESULT do_try(int offset) noexcept;

    uint32_t frame_count() const noexcept { return m_frameCount; }
    KyrOmpCallExceptionContext& frame(uint32_t i) noexcept { return m_frames[i]; }
    const KyrOmpCallExceptionContext& frame(uint32_t i) const noexcept { return m_frames[i]; }
    // Drops every saved frame above count (count <= frame_count).
    void drop_frames(uint32_t count) noexcept;

    // Limits (0: the defaults). A stack limit applies to value slots, a frame
    // limit to saved frames.
    void SetLimits(uint32_t maxFrames, uint32_t maxStack) noexcept;
    uint32_t max_frames() const noexcept { return m_maxFrames; }
    uint32_t max_stack() const noexcept { return m_maxStack; }
    static constexpr uint32_t kDefaultMaxFrames = 20000;
    static constexpr uint32_t kDefaultMaxStack = 1u << 20;

    // The current frame line, or with flags bit 23 or 24 every frame and its
    // stack slots (bit 24 lists the whole unit first).
    void DumpState(KyrVltTextStream& stream, uint32_t flags) const;
    void Crash(KyrVltTextStream& stream) const { DumpState(stream, 0x1800000); }

    // Empties both stacks (slots released).
    void Reset() noexcept;
    // Frees the blocks the stack grew out of (kept until then, so that
    // pointers into them stay readable while a run lasts: a native's
    // arguments). The total stays below twice the stack's size.
    void ReleaseRetired() noexcept;

private:
    HRESULT PushSlow(const KyrOmpAny& value) noexcept;
    KyrOmpAny& Broken(const char* what) noexcept;
    void FrameLine(KyrVltTextStream& stream, const KyrOmpCallExceptionContext& frame) const;
    void StackLines(KyrVltTextStream& stream, const KyrOmpCallExceptionContext& frame, uint32_t from,
                    uint32_t to) const;

    struct Retired
    {
        KyrOmpAny* block;
        Retired* next;
    };
    KyrOmpAny* m_stack = nullptr;
    Retired* m_retired = nullptr;
    uint32_t m_capacity = 0;
    KyrOmpCallExceptionContext* m_frames = nullptr;
    uint32_t m_frameCapacity = 0;
    uint32_t m_frameCount = 0;
    uint32_t m_maxFrames = kDefaultMaxFrames;
    uint32_t m_maxStack = kDefaultMaxStack;
    KyrOmpAny m_void;
};

// --- the run-time context ------------------------------------------------------

class KyrOmpRTEContext
{
public:
    // Runs nested in a run (natives calling Evaluate or Invoke) past this
    // depth raise "OutOfBound" (F) with "depth".
    static constexpr uint32_t kMaxNestedRuns = 200;

    // Trace flag bits.
    static constexpr uint32_t kTraceStep = 1u << 21;
    static constexpr uint32_t kTraceBranch = 1u << 22;
    static constexpr uint32_t kTraceState = 1u << 23;
    static constexpr uint32_t kTraceUnit = 1u << 24;

    // Called on every raised error; it may set the error's state (2:
    // handled, not thrown nor reported).
    typedef void (*ErrorHandler)(KyrOmpRTEContext& context, KyrOmpRTEErrorDescription& error);

    KyrOmpRTEContext(KyrOmp_module* module, KyrOmp_driver* driver, KyrOmpRTETagBroker* broker) noexcept;
    KyrOmpRTEContext(const KyrOmpRTEContext&) = delete;
    KyrOmpRTEContext& operator=(const KyrOmpRTEContext&) = delete;
    ~KyrOmpRTEContext();

    uint32_t GetId() const noexcept { return m_id; }
    KyrOmp_module* GetModule() const noexcept { return m_module; }
    // The unit run: the module's, or the one bound here (for hosts and tests
    // that run a unit without a module).
    void BindUnit(KyrOmpCompilationUnit* unit) noexcept { m_unit = unit; }
    KyrOmpCompilationUnit* GetUnit() const noexcept;
    KyrOmp_driver* GetDriver() const noexcept { return m_driver; }
    KyrOmpRTETagBroker* GetTagBroker() const noexcept { return m_broker.Get(); }
    KyrOmpVMContext& vm() noexcept { return m_vm; }
    const KyrOmpVMContext& vm() const noexcept { return m_vm; }

    // --- running --------------------------------------------------------------
    // Prepares a run: stacks emptied (unless the context is running), unit
    // and module bound, globals initialised, pc 0, then push_frame(self).
    void InitRumtime(const KyrOmpAny& self) noexcept;
    // Runs the unit from pc 0; out = the top value when the stack is not
    // empty. 0, or VLT_E_RAISED when errors were reported. Called by a
    // native while the context runs, it runs the unit above the caller's
    // frames and returns to it (a throw nothing inside catches goes on to
    // the caller's try blocks; the result is then VLT_E_RAISED).
    HRESULT Evaluate(const KyrOmpAny& self, KyrOmpAny& out) noexcept;
    // Calls entry on self with the items of args (a script list or kernel
    // list value, or void) and returns when the call returns; from a native
    // while the context runs, as Evaluate does.
    HRESULT Invoke(const KyrOmpMethodEntry& entry, const KyrOmpAny& self, const KyrOmpAny& args,
                   KyrOmpAny& out) noexcept;
    // Runs from the current pc to the end; reports a pending error. 0, or
    // VLT_E_RAISED when errors were reported in this run.
    HRESULT Run() noexcept;
    // One pass of the loop: 0 at the end, VLT_E_RAISED when it stopped early.
    HRESULT RunMainLoop();
    bool IsRunning() const noexcept { return m_running > 0; }
    // Errors reported since the last InitRumtime.
    uint32_t GetErrorCount() const noexcept { return m_errorCount; }

    // --- the stack ------------------------------------------------------------
    HRESULT push(const KyrOmpAny& value) noexcept { return PushChecked(value); }
    KyrOmpAny& pop() noexcept { return m_vm.pop(); }
    KyrOmpAny& top() noexcept { return m_vm.top(); }
    HRESULT return_none() noexcept { return PushChecked(KyrOmpAny()); }
    HRESULT return_boolean(bool b) noexcept { return PushChecked(KyrOmpAny::CreateBooleanValue(b)); }
    HRESULT return_int(int i) noexcept { return PushChecked(KyrOmpAny(i)); }
    HRESULT return_double(double d) noexcept { return PushChecked(KyrOmpAny(d)); }
    // An error value is raised (VLT_E_RAISED); anything else is pushed.
    HRESULT return_or_raise(KyrOmpAny& value) noexcept;

    // --- errors ---------------------------------------------------------------
    // Takes a reference; see the documentation for the steps.
    HRESULT raise(KyrOmpRTEErrorDescription* description) noexcept;
    // A new description raised at the current pc; returned without a
    // reference of the caller's (valid while it is pending), null when memory
    // is short.
    KyrOmpRTEErrorDescription* raise(const char* name, char severity) noexcept;
    // A new description scoped at the current pc, not raised yet (the
    // caller adds its parameters first); null when memory is short.
    KyrOmpRTEErrorDescription* NewError(const char* name, char severity) noexcept;
    HRESULT raise(HRESULT code) noexcept;
    HRESULT raise(HRESULT code, const KyrOmpValue& record) noexcept;
    void report_error() noexcept;
    void delete_error() noexcept;
    KyrOmpRTEErrorDescription* GetCurrentError() const noexcept { return m_error; }
    void set_error_handler(ErrorHandler handler) noexcept { m_handler = handler; }
    // The script error of a code: false for codes that raise nothing.
    static bool convert_hresult(HRESULT code, const char*& name, char& severity) noexcept;
    // Incremented by every throw (a raise that reached a try frame or ended
    // the run).
    uint64_t GetThrowCount() const noexcept { return m_throws; }
    // Throws value to the innermost try frame.
    HRESULT do_throw(const KyrOmpAny& value) noexcept;

    // --- host data ------------------------------------------------------------
    KyrVltAny GetVMInfo(const KyrVltKeyString& key) const;
    void SetVMInfo(const KyrVltKeyString& key, const KyrVltAny& value);
    KyrOmp_module* GetVMModule() const noexcept;
    uint32_t GetFlags() const noexcept;
    // self coerced to kind, else the self of the saved frames, innermost first.
    KyrOmpAny GetFromFrame(KyrVltKind kind) const noexcept;
    uint32_t GetTraceFlags() const noexcept { return m_trace & ~kStepWatch; }
    void SetTraceFlags(uint32_t flags) noexcept { m_trace = (flags & ~kStepWatch) | (m_trace & kStepWatch); }

    // --- step budget ------------------------------------------------------------
    // At most steps instructions per run (Evaluate or Invoke from the host,
    // with the runs nested in it); past it the run ends with the fatal error
    // "StepBudgetExceeded" (parameter "steps"), which no try block catches.
    // 0: no budget (the default).
    void SetStepBudget(uint64_t steps) noexcept
    {
        m_budget = steps;
        m_stepsLeft = steps;
        m_trace = steps != 0 ? m_trace | kStepWatch : m_trace & ~kStepWatch;
    }
    uint64_t GetStepBudget() const noexcept { return m_budget; }
    // The steps the current (or last) run may still take.
    uint64_t GetStepsLeft() const noexcept { return m_stepsLeft; }

    // --- calls (the machine's side of the call protocol) ----------------------
    // Calls the method name on the value below the nargs arguments.
    HRESULT Call(const KyrVltKeyString& name, int nargs);
    // Natives may raise platform errors through these: callers run them under
    // a platform exception frame (Run and Invoke do).
    HRESULT CallME(const KyrOmpAny& self, const KyrOmpMethodEntry& entry, int nargs, bool discard);
    // Object operations of the type system.
    HRESULT New();
    HRESULT NewClass();
    HRESULT Coerce();
    // Adds value under name to the map on top of the stack.
    HRESULT AddFacet(const KyrVltKeyString& name, const KyrOmpAny& value) noexcept;

private:
    // Set in the trace flags while a step budget is set, so that the loop
    // checks one word for both.
    static constexpr uint32_t kStepWatch = 1u << 31;
    // Tracing and the budget before each instruction; true when the run must
    // stop.
    bool Watch() noexcept;
    HRESULT PushChecked(const KyrOmpAny& value) noexcept
    {
        if (__builtin_expect(m_vm.push(value) == 0, 1)) return 0;
        return StackOverflow();
    }
    HRESULT StackOverflow() noexcept;
    // Self (unless null) and the items of args; nargs = the items pushed.
    HRESULT PushArguments(const KyrOmpAny* self, const KyrOmpAny& args, int& nargs) noexcept;
    // A run inside a run (see the source).
    HRESULT OpenBarrier(uint32_t& base, uint32_t& savedPc) noexcept;
    HRESULT CloseBarrier(uint32_t base, uint32_t savedPc, bool produced, KyrOmpAny& out) noexcept;
    HRESULT RunNested(uint32_t base) noexcept;
    void Emit(uint64_t event, uint32_t pc) noexcept;
    void Trace() noexcept;
    KyrVltTextStream& ErrorStream() noexcept;
    void ScopeLine(KyrVltTextStream& out, const KyrOmpCallExceptionContext& frame);
    // Ends the run after an uncaught throw or a terminal fault.
    void Terminate() noexcept;
    HRESULT Dispatch();
    // A platform error caught from a native: raised as a script error.
    void PlatformError(class KyrXHContext& frame) noexcept;
    HRESULT System(int32_t operation);
    HRESULT Slow(KyrOmpOpCode code, uint32_t at);
    HRESULT BadConstant(int32_t index);
    HRESULT NotImplemented(uint32_t op, int32_t arg);
    // The result of a host call that pushes one value on success: the stack
    // is brought to exactly one value above spBefore.
    HRESULT HostResult(HRESULT hr, uint32_t spBefore, bool pushes);
    // Runs an attribute access of the record; see the opcodes.
    HRESULT Attribute(KyrOmpOpCode code);

    uint32_t m_id = 0;
    uint32_t m_errorCount = 0;
    KyrOmp_module* m_module;
    KyrOmpCompilationUnit* m_unit = nullptr;
    KyrVltSR<KyrOmpRTETagBroker> m_broker;
    ErrorHandler m_handler = nullptr;
    KyrOmpRTEErrorDescription* m_error = nullptr;
    KyrVltKeyValueBlock m_info;
    KyrOmpVMContext m_vm;
    KyrOmp_driver* m_driver;
    uint32_t m_trace = 0;
    uint64_t m_budget = 0;
    uint64_t m_stepsLeft = 0;
    uint32_t m_running = 0;
    bool m_initialised = false;
    uint64_t m_throws = 0;
    // Set when the loop must stop after the current instruction.
    bool m_stop = false;
};
