#!/bin/sh
# A program of its own folder adds this repository with add_subdirectory() and
# links the one target `ombix`, as the README says; it must configure, build
# and run the C++ example.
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

cmake -S "$work/app" -B "$work/build" -G "$1" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="$2" \
      > "$work/configure.log" 2>&1 || { cat "$work/configure.log"; exit 1; }
cmake --build "$work/build" --target my_program -j "${OMBIX_JOBS:-2}" > "$work/build.log" 2>&1 ||
    { tail -n 40 "$work/build.log"; exit 1; }
# The first run makes and migrates the file, the second adds to it.
"$work/build/my_program" "$work/people.ombix"
"$work/build/my_program" "$work/people.ombix"
echo "the outside project built and ran"
