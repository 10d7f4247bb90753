# Installs the build, then builds and runs the example project against it, and
# runs the installed osm tool on the first example script.
set(prefix ${BUILD_DIR}/example-install)
set(work ${BUILD_DIR}/example-build)
file(REMOVE_RECURSE ${prefix} ${work})
foreach(step
    "${CMAKE_COMMAND};--install;${BUILD_DIR};--prefix;${prefix}"
    "${CMAKE_COMMAND};-S;${SOURCE_DIR}/examples;-B;${work};-G;${GENERATOR};-DCMAKE_PREFIX_PATH=${prefix};-DCMAKE_CXX_COMPILER=${CXX};-DCMAKE_CXX_FLAGS=${FLAGS};-DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}"
    "${CMAKE_COMMAND};--build;${work}"
    "${work}/collections")
  execute_process(COMMAND ${step} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "step failed (${rc}): ${step}\n${out}\n${err}")
  endif()
endforeach()
# The installed tool finds its libraries and its messages from the prefix.
execute_process(COMMAND ${prefix}/bin/osm run ${SOURCE_DIR}/examples/hello.osm
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out STREQUAL "Hello, world!\n" OR NOT err STREQUAL "")
  message(FATAL_ERROR "the installed osm (${rc}):\n${out}\n${err}")
endif()
message(STATUS "example project built and ran")
