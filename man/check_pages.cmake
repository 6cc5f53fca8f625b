# Formats every page of PAGES ('|'-separated) as man(1) would, with every
# groff warning on (-ww); any warning or error fails.
string(REPLACE "|" ";" PAGES "${PAGES}")
find_program(GROFF groff REQUIRED)
foreach(page IN LISTS PAGES)
  execute_process(COMMAND ${GROFF} -ww -z -b -man -Tutf8 ${page} RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT err STREQUAL "")
    message(SEND_ERROR "${page}: ${err}")
  endif()
endforeach()
list(LENGTH PAGES count)
message(STATUS "${count} pages formatted without a warning")
