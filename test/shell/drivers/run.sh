#!/bin/sh
# Runs a driver bundle of this folder through the shell in a fresh folder:
#   run.sh SHELL DRIVER [key=value...]    e.g. run.sh build/test-release/ombix_shell list_taps tasks=5000 seed=7
# Each key=value becomes a field of the DRIVER global the bundle reads.
set -e
shell=$(realpath "$1")
bundle=$(dirname "$(realpath "$0")")/$2/main.jsbundle
shift 2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fields=""
for setting in "$@"; do fields="$fields${setting%%=*}: ${setting#*=}, "; done
{ echo "globalThis.DRIVER = {$fields};"; cat "$bundle"; } >"$dir/main.jsbundle"
cd "$dir" && "$shell" "$dir"
