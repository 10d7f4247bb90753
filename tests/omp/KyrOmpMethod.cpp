// Method calls: lookup along the type chain and then the module, argument
// counts, native registration and failures, the built-in methods of modules,
// classes and lists, and meta-declared methods run by the host.
#include "KyrOmpMethod.h"

#include "KyrOmpEnv.h"
#include "KyrOmpMetaData.h"
#include "KyrOmpRTEContext.h"
#include "KyrOmpTestHost.h"
#include "KyrOmpTestUnitBuilder.h"
#include "KyrOmpTestValues.h"
#include "KyrPlatformTest.h"
#include "KyrVltEnv.h"
#include "KyrVltKeyValueBlock.h"
#include "KyrVltResult.h"
#include "KyrVltTextStream.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using namespace kyrtest;

namespace {

// The service functions below are free functions with no parameter for the fixture, so they reach
// the members of the running test through these pointers, which SetUp points at them anew for each
// test.
std::map<std::string, KyrOmpMethodEntry*>* g_module = nullptr;
std::vector<std::string>* g_raised = nullptr;
KyrVltTextStream* g_log = nullptr;

// The module's own methods, then the built-ins of the module type.
const KyrOmpMethodEntry* ModuleMethods(KyrOmp_module*, const KyrVltKeyString& name)
{
    // The entry is handed out without an extra reference; m_module goes on owning it until
    // TearDown.
    auto it = g_module->find(name.asChar());
    if (it != g_module->end()) return it->second;
    // This fallback is why print, assert or __init__ can be called on a plain number: the number's
    // type does not know them, but the module type does.
    return KyrOmpEnv::env().basic_kind(vlt_module)->InstanceLocateMethod(name);
}
KyrVltTextStream& TestLog(KyrOmpRTEContext&, const KyrOmpRTEErrorDescription&)
{
    return *g_log;
}
void Record(KyrOmpRTEContext&, KyrOmpRTEErrorDescription& e)
{
    // Errors are kept by name in the order they are raised, including those that the script goes
    // on to catch.
    g_raised->push_back(e.GetName().asChar());
}

KyrOmpAny Id(const char* name)
{
    return KyrOmpAny::CreateIdentifier(KyrVltKeyString(name));
}

// The 99 is a result that the built-ins in these tests do not give, so seeing it proves that the
// registered native was the one called.
HRESULT Answer99(KyrOmpAny&, KyrOmpAny*, int, KyrOmpRTEContext& c)
{
    return c.return_int(99);
}

// Runs single method calls in a small hand-built unit. The module services are replaced for the
// time of a test, so that methods come from m_module and error texts go to a stream in memory.
class MethodTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        KyrOmpEnv::env().start();
        g_module = &m_module;
        g_raised = &m_raised;
        g_log = &m_log;
        m_log.StartMemory();
        KyrOmpModuleServices s;
        s.m_locateMethod = ModuleMethods;
        s.m_logerr = TestLog;
        // The services are shared by the whole process, so the earlier ones are kept for TearDown
        // to put back.
        m_previous = KyrOmpSetModuleServices(s);
    }
    void TearDown() override
    {
        // Put back before the entries are released, so that no lookup can find an entry that is
        // already gone.
        KyrOmpSetModuleServices(m_previous);
        for (auto& [name, entry] : m_module)
            entry->Release();
    }
    void ModuleNative(const char* name, KyrOmpNativeFunction f, uint16_t minArgs = 0, uint16_t maxArgs = 5)
    {
        // The map holds the reference from Create and TearDown releases what the map holds.
        // Register a name once per test, because a second entry would take the place of the first
        // without releasing it.
        m_module[name] = KyrOmpCPPNativeMethodEntry::Create(KyrVltKeyString(name), f, minArgs, maxArgs);
    }

    struct Outcome
    {
        HRESULT hr;
        KyrOmpAny top;
        // The height of the stack after the run: 2 when the call succeeded, for the run's self and
        // the result, and 0 when an error was not caught.
        uint32_t sp;
    };
    // Pushes self and the arguments, calls name and ends.
    Outcome CallOn(const KyrOmpAny& self, const char* name, std::initializer_list<KyrOmpAny> args,
                   KyrOmp_driver* driver = nullptr)
    {
        KyrOmpCompilationUnit unit;
        UnitBuilder b(unit);
        b.Sys(RTE_This); // self of the run, so that lists are not constants of the unit
        for (const KyrOmpAny& a : args)
            b.Pushc(a);
        // The callee's name goes on top of its arguments, and the count given to the call covers
        // neither self nor the name. A find(5, 2) becomes: self, 5, 2, `find`, call with 2, end.
        b.Pushc(Id(name)).Imm(RTE_Call, static_cast<int>(args.size())).Sys(RTE_End);
        b.Link();
        KyrOmpRTEContext ctx(nullptr, driver, nullptr);
        ctx.BindUnit(&unit);
        // Without this the names of raised errors would not reach m_raised, which the error tests
        // compare.
        ctx.set_error_handler(Record);
        KyrOmpAny out;
        const HRESULT hr = ctx.Evaluate(self, out);
        return {hr, out, ctx.vm().sp};
    }

    std::map<std::string, KyrOmpMethodEntry*> m_module;
    std::vector<std::string> m_raised;
    KyrVltTextStream m_log;
    KyrOmpModuleServices m_previous;
};

// Makes a class value from a type, which lets a test call class-level methods. A null type is
// accepted and is used below to provoke UnexpectedObject.
KyrOmpAny ClassValue(KyrOmp_type* type)
{
    return KyrOmpAny(type, vlt_class);
}

// --- built-ins ------------------------------------------------------------------------

TEST_F(MethodTest, BuiltinsGiveTheirResults)
{
    const KyrOmpAny list = ScriptList({KyrOmpAny(5), KyrOmpAny(6), KyrOmpAny(5)});
    const struct
    {
        KyrOmpAny self;
        const char* name;
        // The arrays behind these lists live as long as cases because the rows are initialized as
        // aggregates. With a constructor in the struct they would end with the declaration, and
        // the loop would read dead values.
        std::initializer_list<KyrOmpAny> args;
        std::string result;
    } cases[] = {
        {KyrOmpAny(3), "__init__", {KyrOmpAny(8)}, "int:3"},
        {KyrOmpAny(3), "__enter__", {}, "void:null"},
        {KyrOmpAny(3), "__leave__", {}, "void:null"},
        {KyrOmpAny(3), "assert", {KyrOmpAny::CreateBooleanValue(true)}, "void:null"},
        {KyrOmpAny(3), "assert", {KyrOmpAny(1), KyrOmpAny("Never")}, "void:null"},
        {KyrOmpAny(3), "print", {KyrOmpAny("a"), KyrOmpAny(1)}, "void:null"},
        {KyrOmpAny(3), "__trace__", {Id("unknown")}, "void:null"},
        {list, "length", {}, "int:3"},
        {ScriptList({}), "length", {}, "int:0"},
        {list, "find", {KyrOmpAny(5)}, "int:1"},
        {list, "find", {KyrOmpAny(5), KyrOmpAny(2)}, "int:3"},
        {list, "find", {KyrOmpAny(6), KyrOmpAny(3)}, "int:0"},
        {list, "find", {KyrOmpAny(7)}, "int:0"},
    };
    // The rows fix some less obvious results: __init__ gives back self, so 3 and not its argument
    // 8; a passing assert ignores the error name; find counts from 1, so looking for 5 from
    // position 2 gives 3, and 0 means not found.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " on " + Show(c.self));
        const Outcome o = CallOn(c.self, c.name, c.args);
        EXPECT_EQ(o.hr, S_OK);
        EXPECT_EQ(Show(o.top), c.result);
        EXPECT_EQ(o.sp, 2u); // the run's self and the one result
    }
    EXPECT_TRUE(m_raised.empty());
}

// Text forms with no separator, then a new line, on the error stream.
TEST_F(MethodTest, PrintWritesTextFormsToTheErrorStream)
{
    ::testing::internal::CaptureStderr();
    const Outcome o = CallOn(KyrOmpAny(0), "print",
                             {KyrOmpAny("a b"), KyrOmpAny(1), ScriptList({KyrOmpAny(2)}), KyrOmpAny(2.5)});
    // Text still held by the stream would miss the capture, so the flush has to come before the
    // captured text is fetched.
    KyrVltEnv::serr().flush();
    const std::string text = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(o.hr, S_OK);
    // Strings appear without quotes at the top level, and the blank inside "a b" is the string's
    // own.
    EXPECT_EQ(text, "a b1[2]2.5\n");
}

TEST_F(MethodTest, TypeSuperAndModuleBuiltins)
{
    KyrOmpEnv& env = KyrOmpEnv::env();
    Outcome o = CallOn(ClassValue(env.List()), "__super__", {});
    ASSERT_EQ(o.hr, S_OK);
    EXPECT_EQ(o.top.AsMetaType(), env.Collection());
    o = CallOn(ClassValue(env.Collection()), "__super__", {});
    ASSERT_EQ(o.hr, S_OK);
    // Collection is the top of this chain, so asking for its parent is not an error but gives
    // void.
    EXPECT_EQ(o.top.ExtendedKind(), vlt_void);
    o = CallOn(ScriptList({}), "__type__", {});
    ASSERT_EQ(o.hr, S_OK);
    EXPECT_EQ(o.top.AsMetaType(), env.List());
    o = CallOn(KyrOmpAny(1), "__module__", {});
    EXPECT_EQ(o.hr, S_OK);
}

TEST_F(MethodTest, TraceWordsSetAndClearTheFlags)
{
    KyrOmpCompilationUnit unit;
    UnitBuilder b(unit);
    // Pushes self, three words and the method's name, which matches the argument count of 3 in the
    // call below.
    b.Imm(RTE_Pushi, 0).Pushc(Id("state")).Pushc(Id("branch")).Pushc(Id("on")).Pushc(Id("__trace__"));
    b.Imm(RTE_Call, 3).Sys(RTE_End);
    b.Link();
    KyrOmpRTEContext ctx(nullptr, nullptr, nullptr);
    ctx.BindUnit(&unit);
    KyrVltTextStream quiet;
    quiet.StartMemory();
    // The tracing itself writes to the error stream; only the flags matter.
    KyrOmpAny out;
    // Cleared first, so that flags found after the run must have been set by the script.
    ctx.SetTraceFlags(0);
    (void)quiet;
    ctx.Evaluate(KyrOmpAny(), out);
    const uint32_t all =
        KyrOmpRTEContext::kTraceStep | KyrOmpRTEContext::kTraceBranch | KyrOmpRTEContext::kTraceState;
    // Masked, so the check holds even if other flags are set as well; the three words together
    // have to turn on these three.
    EXPECT_EQ(ctx.GetTraceFlags() & all, all);
}

// Each row must fail with exactly one named error. An assert without a name raises AssertionError
// and one with a name raises that name; the count errors cover both too few arguments (print with
// none) and too many (length with one).
TEST_F(MethodTest, BuiltinErrors)
{
    const struct
    {
        KyrOmpAny self;
        const char* name;
        std::initializer_list<KyrOmpAny> args;
        const char* error;
    } cases[] = {
        {KyrOmpAny(3), "assert", {KyrOmpAny::CreateBooleanValue(false)}, "AssertionError"},
        {KyrOmpAny(3), "assert", {KyrOmpAny(0), KyrOmpAny("BadInput")}, "BadInput"},
        {KyrOmpAny(3), "__super__", {}, "MethodNotFoundError"}, // class-level only
        {ClassValue(nullptr), "__super__", {}, "UnexpectedObject"},
        {KyrOmpAny(3), "length", {}, "MethodNotFoundError"},
        {KyrOmpAny(3), "print", {}, "WrongNumberOfArgumentError"},
        {KyrOmpAny(3), "__init__", {}, "WrongNumberOfArgumentError"},
        {ScriptList({}), "length", {KyrOmpAny(1)}, "WrongNumberOfArgumentError"},
        {ScriptList({}), "find", {KyrOmpAny(1), KyrOmpAny(1), KyrOmpAny(1)}, "WrongNumberOfArgumentError"},
        {KyrOmpAny(3), "nothing", {}, "MethodNotFoundError"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " on " + Show(c.self));
        // The list grows over the whole test, so it is emptied to let each row be checked for a
        // single error.
        m_raised.clear();
        const Outcome o = CallOn(c.self, c.name, c.args);
        EXPECT_EQ(o.hr, VLT_E_RAISED);
        ASSERT_EQ(m_raised.size(), 1u);
        EXPECT_EQ(m_raised[0], c.error);
        // An error that nothing catches empties the stack completely, down to the run's own self.
        EXPECT_EQ(o.sp, 0u);
    }
}

// Makes a script class, by default with no parent. The class is set up before it is boxed, and it
// is not released here because BoxingSteal hands the reference over to the returned value.
KyrOmpAny NewClass(const char* name, KyrOmp_type* super = nullptr)
{
    KyrOmp_class* cls = KyrOmp_class::Create(KyrVltKeyString(name));
    cls->InitSubClass(super, KyrOmpEnv::env(), vlt_instance);
    KyrOmpAny v;
    KyrOmpAny::BoxingSteal(cls, vlt_class, v);
    return v;
}

// add_key declares (and with a value sets) an attribute; key_exist tells
// declared from undeclared.
TEST_F(MethodTest, AddKeyAndKeyExist)
{
    const KyrOmpAny point = NewClass("PointForKeys");
    // The attribute's type is passed as a class value, in front of the attribute's name.
    const KyrOmpAny intType(KyrOmpEnv::env().basic_kind(vlt_int), vlt_class);
    EXPECT_EQ(Show(CallOn(point, "key_exist", {Id("x")}).top), "boolean:false");
    // Two arguments declare the attribute without giving it a value, and key_exist must already
    // answer true for it.
    Outcome o = CallOn(point, "add_key", {intType, Id("x")});
    EXPECT_EQ(o.hr, S_OK);
    EXPECT_EQ(Show(o.top), "boolean:true");
    EXPECT_EQ(Show(CallOn(point, "key_exist", {Id("x")}).top), "boolean:true");
    // With a third argument the attribute is declared and set in one call.
    o = CallOn(point, "add_key", {intType, Id("y"), KyrOmpAny(5)});
    EXPECT_EQ(Show(o.top), "boolean:true");
    EXPECT_EQ(Show(CallOn(point, "key_exist", {Id("y")}).top), "boolean:true");
    EXPECT_EQ(Show(CallOn(point, "key_exist", {Id("z")}).top), "boolean:false");
    EXPECT_TRUE(m_raised.empty());
    // A plain value has nothing to declare on.
    o = CallOn(KyrOmpAny(1), "add_key", {intType, Id("x")});
    EXPECT_EQ(o.hr, VLT_E_RAISED);
    EXPECT_EQ(o.sp, 0u);
    if (KyrOmpNode* node = point.AsNode()) node->GarbageCollect();
}

// Stands in for the module's global variables. It points at a local map of the test that uses it,
// so it is valid while that test runs.
std::map<std::string, KyrOmpAny>* g_globals = nullptr;
bool ReadGlobal(KyrOmp_module*, const KyrVltKeyString& name, KyrOmpAny& out)
{
    auto it = g_globals->find(name.asChar());
    // An unknown name leaves out as it was, and the false result is what tells the caller that the
    // global does not exist yet.
    if (it == g_globals->end()) return false;
    out = it->second;
    return true;
}
HRESULT WriteGlobal(KyrOmp_module*, const KyrVltKeyString& name, const KyrOmpAny& value)
{
    (*g_globals)[name.asChar()] = value;
    return S_OK;
}

// "__new_metadata__" makes the object once, tells the driver and keeps it as
// the module's global; a refusing driver raises with the name.
TEST_F(MethodTest, NewMetadataMadeOnceAndKeptAsGlobal)
{
    std::map<std::string, KyrOmpAny> globals;
    g_globals = &globals;
    // A fresh set of services, not a copy of the fixture's, so ModuleMethods and TestLog are not
    // in it during this test.
    KyrOmpModuleServices s;
    s.m_global = ReadGlobal;
    s.m_setGlobal = WriteGlobal;
    const KyrOmpModuleServices before = KyrOmpSetModuleServices(s);
    TestDriver driver;
    Outcome o = CallOn(KyrOmpAny(0), "__new_metadata__", {Id("Info")}, &driver);
    EXPECT_EQ(o.hr, S_OK);
    KyrOmp_metadata* made = o.top.AsMetaData();
    ASSERT_NE(made, nullptr);
    EXPECT_STREQ(made->GetName().asChar(), "Info");
    ASSERT_EQ(globals.count("Info"), 1u);
    EXPECT_EQ(globals["Info"].AsMetaData(), made);
    ASSERT_EQ(driver.calls.size(), 1u);
    // A prefix test: rfind with position 0 can match nowhere but at the start. What follows the
    // name in the driver's record is left open.
    EXPECT_EQ(driver.calls[0].rfind("metadata Info ", 0), 0u);
    // The second time the global is found: same object, driver not asked.
    o = CallOn(KyrOmpAny(0), "__new_metadata__", {Id("Info")}, &driver);
    EXPECT_EQ(o.top.AsMetaData(), made);
    // Still one call, which shows that the existing global was used and the driver was not asked
    // again.
    EXPECT_EQ(driver.calls.size(), 1u);

    driver.answer = E_FAIL;
    o = CallOn(KyrOmpAny(0), "__new_metadata__", {Id("Other")}, &driver);
    EXPECT_EQ(o.hr, VLT_E_RAISED);
    EXPECT_EQ(o.sp, 0u);
    ASSERT_EQ(m_raised.size(), 1u);
    EXPECT_EQ(m_raised[0], "InvalidOperation");
    // A refused object must not stay behind as a global, or the next call would find it and skip
    // the driver.
    EXPECT_EQ(globals.count("Other"), 0u);
    // Restored while globals still exists, because ReadGlobal and WriteGlobal work on that local
    // map. TearDown then restores the services from before the fixture.
    KyrOmpSetModuleServices(before);
    for (auto& [name, value] : globals)
        if (KyrOmpNode* node = value.AsNode()) node->GarbageCollect();
}

TEST_F(MethodTest, EnumBuiltinMakesAnEnumType)
{
    // The name is followed by two nulls, and the call must still give a type with that name.
    const Outcome o = CallOn(KyrOmpAny(0), "__enum__", {Id("Colour"), KyrOmpAny(), KyrOmpAny()});
    EXPECT_EQ(o.hr, S_OK);
    KyrOmp_type* type = o.top.AsMetaType();
    ASSERT_NE(type, nullptr);
    EXPECT_STREQ(type->get_name().asChar(), "Colour");
}

// --- lookup and registration ------------------------------------------------------------

// The type chain comes before the module: a list finds "find" on
// Collection, while a plain value falls back to the module's own "find".
TEST_F(MethodTest, TypeChainBeforeModule)
{
    ModuleNative("find", Answer99, 0, 2);
    ModuleNative("length", Answer99);
    const KyrOmpAny list = ScriptList({KyrOmpAny(4)});
    // The 1 is the position of the 4 as found by Collection's method; the module's native would
    // have given 99.
    EXPECT_EQ(Show(CallOn(list, "find", {KyrOmpAny(4)}).top), "int:1");
    EXPECT_EQ(Show(CallOn(list, "length", {}).top), "int:1");
    EXPECT_EQ(Show(CallOn(KyrOmpAny(1), "find", {KyrOmpAny(4)}).top), "int:99");
    // The module's own method hides the built-in of the module type.
    ModuleNative("__enter__", Answer99);
    // Without the registration above the same call gives void, as in the table of built-ins.
    EXPECT_EQ(Show(CallOn(KyrOmpAny(1), "__enter__", {}).top), "int:99");
}

// Answer1 and Answer2 differ in their result alone, so the number tells which class's entry was
// found.
HRESULT Answer1(KyrOmpAny&, KyrOmpAny*, int, KyrOmpRTEContext& c)
{
    return c.return_int(1);
}
HRESULT Answer2(KyrOmpAny&, KyrOmpAny*, int, KyrOmpRTEContext& c)
{
    return c.return_int(2);
}

// An instance finds its own class's method first, then its parents'; the
// module comes last. A class value sees the common class table first.
TEST_F(MethodTest, LookupOrderOfClassesAndInstances)
{
    const KyrOmpAny base = NewClass("LookupBase");
    // The leaf redefines "who" but not "inherited", and the module offers "who" as well, so each
    // step of the lookup has a name that can be found nowhere earlier.
    const KyrOmpAny leaf = NewClass("LookupLeaf", base.AsMetaType());
    KyrOmp::AddOSMLMethod(base.AsMetaType(), "who", 0, 0, Answer1);
    KyrOmp::AddOSMLMethod(base.AsMetaType(), "inherited", 0, 0, Answer1);
    KyrOmp::AddOSMLMethod(leaf.AsMetaType(), "who", 0, 0, Answer2);
    KyrOmp::AddOSMLMethod(leaf.AsMetaType(), "__super__", 0, 0, Answer99); // hidden by the common table
    ModuleNative("who", Answer99);
    ModuleNative("moduleOnly", Answer99);
    KyrOmpAny object;
    KyrOmpAny::BoxingSteal(new KyrOmp_instance(leaf.AsMetaType()), vlt_instance, object);
    const struct
    {
        KyrOmpAny self;
        const char* name;
        const char* result;
    } cases[] = {
        {object, "who", "int:2"},         // own class
        {object, "inherited", "int:1"},   // parent
        {object, "moduleOnly", "int:99"}, // module
        {object, "__init__", "int:0"},    // built-in of the module type, self returned
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // __init__ refuses a call without arguments, so that row alone passes one.
        const Outcome o =
            CallOn(c.self, c.name,
                   c.name == std::string("__init__") ? std::initializer_list<KyrOmpAny>{KyrOmpAny(0)}
                                                     : std::initializer_list<KyrOmpAny>{});
        EXPECT_EQ(o.hr, S_OK);
        // Here self must come back, so the nodes are compared: it has to be the same object and
        // not one that reads alike.
        if (c.name == std::string("__init__"))
            EXPECT_EQ(o.top.AsNode(), object.AsNode());
        else
            EXPECT_EQ(Show(o.top), c.result);
    }
    const Outcome o = CallOn(leaf, "__super__", {});
    // The leaf's own "__super__" would have given 99; getting the parent shows that the common
    // class table was asked first.
    EXPECT_EQ(o.top.AsMetaType(), base.AsMetaType());
    for (const KyrOmpAny* v : std::initializer_list<const KyrOmpAny*>{&object, &leaf, &base})
        if (KyrOmpNode* node = v->AsNode()) node->GarbageCollect();
}

TEST_F(MethodTest, AddOSMLMethodFormsInsertNativeEntries)
{
    KyrVltKeyValueBlock methods;
    ASSERT_EQ(KyrOmp::AddOSMLMethod(methods, "answer", 1, 3, Answer99), S_OK);
    KyrVltAny stored;
    ASSERT_EQ(methods.GetValue(KyrVltKeyString("answer"), stored), S_OK);
    // The raw pointer outlives the temporary value around it because stored and methods still hold
    // the entry.
    const KyrOmpMethodEntry* entry = KyrOmpAny(stored).AsDef();
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->GetKind(), KyrOmpMethodEntry::kNative);
    EXPECT_EQ(entry->GetMinArgs(), 1);
    EXPECT_EQ(entry->GetMaxArgs(), 3);
    EXPECT_STREQ(entry->GetName().asChar(), "answer");

    // The kind form reaches every value of the kind through its type.
    ASSERT_EQ(KyrOmp::AddOSMLMethod(vlt_double, "answerTest", 0, 0, Answer99), S_OK);
    EXPECT_EQ(Show(CallOn(KyrOmpAny(1.5), "answerTest", {}).top), "int:99");
    // An integer does not share the type of doubles, so the name is unknown to it.
    EXPECT_EQ(CallOn(KyrOmpAny(1), "answerTest", {}).hr, VLT_E_RAISED);
}

// A native that raises is caught by the script's handler with the stack as
// it was at the try; one that returns a positive success code still has its
// result taken and the stack lowered.
TEST_F(MethodTest, NativeFailuresAndSuccessCodesKeepTheStackBalanced)
{
    ModuleNative("fails", [](KyrOmpAny&, KyrOmpAny*, int, KyrOmpRTEContext& c) -> HRESULT {
        c.raise("NativeFailed", 'E');
        return VLT_E_RAISED;
    });
    // S_FALSE is a success code other than S_OK. The 5 must still be taken as the result, and the
    // run must not stop as if the call had failed.
    ModuleNative("soso", [](KyrOmpAny&, KyrOmpAny*, int, KyrOmpRTEContext& c) -> HRESULT {
        c.return_int(5);
        return S_FALSE;
    });
    ModuleNative("nothing", [](KyrOmpAny&, KyrOmpAny*, int, KyrOmpRTEContext&) -> HRESULT { return S_OK; });
    KyrOmpCompilationUnit unit;
    UnitBuilder b(unit);
    // Within the try, self 0, the argument 1 and the name are pushed for a call that raises, so
    // the stack is higher at the raise than it was at the try. Control goes to "h"; the resume on
    // the next line is the way out when nothing is raised.
    b.Jump(RTE_Try, "h").Imm(RTE_Pushi, 0).Imm(RTE_Pushi, 1).Pushc(Id("fails")).Imm(RTE_Call, 1);
    b.Jump(RTE_Resume, "after");
    // Compares the raised name with NativeFailed. A match ends the handler and goes on at "after";
    // any other name would go to "none", where the catch ends without having handled it.
    b.Label("h").Pushc(Id("NativeFailed")).Jump(RTE_Catch, "none").Jump(RTE_Jend, "after");
    b.Label("none").Sys(RTE_EndCatch).Label("after");
    // Self 0 and the arguments 1 and 2 are replaced by the one result 5, which stays on the stack
    // to the end.
    b.Imm(RTE_Pushi, 0).Imm(RTE_Pushi, 1).Imm(RTE_Pushi, 2).Pushc(Id("soso")).Imm(RTE_Call, 2);
    // A native that sets no result still leaves one value on the stack. Lowering the stack by one
    // drops it, and the 5 is on top again.
    b.Imm(RTE_Pushi, 0).Pushc(Id("nothing")).Imm(RTE_Call, 0).Imm(RTE_AddSp, -1);
    b.Sys(RTE_End);
    b.Link();
    KyrOmpRTEContext ctx(nullptr, nullptr, nullptr);
    ctx.BindUnit(&unit);
    ctx.set_error_handler(Record);
    KyrOmpAny out;
    EXPECT_EQ(ctx.Evaluate(KyrOmpAny(), out), S_OK);
    EXPECT_EQ(Show(out), "int:5");
    // The run's self and the 5. Values left over from the failed call or from the call without a
    // result would make this higher.
    EXPECT_EQ(ctx.vm().sp, 2u);
    // The error handler is told of the error although the script catches it.
    ASSERT_EQ(m_raised.size(), 1u);
    EXPECT_EQ(m_raised[0], "NativeFailed");
}

// --- meta-declared methods ---------------------------------------------------------------

long Doubler(const KyrFmAttributeValue& in, KyrFmAttributeValue& out)
{
    out.value = KyrVltAny(in.value.GetInteger() * 2);
    // Differs from the doubled value, so the test can see that the return value and the out value
    // travel separately.
    return 7;
}
int g_factoryCalls = 0;
// The library exports a factory, not the function itself. Counting the calls shows how often the
// entry looks the function up.
KyrOmpMetaDeclaredFunction DoublerFactory()
{
    ++g_factoryCalls;
    return Doubler;
}
KyrOmpMetaDeclaredFunction NullFactory()
{
    return nullptr;
}

TEST_F(MethodTest, MetaDeclaredHostCall)
{
    // The export is found under a fixed prefix followed by the method name, so "double" here
    // becomes KyrOmpMetaDeclaredMethod_double.
    KyrTestRegisterFunction("kyrtestmeta", "KyrOmpMetaDeclaredMethod_double",
                            reinterpret_cast<void*>(&DoublerFactory));
    KyrTestRegisterFunction("kyrtestmeta", "KyrOmpMetaDeclaredMethod_none",
                            reinterpret_cast<void*>(&NullFactory));
    // The arguments are the name seen by scripts, then the method name, then the library.
    // GetLibraryAndCppMethodName below gives the last two the other way round.
    KyrOmpMetaDeclaredMethodEntry* entry = KyrOmpMetaDeclaredMethodEntry::Create(
        KyrVltKeyString("twice"), KyrVltUTF8String("double"), KyrVltUTF8String("kyrtestmeta"));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->GetKind(), KyrOmpMethodEntry::kMetaDeclared);
    // No argument count is declared for such a method, so the range is as wide as a signed 16-bit
    // number allows.
    EXPECT_EQ(entry->GetMinArgs(), 0);
    EXPECT_EQ(entry->GetMaxArgs(), 32767);
    KyrVltUTF8String library, method;
    entry->GetLibraryAndCppMethodName(library, method);
    EXPECT_STREQ(library.asChar(), "kyrtestmeta");
    EXPECT_STREQ(method.asChar(), "double");

    g_factoryCalls = 0;
    // Two rounds with new values: both must give 42 and 7, but the factory may be asked in the
    // first one alone.
    for (int round = 0; round < 2; ++round) {
        KyrFmAttributeValue in{KyrVltAny(21)}, out;
        long result = 0;
        EXPECT_EQ(entry->Call(in, out, result), S_OK);
        EXPECT_EQ(out.value.GetInteger(), 42);
        EXPECT_EQ(result, 7);
    }
    EXPECT_EQ(g_factoryCalls, 1); // the function is kept
    entry->Release();

    // Two kinds of refusal: a well-formed name that leads to no function gives E_FAIL, while a
    // library name that is empty or holds a slash, a backslash or a colon gives E_INVALIDARG. The
    // library must be a bare name and cannot choose a path.
    const struct
    {
        const char* method;
        const char* library;
        HRESULT hr;
    } refused[] = {
        {"missing", "kyrtestmeta", E_FAIL},  // no export
        {"none", "kyrtestmeta", E_FAIL},     // the factory gives no function
        {"double", "nosuchlibrary", E_FAIL}, // no library
        {"double", "", E_INVALIDARG},        // names that are not bare
        {"double", "../kyrtestmeta", E_INVALIDARG},
        {"double", "/usr/lib/kyrtestmeta", E_INVALIDARG},
        {"double", "sub\\kyrtestmeta", E_INVALIDARG},
        {"double", "C:kyrtestmeta", E_INVALIDARG},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(std::string(c.library) + "@" + c.method);
        KyrOmpMetaDeclaredMethodEntry* e = KyrOmpMetaDeclaredMethodEntry::Create(
            KyrVltKeyString("m"), KyrVltUTF8String(c.method), KyrVltUTF8String(c.library));
        KyrFmAttributeValue in, out;
        long result = -1;
        EXPECT_EQ(e->Call(in, out, result), c.hr);
        // A refused call must leave the result as the caller set it.
        EXPECT_EQ(result, -1);
        e->Release();
    }
    // The registrations outlast the test, so both names are set to null again.
    KyrTestRegisterFunction("kyrtestmeta", "KyrOmpMetaDeclaredMethod_double", nullptr);
    KyrTestRegisterFunction("kyrtestmeta", "KyrOmpMetaDeclaredMethod_none", nullptr);
}

// A script calling a meta-declared method gets an error it can catch, not an
// abort of the process.
TEST_F(MethodTest, MetaDeclaredFromScriptRaisesInvalidOperation)
{
    // Kept in m_module like the natives, so ModuleMethods finds it and TearDown releases it.
    m_module["host"] = KyrOmpMetaDeclaredMethodEntry::Create(
        KyrVltKeyString("host"), KyrVltUTF8String("double"), KyrVltUTF8String("kyrtestmeta"));
    const Outcome o = CallOn(KyrOmpAny(1), "host", {KyrOmpAny(2)});
    EXPECT_EQ(o.hr, VLT_E_RAISED);
    ASSERT_EQ(m_raised.size(), 1u);
    // One argument is well within the entry's range of 0 to 32767, so the error comes from the
    // kind of method and not from the argument count.
    EXPECT_EQ(m_raised[0], "InvalidOperation");
    EXPECT_EQ(o.sp, 0u);
}

} // namespace
