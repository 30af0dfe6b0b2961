#!/bin/sh
# Fuzzes the query builder: scripts/fuzz.sh query_builder [SECONDS] [libFuzzer flags...].
exec "$(dirname "$0")/fuzz.sh" query_builder "$@"
