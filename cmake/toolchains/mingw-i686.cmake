# Cross build for 32-bit Windows with the MinGW-w64 compilers (threads from their POSIX
# variant). Tests run under wine, which needs its 32-bit part (Debian's wine32 from the i386
# architecture). Use: cmake --toolchain cmake/toolchains/mingw-i686.cmake
set(SPIBRIDGE_MINGW_TRIPLET i686-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
