# The coercion switch is read once per process: the consistent run is a
# process of its own with the switch set, the legacy run one without it.
set(KYR_CUSTOM_REGISTRATION ON)
add_test(NAME OmpCoercionSwitches.ConsistentConversionsFailOnWhatTheyCannotRead
  COMMAND ${TEST_TARGET} --gtest_filter=OmpCoercionSwitches.ConsistentConversionsFailOnWhatTheyCannotRead)
set_tests_properties(OmpCoercionSwitches.ConsistentConversionsFailOnWhatTheyCannotRead PROPERTIES LABELS omp
  ENVIRONMENT "KyrVltActivateConsistentVltAtoFAndVltFtoADuringKindCoercion=1")
add_test(NAME OmpCoercionSwitches.LegacyConversionsAlwaysReadAText
  COMMAND ${TEST_TARGET} --gtest_filter=OmpCoercionSwitches.LegacyConversionsAlwaysReadAText)
set_tests_properties(OmpCoercionSwitches.LegacyConversionsAlwaysReadAText PROPERTIES LABELS omp
  ENVIRONMENT_MODIFICATION "KyrVltActivateConsistentVltAtoFAndVltFtoADuringKindCoercion=unset:")
