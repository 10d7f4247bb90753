// Loading a generated 10,000-line source: the OSM scanner and parser driving
// a code generator that interns constants (the recording one, not recording),
// beside Lua 5.4 compiling the same program with luaL_loadbuffer.
#include "KyrOmpParser.h"
#include "KyrOmpRecordingFactory.h"

#include <benchmark/benchmark.h>

#include <initializer_list>
#include <string>
#include <string_view>

#if KYR_BENCH_LUA
extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}
#endif

namespace {

constexpr int kFunctions = 1112; // nine lines each: 10,008 lines

// The same functions in both languages: arithmetic, a comparison, a branch,
// strings, lists and calls. Lines are pieces with "#" standing for the
// function's number (appended piece by piece: concatenating temporaries
// draws a false overlap warning from g++ 12).
std::string Generate(std::initializer_list<std::string_view> lines)
{
    std::string s = "\n";
    for (int i = 0; i < kFunctions; ++i) {
        const std::string n = std::to_string(i);
        for (std::string_view line : lines)
            for (char c : line) {
                if (c == '#')
                    s.append(n);
                else
                    s.push_back(c);
            }
    }
    return s;
}

std::string OsmSource()
{
    return Generate({"def f#(a, b) {\n", "    x# = a + b * # - g(a, #)\n", "    if (x# > 10 && a != b) {\n",
                     "        y = \"text #\"\n", "    } else {\n", "        y = [1, 2.5, a, x#]\n", "    }\n",
                     "    return x#\n", "}\n"});
}

std::string LuaSource()
{
    return Generate({"function f#(a, b)\n", "    x# = a + b * # - g(a, #)\n",
                     "    if x# > 10 and a ~= b then\n", "        y = \"text #\"\n", "    else\n",
                     "        y = {1, 2.5, a, x#}\n", "    end\n", "    return x#\n", "end\n"});
}

void Load_ours(benchmark::State& state)
{
    const std::string source = OsmSource();
    for (auto _ : state) {
        KyrOmpRecordingFactory factory(false);
        const int result = KyrOmp_parse_bytes(factory, source.data(), static_cast<int>(source.size()));
        if (result != 0 || factory.m_errors != 0) {
            state.SkipWithError("the source did not compile");
            break;
        }
        benchmark::DoNotOptimize(factory.m_instructions);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(source.size()));
}
BENCHMARK(Load_ours)->Name("load_10000_lines/ours")->Unit(benchmark::kMillisecond);

#if KYR_BENCH_LUA
void Load_lua(benchmark::State& state)
{
    const std::string source = LuaSource();
    for (auto _ : state) {
        lua_State* L = luaL_newstate();
        const int result = luaL_loadbuffer(L, source.data(), source.size(), "bench");
        if (result != LUA_OK) {
            state.SkipWithError(lua_tostring(L, -1));
            lua_close(L);
            break;
        }
        lua_close(L);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(source.size()));
}
BENCHMARK(Load_lua)->Name("load_10000_lines/lua")->Unit(benchmark::kMillisecond);
#endif

} // namespace

BENCHMARK_MAIN();
