#!/usr/bin/env bash
# The pipelined uplink end to end, over HTTP/1.1 and HTTP/2: per-stream order and no duplicate
# through thousands of messages while an AMF is killed and restarted, back-pressure on a full
# association with nothing dropped and memory bounded, a refused AMF passed over, a blackholed
# AMF holding only its own stream, and what the log says of held messages at SIGTERM.
#   pipelined_uplink_sctp_test.sh BUILD_FOLDER        (runs against a kernel SCTP stack)
set -uo pipefail

build=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
relay=$build/plugin
gnb_load=$build/tools/gnb_sim/gnb_load
load_check=$build/tools/gnb_sim/load_check
amf_sim=$build/tools/amf_sim/amf_sim
source "$source_dir/tests/support/e2e.sh"
require_tools "$relay" "$gnb_load" "$load_check" "$amf_sim"

# A stopped (held) AMF ends on the cleanup's kill only once it may run again.
before_cleanup() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; kill -CONT "$pid" 2>/dev/null; done; }
make_work_dir pipelined-e2e
cd "$work" || exit 1

# wait_long 'CONDITION': polls every quarter second (each poll forks, which costs the single CPU of
# the sandbox what the relay needs), at most 120 s.
wait_long() { wait_within 120 0.25 "$@"; }
# Messages whose exchange has ended, answered or not (one of the two lines each).
outcomes() { grep -cE "sending successful when calling|Cannot get response when calling" "$1/relay.out"; }

# start_relay NAME UPLINK_SETTINGS: a relay of its own in folder NAME; sets relay_pid, n2, api.
start_relay() {
  local name=$1 settings=$2 api_port n2_port metrics_port
  mkdir -p "$name"
  api_port=$(free_port tcp)
  n2_port=$(free_port sctp)
  metrics_port=$(free_port tcp)
  cat >"$name/plugin.conf" <<CONF
PLUGIN:
{
  TIMESTAMP_FILE = "$work/$name/timestamps.txt";
  UPLINK: { MODE = "pipelined"; $settings };
  METRICS: { IPV4_ADDRESS = "127.0.0.1"; PORT = $metrics_port; };
  INTERFACES:
  {
    NGAP: { INTERFACE_NAME = "lo"; IPV4_ADDRESS = "127.0.0.1"; PORT = $n2_port; };
    SBI:  { INTERFACE_NAME = "lo"; IPV4_ADDRESS = "127.0.0.1"; PORT = $api_port; };
    NRF:  { INTERFACE_NAME = "lo"; IPV4_ADDRESS = "127.0.0.1"; PORT = 8282; };
  };
};
CONF
  (cd "$name" && exec "$relay" -c plugin.conf -o >relay.out 2>&1) &
  relay_pid=$!
  pids+=("$relay_pid")
  n2=127.0.0.1:$n2_port
  api=http://127.0.0.1:$api_port/nplugin-dr/v1
  health=http://127.0.0.1:$metrics_port/healthz
  wait_for 'curl -s -o /dev/null "$api/modify/AMFIP/127.0.0.1/8282"' ||
    { echo "the relay in $name does not answer" >&2; cat "$name/relay.out" >&2; exit 1; }
}
set_list() {  # set_list ADDRESS...
  local body="" a
  for a in "$@"; do body+="${body:+,}{\"ip\":\"$a\"}"; done
  curl -s -X POST -d "[$body]" "$api/create/AmfIpList" >/dev/null
}
# start_amf ADDRESS RECORD [OPTIONS...]: sets amf_pid.
start_amf() {
  local address=$1 record=$2
  shift 2
  "$amf_sim" --listen "$address" --record "$record.jsonl" --quiet "$@" >"$record.out" 2>&1 &
  amf_pid=$!
  pids+=("$amf_pid")
  wait_for 'grep -q "^listening" "$record.out"' || { echo "amf_sim $record did not start" >&2; cat "$record.out" >&2; exit 1; }
}

# --- order and no duplicate: 8 gNBs x 8 streams, one AMF killed and restarted meanwhile --------
# The first load may be over by the time the AMF is killed; a second one, started then, runs
# until the restarted AMF has taken messages, so that whatever the speeds the relay meets the
# killed AMF and then the restarted one. At most 8 exchanges at once per AMF (8 connections, or
# 8 streams of the HTTP/2 connection) may fail with the killed one.
for http in ${PIPELINED_HTTP:-1.1 2}; do
  h2=()
  [[ $http == 2 ]] && h2=(--http2)
  run=order$http
  net=127.0.${http%%.*}  # the AMFs of each run on addresses of their own
  start_relay "$run" "HTTP = \"$http\"; AMF_DOWN_SECONDS = 1; CONNECTIONS_PER_AMF = 8; STREAMS_PER_AMF = 8;"
  start_amf "$net.2" "$run/a" "${h2[@]}"
  start_amf "$net.3" "$run/b" "${h2[@]}"
  b_pid=$amf_pid
  start_amf "$net.4" "$run/c" "${h2[@]}"
  set_list "$net.2" "$net.3" "$net.4"
  "$gnb_load" --relay "$n2" --associations 8 --streams 8 --count 16 --rate 1000 --report "$run/load.json" \
    >"$run/load.out" 2>&1 &
  load_pid=$!
  pids+=("$load_pid")
  wait_long '(($(lines_in "$run/b.jsonl") >= 100))'
  kill -KILL "$b_pid"
  "$gnb_load" --relay "$n2" --associations 8 --streams 8 --duration 600 --rate 200 --report "$run/more.json" \
    >"$run/more.out" 2>&1 &
  more_pid=$!
  pids+=("$more_pid")
  wait_long 'grep -q "Cannot connect when calling http://$net.3" "$run/relay.out"'
  start_amf "$net.3" "$run/b_again" "${h2[@]}"
  wait_long '(($(lines_in "$run/b_again.jsonl") >= 20))'
  kill -TERM "$more_pid"
  wait "$load_pid"
  load_status=$?
  wait "$more_pid"
  more_status=$?
  sent=$(($(jq .sent "$run/load.json") + $(jq .sent "$run/more.json")))
  check "HTTP/$http: the loads ran ($sent sent, status $load_status and $more_status)" \
    test "$load_status" -eq 0 -a "$more_status" -eq 0 -a "$(jq .sent "$run/load.json")" = 1024
  wait_long '(($(outcomes "$run") >= sent))'
  unanswered=$(grep -c "Cannot get response when calling" "$run/relay.out")
  "$load_check" --allow-lost "$unanswered" --report "$run/load.json" --report "$run/more.json" \
    "$run/a.jsonl" "$run/b.jsonl" "$run/b_again.jsonl" "$run/c.jsonl" >"$run/check.json"
  check "HTTP/$http: per-stream order, no duplicate ($(jq -c '[.arrived,.lost,.duplicates,.reordered,.misrouted]' "$run/check.json"))" \
    test $? -eq 0
  # An exchange without an answer may still have reached the AMF: it records a message before it
  # answers, and may be killed in between. So at most the unanswered are lost, none resent.
  lost=$(jq .lost "$run/check.json")
  check "HTTP/$http: lost only what the killed AMF held unanswered ($lost of $unanswered)" \
    test "$lost" -le "$unanswered" -a "$unanswered" -le 16
  check "HTTP/$http: the restarted AMF took messages again" test "$(lines_in "$run/b_again.jsonl")" -gt 0
  echo "HTTP/$http run done after ${SECONDS}s"
done

# --- back-pressure: an AMF that holds its answers, a gNB of large messages, a small queue limit --
# The AMF is stopped before the load: its kernel still takes the connections and requests, but
# nothing is answered, so each association fills its queue whatever the speed of either side.
# Once both associations' reads have paused (long before an exchange's 10 s time-out) the AMF
# goes on, and the queues drain.
start_relay pressure "QUEUE_LIMIT = 8;"
start_amf 127.0.0.5 pressure/held
held_amf=$amf_pid
set_list 127.0.0.5
rss_kib() { awk '/^VmHWM/ { print $2 }' "/proc/$relay_pid/status"; }
rss_before=$(rss_kib)
pauses() { grep -c "uplink messages: its reads pause" pressure/relay.out; }
kill -STOP "$held_amf"
"$gnb_load" --relay "$n2" --associations 2 --streams 2 --count 60 --size 16000 --report pressure/load.json \
  >pressure/load.out 2>&1 &
load_pid=$!
pids+=("$load_pid")
wait_long '(($(pauses) >= 2))'
paused=$(pauses)
kill -CONT "$held_amf"
check "back-pressure: both associations' reads paused ($paused)" test "$paused" -ge 2
wait "$load_pid"
check "back-pressure: the load ran" test $? -eq 0
wait_long '(($(outcomes pressure) >= 240))'
"$load_check" --report pressure/load.json pressure/held.jsonl >pressure/check.json
check "back-pressure: all 240 arrived in order ($(jq -c '[.arrived,.lost,.duplicates,.reordered]' pressure/check.json))" \
  test "$(jq -c '[.arrived,.lost,.duplicates,.reordered]' pressure/check.json)" = "[240,0,0,0]"
check "back-pressure: both associations' reads resumed" \
  test "$(grep -c "uplink messages: its reads resume" pressure/relay.out)" -ge 2
rss_growth=$(($(rss_kib) - rss_before))
# Held without a bound, 240 messages of 32 KB of hex text each would take far more.
check "back-pressure: peak memory grew by $rss_growth KiB, under 8 MiB" test "$rss_growth" -lt 8192

# --- a refused AMF is passed over; a blackholed one holds only what it took; SIGTERM ------------
start_relay failures "STALL_SECONDS = 1;"
start_amf 127.0.0.6 failures/good
start_amf 127.0.0.7 failures/hole --blackhole
set_list 127.0.0.9 127.0.0.6
"$gnb_load" --relay "$n2" --associations 1 --streams 2 --count 10 --rate 500 --report failures/refused.json \
  >failures/refused.out 2>&1
wait_for '(($(lines_in failures/good.jsonl) >= 20))'
check "refused: every message went to the next AMF" test "$(lines_in failures/good.jsonl)" -eq 20
check "refused: the refusal is logged" grep -q "Cannot connect when calling http://127.0.0.9:8282/" failures/relay.out
check "refused: no message dropped" test "$(grep -c "No AMF took" failures/relay.out)" -eq 0

# The blackholed AMF takes a message only when it has room (3 at once, as an AMF that has not
# answered yet), so each of three streams soon waits behind one message it holds; what it holds
# is all that waits, and every other message reached the good one.
set_list 127.0.0.7 127.0.0.6
before=$(lines_in failures/good.jsonl)
"$gnb_load" --relay "$n2" --associations 1 --streams 3 --count 20 --rate 300 --report failures/hole.json \
  >failures/hole.out 2>&1
wait_for '(($(lines_in failures/hole.jsonl) >= 3))'
hole_timeouts() { grep -c "Cannot get response when calling http://127.0.0.7:" failures/relay.out; }
good=$(($(lines_in failures/good.jsonl) - before))
at_hole=$(lines_in failures/hole.jsonl)
check "blackhole: it holds one message per stream ($at_hole)" test "$at_hole" -ge 3
# Held past STALL_SECONDS: the health check says so.
check "blackhole: /healthz says the uplink is stalled" \
  wait_for '[[ $(curl -s -w " %{http_code}" "$health") == "uplink stalled"*" 503" ]]'

kill -TERM "$relay_pid"
wait "$relay_pid"
check "SIGTERM: status 0" test $? -eq 0
last_line=$(tail -n 1 failures/relay.out)
timeouts=$(hole_timeouts)  # 0 unless the machine took over 10 s since the held messages went out
good=$(($(lines_in failures/good.jsonl) - before))
at_hole=$(lines_in failures/hole.jsonl)
held=$((60 - good - timeouts))
check "SIGTERM: the last line counts the held messages ($last_line)" \
  test "${last_line#*\] \[info \] }" = \
  "Exit with $held uplink messages held, not forwarded: $((held - (at_hole - timeouts))) waiting, $((at_hole - timeouts)) sent without an answer"

((failures == 0)) && echo "pipelined uplink: all checks passed"
exit $((failures > 0))
