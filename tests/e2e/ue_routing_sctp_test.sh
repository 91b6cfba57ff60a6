#!/usr/bin/env bash
# UE routing of an AMF pool end to end: the relay binary with ROUTING = "ue-sticky" and
# NON_UE = "all", three gNB associations and AMF simulators that answer with NGAP carrying
# UE identities. Each UE stays on one AMF through a real RAN's flow, the NG Setup reaches
# every AMF with one answer at each gNB, a joining AMF gets every gNB's request replayed, and
# a killed AMF is avoided by new UEs.
#   ue_routing_sctp_test.sh BUILD_FOLDER [MODE]   (runs against a kernel SCTP stack;
#                                                  MODE: the uplink engine, "synchronous" by default)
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

make_work_dir ue-routing
cd "$work" || exit 1

log_count() { grep -cF -- "$1" relay.out; }

# NGAP messages with known identities, and what a recorded request or a received line holds.
ngap() { "$ngap_tool" "$@"; }

api_port=$(free_port tcp)
n2_port=$(free_port sctp)
write_relay_config plugin.conf "$n2_port" "$api_port" \
  "  UPLINK: { MODE = \"$mode\"; ROUTING = \"ue-sticky\"; NON_UE = \"all\"; AMF_DOWN_SECONDS = 60; };"
"$relay" -c plugin.conf -o >relay.out 2>&1 &
relay_pid=$!
pids+=("$relay_pid")

declare -A amf_pid
start_pool_amf() {  # start_pool_amf ADDRESS NAME FIRST_AMF_UE_ID
  start_amf "$1" "$2" --ngap-answers --ue-id-base "$3" --downlink-to "127.0.0.1:$api_port"
  amf_pid[$2]=${pids[-1]}
}
# A and B give out the same AMF-UE-NGAP-IDs, as AMFs of a pool may.
start_pool_amf 127.0.0.2 amf_a 1
start_pool_amf 127.0.0.3 amf_b 1
api() { curl -s -m 5 "$@"; }
post_list() {
  local body="" a
  for a in "$@"; do body+="${body:+,}{\"ip\":\"$a\"}"; done
  api -X POST -d "[$body]" "http://127.0.0.1:$api_port/nplugin-dr/v1/create/AmfIpList" >/dev/null
}
wait_for 'api -o /dev/null "http://127.0.0.1:$api_port/nplugin-dr/v1/modify/AMFIP/127.0.0.1/8282"' ||
  { echo "the relay's API does not answer" >&2; cat relay.out >&2; exit 1; }
check "the summary shows the routing" grep -q "routing ..............: ue-sticky" relay.out
post_list 127.0.0.2 127.0.0.3

# --- three gNBs, each holding its association -------------------------------------------------
gnbs=(g1 g2 g3)
declare -A gnb_in
for g in "${gnbs[@]}"; do
  mkfifo "$g.in"
  "$gnb_sim" --relay "127.0.0.1:$n2_port" --hold <"$g.in" >"$g.out" 2>&1 &
  pids+=($!)
  exec {fd}>"$g.in"
  gnb_in[$g]=$fd
  wait_for 'grep -q "^up assoc=" "$g.out"' || { echo "gNB $g did not come up" >&2; exit 1; }
done
received() { ngap received <"$1.out"; }
count_received() { received "$1" | grep -c "^$2 " || true; }  # count_received GNB "KIND PROCEDURE"
recorded() { cat amf_a.jsonl amf_b.jsonl 2>/dev/null | ngap recorded; }

# --- NG Setup: every AMF gets each gNB's request, each gNB one answer --------------------------
setup=$(tr -d ' \n' <"$source_dir/tests/data/ngsetup_request.hex")
for g in "${gnbs[@]}"; do echo "send 0 $setup" >&"${gnb_in[$g]}"; done
wait_for '(($(log_count "Dropping an answer of procedure 21") >= 3))'
check "A got three NGSetupRequests" test "$(ngap recorded <amf_a.jsonl | grep -c ' 21 ')" -eq 3
check "B got three NGSetupRequests" test "$(ngap recorded <amf_b.jsonl | grep -c ' 21 ')" -eq 3
for g in "${gnbs[@]}"; do
  check "$g got one NGSetupResponse" test "$(count_received $g "32 21")" -eq 1
done

# --- a real RAN's flow: InitialUEMessage, the AMF's DownlinkNASTransport, UplinkNASTransports --
ues=4
for g in "${gnbs[@]}"; do ngap initial $(seq 1 $ues) >&"${gnb_in[$g]}"; done
for g in "${gnbs[@]}"; do
  wait_for '(($(grep -c "^recv " $g.out) >= 1 + ues))' || echo "$g: downlinks missing" >&2
done
for g in "${gnbs[@]}"; do ngap answers 3 <"$g.out" >&"${gnb_in[$g]}"; done
total=$((${#gnbs[@]} * ues * 4))
uplinks() { echo $(($(lines_in amf_a.jsonl) + $(lines_in amf_b.jsonl))); }
wait_for '(($(uplinks) >= total + 6))'
check "every UE message reached an AMF" test "$(recorded | grep -cv ' 21 ')" -eq "$total"
# Each (association, RAN-UE-NGAP-ID) appears at one AMF only, four times.
split=$(for amf in amf_a amf_b; do ngap recorded <$amf.jsonl | awk -v amf=$amf '$2 != 21 {print $1, $3, amf}'; done |
        sort -u | awk '{print $1, $2}' | uniq -d | wc -l)
check "no UE is split between AMFs" test "$split" -eq 0
per_ue=$(for amf in amf_a amf_b; do ngap recorded <$amf.jsonl | awk '$2 != 21 {print $1, $3}'; done | sort | uniq -c |
         awk '$1 != 4' | wc -l)
check "each UE's four messages went to one AMF" test "$per_ue" -eq 0
check "new UEs went to both AMFs" test "$(ngap recorded <amf_a.jsonl | grep -c ' 15 ')" -gt 0 -a \
  "$(ngap recorded <amf_b.jsonl | grep -c ' 15 ')" -gt 0

# --- learning from a downlink: a handover's target gNB answers with a RAN-UE-NGAP-ID of its own --
# The relay's id of g2's association: the one its messages from g2's port arrive on.
g2_port=$(sed -n 's/^up assoc=[0-9]* local=[0-9.]*:\([0-9]*\).*/\1/p' g2.out)
g2_assoc=$(sed -n "s/.*\[Assoc_id \([0-9]*\), Socket [0-9]*\] Received a msg.* from port $g2_port,.*/\1/p" relay.out | head -n 1)
b_before=$(lines_in amf_b.jsonl)
# AMF B, from its own address, sends a message for a UE the relay has not seen on g2.
curl -s -m 5 --interface 127.0.0.3 -X PUT -d "{\"n2_data\":\"$(ngap downlink 777 90)\"}" \
  "http://127.0.0.1:$api_port/nplugin-dr/v1/$g2_assoc/1" >/dev/null
wait_for '(($(grep -c "^recv " g2.out) >= 2 + ues))'
{ ngap uplink 777 90; ngap uplink 777 90; ngap uplink 777 91; } >&"${gnb_in[g2]}"
wait_for '(($(lines_in amf_b.jsonl) >= b_before + 3))'
check "the UE learnt from B's downlink went to B, also under a new RAN-UE-NGAP-ID" \
  test "$(ngap recorded <amf_b.jsonl | grep -cE "^$g2_assoc 46 (90|91)$")" -eq 3

# --- an AMF joins: every gNB's NGSetupRequest is replayed to it, no answer reaches a gNB --------
start_pool_amf 127.0.0.4 amf_c 1000
dropped=$(log_count "Dropping an answer of procedure 21")
post_list 127.0.0.2 127.0.0.3 127.0.0.4
wait_for '(($(lines_in amf_c.jsonl) >= 3))'
check "C got the three gNBs' NGSetupRequests" test "$(ngap recorded <amf_c.jsonl | grep -c ' 21 ')" -eq 3
wait_for '(($(log_count "Dropping an answer of procedure 21") >= dropped + 3))'
for g in "${gnbs[@]}"; do
  check "$g still has one NGSetupResponse" test "$(count_received $g "32 21")" -eq 1
done

# --- an AMF goes down: each new UE it refuses goes on to the next, and it is ejected -----------
kill "${amf_pid[amf_b]}"
wait "${amf_pid[amf_b]}" 2>/dev/null
before_a=$(lines_in amf_a.jsonl)
before_c=$(lines_in amf_c.jsonl)
# How often the choice meets B depends on what else is under way: new UEs go in batches until
# its refusals have ejected it.
new_ues=0
for batch in 1 2 3 4 5 6 7 8 9 10; do
  ngap initial $(seq $((10 + new_ues)) $((15 + new_ues))) >&"${gnb_in[g1]}"
  new_ues=$((new_ues + 6))
  wait_for '(($(lines_in amf_a.jsonl) + $(lines_in amf_c.jsonl) >= before_a + before_c + new_ues))'
  grep -qF "AMF 127.0.0.3 is ejected for " relay.out && break
done
check "B was ejected after its refusals" grep -qF "AMF 127.0.0.3 is ejected for " relay.out
check "the new UEs went to A and C" test $(($(lines_in amf_a.jsonl) + $(lines_in amf_c.jsonl))) -eq $((before_a + before_c + new_ues))

# --- a gNB leaves: its bindings go with it, the relay goes on ---------------------------------------
echo close >&"${gnb_in[g3]}"
wait_for '(($(log_count "Association ended, socket closed") >= 1))'
check "the relay is still running" kill -0 "$relay_pid"

finish_checks relay.out 60 "all UE routing checks passed ($mode)"
