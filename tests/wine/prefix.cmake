# SPDX-License-Identifier: MIT
# CTest fixture "wine" (see CMakeLists.txt beside this file):
#   cmake -DACTION=start -DLOADER=<wine> -DSERVER=<wineserver> -P prefix.cmake
#   cmake -DACTION=stop -DSERVER=<wineserver> -P prefix.cmake
# start: creates the prefix in $ENV{WINEPREFIX} when missing (about 20 s),
#        switches off Wine's mapping of COM1, COM2, ... to the host's
#        /dev/ttyS* (it would take the place of the simulator's links), and
#        keeps a wineserver running until stop;
# stop:  ends that wineserver and every Wine program still running.
# Wine's own programs keep running after a command ends, so each command's
# output goes to a file (a pipe they held would never close).
set(prefix "$ENV{WINEPREFIX}")
if(NOT prefix)
  message(FATAL_ERROR "WINEPREFIX is not set (use the test presets)")
endif()
set(log "${prefix}/../wine.log")

function(run)
  execute_process(COMMAND ${ARGN} INPUT_FILE /dev/null OUTPUT_FILE ${log}.out ERROR_FILE ${log}.err
                  RESULT_VARIABLE rc)
  file(READ ${log}.out out)
  file(READ ${log}.err err)
  file(APPEND ${log} "$ ${ARGN}\n${out}${err}-> ${rc}\n")
  set(rc ${rc} PARENT_SCOPE)
endfunction()

if(ACTION STREQUAL "stop")
  run(${SERVER} -k)
  run(${SERVER} -w)
  return()
endif()

file(MAKE_DIRECTORY ${prefix})
run(${SERVER} -p)
run(${LOADER} cmd /c exit 0)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "Wine does not start (${LOADER}; see ${log})")
endif()

set(ports ${prefix}/zq-no-host-ports.reg)
if(NOT EXISTS ${ports})
  set(text "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\r\n")
  foreach(n RANGE 1 256)
    string(APPEND text "\"COM${n}\"=\"\"\r\n")
  endforeach()
  file(WRITE ${ports}.tmp "${text}")
  string(REPLACE "/" "\\" windows_path "Z:${ports}.tmp")
  run(${LOADER} regedit /S ${windows_path})
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "regedit failed (see ${log})")
  endif()
  file(RENAME ${ports}.tmp ${ports})
  # Again, so that the device services start with the new setting.
  run(${SERVER} -k)
  run(${SERVER} -w)
  run(${SERVER} -p)
  run(${LOADER} cmd /c exit 0)
endif()

# Free the COM names for the simulator's links.
file(GLOB links ${prefix}/dosdevices/com[0-9]*)
if(links)
  file(REMOVE ${links})
endif()
message(STATUS "Wine prefix ${prefix} ready; wineserver running")
