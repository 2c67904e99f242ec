# The environment the tests run in, whatever the shell that starts ctest exports.
#
# SPIBRIDGE_TEST_UNINHERITED: the variables that turn on a user's debugging output, the library's
# driver-call log on standard error and the simulated bridge's trace and waveform files. A
# developer may have them exported while running the tests; inherited, they would add lines to
# what a test reads and write into the user's files. No test inherits them: ctest removes them
# from every test's environment, and the tests' helpers from the programs a test starts (the C++
# tests get the list as SPIBRIDGE_TEST_UNINHERITED, tests/support/test_environment.h). A test
# that wants one sets it itself.
set(SPIBRIDGE_TEST_UNINHERITED SPIBRIDGE_LOG USBBRIDGE_SIM_TRACE USBBRIDGE_SIM_VCD)

include(GoogleTest)

# The ENVIRONMENT_MODIFICATION entries that remove them.
set(SPIBRIDGE_TEST_UNSET ${SPIBRIDGE_TEST_UNINHERITED})
list(TRANSFORM SPIBRIDGE_TEST_UNSET APPEND "=unset:")

# Tests of add_test in this folder, after their own properties are set: the variables removed.
function(spibridge_test_environment)
    set_property(TEST ${ARGN} APPEND PROPERTY ENVIRONMENT_MODIFICATION ${SPIBRIDGE_TEST_UNSET})
endfunction()

# gtest_discover_tests for `target` (its other arguments passed on), its tests' environment given
# here: ENVIRONMENT and ENVIRONMENT_MODIFICATION each followed by their entries, one an argument,
# the variables above removed after them. Discovery passes its PROPERTIES through several list
# expansions, which split a list value and keep only its first entry, so the properties are set
# instead by a script of this folder's tests that ctest runs after the discovered tests are
# defined, with the lists as they are.
function(spibridge_discover_tests target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "ENVIRONMENT;ENVIRONMENT_MODIFICATION")
    gtest_discover_tests(${target} ${arg_UNPARSED_ARGUMENTS} TEST_LIST ${target}_TESTS)
    set(modifications ${arg_ENVIRONMENT_MODIFICATION} ${SPIBRIDGE_TEST_UNSET})
    set(properties "ENVIRONMENT_MODIFICATION [==[${modifications}]==]")
    if(arg_ENVIRONMENT)
        string(APPEND properties " ENVIRONMENT [==[${arg_ENVIRONMENT}]==]")
    endif()
    set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}_environment.cmake")
    file(GENERATE OUTPUT "${script}" CONTENT
        "if(${target}_TESTS)\n  set_tests_properties(\${${target}_TESTS} PROPERTIES ${properties})\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()
