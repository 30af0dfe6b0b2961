# Sourced by the scripts that configure, build and run a stage of the tests, so
# that a run reads as one banner per stage, the failures in full, and one
# closing line per stage. OMBIX_JOBS caps the jobs of builds and of ctest.

jobs=${OMBIX_JOBS:-$(nproc)}

# The processor seconds this shell's children have used so far (from `times`): on a
# machine shared with other work they tell a stage's cost better than the clock.
# `times` reports to a file, as in a subshell it would see none of them.
times_file=$(mktemp)
trap 'rm -f "$times_file"' EXIT
cpu_seconds() {
    awk 'NR == 2 {
        for (i = 1; i <= 2; i++) { split($i, t, "m"); total += t[1] * 60 + t[2] }
        printf "%d\n", total
    }' "$times_file"
}

# stage_begin NAME TEXT: the banner, and the clock of the stage.
stage_begin() {
    stage_name=$1
    stage_start=$(date +%s)
    times >"$times_file"
    stage_cpu=$(cpu_seconds)
    stage_parts=""
    echo "==== $1: $2 (started $(date -u +%H:%M:%S))"
}

# Seconds as "12 min 5 s".
stage_duration() {
    if [ "$1" -ge 60 ]; then echo "$(($1 / 60)) min $(($1 % 60)) s"; else echo "$1 s"; fi
}

# stage_part NAME COMMAND...: runs one part of the stage and notes its time, on the
# clock and (after a slash) in processor time.
stage_part() {
    part=$1
    shift
    part_start=$(date +%s)
    times >"$times_file"
    part_cpu=$(cpu_seconds)
    part_status=0
    "$@" || part_status=$?
    times >"$times_file"
    stage_parts="$stage_parts, $part $(stage_duration $(($(date +%s) - part_start)))"
    stage_parts="$stage_parts / $(stage_duration $(($(cpu_seconds) - part_cpu)))"
    return "$part_status"
}

# stage_end SUMMARY: the closing line.
stage_end() {
    times >"$times_file"
    echo "==== $stage_name: $1 in $(stage_duration $(($(date +%s) - stage_start)))${stage_parts:+ (${stage_parts#, })}," \
         "processor time $(stage_duration $(($(cpu_seconds) - stage_cpu)))"
}

# configure DIR CMAKE-ARGS...: configures quietly into DIR; the log is DIR/configure.log.
configure() {
    dir=$1
    shift
    mkdir -p "$dir"
    if ! cmake -S . -B "$dir" -G Ninja "$@" >"$dir/configure.log" 2>&1; then
        cat "$dir/configure.log"
        echo "configuring $dir failed" >&2
        return 1
    fi
}

# build DIR [TARGET...]: builds showing only warnings and failures.
build() {
    dir=$1
    shift
    if [ $# -gt 0 ]; then
        cmake --build "$dir" -j "$jobs" --target "$@" -- --quiet
    else
        cmake --build "$dir" -j "$jobs" -- --quiet
    fi
}

# run_ctest DIR [CTEST-ARGS...]: runs the tests of DIR in parallel, printing the output
# of those that fail, and leaves their counts in test_passed and test_failed.
run_ctest() {
    dir=$1
    shift
    log="$dir/ctest.log"
    status=0
    (cd "$dir" && ctest -j "$jobs" --timeout 600 --output-on-failure "$@") >"$log" 2>&1 || status=$?
    total=$(sed -n 's/.*tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\).*/\2/p' "$log")
    test_failed=$(sed -n 's/.*tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\).*/\1/p' "$log")
    if [ -z "$total" ]; then
        cat "$log"
        echo "ctest in $dir ended without a summary" >&2
        return 1
    fi
    test_passed=$((total - test_failed))
    if [ "$status" -ne 0 ]; then
        # A failed test's output follows its status line, up to the next test's lines.
        awk '/^ *[0-9]+\/[0-9]+ Test +#/ { show = ($0 !~ / Passed +[0-9.]+ sec$/) }
             /^ +Start +[0-9]+: / { show = 0 }
             /^The following tests/ { show = 1 }
             show' "$log"
        echo "the whole log is $log"
    fi
    return "$status"
}
