# The programmer's reading of the discoverable-parameters table, and its tests against tables
# written by hand and built by the simulator's own table builder (an independent writer).
add_library(spiflash_table STATIC ${PROJECT_SOURCE_DIR}/libspiflash/table.cpp)
target_include_directories(spiflash_table PUBLIC ${PROJECT_SOURCE_DIR}/libspiflash)
set_target_properties(spiflash_table PROPERTIES POSITION_INDEPENDENT_CODE ON)

if(SPIBRIDGE_BUILD_TESTS AND TARGET usbbridge_sim)
    # tests/ found these in its own scope.
    find_package(GTest REQUIRED)
    include(GoogleTest)
    add_executable(spiflash_table_tests ${PROJECT_SOURCE_DIR}/tests/spiflash/table_test.cpp)
    target_link_libraries(spiflash_table_tests PRIVATE spiflash_table usbbridge_sim
                                                       GTest::gtest_main)
    gtest_discover_tests(spiflash_table_tests DISCOVERY_TIMEOUT 30 NO_PRETTY_VALUES)
endif()
