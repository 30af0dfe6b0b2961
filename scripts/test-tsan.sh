#!/bin/sh
# Builds the concurrent tests with ThreadSanitizer and runs them (build/tsan):
# the suites whose name ends in "Concurrent", from the test binaries that
# test/CMakeLists.txt lists in OMBIX_CONCURRENT_BINARIES, with the libraries
# they link and nothing else.
set -e
cd "$(dirname "$0")/.."
. scripts/stages.sh
./scripts/setup.sh
stage_begin tsan "ThreadSanitizer, the concurrent suites, build/tsan"
# Line tables are all a race report needs, and the build is quicker without the rest.
if ! stage_part configure configure build/tsan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
         -DOMBIX_TSAN=ON -DOMBIX_TESTS=ON || ! stage_part build build build/tsan tests; then
    stage_end "the build failed"
    exit 1
fi
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
failed=0
stage_part tests run_ctest build/tsan || failed=1
stage_end "$test_passed passed, $test_failed failed"
[ "$failed" -eq 0 ]
