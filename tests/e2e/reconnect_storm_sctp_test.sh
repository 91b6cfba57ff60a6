#!/usr/bin/env bash
# A reconnect storm: 300 gNB associations opened at the same moment against one relay, none
# retried. Every one must be accepted (none refused) and have its NGSetupRequest answered by
# the AMF through the relay. The JSON line of gnb_storm (with the time until the last was up)
# is printed at the end.
#   reconnect_storm_sctp_test.sh BUILD_FOLDER [ASSOCIATIONS]   (runs against a kernel SCTP stack)
set -uo pipefail

build=$(cd "$1" && pwd)
associations=${2:-300}
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
relay=$build/plugin
gnb_storm=$build/tools/gnb_sim/gnb_storm
amf_sim=$build/tools/amf_sim/amf_sim
source "$source_dir/tests/support/e2e.sh"
require_tools "$relay" "$gnb_storm" "$amf_sim"

make_work_dir reconnect-storm
cd "$work" || exit 1

# Each association and each AMF connection holds a descriptor.
ulimit -n 4096 2>/dev/null || true
amf_port=$(free_port tcp)
api_port=$(free_port tcp)
n2_port=$(free_port sctp)
# The pipelined engine takes the 300 NGSetupRequests at once, as the storm brings them.
write_relay_config plugin.conf "$n2_port" "$api_port" "
  UPLINK: { MODE = \"pipelined\"; };
  AMF: { ADDRESSES = [\"127.0.0.2\"]; PORT = $amf_port; };"
start_amf "127.0.0.2:$amf_port" amf_a --ngap-answers --quiet --downlink-to "127.0.0.1:$api_port"
"$relay" -c plugin.conf -o >relay.out 2>&1 &
pids+=($!)
wait_for 'grep -qF "Create pthread to receive sctp message" relay.out' || { cat relay.out >&2; exit 1; }

"$gnb_storm" --relay "127.0.0.1:$n2_port" --setup-file "$source_dir/tests/data/ngsetup_request.hex" \
  --associations "$associations" --timeout 40 >storm.json 2>storm.err
cat storm.json storm.err
field() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' storm.json "$1"; }
check "all $associations associations up" test "$(field up)" -eq "$associations"
check "none refused" test "$(field refused)" -eq 0
check "every NG Setup answered" test "$(field answered)" -eq "$associations"
finish_checks relay.out 20 "$(cat storm.json)"
