# What a user installs (cmake --install, or the Debian package):
#
#   lib/libauthgate.so.1.x.y        the library; soname libauthgate.so.1
#   lib/libauthgate.so.1            -> libauthgate.so.1.x.y (what programs load)
#   lib/libauthgate.so              -> libauthgate.so.1 (what -lauthgate links)
#   lib/authgate/libvornplatform.so.1.x.y  the platform layer libauthgate needs, in a
#   lib/authgate/libvornplatform.so.1        private folder (no link name: applications
#                                            reach it through libauthgate's run path)
#   include/authgate/               authgate.h, sspi.h, ceplatform_types.h
#   lib/pkgconfig/authgate.pc       pkg-config --cflags --libs authgate
#   lib/cmake/authgate/             find_package(authgate CONFIG) -> authgate::authgate
#   bin/                            vornshell, vornsim, vornpack, sspd, authgate-demo, ...
#   share/man/man1/                 a page for every program (man/, written)
#   share/man/man3/, man5/, man8/   libauthgate(3), device.conf(5) (made from the
#                                   key table), sspd(8)
#
# (lib is CMAKE_INSTALL_LIBDIR: lib/<multiarch> in the Debian packages, see debian/.) The soname carries the major version of the
# project: it changes only when an export or a public structure changes
# incompatibly; 1.x.y with a higher x or y stays a drop-in replacement.
# Installed programs and libraries find each other through $ORIGIN run paths,
# so a prefix can move; nothing installed names the build or source tree.
include(CMakePackageConfigHelpers)

set(VORN_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/authgate)
# The platform layer is no interface of its own: it sits in a folder of
# libauthgate's, off the loader's search path.
set(VORN_INSTALL_PRIVATE_LIBDIR ${CMAKE_INSTALL_LIBDIR}/authgate)
file(RELATIVE_PATH VORN_BIN_TO_LIB /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
file(RELATIVE_PATH VORN_LIB_TO_PRIVATE /${CMAKE_INSTALL_LIBDIR} /${VORN_INSTALL_PRIVATE_LIBDIR})

# ------------------------------------------------------------- libraries
set_target_properties(authgate PROPERTIES INSTALL_RPATH "$ORIGIN/${VORN_LIB_TO_PRIVATE}")
set_target_properties(vornplatform PROPERTIES INSTALL_RPATH "")
install(TARGETS authgate EXPORT authgateTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS vornplatform EXPORT authgateTargets
        LIBRARY DESTINATION ${VORN_INSTALL_PRIVATE_LIBDIR} NAMELINK_SKIP)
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
# Each program with the section of its page in man/; the service is in sbin.
set(VORN_PROGRAMS "vornshell|1" "vornsim|1" "vornpack|1" "sspd|8" "authgate-demo|1" "authgate-accounts|1")
foreach(entry IN LISTS VORN_PROGRAMS)
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 program)
  list(GET entry 1 section)
  if(NOT TARGET ${program})
    continue()
  endif()
  # The lib folder for libauthgate (authgate-demo loads it), the private one
  # for the platform layer.
  set_target_properties(${program} PROPERTIES INSTALL_RPATH
                                              "$ORIGIN/${VORN_BIN_TO_LIB}/${VORN_LIB_TO_PRIVATE}:$ORIGIN/${VORN_BIN_TO_LIB}")
  set(destination ${CMAKE_INSTALL_BINDIR})
  if(section STREQUAL 8)
    set(destination ${CMAKE_INSTALL_SBINDIR})
  endif()
  install(TARGETS ${program} RUNTIME DESTINATION ${destination})
  install(FILES ${PROJECT_SOURCE_DIR}/man/${program}.${section} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()

# ------------------------------------------------------------- man pages
# The pages are written in man/; device.conf(5) is made by the build from the
# key table, so it names every key the parser takes. The maker runs on the
# build machine: not in a cross build, and not in the sanitizer and fuzzing
# builds, which nobody installs.
install(FILES ${PROJECT_SOURCE_DIR}/man/libauthgate.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
if(TARGET vorndevices AND NOT CMAKE_CROSSCOMPILING AND NOT VORN_SANITIZE AND NOT VORN_FUZZ)
  add_executable(vorn_device_conf_man ${PROJECT_SOURCE_DIR}/man/device_conf_man_main.cpp)
  target_link_libraries(vorn_device_conf_man PRIVATE vorndevices)
  set(VORN_DEVICE_CONF_PAGE ${PROJECT_BINARY_DIR}/man/device.conf.5)
  add_custom_command(OUTPUT ${VORN_DEVICE_CONF_PAGE}
                     COMMAND vorn_device_conf_man ${PROJECT_VERSION} ${VORN_DEVICE_CONF_PAGE}
                     DEPENDS vorn_device_conf_man VERBATIM)
  add_custom_target(vorn_man_pages ALL DEPENDS ${VORN_DEVICE_CONF_PAGE})
  install(FILES ${VORN_DEVICE_CONF_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
  if(VORN_BUILD_TESTS)
    # Every page as man(1) formats it, with every groff warning an error.
    file(GLOB VORN_WRITTEN_PAGES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/man/*.[1-8])
    list(APPEND VORN_WRITTEN_PAGES ${VORN_DEVICE_CONF_PAGE})
    list(JOIN VORN_WRITTEN_PAGES "|" VORN_PAGE_LIST)
    add_test(NAME man_pages_format_without_warnings
             COMMAND ${CMAKE_COMMAND} -DPAGES=${VORN_PAGE_LIST}
                     -P ${PROJECT_SOURCE_DIR}/man/check_pages.cmake)
  endif()
endif()
