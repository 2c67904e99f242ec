// The variables no test inherits from the shell that runs the tests: the library's driver-call
// log and the simulated bridge's trace and waveform, a user's debugging output. The list is
// cmake/test_environment.cmake's (ctest removes them from every test's environment); the build
// hands it here for the helpers that start programs or load the driver, so that a test run
// outside ctest keeps them off too. A test that wants one sets it itself.
#ifndef SPIBRIDGE_TESTS_SUPPORT_TEST_ENVIRONMENT_H
#define SPIBRIDGE_TESTS_SUPPORT_TEST_ENVIRONMENT_H

#ifndef SPIBRIDGE_TEST_UNINHERITED
#error "SPIBRIDGE_TEST_UNINHERITED comes from the build: link spibridge_test_environment"
#endif

inline constexpr const char *kUninheritedVariables[] = {SPIBRIDGE_TEST_UNINHERITED};

#endif  // SPIBRIDGE_TESTS_SUPPORT_TEST_ENVIRONMENT_H
