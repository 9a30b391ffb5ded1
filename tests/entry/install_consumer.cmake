# Installs the project into a scratch prefix and builds two client programs against it: one
# with find_package(PCA), one with pkg-config. Run with cmake -P; the variables below are given
# with -D.
#   BUILD_DIR      the configured and built project
#   WORK_DIR       scratch folder (emptied first)
#   SOURCE_DIR     folder holding consumer/
#   GENERATOR, MAKE_PROGRAM, C_COMPILER   tools for the client builds
#   LIBDIR, BINDIR, INCLUDEDIR            relative install folders
#   READELF, SANITIZE (ON/OFF), VERSION
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " shown "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${shown}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/empty-folder)
# The library's own components only: other tools of the project install themselves.
foreach(component pca_runtime pca_development)
  run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --component ${component})
endforeach()

foreach(f ${INCLUDEDIR}/PCA.h ${LIBDIR}/libPCA.so ${LIBDIR}/libPCA.so.1
          ${LIBDIR}/libPCA.so.${VERSION} ${BINDIR}/frameprobe
          ${LIBDIR}/cmake/PCA/PCAConfig.cmake ${LIBDIR}/cmake/PCA/PCAConfigVersion.cmake
          ${LIBDIR}/cmake/PCA/PCATargets.cmake ${LIBDIR}/pkgconfig/pca.pc
          ${INCLUDEDIR}/pcaframes.h ${LIBDIR}/libpcaframes.so.1 ${LIBDIR}/pkgconfig/pcaframes.pc)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
file(GLOB headers RELATIVE ${prefix}/${INCLUDEDIR} ${prefix}/${INCLUDEDIR}/*)
list(SORT headers)
if(NOT headers STREQUAL "PCA.h;pcaframes.h")
  message(FATAL_ERROR "installed headers are [${headers}], expected PCA.h and pcaframes.h")
endif()
file(GLOB static_libs ${prefix}/${LIBDIR}/*.a)
if(static_libs)
  message(FATAL_ERROR "internal static libraries were installed: ${static_libs}")
endif()

# The installed frameprobe finds the installed library through its relative RPATH; it is not
# run, as it would analyse its fixed folder.
run(${READELF} -d ${prefix}/${BINDIR}/frameprobe)
if(NOT run_output MATCHES "\\((RUNPATH|RPATH)\\)[^\n]*\\[\\$ORIGIN/")
  message(FATAL_ERROR "installed frameprobe has no $ORIGIN-relative RPATH:\n${run_output}")
endif()
run(ldd ${prefix}/${BINDIR}/frameprobe)
string(FIND "${run_output}" "libPCA.so.1 => ${prefix}/" found)
if(found EQUAL -1)
  message(FATAL_ERROR "installed frameprobe does not load the installed library:\n${run_output}")
endif()

set(san_flags)
if(SANITIZE)
  set(san_flags -fsanitize=address,undefined)
endif()
string(REPLACE ";" " " san_flags_text "${san_flags}")

# find_package(PCA) + PCA::PCA
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/consumer -B ${WORK_DIR}/cmake-consumer -G ${GENERATOR}
    -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM} -DCMAKE_C_COMPILER=${C_COMPILER}
    -DCMAKE_PREFIX_PATH=${prefix} "-DCMAKE_C_FLAGS=${san_flags_text}"
    "-DCMAKE_EXE_LINKER_FLAGS=${san_flags_text}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-consumer)
run(${WORK_DIR}/cmake-consumer/consumer ${WORK_DIR}/empty-folder)
if(NOT run_output STREQUAL "consumer ok\n")
  message(FATAL_ERROR "CMake consumer printed: ${run_output}")
endif()

# pkg-config
set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
set(ENV{PKG_CONFIG_LIBDIR} ${prefix}/${LIBDIR}/pkgconfig)
run(pkg-config --modversion pca)
string(STRIP "${run_output}" pc_version)
if(NOT pc_version STREQUAL VERSION)
  message(FATAL_ERROR "pkg-config reports version ${pc_version}, expected ${VERSION}")
endif()
run(pkg-config --cflags --libs pca)
separate_arguments(pc_flags UNIX_COMMAND "${run_output}")
run(${C_COMPILER} ${san_flags} ${SOURCE_DIR}/consumer/main.c ${pc_flags}
    -Wl,-rpath,${prefix}/${LIBDIR} -o ${WORK_DIR}/pc-consumer)
run(${WORK_DIR}/pc-consumer ${WORK_DIR}/empty-folder)
if(NOT run_output STREQUAL "consumer ok\n")
  message(FATAL_ERROR "pkg-config consumer printed: ${run_output}")
endif()
# The engine library through its pkg-config module, from C++.
run(pkg-config --cflags --libs pcaframes)
separate_arguments(pc_flags UNIX_COMMAND "${run_output}")
run(${CXX_COMPILER} -std=c++20 ${san_flags} ${SOURCE_DIR}/consumer/engine.cpp ${pc_flags}
    -Wl,-rpath,${prefix}/${LIBDIR} -o ${WORK_DIR}/engine-consumer)
run(${WORK_DIR}/engine-consumer)
if(NOT run_output STREQUAL "engine ok\n")
  message(FATAL_ERROR "engine consumer printed: ${run_output}")
endif()

file(GLOB written ${WORK_DIR}/empty-folder/*)
if(written)
  message(FATAL_ERROR "a run on an empty folder wrote ${written}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
