#!/bin/sh
# Deletes the lock file, the management folder (file by file) and single files
# in it under three writers killed and started again, many more times than the
# test suite does (OMBIX_STORM_ROUNDS, 10000 by default), then checks that every
# reported commit is in the file once.
set -e
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DOMBIX_TESTS=ON
cmake --build build/release --target core_tests ${OMBIX_JOBS:+-j "$OMBIX_JOBS"}
OMBIX_STORM_ROUNDS="${OMBIX_STORM_ROUNDS:-10000}" ./build/release/test/core_tests \
    --gtest_filter='SharedGroupDeletionStorm.*'
