# SPDX-License-Identifier: MIT
# The Wireshark dissector (zqbus.lua), its register names and error bits
# filled in from the register map (cmake/registers.cmake), and where it is
# installed: Wireshark's global Lua plugins folder under the prefix
# (lib/<multiarch>/wireshark/plugins, which Wireshark loads by itself when
# the prefix is /usr).
set(ZQ_LUA_REGISTERS "")
string(JSON zq_count LENGTH "${ZQ_REGISTER_MAP_JSON}" registers)
math(EXPR zq_last "${zq_count} - 1")
foreach(i RANGE ${zq_last})
  string(JSON zq_name GET "${ZQ_REGISTER_MAP_JSON}" registers ${i} name)
  string(JSON zq_address GET "${ZQ_REGISTER_MAP_JSON}" registers ${i} address)
  string(JSON zq_size ERROR_VARIABLE zq_none GET "${ZQ_REGISTER_MAP_JSON}" registers ${i} size)
  if(zq_none)
    set(zq_size 1)
  endif()
  math(EXPR zq_address "${zq_address}")
  string(APPEND ZQ_LUA_REGISTERS "  { \"${zq_name}\", ${zq_address}, ${zq_size} },\n")
endforeach()
set(ZQ_LUA_ERROR_BITS "")
foreach(bit RANGE 7)
  string(JSON zq_bit GET "${ZQ_REGISTER_MAP_JSON}" error_bits ${bit})
  string(APPEND ZQ_LUA_ERROR_BITS "\"${zq_bit}\", ")
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/zqbus.lua.in ${PROJECT_BINARY_DIR}/wireshark/zqbus.lua @ONLY)
set(ZQ_DISSECTOR ${PROJECT_BINARY_DIR}/wireshark/zqbus.lua)
install(FILES ${ZQ_DISSECTOR} DESTINATION ${CMAKE_INSTALL_LIBDIR}/wireshark/plugins COMPONENT tools)
