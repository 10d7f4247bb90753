// The machine's fast paths give what its general paths give: every binary
// arithmetic and compare instruction on a grid of plain and edge values runs
// with the fast paths on and off, and the results, the raised errors and the
// stack must agree. A replaced operator table turns the fast path off.
#include "KyrOmpAny.h"
#include "KyrOmpCompilationUnit.h"
#include "KyrOmpEnv.h"
#include "KyrOmpModule.h"
#include "KyrOmpOperators.h"
#include "KyrOmpRTEContext.h"
#include "KyrOmpRTEErrorDescription.h"
#include "KyrOmpScriptMethodEntry.h"
#include "KyrOmpTestUnitBuilder.h"
#include "KyrOmpTestValues.h"
#include "KyrVltSR.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

using kyrtest::Show;
using kyrtest::UnitBuilder;

std::string* g_errors = nullptr;

void Record(KyrOmpRTEContext&, KyrOmpRTEErrorDescription& error)
{
    if (g_errors != nullptr) *g_errors += std::string(error.GetName().asChar()) + ";";
    error.SetState(2);
}

struct Outcome
{
    HRESULT hr;
    uint64_t descriptor;
    KyrOmpAny top;
    uint32_t sp;
    std::string errors;
};

// Runs the unit with the fast paths as given.
Outcome Evaluate(KyrOmpCompilationUnit& unit, bool fast)
{
    const bool previous = KyrOmpSetFastPaths(fast);
    std::string errors;
    g_errors = &errors;
    KyrOmpRTEContext ctx(nullptr, nullptr, nullptr);
    ctx.BindUnit(&unit);
    ctx.set_error_handler(Record);
    KyrOmpAny out;
    const HRESULT hr = ctx.Evaluate(KyrOmpAny(), out);
    g_errors = nullptr;
    KyrOmpSetFastPaths(previous);
    return {hr, out.Descriptor(), out, ctx.vm().sp, errors};
}

// "a b op" twice (the second meets the slots the first left).
Outcome RunOp(const KyrOmpAny& a, const KyrOmpAny& b, KyrOmpSystemOp op, bool fast)
{
    KyrOmpCompilationUnit unit;
    UnitBuilder(unit).Pushc(a).Pushc(b).Sys(op).Imm(RTE_AddSp, -1).Pushc(a).Pushc(b).Sys(op).Link();
    return Evaluate(unit, fast);
}

// "a op op" for the unary instructions.
Outcome RunUnary(const KyrOmpAny& a, KyrOmpSystemOp op, bool fast)
{
    KyrOmpCompilationUnit unit;
    UnitBuilder(unit).Pushc(a).Sys(op).Sys(op).Link();
    return Evaluate(unit, fast);
}

// Both paths leave the same outcome.
void ExpectSame(const Outcome& fast, const Outcome& slow)
{
    EXPECT_EQ(fast.hr, slow.hr);
    EXPECT_EQ(fast.sp, slow.sp);
    EXPECT_EQ(fast.errors, slow.errors);
    EXPECT_EQ(fast.descriptor, slow.descriptor);
    EXPECT_EQ(KyrVltAny::Compare(fast.top, slow.top), 0) << Show(fast.top) << " / " << Show(slow.top);
}

std::vector<KyrOmpAny> Operands()
{
    return {KyrOmpAny(0),    KyrOmpAny(1),       KyrOmpAny(-1),          KyrOmpAny(7),
            KyrOmpAny(-3),   KyrOmpAny(INT_MAX), KyrOmpAny(INT_MIN),     KyrOmpAny(0.0),
            KyrOmpAny(-0.0), KyrOmpAny(1.0),     KyrOmpAny(1.0 + 1e-10), KyrOmpAny(1e-10),
            KyrOmpAny(2.5),  KyrOmpAny(-7.25),   KyrOmpAny(1e308),       KyrOmpAny::CreateBooleanValue(true),
            KyrOmpAny(),     KyrOmpAny("12")};
}

class FastPaths : public ::testing::TestWithParam<int>
{
protected:
    void SetUp() override { KyrOmpEnv::env().start(); }
};

TEST_P(FastPaths, BinaryInstructionsAgreeWithTheGeneralPath)
{
    const KyrOmpSystemOp op = static_cast<KyrOmpSystemOp>(GetParam());
    for (const KyrOmpAny& a : Operands()) {
        for (const KyrOmpAny& b : Operands()) {
            SCOPED_TRACE(Show(a) + " op " + std::to_string(GetParam()) + " " + Show(b));
            ExpectSame(RunOp(a, b, op, true), RunOp(a, b, op, false));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Operations, FastPaths, ::testing::Range(static_cast<int>(RTE_Mul), RTE_Cmp + 1));

TEST(FastPathUnary, NegationsAgreeWithTheGeneralPath)
{
    KyrOmpEnv::env().start();
    for (KyrOmpSystemOp op : {RTE_Neg, RTE_LNot, RTE_BNot})
        for (const KyrOmpAny& a : Operands()) {
            SCOPED_TRACE(Show(a) + " op " + std::to_string(op));
            ExpectSame(RunUnary(a, op, true), RunUnary(a, op, false));
        }
}

// Errors the fast path must leave to the general one, by name.
TEST(FastPathErrors, IntegerDivisionErrorsAreRaisedEitherWay)
{
    KyrOmpEnv::env().start();
    for (bool fast : {false, true}) {
        EXPECT_EQ(RunOp(KyrOmpAny(5), KyrOmpAny(0), RTE_Div, fast).errors, "DivisionByZero;DivisionByZero;");
        EXPECT_EQ(RunOp(KyrOmpAny(5), KyrOmpAny(0), RTE_Mod, fast).errors, "DivisionByZero;DivisionByZero;");
        EXPECT_EQ(RunOp(KyrOmpAny(INT_MIN), KyrOmpAny(-1), RTE_Div, fast).errors,
                  "ArithmeticOverflow;ArithmeticOverflow;");
        const Outcome wrap = RunOp(KyrOmpAny(INT_MAX), KyrOmpAny(1), RTE_Add, fast);
        EXPECT_EQ(static_cast<int>(wrap.top), INT_MIN);
        EXPECT_EQ(static_cast<int>(RunOp(KyrOmpAny(INT_MIN), KyrOmpAny(-1), RTE_Mod, fast).top), 0);
    }
}

KyrOmpAny& AlwaysFortyTwo(KyrOmpAny& out, const KyrOmpAny&, const KyrOmpAny&)
{
    out = KyrOmpAny(42);
    return out;
}

int Reversed(const KyrOmpAny& a, const KyrOmpAny& b)
{
    return KyrOmp::CompareDouble(b, a);
}

// A host that replaces a kind's table gets its own operators, fast paths or not.
TEST(FastPathTables, ReplacedTablesAreHonoured)
{
    KyrOmpEnv& env = KyrOmpEnv::env();
    env.start();
    const KyrOmpOperators intTable = *env.GetOperators(vlt_int);
    const KyrOmpOperators doubleTable = *env.GetOperators(vlt_double);
    KyrOmpArithmetic arithmetic = KyrOmp::IntegerArithmetic;
    arithmetic.m_add = &AlwaysFortyTwo;
    KyrOmpOperators replaced = intTable;
    replaced.m_arithmetic = &arithmetic;
    env.RegisterOperators(vlt_int, replaced);
    KyrOmpOperators reversed = doubleTable;
    reversed.m_compare = &Reversed;
    env.RegisterOperators(vlt_double, reversed);
    for (bool fast : {false, true}) {
        EXPECT_EQ(static_cast<int>(RunOp(KyrOmpAny(1), KyrOmpAny(2), RTE_Add, fast).top), 42);
        EXPECT_EQ(RunOp(KyrOmpAny(1.0), KyrOmpAny(2.0), RTE_Lt, fast).top.GetBoolean(), 0);
    }
    env.RegisterOperators(vlt_int, intTable);
    env.RegisterOperators(vlt_double, doubleTable);
    EXPECT_EQ(static_cast<int>(RunOp(KyrOmpAny(1), KyrOmpAny(2), RTE_Add, true).top), 3);
    EXPECT_EQ(RunOp(KyrOmpAny(1.0), KyrOmpAny(2.0), RTE_Lt, true).top.GetBoolean(), 1);
}

// Globals by key handle: many names (more than the cache has slots, so that
// they share slots), written and read under identifiers and texts, with
// the map's order and contents the same on both paths.
TEST(FastPathGlobals, ManyGlobalsReadAndWrittenAlike)
{
    KyrOmpEnv::env().start();
    std::vector<std::string> dumps;
    for (bool fast : {false, true}) {
        const bool previous = KyrOmpSetFastPaths(fast);
        KyrVltSR<KyrOmp_module> m(KyrOmp_module::Create(), vlt_steal);
        for (int round = 0; round < 3; ++round)
            for (int i = 0; i < 100; ++i) {
                const std::string name = "g" + std::to_string(i * 7 % 100);
                m->PutGlobalSymbol(KyrVltKeyString(name.c_str()), KyrOmpAny(i + round));
                const KyrOmpAny* read = m->GetGlobalSymbol(KyrVltKeyString(name.c_str()));
                ASSERT_NE(read, nullptr);
                EXPECT_EQ(read->GetInteger(), i + round);
                const KyrOmpAny* byText = m->GetGlobalSymbol(KyrOmpAny(name.c_str()));
                ASSERT_NE(byText, nullptr);
                EXPECT_EQ(byText, read);
            }
        EXPECT_EQ(m->GetGlobalSymbol(KyrVltKeyString("g100")), nullptr);
        EXPECT_FALSE(m->SetGlobalSymbol(KyrOmpAny("g5"), KyrOmpAny(0)));
        std::string dump;
        for (const auto& [key, value] : m->GlobalSymbols())
            dump += Show(key) + "=" + Show(value) + ";";
        dumps.push_back(dump);
        KyrOmpSetFastPaths(previous);
    }
    EXPECT_EQ(dumps[0], dumps[1]);
}

HRESULT NoResult(KyrOmpAny&, KyrOmpAny*, int, KyrOmpRTEContext& context)
{
    return context.return_none();
}

// A module's remembered methods follow every change of its methods.
TEST(FastPathMethods, ReplacedAndCopiedMethodsAreFound)
{
    KyrOmpEnv::env().start();
    const KyrVltKeyString name("m");
    KyrVltSR<KyrOmpMethodEntry> first(KyrOmpCPPNativeMethodEntry::Create(name, NoResult, 0, 0), vlt_steal);
    KyrVltSR<KyrOmpMethodEntry> second(KyrOmpCPPNativeMethodEntry::Create(name, NoResult, 0, 0), vlt_steal);
    KyrVltSR<KyrOmpMethodEntry> third(KyrOmpCPPNativeMethodEntry::Create(name, NoResult, 0, 0), vlt_steal);
    KyrVltSR<KyrOmp_module> m(KyrOmp_module::Create(), vlt_steal);
    KyrVltSR<KyrOmp_module> other(KyrOmp_module::Create(), vlt_steal);
    EXPECT_EQ(m->LocateMethod(name), KyrOmpEnv::env().basic_kind(vlt_module)->InstanceLocateMethod(name));
    m->AddOSMLMethod(*first.Get());
    EXPECT_EQ(m->LocateMethod(name), first.Get());
    EXPECT_EQ(m->LocateMethod(name), first.Get());
    m->AddOSMLMethod(*second.Get());
    EXPECT_EQ(m->LocateMethod(name), second.Get());
    other->AddOSMLMethod(*third.Get());
    m->CopySymbolsFrom(*other.Get());
    EXPECT_EQ(m->LocateMethod(name), third.Get());
    m->GarbageCollect();
    EXPECT_EQ(m->LocateMethod(name), KyrOmpEnv::env().basic_kind(vlt_module)->InstanceLocateMethod(name));
}

// The switch answers the choice it replaces.
TEST(FastPathTables, SwitchReportsThePreviousChoice)
{
    const bool first = KyrOmpSetFastPaths(false);
    EXPECT_FALSE(KyrOmpSetFastPaths(true));
    EXPECT_TRUE(KyrOmpSetFastPaths(first));
}

} // namespace
