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
