// The run-time context: running, raising and reporting errors, throwing to
// try frames, events and the machine's side of calls.
#include "KyrOmpRTEContext.h"

#include "KyrError.h"
#include "KyrOmpClass.h"
#include "KyrOmpCompiler.h"
#include "KyrOmpEnv.h"
#include "KyrOmpInternal.h"
#include "KyrOmpList.h"
#include "KyrOmpModule.h"
#include "KyrOmpScriptMethodEntry.h"
#include "KyrOmpValue.h"
#include "KyrVltAssert.h"
#include "KyrVltEnv.h"
#include "KyrVltEvent.h"
#include "KyrVltResult.h"
#include "KyrVltTextStream.h"

#include <atomic>
#include <mutex>

// Drives the script machine held in m_vm. Evaluate and Invoke prepare it (InitRumtime) or, when a
// native calls back during a run, stack a nested run on a barrier frame; the main loop is then
// re-entered until it reports 0. Failures become an error description that raise keeps pending in
// m_error and passes to do_throw, which unwinds to the innermost try frame or ends the run. Call
// and CallME dispatch to script entries, which set up a frame for the loop, or to natives, which
// finish at once. Modules are reached through a replaceable table of service functions.
static const char VLT_SOURCE_NAME[] = "KyrOmp.m/src/KyrOmpRTEContext_VM";

// --- module services -----------------------------------------------------------

namespace {

// Shared by the contexts of the whole process, hence atomic.
std::atomic<uint32_t> g_contextCounter{0};

// The module layer's own services: each works on the module given and keeps
// the plain answer without one (no unit, no globals, imports fail, flags 0).
KyrOmpCompilationUnit* NoUnit(KyrOmp_module* module)
{
    return module != nullptr ? &module->Module() : nullptr;
}
KyrOmpAny NoValue(KyrOmp_module* module)
{
    return module != nullptr ? module->AsValue() : KyrOmpAny();
}
bool NoGlobal(KyrOmp_module* module, const KyrVltKeyString& name, KyrOmpAny& out)
{
    const KyrOmpAny* found = module != nullptr ? module->GetGlobalSymbol(name) : nullptr;
    // out is left untouched when the symbol is missing, so callers can preset it.
    if (found == nullptr) return false;
    out = *found;
    return true;
}
HRESULT NoSetGlobal(KyrOmp_module* module, const KyrVltKeyString& name, const KyrOmpAny& value)
{
    if (module == nullptr) return VLT_E_INVALID_OPERATION;
    module->PutGlobalSymbol(name, value);
    return S_OK;
}
HRESULT NoImport(KyrOmp_module* module, const KyrVltKeyString& name, KyrOmpAny& out)
{
    if (module == nullptr) return E_FAIL;
    KyrOmpAny id;
    // Import takes a value rather than a key, so the name is wrapped as an identifier first.
    id.SetIdentifier(name);
    KyrOmp_module* imported = module->Import(id);
    if (imported == nullptr) return E_FAIL;
    out = imported->AsValue();
    return S_OK;
}
uint32_t NoFlags(KyrOmp_module* module)
{
    return module != nullptr ? module->get_flags() : 0;
}
const char* NoFileName(KyrOmp_module* module)
{
    return module != nullptr ? module->file_name() : "";
}
// Without a module, a module still has the built-ins of its type.
const KyrOmpMethodEntry* NoMethod(KyrOmp_module* module, const KyrVltKeyString& name)
{
    if (module != nullptr) return module->LocateMethod(name);
    return KyrOmpEnv::env().basic_kind(vlt_module)->InstanceLocateMethod(name);
}
HRESULT NoAddMethod(KyrOmp_module* module, KyrOmpMethodEntry& entry)
{
    return module != nullptr ? module->AddOSMLMethod(entry) : VLT_E_INVALID_OPERATION;
}
void NoSession(KyrOmpRTEContext&) {}
KyrVltTextStream& SettingsErrorStream(KyrOmpRTEContext&, const KyrOmpRTEErrorDescription& error)
{
    // With a module the report is an "OSM-PAR" record naming its file and line.
    if (error.GetModule() == nullptr) return KyrVltEnv::serr();
    // One object per thread: it outlives this call, so a stream that belongs to it stays valid for
    // the caller, and threads do not share its state.
    static thread_local KyrOmpErrors counts;
    return counts.logerr(error);
}
uint32_t CountContext(KyrOmpRTEContext&)
{
    // fetch_add gives the value before the addition, so the first context gets 1 and the second 2.
    return g_contextCounter.fetch_add(1) + 1;
}
void NoUnregister(KyrOmpRTEContext&) {}

// Fills the table completely, so that the context can call a service without testing the pointer
// first.
KyrOmpModuleServices Defaults()
{
    KyrOmpModuleServices s;
    s.m_unit = NoUnit;
    s.m_value = NoValue;
    s.m_global = NoGlobal;
    s.m_setGlobal = NoSetGlobal;
    s.m_import = NoImport;
    s.m_flags = NoFlags;
    s.m_fileName = NoFileName;
    s.m_locateMethod = NoMethod;
    s.m_addMethod = NoAddMethod;
    s.m_createSession = NoSession;
    s.m_logerr = SettingsErrorStream;
    s.m_register = CountContext;
    s.m_unregister = NoUnregister;
    return s;
}

// The table in force for the process. It is replaced field by field without a lock, so services
// have to be set before other threads use contexts.
KyrOmpModuleServices g_services = Defaults();

// A null service resets the field to its default; it does not keep the one set before.
template <class F> void Fill(F& target, F given, F fallback)
{
    target = given != nullptr ? given : fallback;
}

// The environment's source "omp".
KyrVltEventSource& OmpSource()
{
    return KyrOmpEnv::env().EventSource();
}

// Event ids on the "omp" source. A run that counted errors emits kVmStopError in addition to
// kVmStop, not in its place.
enum : uint64_t { kVmThrow = 3, kVmStart = 4, kVmStop = 5, kVmStep = 6, kVmStopError = 7, kDumper = 8 };

KyrVltAny Int(uint32_t v)
{
    return KyrVltAny(static_cast<int>(v));
}

KyrVltAny Identifier(const KyrVltKeyString& key)
{
    KyrVltAny id;
    id.SetIdentifier(key);
    return id;
}

} // namespace

// Returns the whole previous table, so that a caller can put it back by passing the result in
// again. The copy must be taken before the first Fill overwrites a field.
KyrOmpModuleServices KyrOmpSetModuleServices(const KyrOmpModuleServices& s) noexcept
{
    const KyrOmpModuleServices previous = g_services;
    const KyrOmpModuleServices d = Defaults();
    Fill(g_services.m_unit, s.m_unit, d.m_unit);
    Fill(g_services.m_value, s.m_value, d.m_value);
    Fill(g_services.m_global, s.m_global, d.m_global);
    Fill(g_services.m_setGlobal, s.m_setGlobal, d.m_setGlobal);
    Fill(g_services.m_import, s.m_import, d.m_import);
    Fill(g_services.m_flags, s.m_flags, d.m_flags);
    Fill(g_services.m_fileName, s.m_fileName, d.m_fileName);
    Fill(g_services.m_locateMethod, s.m_locateMethod, d.m_locateMethod);
    Fill(g_services.m_addMethod, s.m_addMethod, d.m_addMethod);
    Fill(g_services.m_createSession, s.m_createSession, d.m_createSession);
    Fill(g_services.m_logerr, s.m_logerr, d.m_logerr);
    Fill(g_services.m_register, s.m_register, d.m_register);
    Fill(g_services.m_unregister, s.m_unregister, d.m_unregister);
    return previous;
}

const KyrOmpModuleServices& KyrOmpGetModuleServices() noexcept
{
    return g_services;
}

// --- construction --------------------------------------------------------------

KyrOmpRTEContext::KyrOmpRTEContext(KyrOmp_module* module, KyrOmp_driver* driver,
                                   KyrOmpRTETagBroker* broker) noexcept
    : m_module(module), m_broker(broker), m_driver(driver)
{
    // The environment is started before the registration service runs, since that service receives
    // this context and may rely on it.
    KyrOmpEnv::env().start();
    m_id = g_services.m_register(*this);
}

KyrOmpRTEContext::~KyrOmpRTEContext()
{
    m_broker = nullptr;
    // An error still pending here is dropped without a report, and while the context is still
    // registered.
    delete_error();
    g_services.m_unregister(*this);
}

KyrOmpCompilationUnit* KyrOmpRTEContext::GetUnit() const noexcept
{
    // A unit set on the context itself wins over the unit of its module.
    return m_unit != nullptr ? m_unit : g_services.m_unit(m_module);
}

KyrOmp_module* KyrOmpRTEContext::GetVMModule() const noexcept
{
    // The module of the code now executing. Enter changes it with each script call, so it can
    // differ from m_module, the module the context was made for.
    return m_vm.module;
}

uint32_t KyrOmpRTEContext::GetFlags() const noexcept
{
    // The flags follow the running code; before a first run there is no machine module and the
    // context's own is asked.
    return g_services.m_flags(m_vm.module != nullptr ? m_vm.module : m_module);
}

KyrVltAny KyrOmpRTEContext::GetVMInfo(const KyrVltKeyString& key) const
{
    return m_info[key];
}

void KyrOmpRTEContext::SetVMInfo(const KyrVltKeyString& key, const KyrVltAny& value)
{
    m_info.SetValue(key, value);
}

// --- running -------------------------------------------------------------------

void KyrOmpRTEContext::InitRumtime(const KyrOmpAny& self) noexcept
{
    // self may refer to something the machine holds, and the steps below drop its frames and clear
    // its self, so a copy is taken first.
    const KyrOmpAny scope(self);
    // The session is created once per context, not once per run.
    if (!m_initialised) {
        m_initialised = true;
        g_services.m_createSession(*this);
    }
    // A fresh run starts from empty stacks; stale frames of an earlier run
    // would otherwise pile up.
    m_vm.drop_frames(0);
    m_vm.sp = 0;
    m_vm.ReleaseRetired();
    m_errorCount = 0;
    // The budget is renewed for a fresh run. Nested runs do not pass through here and use up what
    // is left of the outer run's steps.
    m_stepsLeft = m_budget;
    m_vm.unit = GetUnit();
    m_vm.module = m_module;
    m_vm.entry = nullptr;
    m_vm.local = m_vm.local_size = 0;
    m_vm.flags = 0;
    if (m_vm.unit != nullptr) m_vm.unit->initGlobals();
    m_vm.pc = 0;
    // Lines are looked up at call_pc - 1, so 1 stands for the instruction at 0, while 0 would mean
    // that no position is known.
    m_vm.call_pc = 1;
    // Index 0 means that no try block is open. It is free for that use because the frame pushed
    // below takes place 0.
    m_vm.try_frame = 0;
    m_vm.self = KyrOmpAny();
    m_vm.push_frame(scope);
}

// A run inside a run (a native calling back into scripts) keeps the
// caller's state below a barrier: a try frame whose handler is the end of the
// current unit. A return or an End brings the loop to that end; a throw that
// nothing inside caught lands on the barrier and is thrown on to the caller.
HRESULT KyrOmpRTEContext::OpenBarrier(uint32_t& base, uint32_t& savedPc) noexcept
{
    // Each nested run is a native's C++ frame as well: bounded, so that a
    // script recursing through a native meets an error, not the stack's end.
    if (m_running >= kMaxNestedRuns) {
        KyrOmpRTEErrorDescription* d = NewError("OutOfBound", 'F');
        if (d != nullptr) d->parm(KyrVltKeyString("depth"), KyrVltAny(static_cast<int>(m_running)));
        raise(d);
        return VLT_E_RAISED;
    }
    // base is the frame count before the barrier and therefore also the barrier's index: with 3
    // frames open, base is 3, the barrier is frame 3 and the nested code's frames start at 4.
    base = m_vm.frame_count();
    savedPc = m_vm.pc;
    // The pc is moved before do_try so that the end of the unit becomes the barrier's handler. The
    // caller's pc is kept in savedPc, because the frame no longer records it.
    m_vm.pc = m_vm.unit != nullptr ? m_vm.unit->pc() : 0;
    if (m_vm.do_try(0) != 0) {
        // Restored before the error is made, since NewError takes the error's position from the
        // pc.
        m_vm.pc = savedPc;
        return StackOverflow();
    }
    return 0;
}

// Undoes OpenBarrier and tells from the frame count how the nested run went: more than base means
// it ended normally, exactly base means a throw consumed the barrier, fewer means the whole run
// was terminated. In the first case out is set if produced is true and a value lies above the
// barrier.
HRESULT KyrOmpRTEContext::CloseBarrier(uint32_t base, uint32_t savedPc, bool produced,
                                       KyrOmpAny& out) noexcept
{
    if (m_vm.frame_count() > base && m_vm.frame(base).kind() == KyrOmpCallExceptionContext::kTry) {
        const uint32_t barrierSp = m_vm.frame(base).sp;
        // With barrierSp 5, an sp of 6 means that the top slot is the result; an sp of 5 means
        // nothing was left and out stays as it was.
        if (produced && m_vm.sp > barrierSp) out = m_vm.top();
        // Frames the nested code left open above the barrier go first, so that the next pop_frame
        // takes the barrier itself.
        m_vm.drop_frames(base + 1);
        const KyrOmpCallExceptionContext frame = m_vm.pop_frame();
        m_vm.unwind(frame, KyrOmpAny());
        // Removes the empty value handed to unwind, so that the caller finds its stack as it was.
        m_vm.pop();
        m_vm.pc = savedPc;
        return 0;
    }
    if (m_vm.frame_count() == base && m_vm.sp > 0) {
        // Thrown to the barrier: on to the caller's try blocks.
        const KyrOmpAny thrown(std::move(m_vm.pop()));
        // Set before throwing on, so that an error created in do_throw names the caller's position
        // and not the end of the unit.
        m_vm.pc = savedPc;
        do_throw(thrown);
        return VLT_E_RAISED;
    }
    // The run was ended (an uncaught error): nothing to go back to.
    return VLT_E_RAISED;
}

// Runs the loop for the frames above base. The return value is 0 whatever happened; CloseBarrier
// judges the outcome from the frames.
HRESULT KyrOmpRTEContext::RunNested(uint32_t base) noexcept
{
    ++m_running;
    for (;;) {
        KyrXHContext frame;
        HRESULT hr = 0;
        if (frame.Run([&] { hr = RunMainLoop(); }) != 0) {
            PlatformError(frame);
            // At base or below, the barrier is gone or the run was terminated. Going on would
            // execute the caller's own code inside this inner loop. Above base, a try block of the
            // nested code took the error and the loop resumes there.
            if (m_vm.frame_count() <= base) break;
            continue;
        }
        // A nonzero result asks for another turn of the loop, as in Run, but here it is granted
        // only while the barrier still stands.
        if (hr == 0 || m_vm.frame_count() <= base) break;
    }
    --m_running;
    return 0;
}

HRESULT KyrOmpRTEContext::Evaluate(const KyrOmpAny& self, KyrOmpAny& out) noexcept
{
    // A nonzero count means that a run is in progress, so InitRumtime must not be called: it would
    // empty the stacks the caller is still using.
    if (m_running > 0) {
        // From a native: the module's code runs above the caller's frames.
        KyrOmpCompilationUnit* unit = GetUnit();
        if (unit == nullptr) return VLT_E_INVALID_OPERATION;
        uint32_t base = 0, savedPc = 0;
        if (OpenBarrier(base, savedPc) != 0) return VLT_E_RAISED;
        // The machine is switched to this context's module after the barrier has saved the
        // caller's state, which CloseBarrier brings back.
        m_vm.unit = unit;
        m_vm.module = m_module;
        m_vm.entry = nullptr;
        m_vm.local = m_vm.local_size = 0;
        m_vm.pc = 0;
        if (m_vm.push_frame(self) == nullptr) return StackOverflow();
        RunNested(base);
        return CloseBarrier(base, savedPc, true, out);
    }
    InitRumtime(self);
    const HRESULT hr = Run();
    // The result is taken even if errors were counted, so hr decides whether out can be trusted as
    // a success. With an empty stack out is not written.
    if (m_vm.sp > 0) out = m_vm.top();
    return hr;
}

HRESULT KyrOmpRTEContext::Invoke(const KyrOmpMethodEntry& entry, const KyrOmpAny& self, const KyrOmpAny& args,
                                 KyrOmpAny& out) noexcept
{
    if (m_running > 0) {
        // From a native: the call runs above the caller's frames.
        uint32_t base = 0, savedPc = 0;
        if (OpenBarrier(base, savedPc) != 0) return VLT_E_RAISED;
        int nargs = 0;
        // produced is false because self and the arguments pushed so far lie above the barrier and
        // would otherwise be taken for a result.
        if (PushArguments(&self, args, nargs) != 0) return CloseBarrier(base, savedPc, false, out);
        const HRESULT hr = CallME(self, entry, nargs, false);
        // A native has finished by now and leaves just the barrier above base. A script entry has
        // added a call frame that still needs the loop: with base 3, the count is 4 after a native
        // and 5 after a script call.
        if (hr >= 0 && m_vm.frame_count() > base + 1) RunNested(base);
        return CloseBarrier(base, savedPc, true, out);
    }
    InitRumtime(self);
    // The scope's frame pushed self: the called object.
    int nargs = 0;
    PushArguments(nullptr, args, nargs);
    // The call returns to the end of the unit, so that the loop stops there
    // instead of running the module's code.
    m_vm.pc = m_vm.unit != nullptr ? m_vm.unit->pc() : 0;
    // Counted as running during the call, so that a native calling back into Evaluate or Invoke
    // nests instead of resetting the machine under itself.
    ++m_running;
    {
        KyrXHContext frame;
        if (frame.Run([&] { CallME(self, entry, nargs, false); }) != 0) PlatformError(frame);
    }
    --m_running;
    // Executes the body if a script method was entered. After a native the pc is already at the
    // unit's end, so the loop has nothing to run, but pending errors are still reported and
    // counted.
    const HRESULT hr = Run();
    if (m_vm.sp > 0) out = m_vm.top();
    return hr;
}

// Spreads args over the stack: void gives no argument, a list gives one per item, another value
// gives one. So 7 yields nargs 1, a list of 10 and 20 yields 2 and an empty list 0. To pass a list
// as a single argument, wrap it in another list. nargs does not include self.
HRESULT KyrOmpRTEContext::PushArguments(const KyrOmpAny* self, const KyrOmpAny& args, int& nargs) noexcept
{
    nargs = 0;
    if (self != nullptr && PushChecked(*self) != 0) return VLT_E_RAISED;
    if (KyrOmpList* list = args.AsList()) {
        const int n = list->OpGetSize();
        // List items are numbered from 1.
        for (int i = 1; i <= n; ++i) {
            KyrOmpAny item;
            list->OpGetItem(KyrOmpAny(i), item);
            if (PushChecked(item) != 0) return VLT_E_RAISED;
            ++nargs;
        }
    } else if (!args.IsVoid()) {
        if (PushChecked(args) != 0) return VLT_E_RAISED;
        nargs = 1;
    }
    return 0;
}

HRESULT KyrOmpRTEContext::Run() noexcept
{
    ++m_running;
    if (OmpSource().IsEmitted(kVmStart)) OmpSource().Emit(kVmStart).add(Int(m_id)).Commit();
    if (m_vm.unit != nullptr) {
        for (;;) {
            KyrXHContext frame;
            HRESULT hr = 0;
            if (frame.Run([&] { hr = RunMainLoop(); }) != 0) {
                PlatformError(frame);
                // Entering the loop again is right in both cases: either a try block took the
                // error and the pc is at its handler, or Terminate has put the pc at the unit's
                // end and the loop stops.
                continue;
            }
            if (hr == 0) break;
        }
    } else {
        VLTASSERT_T(m_vm.unit != nullptr, "vm.m_mod");
    }
    // Must come before the count is read, because report_error is what increments m_errorCount for
    // the last pending error.
    report_error();
    const HRESULT result = m_errorCount > 0 ? VLT_E_RAISED : S_OK;
    if (OmpSource().IsEmitted(kVmStop))
        OmpSource().Emit(kVmStop).add(Int(m_id)).add(Int(m_errorCount)).Commit();
    if (m_errorCount > 0 && OmpSource().IsEmitted(kVmStopError))
        OmpSource().Emit(kVmStopError).add(Int(m_id)).add(Int(m_errorCount)).Commit();
    --m_running;
    return result;
}

// Turns an error that escaped from native code into a script error. Its name is the error's name,
// else its id, else "KyrError".
void KyrOmpRTEContext::PlatformError(KyrXHContext& frame) noexcept
{
    KyrError* error = frame.GetError();
    const char* name = error != nullptr ? error->GetName() : nullptr;
    if (name == nullptr || *name == 0) name = error != nullptr ? error->GetId() : nullptr;
    if (name == nullptr || *name == 0) name = "KyrError";
    // raise does not throw if the handler has set a state on the error. The throw counter shows
    // whether it did, which raise's return value does not.
    const uint64_t throws = m_throws;
    raise(name, 'E');
    // The error is cleared afterwards because name may point into it.
    frame.ClearError();
    // Nothing tells how far the native got: without a throw that reset the
    // stack, the run cannot go on.
    if (throws == m_throws) Terminate();
}

// Ends the run wherever it stands: frames are dropped, the outermost frame's unit becomes current
// again and the pc goes to its end, where the loop stops. An open barrier disappears too, which
// CloseBarrier recognises by a frame count below its base.
void KyrOmpRTEContext::Terminate() noexcept
{
    // Unit and stack height are read from frame 0 before drop_frames removes it.
    KyrOmpCompilationUnit* unit = m_vm.frame_count() > 0 ? m_vm.frame(0).unit : m_vm.unit;
    const uint32_t sp = m_vm.frame_count() > 0 ? m_vm.frame(0).sp : 0;
    m_vm.drop_frames(0);
    if (unit == nullptr) unit = GetUnit();
    m_vm.unit = unit;
    m_vm.module = m_module;
    m_vm.entry = nullptr;
    m_vm.local = m_vm.local_size = 0;
    m_vm.try_frame = 0;
    m_vm.self = KyrOmpAny();
    // The stack is only ever lowered here; a recorded height above the present one is ignored.
    if (sp <= m_vm.sp) m_vm.sp = sp;
    m_vm.pc = unit != nullptr ? unit->pc() : 0;
}

// Returns true when the run has been stopped for exceeding its step budget. Without kStepWatch no
// steps are counted.
bool KyrOmpRTEContext::Watch() noexcept
{
    if ((m_trace & kTraceStep) != 0) Trace();
    if ((m_trace & kStepWatch) == 0) return false;
    // A budget of 2 lets two calls pass, counting 2, 1, 0; the third raises the error.
    if (m_stepsLeft > 0) {
        --m_stepsLeft;
        return false;
    }
    KyrOmpRTEErrorDescription* d = NewError("StepBudgetExceeded", 'F');
    if (d != nullptr) d->parm(KyrVltKeyString("steps"), KyrVltAny(static_cast<double>(m_budget)));
    raise(d);
    // Whatever try block took it, the run ends here.
    Terminate();
    report_error();
    return true;
}

void KyrOmpRTEContext::Trace() noexcept
{
    if (OmpSource().IsEmitted(kVmStep))
        OmpSource().Emit(kVmStep).add(Int(m_id)).add(Int(m_vm.pc)).add(Int(m_trace)).Commit();
    // With kTraceBranch set, the dump at pc 0 is left out, though the step event above has been
    // emitted.
    if ((m_trace & kTraceBranch) != 0 && m_vm.pc == 0) return;
    m_vm.DumpState(KyrVltEnv::serr(), m_trace);
}

// --- the stack -----------------------------------------------------------------

HRESULT KyrOmpRTEContext::StackOverflow() noexcept
{
    KyrOmpRTEErrorDescription* d = NewError("OutOfBound", 'F');
    if (d != nullptr) d->parm(KyrVltKeyString("sp"), Int(m_vm.sp));
    m_stop = true;
    return raise(d);
}

// Takes the value an operation produced: an error description is raised, other values are pushed
// as the result.
HRESULT KyrOmpRTEContext::return_or_raise(KyrOmpAny& value) noexcept
{
    if (value.ExtendedKind() == vlt_exception) {
        if (auto* d = dynamic_cast<KyrOmpRTEErrorDescription*>(value.AsNode())) {
            // The description may have been made elsewhere, so it is given the present module, pc
            // and frame count for the report.
            d->SetScope(m_vm.module, m_vm.pc, m_vm.frame_count());
            // raise takes over one reference, which delete_error releases later; value keeps its
            // own.
            d->AddRef();
            return raise(d);
        }
    }
    return PushChecked(value);
}

// --- errors --------------------------------------------------------------------

KyrOmpRTEErrorDescription* KyrOmpRTEContext::NewError(const char* name, char severity) noexcept
{
    KyrOmpRTEErrorDescription* d = KyrOmpRTEErrorDescription::Create(KyrVltKeyString(name), severity);
    if (d != nullptr) d->SetScope(m_vm.module, m_vm.pc, m_vm.frame_count());
    return d;
}

// Takes over the caller's reference to the description. The result is VLT_E_RAISED on each path,
// whether the error was caught, suppressed by the handler or merely stored.
HRESULT KyrOmpRTEContext::raise(KyrOmpRTEErrorDescription* description) noexcept
{
    if (description == nullptr) return VLT_E_RAISED;
    // There is room for one pending error, so an earlier one is reported before it is replaced.
    if (m_error != nullptr) report_error();
    m_error = description;
    if (m_handler != nullptr) m_handler(*this, *description);
    // The handler can prevent the throw by setting a state. The description then stays pending
    // until the next raise or the end of the run.
    if (description->GetState() != 0) return VLT_E_RAISED;
    const char c = description->GetClass();
    // Errors and fatal errors are thrown. Other classes, such as warnings, are just kept for the
    // report and execution goes on.
    if (c == 'E' || c == 'F' || c == 'e' || c == 'f') {
        const KyrOmpAny thrown(description, vlt_exception);
        do_throw(thrown);
    }
    return VLT_E_RAISED;
}

KyrOmpRTEErrorDescription* KyrOmpRTEContext::raise(const char* name, char severity) noexcept
{
    KyrOmpRTEErrorDescription* d = NewError(name, severity);
    raise(d);
    // The pointer is compared but not followed, because the handler may have caused the
    // description to be released. A result that is not null can still be given parameters.
    return m_error == d ? d : nullptr;
}

bool KyrOmpRTEContext::convert_hresult(HRESULT code, const char*& name, char& severity) noexcept
{
    const KyrVltScriptError e = KyrVltResultScriptError(code);
    name = e.m_name;
    severity = e.m_letter;
    return e.m_name != nullptr;
}

HRESULT KyrOmpRTEContext::raise(HRESULT code) noexcept
{
    // Success codes pass through unchanged. A failure that has no script error creates no
    // description and yields just VLT_E_RAISED.
    if (code >= 0) return code;
    const char* name;
    char severity;
    if (!convert_hresult(code, name, severity)) return VLT_E_RAISED;
    raise(NewError(name, severity));
    return VLT_E_RAISED;
}

// Raises with the object, key, index, facet and value of the failed access attached. Unlike the
// overload above, it hands back the original code.
HRESULT KyrOmpRTEContext::raise(HRESULT code, const KyrOmpValue& record) noexcept
{
    const char* name;
    char severity;
    if (!convert_hresult(code, name, severity)) return code;
    KyrOmpRTEErrorDescription* d = NewError(name, severity);
    if (d == nullptr) return code;
    // Parameters first, so that the handler sees them.
    if (!record.m_object.IsVoid()) d->parm_object(record.m_object);
    if (!record.m_attribute.IsNull() && *record.m_attribute.asChar() != 0)
        d->parm(KyrVltKeyString("key"), Identifier(record.m_attribute));
    if (!record.m_index.IsVoid()) d->parm(KyrVltKeyString("index"), record.m_index);
    if (!record.m_facet.IsNull() && *record.m_facet.asChar() != 0)
        d->parm(KyrVltKeyString("facet"), Identifier(record.m_facet));
    d->parm(KyrVltKeyString("value"), record.m_value);
    raise(d);
    return code;
}

void KyrOmpRTEContext::delete_error() noexcept
{
    KyrOmpRTEErrorDescription* d = m_error;
    // Cleared first, so that code reached from GarbageCollect or Release does not find the dying
    // error through m_error.
    m_error = nullptr;
    if (d != nullptr) {
        d->GarbageCollect();
        d->Release();
    }
}

// Writes one line of the call chain as file(line) : type:value. Frames without a self, or whose
// self is an exception, are skipped.
void KyrOmpRTEContext::ScopeLine(KyrVltTextStream& out, const KyrOmpCallExceptionContext& frame)
{
    if (frame.self.IsVoid() || frame.self.ExtendedKind() == vlt_exception) return;
    unsigned int line =
        frame.unit != nullptr && frame.call_pc > 0 ? frame.unit->pc_to_lineno(frame.call_pc - 1) : 0;
    if (line == 0) line = 1;
    out << g_services.m_fileName(frame.module) << "(" << line << ") : ";
    if (KyrOmp_type* type = frame.self.GetOmpType()) type->OpDump(out, 1);
    out << ":" << static_cast<const KyrVltAny&>(frame.self) << "\n";
}

// Writes the pending error out and releases it. Handled errors, and warnings while bit 0x80 of the
// flags is clear, are released silently and not counted.
void KyrOmpRTEContext::report_error() noexcept
{
    KyrOmpRTEErrorDescription* d = m_error;
    if (d == nullptr) return;
    const char c = d->GetClass();
    const bool warning = c == 'W' || c == 'w';
    if (d->GetState() == KyrOmpRTEErrorDescription::kHandled || (warning && (GetFlags() & 0x80) == 0)) {
        delete_error();
        return;
    }
    const char* prefix = c == 'E' || c == 'e'   ? "error "
                         : warning              ? "warning "
                         : c == 'F' || c == 'f' ? "fatal error "
                                                : "";
    // A tool's handler takes the report whole instead of the error stream.
    KyrVltTextStream report;
    const bool hooked = KyrOmpDetail::DiagnosticsHooked();
    KyrVltTextStream& out = hooked ? report : g_services.m_logerr(*this, *d);
    out << KyrVlt::endl << prefix << "context:\n";
    out.Indent(1);
    unsigned int line = 0;
    if (KyrOmpCompilationUnit* unit = g_services.m_unit(d->GetModule()))
        line = d->GetPc() > 0 ? unit->pc_to_lineno(d->GetPc() - 1) : 0;
    else if (d->GetModule() == m_module && GetUnit() != nullptr)
        line = d->GetPc() > 0 ? GetUnit()->pc_to_lineno(d->GetPc() - 1) : 0;
    out << "source code line: " << line << "\n";
    const KyrVltKeyString valueKey("value");
    for (const KyrVltKeyValue& kv : d->Parameters()) {
        out << kv.m_key << ": ";
        const KyrOmpAny value(kv.m_value);
        if (kv.m_key == valueKey) {
            if (KyrOmp_type* type = value.GetOmpType()) type->OpDump(out, 1);
            out << ":";
        }
        out << static_cast<const KyrVltAny&>(value) << "\n";
    }
    out.Indent(-1);
    if (c != 'E' && c != 'e' && c != 'F' && c != 'f') {
    } else {
        // This count makes Run return VLT_E_RAISED, so a run with nothing but warnings succeeds.
        ++m_errorCount;
    }
    if (c != 'I' && c != 'i' && vlt_env().IsTrace()) {
        out << prefix << "scope:\n";
        ScopeLine(out, m_vm);
        // Walks from the innermost frame at the time of the error to the outermost. Frames unwound
        // since then are passed over: if 3 were recorded and 1 is left, just frame 0 is printed.
        for (uint32_t i = d->GetCsFrame(); i-- > 0;)
            if (i < m_vm.frame_count()) ScopeLine(out, m_vm.frame(i));
        if (c == 'F' || c == 'f') {
            out << "fatal error VM coredump follow:\n";
            m_vm.Crash(out);
            if (OmpSource().IsEmitted(kDumper)) OmpSource().Emit(kDumper).add(Int(m_id)).Commit();
        }
    }
    out.flush();
    if (hooked) {
        const KyrVltUTF8String text = report.ToUTF8String();
        const char* name = d->GetName().asChar();
        // Holds pointers into text and into the description, so it has to be used up before
        // delete_error below.
        const KyrOmpDiagnostic diagnostic = {c,
                                             name != nullptr ? name : "",
                                             name != nullptr ? name : "",
                                             g_services.m_fileName(d->GetModule()),
                                             static_cast<int>(line),
                                             text.rawMeat() != nullptr ? text.rawMeat() : ""};
        KyrOmpDetail::LogToFile(diagnostic);
        KyrOmpDiagnose(diagnostic);
    }
    delete_error();
}

HRESULT KyrOmpRTEContext::do_throw(const KyrOmpAny& value) noexcept
{
    // value may refer to a stack slot that the unwinding below releases, so the copy is what gets
    // pushed.
    const KyrOmpAny thrown(value);
    if (OmpSource().IsEmitted(kVmThrow))
        OmpSource().Emit(kVmThrow).add(Int(m_id)).add(thrown.Coerce(vlt_string)).Commit();
    // Counted for terminating throws as well: in both cases the stack was reset, and that is what
    // callers comparing the counter need to know.
    ++m_throws;
    const uint32_t tf = m_vm.try_frame;
    // A value the script threw itself that only the program's own frame (or
    // nothing) takes ends the run as an error, not as a success.
    const bool uncaught = tf == 0 || tf >= m_vm.frame_count() ||
                          m_vm.frame(tf).kind() != KyrOmpCallExceptionContext::kTry ||
                          m_vm.frame(tf).try_frame == 0;
    if (uncaught && m_error == nullptr && thrown.ExtendedKind() != vlt_exception) {
        // Created before the frames are dropped, so that it records the depth of the throw. An
        // error already pending describes the failure and is kept instead.
        if (KyrOmpRTEErrorDescription* d = NewError("UncaughtThrow", 'E')) {
            d->parm(KyrVltKeyString("value"), thrown);
            m_error = d;
        }
    }
    // An index beyond the frame stack means the machine's state is inconsistent, so it is dumped
    // and the run ended rather than unwound.
    if (tf > m_vm.frame_count()) {
        m_vm.Crash(KyrVltEnv::serr());
        VLTASSERT_T(tf <= m_vm.frame_count(), "0");
        Terminate();
        return VLT_E_RAISED;
    }
    if (tf == 0 || tf == m_vm.frame_count() || m_vm.frame(tf).kind() != KyrOmpCallExceptionContext::kTry) {
        // No try block is open: the run ends.
        Terminate();
        return VLT_E_RAISED;
    }
    // Copied because drop_frames(tf) removes this frame too, leaving frames 0 to tf - 1. For a
    // barrier that makes the count equal to base, the sign CloseBarrier looks for.
    KyrOmpCallExceptionContext frame = m_vm.frame(tf);
    m_vm.drop_frames(tf);
    m_vm.self = frame.self;
    // The kind bits describe the saved frame, not the running code, so they are masked out.
    m_vm.flags = frame.flags & ~KyrOmpCallExceptionContext::kKindMask;
    m_vm.unwind(frame, KyrOmpAny());
    // Cuts the stack back to its height at the try, so that the handler finds the thrown value
    // directly above it: a frame sp of 4 leaves sp at 5.
    m_vm.unwind(frame.sp);
    m_vm.push(thrown);
    return VLT_E_RAISED;
}

// Looks for an object of the given kind, starting with the current self and going outwards through
// the callers' frames; the nearest match wins. Check the kind of the result, since there may be no
// match.
KyrOmpAny KyrOmpRTEContext::GetFromFrame(KyrVltKind kind) const noexcept
{
    KyrOmpAny result;
    m_vm.self.Coerce(kind, result);
    for (uint32_t i = m_vm.frame_count(); result.ExtendedKind() != kind && i-- > 0;)
        m_vm.frame(i).self.Coerce(kind, result);
    return result;
}

// Sets the facet on the map at the top of the stack and leaves the map there. The stack must not
// be empty.
HRESULT KyrOmpRTEContext::AddFacet(const KyrVltKeyString& name, const KyrOmpAny& value) noexcept
{
    KyrOmpAny& target = m_vm.top();
    KyrVltKeyValueBlock* block = nullptr;
    if (target.ExtendedKind() == vlt_map)
        if (KyrOmpNode* node = target.AsNode()) block = node->AsFacetHolder();
    if (block == nullptr) {
        KyrOmpRTEErrorDescription* d = NewError("NotAFacetHolderBag", 'E');
        if (d != nullptr) d->parm_key(target, name);
        return raise(d);
    }
    block->SetValue(name, value);
    return 0;
}

// --- calls ---------------------------------------------------------------------

HRESULT KyrOmpRTEContext::Call(const KyrVltKeyString& name, int nargs)
{
    if (nargs < 0 || m_vm.sp < static_cast<uint32_t>(nargs) + 1) {
        KyrOmpRTEErrorDescription* d = NewError("InternalError", 'F');
        if (d != nullptr) d->parm(KyrVltKeyString("method"), Identifier(name));
        return raise(d);
    }
    // The object lies below its arguments: with sp 5 and nargs 2 it is in slot 2 and the arguments
    // are in 3 and 4. The check above guarantees that this does not go below 0.
    const uint32_t at = m_vm.sp - static_cast<uint32_t>(nargs) - 1;
    // The slot stays in place until CallME has taken its own copy.
    const KyrOmpAny& object = m_vm.at(at);
    const KyrOmpMethodEntry* method = object.LocateMethod(name);
    // The object's own methods win over functions of the running module.
    if (method == nullptr) method = g_services.m_locateMethod(m_vm.module, name);
    if (method == nullptr) {
        KyrOmpRTEErrorDescription* d = NewError("MethodNotFoundError", 'E');
        if (d != nullptr) d->parm_key(object, name);
        const uint64_t throws = m_throws;
        raise(d);
        if (throws == m_throws && at <= m_vm.sp) {
            // Not thrown: the call still leaves one result in place of its
            // object and arguments.
            m_vm.unwind(at);
            m_vm.push(KyrOmpAny());
        }
        return VLT_E_RAISED;
    }
    return CallME(object, *method, nargs, false);
}

// Expects the object and nargs arguments on top of the stack. A native has run when this returns;
// a script method has merely been entered, and its body runs in the main loop.
HRESULT KyrOmpRTEContext::CallME(const KyrOmpAny& self, const KyrOmpMethodEntry& entry, int nargs,
                                 bool discard)
{
    if (!VLTASSERT_T(entry.GetKind() != KyrOmpMethodEntry::kAbstract,
                     "cur.GetKind() != KyrOmpMethodEntry::ABSTRACT"))
        return E_NOTIMPL;
    if (nargs < 0 || m_vm.sp < static_cast<uint32_t>(nargs) + 1) {
        KyrOmpRTEErrorDescription* d = NewError("InternalError", 'F');
        if (d != nullptr) d->parm(KyrVltKeyString("method"), Identifier(entry.GetName()));
        return raise(d);
    }
    const uint32_t at = m_vm.sp - static_cast<uint32_t>(nargs) - 1;
    if (nargs < entry.GetMinArgs() || nargs > entry.GetMaxArgs()) {
        KyrOmpRTEErrorDescription* d = NewError("WrongNumberOfArgumentError", 'E');
        if (d != nullptr) d->parm_key(self, entry.GetName());
        const uint64_t throws = m_throws;
        raise(d);
        // Without a throw the operands are still on the stack and must be removed here; after one,
        // the stack already belongs to the handler. The empty result is pushed unless the caller
        // discards results.
        if (throws == m_throws && at <= m_vm.sp) {
            m_vm.unwind(at);
            if (!discard) m_vm.push(KyrOmpAny());
        }
        return VLT_E_RAISED;
    }
    if (entry.GetKind() == KyrOmpMethodEntry::kScript)
        return static_cast<KyrOmpScriptMethodEntry&>(const_cast<KyrOmpMethodEntry&>(entry))
            .Enter(KyrOmpAny(self), nargs, *this, discard ? 1 : 0);
    // The native's call removes the object's slot from the stack, so it works on a separate copy.
    KyrOmpAny object(self);
    const int hr =
        const_cast<KyrOmpMethodEntry&>(entry).Call(object, &m_vm.at(at + 1), nargs, *this, discard ? 1 : 0);
    return hr;
}

// --- method kinds ----------------------------------------------------------------

KyrOmpScriptMethodEntry* KyrOmpScriptMethodEntry::Create(const KyrVltKeyString& name) noexcept
{
    return new KyrOmpScriptMethodEntry(name);
}

KyrOmpScriptMethodEntry::~KyrOmpScriptMethodEntry() = default;

// Returns the slot index of the local. Parameters have to be declared before other locals, because
// arguments fill the slots from 0 on: two parameters and one local get 0, 1 and 2, with both
// argument limits raised by 2.
uint32_t KyrOmpScriptMethodEntry::DeclareLocal(const KyrVltKeyString& name, bool parameter) noexcept
{
    m_localNames.push_back(name);
    if (parameter) {
        ++m_minArgs;
        ++m_maxArgs;
    }
    return static_cast<uint32_t>(m_localNames.size() - 1);
}

KyrVltKeyString KyrOmpScriptMethodEntry::GetLocalName(uint32_t i) const noexcept
{
    return i < m_localNames.size() ? m_localNames[i] : KyrVltKeyString();
}

// The first declaration wins if a name occurs twice; -1 means not found.
int KyrOmpScriptMethodEntry::FindLocal(const KyrVltKeyString& name) const noexcept
{
    for (size_t i = 0; i < m_localNames.size(); ++i)
        if (m_localNames[i] == name) return static_cast<int>(i);
    return -1;
}

void KyrOmpScriptMethodEntry::GarbageCollect()
{
    m_module = nullptr;
    // Without a unit the entry can still be held by others, but Enter answers with an error
    // instead of running.
    m_unit = nullptr;
    m_pc = 0;
}

// The argument pointer is not needed: the arguments are already on the stack and become the first
// locals where they lie.
int KyrOmpScriptMethodEntry::Call(KyrOmpAny& self, KyrOmpAny*, int nargs, KyrOmpRTEContext& context,
                                  unsigned char discard)
{
    return Enter(KyrOmpAny(self), nargs, context, discard);
}

int KyrOmpScriptMethodEntry::Enter(KyrOmpAny&& self, int nargs, KyrOmpRTEContext& context,
                                   unsigned char discard)
{
    KyrOmpVMContext& vm = context.vm();
    if (m_unit == nullptr) {
        KyrOmpRTEErrorDescription* d = context.NewError("InternalError", 'F');
        if (d != nullptr) d->parm_key(self, GetName());
        return context.raise(d);
    }
    const uint32_t at = vm.sp - static_cast<uint32_t>(nargs) - 1;
    // Extra arguments beyond the declared locals keep their slots, so the larger of the two counts
    // is used.
    const uint32_t locals =
        GetLocalCount() > static_cast<uint32_t>(nargs) ? GetLocalCount() : static_cast<uint32_t>(nargs);
    // The caller's self moves into the saved frame: the call replaces it.
    KyrOmpCallExceptionContext* saved =
        vm.reserve(locals - static_cast<uint32_t>(nargs) + 1) ? vm.cspush(true) : nullptr;
    if (saved == nullptr) {
        KyrOmpRTEErrorDescription* d = context.NewError("OutOfBound", 'F');
        if (d != nullptr) d->parm(KyrVltKeyString("sp"), KyrVltAny(static_cast<int>(vm.sp)));
        return context.raise(d);
    }
    saved->set_kind(KyrOmpCallExceptionContext::kCall);
    if (discard) saved->flags |= KyrOmpCallExceptionContext::kDiscard;
    // The return cuts the stack back to the object's slot, so the result replaces the object and
    // its arguments.
    saved->sp = at;
    vm.local = at + 1;
    // Locals without an argument start empty. With sp 5, 2 arguments and 4 locals, local is 3, two
    // values are pushed and sp becomes 7.
    for (uint32_t n = static_cast<uint32_t>(nargs); n < locals; ++n)
        vm.push(KyrOmpAny());
    vm.local_size = locals;
    vm.pc = m_pc;
    vm.call_pc = m_pc;
    vm.entry = this;
    vm.module = m_module;
    vm.unit = m_unit;
    vm.self = std::move(self);
    return 0;
}

KyrOmpCPPNativeMethodEntry* KyrOmpCPPNativeMethodEntry::Create(const KyrVltKeyString& name,
                                                               KyrOmpNativeFunction function,
                                                               uint16_t minArgs, uint16_t maxArgs) noexcept
{
    return new KyrOmpCPPNativeMethodEntry(name, function, minArgs, maxArgs);
}

KyrOmpCPPNativeMethodEntry::~KyrOmpCPPNativeMethodEntry() = default;

int KyrOmpCPPNativeMethodEntry::Call(KyrOmpAny& self, KyrOmpAny* args, int nargs, KyrOmpRTEContext& context,
                                     unsigned char discard)
{
    KyrOmpVMContext& vm = context.vm();
    if (m_function == nullptr) {
        KyrOmpRTEErrorDescription* d = context.NewError("InternalError", 'F');
        if (d != nullptr) d->parm_key(self, GetName());
        context.raise(d);
        return -1;
    }
    const uint32_t at = vm.sp - static_cast<uint32_t>(nargs) - 1;
    // Noted to check afterwards that the function closed the frames and try blocks it opened.
    const uint32_t tf = vm.try_frame;
    const uint32_t frames = vm.frame_count();
    // Room for the result, so that the arguments do not move under the
    // function while it pushes.
    vm.reserve(4);
    const HRESULT hr = m_function(self, args, nargs, context);
    // A positive success code has pushed its result like S_OK.
    if (FAILED(hr)) return hr;
    if (!VLTASSERT_T(tf == vm.try_frame && frames == vm.frame_count(), "vm_tf == vm.try_frame"))
        return E_FAIL;
    KyrOmpAny result;
    // A result exists if sp rose above its starting height. With at 2 and 2 arguments that height
    // is 5, so an sp of 6 yields the top value; otherwise the result is empty.
    if (vm.sp > at + static_cast<uint32_t>(nargs) + 1) result = std::move(vm.pop());
    // Clears the object, the arguments and further values the function left, so that one result,
    // or none with discard, takes their place.
    if (at <= vm.sp) vm.unwind(at);
    if (!discard) vm.push(std::move(result));
    return 0;
}
