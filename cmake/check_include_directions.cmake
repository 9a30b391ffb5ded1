# Checks which lib/ folders each part of the tree includes from:
#
#   cmake -DROOT=<source folder> -P cmake/check_include_directions.cmake
#
# Every file under lib/<folder>/, tools/ and driver/ is scanned for #include "x/..." and
# #include <x/...> where x is a folder of lib/; an include the table below does not allow,
# a relative include that climbs out of its folder (../), or a lib/ folder without a rule
# fails the check with one line per finding. An include without a folder ("job.h") is
# looked for beside the file first; one that names a header of tools/ or driver/ from lib/
# is a finding too. And no CMakeLists.txt under lib/ may link a target that tools/ or
# driver/ define. The units in lib/<folder>/units (the library pca_units) are for the tests:
# no other file includes them and no target of lib/, tools/ or driver/ links them.

cmake_minimum_required(VERSION 3.20)

if(NOT ROOT)
  message(FATAL_ERROR "usage: cmake -DROOT=<source folder> -P check_include_directions.cmake")
endif()

# What each part may include besides itself. The lower folders know nothing of the higher
# ones: common <- input, analysis, output <- pipeline <- job <- entry.
set(lib_folders common input analysis output pipeline job entry)
set(allowed_common "")
set(allowed_input common)
set(allowed_analysis common)
# Known exception, to go: output still includes input headers. Remove "input" here once the
# last such include is gone.
set(allowed_output common input)
set(allowed_pipeline common input analysis output)
set(allowed_job common input analysis output pipeline)
set(allowed_entry common input analysis output pipeline job)
# Programs include what they link: pcaframes the job and below, the sample generator
# the shared types, the thread helper and of lib/output only the grey image encoder,
# frameprobe nothing of lib/ (only the installed PCA.h). allowed_headers_<part> names single
# headers a part may include from a folder it may not include otherwise.
set(parts lib/common lib/input lib/analysis lib/output lib/pipeline lib/job lib/entry
          tools/pcaframes tools driver)
set(allowed_tools/pcaframes common input analysis output pipeline job)
set(allowed_tools common)
set(allowed_headers_tools output/grey_encoder.h)
set(allowed_driver "")

set(findings)

# The headers of the programs, by file name, for the includes without a folder in lib/.
file(GLOB_RECURSE program_headers RELATIVE ${ROOT} ${ROOT}/tools/*.h ${ROOT}/tools/*.hpp
     ${ROOT}/driver/*.h ${ROOT}/driver/*.hpp)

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
        # Without a folder: beside the file it is the part's own; from lib/ it may not be a
        # program's header.
        get_filename_component(here ${ROOT}/${file} DIRECTORY)
        if(part MATCHES "^lib/" AND NOT EXISTS ${here}/${target})
          foreach(header IN LISTS program_headers)
            get_filename_component(header_name ${header} NAME)
            if(header_name STREQUAL target)
              list(APPEND findings "${file}: ${name} may not include ${target} (${header})")
              break()
            endif()
          endforeach()
        endif()
        continue()
      endif()
      set(folder ${CMAKE_MATCH_1})
      # The described units without a production caller (lib/<folder>/units, the library
      # pca_units) are for the tests: only their own folder includes them.
      if(target MATCHES "^[A-Za-z0-9_]+/units/" AND NOT file MATCHES "^lib/[A-Za-z0-9_]+/units/")
        list(APPEND findings "${file}: ${name} may not include ${target}, a unit for the tests")
      endif()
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

# Targets the programs define, and the links to them from lib/.
set(program_targets)
file(GLOB_RECURSE program_lists ${ROOT}/tools/CMakeLists.txt ${ROOT}/driver/CMakeLists.txt)
foreach(list_file IN LISTS program_lists)
  file(STRINGS ${list_file} defined REGEX "^[ \t]*add_(library|executable)[ \t]*\\(")
  foreach(line IN LISTS defined)
    string(REGEX REPLACE "^[ \t]*add_(library|executable)[ \t]*\\([ \t]*([A-Za-z0-9_.+-]+).*"
                         "\\2" defined_target "${line}")
    list(APPEND program_targets ${defined_target})
  endforeach()
endforeach()
file(GLOB_RECURSE lib_lists RELATIVE ${ROOT} ${ROOT}/lib/CMakeLists.txt)
file(GLOB_RECURSE shipped_lists RELATIVE ${ROOT} ${ROOT}/lib/CMakeLists.txt
     ${ROOT}/tools/CMakeLists.txt ${ROOT}/driver/CMakeLists.txt)
foreach(list_file IN LISTS shipped_lists)
  file(READ ${ROOT}/${list_file} text)
  # Every target_link_libraries(...) call, its arguments split into words.
  string(REGEX MATCHALL "target_link_libraries[ \t\r\n]*\\([^)]*\\)" calls "${text}")
  foreach(call IN LISTS calls)
    string(REGEX REPLACE "[$<>:(),\t\r\n ]+" ";" words "${call}")
    if(list_file IN_LIST lib_lists)
      foreach(target IN LISTS program_targets)
        if(target IN_LIST words)
          list(APPEND findings
               "${list_file}: lib/ may not link ${target}, a target of the programs")
        endif()
      endforeach()
    endif()
    # Nothing that ships links the units for the tests.
    list(GET words 1 linking)
    if("pca_units" IN_LIST words AND NOT linking STREQUAL "pca_units")
      list(APPEND findings "${list_file}: ${linking} may not link pca_units, the units for the tests")
    endif()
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
