# SPDX-License-Identifier: MIT
# The Python package (bindings/python):
#   - target zqlib_wheel: its wheel in <build>/python, built offline with the
#     system's setuptools and wheel (cmake/build_wheel.cmake). On Windows the
#     wheel carries the DLLs of its own width (zqlib's and zqgroup's) and is
#     tagged for that platform;
#     elsewhere it is pure Python and finds the installed library.
#   - install rules (component python): on Windows the wheel, into python/
#     of the zip; elsewhere the package itself, into ZQ_INSTALL_PYTHONDIR,
#     which the python3-zqlib Debian package carries.
find_program(ZQ_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(ZQ_PYTHON NAMES python3)
set(ZQ_WHEEL_DIR ${PROJECT_BINARY_DIR}/python)
set(ZQ_WHEEL_ARGS)
set(ZQ_WHEEL_DEPENDS)
set(ZQ_WHEEL_TAG any)
if(WIN32)
  # The platform tag of the DLL's width (packaging.cmake sets the width).
  set(ZQ_WHEEL_TAG_x64 win_amd64)
  set(ZQ_WHEEL_TAG_x86 win32)
  set(ZQ_WHEEL_TAG ${ZQ_WHEEL_TAG_${ZQ_DLL_WIDTH}})
  set(ZQ_WHEEL_ARGS -DLIBRARY=$<TARGET_FILE:zqlib> -DGROUP_LIBRARY=$<TARGET_FILE:zqgroup>
                    -DPLATFORM=${ZQ_WHEEL_TAG})
  set(ZQ_WHEEL_DEPENDS $<TARGET_FILE:zqlib> $<TARGET_FILE:zqgroup>)
endif()
set(ZQ_WHEEL ${ZQ_WHEEL_DIR}/zqlib-${PROJECT_VERSION}-py3-none-${ZQ_WHEEL_TAG}.whl)

set(ZQ_WHEEL_TOOLS NO)
if(ZQ_PYTHON)
  execute_process(COMMAND ${ZQ_PYTHON} -c "import setuptools, wheel, pip"
                  RESULT_VARIABLE missing OUTPUT_QUIET ERROR_QUIET)
  if(NOT missing)
    set(ZQ_WHEEL_TOOLS YES)
  endif()
endif()

if(ZQ_WHEEL_TOOLS)
  file(GLOB ZQ_PYTHON_SOURCES ${PROJECT_SOURCE_DIR}/bindings/python/zqlib/*.py
       ${PROJECT_SOURCE_DIR}/bindings/python/pyproject.toml)
  add_custom_command(
    OUTPUT ${ZQ_WHEEL}
    COMMAND ${CMAKE_COMMAND} -DPYTHON=${ZQ_PYTHON} -DSOURCE=${PROJECT_SOURCE_DIR}/bindings/python
            -DMAP=${ZQ_REGISTER_MAP} -DMODELS=${PROJECT_SOURCE_DIR}/data/models -DWORK=${PROJECT_BINARY_DIR}/python-src -DOUT=${ZQ_WHEEL_DIR}
            ${ZQ_WHEEL_ARGS} -P ${CMAKE_CURRENT_LIST_DIR}/build_wheel.cmake
    DEPENDS ${ZQ_PYTHON_SOURCES} ${ZQ_REGISTER_MAP} ${ZQ_MODEL_FILES}
            ${CMAKE_CURRENT_LIST_DIR}/build_wheel.cmake
            ${ZQ_WHEEL_DEPENDS}
    COMMENT "Python wheel zqlib-${PROJECT_VERSION}-py3-none-${ZQ_WHEEL_TAG}.whl"
    VERBATIM)
  # Built with everything where the Windows zips carry it; on request elsewhere.
  if(WIN32 AND ZQ_INSTALL)
    add_custom_target(zqlib_wheel ALL DEPENDS ${ZQ_WHEEL})
  else()
    add_custom_target(zqlib_wheel DEPENDS ${ZQ_WHEEL})
  endif()
elseif(WIN32 AND ZQ_INSTALL)
  message(WARNING "no python3 with pip, setuptools and wheel: the zip carries no Python wheel")
endif()

if(NOT ZQ_INSTALL)
  return()
endif()
if(WIN32)
  if(ZQ_WHEEL_TOOLS)
    install(FILES ${ZQ_WHEEL} DESTINATION python COMPONENT python)
  endif()
else()
  set(ZQ_INSTALL_PYTHONDIR lib/python3/dist-packages
      CACHE STRING "Where the Python package is installed (relative to the prefix)")
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/bindings/python/zqlib/
          DESTINATION ${ZQ_INSTALL_PYTHONDIR}/zqlib COMPONENT python
          FILES_MATCHING PATTERN *.py PATTERN py.typed PATTERN __pycache__ EXCLUDE
          PATTERN models EXCLUDE)
  install(FILES ${ZQ_REGISTER_MAP} DESTINATION ${ZQ_INSTALL_PYTHONDIR}/zqlib COMPONENT python)
  install(FILES ${ZQ_MODEL_FILES} DESTINATION ${ZQ_INSTALL_PYTHONDIR}/zqlib/models
          COMPONENT python)
  # Python writes __pycache__ beside the package when root imports it: the
  # package removes it again when it is removed.
  set(ZQ_PYTHON_PACKAGE_DIR ${CMAKE_INSTALL_PREFIX}/${ZQ_INSTALL_PYTHONDIR}/zqlib)
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/debian/python/prerm
       CONTENT "#!/bin/sh\nset -e\nrm -rf '${ZQ_PYTHON_PACKAGE_DIR}/__pycache__'\n" @ONLY)
  file(CHMOD ${PROJECT_BINARY_DIR}/debian/python/prerm PERMISSIONS OWNER_READ OWNER_WRITE
       OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endif()
