# The run path of a program on the libraries. In the build tree it names the libraries' build
# folders, installed the library folder relative to the program ($ORIGIN), so the installed tree
# works wherever it lands.
#
# CMake's own rewrite at install time reserves room for the installed path with a trailing empty
# entry in the build tree's run path, and the loader searches an empty entry as the working
# folder: a libc.so.6 there would be loaded into the program. So the program is linked with the
# build folder alone (named again as often as the installed path needs the room), and installing
# it rewrites that run path.
#   spibridge_run_path(<target> <install destination> [COMPONENT <name> [EXCLUDE_FROM_ALL]])
function(spibridge_run_path target destination)
    if(NOT CMAKE_EXECUTABLE_FORMAT STREQUAL "ELF")
        return()
    endif()
    # The build folders of both libraries, the flash engine's when the program links it.
    get_target_property(build_path spibridge BINARY_DIR)
    if(TARGET spiflash)
        get_target_property(flash_path spiflash BINARY_DIR)
        string(APPEND build_path ":${flash_path}")
    endif()
    file(RELATIVE_PATH to_libdir /prefix/${destination} /prefix/${CMAKE_INSTALL_LIBDIR})
    set(installed_path "$ORIGIN/${to_libdir}")
    set(linked_path "${build_path}")
    string(LENGTH "${installed_path}" needed)
    string(LENGTH "${linked_path}" room)
    while(room LESS needed)
        string(APPEND linked_path ":${build_path}")
        string(LENGTH "${linked_path}" room)
    endwhile()
    set_target_properties(${target} PROPERTIES BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "")
    target_link_options(${target} PRIVATE "LINKER:-rpath,${linked_path}")
    string(REPLACE "$" "\\$" installed_path_code "${installed_path}")
    install(CODE "file(RPATH_CHANGE
        FILE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/$<TARGET_FILE_NAME:${target}>\"
        OLD_RPATH \"${linked_path}\" NEW_RPATH \"${installed_path_code}\")" ${ARGN})
endfunction()
