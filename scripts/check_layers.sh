#!/bin/sh
# Lists every include that breaks the layering of the tree and fails if there is one.
#
# Each folder is a layer and a file includes only its own layer or a lower one,
# written from the repository root. From the bottom: core/util and core/util/net
# (the network services, which only sync/client may include), core (the value
# vocabulary), core/alloc, core/impl, core/array, core/column, core/table,
# core/group, core/query, core/parser; above the core sync and noinst (which
# reach the core only up to core/group, noinst being private to sync), then
# sync/client (held to the same reach of the core), then object-store/src, then
# js/jsc (which includes nothing of the database), js and shell. A sub-folder
# without an entry of its own belongs to the nearest listed folder above it.
# Tests and benchmarks may include anything; core includes nothing outside core.
#
# Usage: check_layers.sh [root]   (the repository by default)
set -e
cd "${1:-$(dirname "$0")/..}"
dirs=""
for d in core sync noinst object-store/src js shell; do
    [ -d "$d" ] && dirs="$dirs $d"
done
out=$(find $dirs -type f \( -name '*.hpp' -o -name '*.cpp' -o -name '*.h' -o -name '*.c' \) | sort |
      xargs awk '
BEGIN {
    n = split("core/util:0 core/util/net:0 core:1 core/alloc:2 core/impl:3 core/array:4 core/column:5 " \
              "core/table:6 core/group:7 core/query:8 core/parser:9 sync:10 noinst:10 sync/client:11 " \
              "object-store/src:12 js/jsc:13 js:13 shell:13",
              entries, " ")
    for (i = 1; i <= n; i++) {
        split(entries[i], kv, ":")
        dir[i] = kv[1]
        rank[kv[1]] = kv[2] + 0
    }
}
function layer_of(path,    i, best) {
    best = ""
    for (i = 1; i <= n; i++)
        if ((path == dir[i] || index(path, dir[i] "/") == 1) && length(dir[i]) > length(best))
            best = dir[i]
    return best
}
function exists(path,    line, r) {
    r = (getline line < path) >= 0
    close(path)
    return r
}
FNR == 1 {
    src = layer_of(FILENAME)
    here = FILENAME
    sub(/[^\/]*$/, "", here)
}
/^[ \t]*#[ \t]*include[ \t]*"/ {
    target = $0
    sub(/^[^"]*"/, "", target)
    sub(/".*$/, "", target)
    where = FILENAME ":" FNR ": "
    dst = layer_of(target)
    if (dst == "") {
        if (exists(target))
            print where src " includes " target ", which is in no layer"
        else if (exists(here target))
            print where "includes " target " relative to its folder; write it from the root"
        next
    }
    in_sync = src == "sync" || src == "noinst" || src == "sync/client"
    ceiling = rank[src]
    if (in_sync && index(dst, "core") == 1)
        ceiling = rank["core/group"]
    if (rank[dst] > ceiling)
        print where src " (" rank[src] ") includes " target " (" dst ", " rank[dst] ")"
    else if (dst == "noinst" && !in_sync)
        print where src " includes " target ", which is private to sync"
    else if (dst == "core/util/net" && src != dst && src != "sync/client")
        print where src " includes " target ", which only sync/client may use"
    else if (src == "js/jsc" && dst != src)
        print where "js/jsc includes " target ", but stands on nothing of the database"
}')
[ -z "$out" ] && exit 0
echo "$out"
echo "$(echo "$out" | wc -l) include(s) break the layering" >&2
exit 1
