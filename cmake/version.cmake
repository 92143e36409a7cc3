# SPDX-License-Identifier: MIT
# Reads the library version from include/zqlib.h into ZQLIB_VERSION (and
# ZQLIB_VERSION_MAJOR/_MINOR/_PATCH), so that the header is the one place
# where it is written. Fails when the string and the numbers disagree.
file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/../include/zqlib.h" _zq_version_lines
     REGEX "^#define ZQLIB_VERSION(_MAJOR|_MINOR|_PATCH)? ")
foreach(_zq_part MAJOR MINOR PATCH)
  string(REGEX MATCH "#define ZQLIB_VERSION_${_zq_part} +([0-9]+)" _zq_match
               "${_zq_version_lines}")
  if(NOT _zq_match)
    message(FATAL_ERROR "include/zqlib.h: no ZQLIB_VERSION_${_zq_part}")
  endif()
  set(ZQLIB_VERSION_${_zq_part} ${CMAKE_MATCH_1})
endforeach()
set(ZQLIB_VERSION "${ZQLIB_VERSION_MAJOR}.${ZQLIB_VERSION_MINOR}.${ZQLIB_VERSION_PATCH}")
string(REGEX MATCH "#define ZQLIB_VERSION +\"([^\"]*)\"" _zq_match "${_zq_version_lines}")
if(NOT CMAKE_MATCH_1 STREQUAL ZQLIB_VERSION)
  message(FATAL_ERROR "include/zqlib.h: ZQLIB_VERSION \"${CMAKE_MATCH_1}\" does not match "
                      "the numbers ${ZQLIB_VERSION}")
endif()
unset(_zq_version_lines)
unset(_zq_match)
unset(_zq_part)
