# SPDX-License-Identifier: MIT
# How zqlib is consumed from outside the build: the zqlib::zqlib target (also
# under add_subdirectory), install rules, the exported CMake package, the
# pkg-config file, the Windows version resource and MSVC import library, and
# CPack packages (.deb and .tar.gz on Linux, .zip on Windows).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

add_library(zqlib::zqlib ALIAS zqlib)
# The group-read library beside it (bindings/group), zqlib::zqgroup.
add_library(zqlib::zqgroup ALIAS zqgroup)

# The header from the source tree while building, from the prefix once
# installed.
# zqlib_registers.hpp is generated into the build tree's include folder.
set_property(TARGET zqlib PROPERTY INTERFACE_INCLUDE_DIRECTORIES
                                   "$<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>"
                                   "$<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/include>")

# ---- Windows: version resource, .def file and MSVC import library ---------
if(WIN32)
  get_target_property(ZQ_DLL_NAME zqlib OUTPUT_NAME)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(ZQ_DLL_WIDTH x64)
    set(ZQ_DLLTOOL_MACHINE i386:x86-64)
  else()
    set(ZQ_DLL_WIDTH x86)
    set(ZQ_DLLTOOL_MACHINE i386)
  endif()

  # Version resource: product name, version and licence in the DLL's
  # properties. Compiled with windres directly (not as an RC source), so the
  # C and C++ warning options never reach it.
  configure_file(${CMAKE_CURRENT_LIST_DIR}/zqlib.rc.in ${PROJECT_BINARY_DIR}/zqlib.rc @ONLY)
  set(ZQ_RES_OBJECT ${PROJECT_BINARY_DIR}/zqlib_version.res.obj)
  add_custom_command(
    OUTPUT ${ZQ_RES_OBJECT}
    COMMAND ${CMAKE_RC_COMPILER} --preprocessor=${CMAKE_C_COMPILER} --preprocessor-arg=-E
            --preprocessor-arg=-xc --preprocessor-arg=-DRC_INVOKED -O coff
            -i ${PROJECT_BINARY_DIR}/zqlib.rc -o ${ZQ_RES_OBJECT}
    DEPENDS ${PROJECT_BINARY_DIR}/zqlib.rc
    COMMENT "Version resource for ${ZQ_DLL_NAME}.dll"
    VERBATIM)
  # The rule lives in this directory, the library in src/: a target here
  # runs it, and the library depends on that target.
  add_custom_target(zqlib_version_resource DEPENDS ${ZQ_RES_OBJECT})
  add_dependencies(zqlib zqlib_version_resource)
  target_sources(zqlib PRIVATE ${ZQ_RES_OBJECT})

  # Module-definition file: the DLL's export names (the x86 DLL exports each
  # function under its plain and its stdcall-decorated name), and from it an
  # import library in the format MSVC's linker reads. scripts/check-exports.sh
  # checks both against the DLL's export table.
  set(ZQ_API_ARGUMENT_BYTES
      ZQ_OpenPort:8 ZQ_ClosePort:4 ZQ_Active:4 ZQ_SetBaudrate:8 ZQ_SetTimeOutOffset:8
      GetQueryPerformanceCounter:0 ZQ_TxPacket:24 ZQ_RxPacket:24
      ZQ_ReadBlockData:24 ZQ_ReadWordData:20 ZQ_ReadByteData:20
      ZQ_WriteBlockData:24 ZQ_WriteWordData:20 ZQ_WriteByteData:20
      ZQ_Ping:12 ZQ_Reset:12 ZQ_WriteSyncData:16 ZQ_ReadSyncData:20 ZQ_Ping2:16)
  set(ZQ_DEF_NAMES)
  foreach(entry IN LISTS ZQ_API_ARGUMENT_BYTES)
    string(REPLACE ":" ";" pair ${entry})
    list(GET pair 0 name)
    list(GET pair 1 bytes)
    list(APPEND ZQ_DEF_NAMES ${name})
    if(ZQ_DLL_WIDTH STREQUAL x86)
      list(APPEND ZQ_DEF_NAMES ${name}@${bytes})
    endif()
  endforeach()
  list(SORT ZQ_DEF_NAMES)
  list(JOIN ZQ_DEF_NAMES "\n    " ZQ_DEF_LINES)
  set(ZQ_DEF_FILE ${PROJECT_BINARY_DIR}/bin/${ZQ_DLL_NAME}.def)
  file(CONFIGURE OUTPUT ${ZQ_DEF_FILE}
       CONTENT "LIBRARY ${ZQ_DLL_NAME}.dll\nEXPORTS\n    ${ZQ_DEF_LINES}\n" @ONLY)

  # LLVM's dlltool writes the short import format of MSVC's own tools (which also
  # links into x86 images with safe exception handlers); mingw-w64's serves too.
  find_program(ZQ_DLLTOOL NAMES llvm-dlltool ${ZQ_MINGW_TRIPLE}-dlltool REQUIRED)
  set(ZQ_MSVC_LIB ${PROJECT_BINARY_DIR}/bin/${ZQ_DLL_NAME}.lib)
  add_custom_command(
    OUTPUT ${ZQ_MSVC_LIB}
    COMMAND ${ZQ_DLLTOOL} -m ${ZQ_DLLTOOL_MACHINE} -d ${ZQ_DEF_FILE} -D ${ZQ_DLL_NAME}.dll
            -l ${ZQ_MSVC_LIB}
    DEPENDS ${ZQ_DEF_FILE}
    COMMENT "MSVC import library ${ZQ_DLL_NAME}.lib"
    VERBATIM)
  add_custom_target(zqlib_msvc_lib ALL DEPENDS ${ZQ_MSVC_LIB})
endif()

# The Python package: its wheel, and its install rules (component python).
include(${CMAKE_CURRENT_LIST_DIR}/python.cmake)

if(NOT ZQ_INSTALL)
  return()
endif()

# ---- Install rules ------------------------------------------------------
# Components: runtime (the shared library, the register map data file),
# development (headers, link-time files, CMake package, pkg-config file,
# documentation), tools (zqsim, zqtool, their manual pages and reference
# documents), python (the Python package; on Windows its wheel).
set(ZQ_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zqlib)

install(TARGETS zqlib zqgroup EXPORT zqlibTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
          NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/zqlib.h ${PROJECT_SOURCE_DIR}/include/zqlib.hpp
              ${PROJECT_SOURCE_DIR}/include/zqlib_buses.hpp
              ${PROJECT_BINARY_DIR}/include/zqlib_registers.hpp
              ${PROJECT_SOURCE_DIR}/bindings/group/zqgroup.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
# The register map data file: read by zqtool's --help and users' own tools;
# the Python package carries its own copy.
install(FILES ${ZQ_REGISTER_MAP} DESTINATION ${ZQ_REGISTER_MAP_DESTINATION} COMPONENT runtime)
# The built-in models' maps (zqtool compiles them in; users' own tools and
# a user's own model files start from them).
install(FILES ${ZQ_MODEL_FILES} DESTINATION ${ZQ_MODELS_DESTINATION} COMPONENT runtime)
if(WIN32)
  install(FILES ${ZQ_DEF_FILE} ${ZQ_MSVC_LIB} ${ZQ_GROUP_DEF_FILE} ${ZQ_GROUP_MSVC_LIB}
          DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
endif()

install(EXPORT zqlibTargets NAMESPACE zqlib:: DESTINATION ${ZQ_CMAKE_DIR}
        COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/zqlibConfig.cmake.in
  ${PROJECT_BINARY_DIR}/zqlibConfig.cmake INSTALL_DESTINATION ${ZQ_CMAKE_DIR})
# 0.x releases keep the soname libzqlib.so.0: same major, compatible.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zqlibConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zqlibConfig.cmake ${PROJECT_BINARY_DIR}/zqlibConfigVersion.cmake
        DESTINATION ${ZQ_CMAKE_DIR} COMPONENT development)

# pkg-config: paths relative to the file itself, so that an unpacked archive
# or a `cmake --install --prefix` elsewhere works as well as the packages.
file(RELATIVE_PATH ZQ_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" ZQ_PC_TO_PREFIX "${ZQ_PC_TO_PREFIX}")
if(WIN32)
  set(ZQ_PC_LIBNAME ${ZQ_DLL_NAME})
else()
  set(ZQ_PC_LIBNAME zqlib)
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/zqlib.pc.in ${PROJECT_BINARY_DIR}/zqlib.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/zqlib.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT development)

# The licence travels with the library; the rest of the documentation with
# the development files.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md
              ${PROJECT_SOURCE_DIR}/docs/API.md ${PROJECT_SOURCE_DIR}/docs/windows.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT development)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/c ${PROJECT_SOURCE_DIR}/examples/cpp
                  ${PROJECT_SOURCE_DIR}/examples/python ${PROJECT_SOURCE_DIR}/examples/csharp
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT development)

# The programs, when this build has them, with a manual page each (written
# from their --help at build time) and their reference documents. Deferred
# to the end of the top-level directory, so that it does not matter where
# they are added.
set(ZQ_TOOL_DOCS zqtool:docs/zqtool.md zqtool:docs/capture.md zqsim:sim/PROTOCOL.md
                 zqsim:sim/REGISTERS.md)
function(zq_install_programs)
  foreach(program zqsim zqtool)
    if(TARGET ${program})
      if(NOT WIN32)
        # Finds the library in the prefix it is installed with.
        file(RELATIVE_PATH to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
        set_property(TARGET ${program} PROPERTY INSTALL_RPATH "$ORIGIN/${to_lib}")
      endif()
      install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
      set(see_also)
      foreach(entry IN LISTS ZQ_TOOL_DOCS)
        string(REPLACE ":" ";" entry ${entry})
        list(GET entry 0 owner)
        list(GET entry 1 doc)
        if(owner STREQUAL program)
          install(FILES ${PROJECT_SOURCE_DIR}/${doc} DESTINATION ${CMAKE_INSTALL_DOCDIR}
                  COMPONENT tools)
          get_filename_component(doc_name ${doc} NAME)
          list(APPEND see_also ${CMAKE_INSTALL_FULL_DOCDIR}/${doc_name})
        endif()
      endforeach()
      if(program STREQUAL zqtool)
        list(APPEND see_also ${ZQ_REGISTER_MAP_INSTALLED})
      endif()
      if(NOT CMAKE_CROSSCOMPILING)
        set(page ${PROJECT_BINARY_DIR}/man/${program}.1)
        add_custom_command(
          OUTPUT ${page}
          COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${program}> -DNAME=${program}
                  -DVERSION=${PROJECT_VERSION} "-DSEE_ALSO=${see_also}" -DOUT=${page}
                  -P ${PROJECT_SOURCE_DIR}/cmake/manpage.cmake
          DEPENDS ${program} ${PROJECT_SOURCE_DIR}/cmake/manpage.cmake
          COMMENT "Manual page ${program}.1"
          VERBATIM)
        add_custom_target(${program}_manpage ALL DEPENDS ${page})
        install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
      endif()
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL zq_install_programs)

# ---- Packages -------------------------------------------------------------
set(CPACK_PACKAGE_NAME zqlib)
set(CPACK_PACKAGE_VENDOR "zqlib developers")
set(CPACK_PACKAGE_CONTACT "zqlib developers <maintainers@zqlib.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Host-side access to a chain of addressable devices on one half-duplex serial line")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR}/packages)
set(CPACK_COMPONENTS_ALL runtime development tools python)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME windows-${ZQ_DLL_WIDTH})
  set(CPACK_PACKAGE_FILE_NAME zqlib-${PROJECT_VERSION}-windows-${ZQ_DLL_WIDTH})
else()
  set(CPACK_GENERATOR TGZ DEB)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(ZQ_DEB_ARCH i386)
    set(ZQ_TGZ_ARCH i386)
  else()
    set(ZQ_DEB_ARCH amd64)
    set(ZQ_TGZ_ARCH x86_64)
  endif()
  set(CPACK_PACKAGE_FILE_NAME zqlib-${PROJECT_VERSION}-linux-${ZQ_TGZ_ARCH})

  # Split as Debian splits libraries: libzqlib0 (the shared library, named
  # after its soname), libzqlib-dev (what building against it needs),
  # zqlib-tools (the programs).
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${ZQ_DEB_ARCH})
  set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
  set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libzqlib${PROJECT_VERSION_MAJOR})
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
  # Both widths may be installed side by side.
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_MULTIARCH same)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_MULTIARCH same)
  # The library needs nothing newer than glibc 2.17 (checked by
  # scripts/check-exports.sh); the group-read library beside it needs the
  # C++ runtime too (CXXABI_1.3.9: GCC 5 on).
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libc6 (>= 2.17), libstdc++6 (>= 5)")
  set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
      "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}\n The shared library libzqlib.so.${PROJECT_VERSION_MAJOR}, and libzqgroup.so.${PROJECT_VERSION_MAJOR},\n its group reads behind a C interface (used by the Python package).")
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libzqlib-dev)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
      "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}\n Header, CMake package (find_package(zqlib)), pkg-config file\n and documentation.")
  set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME zqlib-tools)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION devel)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/src)
  set(CPACK_DEBIAN_TOOLS_DESCRIPTION
      "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}\n zqsim (a device simulator on pseudo-terminals) and, where built, zqtool,\n with their manual pages and reference documents.")
  set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
  # python3-zqlib: the Python package, on the packaged library.
  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-zqlib)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3")
  set(CPACK_COMPONENT_PYTHON_DEPENDS runtime)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian/python/prerm)
  set(CPACK_DEBIAN_PYTHON_DESCRIPTION
      "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}\n The Python package zqlib (import zqlib), over libzqlib${PROJECT_VERSION_MAJOR}.")
  # shlibs file and ldconfig trigger for the library package.
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
endif()
include(CPack)
