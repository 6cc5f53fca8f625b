# Cross build against the real Windows API: Debian's mingw-w64 compiler
# (g++-mingw-w64-x86-64-posix) with its own, independent Windows headers.
# Tests run under Wine through platform/win32/wine-run.sh, which gives each
# test process a drive whose root is the device's file system.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VORN_TARGET_TRIPLET x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${VORN_TARGET_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VORN_TARGET_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${VORN_TARGET_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${VORN_TARGET_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Self-contained programs: Wine need not find the compiler's run-time DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# One Wine prefix for the build, under the build folder; wine-run.sh makes it
# on first use.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_COMMAND};-E;env;WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix;${CMAKE_CURRENT_LIST_DIR}/../platform/win32/wine-run.sh)
