#!/usr/bin/env bash
# The body of run-by-hand: two AMF simulators, the relay with CONFIG, the AMF list, one gNB
# NGSetupRequest and its answer, then SIGTERM. Prints each command as it runs it; ends with 0
# when every step worked, 1 with the reason when one did not.
#   by-hand.sh BUILD_FOLDER CONFIG
set -uo pipefail

build=${1:?usage: by-hand.sh BUILD_FOLDER CONFIG}
config=${2:?usage: by-hand.sh BUILD_FOLDER CONFIG}
top=$(cd "$(dirname "$0")/../.." && pwd)
data=$top/tests/data

# The relay's two ports, as the configuration gives them.
port_of() { sed -n "/^ *$1:/,/}/s/.*PORT = \([0-9]*\);.*/\1/p" "$config" | head -n 1; }
n2_port=$(port_of NGAP)
api_port=$(port_of SBI)
[[ -n $n2_port && -n $api_port ]] || { echo "by-hand: no NGAP or SBI port in $config" >&2; exit 1; }
api=http://127.0.0.1:$api_port/nplugin-dr/v1

work=$build/by-hand
rm -rf "$work"
mkdir -p "$work"
cd "$work" || exit 1
pids=()
trap 'for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done; wait 2>/dev/null' EXIT

step() { printf '\n$ %s\n' "$*"; }
fail() {
  echo "by-hand FAILED: $*" >&2
  [[ -f relay.out ]] && { echo "--- the relay said:" >&2; tail -n 15 relay.out >&2; }
  exit 1
}
# wait_for SECONDS 'CONDITION': polls the shell condition until it holds.
wait_for() {
  local deadline=$((SECONDS + $1))
  until eval "$2"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

step "amf_sim --listen 127.0.0.2 --record amf_a.jsonl --downlink-to 127.0.0.1:$api_port --downlink-file ngsetup_response.hex &"
"$build/tools/amf_sim/amf_sim" --listen 127.0.0.2 --record amf_a.jsonl --downlink-to "127.0.0.1:$api_port" \
  --downlink-file "$data/ngsetup_response.hex" >amf_a.out 2>&1 &
pids+=($!)
step "amf_sim --listen 127.0.0.3 --record amf_b.jsonl &"
"$build/tools/amf_sim/amf_sim" --listen 127.0.0.3 --record amf_b.jsonl >amf_b.out 2>&1 &
pids+=($!)
wait_for 10 'grep -q "^listening" amf_a.out && grep -q "^listening" amf_b.out' || fail "the AMF simulators did not start"

step "plugin -c $(basename "$config") -o -r &      # log: the console and ./plugin.log"
"$build/plugin" -c "$config" -o -r >relay.out 2>&1 &
relay=$!
pids+=($relay)
# The API answers once the relay has started; before that a request is refused.
wait_for 30 'curl -s -o /dev/null "$api/modify/AMFIP/127.0.0.1/8282"' ||
  fail "the relay's API did not answer on port $api_port"
echo "   the relay listens: N2 on port $n2_port, API on port $api_port"

step "curl -X POST -d '[{\"ip\":\"127.0.0.2\"},{\"ip\":\"127.0.0.3\"}]' $api/create/AmfIpList"
answer=$(curl -sS -X POST -d '[{"ip":"127.0.0.2"},{"ip":"127.0.0.3"}]' "$api/create/AmfIpList") ||
  fail "the address list was refused"
echo "   $answer"
[[ $answer == '{"status":"True"}' ]] || fail "unexpected answer to the address list: $answer"

step "gnb_sim --relay 127.0.0.1:$n2_port --hex-file ngsetup_request.hex --expect 1"
"$build/tools/gnb_sim/gnb_sim" --relay "127.0.0.1:$n2_port" --hex-file "$data/ngsetup_request.hex" --expect 1 \
  >gnb.out 2>&1 || fail "the gNB did not get its answer: $(cat gnb.out)"
sed 's/^/   /; s/\(hex=.\{60\}\).*/\1.../' gnb.out

step "cat amf_a.jsonl      # the uplink PUT as AMF A received it"
wait_for 10 '[[ -s amf_a.jsonl ]]' || fail "AMF A recorded nothing"
cut -c 1-160 amf_a.jsonl | sed 's/^/   /; s/$/.../'

step "kill -TERM %plugin   # the relay ends with status 0, ./plugin.log complete"
kill -TERM "$relay"
wait "$relay"
status=$?
pids=("${pids[@]:0:2}")
echo "   exit status $status"
((status == 0)) || fail "the relay ended with status $status"
grep -q "Initiate PLUGIN server endpoints done" plugin.log || fail "./plugin.log is incomplete"
echo
echo "by-hand: every step worked; the files are in $work"
