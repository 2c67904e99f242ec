# Cross build for 32-bit Windows with the MinGW-w64 compilers (threads from their POSIX
# variant). Running 32-bit programs needs a 32-bit wine, which this build does not assume:
# the tests stay off unless SPIBRIDGE_BUILD_TESTS is switched on explicitly.
set(SPIBRIDGE_MINGW_TRIPLET i686-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(SPIBRIDGE_WINE_RUNS_TESTS OFF)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
