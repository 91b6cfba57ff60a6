#!/usr/bin/env bash
# A path cut with the relay on two addresses and the fast-failover profile: a two-address gNB,
# 100 % loss on the primary link for a few seconds. Every message arrives once and in order
# both ways, the association stays up, and the path's loss and return are logged and counted.
# Delivery and order only: no time is asserted.
#   path_cut_sctp_test.sh BUILD_FOLDER        (runs inside user-mode Linux: namespaces, veth, netem)
set -uo pipefail

build=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
source "$source_dir/tests/support/e2e.sh"
make_work_dir path-cut-e2e
mkdir "$work/kept"

# 40 messages a second, the cut from 2 s to 7 s, then 8 s more: room for the path's return to be
# found by a heartbeat, however slow the build.
PATH_CUT_KEEP=$work/kept "$source_dir/tools/bench/path-cut-run" "$build" two 5 40 2 8 >"$work/result.json" \
  2>"$work/run.err"
status=$?
check "the path-cut run completed" test "$status" = 0
# One reading of the result line (each program start is slow inside the sandbox).
jq -r 'to_entries[] | "\(.key)=\(.value)"' "$work/result.json" >"$work/fields" 2>/dev/null
field() { sed -n "s/^$1=//p" "$work/fields"; }
for name in uplink_lost uplink_duplicates uplink_reordered downlink_lost downlink_duplicates downlink_reordered \
            associations_ended; do
  check "$name is 0 (got: $(field "$name"))" test "$(field "$name")" = 0
done
check "messages flowed" test "$(field sent)" -gt 0
kept=$work/kept
check "the primary path's loss is logged once" test "$(grep -c 'Path to 10.77.1.2 is unreachable' "$kept/relay.out")" = 1
check "its return is logged" grep -q 'Path to 10.77.1.2 is available' "$kept/relay.out"
check "the loss is counted" grep -qx 'plugin_sctp_path_changes_total{event="unreachable"} 1' "$kept/metrics.out"
check "the return is counted" grep -qx 'plugin_sctp_path_changes_total{event="available"} 1' "$kept/metrics.out"
check "both relay addresses are in the association's local addresses" \
  bash -c "grep -A2 'Local addresses' '$kept/relay.out' | grep -q '10.77.1.1\$' && grep -A2 'Local addresses' '$kept/relay.out' | grep -q '10.77.2.1\$'"
check "nothing on the relay's standard error" test ! -s "$kept/relay.err"

finish_checks "$work/run.err" 40 "path cut with two relay addresses: ok"
