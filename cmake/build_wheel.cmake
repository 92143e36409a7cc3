# SPDX-License-Identifier: MIT
# Builds the Python package's wheel with the system's setuptools and wheel,
# offline (no index, no isolated build environment). Run at build time:
#   cmake -DPYTHON=python3 -DSOURCE=bindings/python -DMAP=data/registers.json
#         -DMODELS=data/models -DWORK=dir -DOUT=dir [-DLIBRARY=zqlib_x64.dll
#         -DGROUP_LIBRARY=zqgroup_x64.dll -DPLATFORM=win_amd64]
#         -P build_wheel.cmake
# The sources are copied first, so that the build leaves nothing in the
# source tree; the register maps are copied in as the package's data files.
file(REMOVE_RECURSE ${WORK})
file(COPY ${SOURCE}/ DESTINATION ${WORK}
     PATTERN tests EXCLUDE PATTERN build EXCLUDE PATTERN *.egg-info EXCLUDE
     PATTERN __pycache__ EXCLUDE PATTERN registers.json EXCLUDE PATTERN models EXCLUDE)
file(COPY ${MAP} DESTINATION ${WORK}/zqlib)
if(MODELS)
  file(GLOB model_files ${MODELS}/*.json)
  file(COPY ${model_files} DESTINATION ${WORK}/zqlib/models)
endif()
set(options)
if(LIBRARY)
  file(COPY ${LIBRARY} DESTINATION ${WORK}/zqlib)
endif()
if(GROUP_LIBRARY)
  file(COPY ${GROUP_LIBRARY} DESTINATION ${WORK}/zqlib)
endif()
if(PLATFORM)
  set(options --config-settings=--build-option=--plat-name=${PLATFORM})
endif()
file(GLOB old ${OUT}/zqlib-*.whl)
if(old)
  file(REMOVE ${old})
endif()
execute_process(
  COMMAND ${PYTHON} -m pip wheel --quiet --no-build-isolation --no-index --no-deps
          --no-cache-dir -w ${OUT} ${options} ${WORK}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "building the wheel failed: ${PYTHON} needs setuptools and wheel "
                      "(Debian: python3-setuptools python3-wheel)")
endif()
