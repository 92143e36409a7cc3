# SPDX-License-Identifier: MIT
# Shared part of the mingw-w64 toolchains: set ZQ_MINGW_TRIPLE and
# ZQ_WINE_NAMES (and optionally ZQ_WINE_PATHS) before including it.
set(CMAKE_C_COMPILER ${ZQ_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZQ_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ZQ_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ZQ_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Link the compiler's runtime statically everywhere, so the DLL and the
# programs import only KERNEL32 and msvcrt (no libgcc_s, libstdc++ or
# libwinpthread DLLs to ship).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(ZQ_WINE NAMES ${ZQ_WINE_NAMES} PATHS ${ZQ_WINE_PATHS})
  if(ZQ_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${ZQ_WINE})
  endif()
endif()
