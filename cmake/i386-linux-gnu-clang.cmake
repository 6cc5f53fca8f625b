# 32-bit x86 build with clang on an x86_64 Debian host (preset fuzz32): the
# device's pointer and size_t width, with clang's i386 libFuzzer and
# sanitizer run-times (libclang-rt-14-dev), run natively. Needs Debian's
# biarch run-time: lib32stdc++-12-dev, lib32gcc-12-dev, libc6-dev-i386.
# gcc-multilib is not used: it conflicts with the ARM cross compiler.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(VORN_TARGET_TRIPLET i386-linux-gnu)

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${VORN_TARGET_TRIPLET})
set(CMAKE_CXX_COMPILER_TARGET ${VORN_TARGET_TRIPLET})

# The kernel's <asm/...> headers serve both widths; gcc-multilib would link
# them as /usr/include/asm. Without it, a folder in the build holds that link.
set(VORN_I386_ASM /usr/include/x86_64-linux-gnu/asm)
if(NOT EXISTS ${VORN_I386_ASM}/errno.h)
  message(FATAL_ERROR "${VORN_I386_ASM} missing: install linux-libc-dev")
endif()
if(NOT EXISTS /usr/lib32/libc.so OR NOT EXISTS /usr/lib/gcc/x86_64-linux-gnu/12/32/libstdc++.so)
  message(FATAL_ERROR "32-bit run-time missing: install lib32stdc++-12-dev lib32gcc-12-dev libc6-dev-i386")
endif()
set(VORN_I386_INCLUDE ${CMAKE_BINARY_DIR}/i386-include)
if(NOT EXISTS ${VORN_I386_INCLUDE}/asm)
  file(MAKE_DIRECTORY ${VORN_I386_INCLUDE})
  file(CREATE_LINK ${VORN_I386_ASM} ${VORN_I386_INCLUDE}/asm SYMBOLIC)
endif()
set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES ${VORN_I386_INCLUDE})
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${VORN_I386_INCLUDE})
# As in the ARM build: the host tools' file and clock calls get 64-bit
# offsets and times, and char is unsigned, as the device's compiler has it
# (the fuzz32 presets repeat these in their own flags).
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64 -funsigned-char")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64 -funsigned-char")

# The programs run natively: no emulator. Nothing of the build looks up a
# library of the target (no sspd, tests or benchmarks in this build).
