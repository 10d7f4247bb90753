# Runs one script through osm and compares what it printed with the expected
# file: "--- stdout", the standard output, "--- stderr", the standard error,
# "--- exit N", the exit status. Addresses (0x followed by hexadecimal digits)
# read "0x?" and the script's folder reads "@DIR@".
#
# The first lines of the script may hold directives (comment lines):
#   // osm: ARGS             the osm arguments (default "run @FILE@", or none
#                            with osm-stdin); @FILE@ is the script's name,
#                            @DIR@ its folder; osm runs in that folder
#   // osm-stdin             the script is osm's standard input (else nothing is)
#   // osm-catalog: DIR...   KyrFeatureCatalogPath for the run, folders relative
#                            to the script's folder (else the variable is unset)
#
# OSM_UPDATE_EXPECTED=1 in the environment rewrites the expected file with the
# output instead of comparing (ctest --preset dev -L scripts): review the diff
# before committing it.
cmake_minimum_required(VERSION 3.25)
get_filename_component(dir ${SCRIPT} DIRECTORY)
get_filename_component(file ${SCRIPT} NAME)

unset(args)
set(input /dev/null)
unset(ENV{KyrFeatureCatalogPath})
file(STRINGS ${SCRIPT} head LIMIT_COUNT 6)
foreach(line IN LISTS head)
  if(line MATCHES "^// osm: (.*)$")
    set(args "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^// osm-stdin$")
    set(input ${SCRIPT})
  elseif(line MATCHES "^// osm-catalog: (.*)$")
    separate_arguments(folders UNIX_COMMAND "${CMAKE_MATCH_1}")
    set(path "")
    foreach(f IN LISTS folders)
      if(path STREQUAL "")
        set(path "${dir}/${f}")
      else()
        set(path "${path}\;${dir}/${f}")
      endif()
    endforeach()
    set(ENV{KyrFeatureCatalogPath} "${path}")
  endif()
endforeach()
if(NOT DEFINED args)
  if(NOT input STREQUAL "/dev/null")
    set(args "")
  else()
    set(args "run @FILE@")
  endif()
endif()
string(REPLACE "@FILE@" "${file}" args "${args}")
string(REPLACE "@DIR@" "${dir}" args "${args}")
separate_arguments(args UNIX_COMMAND "${args}")

execute_process(COMMAND ${OSM} ${args} WORKING_DIRECTORY ${dir} INPUT_FILE ${input}
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
set(actual "")
foreach(part out err)
  set(text "${${part}}")
  string(REPLACE "${dir}" "@DIR@" text "${text}")
  string(REGEX REPLACE "0x[0-9a-fA-F]+" "0x?" text "${text}")
  if(NOT text STREQUAL "" AND NOT text MATCHES "\n$")
    string(APPEND text "\n")
  endif()
  if(part STREQUAL "out")
    string(APPEND actual "--- stdout\n${text}")
  else()
    string(APPEND actual "--- stderr\n${text}")
  endif()
endforeach()
string(APPEND actual "--- exit ${rc}\n")

if(DEFINED ENV{OSM_UPDATE_EXPECTED} AND NOT "$ENV{OSM_UPDATE_EXPECTED}" STREQUAL "" AND NOT "$ENV{OSM_UPDATE_EXPECTED}" STREQUAL "0")
  file(WRITE ${EXPECTED} "${actual}")
  message(STATUS "rewrote ${EXPECTED}")
  return()
endif()
if(NOT EXISTS ${EXPECTED})
  file(WRITE ${ACTUAL} "${actual}")
  message(FATAL_ERROR "no expected file ${EXPECTED}; the output is in ${ACTUAL}\n${actual}")
endif()
file(READ ${EXPECTED} expected)
if(NOT actual STREQUAL expected)
  file(WRITE ${ACTUAL} "${actual}")
  execute_process(COMMAND diff -u ${EXPECTED} ${ACTUAL} OUTPUT_VARIABLE delta)
  message(FATAL_ERROR "output of ${file} differs from ${EXPECTED}:\n${delta}")
endif()
