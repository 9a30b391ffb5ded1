# Checks which lib/ folders each part of the tree includes from:
#
#   cmake -DROOT=<source folder> -P cmake/check_include_directions.cmake
#
# Every file under lib/<folder>/, tools/ and driver/ is scanned for #include "x/..." and
# #include <x/...> where x is a folder of lib/; an include the table below does not allow,
# a relative include that climbs out of its folder (../), or a lib/ folder without a rule
# fails the check with one line per finding.

cmake_minimum_required(VERSION 3.20)

if(NOT ROOT)
  message(FATAL_ERROR "usage: cmake -DROOT=<source folder> -P check_include_directions.cmake")
endif()

# What each part may include besides itself. The lower folders know nothing of the higher
# ones: common <- input, analysis, output <- pipeline <- entry.
set(lib_folders common input analysis output pipeline entry)
set(allowed_common "")
set(allowed_input common)
set(allowed_analysis common)
# Known exception, to go: output still includes input headers. Remove "input" here once the
# last such include is gone.
set(allowed_output common input)
set(allowed_pipeline common input analysis output)
set(allowed_entry common input analysis output pipeline)
# Programs include what they link: pcaframes the pipeline and below, the sample generator
# the shared types, the thread helper and of lib/output only the grey image encoder,
# frameprobe nothing of lib/ (only the installed PCA.h). allowed_headers_<part> names single
# headers a part may include from a folder it may not include otherwise.
set(parts lib/common lib/input lib/analysis lib/output lib/pipeline lib/entry tools/pcaframes
          tools driver)
set(allowed_tools/pcaframes common input analysis output pipeline)
set(allowed_tools common)
set(allowed_headers_tools output/grey_encoder.h)
set(allowed_driver "")

set(findings)

# Every folder of lib/ needs a rule.
file(GLOB present LIST_DIRECTORIES true RELATIVE ${ROOT}/lib ${ROOT}/lib/*)
foreach(entry IN LISTS present)
  if(IS_DIRECTORY ${ROOT}/lib/${entry} AND NOT entry IN_LIST lib_folders)
    list(APPEND findings "lib/${entry}: a folder without a rule in check_include_directions.cmake")
  endif()
endforeach()

set(checked 0)
foreach(part IN LISTS parts)
  if(NOT IS_DIRECTORY ${ROOT}/${part})
    continue()
  endif()
  string(REGEX REPLACE "^lib/" "" name "${part}")
  set(allowed ${allowed_${name}})
  list(APPEND allowed ${name})
  set(allowed_headers ${allowed_headers_${name}})
  file(GLOB_RECURSE files RELATIVE ${ROOT} ${ROOT}/${part}/*.h ${ROOT}/${part}/*.hpp
       ${ROOT}/${part}/*.c ${ROOT}/${part}/*.cc ${ROOT}/${part}/*.cpp)
  foreach(file IN LISTS files)
    # tools/ is scanned as its own part and as tools/pcaframes; each file once, by its
    # nearest part.
    if(part STREQUAL "tools" AND file MATCHES "^tools/pcaframes/")
      continue()
    endif()
    math(EXPR checked "${checked} + 1")
    file(STRINGS ${ROOT}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]*)[>\"].*" "\\1" target
                           "${line}")
      if(target MATCHES "(^|/)\\.\\./")
        list(APPEND findings "${file}: #include \"${target}\" climbs out of its folder")
        continue()
      endif()
      if(NOT target MATCHES "^([A-Za-z0-9_]+)/")
        continue()
      endif()
      set(folder ${CMAKE_MATCH_1})
      if(folder IN_LIST lib_folders AND NOT folder IN_LIST allowed
         AND NOT target IN_LIST allowed_headers)
        string(REPLACE ";" ", " allowed_text "${allowed};${allowed_headers}")
        string(REGEX REPLACE ", $" "" allowed_text "${allowed_text}")
        list(APPEND findings
             "${file}: ${name} may not include ${target} (allowed: ${allowed_text})")
      endif()
    endforeach()
  endforeach()
endforeach()

if(findings)
  foreach(finding IN LISTS findings)
    message(NOTICE "${finding}")
  endforeach()
  list(LENGTH findings count)
  message(FATAL_ERROR "include directions: ${count} forbidden include(s)")
endif()
message(STATUS "include directions: ${checked} files checked, all includes allowed")
