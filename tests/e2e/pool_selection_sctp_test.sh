#!/usr/bin/env bash
# An AMF pool whose AMFs say who they are: the relay with ROUTING = "ue-sticky" and three AMFs
# in two sets (a: set 1 pointer 1, backup b; b: set 1 pointer 2; c: set 2 pointer 1). c fails
# every NG Setup at once while a and b answer it late: the gNB must get a success. c then
# tells of itself with an AMFConfigurationUpdate, which the gNB acknowledges to c only. UEs with a
# 5G-S-TMSI land on the AMF of their set and pointer; a drained AMF (AMFStatusIndication) takes
# no new UEs and its TMSI goes to its backup; an overloaded AMF (50 %) takes a smaller share.
#   pool_selection_sctp_test.sh BUILD_FOLDER [MODE]   (runs against a kernel SCTP stack;
#                                                      MODE: the uplink engine, "synchronous" by default)
set -uo pipefail

build=$(cd "$1" && pwd)
mode=${2:-synchronous}
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
relay=$build/plugin
gnb_sim=$build/tools/gnb_sim/gnb_sim
amf_sim=$build/tools/amf_sim/amf_sim
ngap_tool=$build/tools/amf_sim/ngap_tool
source "$source_dir/tests/support/e2e.sh"
require_tools "$relay" "$gnb_sim" "$amf_sim" "$ngap_tool"

make_work_dir pool-selection
cd "$work" || exit 1

ngap() { "$ngap_tool" "$@"; }

api_port=$(free_port tcp)
n2_port=$(free_port sctp)
# The failure must outwait a's late success.
write_relay_config plugin.conf "$n2_port" "$api_port" \
  "  UPLINK: { MODE = \"$mode\"; ROUTING = \"ue-sticky\"; FAN_OUT_FAILURE_WAIT_MS = 30000; };"
"$relay" -c plugin.conf -o >relay.out 2>&1 &
pids+=($!)

declare -A amf_address=([amf_a]=127.0.0.2 [amf_b]=127.0.0.3 [amf_c]=127.0.0.4)
# Each AMF serves the relay's AMF port on an address of its own, as in the other pool tests.
pool_amf() {  # pool_amf NAME FIRST_AMF_UE_ID OPTIONS...
  local name=$1 base=$2
  shift 2
  start_amf "${amf_address[$name]}" "$name" --ngap-answers --ue-id-base "$base" \
    --downlink-to "127.0.0.1:$api_port" --amf-name "${name/_/-}" --capacity 100 "$@"
}
pool_amf amf_a 1 --guami 1:1:1:amf-b --delay 300
pool_amf amf_b 1000 --guami 1:1:2 --delay 300
pool_amf amf_c 2000 --guami 1:2:1 --ng-setup-failure
command() { curl -s -m 5 -X POST -d "$2" "http://${amf_address[$1]}:8282/amf-sim/command" >/dev/null; }

wait_for 'curl -s -m 5 -o /dev/null "http://127.0.0.1:$api_port/nplugin-dr/v1/modify/AMFIP/127.0.0.1/8282"' ||
  { echo "the relay's API does not answer" >&2; cat relay.out >&2; exit 1; }
body=""
for name in amf_a amf_b amf_c; do body+="${body:+,}{\"ip\":\"${amf_address[$name]}\"}"; done
curl -s -m 5 -X POST -d "[$body]" "http://127.0.0.1:$api_port/nplugin-dr/v1/create/AmfIpList" >/dev/null

# --- one gNB and its NG Setup: c's failure comes first, the successes later -------------------------
mkfifo g.in
"$gnb_sim" --relay "127.0.0.1:$n2_port" --hold <g.in >g.out 2>&1 &
pids+=($!)
exec {gnb}>g.in
wait_for 'grep -q "^up assoc=" g.out' || { echo "the gNB did not come up" >&2; exit 1; }
count_received() { ngap received <g.out | grep -c "^$1 " || true; }  # count_received "KIND PROCEDURE"
echo "send 0 $(tr -d ' \n' <"$source_dir/tests/data/ngsetup_request.hex")" >&"$gnb"
wait_for '(($(count_received "32 21") >= 1))' || echo "no NGSetupResponse" >&2
check "the gNB got the success" test "$(count_received "32 21")" -eq 1
check "the gNB got no failure" test "$(count_received "64 21")" -eq 0
check "the failure was held for a success" grep -q "Holding the failure of procedure 21" relay.out

# --- c's AMFConfigurationUpdate is acknowledged to c only ---------------------------------------
command amf_c "config-update 100"
wait_for '(($(count_received "0 0") >= 1))' || echo "no AMFConfigurationUpdate at the gNB" >&2
ngap config-ack >&"$gnb"
acks_at() { ngap recorded <"$1.jsonl" | awk '$2 == 0' | wc -l; }
wait_for '(($(acks_at amf_c) >= 1))'
check "c got the acknowledgement" test "$(acks_at amf_c)" -eq 1
check "a and b did not" test "$(($(acks_at amf_a) + $(acks_at amf_b)))" -eq 0
check "c's update was learnt" grep -q "AMF 127.0.0.4: name amf-c, GUAMIs 00f110/1/2/1, capacity 100" relay.out
wait_for 'grep -q "AMF 127.0.0.2: name amf-a" relay.out && grep -q "AMF 127.0.0.3: name amf-b" relay.out'

# UE messages per AMF, by RAN-UE-NGAP-ID range: recorded "ASSOC 15 RAN".
ues_at() { ngap recorded <"$1.jsonl" | awk -v lo="$2" -v hi="$3" '$2 == 15 && $3 >= lo && $3 <= hi' | wc -l; }
all_ues() { cat amf_*.jsonl | ngap recorded | awk -v lo="$1" -v hi="$2" '$2 == 15 && $3 >= lo && $3 <= hi' | wc -l; }

# --- UEs with a 5G-S-TMSI land on their AMF ---------------------------------------------------------
ngap initial-tmsi 1 1 101 102 103 >&"$gnb"
ngap initial-tmsi 1 2 201 202 >&"$gnb"
ngap initial-tmsi 2 1 301 >&"$gnb"
wait_for '(($(all_ues 101 301) >= 6))'
check "set 1 pointer 1 reached a" test "$(ues_at amf_a 101 103)" -eq 3
check "set 1 pointer 2 reached b" test "$(ues_at amf_b 201 202)" -eq 2
check "set 2 pointer 1 reached c" test "$(ues_at amf_c 301 301)" -eq 1

# --- a drains: no new UEs, and its TMSI goes to its backup b -----------------------------------------
command amf_a status
wait_for '(($(count_received "0 1") >= 1))' && wait_for 'grep -q "AMF 127.0.0.2: .* 1 unavailable" relay.out'
check "the gNB got the AMFStatusIndication" test "$(count_received "0 1")" -eq 1
ngap initial $(seq 401 412) >&"$gnb"
ngap initial-tmsi 1 1 499 >&"$gnb"
wait_for '(($(all_ues 401 499) >= 13))'
check "the drained AMF took no new UE" test "$(ues_at amf_a 401 499)" -eq 0
check "its TMSI went to its backup" test "$(ues_at amf_b 499 499)" -eq 1

# --- b overloaded by 50 %: a smaller share than c --------------------------------------------------
command amf_b "overload-start - 50"
wait_for 'grep -q "AMF 127.0.0.3: .* overloaded (action -, reduction 50 %)" relay.out'
ngap initial $(seq 501 530) >&"$gnb"
wait_for '(($(all_ues 501 530) >= 30))'
at_b=$(ues_at amf_b 501 530)
at_c=$(ues_at amf_c 501 530)
check "the overloaded AMF took a share ($at_b)" test "$at_b" -gt 0
check "the overloaded AMF took less than the other ($at_b < $at_c)" test "$at_b" -lt "$at_c"
check "the drained AMF still took none" test "$(ues_at amf_a 501 530)" -eq 0

finish_checks relay.out 60 "all pool selection checks passed ($mode)"
