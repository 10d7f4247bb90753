# The same tests once more with the machine's fast paths off: both paths
# must give the same results.
gtest_discover_tests(${TEST_TARGET} DISCOVERY_MODE PRE_TEST TEST_SUFFIX ".general"
  PROPERTIES LABELS omp ENVIRONMENT "KYR_TEST_SOURCE_DIR=${PROJECT_SOURCE_DIR};KYROMP_FAST_PATHS=0")
