# Runs some tests of a test program with a temporary folder of their own
# and fails when they leave anything in it.
#   cmake -DPROGRAM=tests_x -DFILTER='Suite.*' -DFOLDER=/build/dir -P temp_clean.cmake
file(REMOVE_RECURSE "${FOLDER}")
file(MAKE_DIRECTORY "${FOLDER}")
execute_process(COMMAND "${CMAKE_COMMAND}" -E env "TMPDIR=${FOLDER}" "${PROGRAM}" "--gtest_filter=${FILTER}"
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
file(GLOB left RELATIVE "${FOLDER}" "${FOLDER}/*")
file(REMOVE_RECURSE "${FOLDER}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} failed (${status}):\n${output}")
endif()
if(left)
  message(FATAL_ERROR "left in the temporary folder: ${left}")
endif()
