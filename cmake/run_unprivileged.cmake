# Runs GoogleTest cases as an unprivileged user, for the cases whose checks only bind a user
# without the superuser's rights (unreadable files, read-only folders):
#
#   cmake -DUSER=<name> -DPROGRAM=<test program> -DFILTER=<Suite.case:Suite.case...>
#         -DWORK=<scratch folder> -P run_unprivileged.cmake
#
# Run as root. The cases get a temporary folder of their own, owned by USER. The run fails
# unless every named case ran and passed: a case that skips, or a name that no longer
# matches a case, is a failure.

cmake_minimum_required(VERSION 3.20)

foreach(var USER PROGRAM FILTER WORK)
  if(NOT ${var})
    message(FATAL_ERROR "run_unprivileged.cmake: ${var} is not set")
  endif()
endforeach()

find_program(SETPRIV setpriv REQUIRED)
execute_process(COMMAND id -u RESULT_VARIABLE rc OUTPUT_VARIABLE uid
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT uid STREQUAL "0")
  # The suite itself already runs these cases without the superuser's rights.
  message("unprivileged: not running as root (uid ${uid}); the suite ran the cases as it is")
  return()
endif()

set(as_user ${SETPRIV} --reuid=${USER} --regid=${USER} --clear-groups --no-new-privs)
execute_process(COMMAND ${as_user} test -x ${PROGRAM} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${USER} cannot run ${PROGRAM}: the build tree and the folders above "
                      "it must be readable and searchable by other users")
endif()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
execute_process(COMMAND chown ${USER}: ${WORK} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot give ${WORK} to ${USER}")
endif()

execute_process(
  COMMAND ${CMAKE_COMMAND} -E env TMPDIR=${WORK} ${as_user} ${PROGRAM} --gtest_filter=${FILTER}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
file(REMOVE_RECURSE ${WORK})
message("${out}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} failed as ${USER} (${rc})")
endif()

string(REPLACE ":" ";" names "${FILTER}")
list(LENGTH names wanted)
string(REGEX MATCH "\\[  PASSED  \\] ([0-9]+) test" passed "${out}")
set(passed "${CMAKE_MATCH_1}")
if(out MATCHES "\\[  SKIPPED \\]")
  message(FATAL_ERROR "cases skipped as ${USER}")
endif()
if(NOT passed STREQUAL wanted)
  message(FATAL_ERROR "${wanted} cases named, ${passed} passed as ${USER}")
endif()
