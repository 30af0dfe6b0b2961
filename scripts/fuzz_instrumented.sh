# Sourced by the scripts of the fuzz targets built with the whole core under
# the fuzzer's instrumentation, AddressSanitizer and UndefinedBehaviorSanitizer,
# in build/fuzz-group.
#   fuzz_instrumented_build NAME TARGET...
# ends the calling script successfully, saying so, where clang or its fuzzer
# runtime is missing; otherwise configures build/fuzz-group and builds TARGETs.
fuzz_instrumented_build() {
    name=$1
    shift
    if ! command -v clang++ >/dev/null 2>&1; then
        echo "$name: clang++ not found, skipped"
        exit 0
    fi
    probe=$(mktemp -d)
    printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' > "$probe/p.cpp"
    if ! clang++ -fsanitize=fuzzer "$probe/p.cpp" -o "$probe/p" >/dev/null 2>&1; then
        rm -rf "$probe"
        echo "$name: clang's fuzzer runtime is missing, skipped"
        exit 0
    fi
    rm -rf "$probe"
    flags="-O1 -g -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
    CC=clang CXX=clang++ cmake -S . -B build/fuzz-group -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" \
        -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" -DOMBIX_FUZZ=ON >/dev/null
    cmake --build build/fuzz-group ${OMBIX_JOBS:+-j "$OMBIX_JOBS"} --target "$@"
}
