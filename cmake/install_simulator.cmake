# The optional install component "simulator": the simulated bridge driver, its example
# configurations and the example programs, so that an installed tree can be tried without
# hardware. A plain install leaves it out; it is installed with
#   cmake --install build --component simulator
# The driver goes to a folder of its own, never onto the library search path, where programs
# would load it in place of a real driver; a run names the folder:
#   LD_LIBRARY_PATH=<prefix>/lib/spibridge/simulator spibridge-gyro
if(NOT TARGET usbbridge)
    return()
endif()

set(SPIBRIDGE_SIM_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/spibridge/simulator)
set(SPIBRIDGE_EXAMPLES_INSTALL_DIR ${CMAKE_INSTALL_LIBEXECDIR}/spibridge/examples)

install(TARGETS usbbridge DESTINATION ${SPIBRIDGE_SIM_INSTALL_DIR}
    COMPONENT simulator EXCLUDE_FROM_ALL)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/sim/configs/
    DESTINATION ${CMAKE_INSTALL_DATADIR}/spibridge/simulator-configs
    COMPONENT simulator EXCLUDE_FROM_ALL)

# The examples as programs, finding the installed library relative to themselves, and as
# sources to start from.
include(${PROJECT_SOURCE_DIR}/cmake/run_path.cmake)
foreach(example gyro_identity gyro_stream)
    install(TARGETS ${example} DESTINATION ${SPIBRIDGE_EXAMPLES_INSTALL_DIR}
        COMPONENT simulator EXCLUDE_FROM_ALL)
    spibridge_run_path(${example} ${SPIBRIDGE_EXAMPLES_INSTALL_DIR}
        COMPONENT simulator EXCLUDE_FROM_ALL)
    install(FILES ${PROJECT_SOURCE_DIR}/examples/${example}.c
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
        COMPONENT simulator EXCLUDE_FROM_ALL)
endforeach()
