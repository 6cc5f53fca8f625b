# What a user installs (cmake --install, or the Debian package):
#
#   lib/libauthgate.so.1.x.y        the library; soname libauthgate.so.1
#   lib/libauthgate.so.1            -> libauthgate.so.1.x.y (what programs load)
#   lib/libauthgate.so              -> libauthgate.so.1 (what -lauthgate links)
#   lib/libvornplatform.so.1.x.y    the platform layer libauthgate needs (no link name:
#   lib/libvornplatform.so.1          applications reach it through libauthgate)
#   include/authgate/               authgate.h, sspi.h, ceplatform_types.h
#   lib/pkgconfig/authgate.pc       pkg-config --cflags --libs authgate
#   lib/cmake/authgate/             find_package(authgate CONFIG) -> authgate::authgate
#   bin/                            vornshell, vornsim, vornpack, sspd, authgate-demo, ...
#   share/man/man1/                 a page for every program (help2man, from --help)
#
# (lib is CMAKE_INSTALL_LIBDIR.) The soname carries the major version of the
# project: it changes only when an export or a public structure changes
# incompatibly; 1.x.y with a higher x or y stays a drop-in replacement.
# Installed programs and libraries find each other through $ORIGIN run paths,
# so a prefix can move; nothing installed names the build or source tree.
include(CMakePackageConfigHelpers)

set(VORN_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/authgate)
file(RELATIVE_PATH VORN_BIN_TO_LIB /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})

# ------------------------------------------------------------- libraries
set_target_properties(authgate vornplatform PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS authgate EXPORT authgateTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS vornplatform EXPORT authgateTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_SKIP)
install(FILES ${PROJECT_SOURCE_DIR}/authgate/include/authgate/authgate.h
              ${PROJECT_SOURCE_DIR}/authgate/include/authgate/sspi.h
              ${PROJECT_SOURCE_DIR}/platform/include/ceplatform_types.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/authgate)

# ------------------------------------------------------------- pkg-config
# Written at install time, for the prefix actually installed into
# (cmake --install --prefix P, or /usr in the package).
set(VORN_PC_TEMPLATE ${PROJECT_SOURCE_DIR}/cmake/authgate.pc.in)
set(VORN_PC_STAGED ${PROJECT_BINARY_DIR}/pkgconfig/authgate.pc)
install(CODE "
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  set(VORN_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(VORN_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(VORN_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${VORN_PC_TEMPLATE}\" \"${VORN_PC_STAGED}\" @ONLY)
  file(INSTALL \"${VORN_PC_STAGED}\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\")
")

# ---------------------------------------------------------- CMake package
install(EXPORT authgateTargets NAMESPACE authgate:: DESTINATION ${VORN_CMAKE_PACKAGE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/authgateConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/cmake/authgateConfig.cmake
                              INSTALL_DESTINATION ${VORN_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/cmake/authgateConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/cmake/authgateConfig.cmake ${PROJECT_BINARY_DIR}/cmake/authgateConfigVersion.cmake
        DESTINATION ${VORN_CMAKE_PACKAGE_DIR})

# --------------------------------------------------------------- programs
# Each with the one line its man page gives as its name.
set(VORN_PROGRAMS
    "vornshell|run one boot of VornShell on a simulated device"
    "vornsim|make, boot and inspect a simulated device"
    "vornpack|write the update files of a simulated device"
    "sspd|stand-in security service behind SSP0: (a test peer, not a security product)"
    "authgate-demo|run an application's whole security course through libauthgate"
    "authgate-accounts|manage the accounts of the security service through libauthgate")

# The pages come from the programs' own --help, so they run on the build
# machine: not in a cross build, and not in the sanitizer and fuzzing builds,
# which nobody installs.
find_program(VORN_HELP2MAN help2man)
if(NOT VORN_HELP2MAN AND VORN_BUILD_TOOLS)
  message(STATUS "help2man not found: no man pages")
endif()
set(VORN_WITH_MAN_PAGES OFF)
if(VORN_HELP2MAN AND NOT CMAKE_CROSSCOMPILING AND NOT VORN_SANITIZE AND NOT VORN_FUZZ)
  set(VORN_WITH_MAN_PAGES ON)
endif()
set(VORN_MAN_PAGES "")
foreach(entry IN LISTS VORN_PROGRAMS)
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 program)
  list(GET entry 1 summary)
  if(NOT TARGET ${program})
    continue()
  endif()
  set_target_properties(${program} PROPERTIES INSTALL_RPATH "$ORIGIN/${VORN_BIN_TO_LIB}")
  install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  if(VORN_WITH_MAN_PAGES)
    set(page ${PROJECT_BINARY_DIR}/man/${program}.1)
    add_custom_command(OUTPUT ${page}
                       COMMAND ${VORN_HELP2MAN} --no-info --no-discard-stderr --version-string=${PROJECT_VERSION}
                               --name=${summary} --output=${page} $<TARGET_FILE:${program}>
                       DEPENDS ${program} VERBATIM)
    list(APPEND VORN_MAN_PAGES ${page})
  endif()
endforeach()
if(VORN_MAN_PAGES)
  add_custom_target(vorn_man_pages ALL DEPENDS ${VORN_MAN_PAGES})
  install(FILES ${VORN_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# ---------------------------------------------------------- Debian package
# cpack -G DEB in the build folder. One package with the library, the
# headers and the programs; its dependencies come from dpkg-shlibdeps over
# the binaries (libc, libstdc++, and libssl3's libcrypto, which only sspd
# links).
if(PROJECT_IS_TOP_LEVEL)
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME vornshell)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_VENDOR "VornShell maintainers")
  set(CPACK_PACKAGE_CONTACT "VornShell maintainers <maintainers@users.noreply.c-seed-5a77df27.example>")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "libauthgate, its security service stand-in and the VornShell simulator")
  set(CPACK_PACKAGE_DESCRIPTION
      "libauthgate.so gives applications the security function tables and account calls and forwards every call to the security service; sspd is a stand-in service for tests and development (not a security product). vornshell, vornsim and vornpack run the device's start-up software on a simulated device.")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION devel)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # Our own libraries are in the package: dpkg-shlibdeps looks for them there.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/lib)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  include(CPack)
endif()
