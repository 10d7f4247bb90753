# {fmt} is the peer of the template benchmark when it is installed (Debian:
# libfmt-dev); without it those rows are left out.
find_package(fmt CONFIG QUIET)
if(fmt_FOUND)
  target_link_libraries(bench_expand PRIVATE fmt::fmt)
  target_compile_definitions(bench_expand PRIVATE KYR_BENCH_FMT=1)
else()
  message(STATUS "bench_expand: fmt not found, its rows are left out")
endif()
