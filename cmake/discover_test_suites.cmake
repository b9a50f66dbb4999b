# Writes a CTest file that runs a GoogleTest program in a few processes instead of one per test:
# each case is a run of up to CHUNK consecutive tests of one suite, named after its first test.
# Run after every link of the program.
#   -DPROGRAM=<test program> -DOUTPUT=<file to write> -DCHUNK=<tests per case>
#   -DTIMEOUT=<seconds per case> -DSUPPRESSIONS=<LeakSanitizer suppressions file>
#   -DSLOW=<Suite=seconds,...>: the cases of these suites get that COST, so CTest starts them first
execute_process(COMMAND ${PROGRAM} --gtest_list_tests OUTPUT_VARIABLE listing
                RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${status}): ${errors}")
endif()

string(REPLACE "," ";" slow_suites "${SLOW}")
set(script "")
set(suite "")
set(chunk "")
set(count 0)
# Appends the pending run of tests, if any, as one case.
macro(flush_chunk)
  if(count GREATER 0)
    list(GET chunk 0 first)
    list(JOIN chunk ":" filter)
    set(name "${first}")
    if(count GREATER 1)
      math(EXPR more "${count} - 1")
      string(APPEND name " and ${more} more")
    endif()
    set(cost "")
    foreach(slow IN LISTS slow_suites)
      string(REPLACE "=" ";" slow "${slow}")
      list(GET slow 0 slow_suite)
      if(suite STREQUAL slow_suite)
        list(GET slow 1 seconds)
        set(cost " COST ${seconds}")
      endif()
    endforeach()
    string(APPEND script
      "add_test([=[${name}]=] [=[${PROGRAM}]=] [=[--gtest_filter=${filter}]=])\n"
      "set_tests_properties([=[${name}]=] PROPERTIES${cost} TIMEOUT ${TIMEOUT} ENVIRONMENT "
      "[=[LSAN_OPTIONS=suppressions=${SUPPRESSIONS}:print_suppressions=0;"
      "UBSAN_OPTIONS=print_stacktrace=1]=])\n")
    set(chunk "")
    set(count 0)
  endif()
endmacro()

string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  if(line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.$")
    # A suite: the unindented lines ending in a dot.
    flush_chunk()
    set(suite ${CMAKE_MATCH_1})
  elseif(suite AND line MATCHES "^  ([A-Za-z_][A-Za-z0-9_/]*)")
    # One of its tests (a parameterised one is followed by a comment naming its parameter).
    list(APPEND chunk "${suite}.${CMAKE_MATCH_1}")
    math(EXPR count "${count} + 1")
    if(count EQUAL CHUNK)
      flush_chunk()
    endif()
  endif()
endforeach()
flush_chunk()
file(WRITE ${OUTPUT} "${script}")
