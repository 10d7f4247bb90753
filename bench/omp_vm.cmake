# The peers of the script machine: Lua 5.4 and LuaJIT are opened at run time
# (liblua5.4-dev, libluajit-5.1-dev; a missing one leaves its rows out), CPython
# 3.11 is linked when found (libpython3.11-dev).
target_compile_definitions(bench_omp_vm PRIVATE KYR_BENCH_PROGRAMS="${CMAKE_CURRENT_SOURCE_DIR}/programs")
target_link_libraries(bench_omp_vm PRIVATE ${CMAKE_DL_LIBS})
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(KYR_PYTHON QUIET IMPORTED_TARGET python-3.11-embed)
endif()
if(KYR_PYTHON_FOUND)
  target_link_libraries(bench_omp_vm PRIVATE PkgConfig::KYR_PYTHON)
  target_compile_definitions(bench_omp_vm PRIVATE KYR_BENCH_PYTHON=1)
else()
  message(STATUS "bench_omp_vm: python-3.11-embed not found, its rows are left out")
endif()
