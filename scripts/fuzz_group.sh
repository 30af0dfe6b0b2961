#!/bin/sh
# Fuzzes the group opener (a buffer opened as a group, read, queried, changed and
# written) with libFuzzer under AddressSanitizer and UndefinedBehaviorSanitizer.
#   scripts/fuzz_group.sh [SECONDS] [extra libFuzzer flags...]
# SECONDS defaults to 5 (the run from scripts/test.sh); give more for a long run,
# e.g. scripts/fuzz_group.sh 3600 -runs=1000000. Skips (exit 0) where clang or
# its fuzzer runtime is missing. Crashes land in build/fuzz-group/crashes/.
set -e
cd "$(dirname "$0")/.."
seconds=${1:-5}
[ $# -gt 0 ] && shift
. scripts/fuzz_instrumented.sh
fuzz_instrumented_build fuzz_group fuzz_group fuzz_group_seeds
mkdir -p build/fuzz-group/corpus build/fuzz-group/crashes
build/fuzz-group/test/fuzz/fuzz_group_seeds build/fuzz-group/corpus
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
build/fuzz-group/test/fuzz/fuzz_group -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix=build/fuzz-group/crashes/ "$@" build/fuzz-group/corpus
