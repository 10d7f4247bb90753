// The script machine beside other embeddable interpreters: the programs of
// bench/programs/ (the same program in OSM, Lua and Python) run on ours, on
// Lua 5.4, on LuaJIT 2.1 with its compiler off and on CPython 3.11, each
// embedded through its C interface. Every run leaves a checksum in its global
// "result" (a string counts by its length); a wrong checksum fails the case
// and the program's exit status. Run time excludes compiling; compiling a
// generated 10,000-line module is a case of its own ("compile_10k").
//
// Both Lua libraries export the same symbol names, so they are opened with
// dlopen (each in its own local scope) and called through function pointers;
// CPython is linked. Every malloc of the process is counted (the counter
// replaces malloc below): each case reports its allocations per run, and
// "alloc_loop" the allocations per instruction of an int, double and boolean
// loop.
#include "KyrOmpCompiler.h"
#include "KyrOmpEnv.h"
#include "KyrOmpList.h"
#include "KyrOmpMethodEntry.h"
#include "KyrOmpModule.h"
#include "KyrOmpRTEContext.h"

#include <benchmark/benchmark.h>

#if KYR_BENCH_PYTHON
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#endif

#include <dlfcn.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

// --- the allocation counter ---------------------------------------------------
// The process's malloc family, counted while g_counting is set; the memory
// comes from the C library's own allocator.
extern "C" {
// The C library's own entry points beneath the public names. The replacements below forward to
// them, as calling malloc from malloc would recurse, and since free is not replaced the blocks
// must come from this allocator.
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
}

namespace {
// A running total that is never reset; AllocationScope works with differences. Both variables have
// constant initial values, so they are ready for the malloc calls that come before main.
long long g_allocations = 0;
bool g_counting = false;
} // namespace

extern "C" void* malloc(size_t size) noexcept
{
    if (g_counting) ++g_allocations;
    return __libc_malloc(size);
}

extern "C" void* calloc(size_t count, size_t size) noexcept
{
    if (g_counting) ++g_allocations;
    return __libc_calloc(count, size);
}

// Counts one for each call, whether the block grows in place, moves or is new because p is null.
extern "C" void* realloc(void* p, size_t size) noexcept
{
    if (g_counting) ++g_allocations;
    return __libc_realloc(p, size);
}

namespace {

// Set by Mismatch and read at the end of main. A case skipped for a compile or run error leaves it
// false, so only a wrong checksum turns the exit status into 1.
bool g_mismatch = false; // a checksum disagreed: the program fails

// Counts the allocations of one scope.
class AllocationScope
{
public:
    // Remembers the total at the start and switches counting on: if the total is 120 here and 123
    // later, count() gives 3. Scopes must not nest, because the destructor clears the flag
    // outright and an inner scope would end the counting of the outer one.
    AllocationScope() : m_start(g_allocations) { g_counting = true; }
    ~AllocationScope() { g_counting = false; }
    long long count() const { return g_allocations - m_start; }

private:
    long long m_start;
};

// Gives the text of, say, fib.lua below the directory KYR_BENCH_PROGRAMS. A file that cannot be
// opened yields an empty string, which Prepare turns into a skipped case, so an empty program file
// looks the same as an absent one.
std::string ReadProgram(const std::string& name, const char* extension)
{
    const std::string path = std::string(KYR_BENCH_PROGRAMS) + "/" + name + "." + extension;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::string();
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// One embedded interpreter holding one compiled program.
class Engine
{
public:
    // The cases own their engine as unique_ptr<Engine>, so deletion goes through this base class
    // and needs a virtual destructor.
    virtual ~Engine() = default;
    // The file extension of its programs.
    virtual const char* Extension() const = 0;
    // Compiles source (replacing the program compiled before).
    virtual bool Compile(const std::string& name, const std::string& source, std::string& error) = 0;
    // Runs the compiled program once with its global "param" set to param;
    // checksum = its global "result" (a string's length).
    virtual bool Run(int param, long long& checksum, std::string& error) = 0;
    // After a run: prepares host calls of the global function name.
    virtual bool PrepareCall(const char* name, std::string& error) = 0;
    // One host call of the prepared function with one integer argument.
    virtual bool Call(int argument, long long& out) = 0;
    // True when a compiled program runs once only: a module run again would
    // define its classes again (an error), so each timed run gets a fresh
    // compile, untimed.
    virtual bool RunsOnce() const { return false; }
    // The instructions of one pass of the program's last loop; 0 unknown.
    virtual int LoopInstructions() const { return 0; }
};

// --- ours ---------------------------------------------------------------------
// The first diagnostic of a compile or a run, for the case's error text (and
// nothing on the standard error stream).
std::string g_diagnostic;

void KeepDiagnostic(const KyrOmpDiagnostic& d, void*)
{
    if (!g_diagnostic.empty()) return;
    g_diagnostic = std::string(d.id != nullptr ? d.id : "") + ": " + (d.message != nullptr ? d.message : "") +
                   " (line " + std::to_string(d.line) + ")";
}

class Ours : public Engine
{
public:
    // The handler is set through a free function and not on this object, and the destructor takes
    // it away again. Destroying one Ours would therefore silence another that is still alive; the
    // cases hold one engine each and release it on return.
    Ours()
    {
        KyrOmpEnv::env().start();
        KyrOmpSetDiagnosticHandler(KeepDiagnostic, nullptr);
    }
    ~Ours() override { KyrOmpSetDiagnosticHandler(nullptr, nullptr); }
    const char* Extension() const override { return "osm"; }
    bool RunsOnce() const override { return true; }

    // Starts over with a new compiler and module. The context goes first, since it was built on
    // the raw pointer to the old module. Pointers taken by PrepareCall belong to the old program,
    // so Run and PrepareCall must follow before the next Call.
    bool Compile(const std::string& name, const std::string& source, std::string& error) override
    {
        m_context.reset();
        m_compiler = std::make_unique<KyrOmpCompiler>();
        m_module = m_compiler->OpenSession(name + ".osm", 0, name);
        g_diagnostic.clear();
        const int errors = m_compiler->CompileMemorySource(source);
        if (errors == 0) return true;
        error = std::to_string(errors) + " compile error(s): " + g_diagnostic;
        return false;
    }

    // Puts param among the module's globals before evaluation, so the top-level code can read it.
    // The context is kept in m_context after the run because PrepareCall and Call work with it.
    // The checksum comes from the global "result"; the value left in out is not used.
    bool Run(int param, long long& checksum, std::string& error) override
    {
        m_module->PutGlobalSymbol(KyrVltKeyString("param"), KyrOmpAny(param));
        m_context = std::make_unique<KyrOmpRTEContext>(m_module.Get(), nullptr, nullptr);
        KyrOmpAny out;
        g_diagnostic.clear();
        if (m_context->Evaluate(m_module->AsValue(), out) != 0) {
            error = "the run failed: " + g_diagnostic;
            return false;
        }
        const KyrOmpAny* result = m_module->GetGlobalSymbol(KyrVltKeyString("result"));
        if (result == nullptr) {
            error = "no global result";
            return false;
        }
        // The kind decides the reading: a string "abc" counts as 3, and other values are read as
        // an integer.
        if (result->Kind() == vlt_string)
            checksum = result->GetString().GetLengthInChar();
        else
            checksum = result->GetInteger();
        return true;
    }

    // Does the lookup and builds the argument list once, so that a timed Call does neither. It
    // needs an earlier Run: Compile drops the context, and without one this fails as it does for
    // an unknown name.
    bool PrepareCall(const char* name, std::string& error) override
    {
        m_method = m_module->LocateMethod(KyrVltKeyString(name));
        if (m_method == nullptr || m_context == nullptr) {
            error = std::string("no method ") + name;
            return false;
        }
        m_self = m_module->AsValue();
        m_arguments = KyrOmpAny();
        // m_list points to the list held by m_arguments, so m_arguments must not be assigned again
        // while calls are made. The zero appended next is a placeholder that makes room for the
        // single argument.
        m_list = m_arguments.CreateList();
        return m_list != nullptr && m_list->OpAppend(KyrOmpAny(0), 0) == 0;
    }

    bool Call(int argument, long long& out) override
    {
        // Puts the argument into the list made by PrepareCall, under key 1, so no new list is
        // built for each call.
        m_list->OpSetItem(KyrOmpAny(1), KyrOmpAny(argument));
        KyrOmpAny result;
        if (m_context->Invoke(*m_method, m_self, m_arguments, result) != 0) return false;
        out = result.GetInteger();
        return true;
    }

    // The last backward Jend closes the loop; Nop slots are not counted.
    int LoopInstructions() const override
    {
        const KyrOmpCompilationUnit& unit = m_module->Module();
        for (int pc = static_cast<int>(unit.pc()) - 1; pc >= 0; --pc) {
            const KyrOmpOpCode code = unit.fetch(pc);
            // A negative argument means a jump backwards, which is what closes a loop; other
            // instructions and forward jumps are passed over.
            if (code.op != RTE_Jend || code.arg >= 0) continue;
            int count = 0;
            // The jump counts from the instruction after it. With Jend at 20 and an argument of -8
            // the target is 13, so slots 13 to 20 are visited, the Jend included; two Nops among
            // them would leave 6.
            for (int at = pc + 1 + code.arg; at <= pc; ++at)
                if (unit.fetch_op(at) != RTE_Nop) ++count;
            return count;
        }
        return 0;
    }

private:
    // Members are destroyed in reverse order, so the context goes before the module it was given,
    // and the module before the compiler. Keep this order when adding members.
    std::unique_ptr<KyrOmpCompiler> m_compiler;
    KyrVltSR<KyrOmp_module> m_module;
    std::unique_ptr<KyrOmpRTEContext> m_context;
    const KyrOmpMethodEntry* m_method = nullptr;
    KyrOmpAny m_self, m_arguments;
    KyrOmpList* m_list = nullptr;
};

// --- Lua 5.4 and LuaJIT through dlopen ------------------------------------------
struct lua_State;

// The few entry points the harness uses, resolved by name in one library.
// The two versions differ in a few names (5.4 has the k/x forms).
class LuaApi
{
public:
    // The library is opened on the first call and the object stays until the program exits, so the
    // pointer may be kept by factories and engines. Null means that the library or one of its
    // entry points was not found.
    static const LuaApi* Lua54()
    {
        static LuaApi api("liblua5.4.so.0", false);
        return api.m_handle != nullptr ? &api : nullptr;
    }
    static const LuaApi* LuaJit()
    {
        static LuaApi api("libluajit-5.1.so.2", true);
        return api.m_handle != nullptr ? &api : nullptr;
    }

    bool jit() const { return m_jit; }
    lua_State* NewState() const { return m_newstate(); }
    void OpenLibs(lua_State* L) const { m_openlibs(L); }
    void Close(lua_State* L) const { m_close(L); }
    // In Lua 5.4 luaL_loadbuffer is a macro over luaL_loadbufferx, so dlsym finds only the longer
    // name; the null mode accepts both text and binary chunks, as the macro does. PCall and
    // ToNumber differ for the same reason.
    int Load(lua_State* L, const std::string& text, const char* name) const
    {
        return m_jit ? m_loadbuffer(L, text.data(), text.size(), name)
                     : m_loadbufferx(L, text.data(), text.size(), name, nullptr);
    }
    int PCall(lua_State* L, int arguments, int results) const
    {
        return m_jit ? m_pcall(L, arguments, results, 0) : m_pcallk(L, arguments, results, 0, 0, nullptr);
    }
    // Lua 5.1, whose interface LuaJIT follows, keeps the globals in a table at a pseudo-index and
    // has lua_getglobal only as a macro over lua_getfield. Lua 5.4 exports a real function
    // instead.
    void GetGlobal(lua_State* L, const char* name) const
    {
        if (m_jit)
            m_getfield(L, kJitGlobalsIndex, name);
        else
            m_getglobal(L, name);
    }
    // Pops the top value into the global name.
    void SetGlobal(lua_State* L, const char* name) const
    {
        if (m_jit)
            m_setfield(L, kJitGlobalsIndex, name);
        else
            m_setglobal(L, name);
    }
    double ToNumber(lua_State* L, int index) const
    {
        return m_jit ? m_tonumber(L, index) : m_tonumberx(L, index, nullptr);
    }
    const char* ToString(lua_State* L, int index, size_t* length) const
    {
        return m_tolstring(L, index, length);
    }
    int Type(lua_State* L, int index) const { return m_type(L, index); }
    void SetTop(lua_State* L, int index) const { m_settop(L, index); }
    void PushValue(lua_State* L, int index) const { m_pushvalue(L, index); }
    // lua_Integer is ptrdiff_t in LuaJIT and long long in Lua 5.4, so one signature serves both
    // where ptrdiff_t has 64 bits.
    void PushInteger(lua_State* L, long long value) const { m_pushinteger(L, value); }
    // LuaJIT only: luaJIT_setmode(L, 0, LUAJIT_MODE_ENGINE | LUAJIT_MODE_OFF),
    // both 0 in luajit.h; 1 on success.
    int InterpreterOnly(lua_State* L) const { return m_setmode(L, 0, 0); }

    // The LUA_T* values of lua.h, the same in 5.1 and 5.4. They are written out because this file
    // includes no Lua header.
    static constexpr int kTypeNumber = 3, kTypeString = 4, kTypeFunction = 6;

private:
    static constexpr int kJitGlobalsIndex = -10002; // LUA_GLOBALSINDEX of Lua 5.1

    // After the constructor m_handle is either null or comes with each pointer its version needs.
    // The pointers of the other version stay null, which is why the wrappers above must branch on
    // m_jit.
    LuaApi(const char* library, bool jit) : m_jit(jit)
    {
        // RTLD_LOCAL keeps the equal symbol names of the two libraries from binding to each other.
        // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a timed run.
        m_handle = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
        if (m_handle == nullptr) return;
        bool ok = Resolve(m_newstate, "luaL_newstate") && Resolve(m_openlibs, "luaL_openlibs") &&
                  Resolve(m_close, "lua_close") && Resolve(m_tolstring, "lua_tolstring") &&
                  Resolve(m_type, "lua_type") && Resolve(m_settop, "lua_settop") &&
                  Resolve(m_pushvalue, "lua_pushvalue") && Resolve(m_pushinteger, "lua_pushinteger");
        if (jit)
            ok = ok && Resolve(m_loadbuffer, "luaL_loadbuffer") && Resolve(m_pcall, "lua_pcall") &&
                 Resolve(m_getfield, "lua_getfield") && Resolve(m_setfield, "lua_setfield") &&
                 Resolve(m_tonumber, "lua_tonumber") && Resolve(m_setmode, "luaJIT_setmode");
        else
            ok = ok && Resolve(m_loadbufferx, "luaL_loadbufferx") && Resolve(m_pcallk, "lua_pcallk") &&
                 Resolve(m_getglobal, "lua_getglobal") && Resolve(m_setglobal, "lua_setglobal") &&
                 Resolve(m_tonumberx, "lua_tonumberx");
        if (!ok) {
            std::fprintf(stderr, "bench_omp_vm: %s lacks an entry point\n", library);
            ::dlclose(m_handle);
            // A null handle is what Lua54() and LuaJit() test, so a library that lacks a name
            // counts as not installed.
            m_handle = nullptr;
        }
    }

    // F is deduced from the member passed in, and dlsym knows nothing of types. The declarations
    // below must therefore match the library's signatures exactly, as a wrong one would compile
    // and then fail at the call.
    template <typename F> bool Resolve(F& function, const char* name)
    {
        function = reinterpret_cast<F>(::dlsym(m_handle, name));
        return function != nullptr;
    }

    bool m_jit;
    void* m_handle = nullptr;
    lua_State* (*m_newstate)() = nullptr;
    void (*m_openlibs)(lua_State*) = nullptr;
    void (*m_close)(lua_State*) = nullptr;
    const char* (*m_tolstring)(lua_State*, int, size_t*) = nullptr;
    int (*m_type)(lua_State*, int) = nullptr;
    void (*m_settop)(lua_State*, int) = nullptr;
    void (*m_pushvalue)(lua_State*, int) = nullptr;
    void (*m_pushinteger)(lua_State*, long long) = nullptr;
    int (*m_loadbuffer)(lua_State*, const char*, size_t, const char*) = nullptr;
    int (*m_loadbufferx)(lua_State*, const char*, size_t, const char*, const char*) = nullptr;
    int (*m_pcall)(lua_State*, int, int, int) = nullptr;
    // The last two parameters are the continuation context and function of lua_pcallk. PCall
    // passes 0 and null, which makes it a plain protected call.
    int (*m_pcallk)(lua_State*, int, int, int, intptr_t, void*) = nullptr;
    void (*m_getfield)(lua_State*, int, const char*) = nullptr;
    // Lua 5.4 returns the type of the value here, while lua_getfield of 5.1 returns nothing; hence
    // the different result types of the two pointers.
    int (*m_getglobal)(lua_State*, const char*) = nullptr;
    void (*m_setfield)(lua_State*, int, const char*) = nullptr;
    void (*m_setglobal)(lua_State*, const char*) = nullptr;
    double (*m_tonumber)(lua_State*, int) = nullptr;
    double (*m_tonumberx)(lua_State*, int, int*) = nullptr;
    int (*m_setmode)(lua_State*, int, int) = nullptr;
};

// Stack: 1 the compiled chunk, 2 the prepared function.
class Lua : public Engine
{
public:
    explicit Lua(const LuaApi& api) : m_api(api), m_L(api.NewState())
    {
        m_api.OpenLibs(m_L);
        // A refusal is only reported: the case still runs, and its rows then show LuaJIT with its
        // compiler on.
        if (m_api.jit() && m_api.InterpreterOnly(m_L) != 1)
            std::fprintf(stderr, "bench_omp_vm: LuaJIT kept its compiler\n");
    }
    ~Lua() override { m_api.Close(m_L); }
    const char* Extension() const override { return "lua"; }

    // Emptying the stack drops the old chunk, so the new one lands at index 1 where Run expects
    // it. The state itself is kept, so globals of earlier programs live on.
    bool Compile(const std::string& name, const std::string& source, std::string& error) override
    {
        m_api.SetTop(m_L, 0);
        if (m_api.Load(m_L, source, name.c_str()) == 0) return true;
        return Failed(error);
    }

    bool Run(int param, long long& checksum, std::string& error) override
    {
        m_api.SetTop(m_L, 1);
        m_api.PushInteger(m_L, param);
        m_api.SetGlobal(m_L, "param");
        // A call takes the function off the stack, so a copy is called and the chunk at index 1
        // remains for the next run. This is why RunsOnce can stay false here.
        m_api.PushValue(m_L, 1);
        if (m_api.PCall(m_L, 0, 0) != 0) return Failed(error);
        m_api.GetGlobal(m_L, "result");
        // The type is tested before any conversion, because lua_tonumber would also turn a numeric
        // string such as "12" into 12 where its length 2 is wanted.
        if (m_api.Type(m_L, -1) == LuaApi::kTypeString) {
            size_t length = 0;
            m_api.ToString(m_L, -1, &length);
            checksum = static_cast<long long>(length);
        } else {
            // The number arrives as a double in both versions and is rounded to the nearest
            // integer. Whole numbers are exact up to 2^53, far above the checksums expected here.
            checksum = std::llround(m_api.ToNumber(m_L, -1));
        }
        m_api.SetTop(m_L, 1);
        return true;
    }

    // Cuts the stack to the chunk first, so the looked-up global lands at index 2. An undefined
    // name pushes nil, which fails the type test.
    bool PrepareCall(const char* name, std::string& error) override
    {
        m_api.SetTop(m_L, 1);
        m_api.GetGlobal(m_L, name);
        if (m_api.Type(m_L, 2) == LuaApi::kTypeFunction) return true;
        error = std::string("no function ") + name;
        return false;
    }

    // Works on a copy of the function at index 2. The call replaces the copy and its argument by
    // one result at index 3, and SetTop removes that, so the stack is as high after a million
    // calls as before the first.
    bool Call(int argument, long long& out) override
    {
        m_api.PushValue(m_L, 2);
        m_api.PushInteger(m_L, argument);
        if (m_api.PCall(m_L, 1, 1) != 0) return false;
        out = static_cast<long long>(m_api.ToNumber(m_L, -1));
        m_api.SetTop(m_L, 2);
        return true;
    }

private:
    bool Failed(std::string& error)
    {
        // The message belongs to Lua and is valid only while its value is on the stack, so it is
        // copied into error before the stack is emptied. It is null when the error value is
        // neither a string nor a number. Emptying the stack also drops the chunk, so Compile must
        // come before another Run.
        const char* message = m_api.ToString(m_L, -1, nullptr);
        error = message != nullptr ? message : "error";
        m_api.SetTop(m_L, 0);
        return false;
    }

    const LuaApi& m_api;
    lua_State* m_L;
};

// --- CPython ------------------------------------------------------------------
#if KYR_BENCH_PYTHON
class Python : public Engine
{
public:
    Python()
    {
        // The interpreter belongs to the process, not to this object: the first engine starts it,
        // later ones reuse it and none shuts it down. The argument 0 leaves Python's signal
        // handlers uninstalled.
        if (!Py_IsInitialized()) Py_InitializeEx(0);
    }
    ~Python() override
    {
        Py_XDECREF(m_function);
        Py_XDECREF(m_globals);
        Py_XDECREF(m_code);
    }
    const char* Extension() const override { return "py"; }

    bool Compile(const std::string& name, const std::string& source, std::string& error) override
    {
        Py_CLEAR(m_code);
        m_code = Py_CompileString(source.c_str(), (name + ".py").c_str(), Py_file_input);
        // Failed returns false, so this both fetches the error text and gives the result of the
        // method.
        return m_code != nullptr || Failed(error);
    }

    // Each run gets a new dictionary of globals, so nothing defined by one run is seen by the next
    // and the same code object can be run again. The function kept by PrepareCall is released too,
    // as it belongs to the old globals.
    bool Run(int param, long long& checksum, std::string& error) override
    {
        Py_CLEAR(m_function);
        Py_CLEAR(m_globals);
        m_globals = PyDict_New();
        PyDict_SetItemString(m_globals, "__builtins__", PyEval_GetBuiltins());
        PyObject* value = PyLong_FromLong(param);
        PyDict_SetItemString(m_globals, "param", value);
        // The dictionary took its own reference, so the one from PyLong_FromLong has to be given
        // back, or each run would leak it.
        Py_DECREF(value);
        PyObject* done = PyEval_EvalCode(m_code, m_globals, m_globals);
        if (done == nullptr) return Failed(error);
        Py_DECREF(done);
        PyObject* result = PyDict_GetItemString(m_globals, "result"); // borrowed
        if (result == nullptr) {
            error = "no global result";
            return false;
        }
        // The long long conversion goes through PyLong_AsLongLong only for values that are not
        // strings; a string gives its length in code points.
        checksum = PyUnicode_Check(result) ? PyUnicode_GetLength(result) : PyLong_AsLongLong(result);
        return true;
    }

    bool PrepareCall(const char* name, std::string& error) override
    {
        // The lookup returns a borrowed reference, so it is raised to an owned one when the object
        // is callable. Otherwise the member goes back to null, because the destructor and Run
        // would release a reference never taken. Run must come first, as it creates m_globals and
        // empties m_function.
        m_function = PyDict_GetItemString(m_globals, name);
        if (m_function != nullptr && PyCallable_Check(m_function)) {
            Py_INCREF(m_function);
            return true;
        }
        m_function = nullptr;
        error = std::string("no function ") + name;
        return false;
    }

    bool Call(int argument, long long& out) override
    {
        PyObject* value = PyLong_FromLong(argument);
        PyObject* result = PyObject_CallOneArg(m_function, value);
        // The argument is released before the result is tested, so the failing path does not leak
        // it.
        Py_DECREF(value);
        if (result == nullptr) return false;
        out = PyLong_AsLongLong(result);
        Py_DECREF(result);
        return true;
    }

private:
    static bool Failed(std::string& error)
    {
        PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
        // Takes the pending exception and clears it, handing over three references that are
        // released below. The UTF-8 text lives inside the string object, so it is copied to error
        // before that object goes.
        PyErr_Fetch(&type, &value, &trace);
        PyObject* text = value != nullptr ? PyObject_Str(value) : nullptr;
        const char* utf8 = text != nullptr ? PyUnicode_AsUTF8(text) : nullptr;
        error = utf8 != nullptr ? utf8 : "Python error";
        Py_XDECREF(text);
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(trace);
        return false;
    }

    PyObject* m_code = nullptr;
    PyObject* m_globals = nullptr;
    PyObject* m_function = nullptr;
};
#endif

// --- the cases ------------------------------------------------------------------
using Factory = std::function<std::unique_ptr<Engine>()>;

struct Impl
{
    const char* name;
    Factory make; // null when the peer is not available
};

// The order here is the order of the rows within each program. A peer that is not found is
// reported and left out, so no case is registered for it. The Lua factories capture a pointer to
// an object that lives until exit, and each call makes a new engine, so cases share no script
// state.
std::vector<Impl> Implementations()
{
    std::vector<Impl> impls;
    impls.push_back({"ours", [] { return std::unique_ptr<Engine>(new Ours); }});
    if (const LuaApi* api = LuaApi::Lua54())
        impls.push_back({"lua", [api] { return std::unique_ptr<Engine>(new Lua(*api)); }});
    else
        std::fprintf(stderr, "bench_omp_vm: Lua 5.4 not found (liblua5.4-dev), its rows are left out\n");
    if (const LuaApi* api = LuaApi::LuaJit())
        impls.push_back({"luajit", [api] { return std::unique_ptr<Engine>(new Lua(*api)); }});
    else
        std::fprintf(stderr, "bench_omp_vm: LuaJIT not found (libluajit-5.1-dev), its rows are left out\n");
#if KYR_BENCH_PYTHON
    impls.push_back({"python", [] { return std::unique_ptr<Engine>(new Python); }});
#else
    std::fprintf(stderr, "bench_omp_vm: CPython not found (libpython3.11-dev), its rows are left out\n");
#endif
    return impls;
}

// The programs and the checksum each must leave.
struct Program
{
    const char* name;            // the case
    const char* file;            // bench/programs/<file>.<extension>
    int param;                   // the program's global "param"
    long long expected;          // the checksum
    bool perInstruction = false; // param is the passes of its last loop: count allocations per instruction
};

// A file may serve several cases: fib runs with param 27 and 30, while dispatch runs with 1 and 5
// and must reach the same 5500000 both times. The checksums hold for every engine, so changing a
// program means changing it in all its languages together with its number here.
const Program kPrograms[] = {
    {"loop", "loop", 0, 1000000},
    {"loop_global", "loop_global", 0, 1000000},
    {"fib27", "fib", 27, 196418},
    {"fib30", "fib", 30, 832040},
    {"mandelbrot", "mandelbrot", 0, 3849},
    {"strings", "strings", 0, 20000},
    {"lists", "lists", 0, 51049685},
    {"objects", "objects", 0, 502499997},
    {"dispatch1", "dispatch", 1, 5500000},
    {"dispatch5", "dispatch", 5, 5500000},
    {"exceptions", "exceptions", 0, 100000},
    {"alloc_loop", "alloc_loop", 200000, 399999, true},
};

constexpr int kInvokes = 1000000;
// The arguments go through 0 to 999 a thousand times. One round adds up to 999 * 1000 / 2 =
// 499500, and 1000 rounds give 499500000.
constexpr long long kInvokeSum = 499500000; // the sum of i % 1000 for i < 10^6

// On false the case is already marked as skipped with its reason, so the caller has only to
// return.
bool Prepare(benchmark::State& state, Engine& engine, const std::string& name, const std::string& source)
{
    if (source.empty()) {
        state.SkipWithError(("no program " + name + "." + engine.Extension()).c_str());
        return false;
    }
    std::string error;
    if (engine.Compile(name, source, error)) return true;
    state.SkipWithError(("compile: " + error).c_str());
    return false;
}

// Reports twice on purpose: the flag and the standard error line serve the exit status and its
// message in main, while SkipWithError marks the row of the case.
void Mismatch(benchmark::State& state, const std::string& what, long long got, long long expected)
{
    const std::string message = "checksum mismatch in " + what + ": " + std::to_string(got) + ", expected " +
                                std::to_string(expected);
    std::fprintf(stderr, "bench_omp_vm: %s\n", message.c_str());
    g_mismatch = true;
    state.SkipWithError(message.c_str());
}

// Untimed: the allocations of a run of param passes less those of a run of
// kBasePasses, over the instructions of the passes between them, so that the
// allocations of starting a run do not count.
constexpr int kBasePasses = 1000;

void AllocationsPerInstruction(benchmark::State& state, Engine& engine, const Program& program,
                               const std::string& source)
{
    const int instructions = engine.LoopInstructions();
    // The engines that do not override LoopInstructions give 0 and get no such counter; this also
    // keeps the division below from having a zero divisor.
    if (instructions == 0) return;
    long long counts[2] = {0, 0};
    const int passes[2] = {kBasePasses, program.param};
    for (int k = 0; k < 2; ++k) {
        long long checksum = 0;
        std::string error;
        // Compiles before each of the two runs, as ours allows one run per compile, and does it
        // before the scope opens so that the compiler's allocations are not counted.
        if (!Prepare(state, engine, program.file, source)) return;
        AllocationScope counted;
        if (!engine.Run(passes[k], checksum, error)) return;
        counts[k] = counted.count();
    }
    // With param 200000 the difference covers 199000 passes. If a pass had 5 instructions and the
    // two counts differed by 995000, the result would be 995000 / (199000 * 5) = 1. The param of
    // such a program must differ from kBasePasses.
    state.counters["allocs_per_instruction"] =
        benchmark::Counter(static_cast<double>(counts[1] - counts[0]) /
                           (static_cast<double>(program.param - kBasePasses) * instructions));
}

void RunProgram(benchmark::State& state, const Program& program, const Impl& impl)
{
    std::unique_ptr<Engine> engine = impl.make();
    const std::string source = ReadProgram(program.file, engine->Extension());
    if (!Prepare(state, *engine, program.file, source)) return;
    long long allocations = 0;
    // True while the engine holds a program that may still be run. The compile above serves the
    // first iteration; for an engine that runs once the flag then turns false, and the next
    // iteration compiles again with the clock stopped.
    bool compiled = true;
    for (auto _ : state) {
        if (!compiled) {
            state.PauseTiming();
            const bool ok = Prepare(state, *engine, program.file, source);
            state.ResumeTiming();
            if (!ok) return;
        }
        compiled = !engine->RunsOnce();
        long long checksum = 0;
        std::string error;
        // Opened after the untimed compile, and read right after the run, before an error or
        // mismatch text is built. Only the run's own allocations enter the sum.
        AllocationScope counted;
        const bool ok = engine->Run(program.param, checksum, error);
        allocations += counted.count();
        if (!ok) {
            state.SkipWithError(("run: " + error).c_str());
            return;
        }
        if (checksum != program.expected) {
            Mismatch(state, std::string(program.name) + "/" + impl.name, checksum, program.expected);
            return;
        }
    }
    // The sum is divided by the iterations here, so the counter needs no averaging flag.
    state.counters["allocs"] =
        benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
    if (program.perInstruction) AllocationsPerInstruction(state, *engine, program, source);
}

void HostInvoke(benchmark::State& state, const Impl& impl)
{
    std::unique_ptr<Engine> engine = impl.make();
    if (!Prepare(state, *engine, "invoke", ReadProgram("invoke", engine->Extension()))) return;
    long long ignored = 0;
    std::string error;
    // The run executes the top-level code that defines the function; its checksum is not looked
    // at. PrepareCall has to follow it, since it searches the globals the run left.
    if (!engine->Run(0, ignored, error) || !engine->PrepareCall("identity", error)) {
        state.SkipWithError(("run: " + error).c_str());
        return;
    }
    // One iteration is a million calls, so the time shown is for the whole batch and the items
    // rate gives calls per second. Adding up the results also checks that each argument came back.
    for (auto _ : state) {
        long long sum = 0;
        for (int i = 0; i < kInvokes; ++i) {
            long long out = 0;
            if (!engine->Call(i % 1000, out)) {
                state.SkipWithError("the call failed");
                return;
            }
            sum += out;
        }
        if (sum != kInvokeSum) {
            Mismatch(state, std::string("invoke/") + impl.name, sum, kInvokeSum);
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * kInvokes);
}

// A generated module of 1,250 methods of 8 lines: arithmetic, a compare, a
// branch. "#" stands for the method's number, "@" for that number % 100.
// result = f0(1) + f1249(1) = 1 + 50.
constexpr int kMethods = 1250;
// 1249 % 100 is 49, so f1249(1) computes 1 + 49 = 50. That is not above 50, so the branch is not
// taken and 50 is returned; f0(1) gives 1 + 0 = 1.
constexpr long long kCompileChecksum = 51;

// Copies the method text once per number, replacing the two marks. For i = 1249, "def f#(a)"
// becomes "def f1249(a)" and "a + @" becomes "a + 49". A mark has no escape, so the text can hold
// neither character for itself.
std::string Generate(const char* head, const char* method, const char* tail)
{
    std::string s = head;
    for (int i = 0; i < kMethods; ++i) {
        const std::string n = std::to_string(i), m = std::to_string(i % 100);
        for (const char* c = method; *c != 0; ++c) {
            if (*c == '#')
                s.append(n);
            else if (*c == '@')
                s.append(m);
            else
                s.push_back(*c);
        }
    }
    s.append(tail);
    return s;
}

// Each variant has 8 lines per method, the two blank ones in Python included, so 1250 methods make
// 10,000 lines in each language. An extension other than "osm" and "lua" gets the Python text.
std::string GeneratedModule(const std::string& extension)
{
    if (extension == "osm")
        return Generate("// generated\n",
                        "def f#(a) {\n    var int b\n    b = a + @\n    if (b > 50 && a != 3) {\n"
                        "        b = b - 1\n    }\n    return b\n}\n",
                        "result = f0(1) + f1249(1)\n");
    if (extension == "lua")
        return Generate("-- generated\n",
                        "function f#(a)\n    local b\n    b = a + @\n    if b > 50 and a ~= 3 then\n"
                        "        b = b - 1\n    end\n    return b\nend\n",
                        "result = f0(1) + f1249(1)\n");
    return Generate("# generated\n",
                    "def f#(a):\n    b = 0\n    b = a + @\n    if b > 50 and a != 3:\n"
                    "        b = b - 1\n    return b\n\n\n",
                    "result = f0(1) + f1249(1)\n");
}

void Compile10k(benchmark::State& state, const Impl& impl)
{
    std::unique_ptr<Engine> engine = impl.make();
    const std::string source = GeneratedModule(engine->Extension());
    // The same engine compiles again and again, so dropping the previous program is part of the
    // time measured.
    for (auto _ : state) {
        std::string error;
        if (!engine->Compile("generated", source, error)) {
            state.SkipWithError(("compile: " + error).c_str());
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<long long>(source.size()));
    // The module compiled is checked by running it once, untimed.
    long long checksum = 0;
    std::string error;
    // Runs the program left by the last iteration. Without this check a compiler that accepted the
    // source but produced wrong code would still show a time.
    if (!engine->Run(0, checksum, error))
        state.SkipWithError(("run: " + error).c_str());
    else if (checksum != kCompileChecksum)
        Mismatch(state, std::string("compile_10k/") + impl.name, checksum, kCompileChecksum);
}

} // namespace

int main(int argc, char** argv)
{
    // The registered functions hold references to the elements of impls and kPrograms. The vector
    // is const and lives until main ends, after the cases have run, so these references stay
    // valid.
    const std::vector<Impl> impls = Implementations();
    for (const Program& program : kPrograms)
        for (const Impl& impl : impls)
            benchmark::RegisterBenchmark(
                (std::string(program.name) + "/" + impl.name).c_str(),
                [&program, &impl](benchmark::State& s) { RunProgram(s, program, impl); })
                ->Unit(benchmark::kMillisecond);
    for (const Impl& impl : impls) {
        benchmark::RegisterBenchmark((std::string("invoke/") + impl.name).c_str(), [&impl](
                                                                                       benchmark::State& s) {
            HostInvoke(s, impl);
        })->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("compile_10k/") + impl.name).c_str(),
                                     [&impl](benchmark::State& s) { Compile10k(s, impl); })
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    // Status 2 marks a bad command line, apart from the 1 that stands for a wrong checksum.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_mismatch) {
        std::fprintf(stderr, "bench_omp_vm: FAILED: a checksum disagreed (see above)\n");
        return 1;
    }
    return 0;
}
