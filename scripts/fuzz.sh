#!/bin/sh
# Builds the query parser's libFuzzer target with clang and runs it.
#   scripts/fuzz.sh            a fixed number of inputs from the seeds (a few seconds; what test.sh runs)
#   scripts/fuzz.sh SECONDS    fuzz for that long, keeping the corpus in build/fuzz/corpus
# Skips, successfully, when clang++ or its libFuzzer runtime is missing.
# OMBIX_JOBS caps build parallelism, as for test.sh.
set -e
cd "$(dirname "$0")/.."

probe_dir=$(mktemp -d)
trap 'rm -rf "$probe_dir"' EXIT
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' \
    > "$probe_dir/probe.cpp"
if ! command -v clang++ >/dev/null 2>&1 ||
   ! clang++ -fsanitize=fuzzer,address,undefined "$probe_dir/probe.cpp" -o "$probe_dir/probe" >/dev/null 2>&1; then
    echo "fuzz: skipped (clang++ with the libFuzzer runtime is not available)"
    exit 0
fi

cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DOMBIX_FUZZ=ON >/dev/null
cmake --build build/fuzz --target fuzz_parse ${OMBIX_JOBS:+-j "$OMBIX_JOBS"}

# The short run starts from the seeds alone each time, so that it does the same
# work wherever it runs; a timed run grows the kept corpus.
seeds=build/fuzz/seeds/parse
if [ -n "$1" ]; then
    corpus=build/fuzz/corpus/parse
    limit="-max_total_time=$1"
else
    corpus=build/fuzz/corpus-short/parse
    limit="-runs=60000"
    rm -rf "$corpus"
fi
rm -rf "$seeds"
mkdir -p "$corpus" "$seeds"
log=build/fuzz/fuzz_parse.log
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
if OMBIX_FUZZ_SEEDS="$seeds" build/fuzz/test/core/parser/fuzz/fuzz_parse "$limit" -max_len=1024 -timeout=10 \
       -artifact_prefix=build/fuzz/ "$corpus" "$seeds" >"$log" 2>&1; then
    echo "fuzz: fuzz_parse $(grep -E '^Done|^#[0-9]+.*DONE' "$log" | tail -n 1)"
else
    tail -n 60 "$log"
    echo "fuzz: fuzz_parse failed; the input is in build/fuzz/ (crash-*, leak-*, timeout-*), the log in $log"
    exit 1
fi
