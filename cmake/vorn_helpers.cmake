# vorn_add_test(NAME SOURCES... LIBS...): one GoogleTest program, its cases
# registered with CTest one by one.
function(vorn_add_test name)
  if(NOT VORN_BUILD_TESTS)
    return()
  endif()
  # WINDOWS_EXCLUDED: gtest patterns of cases that the Windows build (under
  # Wine) leaves out; docs/windows-build.md says why for each. LABEL: a word
  # added to every case's label ("slow": `ctest -LE slow` leaves them out).
  cmake_parse_arguments(T "" "LABEL" "SOURCES;LIBS;WINDOWS_EXCLUDED" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES VORN_TEST_CODE ON)
  # The shared test main (testsupport/test_main.cpp) instead of GoogleTest's.
  target_link_libraries(${name} PRIVATE ${T_LIBS} vorn_test_main vorn_testsupport GTest::gtest)
  set(filter "")
  if(WIN32 AND T_WINDOWS_EXCLUDED)
    list(JOIN T_WINDOWS_EXCLUDED ":" excluded)
    set(filter TEST_FILTER "-${excluded}")
  endif()
  # Every case carries its folder as its label, so that `ctest -L osupdate`
  # runs one folder's tests (the label is a pattern: `-L tools` takes the
  # folders below tools/ too). A LABEL goes after the folder, one label
  # ("scenarios/slow"): gtest_discover_tests passes no lists.
  file(RELATIVE_PATH labels ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(T_LABEL)
    string(APPEND labels "/${T_LABEL}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300 LABELS ${labels} ${filter})
  vorn_test_debug_info(${name})
endfunction()

# VORN_TEST_DEBUG_INFO=OFF (CI): test programs are built without debug
# information, which no check reads and which is a third of their compile
# time in an optimized GCC build; the code under test keeps its own flags.
option(VORN_TEST_DEBUG_INFO "Debug information in test programs and their fixtures" ON)
function(vorn_test_debug_info)
  if(NOT VORN_TEST_DEBUG_INFO)
    foreach(target IN LISTS ARGN)
      target_compile_options(${target} PRIVATE -g0)
    endforeach()
  endif()
endfunction()

# vorn_add_fuzzer(NAME SOURCES... LIBS...): a libFuzzer target, built only
# with VORN_FUZZ (clang). Every sanitizer report ends the run (a finding).
# Its seeds live in fuzz/corpus/NAME/ and its dictionary, if the format has
# magic words, in fuzz/dict/NAME.dict; fuzz/run and CI find every target in
# the build's fuzz-targets.txt.
function(vorn_add_fuzzer name)
  if(NOT VORN_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all)
  target_link_libraries(${name} PRIVATE ${F_LIBS} vorn_fuzz_support)
  set_property(GLOBAL APPEND PROPERTY VORN_FUZZ_TARGETS ${name})
  get_property(deferred GLOBAL PROPERTY VORN_FUZZ_LIST_DEFERRED)
  if(NOT deferred)
    set_property(GLOBAL PROPERTY VORN_FUZZ_LIST_DEFERRED ON)
    cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL vorn_write_fuzz_list)
  endif()
endfunction()

# One target name a line, in the build folder, once every folder is read.
function(vorn_write_fuzz_list)
  get_property(targets GLOBAL PROPERTY VORN_FUZZ_TARGETS)
  list(SORT targets)
  list(JOIN targets "\n" lines)
  file(WRITE ${PROJECT_BINARY_DIR}/fuzz-targets.txt "${lines}\n")
endfunction()
