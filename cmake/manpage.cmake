# SPDX-License-Identifier: MIT
# Writes a manual page (section 1) from a program's --help, and from each
# subcommand's --help when the help lists "Subcommands:". Run at build time:
#   cmake -DPROGRAM=path -DNAME=zqtool -DVERSION=0.1.0 -DOUT=zqtool.1
#         [-DSEE_ALSO=file;file...] -P manpage.cmake
foreach(var PROGRAM NAME VERSION OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "manpage.cmake: -D${var}=... is needed")
  endif()
endforeach()

function(help_of out)
  execute_process(COMMAND ${PROGRAM} ${ARGN} --help OUTPUT_VARIABLE text ERROR_VARIABLE error
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NAME} ${ARGN} --help failed (${status}): ${error}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Text shown as it is (no fill): backslashes escaped, and a line that would
# start with a roff control character guarded.
function(roff_literal out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  string(REGEX REPLACE "\n+$" "" text "${text}")
  set(${out} ".nf\n${text}\n.fi\n" PARENT_SCOPE)
endfunction()

help_of(help)
# The summary: the first line after "NAME: " (zqtool), or the paragraph
# after a "usage:" line (zqsim), up to a parenthesis that points elsewhere.
string(REGEX MATCH "^${NAME}: ([^\n]*)" summary "${help}")
if(summary)
  set(summary "${CMAKE_MATCH_1}")
else()
  string(REGEX MATCH "^[^\n]*\n(([^\n]+\n)+)" summary "${help}")
  string(REGEX REPLACE "[ \n]+" " " summary "${CMAKE_MATCH_1}")
  string(REGEX REPLACE " \\(see .*" "" summary "${summary}")
  string(STRIP "${summary}" summary)
endif()
string(REGEX REPLACE "\\.$" "" summary "${summary}")
string(TOUPPER "${NAME}" title)

roff_literal(description "${help}")
set(page ".TH ${title} 1 \"\" \"zqlib ${VERSION}\" \"User Commands\"\n")
string(APPEND page ".SH NAME\n${NAME} \\- ${summary}\n.SH DESCRIPTION\n${description}")

# One section per subcommand, each from its own --help.
string(REGEX MATCH "\nSubcommands:\n(([ ]+[^\n]*\n)+)" listing "${help}")
if(listing)
  string(APPEND page ".SH SUBCOMMANDS\n")
  string(REGEX MATCHALL "\n  ([a-z][a-z0-9-]*)" subs "\n${CMAKE_MATCH_1}")
  foreach(sub IN LISTS subs)
    string(STRIP "${sub}" sub)
    help_of(sub_help ${sub})
    roff_literal(sub_text "${sub_help}")
    string(APPEND page ".SS ${NAME} ${sub}\n${sub_text}")
  endforeach()
endif()

if(SEE_ALSO)
  string(APPEND page ".SH SEE ALSO\n")
  foreach(file IN LISTS SEE_ALSO)
    string(APPEND page "${file}\n.br\n")
  endforeach()
endif()
file(WRITE ${OUT} "${page}")
