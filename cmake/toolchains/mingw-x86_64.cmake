# Cross build for 64-bit Windows with the MinGW-w64 compilers (threads from their POSIX
# variant). Tests run under wine. Use: cmake --toolchain cmake/toolchains/mingw-x86_64.cmake
set(SPIBRIDGE_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
