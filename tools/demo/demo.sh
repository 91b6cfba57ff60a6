#!/usr/bin/env bash
# The account of one run of the relay with a gNB simulator and two AMF simulators, all on
# loopback. Ends with 0 when every step worked, otherwise with 1 and the reason.
set -uo pipefail

build=${1:?usage: demo.sh BUILD_FOLDER}
top=$(cd "$(dirname "$0")/../.." && pwd)
plugin=$build/plugin
gnb_sim=$build/tools/gnb_sim/gnb_sim
amf_sim=$build/tools/amf_sim/amf_sim
ngap_tool=$build/tools/amf_sim/ngap_tool
request_hex=$(tr -d '\n' <"$top/tests/data/ngsetup_request.hex")
response_hex=$(tr -d '\n' <"$top/tests/data/ngsetup_response.hex")
api=http://127.0.0.1:8090/nplugin-dr/v1

work=$(mktemp -d "${TMPDIR:-/tmp}/plugin-demo.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

say() { printf '\n== %s\n' "$*"; }
show() { printf '   %s\n' "$@"; }
fail() {
  printf '\ndemo FAILED: %s\n' "$*" >&2
  if [[ -f $work/relay.out ]]; then
    printf -- '--- last lines of the relay output:\n' >&2
    tail -n 20 "$work/relay.out" >&2
  fi
  exit 1
}
for binary in "$plugin" "$gnb_sim" "$amf_sim" "$ngap_tool"; do
  [[ -x $binary ]] || fail "$binary is missing: build first (make build)"
done

# Waits (up to 30 s) until `file` holds a line matching `pattern`.
wait_for_line() {
  local file=$1 pattern=$2
  for _ in $(seq 300); do
    grep -q -E "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
# The relay logs to the console too (flushed at every line), so its progress is read from there;
# ./plugin.log is buffered until the relay ends.
log_lines() { grep -c -E "$1" "$work/relay.out" 2>/dev/null || true; }

cd "$work"
cat >plugin.conf <<CONF
PLUGIN:
{
  ALGORITHM = "OMF";
  TIMESTAMP_FILE = "$work/plugin_timestamp.txt";
  OMF_SLOTS = ["127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"];
  INTERFACES:
  {
    NGAP: { INTERFACE_NAME = "lo"; IPV4_ADDRESS = "127.0.0.1"; PORT = 38412; };
    SBI:  { INTERFACE_NAME = "lo"; IPV4_ADDRESS = "127.0.0.1"; PORT = 8090; };
    NRF:  { INTERFACE_NAME = "lo"; IPV4_ADDRESS = "127.0.0.1"; PORT = 8282; };
  };
};
CONF

say "Starting two AMF simulators and the relay"
"$amf_sim" --listen 127.0.0.2 --record amf_a.jsonl --quiet \
  --downlink-to 127.0.0.1:8090 --downlink-file "$top/tests/data/ngsetup_response.hex" >amf_a.out 2>&1 &
pids+=($!)
"$amf_sim" --listen 127.0.0.3 --record amf_b.jsonl --quiet >amf_b.out 2>&1 &
pids+=($!)
wait_for_line amf_a.out '^listening' || fail "AMF simulator A did not start: $(cat amf_a.out)"
wait_for_line amf_b.out '^listening' || fail "AMF simulator B did not start: $(cat amf_b.out)"
show "AMF A on 127.0.0.2:8282 (answers every uplink with an NGSetupResponse downlink)"
show "AMF B on 127.0.0.3:8282"

"$plugin" -c plugin.conf -o -r >relay.out 2>&1 &
relay=$!
pids+=($relay)
wait_for_line relay.out 'Initiate PLUGIN server endpoints done' || fail "the relay did not start"
for _ in $(seq 300); do
  curl -s -o /dev/null "$api/" && break
  sleep 0.1
done
show "relay: N2 (SCTP) on 127.0.0.1:38412, API on 127.0.0.1:8090, log in ./plugin.log"
grep -E 'configurations\] \[info \] +(ip|port|algorithm)' relay.out | sed 's/^.*\] \[info \] /   config:/' | head -n 8

say "The AMF side sets the address list of the uplink rotation: [127.0.0.2]"
answer=$(curl -s -X POST -d '[{"ip":"127.0.0.2"}]' "$api/create/AmfIpList")
show "POST /nplugin-dr/v1/create/AmfIpList -> $answer"
[[ $answer == '{"status":"True"}' ]] || fail "unexpected answer to the list replacement: $answer"

say "A gNB associates over SCTP and sends its NGSetupRequest (${#request_hex} hex digits) on stream 0"
"$gnb_sim" --relay 127.0.0.1:38412 --stream 0 --hex "$request_hex" --expect 1 --timeout 15 >gnb.out 2>&1 ||
  fail "the gNB did not get its answer: $(cat gnb.out)"
record=$(head -n 1 amf_a.jsonl)
show "AMF A received:"
show "  $record"
path=$(sed -E 's/.*"path":"([^"]*)".*/\1/' <<<"$record")
assoc=$(sed -E 's#.*/plugin_n2/([0-9]+)/[0-9]+$#\1#' <<<"$path")
grep -q "\"method\":\"PUT\"" <<<"$record" || fail "the uplink was not a PUT"
grep -q "\\\\\"n2_data\\\\\":\\\\\"$request_hex\\\\\"" <<<"$record" || fail "the uplink body does not carry the NGSetupRequest"
show "AMF A answered with the NGSetupResponse: PUT /nplugin-dr/v1/$assoc/0 to the relay"
received=$(grep '^recv ' gnb.out | head -n 1)
show "gNB received: ${received:0:90}..."
[[ $received == *"stream=0 ppid=60 "* ]] || fail "the answer did not arrive on stream 0 with PPID 60: $received"
[[ ${received##*hex=} == "$response_hex" ]] || fail "the gNB's bytes differ from the NGSetupResponse"
show "byte for byte the NGSetupResponse (${#response_hex} hex digits), on stream 0 with PPID 60"
show "time stamp file: $(wc -l <plugin_timestamp.txt) line(s), e.g. '$(head -n 1 plugin_timestamp.txt | tr '\t' ' ')'"

say "The address list becomes [127.0.0.2, 127.0.0.3]; the next four uplink messages rotate over it"
answer=$(curl -s -X POST -d '[{"ip":"127.0.0.2"},{"ip":"127.0.0.3"}]' "$api/create/AmfIpList")
show "POST /nplugin-dr/v1/create/AmfIpList -> $answer"
urls_before=$(log_lines 'Send N2 message to AMF , AMF URL')
"$gnb_sim" --relay 127.0.0.1:38412 --stream 1 --hex 0a0b0c0d --count 4 --quiet >gnb2.out 2>&1 ||
  fail "the second gNB could not send: $(cat gnb2.out)"
for _ in $(seq 300); do
  (($(log_lines 'HTTP Code:') >= urls_before + 4)) && break
  sleep 0.1
done
order=$(grep -E 'Send N2 message to AMF , AMF URL' relay.out | tail -n +$((urls_before + 1)) |
  sed -E 's#.*http://([0-9.]+):.*#\1#' | paste -s -d ' ')
show "uplink messages went to: $order"
[[ $order == "127.0.0.3 127.0.0.2 127.0.0.3 127.0.0.2" ]] ||
  fail "unexpected rotation: $order (the counter goes on from 1, so 1..4 mod 2 give B A B A)"
show "the counter is not reset by a replacement: the second message of the process takes position 1"

say "Four AMF instances report their load; the fourth report completes a round"
reports=("127.0.0.2 3 1000000" "127.0.0.3 2 500000" "127.0.0.4 9 250000" "127.0.0.5 1 200000")
for i in 0 1 2 3; do
  read -r ip queue capability <<<"${reports[$i]}"
  body="{\"n2_data\":\"\",\"ip_address\":\"$ip\",\"current_message_queue_len\":$queue,\"capability\":$capability}"
  answer=$(curl -s -X POST -d "$body" "$api/$i/algorithm/omf")
  show "slot $i ($ip, queue $queue, capability $capability) -> \"$answer\""
done
[[ $answer == $'Updated \n' || $answer == 'Updated ' ]] || fail "the fourth report did not complete a round"
wait_for_line relay.out 'Updated weight' || fail "no weights were logged"
weights=$(grep 'Updated weight' relay.out | tail -n 1 | sed 's/.*Updated weight, //')
show "relay log: $weights"
[[ $weights == "weight[0]=4, weight[1]=8, weight[2]=16, weight[3]=20" ]] || fail "unexpected weights: $weights"

say "The AMF side changes the current AMF address"
code=$(curl -s -o /dev/null -w '%{http_code}' "$api/modify/AMFIP/127.0.0.3/8282")
show "GET /nplugin-dr/v1/modify/AMFIP/127.0.0.3/8282 -> $code"
grep -E 'amf_ip = ' relay.out | tail -n 2 | sed 's/^.*\] \[info \] /   relay log: /'

say "AMF pool routing: a second relay with ROUTING = \"ue-sticky\" and NON_UE = \"all\""
cat >pool.conf <<CONF
PLUGIN:
{
  ALGORITHM = "RR";
  TIMESTAMP_FILE = "$work/pool_timestamp.txt";
  UPLINK: { ROUTING = "ue-sticky"; NON_UE = "all"; };
  INTERFACES:
  {
    NGAP: { INTERFACE_NAME = "lo"; IPV4_ADDRESS = "127.0.0.1"; PORT = 38413; };
    SBI:  { INTERFACE_NAME = "lo"; IPV4_ADDRESS = "127.0.0.1"; PORT = 8091; };
    NRF:  { INTERFACE_NAME = "lo"; IPV4_ADDRESS = "127.0.0.1"; PORT = 8282; };
  };
};
CONF
for amf in "c 127.0.0.6 1 1:1:1" "d 127.0.0.7 500 1:2:1"; do
  read -r name address base guami <<<"$amf"
  "$amf_sim" --listen "$address" --record "amf_$name.jsonl" --quiet --ngap-answers --ue-id-base "$base" \
    --amf-name "amf-$name" --guami "$guami" --downlink-to 127.0.0.1:8091 >"amf_$name.out" 2>&1 &
  pids+=($!)
  wait_for_line "amf_$name.out" '^listening' || fail "AMF simulator $name did not start"
done
show "AMF C on 127.0.0.6 (AMF Set 1) and AMF D on 127.0.0.7 (AMF Set 2), each answering as an AMF of a pool"
"$plugin" -c pool.conf -o >pool.out 2>&1 &
pool=$!
pids+=($pool)
wait_for_line pool.out 'Initiate PLUGIN server endpoints done' || fail "the second relay did not start"
for _ in $(seq 300); do
  [[ $(curl -s -X POST -d '[{"ip":"127.0.0.6"},{"ip":"127.0.0.7"}]' http://127.0.0.1:8091/nplugin-dr/v1/create/AmfIpList) == \
     '{"status":"True"}' ]] && break
  sleep 0.1
done
mkfifo pool_gnb.in
"$gnb_sim" --relay 127.0.0.1:38413 --hold <pool_gnb.in >pool_gnb.out 2>&1 &
pids+=($!)
exec {pool_gnb}>pool_gnb.in
wait_for_line pool_gnb.out '^up assoc=' || fail "the gNB did not associate with the second relay"
echo "send 0 $request_hex" >&$pool_gnb
wait_for_line pool.out 'Dropping an answer of procedure 21' || fail "the second NGSetupResponse was not dropped"
show "the gNB's NGSetupRequest reached C ($(grep -c . amf_c.jsonl) request) and D ($(grep -c . amf_d.jsonl) request);"
show "the gNB received $(grep -c '^recv ' pool_gnb.out) answer; relay: $(grep -o 'Dropping an answer.*' pool.out)"
"$ngap_tool" initial 1 2 >&$pool_gnb
for _ in $(seq 300); do (($(grep -c '^recv ' pool_gnb.out) >= 3)) && break; sleep 0.1; done
"$ngap_tool" answers 2 <pool_gnb.out >&$pool_gnb
for _ in $(seq 300); do (($(cat amf_c.jsonl amf_d.jsonl | wc -l) >= 8)) && break; sleep 0.1; done
show "two UEs: an InitialUEMessage each, the AMF's DownlinkNASTransport, two UplinkNASTransport answers;"
show "what each AMF received (association, procedure, RAN-UE-NGAP-ID):"
for name in c d; do
  show "  AMF $name: $("$ngap_tool" recorded <amf_$name.jsonl | tr '\n' ';' | sed 's/;/; /g')"
done
split=$(for name in c d; do "$ngap_tool" recorded <amf_$name.jsonl | awk -v a=$name '$2 != 21 {print $3, a}'; done |
        sort -u | awk '{print $1}' | uniq -d)
[[ -z $split ]] || fail "a UE's messages were split between the AMFs: RAN-UE-NGAP-ID $split"
(($(cat amf_c.jsonl amf_d.jsonl | wc -l) == 8)) || fail "the AMFs did not receive the 8 messages expected"
show "each UE stayed on one AMF"

say "The pool's AMFs told the relay who they are: a returning UE reaches its AMF, a drained AMF takes no new UE"
grep -o 'AMF 127.0.0.[67]: name.*' pool.out | sort -u | sed 's/^/   relay log: /'
"$ngap_tool" initial-tmsi 2 1 7 >&$pool_gnb
for _ in $(seq 300); do (($("$ngap_tool" recorded <amf_d.jsonl | grep -c ' 15 7$') >= 1)) && break; sleep 0.1; done
(($("$ngap_tool" recorded <amf_d.jsonl | grep -c ' 15 7$') == 1)) || fail "the UE of AMF Set 2 did not reach D"
show "a UE whose 5G-S-TMSI names AMF Set 2, Pointer 1 reached D"
curl -s -X POST -d status http://127.0.0.6:8282/amf-sim/command >/dev/null
wait_for_line pool.out 'AMF 127.0.0.6: .* 1 unavailable' || fail "the relay did not learn that C is drained"
show "C sent an AMFStatusIndication; relay: $(grep -o 'AMF 127.0.0.6: .* 1 unavailable.*' pool.out | tail -n 1)"
"$ngap_tool" initial 21 22 23 24 >&$pool_gnb
for _ in $(seq 300); do (($("$ngap_tool" recorded <amf_d.jsonl | grep -c ' 15 2[1-4]$') >= 4)) && break; sleep 0.1; done
(($("$ngap_tool" recorded <amf_c.jsonl | grep -c ' 15 2[1-4]$') == 0)) || fail "the drained AMF C took a new UE"
show "four new UEs: all on D ($("$ngap_tool" recorded <amf_d.jsonl | grep -c ' 15 2[1-4]$')), none on the drained C"
echo close >&$pool_gnb
kill -TERM "$pool"
wait "$pool"

say "SIGTERM ends the relay"
kill -TERM "$relay"
wait "$relay"
status=$?
show "exit status $status; $(wc -l <plugin.log) lines in ./plugin.log"
((status == 0)) || fail "the relay ended with status $status"
grep -q 'new  amf_ip = (127.0.0.3)' plugin.log || fail "lines logged before the signal are missing from the log file"

printf '\ndemo: every step worked\n'
