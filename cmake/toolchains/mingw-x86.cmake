# SPDX-License-Identifier: MIT
# Cross build for Windows (i686) with mingw-w64, POSIX thread model (the
# win32 model has no std::thread/std::mutex, which the test framework needs).
# Programs built here run through Wine: CTest and test discovery use it as
# the emulator.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(ZQ_MINGW_TRIPLE i686-w64-mingw32)
set(ZQ_WINE_NAMES wine)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
