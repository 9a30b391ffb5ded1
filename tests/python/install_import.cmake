# Installs the build into a scratch prefix and imports the installed package from there,
# with only the prefix's folder on PYTHONPATH.
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${WORK_DIR}/${PACKAGE_DIR}
          ${PYTHON} -c "import numpy, pcaframes; r = pcaframes.pca(numpy.arange(60, dtype=numpy.uint8).reshape(3, 4, 5) % 7, 2); print(pcaframes.__file__, r.components.shape)"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out MATCHES "${WORK_DIR}.*\\(2, 4, 5\\)")
  message(FATAL_ERROR "the installed package does not work: ${rc}\n${out}\n${err}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
