#!/bin/sh
# Lists every symbol a layer's library needs that only a higher layer's library
# defines, and fails if there is one: the link-time side of check_layers.sh, for
# calls that no include shows (a member declared in one layer and defined in a
# higher one). Needs nm and c++filt (binutils).
#
# Usage: check_link_layers.sh lib0.a lib1.a ...   (static libraries, lowest layer first)
set -e
[ $# -gt 0 ] || { echo "usage: $0 lib.a ..." >&2; exit 2; }
rank=0
out=$(for lib in "$@"; do
          # External symbols, read once: U, and v or w (weak), are needed; every
          # other kind is defined (weak ones included: an inline function or
          # template instance may be emitted by any layer that uses it).
          nm -g -P "$lib" 2>/dev/null |
              awk -v r=$rank -v l="$lib" 'NF >= 2 && $1 !~ /:$/ { print r, ($2 ~ /^[Uvw]$/ ? "U" : "D"), $1, l }'
          rank=$((rank + 1))
      done | awk '
$2 == "D" { if (!($3 in low) || $1 < low[$3]) { low[$3] = $1; where[$3] = $4 } next }
{ need[$3 " " $4] = $1 }
END {
    for (k in need) {
        split(k, p, " ")
        if ((p[1] in low) && low[p[1]] > need[k])
            print p[2] " needs " p[1] ", defined only in " where[p[1]]
    }
}' | sort -u)
[ -z "$out" ] && exit 0
echo "$out" | c++filt
echo "$(echo "$out" | wc -l) symbol(s) reach a higher layer" >&2
exit 1
