# Cross build for Windows (x86_64) with mingw-w64, POSIX thread model (the
# win32 model has no std::thread/std::mutex, which the test framework needs).
# Programs built here run through Wine: CTest and test discovery use it as
# the emulator (Debian's 64-bit loader directly: the `wine` wrapper starts the
# 32-bit one first, which needs a host able to run i386 programs).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZQ_MINGW_TRIPLE x86_64-w64-mingw32)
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
  find_program(ZQ_WINE NAMES wine64 wine PATHS /usr/lib/wine)
  if(ZQ_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${ZQ_WINE})
  endif()
endif()
