# {fmt} is a peer of the text stream benchmark when it is installed (Debian:
# libfmt-dev); without it those rows are left out.
find_package(fmt CONFIG QUIET)
if(fmt_FOUND)
  target_link_libraries(bench_text_stream PRIVATE fmt::fmt)
  target_compile_definitions(bench_text_stream PRIVATE KYR_BENCH_FMT=1)
else()
  message(STATUS "bench_text_stream: fmt not found, its rows are left out")
endif()
