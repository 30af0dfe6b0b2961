#!/bin/sh
# Builds the benchmarks in release mode and runs the one named (or all).
set -e
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DOMBIX_BENCH=ON
cmake --build build/bench ${OMBIX_JOBS:+-j "$OMBIX_JOBS"}
for b in build/bench/bench/bench_*; do
    case "$b" in *"$1"*) echo "== $b"; "$b" ;; esac
done
