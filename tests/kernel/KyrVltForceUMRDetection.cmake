# "ReplayPurify" is read once per process: these tests run with it set.
set(KYR_CUSTOM_REGISTRATION ON)
gtest_discover_tests(${TEST_TARGET} DISCOVERY_MODE PRE_TEST
  PROPERTIES LABELS kernel ENVIRONMENT "ReplayPurify=1")
