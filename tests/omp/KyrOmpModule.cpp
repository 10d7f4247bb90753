// Modules and the environment: sessions, globals, the error summary, loading
// along the catalog path (once, cached failures, refused names, cycles),
// deferred collection, and whole scripts compiled and run against what they
// print.
#include "KyrOmpModule.h"

#include "KyrOmpClass.h"
#include "KyrOmpCompiler.h"
#include "KyrOmpEnv.h"
#include "KyrOmpMethod.h"
#include "KyrOmpRTEContext.h"
#include "KyrOmpValue.h"
#include "KyrTempFolder.h"
#include "KyrVltEnv.h"
#include "KyrVltTextStream.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Builds the string from pointer and length, so embedded zero bytes survive. A null pointer gives
// an empty string, because constructing std::string from null is undefined.
std::string Text(const KyrVltUTF8String& s)
{
    return s.rawMeat() != nullptr ? std::string(s.rawMeat(), static_cast<size_t>(s.length())) : std::string();
}

// Makes an identifier value, the kind of key the tests use for globals. KyrOmpAny("x") makes a
// text value instead; the session test below shows that both reach the same global.
KyrOmpAny Id(const char* name)
{
    return KyrOmpAny::CreateIdentifier(KyrVltKeyString(name));
}

// Calls the module method named by the first argument with the second, from
// inside the run (a native calling back into the script).
HRESULT CallBack(KyrOmpAny& self, KyrOmpAny* args, int, KyrOmpRTEContext& context)
{
    // The name arrives from the script as text, such as "g", so it is coerced to an identifier
    // before the lookup.
    const KyrOmpMethodEntry* entry = self.LocateMethod(args[0].Coerce(vlt_identifier).GetIdentifier());
    // An unknown name is raised in the running context; dereferencing entry further down depends
    // on this check.
    if (entry == nullptr) return context.raise(E_INVALIDARG);
    KyrOmpAny out;
    const HRESULT hr = context.Invoke(*entry, self, args[1], out);
    // The failure code goes back unchanged, without a second raise. That is how a throw inside the
    // called method still reaches a try block around call_back in the script.
    if (FAILED(hr)) return hr;
    // The native's answer is left on the context: with g(a) returning a * 3, call_back("g", 4)
    // yields 12.
    return context.push(out);
}

// Runs the module's own code again from a native, then answers 7.
HRESULT Again(KyrOmpAny& self, KyrOmpAny*, int, KyrOmpRTEContext& context)
{
    // Receives the result of the inner run and is dropped. The inner run shows itself through what
    // it prints and the globals it changes.
    KyrOmpAny out;
    const HRESULT hr = context.Evaluate(self, out);
    if (FAILED(hr)) return hr;
    return context.return_int(7);
}

// What one call of Run produced. After a compile error the script is not evaluated and hr keeps
// S_OK, so a test that wants to prove success has to look at errors as well.
struct Outcome
{
    int errors = 0;
    HRESULT hr = S_OK;
    std::string output; // everything written on the standard error stream
};

// Fixture that gives a test a temporary folder as its catalog path and a started environment.
// KyrOmpEnv::env() is shared by the tests in the process, so TearDown has to undo what a test
// loaded or set.
class ModuleTest : public kyrtest::TempFolder
{
protected:
    void SetUp() override
    {
        // The base part goes first because SetPath below uses m_root, which belongs to it.
        kyrtest::TempFolder::SetUp();
        KyrOmpEnv::env().start();
        // Both natives are registered for modules, so a script calls them like its own methods.
        // This follows start(); the test that restarts the environment registers them again for
        // the same reason.
        KyrOmp::AddOSMLMethod(vlt_module, "call_back", 2, 2, &CallBack);
        KyrOmp::AddOSMLMethod(vlt_module, "again", 0, 0, &Again);
        SetPath(m_root);
    }
    void TearDown() override
    {
        // Drops the modules a test loaded, so that they do not turn up in the next test's
        // ModuleNames(), before the folder they came from is given up.
        KyrOmpEnv::env().unload_module();
        unsetenv("KyrFeatureCatalogPath");
        kyrtest::TempFolder::TearDown();
    }
    // The last argument 1 overwrites an existing value, so a test can point the path elsewhere
    // after SetUp. setenv copies the text, so a temporary string is fine.
    static void SetPath(const std::string& path) { setenv("KyrFeatureCatalogPath", path.c_str(), 1); }

    // Compiles source as module "m" and runs it with the budget; the module
    // is collected afterwards, so that leaks would show.
    static Outcome Run(const std::string& source, uint64_t budget = 0, std::string* dump = nullptr)
    {
        Outcome o;
        ::testing::internal::CaptureStderr();
        {
            // Declared outside the compiler's block: the module has to outlive the compiler that
            // opened it, and the run then happens with the compiler already destroyed.
            KyrVltSR<KyrOmp_module> module;
            {
                KyrOmpCompiler compiler;
                module = compiler.OpenSession("m.osm", 0, "m");
                o.errors = compiler.CompileMemorySource(source);
            }
            // A source with errors is not run, but it still goes through the dump and the
            // collection below.
            if (o.errors == 0) {
                KyrOmpRTEContext context(module, nullptr, nullptr);
                // The default of 0 sets no limit that the ordinary scripts meet; tests of endless
                // loops pass 10000.
                context.SetStepBudget(budget);
                KyrOmpAny out;
                o.hr = context.Evaluate(module->AsValue(), out);
            }
            // The dump has to come before GarbageCollect, which empties the globals of a module
            // without classes.
            if (dump != nullptr) {
                KyrVltTextStream s;
                module->OpDump(s, 0);
                *dump = Text(s.ToUTF8String());
            }
            // A module that defines classes keeps its globals here; the unload_module call that
            // follows finishes the job.
            module->GarbageCollect();
        }
        // Also unloads what the script imported, so a second Run in the same test loads its
        // imports afresh.
        KyrOmpEnv::env().unload_module();
        // Two layers are flushed, the library's own stream and then the C stream. Both must come
        // before the capture ends, or buffered text would be missing from the output and could
        // land in a later capture.
        KyrVltEnv::serr().flush();
        std::fflush(stderr);
        o.output = ::testing::internal::GetCapturedStderr();
        return o;
    }
};

// --- sessions and globals ---------------------------------------------------------

struct SessionCase
{
    // The first three fields are the arguments of OpenSession, the last three what the module must
    // report afterwards.
    const char* file;
    unsigned int flags;
    const char* name;
    const char* wantFile;
    const char* wantName;
    unsigned int wantFlags;
};

TEST(ModuleSession, NamesFilesAndFlags)
{
    // A given name wins. Otherwise the name is what follows the last slash or backslash, so
    // "dir/sub\m.osm" gives "m.osm"; if nothing follows, as in "trailing/", it is "__main__". An
    // empty file becomes "<memory>". The flags 0 and 0x45 stay as they are, while 0x10000 and
    // 0x20000 each gain 0x43000, giving 0x53000 and 0x63000.
    const SessionCase cases[] = {
        {"", 0, "", "<memory>", "__main__", 0},
        {"dir/sub\\m.osm", 0, "", "dir/sub\\m.osm", "m.osm", 0},
        {"a/b.osm", 0x10000, "", "a/b.osm", "b.osm", 0x53000},
        {"x.osm", 0x20000, "named", "x.osm", "named", 0x63000},
        {"", 0x45, "main", "<memory>", "main", 0x45},
        {"trailing/", 0, "", "trailing/", "__main__", 0},
    };
    for (const SessionCase& c : cases) {
        // Create hands out a reference that the caller owns. This loop holds a raw pointer and
        // gives the reference back with Release; the later tests leave that to a smart pointer.
        KyrOmp_module* m = KyrOmp_module::Create();
        m->OpenSession(KyrVltUTF8String(c.file), KyrOmpFlags(c.flags), KyrVltUTF8String(c.name));
        EXPECT_EQ(Text(m->file()), c.wantFile) << c.file;
        EXPECT_STREQ(m->module().asChar(), c.wantName) << c.file;
        EXPECT_EQ(m->get_flags(), c.wantFlags) << c.file;
        EXPECT_EQ(m->omp_version(), 1);
        m->Release();
    }
}

TEST(ModuleSession, SetGlobalSymbolKeepsTheFirstValue)
{
    KyrOmpEnv::env().start();
    // vlt_steal takes over the reference from Create instead of adding another, which would leave
    // the module alive after the test.
    KyrVltSR<KyrOmp_module> m(KyrOmp_module::Create(), vlt_steal);
    EXPECT_TRUE(m->SetGlobalSymbol(Id("x"), KyrOmpAny(1)));
    // The result tells whether the value was stored. The second call is refused and the global
    // stays 1.
    EXPECT_FALSE(m->SetGlobalSymbol(Id("x"), KyrOmpAny(2)));
    // An ASSERT, because the next line dereferences the pointer.
    ASSERT_NE(m->GetGlobalSymbol(Id("x")), nullptr);
    EXPECT_EQ(m->GetGlobalSymbol(Id("x"))->GetInteger(), 1);
    // A text key and an identifier key of the same text are one global.
    EXPECT_FALSE(m->SetGlobalSymbol(KyrOmpAny("x"), KyrOmpAny(3)));
    // An absent global is a null pointer, which differs from a global that exists and holds void.
    EXPECT_EQ(m->GetGlobalSymbol(Id("y")), nullptr);

    // Documents: a used document never replaces a global.
    m->CreateDocument(Id("made"), KyrOmpAny("doc1"));
    // x already holds 1, so this use is dropped entirely: "doc2" is missing from the used
    // documents below, and x is still 1 at the end.
    m->UseDocument(Id("x"), KyrOmpAny("doc2"));
    m->UseDocument(Id("used"), KyrOmpAny("doc3"));
    KyrListValKyrUnicodeString created, used;
    m->GetCreatedDocuments(created);
    m->GetUsedDocuments(used);
    ASSERT_EQ(created.Size(), 1);
    // These lists count from 1, so index 1 is the first and here the sole entry.
    EXPECT_STREQ(created[1].CastToCharPtr(), "doc1");
    ASSERT_EQ(used.Size(), 1);
    EXPECT_STREQ(used[1].CastToCharPtr(), "doc3");
    EXPECT_EQ(m->GetGlobalSymbol(Id("x"))->GetInteger(), 1);
}

TEST(ModuleSession, BlameSumsUpErrorsAndWarnings)
{
    KyrOmpEnv::env().start();
    KyrVltSR<KyrOmp_module> m(KyrOmp_module::Create(), vlt_steal);
    m->OpenSession(KyrVltUTF8String("m.osm"), KyrOmpFlags(), KyrVltUTF8String(""));
    KyrOmpErrors errors;
    errors.m_errors = 2;
    errors.m_warnings = 3;
    ::testing::internal::CaptureStderr();
    // Returns the number of errors and writes one summary line. The three warnings get no line, as
    // the flags are 0, yet their count is cleared.
    EXPECT_EQ(errors.blame(*m, "compile"), 2);
    std::fflush(stderr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "m.osm: [E] OSM-PAR: 2 error(s) found during compile\n");
    EXPECT_EQ(errors.m_warnings, 0u);
    // Warnings only for a flag word above 0x7F.
    m->flags() |= 0x80;
    // Set again because the first blame cleared it. The error count was not cleared, so the next
    // summary reports 2 errors once more.
    errors.m_warnings = 1;
    ::testing::internal::CaptureStderr();
    errors.blame(*m, "run");
    std::fflush(stderr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "m.osm: [E] OSM-PAR: 2 error(s) found during run\n"
              "m.osm: [W] OSM-PAR: 1 warning(s) found during run\n");
}

TEST(ModuleSession, DumpAndAttributeProtocol)
{
    KyrOmpEnv::env().start();
    KyrVltSR<KyrOmp_module> m(KyrOmp_module::Create(), vlt_steal);
    m->OpenSession(KyrVltUTF8String("d.osm"), KyrOmpFlags(), KyrVltUTF8String(""));
    m->SetGlobalSymbol(Id("b"), KyrOmpAny(2));
    m->SetGlobalSymbol(Id("a"), KyrOmpAny("t"));
    m->SetGlobalSymbol(Id("same"), Id("same"));
    KyrVltTextStream s;
    m->OpDump(s, 0);
    // The globals come out in key order, not in the order they were set, and without separators.
    // Text is quoted, and a global whose value is the identifier of its own name is written as the
    // name alone.
    EXPECT_EQ(Text(s.ToUTF8String()), "// experimental module dump\n//d.osm\na=\"t\"b=2same");
    KyrVltTextStream shortForm;
    // Form 1 is the short one, just the file name; the boolean and string coercions at the end of
    // this test treat the module in a similarly compact way.
    m->OpDump(shortForm, 1);
    EXPECT_EQ(Text(shortForm.ToUTF8String()), "d.osm");

    // A KyrOmpValue carries a request: object, attribute, index and mode go in, and m_value brings
    // the result back. The same request is reused below with another attribute.
    KyrOmpValue get(KyrOmpValue::kModeSet, 0u);
    get.m_object = m->AsValue();
    get.m_attribute = KyrVltKeyString("b");
    EXPECT_EQ(get.OpGetAttr(), S_OK);
    EXPECT_EQ(get.m_value.GetInteger(), 2);
    get.m_attribute = KyrVltKeyString("missing");
    // Reading an attribute that does not exist is an error code, not a void value.
    EXPECT_EQ(get.OpGetAttr(), VLT_E_VALUE_DOES_NOT_EXIST);
    KyrOmpValue set(KyrOmpValue::kModeSet, 0u);
    set.m_object = m->AsValue();
    set.m_attribute = KyrVltKeyString("b");
    // With an index set, the request means an item of b. As b holds the integer 2, there is no
    // item to replace.
    set.m_index = KyrOmpAny(1);
    set.m_value = KyrOmpAny(5);
    EXPECT_EQ(set.OpSetAttr(), VLT_E_INVALID_OPERATION); // b is no list
    // The index is cleared so that the next request is a pure append, which an integer refuses
    // with the same code.
    set.m_index = KyrOmpAny();
    set.m_mode = KyrOmpValue::kModeAppend;
    EXPECT_EQ(set.OpSetAttr(), VLT_E_INVALID_OPERATION);
    KyrOmpValue wrong(KyrOmpValue::kModeSet, 0u);
    // The object is an integer and no module, which the static handler has to notice before using
    // it as one.
    wrong.m_object = KyrOmpAny(1);
    EXPECT_EQ(KyrOmp_module::OpGetAttr(wrong), E_POINTER);

    EXPECT_TRUE(m->AsValue().Coerce(vlt_boolean).GetBoolean());
    EXPECT_EQ(Text(KyrVltUTF8String(m->AsValue().Coerce(vlt_string).GetString())), "d.osm");
    KyrOmpAny out;
    // A module converts to boolean and string but not to an integer; the form of Coerce with an
    // out parameter reports that as a code.
    EXPECT_EQ(m->AsValue().Coerce(vlt_int, out), E_FAIL);
}

// --- loading along the catalog path --------------------------------------------------

TEST_F(ModuleTest, ImportLoadsOnceAndSharesTheModule)
{
    // The print at module level counts the loads: two imports must give a single "loaded". After
    // that lib->inc(lib->x) computes 41 + 1 = 42 through the shared module.
    Write("lib.osm", "\nx = 41\nprint(\"loaded\")\ndef inc(a) {\n return a + 1\n}\n");
    const Outcome o = Run("\nimport lib\nimport lib\nprint(lib->inc(lib->x))\n");
    EXPECT_EQ(o.hr, S_OK) << o.output;
    EXPECT_EQ(o.output, "loaded\n42\n");
}

TEST_F(ModuleTest, MissingModuleIsCachedAsVoid)
{
    KyrVltSR<KyrOmp_module> m(KyrOmp_module::Create(), vlt_steal);
    m->OpenSession(KyrVltUTF8String(""), KyrOmpFlags(), KyrVltUTF8String("m"));
    // No such file exists yet. The failed import leaves a void global under the name, and that
    // entry is what blocks a second attempt.
    EXPECT_EQ(m->Import(Id("later")), nullptr);
    ASSERT_NE(m->GetGlobalSymbol(Id("later")), nullptr);
    EXPECT_TRUE(m->GetGlobalSymbol(Id("later"))->IsVoid());
    // The file appearing now changes nothing: the failure is not retried.
    Write("later.osm", "\ny = 1\n");
    EXPECT_EQ(m->Import(Id("later")), nullptr);
    // The environment has no such module either, so the second import did not load the file that
    // exists by now.
    EXPECT_EQ(KyrOmpEnv::env().GetModule(KyrVltKeyString("later")), nullptr);
    // A global of that name that is no module is not imported either.
    m->SetGlobalSymbol(Id("num"), KyrOmpAny(3));
    Write("num.osm", "\ny = 1\n");
    EXPECT_EQ(m->Import(Id("num")), nullptr);
}

TEST_F(ModuleTest, FailingModulesAreNotRegistered)
{
    KyrOmpEnv& env = KyrOmpEnv::env();
    // Three ways to fail follow: bad.osm does not compile, throws.osm compiles but ends its run
    // with an error, and "absent" has no file.
    Write("bad.osm", "\nx = 1 +\n");
    Write("throws.osm", "\nx = 1\nnothing_here()\n");
    Write("good.osm", "\nclass K {\n}\n");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(env.LoadModule(KyrVltKeyString("bad")), nullptr);
    EXPECT_EQ(env.LoadModule(KyrVltKeyString("throws")), nullptr);
    EXPECT_EQ(env.LoadModule(KyrVltKeyString("absent")), nullptr);
    KyrOmp_module* good = env.LoadModule(KyrVltKeyString("good"));
    // Flushed before the capture ends, as the texts of both failures are searched for below.
    KyrVltEnv::serr().flush();
    const std::string output = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(output.find("bad.osm: [E] OSM-PAR: 1 error(s) found during compile"), std::string::npos)
        << output;
    EXPECT_NE(output.find("MethodNotFoundError"), std::string::npos) << output;
    EXPECT_EQ(env.ModuleNames(), std::vector<std::string>{"good"});
    ASSERT_NE(good, nullptr);
    EXPECT_EQ(env.GetModule(KyrVltKeyString("good")), good);
    // Loading a registered name again returns the same module, whereas registering it a second
    // time is refused with E_FAIL.
    EXPECT_EQ(env.LoadModule(KyrVltKeyString("good")), good);
    EXPECT_EQ(env.RegisterModule(*good), E_FAIL);
}

TEST_F(ModuleTest, NamesThatLeaveTheCatalogPathAreRefused)
{
    KyrOmpEnv& env = KyrOmpEnv::env();
    // The catalog path is narrowed to lib while outside.osm lies one level above it. The file
    // exists, so "../outside" fails because of its name and not for want of a file.
    Folder("lib");
    Folder("lib/sub");
    Write("outside.osm", "\nx = 1\n");
    Write("lib/sub/inner.osm", "\nx = 1\n");
    SetPath(Path("lib"));
    // Covers parent steps, backslashes, empty and "." parts, a trailing slash, absolute names and
    // a colon. "sub/./inner" would stay inside the folder and is refused all the same: the form of
    // the name decides, not where it leads.
    const std::string names[] = {"../outside", "sub\\inner", "..",       "sub/../../outside", "sub/./inner",
                                 "sub//inner", "sub/",       "/outside", m_root + "/outside", "c:outside"};
    for (const std::string& name : names)
        EXPECT_EQ(env.LoadModule(KyrVltKeyString(name.c_str())), nullptr) << name;
    EXPECT_TRUE(env.ModuleNames().empty());
    // A sub-folder of a catalog folder is fine.
    ASSERT_NE(env.LoadModule(KyrVltKeyString("sub/inner")), nullptr);
    EXPECT_EQ(env.ModuleNames(), std::vector<std::string>{"sub/inner"});
    // From a script: a back-quoted name is refused the same way.
    const Outcome o = Run("\nimport `../outside`\n");
    // In a script the refusal is a raised error, and its report names both the failed import and
    // the reason.
    EXPECT_EQ(o.hr, VLT_E_RAISED);
    EXPECT_NE(o.output.find("CannotLoadModule"), std::string::npos) << o.output;
    EXPECT_NE(o.output.find("InvalidModuleName"), std::string::npos) << o.output;
}

TEST_F(ModuleTest, ImportCycleIsAnErrorNotARecursion)
{
    Write("a.osm", "\nimport b\nx = 1\n");
    Write("b.osm", "\nimport a\ny = 2\n");
    // The script imports a, a imports b, and b asks for a while a is still being loaded. That
    // third step must raise ImportCycle instead of starting a again.
    const Outcome o = Run("\nimport a\n");
    EXPECT_EQ(o.hr, VLT_E_RAISED);
    EXPECT_NE(o.output.find("ImportCycle"), std::string::npos) << o.output;
    EXPECT_NE(o.output.find("CannotLoadModule"), std::string::npos) << o.output;
    EXPECT_TRUE(KyrOmpEnv::env().ModuleNames().empty());
}

TEST_F(ModuleTest, LongImportChainsStopAtTheDepthLimit)
{
    // Five more than the limit, so the chain is certain to cross it. c0 to c(n-1) each import the
    // next one.
    const int n = static_cast<int>(KyrOmpEnv::kMaxImportDepth) + 5;
    for (int i = 0; i < n; ++i)
        Write("c" + std::to_string(i) + ".osm", "\nimport c" + std::to_string(i + 1) + "\n");
    // The last file is a valid module without imports, so the depth is the one reason for the
    // chain to fail.
    Write("c" + std::to_string(n) + ".osm", "\nx = 1\n");
    const Outcome o = Run("\nimport c0\n");
    EXPECT_EQ(o.hr, VLT_E_RAISED);
    EXPECT_NE(o.output.find("ImportTooDeep"), std::string::npos);
    EXPECT_TRUE(KyrOmpEnv::env().ModuleNames().empty());
    // A chain within the limit loads.
    Write("short0.osm", "\nimport short1\n");
    Write("short1.osm", "\nv = 3\n");
    // An imported module is a global of its importer, which is why short0->short1->v reaches
    // through two modules.
    EXPECT_EQ(Run("\nimport short0\nprint(short0->short1->v)\n").output, "3\n");
}

TEST_F(ModuleTest, TwoFolderCatalogPathFirstFolderWins)
{
    // m1 is in both folders and m2 in the second alone. One script thus shows that the first match
    // wins and that the search goes on when the first folder has none.
    Write("one/m1.osm", "\nwho = \"one\"\n");
    Write("two/m1.osm", "\nwho = \"two\"\n");
    Write("two/m2.osm", "\nwho = \"m2 in two\"\n");
    // Both separators must split the path alike. Run unloads the modules, so the second round
    // searches the folders anew.
    for (const char* separator : {";", ":"}) {
        SetPath(Path("one") + separator + Path("two"));
        const Outcome o = Run("\nimport m1\nimport m2\nprint(m1->who, \" \", m2->who)\n");
        EXPECT_EQ(o.hr, S_OK) << o.output;
        EXPECT_EQ(o.output, "one m2 in two\n") << separator;
    }
}

// --- collection -------------------------------------------------------------------------

TEST_F(ModuleTest, ModulesWithClassesAreCollectedAtUnloading)
{
    KyrOmpEnv& env = KyrOmpEnv::env();
    // These references keep both modules alive past unload_module, so that their globals can be
    // inspected afterwards.
    KyrVltSR<KyrOmp_module> withClass, plain;
    {
        KyrOmpCompiler compiler;
        withClass = compiler.OpenSession("c.osm", 0, "c");
        ASSERT_EQ(compiler.CompileMemorySource("\nclass A {\n}\n"), 0);
    }
    {
        KyrOmpCompiler compiler;
        plain = compiler.OpenSession("p.osm", 0, "p");
        ASSERT_EQ(compiler.CompileMemorySource("\nx = 1\n"), 0);
    }
    // The modules have to run first, since their globals are set by the run.
    for (KyrOmp_module* m : {withClass.Get(), plain.Get()}) {
        KyrOmpRTEContext context(m, nullptr, nullptr);
        KyrOmpAny out;
        ASSERT_EQ(context.Evaluate(m->AsValue(), out), S_OK);
    }
    // For a module with definitions the collection is put off: A is still there afterwards, while
    // the plain module is empty at once.
    withClass->GarbageCollect();
    plain->GarbageCollect();
    EXPECT_NE(withClass->GetGlobalSymbol(Id("A")), nullptr);
    EXPECT_TRUE(plain->GlobalSymbols().empty());
    // Performs the collection that was put off and clears the flag marking the definitions.
    env.unload_module();
    EXPECT_TRUE(withClass->GlobalSymbols().empty());
    EXPECT_EQ(withClass->get_flags() & KyrOmpModuleHasDefinitions, 0u);
}

// At namespace scope because the callbacks are plain functions without a parameter to carry state.
// The test clears it before use.
std::string g_calls;
void Callback1()
{
    g_calls += "1";
}
void Callback2()
{
    g_calls += "2";
}

TEST_F(ModuleTest, SessionCallbacksRunInOrderAtEveryStart)
{
    KyrOmpEnv& env = KyrOmpEnv::env();
    g_calls.clear();
    // The environment is already started, so registering calls the function at once. That is why
    // "12" is there before any restart.
    env.register_on_create_session(&Callback1);
    env.register_on_create_session(&Callback2);
    env.register_on_create_session(&Callback1); // once only
    EXPECT_EQ(g_calls, "12");
    Write("lib.osm", "\nx = 1\n");
    ASSERT_NE(env.LoadModule(KyrVltKeyString("lib")), nullptr);
    // Ends the session: the environment counts as not started and the loaded lib is gone.
    env.on_remove_session();
    EXPECT_FALSE(env.IsStarted());
    EXPECT_TRUE(env.ModuleNames().empty());
    env.on_create_session();
    EXPECT_TRUE(env.IsStarted());
    // The restart ran each callback once more in the order of registration, adding another "12".
    // The repeated registration of Callback1 left no trace.
    EXPECT_EQ(g_calls, "1212");
    // The built-ins are back after the restart.
    KyrOmp::AddOSMLMethod(vlt_module, "call_back", 2, 2, &CallBack);
    KyrOmp::AddOSMLMethod(vlt_module, "again", 0, 0, &Again);
    EXPECT_EQ(Run("\nprint(\"back\")\n").output, "back\n");
}

// --- scripts and what they print ---------------------------------------------------------

struct ScriptCase
{
    // Printed when the output differs, to tell which row failed.
    const char* what;
    const char* source;
    // Compared with the whole captured error stream, so a stray warning or report fails the row as
    // well.
    const char* printed;
};

// Adds the table row as a parameter to the fixture, so each script runs with its own folder and
// environment setup.
class Scripts : public ModuleTest, public ::testing::WithParamInterface<ScriptCase>
{
};

TEST_P(Scripts, PrintWhatTheyShould)
{
    const Outcome o = Run(GetParam().source);
    // Checked apart from hr, which would be S_OK for a script that did not compile.
    EXPECT_EQ(o.errors, 0) << o.output;
    EXPECT_EQ(o.hr, S_OK) << o.output;
    EXPECT_EQ(o.output, GetParam().printed) << GetParam().what;
}

// print joins its arguments without separators and ends the line, so 9 and 3 appear as "93". In
// the while row i = 3 is skipped and 6 breaks, leaving 1 + 2 + 4 + 5 = 12. Lists count from 1: in
// [1, 2, 3], l[2] is 2 and find(3) is 3. In the lookup row b finds its own who, then A's base and
// v, giving "Bbase12A". A catch matches by name, both for thrown names and for run-time errors.
const ScriptCase kScripts[] = {
    // statements
    {"globals", "\nx = 1\ny = x + 2\nprint(x, \" \", y)\n", "1 3\n"},
    {"if elif else",
     "\nx = 2\nif (x == 1) {\n print(\"one\")\n} elif (x == 2) {\n print(\"two\")\n} else {\n"
     " print(\"other\")\n}\n",
     "two\n"},
    {"while break continue",
     "\ni = 0\ns = 0\nwhile (true) {\n i = i + 1\n if (i > 5) {\n  break\n }\n if (i == 3) {\n  continue\n"
     " }\n s = s + i\n}\nprint(s)\n",
     "12\n"},
    {"logic and text", "\nprint(1 < 2 && 2 < 3, \" \", !true, \" \", \"a\" + \"b\", \" \", 7 % 3)\n",
     "true false ab 1\n"},
    // methods
    {"module method", "\ndef f(a, b) {\n return a * b + 1\n}\nprint(f(3, 4))\n", "13\n"},
    {"locals start void", "\ndef f(a) {\n int b\n print(b)\n b = a\n return b\n}\nprint(f(5))\n", "\n5\n"},
    {"recursion",
     "\ndef fact(n) {\n if (n <= 1) {\n  return 1\n }\n return n * fact(n - 1)\n}\nprint(fact(10))\n",
     "3628800\n"},
    {"method reads a global", "\nk = 10\ndef f(a) {\n return a + k\n}\nprint(f(1))\n", "11\n"},
    {"method sets a global through this",
     "\ncount = 0\ndef bump() {\n this->count = count + 1\n}\nbump()\nbump()\nprint(count)\n", "2\n"},
    {"return from inside try",
     "\ndef f() {\n try {\n  return 1\n } catch (e) {\n }\n return 2\n}\nprint(f())\n", "1\n"},
    // classes
    {"attribute default", "\nclass A {\n int v = 3\n}\na = new A\nprint(a->v)\n", "3\n"},
    {"attribute set", "\nclass A {\n int v = 3\n}\na = new A\na->v = 9\nb = new A\nprint(a->v, b->v)\n",
     "93\n"},
    {"method with this",
     "\nclass A {\n int v = 3\n def twice(k) {\n  return this->v * k\n }\n}\na = new A\nprint(a->twice(2))\n",
     "6\n"},
    {"__init__ with its argument",
     "\nclass A {\n int v = 1\n def __init__(extra) {\n  this->v = 5\n }\n}\nprint((new A)->v)\n", "5\n"},
    {"__init__ without parameter",
     "\nclass A {\n int v = 1\n def __init__() {\n  this->v = 6\n }\n}\nprint((new A)->v)\n", "6\n"},
    {"inheritance and lookup order",
     "\nclass A {\n int v = 1\n def who() {\n  return \"A\"\n }\n def base() {\n  return \"base\"\n }\n}\n"
     "class B A {\n int w = 2\n def who() {\n  return \"B\"\n }\n}\nb = new B\n"
     "print(b->who(), b->base(), b->v, b->w, (new A)->who())\n",
     "Bbase12A\n"},
    {"inherited __init__",
     "\nclass A {\n int v = 0\n def __init__(e) {\n  this->v = 4\n }\n}\nclass B A {\n}\n"
     "print((new B)->v)\n",
     "4\n"},
    {"module method reached from an object",
     "\ndef helper() {\n return 8\n}\nclass A {\n def m() {\n"
     "  return helper()\n }\n}\nprint((new A)->m())\n",
     "8\n"},
    {"class super", "\nclass A {\n}\nclass B A {\n}\nprint(B->__super__() == A)\n", "true\n"},
    {"cast and type", "\nclass A {\n}\nprint(cast \"12\" as int + 1, \" \", (new A)->__type__() == A)\n",
     "13 true\n"},
    {"__trace__ off", "\n__trace__(off)\nprint(\"quiet\")\n", "quiet\n"},
    // lists and maps
    {"list", "\nl = [1, 2, 3]\nprint(l, \" \", l->length(), \" \", l[2], \" \", l->find(3))\n",
     "[1, 2, 3] 3 2 3\n"},
    {"list item set", "\nl = [1, 2]\nl[1] = 5\nprint(l)\n", "[5, 2]\n"},
    {"list of lists", "\nl = [[1], []]\nprint(l)\n", "[[1], []]\n"},
    {"map", "\nm = {\"a\": 1, \"b\": [2]}\nprint(m)\n", "{\"a\":1,\"b\":[2]}\n"},
    // enums
    {"enum type of an attribute",
     "\n__enum__ Color { red, green }\nclass P {\n Color c = \"green\"\n}\nprint((new P)->c)\n", "green\n"},
    // errors
    {"throw and catch",
     "\ntry {\n throw oops\n print(\"not here\")\n} catch (oops) {\n print(\"caught\")\n}\n", "caught\n"},
    {"catch by name of a run-time error",
     "\ntry {\n no_such_method()\n} catch (MethodNotFoundError) {\n "
     "print(\"missing\")\n}\nprint(\"after\")\n",
     "missing\nafter\n"},
    {"throw through a method call",
     "\ndef f() {\n throw deep\n}\ntry {\n f()\n} catch (deep) {\n print(\"from f\")\n}\n", "from f\n"},
    {"container frame opened by a script method",
     "\nclass Box {\n int n = 0\n}\ndef __new_container__(name, facets) {\n b = new Box\n b->n = 4\n return "
     "b\n}\n"
     "container c {\n print(this->n)\n}\nprint(\"after\")\n",
     "4\nafter\n"},
    // natives calling back into the script
    {"native calls a script method", "\ndef g(a) {\n return a * 3\n}\nprint(call_back(\"g\", 4))\n", "12\n"},
    {"throw inside a callback reaches the caller's try",
     "\ndef h(a) {\n throw inner\n}\ntry {\n call_back(\"h\", 1)\n} catch (inner) {\n print(\"caught "
     "inner\")\n}\n",
     "caught inner\n"},
};

// Must follow the table, which it copies. Each row becomes a test of its own, numbered by its
// place.
INSTANTIATE_TEST_SUITE_P(Table, Scripts, ::testing::ValuesIn(kScripts));

TEST_F(ModuleTest, GlobalsLeftByARun)
{
    std::string dump;
    const Outcome o = Run("\nb = 2\na = [1]\nclass C {\n}\ndef f() {\n}\n", 0, &dump);
    EXPECT_EQ(o.hr, S_OK) << o.output;
    // Uppercase C sorts before a and b. A class is written with its module's name, C@m, and the
    // method f does not appear, since methods are not globals.
    EXPECT_EQ(dump, "// experimental module dump\n//m.osm\nC=C@ma=[1]b=2");
}

TEST_F(ModuleTest, NestedEvaluateRunsTheModuleAgain)
{
    // The inner run sees the global the outer one set before calling.
    const Outcome o = Run(
        "\nif (seen == 1) {\n print(\"inner\")\n} else {\n seen = 1\n print(again())\n}\nprint(\"end\")\n");
    EXPECT_EQ(o.hr, S_OK) << o.output;
    // The outer run sets seen to 1 and calls again(). The inner run takes the first branch and
    // prints "inner" and "end"; then the native answers 7, which the outer run prints before its
    // own "end".
    EXPECT_EQ(o.output, "inner\nend\n7\nend\n");
    // Recursion through a native meets the nesting limit.
    const Outcome r = Run("\ndef r(a) {\n return call_back(\"r\", a)\n}\nr(1)\nprint(\"not here\")\n");
    EXPECT_EQ(r.hr, VLT_E_RAISED);
    // The report is cut to 300 characters to keep the failure message readable.
    EXPECT_NE(r.output.find("OutOfBound"), std::string::npos) << r.output.substr(0, 300);
    EXPECT_EQ(r.output.find("not here"), std::string::npos);
}

TEST_F(ModuleTest, UncaughtErrorsEndTheRunWithTheirReport)
{
    const Outcome o = Run("\nprint(\"before\")\nthrow away\nprint(\"after\")\n");
    EXPECT_EQ(o.hr, VLT_E_RAISED);
    EXPECT_EQ(o.output.find("after"), std::string::npos);
    const Outcome e = Run("\nx = 1\nx->nothing()\n");
    EXPECT_EQ(e.hr, VLT_E_RAISED);
    EXPECT_NE(e.output.find("[E] OSM-PAR: MethodNotFoundError m.osm(3)"), std::string::npos) << e.output;
    EXPECT_NE(e.output.find("source code line: 3"), std::string::npos) << e.output;
}

TEST_F(ModuleTest, StepBudgetStopsEndlessLoops)
{
    const Outcome o = Run("\nwhile (true) {\n}\n", 10000);
    EXPECT_EQ(o.hr, VLT_E_RAISED);
    EXPECT_NE(o.output.find("StepBudgetExceeded"), std::string::npos) << o.output;
    // A try block inside the loop does not catch it.
    const Outcome t =
        Run("\nwhile (true) {\n try {\n  x = 1\n } catch (StepBudgetExceeded) {\n }\n}\n", 10000);
    // The catch names the very error and still does not hold it; otherwise the loop would go on
    // for ever.
    EXPECT_EQ(t.hr, VLT_E_RAISED);
    // Nor does a run that ends in time notice it.
    EXPECT_EQ(Run("\nx = 1\nprint(x)\n", 10000).output, "1\n");
    // Endless recursion meets the frame limit.
    const Outcome r = Run("\ndef f() {\n return f()\n}\nf()\n");
    // No budget is given here, so the limit on frames alone has to end the recursion.
    EXPECT_EQ(r.hr, VLT_E_RAISED);
    EXPECT_NE(r.output.find("OutOfBound"), std::string::npos);
}

// --- the host's side: invoking methods, diagnostics -----------------------------------------

TEST_F(ModuleTest, HostInvokesAScriptMethod)
{
    KyrOmpCompiler compiler;
    KyrVltSR<KyrOmp_module> m = compiler.OpenSession("", 0, "host");
    ASSERT_EQ(compiler.CompileMemorySource("\nbase = 100\ndef add(a) {\n return a + base\n}\n"), 0);
    KyrOmpRTEContext context(m, nullptr, nullptr);
    KyrOmpAny out;
    // The module has to run before add is invoked: base gets its 100 from the run, not from
    // compiling.
    ASSERT_EQ(context.Evaluate(m->AsValue(), out), S_OK);
    const KyrOmpMethodEntry* add = m->LocateMethod(KyrVltKeyString("add"));
    ASSERT_NE(add, nullptr);
    // Counts the methods of the script itself; the registered natives are not among them.
    EXPECT_EQ(m->Methods().Size(), 1);
    EXPECT_EQ(context.Invoke(*add, m->AsValue(), KyrOmpAny(5), out), S_OK);
    // 5 + 100, so a call from the host sees the globals the earlier run left.
    EXPECT_EQ(out.GetInteger(), 105);
    m->GarbageCollect();
}

// An interactive session: each input a module of its own, starting from the
// globals and methods of the one before.
TEST_F(ModuleTest, InputsOfASessionBuildOnEachOther)
{
    // The last input needs all three before it: twice(2) + 5 = 9.
    const char* inputs[] = {"\nx = 2\n", "\ndef twice(a) {\n return a * 2\n}\n",
                            "\nclass P {\n int v = 5\n}\n", "\nprint(twice(x) + (new P)->v)\n"};
    // Holds the modules until the end, because later inputs go on using methods and classes that
    // earlier ones defined.
    std::vector<KyrVltSR<KyrOmp_module>> kept;
    ::testing::internal::CaptureStderr();
    for (const char* input : inputs) {
        KyrOmpCompiler compiler;
        KyrVltSR<KyrOmp_module> line = compiler.OpenSession("", 0, "session");
        ASSERT_EQ(compiler.CompileMemorySource(input), 0) << input;
        // Done after compiling and before running. The last input compiles without knowing twice,
        // x or P, so such names are looked up at run time. Copying from the previous module is
        // enough, as x travels on from input to input.
        if (!kept.empty()) line->CopySymbolsFrom(*kept.back());
        KyrOmpRTEContext context(line, nullptr, nullptr);
        KyrOmpAny out;
        EXPECT_EQ(context.Evaluate(line->AsValue(), out), S_OK) << input;
        kept.push_back(line);
    }
    KyrVltEnv::serr().flush();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "9\n");
    // Collected once the last input has run, since collecting empties a module's globals.
    for (auto& line : kept)
        line->GarbageCollect();
}

// Handed to the diagnostic handler as its untyped user pointer, which Collect casts back.
struct Seen
{
    std::vector<std::string> lines;
};

void Collect(const KyrOmpDiagnostic& d, void* user)
{
    // Joins severity, id, message, file, line and text with bars, so one comparison checks the
    // lot. A text containing "error context" is shortened to "report", which spares the test its
    // exact wording.
    static_cast<Seen*>(user)->lines.push_back(
        std::string(1, d.severity) + "|" + d.id + "|" + d.message + "|" + d.file + "|" +
        std::to_string(d.line) + "|" +
        (std::string(d.text).find("error context") != std::string::npos ? "report" : d.text));
}

TEST_F(ModuleTest, DiagnosticsHandlerTakesCompileAndRunMessages)
{
    Seen seen;
    KyrOmpSetDiagnosticHandler(&Collect, &seen);
    ::testing::internal::CaptureStderr();
    {
        KyrOmpCompiler compiler;
        compiler.OpenSession("d.osm", 0, "");
        EXPECT_EQ(compiler.CompileMemorySource("\nclass A {\n}\nclass A {\n}\n"), 1);
    }
    KyrVltEnv::serr().flush();
    std::fflush(stderr);
    // With a handler set, the message goes there and nothing reaches the error stream.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    const Outcome o = Run("\nx = 1\nx->nothing()\n");
    // Taken out before the ASSERT below, which may leave the test early: the handler holds a
    // pointer to the local seen.
    KyrOmpSetDiagnosticHandler(nullptr, nullptr);
    EXPECT_EQ(o.output, "");
    ASSERT_EQ(seen.lines.size(), 2u);
    EXPECT_EQ(seen.lines[0], "E|OSM-PAR|ClassAllreadyExist: { class=A }|d.osm|4|");
    // For a run-time error the id is the error's own name, where the compile message has OSM-PAR,
    // and the text carries the report.
    EXPECT_EQ(seen.lines[1], "E|MethodNotFoundError|MethodNotFoundError|m.osm|3|report");
}

TEST_F(ModuleTest, PrintGoesToTheChosenStream)
{
    KyrVltTextStream mine;
    // The earlier stream is kept and put back right after the run, because mine is a local that
    // ends with this test.
    KyrVltTextStream* previous = KyrOmp::SetPrintStream(&mine);
    const Outcome o = Run("\nprint(\"to mine\", 1)\n");
    KyrOmp::SetPrintStream(previous);
    EXPECT_EQ(o.output, "");
    EXPECT_EQ(Text(mine.ToUTF8String()), "to mine1\n");
}

TEST(ModuleCompile, NoCatalogWarningAndMemoryTextsAreMain)
{
    // This test does not use the fixture, so it starts the environment itself and sets no catalog
    // path.
    KyrOmpEnv::env().start();
    ::testing::internal::CaptureStderr();
    KyrOmpCompiler compiler;
    KyrVltSR<KyrOmp_module> m = compiler.OpenSession("", 0, "");
    EXPECT_EQ(compiler.CompileMemorySource("\nx = \n"), 1);
    std::fflush(stderr);
    const std::string output = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(output.find("VLT-LOG"), std::string::npos) << output;
    EXPECT_NE(output.find("<memory>(2)"), std::string::npos) << output;
    EXPECT_STREQ(m->module().asChar(), "__main__");
    // The compiler goes on referring to the module it opened, even after a failed compile.
    EXPECT_EQ(compiler.GetSession(), m.Get());
}

} // namespace
