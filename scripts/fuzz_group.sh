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
if ! command -v clang++ >/dev/null 2>&1; then
    echo "fuzz_group: clang++ not found, skipped"
    exit 0
fi
probe=$(mktemp -d)
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' > "$probe/p.cpp"
if ! clang++ -fsanitize=fuzzer "$probe/p.cpp" -o "$probe/p" >/dev/null 2>&1; then
    rm -rf "$probe"
    echo "fuzz_group: clang's fuzzer runtime is missing, skipped"
    exit 0
fi
rm -rf "$probe"
flags="-O1 -g -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
CC=clang CXX=clang++ cmake -S . -B build/fuzz-group -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" -DOMBIX_FUZZ=ON >/dev/null
cmake --build build/fuzz-group ${OMBIX_JOBS:+-j "$OMBIX_JOBS"} --target fuzz_group fuzz_group_seeds
mkdir -p build/fuzz-group/corpus build/fuzz-group/crashes
build/fuzz-group/test/fuzz/fuzz_group_seeds build/fuzz-group/corpus
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
build/fuzz-group/test/fuzz/fuzz_group -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix=build/fuzz-group/crashes/ "$@" build/fuzz-group/corpus
