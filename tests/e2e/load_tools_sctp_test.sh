#!/usr/bin/env bash
# The load tool and its checker against the relay: tagged messages on several associations and
# streams reach the AMF simulators in order, their downlinks come back in order, and the
# checkers find the duplicates, reorderings, losses and misroutes put into what they read.
# Then the new-UE timer: each gNB's NG Setup and every UE's DownlinkNASTransport come back.
#   load_tools_sctp_test.sh BUILD_FOLDER        (runs against a kernel SCTP stack)
set -uo pipefail

build=$(cd "$1" && pwd)
script_dir=$(cd "$(dirname "$0")" && pwd)
relay=$build/plugin
gnb_load=$build/tools/gnb_sim/gnb_load
load_check=$build/tools/gnb_sim/load_check
ue_answers=$build/tools/gnb_sim/ue_answers
amf_sim=$build/tools/amf_sim/amf_sim
source "$script_dir/../support/e2e.sh"
require_tools "$relay" "$gnb_load" "$load_check" "$ue_answers" "$amf_sim"

make_work_dir load-tools
cd "$work" || exit 1

field() { jq -r "$1" "$2"; }  # field JQ_FILTER FILE

n2_port=$(free_port sctp)
api_port=$(free_port tcp)
write_relay_config plugin.conf "$n2_port" "$api_port"
"$relay" -c plugin.conf -o >relay.out 2>&1 &
pids+=($!)
api=http://127.0.0.1:$api_port/nplugin-dr/v1
start_amf 127.0.0.2 echo --downlink-to "127.0.0.1:$api_port" --quiet
start_amf 127.0.0.3 amf_b --quiet
start_amf 127.0.0.4 amf_c --quiet
wait_for 'curl -s -o /dev/null "$api/modify/AMFIP/127.0.0.1/8282"' || { echo "the relay's API does not answer" >&2; exit 1; }
set_list() { curl -s -X POST -d "$1" "$api/create/AmfIpList" >/dev/null; }

# --- closed loop through an echoing AMF: every message comes back on its stream, in order --------
set_list '[{"ip":"127.0.0.2"}]'
"$gnb_load" --relay "127.0.0.1:$n2_port" --associations 4 --streams 3 --window 2 --count 10 --size 200 \
  --report echo.report >echo.log 2>&1
check "closed loop: gnb_load succeeds" test $? -eq 0
check "closed loop: 120 sent, 120 back, none missing, in order (got: $(jq -c '[.sent,.received,.missing,.duplicates,.reordered,.misdelivered]' echo.report))" \
  test "$(jq -c '[.sent,.received,.missing,.duplicates,.reordered,.misdelivered,.size]' echo.report)" = "[120,120,0,0,0,0,200]"
check "closed loop: the AMF side has all 120 in order" "$load_check" --report echo.report echo.jsonl

# --- open loop over two AMFs: one order across both record files --------------------------------
# Five streams in turn over two AMFs in turn: each stream's messages alternate between the AMFs.
set_list '[{"ip":"127.0.0.3"},{"ip":"127.0.0.4"}]'
"$gnb_load" --relay "127.0.0.1:$n2_port" --associations 5 --streams 1 --rate 200 --count 8 --run 41 \
  --report pair.report --send-times pair.sends --no-delay >pair.log 2>&1
check "open loop: gnb_load succeeds" test $? -eq 0
check "open loop: 40 sent" test "$(field .sent pair.report)" = 40
# The tool is done once the stack took its messages; the relay forwards them one after the other.
wait_for '(($(cat amf_b.jsonl amf_c.jsonl | wc -l) >= 40))' || echo "the AMFs did not get 40 requests" >&2
"$load_check" --report pair.report amf_b.jsonl amf_c.jsonl >pair.check
check "open loop: the checker passes both AMFs' records" test $? -eq 0
check "open loop: 40 arrived, none lost" test "$(jq -c '[.arrived,.lost,.duplicates,.reordered]' pair.check)" = "[40,0,0,0]"
# Send times against receipts, amf_c taken as a blackholed AMF: a message it received holds its
# stream, so some of each stream's later messages are left out; every other one counts, and
# arrived within the (generous: this is no timing) bound.
"$load_check" --report pair.report --send-times pair.sends --within 600000 --held-by amf_c.jsonl amf_b.jsonl \
  >pair.timely
check "send times: one line per message" test "$(wc -l <pair.sends)" -eq 40
timely=$(jq -c '.timely | [.sent, .counted + .behind_held, .within == .counted, .never_arrived,
                           .behind_held > 0 and .behind_held < 40]' pair.timely)
check "send times: the held AMF's streams left out, the rest in time ($(jq -c .timely pair.timely))" \
  test "$timely" = "[40,40,true,0,true]"
check "open loop: each AMF got half" test "$(wc -l <amf_b.jsonl)" -eq 20 -a "$(wc -l <amf_c.jsonl)" -eq 20
jq -r .path amf_b.jsonl | sort -u >paths_b
jq -r .path amf_c.jsonl | sort -u >paths_c
check "open loop: streams went to both AMFs" test -n "$(comm -12 paths_b paths_c)"

# --- the checker finds what is put into the records ---------------------------------------------
# One record doubled; the times of two records of one stream swapped (in the one AMF's records of
# the closed loop); one record left out; one record on the path of another stream. Each case: its
# report, its record files, the counts it must show.
first_path=$(head -n 1 echo.jsonl | jq -r .path)
first_of_stream=$(grep -nF "\"path\":\"$first_path\"" echo.jsonl | sed -n 1p | cut -d: -f1)
later_of_stream=$(grep -nF "\"path\":\"$first_path\"" echo.jsonl | sed -n 2p | cut -d: -f1)
jq -c --argjson a "$first_of_stream" --argjson b "$later_of_stream" -s \
  '.[$a-1].received_ns as $x | .[$a-1].received_ns = .[$b-1].received_ns | .[$b-1].received_ns = $x | .[]' \
  echo.jsonl >swapped.jsonl
{ cat amf_b.jsonl; head -n 1 amf_b.jsonl; } >doubled.jsonl
sed 5d amf_b.jsonl >missing.jsonl
sed '2s#\(plugin_n2/[0-9]*/\)[0-9]*"#\19"#' amf_b.jsonl >misrouted.jsonl
for case in "doubled pair 1 0 0 0" "swapped echo 0 1 0 0" "missing pair 0 0 1 0" "misrouted pair 0 0 0 1"; do
  read -r name report dup reord lost misrouted <<<"$case"
  files=("$name.jsonl")
  [[ $report == pair ]] && files+=(amf_c.jsonl)
  "$load_check" --report "$report.report" "${files[@]}" >"$name.check"
  status=$?
  got=$(jq -c '[.duplicates,.reordered,.lost,.misrouted]' "$name.check")
  check "checker: $name records show $dup/$reord/$lost/$misrouted (got $got)" test "$got" = "[$dup,$reord,$lost,$misrouted]"
  check "checker: $name records fail the check" test "$status" -eq 1
done
"$load_check" --report pair.report --allow-lost 1 missing.jsonl amf_c.jsonl >/dev/null
check "checker: one lost message passes with --allow-lost 1" test $? -eq 0
check "checker: a record file of another run is not counted" \
  test "$("$load_check" --report pair.report echo.jsonl | jq -c '[.other,.arrived,.lost]')" = "[120,0,40]"

# --- the load tool finds a downlink that came twice and one for another association ------------
set_list '[{"ip":"127.0.0.2"}]'
"$gnb_load" --relay "127.0.0.1:$n2_port" --associations 2 --streams 2 --count 3 --run 43 --drain 30 \
  --progress 0.05 --report inject.report >inject.log 2>&1 &
load_pid=$!
pids+=("$load_pid")
wait_for '(($(wc -l <echo.jsonl) >= 120 + 12))' || echo "the last run's uplinks did not arrive" >&2
downlink_again() {  # downlink_again RECORD_LINE [ASSOCIATION]: PUT that record's n2_data back
  local record path hex
  record=$(sed -n "${1}p" echo.jsonl)
  path=$(jq -r .path <<<"$record")
  hex=$(jq -r '.body | fromjson | .n2_data' <<<"$record")
  path=${path#/namf-comm/v1/plugin_n2/}
  [[ -n ${2:-} ]] && path=$2/${path#*/}
  curl -s -o /dev/null -X PUT -d "{\"n2_data\":\"$hex\"}" "$api/$path"
}
first_assoc=$(sed -n 121p echo.jsonl | jq -r .path | cut -d/ -f5)
other_assoc=$(tail -n 12 echo.jsonl | jq -r .path | cut -d/ -f5 | grep -vx "$first_assoc" | head -n 1)
wait_for 'grep -q " received=12 " inject.log' || echo "the echoes did not all come back" >&2
downlink_again 121
downlink_again 121 "$other_assoc"
kill -INT "$load_pid"
wait "$load_pid"
status=$?
got=$(jq -c '[.sent,.duplicates,.misdelivered]' inject.report)
check "load tool: a doubled downlink and a foreign one are found (got $got)" test "$got" = "[12,1,1]"
check "load tool: a doubled downlink fails the run" test "$status" -eq 1

# --- new UEs: NG Setup first, then each InitialUEMessage timed to its DownlinkNASTransport -------
start_amf 127.0.0.5 pool_amf --ngap-answers --downlink-to "127.0.0.1:$api_port" --quiet
set_list '[{"ip":"127.0.0.5"}]'
"$ue_answers" --relay "127.0.0.1:$n2_port" --setup-file "$script_dir/../data/ngsetup_request.hex" \
  --associations 3 --ues 12 --rate 100 --within 600000 --drain 30 >ues.out 2>ues.err
check "new UEs: ue_answers succeeds ($(cat ues.err))" test $? -eq 0
got=$(jq -c '[.associations, .setups_answered, .ues, .answered, .within, .share, .other_downlinks]' ues.out)
check "new UEs: 3 NG Setups and 12 UEs answered (got $got)" test "$got" = "[3,3,12,12,12,1,0]"
check "new UEs: the AMF saw 3 NGSetupRequests and 12 InitialUEMessages, RAN-UE-NGAP-IDs 1 to 4 on each" \
  test "$("$build/tools/amf_sim/ngap_tool" recorded <pool_amf.jsonl | awk '{ print $2, $3 }' | sort | uniq -c |
          awk '{ print $1 "x" $2 "/" $3 }' | tr '\n' ' ')" = "3x15/1 3x15/2 3x15/3 3x15/4 3x21/- "
"$ue_answers" --relay "127.0.0.1:$n2_port" >/dev/null 2>&1
check "new UEs: no --setup-file is a usage error" test $? -eq 64

((failures == 0)) || { echo "$failures check(s) failed" >&2; tail -n 20 relay.out >&2; exit 1; }
echo "all load tool checks passed"
