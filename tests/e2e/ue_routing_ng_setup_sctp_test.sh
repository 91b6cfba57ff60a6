#!/usr/bin/env bash
# An AMF pool whose AMFs, like real ones, drop every NGAP message on an association that has
# had no NG Setup (amf_sim --require-ng-setup): the relay with ROUTING = "ue-sticky" and NON_UE
# left to its default, three such AMFs, one of which joins by a list replacement after the
# gNBs' NG Setup, and four gNB associations, each with its NG Setup and then new UEs. Every UE
# message must reach an AMF that had its association's NGSetupRequest (none is recorded as
# dropped, every UE has its answer), and every gNB exactly one NGSetupResponse.
#   ue_routing_ng_setup_sctp_test.sh BUILD_FOLDER [MODE]   (runs against a kernel SCTP stack;
#                                                           MODE: the uplink engine, "synchronous" by default)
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

make_work_dir ue-routing-ng-setup
cd "$work" || exit 1

ngap() { "$ngap_tool" "$@"; }

api_port=$(free_port tcp)
n2_port=$(free_port sctp)
write_relay_config plugin.conf "$n2_port" "$api_port" \
  "  UPLINK: { MODE = \"$mode\"; ROUTING = \"ue-sticky\"; };"
"$relay" -c plugin.conf -o >relay.out 2>&1 &
relay_pid=$!
pids+=("$relay_pid")

amfs=(amf_a amf_b amf_c)
declare -A amf_address=([amf_a]=127.0.0.2 [amf_b]=127.0.0.3 [amf_c]=127.0.0.4)
start_pool_amf() {  # start_pool_amf NAME FIRST_AMF_UE_ID
  start_amf "${amf_address[$1]}" "$1" --ngap-answers --require-ng-setup --ue-id-base "$2" \
    --downlink-to "127.0.0.1:$api_port"
}
post_list() {
  local body="" name
  for name in "$@"; do body+="${body:+,}{\"ip\":\"${amf_address[$name]}\"}"; done
  curl -s -m 5 -X POST -d "[$body]" "http://127.0.0.1:$api_port/nplugin-dr/v1/create/AmfIpList" >/dev/null
}
start_pool_amf amf_a 1
start_pool_amf amf_b 1000
wait_for 'curl -s -m 5 -o /dev/null "http://127.0.0.1:$api_port/nplugin-dr/v1/modify/AMFIP/127.0.0.1/8282"' ||
  { echo "the relay's API does not answer" >&2; cat relay.out >&2; exit 1; }
post_list amf_a amf_b

# --- four gNBs, each holding its association, each with its NG Setup -------------------------------
gnbs=(g1 g2 g3 g4)
declare -A gnb_in
for g in "${gnbs[@]}"; do
  mkfifo "$g.in"
  "$gnb_sim" --relay "127.0.0.1:$n2_port" --hold <"$g.in" >"$g.out" 2>&1 &
  pids+=($!)
  exec {fd}>"$g.in"
  gnb_in[$g]=$fd
  wait_for 'grep -q "^up assoc=" "$g.out"' || { echo "gNB $g did not come up" >&2; exit 1; }
done
count_received() { ngap received <"$1.out" | grep -c "^$2 " || true; }  # count_received GNB "KIND PROCEDURE"
setup=$(tr -d ' \n' <"$source_dir/tests/data/ngsetup_request.hex")
for g in "${gnbs[@]}"; do echo "send 0 $setup" >&"${gnb_in[$g]}"; done
for g in "${gnbs[@]}"; do
  wait_for '(($(count_received $g "32 21") >= 1))' || echo "$g: no NGSetupResponse" >&2
done

# --- C joins after the NG Setup; then the new UEs, at once -------------------------------------------
start_pool_amf amf_c 2000
post_list amf_a amf_b amf_c
ues=6
for g in "${gnbs[@]}"; do ngap initial $(seq 1 $ues) >&"${gnb_in[$g]}"; done
total=$((${#gnbs[@]} * ues))
ue_messages() { cat amf_*.jsonl | ngap recorded | grep -c ' 15 ' || true; }
wait_for '(($(ue_messages) >= total))'
check "every UE message reached an AMF" test "$(ue_messages)" -eq "$total"
answers() {
  local g sum=0
  for g in "${gnbs[@]}"; do sum=$((sum + $(count_received $g "0 4"))); done
  echo $sum
}
# A dropped message has no answer: the wait ends at its bound then.
wait_for '(($(answers) >= total))'
for name in "${amfs[@]}"; do
  dropped=$(grep -c '"dropped":true' "$name.jsonl")
  ue_count=$(ngap recorded <"$name.jsonl" | grep -c ' 15 ')
  setups=$(ngap recorded <"$name.jsonl" | grep -c ' 21 ')
  check "$name dropped none of its $ue_count UE messages ($dropped dropped; it had $setups NGSetupRequests)" \
    test "$dropped" -eq 0
done
check "new UEs went to the AMF that joined late" test "$(ngap recorded <amf_c.jsonl | grep -c ' 15 ')" -gt 0
check "every UE had its answer ($(answers) of $total)" test "$(answers)" -eq "$total"
for g in "${gnbs[@]}"; do
  check "$g got exactly one NGSetupResponse" test "$(count_received $g "32 21")" -eq 1
done

finish_checks relay.out 60 "all NG Setup pool checks passed ($mode)"
