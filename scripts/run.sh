#!/bin/sh
# Builds the release configuration (the shell, the sync test server and the C++
# example program) and runs the application shell on the example bundle, in
# build/release, which is then the documents directory where the bundle keeps its
# database.
set -e
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG"
cmake --build build/release --target ombix_shell ombix_sync_test_server object_store_example ${OMBIX_JOBS:+-j "$OMBIX_JOBS"}
resources=$(cd "${1:-example}" && pwd)
cd build/release
./ombix_shell "$resources"
