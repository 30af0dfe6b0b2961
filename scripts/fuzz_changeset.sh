#!/bin/sh
# Fuzzes the changeset parser: scripts/fuzz.sh changeset [SECONDS] [libFuzzer flags...].
exec "$(dirname "$0")/fuzz.sh" changeset "$@"
