# Installs the build into a scratch prefix, then builds and runs a small C program against it,
# once through find_package(spibridge) and once through pkg-config (the flash engine's, which
# brings the library too). Checks that pkg-config
# gets plain absolute paths (for /usr: none at all, as they are the system's), and that the
# simulator component comes only when asked for and runs from where it lands, with the example
# program and the command-line tool on it.
set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})

function(run)
    execute_process(COMMAND ${ARGV} RESULT_VARIABLE result OUTPUT_VARIABLE out
                    ERROR_VARIABLE err)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "failed: ${ARGV}\n${out}\n${err}")
    endif()
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
# Installed, the programs find the library relative to themselves, never in the build tree.
include(${CMAKE_CURRENT_LIST_DIR}/check_run_paths.cmake)
check_run_paths("^[$]ORIGIN/" ${prefix}/bin/spibridge-gyro ${prefix}/bin/spibridge-check
                ${prefix}/bin/spibridge ${prefix}/bin/spibridge-flash)
foreach(path include/spibridge.h include/spibridge_version.h include/usbbridge.h
             include/spiflash.h)
    if(NOT EXISTS ${prefix}/${path})
        message(FATAL_ERROR "${path} was not installed")
    endif()
endforeach()
file(GLOB_RECURSE simulator_files ${prefix}/*libusbbridge*)
if(simulator_files)
    message(FATAL_ERROR "a plain install brought the simulated driver: ${simulator_files}")
endif()

run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/consumer -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${prefix})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
run(${WORK_DIR}/consumer/consumer)

file(GLOB_RECURSE pc_files ${prefix}/*/spibridge.pc)
list(GET pc_files 0 pc_file)
get_filename_component(pc_dir ${pc_file} DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
execute_process(COMMAND pkg-config --cflags --libs spibridge OUTPUT_VARIABLE flags
                RESULT_VARIABLE result OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "pkg-config does not know spibridge")
endif()
if(NOT flags STREQUAL "-I${prefix}/include -L${prefix}/lib -lspibridge" AND
   NOT flags MATCHES "^-I${prefix}/include -L${prefix}/lib[^ .]* -lspibridge$")
    message(FATAL_ERROR "pkg-config flags are not the prefix's plain paths: ${flags}")
endif()
# The engine's file names spibridge as a requirement: its flags bring both libraries.
execute_process(COMMAND pkg-config --cflags --libs spiflash OUTPUT_VARIABLE flags
                RESULT_VARIABLE result OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT result EQUAL 0 OR NOT flags MATCHES "-lspiflash" OR NOT flags MATCHES "-lspibridge")
    message(FATAL_ERROR "pkg-config flags for spiflash: ${flags}")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
string(REGEX MATCH "-L[^ ;]+" libdir_flag "${flags}")
string(SUBSTRING "${libdir_flag}" 2 -1 libdir)
run(cc ${CONSUMER_DIR}/main.c -o ${WORK_DIR}/consumer-pc ${flags} -Wl,-rpath,${libdir})
run(${WORK_DIR}/consumer-pc)

# Installed to /usr (staged through DESTDIR), the paths are the system's and pkg-config drops them.
set(ENV{DESTDIR} ${WORK_DIR}/staged)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix /usr)
unset(ENV{DESTDIR})
file(GLOB_RECURSE usr_pc_files ${WORK_DIR}/staged/usr/*/spibridge.pc)
list(GET usr_pc_files 0 usr_pc_file)
get_filename_component(usr_pc_dir ${usr_pc_file} DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${usr_pc_dir})
foreach(query --cflags --libs)
    execute_process(COMMAND pkg-config ${query} spibridge OUTPUT_VARIABLE usr_flags
                    RESULT_VARIABLE result OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(expected "")
    if(query STREQUAL "--libs")
        set(expected "-lspibridge")
    endif()
    if(NOT result EQUAL 0 OR NOT usr_flags STREQUAL expected)
        message(FATAL_ERROR "pkg-config ${query} for a /usr install: '${usr_flags}'")
    endif()
endforeach()

# The simulator component: the driver in a folder of its own, its configurations and the
# example, which runs on it from the installed tree.
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --component simulator)
file(GLOB_RECURSE sim_driver ${prefix}/*/spibridge/simulator/libusbbridge.so)
file(GLOB_RECURSE example ${prefix}/*/spibridge/examples/gyro_identity)
foreach(path sim_driver example)
    if(NOT ${path})
        message(FATAL_ERROR "the simulator component did not install its ${path}")
    endif()
endforeach()
check_run_paths("^[$]ORIGIN/" ${example})
get_filename_component(sim_dir ${sim_driver} DIRECTORY)
set(ENV{LD_LIBRARY_PATH} ${sim_dir})
set(ENV{USBBRIDGE_SIM_CONFIG} ${prefix}/share/spibridge/simulator-configs/default.json)
execute_process(COMMAND ${example} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT out STREQUAL "gyroscope identity: 0xD3\n")
    message(FATAL_ERROR "the installed example on the installed simulator: ${result}\n${out}${err}")
endif()

# The installed command-line tool finds the installed library beside it, and lists the installed
# simulator's channels.
execute_process(COMMAND ${prefix}/bin/spibridge list OUTPUT_VARIABLE out ERROR_VARIABLE err
                RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT out MATCHES "\n    0  UB6B01A ")
    message(FATAL_ERROR "the installed spibridge on the installed simulator: ${result}\n${out}${err}")
endif()
