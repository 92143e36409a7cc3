# SPDX-License-Identifier: MIT
# Cross build for Windows (x86_64) with mingw-w64, POSIX thread model (the
# win32 model has no std::thread/std::mutex, which the test framework needs).
# Programs built here run through Wine: CTest and test discovery use it as
# the emulator (Debian's 64-bit loader directly: the `wine` wrapper starts the
# 32-bit one first, which needs a host able to run i386 programs).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ZQ_MINGW_TRIPLE x86_64-w64-mingw32)
set(ZQ_WINE_NAMES wine64 wine)
set(ZQ_WINE_PATHS /usr/lib/wine)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
