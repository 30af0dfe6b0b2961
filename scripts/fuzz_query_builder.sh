#!/bin/sh
# Fuzzes the query builder (query text parsed, built into a query and an
# ordering over a small schema, run, described and read back) with libFuzzer
# under AddressSanitizer and UndefinedBehaviorSanitizer. It shares the
# instrumented core of scripts/fuzz_group.sh (build/fuzz-group).
#   scripts/fuzz_query_builder.sh            25 seconds from the seeds alone (what test.sh runs)
#   scripts/fuzz_query_builder.sh SECONDS [extra libFuzzer flags...]
#                                            a longer run that keeps its corpus, e.g. 3600 -jobs=2 -workers=2
# The seeds are in test/fuzz/query_seeds, the words it splices in
# test/fuzz/query_builder.dict. Skips (exit 0) where clang or its fuzzer
# runtime is missing. Crashes land in build/fuzz-group/query-crashes/.
set -e
cd "$(dirname "$0")/.."
. scripts/fuzz_instrumented.sh
fuzz_instrumented_build fuzz_query_builder fuzz_query_builder

# The short run starts from the seeds alone each time, so that it does the same
# work wherever it runs; a timed run grows the kept corpus.
if [ $# -gt 0 ]; then
    seconds=$1
    shift
    corpus=build/fuzz-group/query-corpus
else
    seconds=25
    corpus=build/fuzz-group/query-corpus-short
    rm -rf "$corpus"
fi
mkdir -p "$corpus" build/fuzz-group/query-crashes
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# From the build directory, where -jobs leaves its fuzz-N.log files.
root=$(pwd)
cd build/fuzz-group
test/fuzz/fuzz_query_builder -max_total_time="$seconds" -max_len=512 -timeout=10 -rss_limit_mb=2048 \
    -dict="$root/test/fuzz/query_builder.dict" -artifact_prefix=query-crashes/ "$@" "$root/$corpus" "$root/test/fuzz/query_seeds"
