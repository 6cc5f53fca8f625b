# The layering of the system code, checked when the build is configured.
#
# System code (the device's own programs and library) builds for the device,
# so it may link only the platform layer, the build settings and other system
# code; the simulated device, test support, tools and host libraries are out
# of its reach. vorn_check_layering(SYSTEM targets... ALLOWED targets...)
# follows every system target's link closure and stops the configuration at
# the first library outside SYSTEM and ALLOWED.

# Strips one generator expression wrapper such as $<LINK_ONLY:x> or
# $<BUILD_INTERFACE:x>; what is left is checked like any other item.
function(_vorn_layering_unwrap item out)
  set(value "${item}")
  while(value MATCHES "^\\$<[A-Z_]+:(.*)>$")
    set(value "${CMAKE_MATCH_1}")
  endwhile()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

function(vorn_check_layering)
  cmake_parse_arguments(L "" "" "SYSTEM;ALLOWED" ${ARGN})
  set(permitted ${L_SYSTEM} ${L_ALLOWED})
  foreach(start IN LISTS L_SYSTEM)
    if(NOT TARGET ${start})
      continue()
    endif()
    set(pending ${start})
    set(seen "")
    while(pending)
      list(POP_FRONT pending current)
      if(current IN_LIST seen)
        continue()
      endif()
      list(APPEND seen ${current})
      get_target_property(type ${current} TYPE)
      set(deps "")
      if(NOT type STREQUAL "INTERFACE_LIBRARY")
        get_target_property(direct ${current} LINK_LIBRARIES)
        if(direct)
          list(APPEND deps ${direct})
        endif()
      endif()
      get_target_property(iface ${current} INTERFACE_LINK_LIBRARIES)
      if(iface)
        list(APPEND deps ${iface})
      endif()
      foreach(raw IN LISTS deps)
        _vorn_layering_unwrap("${raw}" dep)
        if(dep STREQUAL "")
          continue()
        endif()
        if(TARGET ${dep})
          get_target_property(aliased ${dep} ALIASED_TARGET)
          if(aliased)
            set(dep ${aliased})
          endif()
        endif()
        if(NOT dep IN_LIST permitted)
          message(FATAL_ERROR "Layering: system target '${start}' links '${dep}' (through '${current}'); "
                              "system code may link only: ${permitted}")
        endif()
        if(TARGET ${dep})  # a plain library name (an OS library) has nothing below it
          list(APPEND pending ${dep})
        endif()
      endforeach()
    endwhile()
  endforeach()
endfunction()
