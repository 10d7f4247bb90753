# The trace pattern is read when the event controller is made: each run below
# is a process of its own, with its pattern or none.
set(KYR_CUSTOM_REGISTRATION ON)
foreach(test GoodFileBecomesTheDescription BadOrMissingFilesLeaveItEmpty EntriesThatDoNotFitAreDropped
             SourceNamesThatAreNotFileNames NoInstallPath AskedAgainWhileLoading)
  add_test(NAME KyrVltEventFiles.${test} COMMAND ${TEST_TARGET} --gtest_filter=EventFiles.${test})
  set_tests_properties(KyrVltEventFiles.${test} PROPERTIES LABELS kernel
    ENVIRONMENT_MODIFICATION "VLT_EVENT_DBG=unset:")
endforeach()
foreach(run "TracesMatchingEvents|tr.*@dbg" "ConcurrentHits|tr.*@dbg" "SlashEscapes|a/.b@esc"
            "BadPatternTracesNothing|(ab" "EmptyPatternTracesNothing|")
  string(REPLACE "|" ";" parts "${run}")
  list(GET parts 0 test)
  list(LENGTH parts n)
  if(n GREATER 1)
    list(GET parts 1 pattern)
  else()
    set(pattern "")
  endif()
  add_test(NAME KyrVltEventTrace.${test} COMMAND ${TEST_TARGET} --gtest_filter=EventTrace.${test})
  set_tests_properties(KyrVltEventTrace.${test} PROPERTIES LABELS kernel
    ENVIRONMENT "VLT_EVENT_DBG=${pattern}")
endforeach()
