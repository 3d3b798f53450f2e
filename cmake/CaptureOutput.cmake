# Runs one program and writes what it prints on standard output to a file.
# Used at build time as
#   cmake -DPROGRAM=<exe> -DARG=<flag> -DOUTPUT=<file> [-DGZIP=<gzip>] [-DZSH_COMPDEF=ON]
#         -P CaptureOutput.cmake
# GZIP: compress the file with that gzip, as Debian ships manual pages.
# ZSH_COMPDEF: the output is a zsh completion script, to be installed as the
# autoloaded function _<program>; see below.
# The file is written under a temporary name and renamed at the end, so a
# failed run never leaves a half-written output that looks up to date.
foreach(var PROGRAM ARG OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "CaptureOutput.cmake: ${var} is not set")
  endif()
endforeach()

set(plain "${OUTPUT}.out.tmp")
execute_process(COMMAND "${PROGRAM}" "${ARG}"
                OUTPUT_FILE "${plain}"
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE "${plain}")
  message(FATAL_ERROR "${PROGRAM} ${ARG} failed: ${rc}")
endif()
file(SIZE "${plain}" size)
if(size EQUAL 0)
  file(REMOVE "${plain}")
  message(FATAL_ERROR "${PROGRAM} ${ARG} printed nothing")
endif()

if(ZSH_COMPDEF)
  # The script is written to be sourced. Installed in a folder of fpath, it is
  # read by compinit instead, which needs "#compdef <program>" on the very
  # first line, and it runs as the completion function on the first Tab,
  # when all it does is register the completion for the next one. So the
  # blank lines before #compdef go, and a last line completes that first Tab
  # too (it does nothing when the script is sourced, outside completion).
  get_filename_component(name "${PROGRAM}" NAME)
  file(READ "${plain}" script)
  string(REGEX REPLACE "^[ \t\r\n]+" "" script "${script}")
  if(NOT script MATCHES "^#compdef ${name}\n")
    file(REMOVE "${plain}")
    message(FATAL_ERROR "${PROGRAM} ${ARG} does not start with '#compdef ${name}'")
  endif()
  if(NOT script MATCHES "\n$")
    string(APPEND script "\n")
  endif()
  if(NOT script MATCHES "compstate")
    string(APPEND script
           "# Run by compinit as _${name} for the first completion: complete it too.\n"
           "[[ -n \${compstate[context]-} ]] && \${=_comps[${name}]}\n")
  endif()
  file(WRITE "${plain}" "${script}")
endif()

if(GZIP)
  # -n leaves the name and time out of the header, so the same page always
  # compresses to the same bytes.
  execute_process(COMMAND "${GZIP}" -9 -n -c "${plain}"
                  OUTPUT_FILE "${OUTPUT}.gz.tmp"
                  RESULT_VARIABLE rc)
  file(REMOVE "${plain}")
  set(plain "${OUTPUT}.gz.tmp")
  if(NOT rc EQUAL 0)
    file(REMOVE "${plain}")
    message(FATAL_ERROR "gzip of ${OUTPUT} failed: ${rc}")
  endif()
endif()
file(RENAME "${plain}" "${OUTPUT}")
