# The number-text switches are read once per process: each run below is a
# process of its own with its environment.
set(KYR_CUSTOM_REGISTRATION ON)
add_test(NAME NumberTextSwitches.ReadOnceFromTheEnvironment
  COMMAND ${TEST_TARGET} --gtest_filter=NumberTextSwitches.ReadOnceFromTheEnvironment)
set_tests_properties(NumberTextSwitches.ReadOnceFromTheEnvironment PROPERTIES LABELS kernel
  ENVIRONMENT "KyrVltActivateConsistentVltFtoAForKyrVltTextStream= 2abc;KyrVltActivateConsistentVltFtoAAndVltAtoFForKyrVltJson=-1;KyrVltActivateConsistentVltAtoFAndVltFtoADuringKindCoercion=0"
  ENVIRONMENT_MODIFICATION "KyrOsmActivateConsistentVltFtoAAndVltAtoFForCatalogStreamAndUnstream=unset:")
add_test(NAME NumberTextSwitches.TextStreamSwitchMustBePositive
  COMMAND ${TEST_TARGET} --gtest_filter=NumberTextSwitches.TextStreamSwitchMustBePositive)
set_tests_properties(NumberTextSwitches.TextStreamSwitchMustBePositive PROPERTIES LABELS kernel
  ENVIRONMENT "KYRTEST_NEGATIVE_TEXT_STREAM_SWITCH=1;KyrVltActivateConsistentVltFtoAForKyrVltTextStream=-3;KyrVltActivateConsistentVltFtoAAndVltAtoFForKyrVltJson=7")
