# The simulator's folders are layers, each using only itself and those below it. Included, this
# file names them (SIM_LAYERS: sim/CMakeLists.txt builds their sources). Run as a test,
#   cmake -DSIM_DIR=<source>/sim -P layers.cmake
# it fails, naming file and include, where a file includes a header of a layer above its own, of
# a folder that is no layer, or a header without its folder; and where a file lies outside the
# layers. The driver's own header (usbbridge.h) belongs to the driver: nothing below speaks its
# words.
#
# The stack, bottom first:
#   base     simulated time, what the chip's pins are wired to, where line changes go
#   bus      the SPI bus, the bit mechanics every device shares, the wire from data out to data in
#   devices  the kinds of SPI device and the table of them
#   chip     one interface's chip: serial engine, command framing, host link, pins, chip types
#   output   the call trace, the waveform file, command descriptions, printable text
#   driver   the entry points, the simulator, the device list, faults, the configuration
set(SIM_LAYERS base bus devices chip output driver)
if(NOT CMAKE_SCRIPT_MODE_FILE)
    return()
endif()
set(layers ${SIM_LAYERS})

if(NOT SIM_DIR)
    message(FATAL_ERROR "layers.cmake: give the simulator's folder as -DSIM_DIR=...")
endif()

file(GLOB_RECURSE files RELATIVE ${SIM_DIR} ${SIM_DIR}/*.h ${SIM_DIR}/*.cpp)
set(faults "")
foreach(file IN LISTS files)
    get_filename_component(folder ${file} DIRECTORY)
    list(FIND layers "${folder}" level)
    if(level LESS 0)
        list(APPEND faults "sim/${file} is in no layer")
        continue()
    endif()
    file(STRINGS ${SIM_DIR}/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS includes)
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" header "${line}")
        if(header MATCHES "^([a-z_]+)/[^/]+$")
            list(FIND layers "${CMAKE_MATCH_1}" used)
            if(used LESS 0)
                list(APPEND faults "sim/${file} includes ${header}: ${CMAKE_MATCH_1}/ is no layer")
            elseif(used GREATER level)
                list(APPEND faults
                     "sim/${file} includes ${header}: ${CMAKE_MATCH_1}/ is above ${folder}/")
            endif()
        elseif(header STREQUAL "usbbridge.h")
            if(NOT folder STREQUAL "driver")
                list(APPEND faults "sim/${file} includes usbbridge.h: only driver/ may")
            endif()
        else()
            list(APPEND faults "sim/${file} includes ${header}: not by its folder")
        endif()
    endforeach()
endforeach()

if(faults)
    list(JOIN layers " < " stack)
    list(JOIN faults "\n  " text)
    message(FATAL_ERROR "The simulator's layers (${stack}) are not kept:\n  ${text}")
endif()
list(LENGTH files count)
message(STATUS "The simulator's ${count} files keep their layers")
