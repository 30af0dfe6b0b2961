#!/bin/sh
# Builds the util, core and object store tests with ThreadSanitizer and runs their
# concurrent tests: those whose suite name ends in "Concurrent".
set -e
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
      -DOMBIX_TSAN=ON -DOMBIX_TESTS=ON
# OMBIX_JOBS caps build parallelism when several builds share a machine.
cmake --build build/tsan --target util_tests core_tests object_store_tests ${OMBIX_JOBS:+-j "$OMBIX_JOBS"}
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
for binary in util_tests core_tests object_store_tests; do
    build/tsan/test/$binary --gtest_filter='*Concurrent.*'
done
