# Common compile settings of every target of the project.
function(kyrvlt_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra
    "-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=")
  if(KYRVLT_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

function(kyrvlt_target_defaults_if_compiled target)
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    kyrvlt_target_defaults(${target})
  endif()
endfunction()

# Fuzz targets and benchmarks named omp_<name> use the script library: they
# link it and see its private headers; the others link the kernel only.
function(kyrvlt_link_script_library_if_named target name)
  if(name MATCHES "^omp_")
    target_link_libraries(${target} PRIVATE KyrOmp)
    if(EXISTS ${PROJECT_SOURCE_DIR}/KyrOmp.m/LocalInterfaces)
      target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/KyrOmp.m/LocalInterfaces)
    endif()
  endif()
endfunction()

# Links {fmt} into a benchmark as a peer when it is installed (Debian:
# libfmt-dev) and defines KYR_BENCH_FMT; without it the benchmark leaves the
# peer's rows out.
function(kyrvlt_bench_peer_fmt target)
  find_package(fmt CONFIG QUIET)
  if(fmt_FOUND)
    target_link_libraries(${target} PRIVATE fmt::fmt)
    target_compile_definitions(${target} PRIVATE KYR_BENCH_FMT=1)
  else()
    message(STATUS "${target}: fmt not found, its rows are left out")
  endif()
endfunction()
