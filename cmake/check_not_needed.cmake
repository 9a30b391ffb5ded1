# Fails when the program or library FILE names, among the shared objects it needs at start,
# one whose name matches PATTERN (a CMake regular expression):
#   cmake -DFILE=<program> -DPATTERN=<regex> -P check_not_needed.cmake
if(NOT DEFINED FILE OR NOT DEFINED PATTERN)
  message(FATAL_ERROR "usage: cmake -DFILE=<program> -DPATTERN=<regex> -P check_not_needed.cmake")
endif()
execute_process(COMMAND readelf -d "${FILE}" OUTPUT_VARIABLE dynamic RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "readelf -d ${FILE} failed (${status})")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*" needed "${dynamic}")
if(NOT needed)
  message(FATAL_ERROR "${FILE}: no needed shared objects listed: not a dynamic program?")
endif()
foreach(line IN LISTS needed)
  if(line MATCHES "${PATTERN}")
    message(FATAL_ERROR "${FILE} needs a shared object it should open only when used: ${line}")
  endif()
endforeach()
