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
