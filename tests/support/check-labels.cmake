# Lists the tests of BUILD_DIR that carry none of the labels unit, app and slow, and fails when
# there is one.
execute_process(COMMAND ${CTEST} -N -LE "^(unit|app|slow)$" WORKING_DIRECTORY ${BUILD_DIR}
                OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "ctest could not list the tests of ${BUILD_DIR}:\n${listing}")
endif()
string(REGEX MATCHALL "Test +#[0-9]+: [^\n]+" unlabelled "${listing}")
if(unlabelled)
  list(LENGTH unlabelled count)
  list(JOIN unlabelled "\n  " names)
  message(FATAL_ERROR "${count} tests carry no label (unit, app or slow):\n  ${names}")
endif()
string(REGEX MATCH "Total Tests: [0-9]+" total "${listing}")
if(NOT total STREQUAL "Total Tests: 0")
  message(FATAL_ERROR "unexpected listing from ctest:\n${listing}")
endif()
message(STATUS "every test carries a label")
