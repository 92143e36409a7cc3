# SPDX-License-Identifier: MIT
# GoogleTest for the behaviour suite, as targets GTest::gtest and
# GTest::gtest_main (plus the gtest_discover_tests() command).
#
# The native build uses the installed package. The 32-bit and the Windows
# builds need GoogleTest compiled for their own target, so they build it from
# the sources Debian ships in the googletest package (ZQ_GTEST_FROM_SOURCE).
if(NOT ZQ_BUILD_TESTS)
  return()
endif()

option(ZQ_GTEST_FROM_SOURCE "Build GoogleTest from its sources instead of using the installed one"
       OFF)
set(ZQ_GTEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH "GoogleTest source tree")

if(ZQ_GTEST_FROM_SOURCE)
  if(NOT TARGET gtest)
    if(NOT EXISTS "${ZQ_GTEST_SOURCE_DIR}/CMakeLists.txt")
      message(FATAL_ERROR "No GoogleTest sources in ${ZQ_GTEST_SOURCE_DIR} "
                          "(install the googletest package or set ZQ_GTEST_SOURCE_DIR)")
    endif()
    set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
    add_subdirectory("${ZQ_GTEST_SOURCE_DIR}" "${CMAKE_BINARY_DIR}/_deps/googletest"
                     EXCLUDE_FROM_ALL)
    # Third-party code: keep our warning flags, but never fail on them.
    foreach(target gtest gtest_main)
      get_target_property(options ${target} COMPILE_OPTIONS)
      if(options)
        list(REMOVE_ITEM options -Werror)
        set_target_properties(${target} PROPERTIES COMPILE_OPTIONS "${options}")
      endif()
    endforeach()
  endif()
  if(NOT TARGET GTest::gtest)
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
  # A later find_package(GTest) must take these targets, not an installed
  # GoogleTest built for another target: point it at a package file that
  # only reports them as found.
  set(ZQ_GTEST_CONFIG_DIR "${CMAKE_BINARY_DIR}/_deps/gtest-config")
  file(WRITE "${ZQ_GTEST_CONFIG_DIR}/GTestConfig.cmake"
       "# GoogleTest built from source by cmake/gtest.cmake.\n"
       "set(GTest_FOUND TRUE)\n")
  set(GTest_DIR "${ZQ_GTEST_CONFIG_DIR}" CACHE PATH "GoogleTest package folder" FORCE)
else()
  find_package(GTest REQUIRED)
endif()

include(GoogleTest)
