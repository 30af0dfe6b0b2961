#!/bin/sh
# Builds the libFuzzer targets of test/fuzz with clang, over libraries that carry
# the fuzzer's instrumentation, AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs them.
#   scripts/fuzz.sh                  the short run of every target, from its seeds alone
#   scripts/fuzz.sh TARGET           the short run of one: parse (the query parser), group (a file image
#                                    opened, read, queried and written), schema (the same with the bytes
#                                    of one table's stored schema replaced), history (a file whose record of
#                                    changes lies in pieces, with the bytes that hold the record together
#                                    replaced, opened, read and committed), query_builder (query text built
#                                    and run over a small schema) or changeset (changeset bytes parsed whole
#                                    and in blocks, and written back), apply (changeset bytes parsed and
#                                    applied to a small file, then rolled back), http_response (the HTTP
#                                    client's response parser), websocket_frames (the WebSocket's frame
#                                    reader), protocol_message (the sync client's message parser) or
#                                    server_message (the sync test server's message, frame and request readers)
#   scripts/fuzz.sh TARGET SECONDS [libFuzzer flags...]
#                                    a longer run that keeps its corpus in build/fuzz/corpus/TARGET,
#                                    e.g. scripts/fuzz.sh query_builder 3600 -jobs=2 -workers=2
#   scripts/fuzz.sh -B DIR [...]     the same with the targets of DIR, a build configured with clang and
#                                    -DOMBIX_FUZZ=ON (the ASan stage's build/test, whose short runs test.sh
#                                    makes this way); without it the script configures build/fuzz.
# Each run prints one line; its log is build/fuzz/TARGET.log, and what fails
# lands in build/fuzz/crashes/TARGET/ (crash-*, leak-*, timeout-*). Fails where
# clang++ or its libFuzzer runtime is missing (scripts/setup.sh installs them).
# OMBIX_JOBS caps the build's jobs.
set -e
cd "$(dirname "$0")/.."
root=$(pwd)
. scripts/stages.sh

# target_settings TARGET: the flags of every run of TARGET, those of its short run,
# and where its seeds come from besides the seed writer test/fuzz/fuzz_TARGET_seeds of the build.
target_settings() {
    seed_dir=""
    case $1 in
        parse) flags="-max_len=1024"; short="-runs=60000" ;;
        group) flags="-rss_limit_mb=2048"; short="-max_total_time=5" ;;
        schema) flags="-rss_limit_mb=2048"; short="-max_total_time=5" ;;
        history) flags="-max_len=512 -rss_limit_mb=2048"; short="-max_total_time=5" ;;
        query_builder)
            flags="-max_len=512 -rss_limit_mb=2048 -dict=$root/test/fuzz/query_builder.dict"
            short="-max_total_time=25"
            seed_dir="$root/test/fuzz/query_seeds" ;;
        # No input may make the changeset parser reserve what the input does not hold.
        changeset) flags="-max_len=4096 -malloc_limit_mb=64"; short="-runs=60000" ;;
        apply) flags="-max_len=2048 -rss_limit_mb=2048 -dict=$root/test/fuzz/apply.dict"; short="-max_total_time=10" ;;
        http_response) flags="-max_len=20000"; short="-runs=60000" ;;
        # The message size limit (16 MiB) bounds what any frame header can make it reserve.
        websocket_frames) flags="-max_len=4096 -malloc_limit_mb=64"; short="-runs=60000" ;;
        # A DOWNLOAD's announced inflated size is capped at 16 MiB.
        protocol_message) flags="-max_len=4096 -malloc_limit_mb=64"; short="-runs=60000" ;;
        # An UPLOAD's announced inflated size is capped at 16 MiB.
        server_message) flags="-max_len=4096 -malloc_limit_mb=64"; short="-runs=60000" ;;
        *) echo "fuzz: no target $1 (parse, group, schema, history, query_builder, changeset, apply, http_response, websocket_frames, protocol_message, server_message)" >&2
           exit 2 ;;
    esac
}

dir=build/fuzz
if [ "${1:-}" = -B ]; then
    [ $# -ge 2 ] || { echo "fuzz: -B needs a build folder" >&2; exit 2; }
    dir=$2
    shift 2
fi

# A number alone is a timed run of the parser's target, as this script once took.
case ${1:-} in [0-9]*) set -- parse "$@" ;; esac
[ $# -eq 0 ] || target_settings "$1"

probe_dir=$(mktemp -d)
trap 'rm -rf "$probe_dir" "$times_file"' EXIT
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' \
    > "$probe_dir/probe.cpp"
if ! command -v clang++ >/dev/null 2>&1 ||
   ! clang++ -fsanitize=fuzzer,address,undefined "$probe_dir/probe.cpp" -o "$probe_dir/probe" >/dev/null 2>&1; then
    echo "fuzz: clang++ with the libFuzzer runtime is not available; scripts/setup.sh installs it" >&2
    exit 1
fi

if [ "$dir" = build/fuzz ]; then
    # The ASan stage's flags; line tables are all a crash report needs.
    configure build/fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
        -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" -DOMBIX_SANITIZE=ON -DOMBIX_FUZZ=ON
fi
mkdir -p build/fuzz
if ! build "$dir" fuzz_targets >build/fuzz/build.log 2>&1; then
    cat build/fuzz/build.log
    exit 1
fi
warnings=$(grep -c 'warning:' build/fuzz/build.log || true)
[ "$warnings" -eq 0 ] || echo "fuzz: built with $warnings warning(s), see build/fuzz/build.log"
dir=$(cd "$dir" && pwd)

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# run_target TARGET [SECONDS [FLAGS...]]
run_target() {
    target=$1
    target_settings "$target"
    shift
    seeds="$root/build/fuzz/seeds/$target"
    crashes="$root/build/fuzz/crashes/$target"
    if [ $# -gt 0 ]; then
        # A timed run grows the kept corpus.
        corpus="$root/build/fuzz/corpus/$target"
        limit="-max_total_time=$1"
        shift
    else
        # The short run starts from the seeds alone each time, so that it does the same
        # work wherever it runs.
        corpus="$root/build/fuzz/corpus-short/$target"
        limit=$short
        rm -rf "$corpus"
    fi
    rm -rf "$seeds"
    mkdir -p "$corpus" "$seeds" "$crashes"
    [ ! -x "$dir/test/fuzz/fuzz_${target}_seeds" ] || "$dir/test/fuzz/fuzz_${target}_seeds" "$seeds"
    log="$root/build/fuzz/$target.log"
    # From build/fuzz, where -jobs leaves its fuzz-N.log files.
    if (cd build/fuzz && OMBIX_FUZZ_SEEDS="$seeds" "$dir/test/fuzz/fuzz_$target" $flags "$limit" -timeout=10 \
            -artifact_prefix="$crashes/" "$@" "$corpus" "$seeds" $seed_dir) >"$log" 2>&1; then
        echo "fuzz: $target: $(grep -E '^Done|^#[0-9]+.*DONE' "$log" | tail -n 1)"
    else
        tail -n 60 "$log"
        echo "fuzz: $target failed; the input is in $crashes/, the log is $log"
        return 1
    fi
}

if [ $# -eq 0 ]; then
    # Side by side, as many at a time as the build may run jobs: a run for a
    # fixed time takes it whatever else runs, and the longest come first, each
    # beside runs of a fixed number of inputs. Each prints when its batch ends.
    status=0
    set -- query_builder apply parse websocket_frames group schema history changeset http_response \
           protocol_message server_message
    while [ $# -gt 0 ]; do
        batch=""
        while [ $# -gt 0 ] && [ "$(echo $batch | wc -w)" -lt "$jobs" ]; do
            (run_target "$1" >"build/fuzz/$1.short" 2>&1; echo $? >"build/fuzz/$1.status") &
            batch="$batch $1"
            shift
        done
        wait
        for target in $batch; do
            cat "build/fuzz/$target.short"
            [ "$(cat "build/fuzz/$target.status")" = 0 ] || status=1
            rm -f "build/fuzz/$target.short" "build/fuzz/$target.status"
        done
    done
    exit "$status"
fi
run_target "$@"
