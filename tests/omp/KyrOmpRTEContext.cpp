// The virtual machine: each opcode family on units built by the test
// builder, try and catch, errors and their reports, the depth limit, runs
// and invocations, events, and the opcodes that reach the host. Every test
// runs with both dispatch forms of the loop.
#include "KyrOmpRTEContext.h"

#include "KyrError.h"
#include "KyrOmpEnv.h"
#include "KyrOmpScriptMethodEntry.h"
#include "KyrOmpTestHost.h"
#include "KyrOmpTestUnitBuilder.h"
#include "KyrOmpTestValues.h"
#include "KyrOmpValue.h"
#include "KyrTestSupport.h"
#include "KyrVltEnv.h"
#include "KyrVltEvent.h"
#include "KyrVltResult.h"
#include "KyrVltTextStream.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

using namespace kyrtest;

namespace {

// Runs small units of bytecode, put together by hand, on the virtual machine and checks the result
// code, the top value, the stack size and the logged report. The module services are plain
// function pointers that cannot carry a test object, so they reach the running test through these
// globals. SetUp points them at members of the fixture, which makes them valid only while a test
// runs. A typical test emits code with the builder, links it, evaluates it on a new context and
// compares the outcome.
KyrVltTextStream* g_log = nullptr;
std::map<std::string, KyrOmpMethodEntry*>* g_methods = nullptr;
uint32_t g_flags = 0;

KyrVltTextStream& TestLog(KyrOmpRTEContext&, const KyrOmpRTEErrorDescription&)
{
    return *g_log;
}
// A name that is not registered gives null, which the machine turns into an error with the object
// and the name as its parameters; the MethodNotFound row relies on this. The entry stays owned by
// the map.
const KyrOmpMethodEntry* TestMethods(KyrOmp_module*, const KyrVltKeyString& name)
{
    auto it = g_methods->find(name.asChar());
    return it != g_methods->end() ? it->second : nullptr;
}
// Reads the global at the time of the call, so a test can change the flags after SetUp has
// installed the services.
uint32_t TestFlags(KyrOmp_module*)
{
    return g_flags;
}

KyrOmpAny Id(const char* name)
{
    return KyrOmpAny::CreateIdentifier(KyrVltKeyString(name));
}

std::string Text(const KyrVltTextStream& s)
{
    const KyrVltUTF8String t = s.ToUTF8String();
    // A stream without text may hand out a null pointer, and building a std::string from null is
    // undefined, so it is turned into an empty text.
    return t.rawMeat() != nullptr ? t.rawMeat() : "";
}

// The parameter selects the dispatch form of the machine's loop. Dispatch form and services are
// process-wide settings, so the fixture saves the former ones and puts them back, and the tests do
// not affect each other.
class VMTest : public ::testing::TestWithParam<bool>
{
protected:
    void SetUp() override
    {
        KyrOmpEnv::env().start();
        m_previousDispatch = KyrOmpSetLabelDispatch(GetParam());
        g_log = &m_log;
        g_methods = &m_methods;
        // The fixture is new for each test but this global is not, so flags left by an earlier
        // test have to be cleared.
        g_flags = 0;
        KyrOmpModuleServices s;
        s.m_logerr = TestLog;
        s.m_locateMethod = TestMethods;
        s.m_flags = TestFlags;
        m_previous = KyrOmpSetModuleServices(s);
    }
    // The former services come back first, so no lookup reaches the map while its entries are
    // released. The map holds one reference to each entry, the one from its creation.
    void TearDown() override
    {
        KyrOmpSetModuleServices(m_previous);
        KyrOmpSetLabelDispatch(m_previousDispatch);
        for (auto& [name, entry] : m_methods)
            entry->Release();
    }

    // A script method of the unit: its code starts at the current position.
    KyrOmpScriptMethodEntry* Method(KyrOmpCompilationUnit& unit, const char* name, int params, int locals = 0)
    {
        KyrOmpScriptMethodEntry* m = KyrOmpScriptMethodEntry::Create(KyrVltKeyString(name));
        // The names v0, v1 and so on are declared with the parameters first. For one parameter and
        // one local, index 0 is the argument and index 1 the local, which are the numbers that LdL
        // and StL take in the bodies.
        for (int i = 0; i < params + locals; ++i)
            m->DeclareLocal(KyrVltKeyString(("v" + std::to_string(i)).c_str()), i < params);
        // The entry point is the unit's position right now. Method must therefore be called after
        // the code before the body is emitted and before the first instruction of the body.
        m->SetCode(nullptr, &unit, unit.pc());
        // A test that loops over several units registers the same name again, as the recursion
        // test does with `f`. The former entry is released here because TearDown sees only the
        // last one.
        if (m_methods.count(name)) m_methods[name]->Release();
        m_methods[name] = m;
        return m;
    }
    // Puts a C++ function in the same map as the script methods, so a Call by name finds both
    // kinds in the same way. The two counts are the smallest and largest number of arguments
    // accepted.
    void Native(const char* name, KyrOmpNativeFunction f, uint16_t minArgs, uint16_t maxArgs)
    {
        m_methods[name] = KyrOmpCPPNativeMethodEntry::Create(KyrVltKeyString(name), f, minArgs, maxArgs);
    }

    // Evaluates the unit on a new context; result code, top value and stack size.
    struct Outcome
    {
        HRESULT hr;
        std::string top;
        // Includes the self of the run. A program that leaves one result ends with 2, and a run
        // ended by an uncaught error with 0.
        uint32_t sp;
    };
    // Uses a new context for each call, so no stack or error state passes from one unit to the
    // next. The unit must be linked before it gets here.
    Outcome Evaluate(KyrOmpCompilationUnit& unit, const KyrOmpAny& self = KyrOmpAny(),
                     KyrOmp_driver* driver = nullptr, KyrOmpRTETagBroker* broker = nullptr)
    {
        KyrOmpRTEContext ctx(nullptr, driver, broker);
        ctx.BindUnit(&unit);
        if (m_handler) ctx.set_error_handler(m_handler);
        KyrOmpAny out;
        const HRESULT hr = ctx.Evaluate(self, out);
        // With an empty stack there is no top value to show, so a dash stands in its place and
        // cannot be mistaken for a void result.
        return {hr, ctx.vm().sp > 0 ? Show(out) : "-", ctx.vm().sp};
    }

    KyrVltTextStream m_log;
    std::map<std::string, KyrOmpMethodEntry*> m_methods;
    KyrOmpModuleServices m_previous;
    bool m_previousDispatch = true;
    KyrOmpRTEContext::ErrorHandler m_handler = nullptr;
};

// --- plain operations -----------------------------------------------------------

struct OperationCase
{
    const char* name;
    // A plain function pointer is enough because the lambdas in the tables capture nothing, and it
    // lets the tables be constant arrays.
    void (*build)(UnitBuilder&);
    const char* top;
};

// The left operand is pushed first, so SubOrder computes 2 - 3 = -1. List indexes start at 1: item
// 1 of [5] is 5. The run's self is 10, which gives 10 + 10 = 20 in DupThis. LAnd keeps the false
// it tested and jumps, while LOr goes on to the right operand and ends with 1. AddSpVoidsSlots
// gives up a slot and takes it back, and finds void there instead of the old 1.
const OperationCase kOperations[] = {
    {"Add", [](UnitBuilder& b) { b.Imm(RTE_Pushi, 2).Imm(RTE_Pushi, 3).Sys(RTE_Add); }, "int:5"},
    {"SubOrder", [](UnitBuilder& b) { b.Imm(RTE_Pushi, 2).Imm(RTE_Pushi, 3).Sys(RTE_Sub); }, "int:-1"},
    {"Mul", [](UnitBuilder& b) { b.Imm(RTE_Pushi, 6).Imm(RTE_Pushi, 7).Sys(RTE_Mul); }, "int:42"},
    {"Mod", [](UnitBuilder& b) { b.Imm(RTE_Pushi, 7).Imm(RTE_Pushi, 3).Sys(RTE_Mod); }, "int:1"},
    {"DoubleAdd", [](UnitBuilder& b) { b.Double(1.5).Double(2.25).Sys(RTE_Add); }, "double:3.75"},
    {"Neg", [](UnitBuilder& b) { b.Imm(RTE_Pushi, 4).Sys(RTE_Neg); }, "int:-4"},
    {"BXor", [](UnitBuilder& b) { b.Imm(RTE_Pushi, 6).Imm(RTE_Pushi, 3).Sys(RTE_BXor); }, "int:5"},
    {"EqIntDouble", [](UnitBuilder& b) { b.Imm(RTE_Pushi, 1).Double(1.0).Sys(RTE_Eq); }, "boolean:true"},
    {"LtVoidTrue", [](UnitBuilder& b) { b.Sys(RTE_Pushn).Sys(RTE_Pusht).Sys(RTE_Lt); }, "boolean:true"},
    {"Ge", [](UnitBuilder& b) { b.Imm(RTE_Pushi, 1).Imm(RTE_Pushi, 2).Sys(RTE_Ge); }, "boolean:false"},
    {"Cmp", [](UnitBuilder& b) { b.Imm(RTE_Pushi, 1).Imm(RTE_Pushi, 2).Sys(RTE_Cmp); }, "int:-1"},
    {"LNot", [](UnitBuilder& b) { b.Imm(RTE_Pushi, 0).Sys(RTE_LNot); }, "boolean:true"},
    {"DupThis", [](UnitBuilder& b) { b.Sys(RTE_This).Sys(RTE_Dup).Sys(RTE_Add); }, "int:20"},
    {"ListItem",
     [](UnitBuilder& b) { b.Imm(RTE_Pushi, 5).Imm(RTE_NewListAppend).Imm(RTE_Pushi, 1).Sys(RTE_GetItem); },
     "int:5"},
    {"FusedDoubleList",
     [](UnitBuilder& b) { b.Double(2.5).Imm(RTE_NewListAppend).Double(3.5).Imm(RTE_Append); },
     "instance:[2.5, 3.5]"},
    {"SetItem",
     [](UnitBuilder& b) {
         // SetItem takes the list, the index and the new value in the order in which they were
         // pushed. Index 1 is the first item, so the 1 stored there becomes 9.
         b.Sys(RTE_NewList)
             .Imm(RTE_Pushi, 1)
             .Imm(RTE_Append)
             .Sys(RTE_Dup)
             .Imm(RTE_Pushi, 1)
             .Imm(RTE_Pushi, 9)
             .Sys(RTE_SetItem);
     },
     "instance:[9]"},
    {"IfTakesElse",
     [](UnitBuilder& b) {
         // Pushf makes If jump to `else`, so the 1 is skipped and 2 is left. The jumps name labels
         // that do not exist yet; Link fills in their targets, which is why it comes after the
         // last instruction.
         b.Sys(RTE_Pushf).Jump(RTE_If, "else").Imm(RTE_Pushi, 1).Jump(RTE_Jend, "end").Label("else");
         b.Imm(RTE_Pushi, 2).Label("end");
     },
     "int:2"},
    {"LAndShortCircuit",
     [](UnitBuilder& b) { b.Sys(RTE_Pushf).Jump(RTE_LAnd, "end").Imm(RTE_Pushi, 1).Label("end"); },
     "boolean:false"},
    {"LOrFallsThrough",
     [](UnitBuilder& b) { b.Sys(RTE_Pushf).Jump(RTE_LOr, "end").Imm(RTE_Pushi, 1).Label("end"); }, "int:1"},
    {"EndStops", [](UnitBuilder& b) { b.Imm(RTE_Pushi, 1).Sys(RTE_End).Imm(RTE_Pushi, 2); }, "int:1"},
    {"AddSpVoidsSlots", [](UnitBuilder& b) { b.Imm(RTE_Pushi, 1).Imm(RTE_AddSp, -1).Imm(RTE_AddSp, 1); },
     "void:null"},
};

TEST_P(VMTest, OperationsLeaveTheirResult)
{
    for (const OperationCase& c : kOperations) {
        SCOPED_TRACE(c.name);
        KyrOmpCompilationUnit unit;
        UnitBuilder b(unit);
        c.build(b);
        b.Link();
        const Outcome o = Evaluate(unit, KyrOmpAny(10));
        EXPECT_EQ(o.hr, S_OK);
        EXPECT_EQ(o.top, c.top);
        // The log is not emptied between the rows because none of them may write to it. Text left
        // by one row would make the later rows fail too.
        EXPECT_EQ(Text(m_log), "");
    }
}

TEST_P(VMTest, EmptyUnitEndsAtOnce)
{
    KyrOmpCompilationUnit unit;
    // Linked directly and without a builder, so the unit holds no instruction.
    unit.finish_link();
    const Outcome o = Evaluate(unit, KyrOmpAny(3));
    EXPECT_EQ(o.hr, S_OK);
    EXPECT_EQ(o.sp, 1u); // the self of the run
}

// --- errors ------------------------------------------------------------------------

struct FaultCase
{
    const char* name;
    void (*build)(UnitBuilder&);
    // The complete text of the log: a heading with the severity, the source line, and the
    // parameters of the error in the order in which they were set.
    const char* report;
};

// Faults of the script's values give an `error` heading, while a broken unit or stack gives a
// `fatal error` one. AddSpUnderflow starts with only the self on the stack, so 1 - 5 gives the
// reported -4. An instruction without an operand of its own is reported as opcode 0 with its
// number as the operand, as for the 39 here, while the opcode 150 is reported as itself.
const FaultCase kFaults[] = {
    {"GetItemNotAList", [](UnitBuilder& b) { b.Imm(RTE_Pushi, 1).Imm(RTE_Pushi, 1).Sys(RTE_GetItem); },
     "\nerror context:\n\tsource code line: 1\n\tobject: 1\n\tindex: 1\n"},
    {"GetItemOutOfBound",
     [](UnitBuilder& b) { b.Imm(RTE_Pushi, 5).Imm(RTE_NewListAppend).Imm(RTE_Pushi, 3).Sys(RTE_GetItem); },
     "\nerror context:\n\tsource code line: 1\n\tobject: [5]\n\tindex: 3\n"},
    {"LdLAtLocalCount", [](UnitBuilder& b) { b.Imm(RTE_LdL, 0); },
     "\nerror context:\n\tsource code line: 1\n\tlocal: 0\n"},
    {"StMVoidSelf", [](UnitBuilder& b) { b.Imm(RTE_StM, 0); },
     "\nerror context:\n\tsource code line: 1\n\tglobal: 0\n"},
    {"LdMOutOfRange", [](UnitBuilder& b) { b.Imm(RTE_LdM, 3); },
     "\nerror context:\n\tsource code line: 1\n\tglobal: 3\n"},
    {"AddSpUnderflow", [](UnitBuilder& b) { b.Imm(RTE_AddSp, -5); },
     "\nfatal error context:\n\tsource code line: 1\n\tsp: -4\n"},
    {"UnknownOpcode", [](UnitBuilder& b) { b.Sys(RTE_Father); },
     "\nfatal error context:\n\tsource code line: 1\n\topcode: 0\n\toperand: 39\n"},
    {"UnknownConstantOpcode", [](UnitBuilder& b) { b.Imm(150, 0); },
     "\nfatal error context:\n\tsource code line: 1\n\topcode: 150\n\toperand: 0\n"},
    {"ConstantIndexOutOfTable", [](UnitBuilder& b) { b.Imm(RTE_Pushc, 4); },
     "\nfatal error context:\n\tsource code line: 1\n\tindex: 4\n"},
    {"PcPastTheEnd", [](UnitBuilder& b) { b.Imm(RTE_Jend, 10); },
     "\nfatal error context:\n\tsource code line: 1\n"},
    {"ResumeWithoutTry", [](UnitBuilder& b) { b.Imm(RTE_Resume, 0); },
     "\nfatal error context:\n\tsource code line: 1\n"},
    {"PopFrameAtBase", [](UnitBuilder& b) { b.Sys(RTE_PopFrame).Sys(RTE_PopFrame); },
     "\nfatal error context:\n\tsource code line: 1\n"},
    {"MethodNotFound", [](UnitBuilder& b) { b.Imm(RTE_Pushi, 1).Pushc(Id("nothing")).Imm(RTE_Call, 0); },
     "\nerror context:\n\tsource code line: 1\n\tobject: 1\n\tkey: nothing\n"},
    {"AddOfList", [](UnitBuilder& b) { b.Sys(RTE_NewList).Imm(RTE_Pushi, 1).Sys(RTE_Sub); },
     "\nerror context:\n\tsource code line: 1\n\tobject: []\n\tvalue: int:1\n"},
};

// An uncaught error ends the run: nothing after it runs, the stack goes
// back to its base and the run answers VLT_E_RAISED.
TEST_P(VMTest, UncaughtErrorsEndTheRunWithTheirReport)
{
    for (const FaultCase& c : kFaults) {
        SCOPED_TRACE(c.name);
        // Closing the log and starting it again empties it, so the report of a row is compared
        // without those of the rows before it.
        m_log.Close();
        m_log.StartMemory();
        KyrOmpCompilationUnit unit;
        UnitBuilder b(unit);
        c.build(b);
        // A marker behind the faulty code. If the run went on after the error, this value would
        // stay on the stack and the expected size of 0 would not hold.
        b.Imm(RTE_Pushi, 77);
        b.Link();
        // The self is void here, and StMVoidSelf depends on that: the store has no object to go
        // to.
        const Outcome o = Evaluate(unit);
        EXPECT_EQ(o.hr, VLT_E_RAISED);
        EXPECT_EQ(o.sp, 0u);
        EXPECT_EQ(Text(m_log), c.report);
    }
}

TEST_P(VMTest, ErrorsCaughtByNameAndRethrown)
{
    // try { 1[1] } catch NotAList { 42 } -- then the same with a name that
    // does not match inside a try that catches it.
    KyrOmpCompilationUnit unit;
    // GetItem on the number 1 raises NotAList. The inner handler asks for OutOfBound, so its Catch
    // jumps to `rethrow`, and EndCatch passes the error on to the outer Try. There the name
    // matches, and the handler pushes the self. Resume ends a try block that went well and jumps
    // past its handler; this run does not reach the inner one.
    UnitBuilder b(unit);
    b.Jump(RTE_Try, "outer");
    b.Jump(RTE_Try, "inner");
    b.Imm(RTE_Pushi, 1).Imm(RTE_Pushi, 1).Sys(RTE_GetItem);
    b.Jump(RTE_Resume, "innerEnd");
    b.Label("inner")
        .Pushc(Id("OutOfBound"))
        .Jump(RTE_Catch, "rethrow")
        .Imm(RTE_Pushi, 1)
        .Jump(RTE_Jend, "innerEnd");
    // Reached when no name of the handler matched. Without EndCatch the error would be dropped at
    // this point, and the outer handler would not see it.
    b.Label("rethrow").Sys(RTE_EndCatch);
    b.Label("innerEnd").Jump(RTE_Resume, "end");
    b.Label("outer").Pushc(Id("NotAList")).Jump(RTE_Catch, "none").Sys(RTE_This).Jump(RTE_Jend, "end");
    b.Label("none").Sys(RTE_EndCatch);
    b.Label("end");
    b.Link();
    const Outcome o = Evaluate(unit, Str("module"));
    EXPECT_EQ(o.hr, S_OK);
    EXPECT_EQ(o.top, "string:\"module\"");
    EXPECT_EQ(o.sp, 2u); // self, then the handler's value: sp at Try + 1
    EXPECT_EQ(Text(m_log), "");
}

TEST_P(VMTest, ThrowAcrossMethodCallsRestoresTheCaller)
{
    KyrOmpCompilationUnit unit;
    UnitBuilder b(unit);
    b.Jump(RTE_Try, "handler");
    b.Imm(RTE_Pushi, 5).Imm(RTE_Pushi, 6).Pushc(Id("fails")).Imm(RTE_Call, 1);
    b.Jump(RTE_Resume, "end");
    b.Label("handler").Pushc(Id("ValueThrown")).Jump(RTE_Catch, "none").Sys(RTE_This).Jump(RTE_Jend, "end");
    b.Label("none").Sys(RTE_EndCatch);
    // The body of the method follows in the same unit, so End has to keep the module code from
    // running into it.
    b.Label("end").Sys(RTE_End);
    // fails(x): throws a text; its self is the called object.
    Method(unit, "fails", 1);
    // Leaves 5 + 6 = 11 on the stack before the throw. Unwinding has to remove it together with
    // the method's frame, and the handler's `This` then has to give "caller" and no longer the 5.
    b.Sys(RTE_This).Imm(RTE_LdL, 0).Sys(RTE_Add);
    b.Pushc(Str("ValueThrown")).Sys(RTE_Throw);
    b.Link();
    const Outcome o = Evaluate(unit, Str("caller"));
    EXPECT_EQ(o.hr, S_OK);
    EXPECT_EQ(o.top, "string:\"caller\"");
}

// --- calls and runs ------------------------------------------------------------------

// sum(n): total of 1..n in a loop over two locals.
KyrOmpScriptMethodEntry* BuildSum(VMTest&, UnitBuilder& b, KyrOmpScriptMethodEntry* m)
{
    // The call to Method stands among this function's arguments, so it is finished before the
    // first instruction is emitted here, and the entry point is this Pushi. Local 0 is n and local
    // 1 is the total.
    b.Imm(RTE_Pushi, 0).Imm(RTE_StL, 1);
    // The test comes before the body, so an n of 0 returns the total 0 at once. For n = 4 the loop
    // adds 4, 3, 2 and 1 and returns 10.
    b.Label("loop").Imm(RTE_LdL, 0).Imm(RTE_Pushi, 0).Sys(RTE_Gt).Jump(RTE_While, "done");
    b.Imm(RTE_LdL, 1).Imm(RTE_LdL, 0).Sys(RTE_Add).Imm(RTE_StL, 1);
    b.Imm(RTE_LdL, 0).Imm(RTE_Pushi, 1).Sys(RTE_Sub).Imm(RTE_StL, 0);
    // Goes back to the test and not to the start of the method, which would set the total to 0
    // again.
    b.Jump(RTE_Continue, "loop");
    b.Label("done").Imm(RTE_LdL, 1).Sys(RTE_Ret);
    return m;
}

TEST_P(VMTest, InvokeReturnsWithoutRunningTheModule)
{
    KyrOmpCompilationUnit unit;
    UnitBuilder b(unit);
    // The module's own code comes first in the unit. If Invoke started there instead of at the
    // entry point of `sum`, the result would be 99.
    b.Imm(RTE_Pushi, 99).Sys(RTE_End);
    KyrOmpScriptMethodEntry* sum = BuildSum(*this, b, Method(unit, "sum", 1, 1));
    b.Link();
    KyrOmpRTEContext ctx(nullptr, nullptr, nullptr);
    ctx.BindUnit(&unit);
    // Repeated on one context to show that a call leaves nothing behind: a stack that grew by a
    // slot or a frame in each round would fail from the second round on.
    for (int round = 0; round < 3; ++round) {
        KyrOmpAny out;
        EXPECT_EQ(ctx.Invoke(*sum, KyrOmpAny(), ScriptList({KyrOmpAny(10)}), out), S_OK);
        EXPECT_EQ(Show(out), "int:55");
        EXPECT_EQ(ctx.vm().sp, 1u);
        EXPECT_EQ(ctx.vm().frame_count(), 1u); // the frame of the run
    }
    // Evaluate again on the same context: same result, same stack.
    for (int round = 0; round < 2; ++round) {
        KyrOmpAny out;
        EXPECT_EQ(ctx.Evaluate(KyrOmpAny(), out), S_OK);
        EXPECT_EQ(Show(out), "int:99");
        // The self and the 99. Two rounds give the same size, so Evaluate clears what the former
        // run left before it starts.
        EXPECT_EQ(ctx.vm().sp, 2u);
    }
    // A wrong argument count is an error of the call, reported.
    KyrOmpAny out;
    // A void argument list counts as no arguments, while `sum` declares one parameter. The call
    // fails before the body runs, and the report names the method as `key`.
    EXPECT_EQ(ctx.Invoke(*sum, KyrOmpAny(), KyrOmpAny(), out), VLT_E_RAISED);
    EXPECT_NE(Text(m_log).find("key: sum"), std::string::npos);
}

TEST_P(VMTest, CallsByNameToScriptAndNativeMethods)
{
    Native(
        "twice",
        [](KyrOmpAny&, KyrOmpAny* args, int, KyrOmpRTEContext& c) -> HRESULT {
            return c.return_int(args[0].GetInteger() * 2);
        },
        1, 1);
    KyrOmpCompilationUnit unit;
    UnitBuilder b(unit);
    // A call takes the object first, then the arguments, then the name, and the operand of Call is
    // the number of arguments. The object is not used by either method, so a 0 does for it.
    b.Imm(RTE_Pushi, 0).Imm(RTE_Pushi, 4).Pushc(Id("sum")).Imm(RTE_Call, 1);    // 10
    b.Imm(RTE_Pushi, 0).Imm(RTE_Pushi, 21).Pushc(Id("twice")).Imm(RTE_Call, 1); // 42
    b.Sys(RTE_Add).Sys(RTE_End);
    BuildSum(*this, b, Method(unit, "sum", 1, 1));
    b.Link();
    const Outcome o = Evaluate(unit);
    EXPECT_EQ(o.hr, S_OK);
    EXPECT_EQ(o.top, "int:52");
    // The self and the sum 10 + 42. Had a call left its object, an argument or the name behind,
    // the size would be larger.
    EXPECT_EQ(o.sp, 2u);
}

// return inside a try block (and inside a scope) returns from the method.
TEST_P(VMTest, ReturnLeavesTryAndScopeFrames)
{
    KyrOmpCompilationUnit unit;
    UnitBuilder b(unit);
    // The module calls `early` and ends, so the top value is whatever the method returned.
    b.Imm(RTE_Pushi, 0).Pushc(Id("early")).Imm(RTE_Call, 0).Sys(RTE_End);
    Method(unit, "early", 0);
    // Ret runs with a try frame and a scope frame still open and with the 3 below the result. It
    // has to drop them all and give the 5 to the caller. The -1 and -2 further down would show
    // that the run had gone to the handler or to the end of the block instead.
    b.Jump(RTE_Try, "handler").Imm(RTE_Pushi, 3).Sys(RTE_PushFrame).Imm(RTE_Pushi, 5).Sys(RTE_Ret);
    b.Jump(RTE_Resume, "end");
    b.Label("handler").Imm(RTE_Pushi, -1).Sys(RTE_Ret);
    b.Label("end").Imm(RTE_Pushi, -2).Sys(RTE_Ret);
    b.Link();
    const Outcome o = Evaluate(unit, Str("m"));
    EXPECT_EQ(o.hr, S_OK);
    EXPECT_EQ(o.top, "int:5");
    EXPECT_EQ(o.sp, 2u);
}

TEST_P(VMTest, RunawayRecursionHitsTheDepthLimit)
{
    // Runaway calls can be stopped by the number of frames or by the size of the stack. Each round
    // gives a small value to one of these limits and 0 to the other, so both checks are tried.
    for (bool frames : {true, false}) {
        SCOPED_TRACE(frames ? "frames" : "stack");
        m_log.Close();
        m_log.StartMemory();
        KyrOmpCompilationUnit unit;
        UnitBuilder b(unit);
        b.Imm(RTE_Pushi, 0).Pushc(Id("f")).Imm(RTE_Call, 0).Sys(RTE_End);
        // Three locals per call make the stack grow faster than the frames, which suits the round
        // that limits the stack.
        Method(unit, "f", 0, 3);
        // The method calls itself without a condition, so only a limit can end the run.
        b.Imm(RTE_Pushi, 0).Pushc(Id("f")).Imm(RTE_Call, 0).Sys(RTE_Ret);
        b.Link();
        KyrOmpRTEContext ctx(nullptr, nullptr, nullptr);
        ctx.BindUnit(&unit);
        ctx.vm().SetLimits(frames ? 200 : 0, frames ? 0 : 500);
        KyrOmpAny out;
        EXPECT_EQ(ctx.Evaluate(KyrOmpAny(), out), VLT_E_RAISED);
        // A search with `rfind` at position 0 tests for a prefix. The value after `sp: ` is left
        // open because it depends on where the limit stopped the run.
        EXPECT_EQ(Text(m_log).rfind("\nfatal error context:\n\tsource code line: 1\n\tsp: ", 0), 0u)
            << Text(m_log);
        // The error takes down all frames, including that of the run, while a successful Invoke
        // keeps that one.
        EXPECT_EQ(ctx.vm().frame_count(), 0u);
    }
}

// A handled error is not thrown: the stack stays balanced (the failed
// instruction leaves void) and the run goes on.
TEST_P(VMTest, SuppressedRaiseKeepsTheStackBalanced)
{
    // State 2 marks the error as handled, so the raise does not turn into a throw. The lambda must
    // not capture anything, as the handler is a plain function pointer.
    m_handler = [](KyrOmpRTEContext&, KyrOmpRTEErrorDescription& e) { e.SetState(2); };
    KyrOmpCompilationUnit unit;
    UnitBuilder b(unit);
    // GetItem, the failed Call and the LdL with a bad index each take their operands and leave one
    // void. With the self that makes 1 + 3 = 4 slots, the size expected below.
    b.Imm(RTE_Pushi, 1).Imm(RTE_Pushi, 1).Sys(RTE_GetItem);
    b.Imm(RTE_Pushi, 0).Pushc(Id("missing")).Imm(RTE_Call, 0);
    b.Imm(RTE_LdL, 4);
    b.Link();
    const Outcome o = Evaluate(unit);
    EXPECT_EQ(o.hr, S_OK);
    EXPECT_EQ(o.sp, 4u);
    EXPECT_EQ(o.top, "void:null");
    EXPECT_EQ(Text(m_log), "");
}

TEST_P(VMTest, WarningsNeedTheModuleFlag)
{
    // The same warning is raised without and with the flag 0x80. Only the second round may write
    // to the log.
    for (uint32_t flags : {0u, 0x80u}) {
        m_log.Close();
        m_log.StartMemory();
        g_flags = flags;
        KyrOmpCompilationUnit unit;
        UnitBuilder(unit).Link();
        KyrOmpRTEContext ctx(nullptr, nullptr, nullptr);
        ctx.BindUnit(&unit);
        ctx.InitRumtime(KyrOmpAny());
        // One of the codes in the table of ResultCodesMapToErrors, and the only one there with the
        // severity W.
        ctx.raise(static_cast<HRESULT>(0x8004AF1Fu));
        ctx.report_error();
        EXPECT_EQ(Text(m_log), flags ? "\nwarning context:\n\tsource code line: 0\n" : "");
    }
}

TEST_P(VMTest, ResultCodesMapToErrors)
{
    const struct
    {
        uint32_t code;
        const char* name;
        // E stands for an error and W for a warning. The warning is the one that
        // WarningsNeedTheModuleFlag finds in the log only when the flag is set.
        char severity;
    } rows[] = {
        {0x8000FFFF, "UnexpectedResult", 'E'},
        {0x8004AF12, "CannotSetValueError", 'E'},
        {0x8004AF03, "OutOfBound", 'E'},
        {0x8004AF05, "ValueKindError", 'E'},
        {0x8004AF15, "InvalidOperation", 'E'},
        {0x8004AF02, "KeyNotFoundError", 'E'},
        {0x8004AE01, "NoLocalValueError", 'E'},
        {0x8004AF18, "DoesNotMatch", 'E'},
        {0x8004AF19, "CannotSetFacetError", 'E'},
        {0x8004AF1A, "CannotGetFacetError", 'E'},
        {0x8004AF04, "NotAList", 'E'},
        {0x8004AF1C, "ValueDoesNotExist", 'E'},
        {0x8004AF1D, "FeatureNotFoundError", 'E'},
        {0x8004AF1E, "CannotGetValueError", 'E'},
        {0x8004AF23, "ExpectingStartUp", 'E'},
        {0x8004AF24, "InstanceNamingError", 'E'},
        {0x8004AF20, "DuplicateNameError", 'E'},
        {0x8004AF1F, "MisuseOfAssignementOperator", 'W'},
        {0x80001234, "InvalidOperation", 'E'},
    };
    // The last row is a failure code with no name of its own. It still maps, to InvalidOperation,
    // so a failing call is not lost because its code is unknown.
    for (const auto& row : rows) {
        const char* name = nullptr;
        char severity = 0;
        // Stops at the first code without a mapping, and prints it, because the name would still
        // be null in the lines after it.
        ASSERT_TRUE(KyrOmpRTEContext::convert_hresult(static_cast<HRESULT>(row.code), name, severity))
            << row.code;
        EXPECT_STREQ(name, row.name);
        EXPECT_EQ(severity, row.severity);
    }
    const char* name = nullptr;
    char severity = 0;
    // Two codes have nothing to convert: 0 is success, and VLT_E_RAISED is the answer of a run
    // whose error was raised before. Mapping the latter would turn one error into two.
    EXPECT_FALSE(KyrOmpRTEContext::convert_hresult(0, name, severity));
    EXPECT_FALSE(KyrOmpRTEContext::convert_hresult(VLT_E_RAISED, name, severity));
}

TEST_P(VMTest, RaiseWithRecordSetsParametersInOrder)
{
    KyrOmpCompilationUnit unit;
    UnitBuilder(unit).Link();
    KyrOmpRTEContext ctx(nullptr, nullptr, nullptr);
    ctx.BindUnit(&unit);
    ctx.InitRumtime(KyrOmpAny());
    std::string seen;
    // The handler cannot capture the local text, so it goes through a static pointer. The pointer
    // is set anew below because this test runs once for each dispatch form, with a new local each
    // time.
    static std::string* s_seen;
    s_seen = &seen;
    ctx.set_error_handler([](KyrOmpRTEContext&, KyrOmpRTEErrorDescription& e) {
        for (const KyrVltKeyValue& kv : e.Parameters())
            *s_seen += std::string(kv.m_key.asChar()) + "=" + TextOf(KyrOmpAny(kv.m_value)) + ";";
        *s_seen += e.GetName().asChar();
        e.SetState(2);
    });
    // The three fields become the parameters `object`, `key` and `value`, in this order, whatever
    // order they are filled in here. The attribute is the one that appears as `key`.
    KyrOmpValue record;
    record.m_object = KyrOmpAny(7);
    record.m_attribute = KyrVltKeyString("size");
    record.m_value = Str("x");
    // The handler marks the error as handled, yet raise still returns the code it was given, so a
    // caller can pass the failure on.
    EXPECT_EQ(ctx.raise(VLT_E_OUT_OF_BOUND, record), VLT_E_OUT_OF_BOUND);
    EXPECT_EQ(seen, "object=7;key=size;value=\"x\";OutOfBound");
    // These three codes come back unchanged: success, an error raised before, and 5, which is a
    // success code too, as an HRESULT fails only when it is negative.
    EXPECT_EQ(ctx.raise(S_OK, record), S_OK);
    EXPECT_EQ(ctx.raise(VLT_E_RAISED, record), VLT_E_RAISED);
    EXPECT_EQ(ctx.raise(static_cast<HRESULT>(5)), 5);
}

// --- events, platform errors and dumps ------------------------------------------------

class Recorder : public KyrVltEventListener
{
public:
    std::vector<std::string> seen;
    // Turns an event into one line of text, its name followed by the values as a list, for example
    // `vmthrow [7,"oops"]` for a context with the id 7.
    void OnEvent(KyrVltEventContext& c) override
    {
        std::string line = c.GetEvent()->GetName().asChar();
        KyrOmpAny values(c.GetValues());
        if (KyrOmpList* l = values.AsList()) (void)l;
        line += " " + TextOf(values);
        seen.push_back(line);
    }
};

TEST_P(VMTest, EventsReachTheirListeners)
{
    KyrOmpCompilationUnit unit;
    UnitBuilder b(unit);
    // Throws inside a try block whose handler only ends the run. The error is therefore caught,
    // and the run stops in the normal way.
    b.Jump(RTE_Try, "h").Pushc(Str("oops")).Sys(RTE_Throw).Label("h").Sys(RTE_End);
    b.Link();
    KyrOmpRTEContext ctx(nullptr, nullptr, nullptr); // defines the "omp" events
    ctx.BindUnit(&unit);
    // The source is looked up after the context has been constructed, because that is what defines
    // its events.
    KyrVltEventSource* source = KyrVltEventController::get().GetSource(KyrVltKeyString("omp"));
    ASSERT_NE(source, nullptr);
    KyrVltEventSource& omp = *source;
    // The reference from `new` is handed over with vlt_steal, so the pointer does not add a second
    // one and the listener goes away with the test.
    KyrVltSR<Recorder> listener(new Recorder, vlt_steal);
    const KyrVltEventMask mask = KyrVltEventBit(3) | KyrVltEventBit(4) | KyrVltEventBit(5);
    omp.AddListener(*listener.Get(), mask);
    KyrOmpAny out;
    ctx.Evaluate(KyrOmpAny(), out);
    // The source outlives this test, so the listener has to be taken off, with the same mask,
    // before it is released.
    omp.RemoveListener(*listener.Get(), mask);
    const std::string id = std::to_string(ctx.GetId());
    ASSERT_EQ(listener.Get()->seen.size(), 3u);
    EXPECT_EQ(listener.Get()->seen[0], "vmstart [" + id + "]");
    EXPECT_EQ(listener.Get()->seen[1], "vmthrow [" + id + ",\"oops\"]");
    // Only the outermost try frame took the thrown value: the run reports it.
    EXPECT_EQ(listener.Get()->seen[2], "vmstop [" + id + ",1]");
}

TEST_P(VMTest, PlatformErrorOfANativeBecomesAScriptError)
{
    Native(
        "explode",
        [](KyrOmpAny&, KyrOmpAny*, int, KyrOmpRTEContext& c) -> HRESULT {
            c.return_int(1); // half-done work is dropped by the throw
            // The name given to the platform error is the one the script's Catch asks for below.
            // The throw leaves the function, so no return statement follows.
            KyrXHContext::Throw(new KyrError("Boom"));
        },
        0, 0);
    KyrOmpCompilationUnit unit;
    UnitBuilder b(unit);
    b.Jump(RTE_Try, "h").Imm(RTE_Pushi, 0).Pushc(Id("explode")).Imm(RTE_Call, 0).Jump(RTE_Resume, "end");
    b.Label("h").Pushc(Id("Boom")).Jump(RTE_Catch, "none").Imm(RTE_Pushi, 8).Jump(RTE_Jend, "end");
    b.Label("none").Sys(RTE_EndCatch).Label("end");
    b.Link();
    const Outcome o = Evaluate(unit);
    EXPECT_EQ(o.hr, S_OK);
    EXPECT_EQ(o.top, "int:8");
    // The self and the 8 of the handler. The 1 that the native function had returned before it
    // threw is not on the stack.
    EXPECT_EQ(o.sp, 2u);
}

TEST_P(VMTest, DumpDescribesABrokenFrameAndGoesOn)
{
    KyrOmpCompilationUnit unit;
    UnitBuilder(unit).Imm(RTE_Pushi, 1).Link();
    KyrOmpRTEContext ctx(nullptr, nullptr, nullptr);
    ctx.BindUnit(&unit);
    ctx.InitRumtime(KyrOmpAny(4));
    // Breaks the frame on purpose: only the self is on the stack, so sp is 1 and a local base of 5
    // lies beyond it. The dump has to name the failed rule and still print the frame and the slot
    // with the 4.
    ctx.vm().local = 5;
    ctx.vm().local_size = 2;
    KyrVltTextStream s;
    ctx.vm().Crash(s);
    const std::string dump = Text(s);
    EXPECT_NE(dump.find("Invariant failed : m_local < sp"), std::string::npos) << dump;
    EXPECT_NE(dump.find("-- stack\n   cs[0] self=void:"), std::string::npos) << dump;
    EXPECT_NE(dump.find("    @0 int:4\n"), std::string::npos) << dump;
}

// Step tracing writes the state before each instruction; the "branch" form
// writes nothing for the instruction at 0.
TEST_P(VMTest, StepTraceAndItsBranchForm)
{
    KyrOmpCompilationUnit unit;
    UnitBuilder(unit).Imm(RTE_Pushi, 1).Imm(RTE_Pushi, 2).Link();
    StderrCapture capture;
    // The capture keeps everything written since the test began. This offset marks where the text
    // of the former round ends, so each round looks only at its own.
    size_t seen = 0;
    for (bool branch : {false, true}) {
        SCOPED_TRACE(branch ? "branch" : "on");
        KyrOmpRTEContext ctx(nullptr, nullptr, nullptr);
        ctx.BindUnit(&unit);
        ctx.SetTraceFlags(KyrOmpRTEContext::kTraceStep | (branch ? KyrOmpRTEContext::kTraceBranch : 0));
        KyrOmpAny out;
        EXPECT_EQ(ctx.Evaluate(KyrOmpAny(), out), S_OK);
        // The stream is buffered, so without the flush the last lines of the trace might be
        // missing from the capture.
        KyrVltEnv::serr().flush();
        const std::string all = capture.text();
        const std::string text = all.substr(seen);
        seen = all.size();
        // The two sides agree when the line for pc 0 is present in the plain form and absent in
        // the branch form.
        EXPECT_EQ(text.find("pc=0       Pushi 1.") != std::string::npos, !branch) << text;
        // The state is written before the instruction runs, so sp is 2 here: the self and the 1
        // pushed at pc 0.
        EXPECT_NE(text.find("sp=2 pc=1       Pushi 2."), std::string::npos) << text;
    }
}

// --- the host ------------------------------------------------------------------------

TEST_P(VMTest, HostOpcodesWithDriverAndBroker)
{
    TestDriver driver;
    driver.instances["door"] = KyrOmpAny(12);
    // The broker is counted by reference. The test keeps the reference from `new` until its last
    // line, because it reads the recorded calls after the context of the run is gone.
    auto* broker = new TestTagBroker;
    broker->tags[3] = Str("three");
    broker->urns["urn:a"] = KyrOmpAny(1);
    KyrOmpCompilationUnit unit;
    UnitBuilder b(unit);
    b.Sys(RTE_Pushn).Pushc(Str("door")).Imm(RTE_LdInstance, 2); // 12
    b.Pushc(Str("x")).Sys(RTE_SolveIdentifier);                 // "x"
    b.Imm(RTE_LdByTag, 3);                                      // "three"
    b.Imm(RTE_Pushi, 9).Imm(RTE_StByTag, 4);                    // 9 stays
    b.Const(RTE_LdByUrn, Str("urn:a"));                         // 1
    b.Const(RTE_LdUnscopedInstance, Id("door"));                // 12 through the driver
    b.Const(RTE_PushDocumentScope, Str("doc")).Sys(RTE_CreateInContext);
    b.Link();
    const Outcome o = Evaluate(unit, Str("ctx"), &driver, broker);
    EXPECT_EQ(o.hr, S_OK) << Text(m_log);
    EXPECT_EQ(o.sp, 8u);
    // Driver and broker write to separate lists. The order is therefore checked within each list,
    // but not between a driver call and a broker call.
    const std::vector<std::string> calls = {"instance \"door\" 2 in null", "solve \"x\"",
                                            "unscoped door in \"ctx\"", "document \"doc\" 12"};
    EXPECT_EQ(driver.calls, calls);
    const std::vector<std::string> brokerCalls = {"get 3", "set 4 9", "urn urn:a", "set 1 \"ctx\""};
    EXPECT_EQ(broker->calls, brokerCalls);
    broker->Release();
}

struct HostFault
{
    const char* name;
    void (*build)(UnitBuilder&);
    const char* report;
};

// Run without a driver and a broker, these opcodes have to raise an error and must not use a null
// pointer. The reports have the plain `error` heading and, where there is one, the tag or the name
// that was asked for.
const HostFault kHostFaults[] = {
    {"LdInstance", [](UnitBuilder& b) { b.Sys(RTE_Pushn).Pushc(Str("a")).Imm(RTE_LdInstance, 0); },
     "\nerror context:\n\tsource code line: 1\n"},
    {"LdByTagNoBroker", [](UnitBuilder& b) { b.Imm(RTE_LdByTag, 2); },
     "\nerror context:\n\tsource code line: 1\n\ttag: 2\n"},
    {"TagNotPositive", [](UnitBuilder& b) { b.Imm(RTE_Pushi, 1).Imm(RTE_StByTag, 0); },
     "\nerror context:\n\tsource code line: 1\n\ttag: 0\n"},
    {"LdByUrnNoBroker", [](UnitBuilder& b) { b.Const(RTE_LdByUrn, Str("u")); },
     "\nerror context:\n\tsource code line: 1\n\turn: \"u\"\n"},
    {"PushScopeNothing", [](UnitBuilder& b) { b.Sys(RTE_Pushn).Const(RTE_PushScope, Str("c")); },
     "\nerror context:\n\tsource code line: 1\n\tid: \"c\"\n"},
    {"InContextNotSet", [](UnitBuilder& b) { b.Sys(RTE_CreateInContext); },
     "\nerror context:\n\tsource code line: 1\n"},
};

TEST_P(VMTest, HostOpcodesWithoutHost)
{
    for (const HostFault& c : kHostFaults) {
        SCOPED_TRACE(c.name);
        m_log.Close();
        m_log.StartMemory();
        KyrOmpCompilationUnit unit;
        UnitBuilder b(unit);
        c.build(b);
        b.Link();
        const Outcome o = Evaluate(unit);
        EXPECT_EQ(o.hr, VLT_E_RAISED);
        EXPECT_EQ(Text(m_log), c.report);
    }
    // A failing driver answer is raised, not taken for success.
    TestDriver driver;
    // Here a driver is present but answers with a failure code, so the error comes from its answer
    // and not from a missing host.
    driver.answer = VLT_E_KEY_NOT_FOUND;
    KyrOmpCompilationUnit unit;
    UnitBuilder(unit).Pushc(Str("x")).Sys(RTE_SolveIdentifier).Link();
    EXPECT_EQ(Evaluate(unit, KyrOmpAny(), &driver).hr, VLT_E_RAISED);
}

// Runs each VMTest once per dispatch form. The lambda puts `Labels` or `Switch` at the end of the
// test name, so a failure in just one form can be told at once.
INSTANTIATE_TEST_SUITE_P(Dispatch, VMTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Labels" : "Switch";
                         });

} // namespace
