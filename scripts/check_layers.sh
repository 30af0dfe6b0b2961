#!/bin/sh
# Lists every include that breaks the layering of the tree and fails if there is one.
#
# Each folder is a layer and a file includes only its own layer or a lower one,
# written from the repository root. From the bottom: core/util and core/util/net
# (the network services, which only sync/client and sync/test_server may
# include), core (the value
# vocabulary), core/alloc, core/impl, core/array, core/column, core/table,
# core/group, core/query, core/parser; above the core sync and noinst (which
# reach the core only up to core/group, noinst being private to sync), then
# sync/client (held to the same reach of the core), then sync/test_server (which
# also reaches core/query and core/parser, to answer partial-sync queries;
# nothing above it includes it), then object-store/src, then the binding:
# js/jsc (which includes nothing of the database), js/value (value conversion,
# the accessors and what every class stands on), js/sync (sync's classes),
# js/classes (the exposed classes and the database); then shell. A sub-folder
# without an entry of its own belongs to the nearest listed folder above it.
# Tests and benchmarks may include anything; core includes nothing outside core.
#
# Inside a folder, too, includes point one way: a header and its source file
# stand on the headers they include, so an include points up when its target
# (through the includes it makes in turn) includes the including file's own
# header back. In object-store/src/ the accessors and the handle stand on
# impl/'s interfaces: no include between the two points up, and a file in
# impl/ includes only public headers that include nothing of impl/.
#
# Usage: check_layers.sh [root]            (the repository by default)
#        check_layers.sh --upward [root]   lists and counts the includes that
#                                          point up inside folders, anywhere
set -e
mode=check
if [ "${1:-}" = --upward ]; then
    mode=upward
    shift
fi
cd "${1:-$(dirname "$0")/..}"
dirs=""
for d in core sync noinst object-store/src js shell; do
    [ -d "$d" ] && dirs="$dirs $d"
done
# Every include of a file of the tree, edge by edge, judged against the include
# graph: prints "up" lines (an include that closes a cycle) and "impl" lines
# (impl/ including a public header that reaches into impl/), each with the
# sides of the object store it joins.
inner_order() {
    find $dirs -type f \( -name '*.hpp' -o -name '*.cpp' -o -name '*.h' -o -name '*.c' \) | sort | awk '
function side(path) {
    if (index(path, "object-store/src/impl/") == 1)
        return "impl"
    if (index(path, "object-store/src/") == 1)
        return "public"
    return ""
}
function own_header(path,    h) {
    if (path !~ /\.(cpp|c)$/)
        return path
    h = path
    sub(/\.c(pp)?$/, (path ~ /\.cpp$/) ? ".hpp" : ".h", h)
    return (h in known) ? h : path
}
# Marks in reach[from, x] every file that `from` includes, directly or not.
function close_over(from,    stack, top, x, n, i, t, targets) {
    if (from in closed)
        return
    closed[from] = 1
    top = 0
    stack[++top] = from
    while (top > 0) {
        x = stack[top--]
        n = split(adj[x], targets, " ")
        for (i = 1; i <= n; i++) {
            t = targets[i]
            if (!((from, t) in reach)) {
                reach[from, t] = 1
                stack[++top] = t
            }
        }
    }
}
function reaches_impl(from,    key) {
    close_over(from)
    for (key in reach) {
        split(key, pair, SUBSEP)
        if (pair[1] == from && side(pair[2]) == "impl")
            return 1
    }
    return 0
}
{ files[++count] = $0; known[$0] = 1 }
END {
    for (f = 1; f <= count; f++) {
        path = files[f]
        line_no = 0
        while ((getline line < path) > 0) {
            line_no++
            if (line !~ /^[ \t]*#[ \t]*include[ \t]*"/)
                continue
            target = line
            sub(/^[^"]*"/, "", target)
            sub(/".*$/, "", target)
            if (!(target in known))
                continue
            adj[path] = adj[path] " " target
            edges++
            from[edges] = path
            to[edges] = target
            at[edges] = line_no
        }
        close(path)
    }
    for (e = 1; e <= edges; e++) {
        own = own_header(from[e])
        where = from[e] ":" at[e] ": "
        a = side(from[e])
        b = side(to[e])
        if (to[e] != own) {
            close_over(to[e])
            if ((to[e], own) in reach) {
                print "up " a "-" b " " where "includes " to[e] ", which includes " own " back"
                continue
            }
        }
        if (a == "impl" && b == "public" && reaches_impl(to[e]))
            print "impl " a "-" b " " where "impl/ includes the public header " to[e] ", which includes impl/"
    }
}'
}

if [ "$mode" = upward ]; then
    found=$(inner_order | cut -d" " -f3-)
    [ -n "$found" ] && echo "$found"
    echo "$(printf '%s' "$found" | grep -c .) include(s) point up inside folders"
    exit 0
fi

# The object store's rule: nothing points up between public headers and impl/.
inner=$(inner_order | awk '$1 == "impl" || ($1 == "up" && ($2 == "impl-public" || $2 == "public-impl"))' |
        cut -d" " -f3-)

out=$(find $dirs -type f \( -name '*.hpp' -o -name '*.cpp' -o -name '*.h' -o -name '*.c' \) | sort |
      xargs awk '
BEGIN {
    n = split("core/util:0 core/util/net:0 core:1 core/alloc:2 core/impl:3 core/array:4 core/column:5 " \
              "core/table:6 core/group:7 core/query:8 core/parser:9 sync:10 noinst:10 sync/client:11 " \
              "sync/test_server:12 object-store/src:13 js/jsc:14 js:15 js/value:15 js/sync:16 " \
              "js/classes:17 shell:18",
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
    in_sync = src == "sync" || src == "noinst" || src == "sync/client" || src == "sync/test_server"
    ceiling = rank[src]
    if (in_sync && index(dst, "core") == 1)
        ceiling = rank[src == "sync/test_server" ? "core/parser" : "core/group"]
    if (rank[dst] > ceiling)
        print where src " (" rank[src] ") includes " target " (" dst ", " rank[dst] ")"
    else if (dst == "noinst" && !in_sync)
        print where src " includes " target ", which is private to sync"
    else if (dst == "core/util/net" && src != dst && src != "sync/client" && src != "sync/test_server")
        print where src " includes " target ", which only sync/client and sync/test_server may use"
    else if (src == "js/jsc" && dst != src)
        print where "js/jsc includes " target ", but stands on nothing of the database"
}')
if [ -n "$inner" ]; then
    out="${out:+$out
}$inner"
fi
[ -z "$out" ] && exit 0
echo "$out"
echo "$(echo "$out" | wc -l) include(s) break the layering" >&2
exit 1
