#!/usr/bin/env bash
# A burst of downlinks to one association reaches the gNB at once: each message leaves the relay
# when its 200 is answered, not after the gNB's delayed acknowledgement of the one before
# (about 200 ms, which Nagle's algorithm would add to the 2nd to last message of the burst).
#   downlink_burst_sctp_test.sh BUILD_FOLDER        (runs against a kernel SCTP stack)
set -uo pipefail

build=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
source "$source_dir/tests/support/e2e.sh"
relay=$build/plugin
amf_sim=$build/tools/amf_sim/amf_sim
burst=$build/tools/bench/downlink_burst
require_tools "$relay" "$amf_sim" "$burst"

make_work_dir burst-e2e
cd "$work" || exit 1

n2_port=$(free_port sctp)
api_port=$(free_port)
cat >plugin.conf <<CONF
PLUGIN: { TIMESTAMP_FILE = "$work/timestamps.txt"; INTERFACES: {
  NGAP: { IPV4_ADDRESS = "127.0.0.1"; PORT = $n2_port; };
  SBI:  { IPV4_ADDRESS = "127.0.0.1"; PORT = $api_port; };
  NRF:  { IPV4_ADDRESS = "127.0.0.1"; PORT = 8282; };
}; };
CONF
"$relay" -c plugin.conf -o >relay.out 2>&1 &
pids+=($!)
"$amf_sim" --listen 127.0.0.2 --record amf.jsonl --quiet >amf.out 2>&1 &
pids+=($!)
wait_for 'grep -q "^listening" amf.out' || { echo "amf_sim did not start" >&2; exit 1; }
wait_for 'curl -s -m 5 -o /dev/null -X POST -d "[{\"ip\":\"127.0.0.2\"}]" "http://127.0.0.1:$api_port/nplugin-dr/v1/create/AmfIpList"' ||
  { echo "the relay's API does not answer" >&2; cat relay.out >&2; exit 1; }

result=$("$burst" "127.0.0.1:$n2_port" "127.0.0.1:$api_port" amf.jsonl 10) || { echo "the burst failed" >&2; exit 1; }
echo "$result"
gaps=${result#gaps_ms=}
gaps=${gaps%% *}
# The order of magnitude, not a time: held by Nagle, nine of the ten wait about 200 ms; sent at
# once, they wait a few milliseconds. One late scheduling of a busy machine is forgiven.
held=$(tr ',' '\n' <<<"$gaps" | awk '$1 >= 100' | wc -l)
check "at most one of ten downlinks waited 100 ms or more after its 200 ($held did)" test "$held" -le 1
((failures == 0))
