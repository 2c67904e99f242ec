# The library's layers, bottom first, each a list of its files: a file may include those of its
# own layer and of the layers below it, never one above. Included, this file names them
# (SPIBRIDGE_LAYERS, and SPIBRIDGE_LAYER_<layer> their files: libspibridge/CMakeLists.txt builds
# their sources). Run as a test,
#   cmake -DLIB_DIR=<source>/libspibridge -P layers.cmake
# it fails, naming file and include, where a file includes one of a layer above its own or one
# that is in no layer, and where a source or header of the folder is in no layer. The public
# headers (include/) are below them all.
#
#   platform   loading the driver module, sleeping
#   chip       the serial engine's command set and the chips' table of traits
#   binding    the driver load, its table of entry points, the forwarders, the driver-call log
#   state      the registry of open channels, their step and configuration, the sleep
#   traffic    a held channel's writes and reads and the waits for the bus
#   discovery  counting, describing, finding and opening channels
#   engine     bringing a channel's engine up
#   gpio       the high GPIO byte
#   spi        the classic calls, chip select and the pin byte, transactions
#   status     status texts and the version
set(SPIBRIDGE_LAYERS platform chip binding state traffic discovery engine gpio spi status)
set(SPIBRIDGE_LAYER_platform platform.h platform_posix.cpp platform_win32.cpp)
set(SPIBRIDGE_LAYER_chip commands.h chips.h)
set(SPIBRIDGE_LAYER_binding infra.h infra.cpp driver_log.cpp)
set(SPIBRIDGE_LAYER_state state.h state.cpp)
set(SPIBRIDGE_LAYER_traffic channel_io.h channel_io.cpp)
set(SPIBRIDGE_LAYER_discovery discovery.h discovery.cpp)
set(SPIBRIDGE_LAYER_engine engine.h engine.cpp)
set(SPIBRIDGE_LAYER_gpio gpio.cpp)
set(SPIBRIDGE_LAYER_spi spi.h spi.cpp transaction.cpp)
set(SPIBRIDGE_LAYER_status status.cpp)
if(NOT CMAKE_SCRIPT_MODE_FILE)
    return()
endif()

if(NOT LIB_DIR)
    message(FATAL_ERROR "layers.cmake: give the library's folder as -DLIB_DIR=...")
endif()

set(level 0)
foreach(layer IN LISTS SPIBRIDGE_LAYERS)
    foreach(file IN LISTS SPIBRIDGE_LAYER_${layer})
        set(level_of_${file} ${level})
    endforeach()
    math(EXPR level "${level} + 1")
endforeach()

file(GLOB files RELATIVE ${LIB_DIR} ${LIB_DIR}/*.h ${LIB_DIR}/*.cpp)
file(GLOB public RELATIVE ${LIB_DIR}/include ${LIB_DIR}/include/*.h)
set(faults "")
foreach(file IN LISTS files)
    if(NOT DEFINED level_of_${file})
        list(APPEND faults "libspibridge/${file} is in no layer")
        continue()
    endif()
    file(STRINGS ${LIB_DIR}/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS includes)
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" header "${line}")
        list(FIND public "${header}" isPublic)
        if(NOT isPublic LESS 0 OR header STREQUAL "spibridge_version.h")
            continue()
        endif()
        if(NOT DEFINED level_of_${header})
            list(APPEND faults "libspibridge/${file} includes ${header}, which is in no layer")
        elseif(level_of_${header} GREATER level_of_${file})
            list(APPEND faults "libspibridge/${file} includes ${header}, of a layer above its own")
        endif()
    endforeach()
endforeach()

if(faults)
    list(JOIN SPIBRIDGE_LAYERS " < " stack)
    list(JOIN faults "\n  " text)
    message(FATAL_ERROR "The library's layers (${stack}) are not kept:\n  ${text}")
endif()
list(LENGTH files count)
message(STATUS "The library's ${count} files keep their layers")
