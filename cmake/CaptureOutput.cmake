# Runs one program and writes what it prints on standard output to a file,
# gzipped when GZIP is set. Used at build time as
#   cmake -DPROGRAM=<exe> -DARG=<flag> -DOUTPUT=<file> [-DGZIP=<gzip>] -P CaptureOutput.cmake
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

if(GZIP)
  # -n leaves the name and time out of the header, so the same page always
  # compresses to the same bytes (Debian ships manual pages this way).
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
