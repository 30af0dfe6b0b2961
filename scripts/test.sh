#!/bin/sh
# Checks the include layering, then builds every test and runs them all twice:
# with AddressSanitizer and UndefinedBehaviorSanitizer (build/test), and in a
# release build, -O2 -DNDEBUG (build/test-release), where the debug-only checks
# are gone and every public call must still fail cleanly; the ASan stage also
# runs the fuzz targets briefly, and a last stage runs the concurrent tests under
# ThreadSanitizer (build/tsan).
# `./scripts/test.sh asan`, `release` or `tsan` runs only one of them.
set -e
cd "$(dirname "$0")/.."
builds="${1:-all}"
case "$builds" in
    all | asan | release | tsan) ;;
    *) echo "usage: $0 [asan|release|tsan]" >&2; exit 2 ;;
esac
./scripts/check_layers.sh
./scripts/setup.sh

# OMBIX_JOBS caps build and test parallelism when several builds share a machine.
run_tests() {
    cmake --build "$1" ${OMBIX_JOBS:+-j "$OMBIX_JOBS"}
    (cd "$1" && ctest --output-on-failure -j "${OMBIX_JOBS:-$(nproc)}" --timeout 600)
}

if [ "$builds" = all ] || [ "$builds" = asan ]; then
    cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
          -DOMBIX_SANITIZE=ON -DOMBIX_TESTS=ON
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
    cmake --build build/test ${OMBIX_JOBS:+-j "$OMBIX_JOBS"}
    # A short run of the libFuzzer targets (skipped where clang cannot build them).
    ./scripts/fuzz.sh
    ./scripts/fuzz_group.sh 5
    ./scripts/fuzz_query_builder.sh
    run_tests build/test
fi
if [ "$builds" = all ] || [ "$builds" = release ]; then
    cmake -S . -B build/test-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
          -DOMBIX_TESTS=ON
    run_tests build/test-release
fi
if [ "$builds" = all ] || [ "$builds" = tsan ]; then
    ./scripts/test-tsan.sh
fi
