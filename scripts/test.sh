#!/bin/sh
# Checks the include layering, then builds every test and runs them all twice:
# with AddressSanitizer and UndefinedBehaviorSanitizer (build/test), and in a
# release build, -O2 -DNDEBUG (build/test-release), where the debug-only checks
# are gone and every public call must still fail cleanly; the ASan stage also
# runs the fuzz targets briefly, and a last stage runs the concurrent tests under
# ThreadSanitizer (build/tsan).
# `./scripts/test.sh asan`, `release` or `tsan` runs only one of them.
# Each stage prints a banner, the output of what fails (the full logs stay in its
# build folder) and a closing line with its counts and times.
set -e
cd "$(dirname "$0")/.."
builds="${1:-all}"
case "$builds" in
    all | asan | release | tsan) ;;
    *) echo "usage: $0 [asan|release|tsan]" >&2; exit 2 ;;
esac
. scripts/stages.sh
run_start=$(date +%s)

stage_begin layers "include layering"
./scripts/check_layers.sh
./scripts/setup.sh
stage_end "passed"

# test_stage NAME BUILD-DIR CMAKE-ARGS...: configures, builds and runs one build's tests.
test_stage() {
    name=$1
    dir=$2
    shift 2
    if ! stage_part configure configure "$dir" "$@" || ! stage_part build build "$dir"; then
        stage_end "the build failed"
        return 1
    fi
    # A short run of the libFuzzer targets, built over this stage's libraries.
    if [ "$name" = asan ] && ! stage_part fuzz ./scripts/fuzz.sh -B "$dir"; then
        stage_end "fuzzing failed"
        return 1
    fi
    failed=0
    stage_part tests run_ctest "$dir" || failed=1
    stage_end "$test_passed passed, $test_failed failed"
    [ "$failed" -eq 0 ]
}

if [ "$builds" = all ] || [ "$builds" = asan ]; then
    stage_begin asan "AddressSanitizer and UndefinedBehaviorSanitizer, build/test"
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
    # clang, whose UBSan checks more than gcc's, builds the libraries once for the
    # tests and the fuzz targets alike (their fuzzer instrumentation costs the tests little).
    if ! command -v clang++ >/dev/null 2>&1; then
        stage_end "clang++ is missing (scripts/setup.sh installs it)"
        exit 1
    fi
    # A folder configured with another compiler starts afresh.
    if [ -f build/test/CMakeCache.txt ] && ! grep -q '^CMAKE_CXX_COMPILER:.*clang++$' build/test/CMakeCache.txt; then
        rm -rf build/test/CMakeCache.txt build/test/CMakeFiles
    fi
    # Line tables (-g1) are all a sanitizer's stack trace needs (functions, files, lines,
    # inlined frames too), and the build and its links are quicker without the rest.
    test_stage asan build/test -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
               -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" \
               -DOMBIX_SANITIZE=ON -DOMBIX_TESTS=ON -DOMBIX_FUZZ=ON
fi
if [ "$builds" = all ] || [ "$builds" = release ]; then
    stage_begin release "-O2 -DNDEBUG, build/test-release"
    test_stage release build/test-release -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
               -DOMBIX_TESTS=ON
fi
if [ "$builds" = all ] || [ "$builds" = tsan ]; then
    ./scripts/test-tsan.sh
fi
[ "$builds" = all ] && echo "==== all stages passed in $(stage_duration $(($(date +%s) - run_start)))"
exit 0
