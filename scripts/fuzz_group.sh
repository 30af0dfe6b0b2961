#!/bin/sh
# Fuzzes the group opener: scripts/fuzz.sh group [SECONDS] [libFuzzer flags...].
exec "$(dirname "$0")/fuzz.sh" group "$@"
