# The scanner and the parser, generated into the build tree. The grammar's
# conflicts are counted: a drifting grammar fails the build. (The yacc
# skeleton takes no expected count of reduce/reduce conflicts, so the count
# is checked here instead of with %expect.)
find_package(BISON 3.8 REQUIRED)
find_package(FLEX 2.6 REQUIRED)
set(KYROMP_GRAMMAR_DIR ${PROJECT_BINARY_DIR}/KyrOmp.m/grammar)
set(_grammar ${CMAKE_CURRENT_LIST_DIR})
file(MAKE_DIRECTORY ${KYROMP_GRAMMAR_DIR})
add_custom_command(
  OUTPUT ${KYROMP_GRAMMAR_DIR}/KyrOmp.tab.cpp ${KYROMP_GRAMMAR_DIR}/KyrOmp.tab.h
  COMMAND ${CMAKE_COMMAND} -DBISON=${BISON_EXECUTABLE} -DGRAMMAR=${_grammar}/KyrOmp.y
          -DOUTPUT=${KYROMP_GRAMMAR_DIR}/KyrOmp.tab.cpp -DHEADER=${KYROMP_GRAMMAR_DIR}/KyrOmp.tab.h
          -DSHIFT_REDUCE=102 -DREDUCE_REDUCE=70 -P ${_grammar}/RunBison.cmake
  DEPENDS ${_grammar}/KyrOmp.y ${_grammar}/RunBison.cmake
  COMMENT "Generating the OSM parser"
  VERBATIM)
FLEX_TARGET(KyrOmpScanner ${_grammar}/KyrOmp.l ${KYROMP_GRAMMAR_DIR}/KyrOmp.lex.cpp)
set_source_files_properties(${FLEX_KyrOmpScanner_OUTPUTS} PROPERTIES
  OBJECT_DEPENDS ${KYROMP_GRAMMAR_DIR}/KyrOmp.tab.h)
set(KYROMP_GRAMMAR_SOURCES ${KYROMP_GRAMMAR_DIR}/KyrOmp.tab.cpp ${FLEX_KyrOmpScanner_OUTPUTS})
# Generated code: the skeletons' own unused helpers and signed compares.
set_source_files_properties(${KYROMP_GRAMMAR_SOURCES} PROPERTIES
  COMPILE_OPTIONS "-Wno-unused-function;-Wno-sign-compare;-Wno-unused-parameter")
# The sources that include the parser's token numbers wait for them.
set_source_files_properties(${PROJECT_SOURCE_DIR}/KyrOmp.m/src/KyrOmpFactory.cpp PROPERTIES
  OBJECT_DEPENDS ${KYROMP_GRAMMAR_DIR}/KyrOmp.tab.h)
