# Runs bison and checks the grammar's conflict counts.
execute_process(
  COMMAND ${BISON} -Wall -Wno-precedence -Wno-conflicts-sr -Wno-conflicts-rr
          --report=state --report-file=${OUTPUT}.output -o ${OUTPUT} --defines=${HEADER} ${GRAMMAR}
  RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT err STREQUAL "")
  message(FATAL_ERROR "bison failed on ${GRAMMAR}:\n${err}")
endif()
file(READ ${OUTPUT}.output report)
string(REGEX MATCHALL "State [0-9]+ conflicts:[^\n]*" lines "${report}")
set(srCount 0)
set(rrCount 0)
foreach(line ${lines})
  if(line MATCHES "([0-9]+) shift/reduce")
    math(EXPR srCount "${srCount} + ${CMAKE_MATCH_1}")
  endif()
  if(line MATCHES "([0-9]+) reduce/reduce")
    math(EXPR rrCount "${rrCount} + ${CMAKE_MATCH_1}")
  endif()
endforeach()
if(NOT srCount EQUAL SHIFT_REDUCE OR NOT rrCount EQUAL REDUCE_REDUCE)
  file(REMOVE ${OUTPUT} ${HEADER})
  message(FATAL_ERROR "${GRAMMAR}: ${srCount} shift/reduce and ${rrCount} reduce/reduce conflicts, "
                      "expected ${SHIFT_REDUCE} and ${REDUCE_REDUCE}")
endif()
