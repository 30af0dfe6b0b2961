#!/bin/sh
# Kills committing processes at random moments, plain and encrypted, many more
# times than the test suite does (OMBIX_KILL_ROUNDS, 300 by default), then
# checks after each kill that the file opens and holds every reported commit.
set -e
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DOMBIX_TESTS=ON
cmake --build build/release --target core_tests ${OMBIX_JOBS:+-j "$OMBIX_JOBS"}
OMBIX_KILL_ROUNDS="${OMBIX_KILL_ROUNDS:-300}" ./build/release/test/core_tests \
    --gtest_filter='PlainAndEncrypted/SharedGroupKillTest.*'
