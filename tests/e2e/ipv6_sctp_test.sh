#!/usr/bin/env bash
# IPv6 on every side: a gNB associates over ::1, the AMF list names an AMF simulator on ::1
# without brackets, the AMF answers each uplink with a downlink PUT from ::1, and /healthz
# answers 200 with the API and the metrics listener on "::1".
#   ipv6_sctp_test.sh BUILD_FOLDER        (runs against a kernel SCTP stack)
set -uo pipefail

build=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
source "$source_dir/tests/support/e2e.sh"
relay=$build/plugin
gnb_sim=$build/tools/gnb_sim/gnb_sim
amf_sim=$build/tools/amf_sim/amf_sim
require_tools "$relay" "$gnb_sim" "$amf_sim"

make_work_dir ipv6-e2e
cd "$work" || exit 1

n2_port=$(free_port sctp)
api_port=$(free_port)
metrics_port=$(free_port)
cat >plugin.conf <<CONF
PLUGIN:
{
  ALGORITHM = "RR";
  TIMESTAMP_FILE = "$work/timestamps.txt";
  METRICS: { IPV4_ADDRESS = "::1"; PORT = $metrics_port; };
  INTERFACES:
  {
    NGAP: { INTERFACE_NAME = "lo"; IPV4_ADDRESS = "::1"; PORT = $n2_port; };
    SBI:  { INTERFACE_NAME = "lo"; IPV4_ADDRESS = "::1"; PORT = $api_port; };
    NRF:  { INTERFACE_NAME = "lo"; IPV4_ADDRESS = "::1"; PORT = 8282; };
  };
};
CONF
"$relay" -c plugin.conf -o >relay.out 2>relay.err &
pids+=($!)
start_amf ::1 amf --downlink-to "[::1]:$api_port" --quiet

health() { curl -s -m 5 -o health.body -w '%{http_code}' "http://[::1]:$metrics_port/healthz"; }
wait_for '[[ $(health) != 000 ]]' || { echo "no metrics listener on ::1" >&2; cat relay.out relay.err >&2; exit 1; }
api="http://[::1]:$api_port/nplugin-dr/v1"
check "the AMF list takes ::1 without brackets" \
  test "$(curl -s -m 5 -X POST -d '[{"ip":"::1"}]' "$api/create/AmfIpList")" = '{"status":"True"}'
check "/healthz is 200 with the API on ::1" test "$(health)" = 200

check "three uplinks over ::1 and their downlinks from ::1" \
  "$gnb_sim" --relay "[::1]:$n2_port" --hex 0a0b0c --stream 1 --count 3 --expect 3 --quiet
check "the AMF got the three uplinks" test "$(grep -c '"method":"PUT"' amf.jsonl)" = 3
check "the Host header brackets the AMF's address" grep -q '"host":"\[::1\]:8282"' amf.jsonl
check "the association's peer is logged as IPv6" grep -q -- "- Addr: ::1" relay.out
check "the N2 listener is bound to ::1 alone" grep -q "Set N2 AMF IPv4 Addr, port: ::1, $n2_port" relay.out
check "nothing on standard error" test ! -s relay.err

finish_checks relay.out 40 "IPv6 end to end: ok"
