# The number-text switches are read once per process, so this runs in a
# process of its own with both switches on.
set(KYR_CUSTOM_REGISTRATION ON)
add_test(NAME TextStreamSwitches.ConsistentNumbers
  COMMAND ${TEST_TARGET} --gtest_filter=TextStreamSwitches.ConsistentNumbers)
set_tests_properties(TextStreamSwitches.ConsistentNumbers PROPERTIES LABELS kernel
  ENVIRONMENT "KyrVltActivateConsistentVltFtoAForKyrVltTextStream=1;KyrVltActivateConsistentVltFtoAAndVltAtoFForKyrVltJson=1")
