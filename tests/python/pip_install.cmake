# Installs the package as its users do, with pip into a fresh virtual environment (which sees
# the system's numpy), and uses it from another folder without PYTHONPATH. The wheel is built
# from this build folder (setup.py's PCAFRAMES_BUILD_DIR), so nothing is compiled twice.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/elsewhere)
execute_process(COMMAND ${PYTHON} -m venv --system-site-packages ${WORK_DIR}/venv
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "python3 -m venv failed: ${rc}")
endif()
set(venv_python ${WORK_DIR}/venv/bin/python)
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env --unset=PYTHONPATH PCAFRAMES_BUILD_DIR=${BUILD_DIR}
          PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1
          ${venv_python} -m pip install --no-build-isolation --no-deps ${SOURCE_DIR}
  WORKING_DIRECTORY ${WORK_DIR}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pip install failed: ${rc}\n${out}\n${err}")
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env --unset=PYTHONPATH ${venv_python} -c
          "import sys, numpy, pcaframes; e = pcaframes.PCA(2).fit(numpy.arange(60, dtype=numpy.uint8).reshape(3, 4, 5) % 7); print(pcaframes.__file__, e.components_.shape, 'dask' in sys.modules)"
  WORKING_DIRECTORY ${WORK_DIR}/elsewhere
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out MATCHES "^${WORK_DIR}/venv/lib/[^\n]*/site-packages/pcaframes/__init__.py \\(2, 20\\) False")
  message(FATAL_ERROR "the installed package does not work: ${rc}\n${out}\n${err}")
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env --unset=PYTHONPATH ${venv_python} -m pcaframes --help
  WORKING_DIRECTORY ${WORK_DIR}/elsewhere
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out MATCHES "Usage: pcaframes FOLDER")
  message(FATAL_ERROR "python -m pcaframes --help: ${rc}\n${out}\n${err}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
