# The reader's number switch is read once per process: these tests run in a
# process of their own with the switch set.
set(KYR_CUSTOM_REGISTRATION ON)
add_test(NAME KyrVltJsonConsistent COMMAND ${TEST_TARGET})
set_tests_properties(KyrVltJsonConsistent PROPERTIES LABELS kernel
  ENVIRONMENT "KyrVltActivateConsistentVltFtoAAndVltAtoFForKyrVltJson=1")
