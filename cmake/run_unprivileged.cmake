# Runs GoogleTest cases as an unprivileged user, for the cases whose checks only bind a user
# without the superuser's rights (unreadable files, read-only folders):
#
#   cmake -DUSER=<name> -DPROGRAM=<test program> -DFILTER=<Suite.case:Suite.case...>
#         [-DTOOL=<pcaframes program>] -P run_unprivileged.cmake
#
# Run as root. The build tree may sit where USER cannot go (a checkout in a private home
# folder), so the programs run as copies in a fresh folder of the system's temporary
# directory that USER may search, and TOOL's copy is named to the cases through
# PCA_PCAFRAMES_PROGRAM. The cases get a temporary folder of their own there, owned by USER.
# The run fails unless every named case ran and passed: a case that skips, or a name that no
# longer matches a case, is a failure.

cmake_minimum_required(VERSION 3.20)

foreach(var USER PROGRAM FILTER)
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

# The scratch folder: root's, searchable by all, under the system's temporary directory.
if(DEFINED ENV{TMPDIR} AND IS_DIRECTORY "$ENV{TMPDIR}")
  set(base "$ENV{TMPDIR}")
else()
  set(base /tmp)
endif()
string(RANDOM LENGTH 12 tag)
get_filename_component(name ${PROGRAM} NAME)
set(WORK "${base}/pca-unprivileged-${name}-${tag}")
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/bin ${WORK}/tmp)
file(CHMOD ${WORK} ${WORK}/bin DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
     GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(env TMPDIR=${WORK}/tmp)
foreach(program PROGRAM TOOL)
  if(${program})
    file(COPY ${${program}} DESTINATION ${WORK}/bin FILE_PERMISSIONS OWNER_READ OWNER_WRITE
         OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    get_filename_component(copy ${${program}} NAME)
    set(${program}_COPY ${WORK}/bin/${copy})
  endif()
endforeach()
if(TOOL)
  list(APPEND env PCA_PCAFRAMES_PROGRAM=${TOOL_COPY})
endif()

execute_process(COMMAND ${as_user} test -x ${PROGRAM_COPY} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE_RECURSE ${WORK})
  message(FATAL_ERROR "${USER} cannot run ${PROGRAM_COPY}: the folders above ${base} must be "
                      "searchable by other users")
endif()
execute_process(COMMAND chown ${USER}: ${WORK}/tmp RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE_RECURSE ${WORK})
  message(FATAL_ERROR "cannot give ${WORK}/tmp to ${USER}")
endif()

execute_process(
  COMMAND ${CMAKE_COMMAND} -E env ${env} ${as_user} ${PROGRAM_COPY} --gtest_filter=${FILTER}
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
