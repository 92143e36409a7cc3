# SPDX-License-Identifier: MIT
# The core's sources (everything but the platform layer), for the library
# and for the programs that link the core against another platform layer.
set(ZQ_CORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/echo.cpp
  ${CMAKE_CURRENT_LIST_DIR}/exchange.cpp
  ${CMAKE_CURRENT_LIST_DIR}/line.cpp
  ${CMAKE_CURRENT_LIST_DIR}/port_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zqlib.cpp)
