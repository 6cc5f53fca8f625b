# System code builds for the device: it includes the platform's header, the
# build settings, standard C and C++ headers and other system code, never a
# POSIX header, the platform's host/ headers or host code. Run with
#   cmake -DSOURCE_DIR=<tree> -P check_system_includes.cmake
cmake_minimum_required(VERSION 3.22)
set(system_dirs shell osupdate appupdate common authgate)
# Standard headers that reach the host's operating system past the platform layer.
set(host_services filesystem fstream iostream thread mutex shared_mutex condition_variable future chrono random)

set(known_headers "")
foreach(dir IN LISTS system_dirs)
  file(GLOB headers RELATIVE ${SOURCE_DIR}/${dir} ${SOURCE_DIR}/${dir}/*.h)
  list(APPEND known_headers ${headers})
endforeach()
file(GLOB platform_headers RELATIVE ${SOURCE_DIR}/platform/include ${SOURCE_DIR}/platform/include/*.h)
# libauthgate's public headers, included by their installed names.
file(GLOB public_headers RELATIVE ${SOURCE_DIR}/authgate/include ${SOURCE_DIR}/authgate/include/authgate/*.h)
list(APPEND known_headers ${platform_headers} ${public_headers} device_interfaces.h ssp_operations.h byte_order.h
     vorn_build_settings.h)

set(findings "")
foreach(dir IN LISTS system_dirs)
  file(GLOB sources ${SOURCE_DIR}/${dir}/*.cpp ${SOURCE_DIR}/${dir}/*.h)
  foreach(source IN LISTS sources)
    get_filename_component(name ${source} NAME)
    # Tests and their fixtures run on the host only.
    if(name MATCHES "test")
      continue()
    endif()
    file(STRINGS ${source} lines REGEX "^[ \t]*#[ \t]*include")
    foreach(line IN LISTS lines)
      if(line MATCHES "<([^>]+)>")
        set(header "${CMAKE_MATCH_1}")
        if(header MATCHES "[./]" OR header IN_LIST host_services)
          list(APPEND findings "${dir}/${name}: <${header}>")
        endif()
      elseif(line MATCHES "\"([^\"]+)\"")
        set(header "${CMAKE_MATCH_1}")
        if(NOT header IN_LIST known_headers)
          list(APPEND findings "${dir}/${name}: \"${header}\"")
        endif()
      endif()
    endforeach()
  endforeach()
endforeach()

if(findings)
  list(JOIN findings "\n  " text)
  message(FATAL_ERROR "System code includes host-only headers:\n  ${text}")
endif()
message(STATUS "System code includes only device headers")
