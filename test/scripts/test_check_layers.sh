#!/bin/sh
# The layer checker passes on the tree and fails on each kind of include it forbids.
set -u
repo=$(cd "$(dirname "$0")/../.." && pwd)
checker="$repo/scripts/check_layers.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# expect <pass|fail> <name> <root> [text the report must hold]
expect() {
    if out=$("$checker" "$3" 2>&1); then got=pass; else got=fail; fi
    [ "$got" = "$1" ] || fail "$2: expected $1, got $got: $out"
    if [ $# -ge 4 ] && ! echo "$out" | grep -qF "$4"; then
        fail "$2: report lacks '$4': $out"
    fi
}

expect pass "the tree" "$repo"

# An upward include planted in a copy of the tree.
cp -r "$repo/core" "$work/core"
printf '#include "core/group/group.hpp"\n' >> "$work/core/table/row.cpp"
expect fail "planted upward include" "$work" \
       "core/table/row.cpp:$(wc -l < "$work/core/table/row.cpp"): core/table (6) includes core/group/group.hpp"
rm -rf "$work/core"

# The same between the binding's folders: a conversion reaching up to a class.
cp -r "$repo/js" "$work/js"
printf '#include "js/classes/js_results.hpp"\n' >> "$work/js/value/js_property_access.cpp"
expect fail "planted upward include in the binding" "$work" \
       "js/value/js_property_access.cpp:$(wc -l < "$work/js/value/js_property_access.cpp"): js/value (15) includes js/classes/js_results.hpp"
rm -rf "$work/js"

# The same in the object store: the coordinator reaching up to the sync session.
cp -r "$repo/object-store" "$work/object-store"
printf '#include "object-store/src/sync/sync_session.hpp"\n' >> "$work/object-store/src/impl/ombix_coordinator.cpp"
expect fail "planted upward include in the object store" "$work" \
       "object-store/src/impl/ombix_coordinator.cpp:$(wc -l < "$work/object-store/src/impl/ombix_coordinator.cpp"): object-store/src (13) includes object-store/src/sync/sync_session.hpp"
rm -rf "$work/object-store"

# Small cases, all in one tree and judged by one run of the checker (each run
# costs a handful of processes): a case is a file named for it, in the folder of
# `from`, that includes `target`; the report must hold a line for the file of
# each case that fails, with its text, and none for a case that passes.
cases="$work/cases"
case_list=""
case_tree() { # name expected from target [text]
    case_list="$case_list${3%/*}/$1.${3##*.}|$2|$4|${5:-}
"
}
run_cases() {
    dirs=$(printf '%s' "$case_list" | while IFS='|' read -r file want target text; do
               echo "$cases/${file%/*}"
               echo "$cases/${target%/*}"
           done)
    old_ifs=$IFS
    IFS='
'
    mkdir -p $dirs
    IFS=$old_ifs
    report=$(printf '%s' "$case_list" | while IFS='|' read -r file want target text; do
                 : > "$cases/$target"
                 printf '#include <vector>\n#include "%s"\n' "$target" > "$cases/$file"
             done
             "$checker" "$cases" 2>&1)
    report="
$report
"
    while IFS='|' read -r file want target text; do
        [ -n "$file" ] || continue
        case "$report" in
            *"
$file:"*)
                got=fail
                line=${report#*"
$file:"}
                line="$file:${line%%"
"*}" ;;
            *) got=pass; line="" ;;
        esac
        if [ "$got" != "$want" ]; then
            fail "$file: expected $want, got $got: $line"
        elif [ -n "$text" ]; then
            case "$line" in
                *"$text"*) ;;
                *) fail "$file: report lacks '$text': $line" ;;
            esac
        fi
    done <<EOF_CASES
$case_list
EOF_CASES
}
case_tree same_layer       pass core/table/a.cpp        core/table/b.hpp
case_tree downward         pass core/query/a.cpp        core/util/b.hpp
case_tree value_from_alloc pass core/alloc/a.cpp        core/mixed.hpp
case_tree util_to_value    fail core/util/a.hpp         core/mixed.hpp "core/util (0) includes core/mixed.hpp"
case_tree nested_folder    fail core/util/sub/a.cpp     core/alloc/b.hpp "core/util (0) includes core/alloc/b.hpp"
case_tree net_to_alloc     fail core/util/net/a.cpp     core/alloc/b.hpp "core/util/net (0) includes core/alloc/b.hpp"
case_tree net_to_util      pass core/util/net/a.cpp     core/util/b.hpp
case_tree core_to_sync     fail core/group/a.cpp        sync/b.hpp "core/group (7) includes sync/b.hpp"
case_tree core_to_test     fail core/array/a.cpp        test/support/b.hpp "which is in no layer"
case_tree sync_to_group    pass sync/a.cpp              core/group/b.hpp
case_tree sync_to_query    fail sync/a.cpp              core/query/b.hpp "sync (10) includes core/query/b.hpp"
case_tree noinst_to_parser fail noinst/a.cpp            core/parser/b.hpp "noinst (10.5) includes core/parser/b.hpp"
case_tree noinst_to_sync   pass noinst/a.cpp            sync/b.hpp
case_tree sync_to_noinst   fail sync/a.cpp              noinst/b.hpp "sync (10) includes noinst/b.hpp"
case_tree store_to_noinst  fail object-store/src/a.cpp  noinst/b.hpp "private to sync"
case_tree store_sync_to_noinst fail object-store/src/sync/a.cpp noinst/b.hpp "private to sync"
case_tree store_to_query   pass object-store/src/impl/epoll/a.cpp core/query/b.hpp
case_tree js_to_store      pass js/a.cpp                object-store/src/b.hpp
# The object store's sync sessions sit above the handle and its coordinator.
case_tree store_sync_to_store pass object-store/src/sync/a.cpp object-store/src/b.hpp
case_tree store_sync_to_impl  pass object-store/src/sync/a.cpp object-store/src/impl/b.hpp
case_tree store_to_store_sync fail object-store/src/a.cpp object-store/src/sync/b.hpp "object-store/src (13) includes object-store/src/sync/b.hpp"
case_tree impl_to_store_sync  fail object-store/src/impl/a.cpp object-store/src/sync/b.hpp "object-store/src (13) includes object-store/src/sync/b.hpp"
case_tree js_to_store_sync    pass js/a.cpp object-store/src/sync/b.hpp

# The network services: only the sync client and the sync test server use them.
case_tree client_to_net    pass sync/client/a.cpp       core/util/net/b.hpp
case_tree sync_to_net      fail sync/a.cpp              core/util/net/b.hpp "which only sync/client and sync/test_server may use"
case_tree util_to_net      fail core/util/a.cpp         core/util/net/b.hpp "which only sync/client and sync/test_server may use"
case_tree store_to_net     fail object-store/src/sync/a.cpp core/util/net/b.hpp "which only sync/client and sync/test_server may use"
# The sync client: above sync and noinst, below the object store, with sync's reach of the core.
case_tree client_to_sync   pass sync/client/a.cpp       sync/b.hpp
case_tree client_to_noinst pass sync/client/a.cpp       noinst/b.hpp
case_tree client_to_group  pass sync/client/a.cpp       core/group/b.hpp
case_tree client_to_query  fail sync/client/a.cpp       core/query/b.hpp "sync/client (11) includes core/query/b.hpp"
case_tree sync_to_client   fail sync/a.cpp              sync/client/b.hpp "sync (10) includes sync/client/b.hpp"
case_tree store_to_client  pass object-store/src/sync/a.cpp sync/client/b.hpp
case_tree client_to_store  fail sync/client/a.cpp       object-store/src/b.hpp "sync/client (11) includes object-store/src/b.hpp"
# The sync test server: above the sync client, reaching the core up to the
# query language, with which it answers partial-sync queries.
case_tree server_to_client pass sync/test_server/a.cpp  sync/client/b.hpp
case_tree server_to_net    pass sync/test_server/a.cpp  core/util/net/b.hpp
case_tree server_to_query  pass sync/test_server/a.cpp  core/query/b.hpp
case_tree server_to_parser pass sync/test_server/a.cpp  core/parser/b.hpp
case_tree server_to_store  fail sync/test_server/a.cpp  object-store/src/b.hpp "sync/test_server (12) includes object-store/src/b.hpp"
case_tree client_to_server fail sync/client/a.cpp       sync/test_server/b.hpp "sync/client (11) includes sync/test_server/b.hpp"
case_tree parser_to_noinst fail core/parser/a.cpp       noinst/b.hpp "core/parser (9) includes noinst/b.hpp"
case_tree js_to_noinst     fail js/a.cpp                noinst/b.hpp "private to sync"
# The binding's platform layer stands alone; the binding and the shell are on top.
case_tree jsc_to_jsc       pass js/jsc/a.cpp            js/jsc/b.hpp
case_tree jsc_to_core      fail js/jsc/a.cpp            core/util/b.hpp "js/jsc includes core/util/b.hpp"
case_tree jsc_to_store     fail js/jsc/a.cpp            object-store/src/b.hpp "js/jsc includes object-store/src/b.hpp"
case_tree js_to_jsc        pass js/a.cpp                js/jsc/b.hpp
# The binding's folders: value conversion, then sync's classes, then the exposed classes.
case_tree jsc_to_value     fail js/jsc/a.cpp            js/value/b.hpp "js/jsc (14) includes js/value/b.hpp"
case_tree value_to_jsc     pass js/value/a.cpp          js/jsc/b.hpp
case_tree value_to_sync    fail js/value/a.cpp          js/sync/b.hpp "js/value (15) includes js/sync/b.hpp"
case_tree value_to_classes fail js/value/a.cpp          js/classes/b.hpp "js/value (15) includes js/classes/b.hpp"
case_tree sync_to_value    pass js/sync/a.cpp           js/value/b.hpp
case_tree sync_to_classes  fail js/sync/a.cpp           js/classes/b.hpp "js/sync (16) includes js/classes/b.hpp"
case_tree classes_to_sync  pass js/classes/a.cpp        js/sync/b.hpp
case_tree classes_to_value pass js/classes/a.cpp        js/value/b.hpp
case_tree shell_to_classes pass shell/a.cpp             js/classes/b.hpp
case_tree classes_to_shell fail js/classes/a.cpp        shell/b.hpp "js/classes (17) includes shell/b.hpp"
case_tree shell_to_js      pass shell/a.cpp             js/b.hpp
case_tree store_to_shell   fail object-store/src/a.cpp  shell/b.hpp "object-store/src (13) includes shell/b.hpp"
case_tree client_to_shell  fail sync/client/a.cpp       shell/b.hpp "sync/client (11) includes shell/b.hpp"
run_cases

# The object store's inner order, planted in a copy of the tree: impl/ reaching
# up to an accessor that stands on impl/.
cp -r "$repo/core" "$repo/object-store" "$work"
printf '#include "object-store/src/results.hpp"\n' >> "$work/object-store/src/impl/list_notifier.cpp"
expect fail "planted impl include" "$work" "object-store/src/impl/list_notifier.cpp:$(wc -l < \
       "$work/object-store/src/impl/list_notifier.cpp"): impl/ includes the public header object-store/src/results.hpp"
rm -rf "$work/core" "$work/object-store"

# Small trees of the object store: each file is listed with what it includes.
store_tree() { # name expected text file=include,include ...
    name=$1
    root="$work/$1"
    expected=$2
    text=$3
    shift 3
    for spec in "$@"; do
        file=${spec%%=*}
        mkdir -p "$root/$(dirname "$file")"
        : > "$root/$file"
        for target in $(echo "${spec#*=}" | tr ',' ' '); do
            printf '#include "%s"\n' "$target" >> "$root/$file"
        done
    done
    expect "$expected" "$name" "$root" "$text"
}
s=object-store/src
store_tree impl_uses_vocabulary pass "" "$s/change_set.hpp=" "$s/impl/notifier.hpp=$s/change_set.hpp" \
           "$s/results.hpp=$s/impl/notifier.hpp"
store_tree impl_uses_accessor fail "impl/ includes the public header $s/results.hpp, which includes impl/" \
           "$s/impl/notifier.hpp=" "$s/results.hpp=$s/impl/notifier.hpp" "$s/impl/runner.cpp=$s/results.hpp"
store_tree handle_cycle fail "includes $s/impl/coordinator.hpp, which includes $s/handle.hpp back" \
           "$s/handle.hpp=" "$s/impl/coordinator.hpp=$s/handle.hpp" "$s/handle.cpp=$s/handle.hpp,$s/impl/coordinator.hpp"
# A cycle among public headers alone is only counted, not refused.
store_tree public_cycle pass "" "$s/schema.hpp=$s/object_schema.hpp" "$s/object_schema.hpp=" \
           "$s/object_schema.cpp=$s/object_schema.hpp,$s/schema.hpp"
if ! "$checker" --upward "$work/public_cycle" | grep -qF "1 include(s) point up inside folders"; then
    fail "the count of upward includes misses the public cycle: $("$checker" --upward "$work/public_cycle")"
fi

# An include written relative to the including file's folder.
mkdir -p "$work/relative/core/table"
: > "$work/relative/core/table/b.hpp"
printf '#include "b.hpp"\n' > "$work/relative/core/table/a.cpp"
expect fail "relative include" "$work/relative" "write it from the root"

[ "$failures" -eq 0 ] && echo "all layer checker cases pass"
exit "$failures"
