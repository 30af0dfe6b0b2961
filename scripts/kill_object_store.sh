#!/bin/sh
# Kills writer processes of the object store, and a process watching a result
# set, at random moments, with one and with two writers, while another process
# watches live results, many more times than the test suite does
# (OMBIX_KILL_ROUNDS, 300 by default); after each kill the file must open
# promptly, every change set the lasting watcher gets must turn its previous
# rows into the current ones, and at the end a writer that lives on must not
# keep the versions of a watcher killed under it.
set -e
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DOMBIX_TESTS=ON
cmake --build build/release --target object_store_tests ${OMBIX_JOBS:+-j "$OMBIX_JOBS"}
OMBIX_KILL_ROUNDS="${OMBIX_KILL_ROUNDS:-300}" ./build/release/test/object_store_tests \
    --gtest_filter='Writers/SharedOmbixKillTest.*'
