#!/bin/sh
# A program of its own folder adds this repository with add_subdirectory() and
# links the one target `ombix`, as the README says; it must configure, build
# and run the C++ example. It must do so too where JavaScriptCore's development
# package is missing, as on a machine set up for C++ alone: then the configure
# says in one line that the binding and the shell are left out, and they are.
#
# Usage: test_cmake_subproject.sh GENERATOR CXX_FLAGS_RELEASE (OMBIX_JOBS caps the jobs)
set -eu
repo=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir "$work/app"
cp "$repo/example/object_store_example.cpp" "$work/app/my_program.cpp"
cat > "$work/app/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.22)
project(my_program LANGUAGES CXX)
add_subdirectory("$repo" ombix)
add_executable(my_program my_program.cpp)
target_link_libraries(my_program PRIVATE ombix)
CMAKE

left_out="JavaScriptCore .* not found: building the C++ libraries without the JavaScript binding and the shell"

# configure_build_run BUILD_DIR: configures the program, builds it and runs it
# twice (the first run makes and migrates the file, the second adds to it).
configure_build_run() {
    cmake -S "$work/app" -B "$1" -G "$GENERATOR" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="$FLAGS" \
          > "$1.configure.log" 2>&1 || { cat "$1.configure.log"; exit 1; }
    cmake --build "$1" --target my_program -j "${OMBIX_JOBS:-2}" > "$1.build.log" 2>&1 ||
        { tail -n 40 "$1.build.log"; exit 1; }
    rm -rf "$work"/people.ombix*
    "$1/my_program" "$work/people.ombix"
    "$1/my_program" "$work/people.ombix"
}
GENERATOR=$1
FLAGS=$2
# The two builds compile the same libraries: with the paths in the work folder
# written relative to each build's own folder, ccache gives the second the
# first one's objects.
export CCACHE_BASEDIR="$work"

configure_build_run "$work/build"
if pkg-config --exists javascriptcoregtk-4.1 2>/dev/null && grep -q "$left_out" "$work/build.configure.log"; then
    echo "JavaScriptCore is installed, but the configure left the binding out:"
    cat "$work/build.configure.log"
    exit 1
fi

# pkg-config reads only an empty folder: JavaScriptCore is not found.
mkdir "$work/no-pkgconfig"
(export PKG_CONFIG_LIBDIR="$work/no-pkgconfig" PKG_CONFIG_PATH=""; configure_build_run "$work/build-cxx")
if [ "$(grep -c "$left_out" "$work/build-cxx.configure.log")" != 1 ]; then
    echo "without JavaScriptCore the configure must say once that the binding and the shell are left out:"
    cat "$work/build-cxx.configure.log"
    exit 1
fi
for target in ombix_shell ombix-js ombix-jsc; do
    if cmake --build "$work/build-cxx" --target "$target" > "$work/build-cxx.$target.log" 2>&1; then
        echo "without JavaScriptCore the target $target was made"
        exit 1
    fi
done
echo "the outside project built and ran, with and without JavaScriptCore"
