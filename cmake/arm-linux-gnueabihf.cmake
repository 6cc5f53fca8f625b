# Cross build for the device's ABI: 32-bit little-endian ARM, hard float
# (Debian: g++-arm-linux-gnueabihf, libc6-dev-armhf-cross). Programs and tests
# run under qemu-user; libraries of the target that come from Debian's
# multiarch packages (libssl-dev:armhf) live in /usr/lib/arm-linux-gnueabihf,
# which the Debian cross compiler searches by itself.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(VORN_TARGET_TRIPLET arm-linux-gnueabihf)

set(CMAKE_C_COMPILER ${VORN_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VORN_TARGET_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${VORN_TARGET_TRIPLET})

# The host tools' file and clock calls get 64-bit offsets and times as on a
# 64-bit host (a nand.img of 2 GiB or more, dates after 2038); the records of
# the system's own code have fixed widths and do not change.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")

# The target's own run-time (libc, libstdc++) first, then the multiarch
# folders of the host; host programs (the emulator, code generators) from
# the host only.
set(VORN_TARGET_SYSROOT /usr/${VORN_TARGET_TRIPLET})
set(CMAKE_FIND_ROOT_PATH ${VORN_TARGET_SYSROOT} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config (which FindOpenSSL asks first) must describe the target's
# packages, not the host's, or the host's libcrypto would be linked.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${VORN_TARGET_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# No binfmt_misc needed: CTest and gtest_discover_tests put the emulator in
# front of every test program, and the tests that start built programs read
# the same setting (VORN_PROGRAM_EMULATOR, see devices/CMakeLists.txt).
find_program(VORN_QEMU_ARM NAMES qemu-arm qemu-arm-static)
if(NOT VORN_QEMU_ARM)
  message(FATAL_ERROR "qemu-arm not found: install qemu-user (or qemu-user-static)")
endif()
# -L makes the cross run-time's loader the program's loader. The loader must
# then take libc from the same run-time: with libc6:armhf installed (which
# libssl-dev:armhf pulls in) it would otherwise find that libc in
# /lib/arm-linux-gnueabihf, a different build, and a forked child crashes.
set(CMAKE_CROSSCOMPILING_EMULATOR
    ${VORN_QEMU_ARM};-L;${VORN_TARGET_SYSROOT};-E;LD_LIBRARY_PATH=${VORN_TARGET_SYSROOT}/lib)
