#!/usr/bin/env bash
# PLUGIN.AMF end to end, on both uplink engines: the relay forwards to the configured AMF list
# from its first message, before any AMF has POSTed one, on the configured AMF port; a POST
# still replaces the list.
#   amf_list_at_start_sctp_test.sh BUILD_FOLDER        (runs against a kernel SCTP stack)
set -uo pipefail

build=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
relay=$build/plugin
gnb_sim=$build/tools/gnb_sim/gnb_sim
amf_sim=$build/tools/amf_sim/amf_sim
source "$source_dir/tests/support/e2e.sh"
require_tools "$relay" "$gnb_sim" "$amf_sim"

make_work_dir amf-list-e2e
cd "$work" || exit 1
hex=$(tr -d ' \n' <"$source_dir/tests/data/ngsetup_request.hex")

for engine in synchronous pipelined; do
  mkdir "$engine" && cd "$engine" || exit 1
  amf_port=$(free_port tcp)
  api_port=$(free_port tcp)
  n2_port=$(free_port sctp)
  write_relay_config plugin.conf "$n2_port" "$api_port" "
  UPLINK: { MODE = \"$engine\"; };
  AMF: { ADDRESSES = [\"127.0.0.2\", \"127.0.0.3\"]; PORT = $amf_port; };"
  start_amf "127.0.0.2:$amf_port" amf_a
  start_amf "127.0.0.3:$amf_port" amf_b
  start_amf "127.0.0.4:$amf_port" amf_c
  "$relay" -c plugin.conf -o >relay.out 2>&1 &
  relay_pid=$!
  pids+=("$relay_pid")
  wait_for 'grep -qF "Create pthread to receive sctp message" relay.out' || { cat relay.out >&2; exit 1; }
  check "$engine: the summary shows the list and the port" \
    grep -qF "addresses at start ...: 127.0.0.2, 127.0.0.3" relay.out
  check "$engine: the summary shows the AMF port" grep -qF "uplink port ..........: $amf_port" relay.out

  "$gnb_sim" --relay "127.0.0.1:$n2_port" --hex "$hex" --stream 1 --count 4 --quiet >gnb1.out 2>&1
  wait_for '(($(lines_in amf_a.jsonl) + $(lines_in amf_b.jsonl) >= 4))'
  check "$engine: A got two of four without a POST" test "$(lines_in amf_a.jsonl)" -eq 2
  check "$engine: B got two of four without a POST" test "$(lines_in amf_b.jsonl)" -eq 2

  body='[{"ip":"127.0.0.4"}]'
  check "$engine: a POST is still taken" test "$(curl -s -m 5 -X POST -d "$body" \
    "http://127.0.0.1:$api_port/nplugin-dr/v1/create/AmfIpList")" = '{"status":"True"}'
  "$gnb_sim" --relay "127.0.0.1:$n2_port" --hex "$hex" --stream 1 --count 2 --quiet >gnb2.out 2>&1
  wait_for '(($(lines_in amf_c.jsonl) >= 2))'
  check "$engine: the POSTed list replaced the configured one" test "$(lines_in amf_c.jsonl)" -eq 2
  check "$engine: nothing more to A and B" test $(($(lines_in amf_a.jsonl) + $(lines_in amf_b.jsonl))) -eq 4
  cd "$work" || exit 1
done

finish_checks "$work/pipelined/relay.out" 40 "PLUGIN.AMF: the list at start and the AMF port, on both engines"
