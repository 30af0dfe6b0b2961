#!/bin/sh
# The README's command that links a program without CMake, run as written in a
# folder laid out as the README assumes (the repository's folders, the libraries
# in build/release, the program in my_program.cpp), on the C++ example; the
# program it makes must run.
#
# Usage: test_readme_link_line.sh BUILD_DIR [EXTRA_COMPILER_FLAGS]
set -eu
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
extra=${2:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The sh block that sets L: from its opening fence to the closing one.
awk '/^```sh$/ { block = ""; inside = 1; next }
     /^```$/ { if (inside && block ~ /(^|\n)L=/) { printf "%s", block; found = 1; exit } inside = 0; next }
     inside { block = block $0 "\n" }
     END { exit !found }' "$repo/README.md" > "$work/link.sh" || { echo "no link line in README.md"; exit 1; }

mkdir -p "$work/root/build" "$work/bin"
for dir in core noinst object-store sync; do ln -s "$repo/$dir" "$work/root/$dir"; done
ln -s "$build" "$work/root/build/release"
cp "$repo/example/object_store_example.cpp" "$work/root/my_program.cpp"
# The build under test may be instrumented; its flags join every compiler call.
real_gxx=$(command -v g++)
printf '#!/bin/sh\nexec %s "$@" %s\n' "$real_gxx" "$extra" > "$work/bin/g++"
chmod +x "$work/bin/g++"

cd "$work/root"
PATH="$work/bin:$PATH" sh -e "$work/link.sh" || { echo "the link line failed:"; cat "$work/link.sh"; exit 1; }
./a.out "$work/people.ombix"
./a.out "$work/people.ombix"
echo "the README's link line built a program that runs"
