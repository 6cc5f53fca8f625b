# VORN_STRICT_WARNINGS (CI's host build): every warning is an error, and the
# code that ships (system code, platform, simulated device, service, tools,
# benchmarks) is also built with -Wshadow -Wconversion. Tests are held to
# -Wall -Wextra only: their literals and table fixtures narrow on purpose.
option(VORN_STRICT_WARNINGS "Warnings are errors; -Wshadow -Wconversion for non-test code" OFF)

function(_vorn_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _vorn_targets_below(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# vorn_apply_strict_warnings(TEST_TARGETS ...): the named targets (test
# support libraries) count as tests, as do those made by vorn_add_test.
function(vorn_apply_strict_warnings)
  if(NOT VORN_STRICT_WARNINGS)
    return()
  endif()
  cmake_parse_arguments(S "" "" "TEST_TARGETS" ${ARGN})
  _vorn_targets_below(${PROJECT_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(source_dir ${target} SOURCE_DIR)
    if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
      continue()
    endif()
    # Third-party code built from source (GoogleTest in cross builds).
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${source_dir}" NORMALIZE inside)
    if(NOT inside)
      continue()
    endif()
    target_compile_options(${target} PRIVATE -Werror)
    get_target_property(is_test ${target} VORN_TEST_CODE)
    if(NOT is_test AND NOT target IN_LIST S_TEST_TARGETS)
      target_compile_options(${target} PRIVATE -Wshadow -Wconversion)
    endif()
  endforeach()
endfunction()
