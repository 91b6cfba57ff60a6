#!/usr/bin/env bash
# The pipelined uplink with three engine threads end to end: gNBs whose associations fall to
# every engine, per-stream order with nothing lost or sent twice across two AMFs, the summary
# line, and one exit line for every engine's held messages.
#   engine_threads_sctp_test.sh BUILD_FOLDER        (runs against a kernel SCTP stack)
set -uo pipefail

build=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
relay=$build/plugin
gnb_load=$build/tools/gnb_sim/gnb_load
load_check=$build/tools/gnb_sim/load_check
amf_sim=$build/tools/amf_sim/amf_sim
source "$source_dir/tests/support/e2e.sh"
require_tools "$relay" "$gnb_load" "$load_check" "$amf_sim"
make_work_dir engine-threads-e2e
cd "$work" || exit 1

wait_long() { wait_within 120 0.25 "$@"; }

api_port=$(free_port tcp)
n2_port=$(free_port sctp)
cat >plugin.conf <<CONF
PLUGIN:
{
  TIMESTAMP_FILE = "$work/timestamps.txt";
  UPLINK: { MODE = "pipelined"; ENGINE_THREADS = 3; CONNECTIONS_PER_AMF = 2; };
  INTERFACES:
  {
    NGAP: { INTERFACE_NAME = "lo"; IPV4_ADDRESS = "127.0.0.1"; PORT = $n2_port; };
    SBI:  { INTERFACE_NAME = "lo"; IPV4_ADDRESS = "127.0.0.1"; PORT = $api_port; };
    NRF:  { INTERFACE_NAME = "lo"; IPV4_ADDRESS = "127.0.0.1"; PORT = 8282; };
  };
};
CONF
"$relay" -c plugin.conf -o >relay.out 2>&1 &
relay_pid=$!
pids+=("$relay_pid")
api=http://127.0.0.1:$api_port/nplugin-dr/v1
wait_for 'curl -s -o /dev/null "$api/modify/AMFIP/127.0.0.1/8282"' || { cat relay.out >&2; exit 1; }
check "the summary shows the engine threads" grep -q "engine threads .......: 3$" relay.out

for name in a b; do
  address=127.0.0.$([[ $name == a ]] && echo 2 || echo 3)
  "$amf_sim" --listen "$address" --record "$name.jsonl" --quiet >"$name.out" 2>&1 &
  pids+=($!)
  wait_for 'grep -q "^listening" "$name.out"' || { cat "$name.out" >&2; exit 1; }
done
curl -s -X POST -d '[{"ip":"127.0.0.2"},{"ip":"127.0.0.3"}]' "$api/create/AmfIpList" >/dev/null

# 9 associations: three per engine, whatever ids the relay gives them.
"$gnb_load" --relay "127.0.0.1:$n2_port" --associations 9 --streams 4 --count 20 --rate 1000 --report load.json \
  >load.out 2>&1
check "the load ran ($(jq .sent load.json) sent)" test "$(jq .sent load.json)" = 720
wait_long '(($(grep -c "sending successful when calling" relay.out) >= 720))'
"$load_check" --report load.json a.jsonl b.jsonl >check.json
check "per-stream order, no loss, no duplicate ($(jq -c '[.arrived,.lost,.duplicates,.reordered,.misrouted]' check.json))" \
  test $? -eq 0
check "both AMFs took messages" test "$(lines_in a.jsonl)" -gt 0 -a "$(lines_in b.jsonl)" -gt 0

kill -TERM "$relay_pid"
wait "$relay_pid"
check "SIGTERM: status 0" test $? -eq 0
check "SIGTERM: one exit line for every engine" test "$(grep -c "Exit with .* uplink messages held" relay.out)" -eq 1
check "SIGTERM: it is the last line, with nothing held" \
  test "$(tail -n 1 relay.out | sed 's/^.*\[info \] //')" = \
  "Exit with 0 uplink messages held, not forwarded: 0 waiting, 0 sent without an answer"

((failures == 0)) && echo "engine threads: all checks passed"
exit $((failures > 0))
