# Run after a test binary is linked (cmake -P): lists its GoogleTest suites and
# writes OUTPUT, which CTest includes, with one CTest case per suite, named
# `Suite.*` and running `BINARY --gtest_filter=Suite.*`.
#   -D BINARY=path -D OUTPUT=path -D WORKING_DIRECTORY=path [-D FILTER=pattern]
#   [-D COLLECTING=ON]
# With COLLECTING each suite runs a second time as `collecting.Suite.*`, with the
# engine collecting garbage often: an engine value that only C++ memory holds is
# then freed within the call that keeps it.
# A process per suite rather than per test: a start of a sanitized binary costs
# about what a short test does, and there are several tests to a suite.
set(filter_arg)
if(FILTER)
    set(filter_arg --gtest_filter=${FILTER})
endif()
execute_process(COMMAND ${BINARY} --gtest_list_tests ${filter_arg} WORKING_DIRECTORY ${WORKING_DIRECTORY}
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status TIMEOUT 60)
if(NOT status EQUAL 0)
    file(REMOVE ${OUTPUT})
    message(FATAL_ERROR "listing the tests of ${BINARY} failed (${status}):\n${listing}${errors}")
endif()
set(tests "")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
    # A suite's line is its name and a dot (typed suites add "  # TypeParam = ..."); its
    # tests follow indented.
    if(line MATCHES "^([^ ]+)\\.( .*)?$")
        set(name "${CMAKE_MATCH_1}.*")
        string(APPEND tests "add_test([==[${name}]==] [==[${BINARY}]==] [==[--gtest_filter=${name}]==])\n"
               "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIRECTORY}]==]"
               " TIMEOUT 600)\n")
        if(COLLECTING)
            string(APPEND tests "add_test([==[collecting.${name}]==] [==[${BINARY}]==] [==[--gtest_filter=${name}]==])\n"
                   "set_tests_properties([==[collecting.${name}]==] PROPERTIES WORKING_DIRECTORY"
                   " [==[${WORKING_DIRECTORY}]==] TIMEOUT 600 ENVIRONMENT JSC_slowPathAllocsBetweenGCs=200)\n")
        endif()
    endif()
endforeach()
file(WRITE ${OUTPUT} "${tests}")
