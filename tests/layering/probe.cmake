# Preprocesses one `#include "HEADER"` with the include directories of a target and checks the
# outcome: EXPECT=found, the header and all it includes resolve; EXPECT=missing, the compiler
# reports that HEADER itself is not found.
# Inputs: COMPILER, DIRS (separated by "|"), HEADER, EXPECT.
# The include is given on the command line over an empty input, so a probe writes no file and
# any number of runs in one build tree can probe at once.
string(REPLACE "|" ";" dirs "${DIRS}")
set(flags)
foreach(d IN LISTS dirs)
  list(APPEND flags "-I${d}")
endforeach()
execute_process(COMMAND "${COMPILER}" -std=c++20 -E ${flags} -include "${HEADER}" -x c++ /dev/null -o /dev/null
                RESULT_VARIABLE rc ERROR_VARIABLE out OUTPUT_QUIET)
string(REPLACE "." "\\." header_re "${HEADER}")
if(EXPECT STREQUAL "found")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "\"${HEADER}\" should be reachable from here but is not:\n${out}")
  endif()
elseif(EXPECT STREQUAL "missing")
  if(rc EQUAL 0)
    message(FATAL_ERROR "\"${HEADER}\" is reachable from here, against the layering")
  endif()
  # g++: "HEADER: No such file or directory"; clang: "'HEADER' file not found".
  if(NOT out MATCHES "${header_re}'?:? (No such file or directory|file not found)")
    message(FATAL_ERROR "\"${HEADER}\" failed for another reason than not being found:\n${out}")
  endif()
else()
  message(FATAL_ERROR "EXPECT must be found or missing, not \"${EXPECT}\"")
endif()
