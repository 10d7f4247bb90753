# The process-wide settings are made once per process: this test runs alone
# in its process, with the environment its first access must see.
set(KYR_CUSTOM_REGISTRATION ON)
add_test(NAME KyrVltEnvFirstAccess.MadeOnceWithItsOneTimeActions
  COMMAND ${TEST_TARGET} --gtest_filter=KyrVltEnvFirstAccess.MadeOnceWithItsOneTimeActions)
set_tests_properties(KyrVltEnvFirstAccess.MadeOnceWithItsOneTimeActions PROPERTIES LABELS kernel
  ENVIRONMENT "OMD_LAUNCH=1;VLT_SESSION_CALIPER=;OSM_TRACE=1;PIX_HRN_IN=C:\\runs\\Fenmark.tst\\in"
  ENVIRONMENT_MODIFICATION "VLT_TRACE=unset:;OSM_DIFF=unset:;VLT_DIFF=unset:")
