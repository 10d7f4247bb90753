// Method calls: a script calling a no-op native method, and the host invoking
// a trivial script method, beside the same through Lua's C interface (a C
// function called from Lua code, and lua_call of a Lua function).
#include "KyrOmpCompilationUnit.h"
#include "KyrOmpEnv.h"
#include "KyrOmpList.h"
#include "KyrOmpMethod.h"
#include "KyrOmpRTEContext.h"

#include <benchmark/benchmark.h>

#include <string>

#ifdef KYR_BENCH_LUA
#include <lua.hpp>
#endif

namespace {

constexpr int kCalls = 1000; // calls per unit run (unrolled, as the Lua chunk)

// Does nothing but report an empty result, so the time measured is that of the call itself.
HRESULT Noop(KyrOmpAny&, KyrOmpAny*, int, KyrOmpRTEContext& c)
{
    return c.return_none();
}

void NativeCallOurs(benchmark::State& state)
{
    KyrOmpEnv::env().start();
    // The environment is started before the method is registered, and the script then finds it by
    // the identifier "noop".
    KyrOmp::AddOSMLMethod(vlt_int, "noop", 0, 0, Noop);
    KyrOmpCompilationUnit unit;
    const int name = static_cast<int>(unit.addConstant(KyrOmpAny::CreateIdentifier(KyrVltKeyString("noop"))));
    for (int i = 0; i < kCalls; ++i) {
        // Four ops for each call, so the unit holds 4000 of them before the closing End and runs
        // no loop ops of its own.
        unit.addOp(RTE_Pushi, 0, 1);
        unit.addOp(RTE_Pushc, name, 1);
        unit.addOp(RTE_Call, 0, 1);
        unit.addOp(RTE_AddSp, -1, 1);
    }
    unit.addOp(RTE_OP, RTE_End, 1);
    // Linking comes after the last op and before the unit is bound and run.
    unit.finish_link();
    KyrOmpRTEContext ctx(nullptr, nullptr, nullptr);
    ctx.BindUnit(&unit);
    for (auto _ : state) {
        KyrOmpAny out;
        benchmark::DoNotOptimize(ctx.Evaluate(KyrOmpAny(), out));
    }
    state.SetItemsProcessed(state.iterations() * kCalls);
}
BENCHMARK(NativeCallOurs)->Name("native_call/ours");

void HostInvokeOurs(benchmark::State& state)
{
    KyrOmpEnv::env().start();
    KyrOmpCompilationUnit unit;
    unit.addOp(RTE_OP, RTE_End, 1);
    KyrOmpScriptMethodEntry* m = KyrOmpScriptMethodEntry::Create(KyrVltKeyString("identity"));
    m->DeclareLocal(KyrVltKeyString("x"), true);
    // The method starts at the current position, so this must come after End and before LdL. The
    // body then lies behind the End of the unit's main code.
    m->SetCode(nullptr, &unit, unit.pc());
    unit.addOp(RTE_LdL, 0, 1);
    unit.addOp(RTE_OP, RTE_Ret, 1);
    unit.finish_link();
    KyrOmpRTEContext ctx(nullptr, nullptr, nullptr);
    ctx.BindUnit(&unit);
    KyrOmpAny args;
    // The argument list, holding the single value 7, is built once and reused by every call.
    args.CreateList()->OpAppend(KyrOmpAny(7), 0);
    for (auto _ : state) {
        KyrOmpAny out;
        benchmark::DoNotOptimize(ctx.Invoke(*m, KyrOmpAny(), args, out));
    }
    state.SetItemsProcessed(state.iterations());
    m->Release();
}
BENCHMARK(HostInvokeOurs)->Name("host_invoke/ours");

#ifdef KYR_BENCH_LUA
// The return value is the number of results, here none.
int LuaNoop(lua_State*)
{
    return 0;
}

void NativeCallLua(benchmark::State& state)
{
    lua_State* L = luaL_newstate();
    lua_pushcfunction(L, LuaNoop);
    lua_setglobal(L, "noop");
    // The local copy spares each call a lookup of the global name.
    std::string chunk = "local noop = noop\n";
    for (int i = 0; i < kCalls; ++i)
        chunk += "noop()\n";
    // Only compiles the chunk and leaves it on the stack as a function; luaL_ref then pops it and
    // keeps it in the registry.
    luaL_loadstring(L, chunk.c_str());
    const int ref = luaL_ref(L, LUA_REGISTRYINDEX);
    for (auto _ : state) {
        // lua_call consumes the function, so it is pushed again for every run.
        lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
        lua_call(L, 0, 0);
    }
    state.SetItemsProcessed(state.iterations() * kCalls);
    lua_close(L);
}
BENCHMARK(NativeCallLua)->Name("native_call/lua");

void HostInvokeLua(benchmark::State& state)
{
    lua_State* L = luaL_newstate();
    luaL_dostring(L, "function identity(x) return x end");
    lua_getglobal(L, "identity");
    const int ref = luaL_ref(L, LUA_REGISTRYINDEX);
    for (auto _ : state) {
        lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
        lua_pushinteger(L, 7);
        lua_call(L, 1, 1);
        benchmark::DoNotOptimize(lua_tointeger(L, -1));
        // Removes the one result, or the stack would grow with every iteration.
        lua_pop(L, 1);
    }
    state.SetItemsProcessed(state.iterations());
    lua_close(L);
}
BENCHMARK(HostInvokeLua)->Name("host_invoke/lua");
#endif

} // namespace
BENCHMARK_MAIN();
