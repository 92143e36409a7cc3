# SPDX-License-Identifier: MIT
# The core's sources (everything but the platform layer), for the library
# and for the programs that link the core against another platform layer.
set(ZQ_CORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/capture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/echo.cpp
  ${CMAKE_CURRENT_LIST_DIR}/exchange.cpp
  ${CMAKE_CURRENT_LIST_DIR}/line.cpp
  ${CMAKE_CURRENT_LIST_DIR}/link.cpp
  ${CMAKE_CURRENT_LIST_DIR}/netline.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pcapng.cpp
  ${CMAKE_CURRENT_LIST_DIR}/port_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/telnet.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zqlib.cpp)
