#!/bin/sh
# Checks the include layering, then builds every test with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs them all.
set -e
cd "$(dirname "$0")/.."
./scripts/check_layers.sh
./scripts/setup.sh
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
      -DOMBIX_SANITIZE=ON -DOMBIX_TESTS=ON
# OMBIX_JOBS caps build and test parallelism when several builds share a machine.
cmake --build build/test ${OMBIX_JOBS:+-j "$OMBIX_JOBS"}
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# A short run of the libFuzzer targets (skipped where clang cannot build them).
./scripts/fuzz.sh
./scripts/fuzz_group.sh 5
cd build/test && ctest --output-on-failure -j "${OMBIX_JOBS:-$(nproc)}" --timeout 600
