#!/bin/sh
# Builds the release configuration and runs the example program of the object
# store on build/release/example.ombix (or the path given), which it may run
# again on the same file.
set -e
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG"
cmake --build build/release --target object_store_example ${OMBIX_JOBS:+-j "$OMBIX_JOBS"}
./build/release/object_store_example "${1:-build/release/example.ombix}"
