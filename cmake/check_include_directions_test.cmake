# The include check on small trees written here: a clean one passes, and each kind of
# forbidden include is reported by name.
#
#   cmake -DCHECK=<check_include_directions.cmake> -DWORK=<scratch folder>
#         -P check_include_directions_test.cmake

cmake_minimum_required(VERSION 3.20)

file(REMOVE_RECURSE ${WORK})

function(write_tree root)
  file(WRITE ${root}/lib/common/matrix.h "#pragma once\n#include <vector>\n")
  file(WRITE ${root}/lib/input/reader.h "#include \"common/matrix.h\"\n")
  file(WRITE ${root}/lib/analysis/gram.cpp "#include \"common/matrix.h\"\n")
  file(WRITE ${root}/lib/output/writer.cpp "#include \"output/writer.h\"\n")
  file(WRITE ${root}/lib/pipeline/run.cpp
       "#include \"input/reader.h\"\n#include \"analysis/gram.h\"\n#include \"output/w.h\"\n")
  file(WRITE ${root}/lib/entry/entry.cpp "#include \"pipeline/run.h\"\n")
  file(WRITE ${root}/tools/pcaframes/main.cpp "#include \"pipeline/run.h\"\n#include \"opt.h\"\n")
  file(WRITE ${root}/tools/gen.cpp "#include \"gen.h\"\n#include \"output/grey_encoder.h\"\n")
  file(WRITE ${root}/driver/main.cpp "#include <PCA.h>\n")
  # A header beside its file, without a folder; the programs' own header and target.
  file(WRITE ${root}/lib/pipeline/stage.h "#pragma once\n")
  file(WRITE ${root}/lib/pipeline/stage.cpp "#include \"stage.h\"\n")
  file(WRITE ${root}/tools/pcaframes/opt.h "#pragma once\n")
  file(WRITE ${root}/tools/pcaframes/CMakeLists.txt
       "add_library(tool_core STATIC opt.cpp)\nadd_executable(tool main.cpp)\n")
  # The units for the tests, which include their own folder and link the subsystems.
  file(WRITE ${root}/lib/analysis/units/units.cpp
       "#include \"analysis/units/units.h\"\n#include \"analysis/gram.h\"\n")
  file(WRITE ${root}/lib/CMakeLists.txt "target_link_libraries(pca_units PUBLIC analysis)\n")
  file(WRITE ${root}/lib/entry/CMakeLists.txt
       "add_library(engine SHARED entry.cpp)\ntarget_link_libraries(engine PRIVATE\n  $<BUILD_INTERFACE:pipeline_core>)\n")
endfunction()

function(run_check root result_var output_var)
  execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${root} -P ${CHECK}
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${result_var} ${result} PARENT_SCOPE)
  set(${output_var} "${out}${err}" PARENT_SCOPE)
endfunction()

set(clean ${WORK}/clean)
write_tree(${clean})
run_check(${clean} result output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "a tree of allowed includes fails the check:\n${output}")
endif()

# One forbidden include per case: the file, its text and what the report must say.
set(cases
  "lib/common/color.h|#include \"input/reader.h\"|common may not include input/reader.h"
  "lib/input/decode.cpp|  #  include <output/writer.h>|input may not include output/writer.h"
  "lib/analysis/mean.h|#include \"pipeline/run.h\"|analysis may not include pipeline/run.h"
  "lib/pipeline/stage.cpp|#include \"entry/PCA.h\"|pipeline may not include entry/PCA.h"
  "lib/input/x.cpp|#include \"../analysis/gram.h\"|climbs out of its folder"
  "tools/gen2.cpp|#include \"pipeline/run.h\"|tools may not include pipeline/run.h"
  "tools/gen3.cpp|#include \"output/file_store.h\"|tools may not include output/file_store.h"
  "tools/gen4.cpp|#include \"output/grey_encoder.cpp\"|tools may not include output/grey_encoder.cpp"
  "driver/extra.cpp|#include \"common/matrix.h\"|driver may not include common/matrix.h"
  "lib/python/module.cpp|#include \"common/matrix.h\"|lib/python: a folder without a rule"
  "lib/entry/run.cpp|#include \"opt.h\"|entry may not include opt.h (tools/pcaframes/opt.h)"
  "lib/entry/CMakeLists.txt|target_link_libraries(engine PRIVATE pipeline_core\n  $<BUILD_INTERFACE:tool_core>)|lib/ may not link tool_core"
  "lib/output/CMakeLists.txt|target_link_libraries(out PUBLIC tool)|lib/ may not link tool,"
  "lib/pipeline/run2.cpp|#include \"analysis/units/units.h\"|pipeline may not include analysis/units/units.h, a unit for the tests"
  "tools/gen5.cpp|#include <input/units/units.h>|tools may not include input/units/units.h, a unit for"
  "lib/output/CMakeLists.txt|target_link_libraries(out PUBLIC\n  pca_units)|out may not link pca_units"
  "tools/pcaframes/CMakeLists.txt|add_executable(tool main.cpp)\ntarget_link_libraries(tool PRIVATE pca_units)|tool may not link pca_units")
set(n 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 file)
  list(GET fields 1 text)
  list(GET fields 2 expected)
  math(EXPR n "${n} + 1")
  set(root ${WORK}/case${n})
  write_tree(${root})
  file(WRITE ${root}/${file} "${text}\n")
  run_check(${root} result output)
  if(result EQUAL 0)
    message(FATAL_ERROR "${file} with '${text}' passes the check")
  endif()
  string(FIND "${output}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${file} with '${text}': the report lacks '${expected}':\n${output}")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK})
message(STATUS "include check: the clean tree passes, ${n} forbidden includes are reported")
