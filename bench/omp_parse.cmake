# Lua 5.4's loader is the peer of the OSM front end (Debian: liblua5.4-dev);
# without it that row is left out.
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(KYR_LUA QUIET IMPORTED_TARGET lua5.4)
endif()
target_include_directories(bench_omp_parse PRIVATE ${PROJECT_SOURCE_DIR}/KyrOmp.m/LocalInterfaces
  ${PROJECT_SOURCE_DIR}/tests/support)
if(KYR_LUA_FOUND)
  target_link_libraries(bench_omp_parse PRIVATE PkgConfig::KYR_LUA)
  target_compile_definitions(bench_omp_parse PRIVATE KYR_BENCH_LUA=1)
else()
  message(STATUS "bench_omp_parse: lua5.4 not found, its row is left out")
endif()
