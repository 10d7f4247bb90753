# Settings read once per process: each run below is a process of its own
# with its environment.
set(KYR_CUSTOM_REGISTRATION ON)
add_test(NAME KyrVltEnvReadOnce.KeptForTheLifeOfTheProcess
  COMMAND ${TEST_TARGET} --gtest_filter=KyrVltEnvReadOnce.KeptForTheLifeOfTheProcess)
set_tests_properties(KyrVltEnvReadOnce.KeptForTheLifeOfTheProcess PROPERTIES LABELS kernel
  ENVIRONMENT "VLT_STACK_DUMPER=default;VLT_EVENT_DBG=/add*;VLT_KYRSTREAM_BUFFER_SIZE=-3")
add_test(NAME KyrVltEnvReadOnce.DefaultsWhenUnset
  COMMAND ${TEST_TARGET} --gtest_filter=KyrVltEnvReadOnce.DefaultsWhenUnset)
set_tests_properties(KyrVltEnvReadOnce.DefaultsWhenUnset PROPERTIES LABELS kernel
  ENVIRONMENT_MODIFICATION "VLT_STACK_DUMPER=unset:;VLT_EVENT_DBG=unset:;VLT_KYRSTREAM_BUFFER_SIZE=unset:")
add_test(NAME KyrVltEnvReadOnce.HugeBufferSizeIsCapped
  COMMAND ${TEST_TARGET} --gtest_filter=KyrVltEnvReadOnce.HugeBufferSizeIsCapped)
set_tests_properties(KyrVltEnvReadOnce.HugeBufferSizeIsCapped PROPERTIES LABELS kernel
  ENVIRONMENT "VLT_KYRSTREAM_BUFFER_SIZE=2147483647")
