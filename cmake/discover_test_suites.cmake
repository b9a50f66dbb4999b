# Writes a CTest file with one case per test suite of a GoogleTest program: the suites it lists,
# each run as `PROGRAM --gtest_filter=Suite.*`. Run after every link of the program.
#   -DPROGRAM=<test program> -DOUTPUT=<file to write> -DTIMEOUT=<seconds per suite>
#   -DSUPPRESSIONS=<LeakSanitizer suppressions file>
execute_process(COMMAND ${PROGRAM} --gtest_list_tests OUTPUT_VARIABLE listing
                RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${status}): ${errors}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(script "")
foreach(line IN LISTS lines)
  # Suites are the unindented lines ending in a dot; the indented ones are their tests.
  if(line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.$")
    set(suite ${CMAKE_MATCH_1})
    string(APPEND script
      "add_test([=[${suite}]=] [=[${PROGRAM}]=] [=[--gtest_filter=${suite}.*]=])\n"
      "set_tests_properties([=[${suite}]=] PROPERTIES TIMEOUT ${TIMEOUT} ENVIRONMENT "
      "[=[LSAN_OPTIONS=suppressions=${SUPPRESSIONS}:print_suppressions=0;"
      "UBSAN_OPTIONS=print_stacktrace=1]=])\n")
  endif()
endforeach()
file(WRITE ${OUTPUT} "${script}")
