# Checks that the shared library exports exactly PCA and LVDLLStatus and carries its SONAME.
# Usage: cmake -DLIBRARY=<libPCA.so> -DNM=<nm> -DREADELF=<readelf> -DSONAME=<libPCA.so.1> -P ...
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
                OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${symbols}")
set(names)
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]* +[A-Za-z] +([^ ]+)$")
    list(APPEND names "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(SORT names)
if(NOT names STREQUAL "LVDLLStatus;PCA")
  message(FATAL_ERROR "exported symbols are [${names}], expected exactly [LVDLLStatus;PCA]")
endif()

execute_process(COMMAND ${READELF} -d ${LIBRARY} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT dynamic MATCHES "\\(SONAME\\)[^\n]*\\[${SONAME}\\]")
  message(FATAL_ERROR "${LIBRARY} has no SONAME ${SONAME}:\n${dynamic}")
endif()
message(STATUS "exports: ${names}; SONAME ${SONAME}")
