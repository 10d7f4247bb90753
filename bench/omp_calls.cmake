# Lua 5.4's C interface is the peer of the call benchmark (Debian:
# liblua5.4-dev); without it those rows are left out.
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(KYR_LUA QUIET IMPORTED_TARGET lua5.4)
endif()
if(KYR_LUA_FOUND)
  target_link_libraries(bench_omp_calls PRIVATE PkgConfig::KYR_LUA)
  target_compile_definitions(bench_omp_calls PRIVATE KYR_BENCH_LUA=1)
else()
  message(STATUS "bench_omp_calls: lua5.4 not found, its rows are left out")
endif()
