# SPDX-License-Identifier: MIT
# The register maps: data/registers.json, the common layout (the map of a
# model no other file names), and data/models/*.json, a file a model: the
# only places where register names, addresses, sizes, access and ranges are
# written down.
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

# One constant per register of the map `json` (name, address, size,
# writable, min, max) into `out_constants`, its names into `out_names`, its
# count into `out_count`.
function(zq_register_constants json out_constants out_names out_count)
  string(JSON zq_count LENGTH "${json}" registers)
  math(EXPR zq_last "${zq_count} - 1")
  set(constants "")
  set(names "")
  foreach(i RANGE ${zq_last})
    string(JSON zq_name GET "${json}" registers ${i} name)
    string(JSON zq_address GET "${json}" registers ${i} address)
    string(JSON zq_size ERROR_VARIABLE zq_none GET "${json}" registers ${i} size)
    if(zq_none)
      set(zq_size 1)
    endif()
    string(JSON zq_access ERROR_VARIABLE zq_none GET "${json}" registers ${i} access)
    if(zq_none OR zq_access STREQUAL "RW")
      set(zq_writable true)
    else()
      set(zq_writable false)
    endif()
    math(EXPR zq_widest "(1 << (8 * ${zq_size})) - 1")
    string(JSON zq_min ERROR_VARIABLE zq_none GET "${json}" registers ${i} min)
    if(zq_none)
      set(zq_min 0)
    endif()
    string(JSON zq_max ERROR_VARIABLE zq_none GET "${json}" registers ${i} max)
    if(zq_none)
      set(zq_max ${zq_widest})
    endif()
    math(EXPR zq_address "${zq_address}" OUTPUT_FORMAT HEXADECIMAL)
    string(APPEND constants
           "inline constexpr Register ${zq_name}{\"${zq_name}\", ${zq_address}, ${zq_size}, "
           "${zq_writable}, ${zq_min}, ${zq_max}};\n")
    string(APPEND names "    ${zq_name},\n")
  endforeach()
  set(${out_constants} "${constants}" PARENT_SCOPE)
  set(${out_names} "${names}" PARENT_SCOPE)
  set(${out_count} ${zq_count} PARENT_SCOPE)
endfunction()

# The model numbers a map names ("model_number": one, or a list), as hex.
function(zq_model_numbers json file out)
  set(numbers)
  string(JSON zq_type ERROR_VARIABLE zq_none TYPE "${json}" model_number)
  if(zq_none)
    message(FATAL_ERROR "${file}: no \"model_number\"")
  endif()
  if(zq_type STREQUAL "ARRAY")
    string(JSON zq_n LENGTH "${json}" model_number)
    math(EXPR zq_last "${zq_n} - 1")
    foreach(i RANGE ${zq_last})
      string(JSON zq_number GET "${json}" model_number ${i})
      list(APPEND numbers ${zq_number})
    endforeach()
  else()
    string(JSON zq_number GET "${json}" model_number)
    list(APPEND numbers ${zq_number})
  endif()
  set(hex)
  foreach(n IN LISTS numbers)
    math(EXPR n "${n}" OUTPUT_FORMAT HEXADECIMAL)
    list(APPEND hex ${n})
  endforeach()
  set(${out} ${hex} PARENT_SCOPE)
endfunction()

zq_register_constants("${ZQ_REGISTER_MAP_JSON}" ZQ_REGISTER_CONSTANTS ZQ_REGISTER_NAMES
                      ZQ_REGISTER_COUNT)
string(JSON ZQ_COMMON_MODEL GET "${ZQ_REGISTER_MAP_JSON}" model)
zq_model_numbers("${ZQ_REGISTER_MAP_JSON}" ${ZQ_REGISTER_MAP_NAME} ZQ_COMMON_NUMBERS)

# The built-in models: data/models/*.json, each a map of the same format
# naming its model number(s). zqtool compiles their text in
# (ZQ_BUILTIN_MODELS); the C++ header gets a namespace per file (its name
# with '-' as '_': zq-2.json is zq::registers::zq_2) and layout_for(); the
# files are installed as share/zqlib/models/ and carried by the Python
# package.
file(GLOB ZQ_MODEL_FILES ${PROJECT_SOURCE_DIR}/data/models/*.json)
list(SORT ZQ_MODEL_FILES)
set(ZQ_MODELS_DESTINATION ${CMAKE_INSTALL_DATADIR}/zqlib/models)
set(ZQ_BUILTIN_MODELS "")
set(ZQ_MODEL_NAMESPACES "")
set(ZQ_MODEL_CASES "")
foreach(zq_number IN LISTS ZQ_COMMON_NUMBERS)
  string(APPEND ZQ_MODEL_CASES "  case ${zq_number}:\n")
endforeach()
string(APPEND ZQ_MODEL_CASES "    return {layout_name, all, true};\n")
foreach(zq_file IN LISTS ZQ_MODEL_FILES)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${zq_file})
  get_filename_component(zq_file_name ${zq_file} NAME)
  get_filename_component(zq_stem ${zq_file} NAME_WE)
  file(READ ${zq_file} zq_json)
  string(APPEND ZQ_BUILTIN_MODELS "    {\"${zq_file_name}\", R\"zqmap(${zq_json})zqmap\"},\n")
  string(MAKE_C_IDENTIFIER ${zq_stem} zq_space)
  string(JSON zq_model GET "${zq_json}" model)
  zq_model_numbers("${zq_json}" data/models/${zq_file_name} zq_numbers)
  zq_register_constants("${zq_json}" zq_constants zq_names zq_count)
  string(REPLACE ";" ", " zq_number_list "${zq_numbers}")
  list(LENGTH zq_numbers zq_number_count)
  string(APPEND ZQ_MODEL_NAMESPACES
         "// ${zq_model}: data/models/${zq_file_name}.\n"
         "namespace ${zq_space} {\n"
         "inline constexpr std::string_view layout_name{\"${zq_model}\"};\n"
         "inline constexpr std::array<std::uint16_t, ${zq_number_count}> model_numbers{"
         "${zq_number_list}};\n"
         "${zq_constants}"
         "inline constexpr std::array<Register, ${zq_count}> all{\n${zq_names}};\n"
         "constexpr const Register *find(std::string_view name) noexcept {\n"
         "  return registers::find(all, name);\n"
         "}\n"
         "} // namespace ${zq_space}\n\n")
  foreach(zq_number IN LISTS zq_numbers)
    string(APPEND ZQ_MODEL_CASES "  case ${zq_number}:\n")
  endforeach()
  string(APPEND ZQ_MODEL_CASES "    return {${zq_space}::layout_name, ${zq_space}::all, true};\n")
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/zqlib_registers.hpp.in
               ${PROJECT_BINARY_DIR}/include/zqlib_registers.hpp @ONLY)
