# double-conversion is a peer of the number text benchmark when it is
# installed (Debian: libdouble-conversion-dev); without it those rows are left out.
find_package(double-conversion CONFIG QUIET)
if(double-conversion_FOUND)
  target_link_libraries(bench_number_text PRIVATE double-conversion::double-conversion)
  target_compile_definitions(bench_number_text PRIVATE KYR_BENCH_DOUBLE_CONVERSION=1)
else()
  message(STATUS "bench_number_text: double-conversion not found, its rows are left out")
endif()
