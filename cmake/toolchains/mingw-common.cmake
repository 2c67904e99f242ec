# Shared part of the MinGW-w64 toolchains; the including file sets SPIBRIDGE_MINGW_TRIPLET and
# CMAKE_SYSTEM_PROCESSOR.
set(CMAKE_SYSTEM_NAME Windows)

# The -posix compilers carry std::thread and std::mutex (the simulator needs both).
set(CMAKE_C_COMPILER ${SPIBRIDGE_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${SPIBRIDGE_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${SPIBRIDGE_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${SPIBRIDGE_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The compiler's runtime (libgcc, libstdc++, winpthread) is linked in, so every product
# imports system DLLs only and runs on a machine without MinGW.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Windows finds a program's DLLs in the program's own folder, and the library looks for the
# driver there too: programs and DLLs share one folder.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

# Header-only nlohmann-json and GoogleTest (built from Debian's sources with this compiler)
# come from small package files here, never from the build machine's own library folders.
set(nlohmann_json_DIR ${CMAKE_CURRENT_LIST_DIR}/packages/nlohmann_json CACHE PATH "")
set(GTest_DIR ${CMAKE_CURRENT_LIST_DIR}/packages/GTest CACHE PATH "")
set(CMAKE_FIND_PACKAGE_PREFER_CONFIG ON)

# There is no cross-built benchmark library.
set(SPIBRIDGE_BUILD_BENCH OFF CACHE BOOL "Build the benchmarks")

# Each test program runs under wine in a headless prefix of this build tree.
set(CMAKE_CROSSCOMPILING_EMULATOR
    ${CMAKE_CURRENT_LIST_DIR}/../../scripts/windows/wine-run --again-after-wine-crash
    ${CMAKE_BINARY_DIR}/wine-prefix)
