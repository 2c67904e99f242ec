# GoogleTest for a cross build: Debian ships its sources, compiled here with the project's
# compiler into the build tree. Provides the same GTest:: targets as the installed package.
if(NOT TARGET GTest::gtest)
    set(SPIBRIDGE_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
    if(NOT EXISTS ${SPIBRIDGE_GOOGLETEST_SOURCE}/CMakeLists.txt)
        set(GTest_FOUND FALSE)
        set(GTest_NOT_FOUND_MESSAGE "no GoogleTest sources in ${SPIBRIDGE_GOOGLETEST_SOURCE}")
        return()
    endif()
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    add_subdirectory(${SPIBRIDGE_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest
                     EXCLUDE_FROM_ALL)
    # POSIX regular expressions in matchers, as on the other platforms (see posix-regex/).
    target_include_directories(gtest SYSTEM PUBLIC ${CMAKE_CURRENT_LIST_DIR}/posix-regex)
    target_compile_definitions(gtest PUBLIC GTEST_HAS_POSIX_RE=1)
    # Third-party code: the project's warnings-as-errors are not its concern.
    foreach(_gtest_target gtest gtest_main gmock gmock_main)
        target_compile_options(${_gtest_target} PRIVATE -w)
        if(NOT TARGET GTest::${_gtest_target})
            add_library(GTest::${_gtest_target} ALIAS ${_gtest_target})
        endif()
    endforeach()
    unset(_gtest_target)
endif()
set(GTest_FOUND TRUE)
