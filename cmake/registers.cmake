# SPDX-License-Identifier: MIT
# The register map: one data file, data/registers.json, the only place where
# register names, addresses, sizes, access and ranges are written down.
# From it, at configure time (again whenever it changes):
#   - include/zqlib_registers.hpp in the build tree: the C++ API's names
#     (zq::registers::goal_position ...), installed beside zqlib.hpp;
#   - ZQ_REGISTER_MAP_JSON: its text, which zqtool compiles in.
# The file itself is installed as share/zqlib/registers.json and carried by
# the Python package.
include(GNUInstallDirs)

set(ZQ_REGISTER_MAP ${PROJECT_SOURCE_DIR}/data/registers.json)
set(ZQ_REGISTER_MAP_NAME data/registers.json)
set(ZQ_REGISTER_MAP_DESTINATION ${CMAKE_INSTALL_DATADIR}/zqlib)
set(ZQ_REGISTER_MAP_INSTALLED ${CMAKE_INSTALL_FULL_DATADIR}/zqlib/registers.json)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                                                             ${ZQ_REGISTER_MAP})
file(READ ${ZQ_REGISTER_MAP} ZQ_REGISTER_MAP_JSON)

# One constant per register: name, address, size, writable, min, max.
string(JSON zq_count LENGTH "${ZQ_REGISTER_MAP_JSON}" registers)
math(EXPR zq_last "${zq_count} - 1")
set(ZQ_REGISTER_CONSTANTS "")
set(ZQ_REGISTER_NAMES "")
foreach(i RANGE ${zq_last})
  string(JSON zq_name GET "${ZQ_REGISTER_MAP_JSON}" registers ${i} name)
  string(JSON zq_address GET "${ZQ_REGISTER_MAP_JSON}" registers ${i} address)
  string(JSON zq_size ERROR_VARIABLE zq_none GET "${ZQ_REGISTER_MAP_JSON}" registers ${i} size)
  if(zq_none)
    set(zq_size 1)
  endif()
  string(JSON zq_access ERROR_VARIABLE zq_none GET "${ZQ_REGISTER_MAP_JSON}" registers ${i} access)
  if(zq_none OR zq_access STREQUAL "RW")
    set(zq_writable true)
  else()
    set(zq_writable false)
  endif()
  math(EXPR zq_widest "(1 << (8 * ${zq_size})) - 1")
  string(JSON zq_min ERROR_VARIABLE zq_none GET "${ZQ_REGISTER_MAP_JSON}" registers ${i} min)
  if(zq_none)
    set(zq_min 0)
  endif()
  string(JSON zq_max ERROR_VARIABLE zq_none GET "${ZQ_REGISTER_MAP_JSON}" registers ${i} max)
  if(zq_none)
    set(zq_max ${zq_widest})
  endif()
  math(EXPR zq_address "${zq_address}" OUTPUT_FORMAT HEXADECIMAL)
  string(APPEND ZQ_REGISTER_CONSTANTS
         "inline constexpr Register ${zq_name}{\"${zq_name}\", ${zq_address}, ${zq_size}, "
         "${zq_writable}, ${zq_min}, ${zq_max}};\n")
  string(APPEND ZQ_REGISTER_NAMES "    ${zq_name},\n")
endforeach()
set(ZQ_REGISTER_COUNT ${zq_count})
configure_file(${CMAKE_CURRENT_LIST_DIR}/zqlib_registers.hpp.in
               ${PROJECT_BINARY_DIR}/include/zqlib_registers.hpp @ONLY)
