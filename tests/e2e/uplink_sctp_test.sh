#!/usr/bin/env bash
# The uplink end to end: the relay binary, gNB simulators on SCTP and AMF simulators on HTTP.
# Exact requests, strict rotation, PPID refusal, whole messages, the answers' log lines, the
# time stamp file, a downlink back to the gNB, and an idle relay once its gNB has left.
# The AMF simulators listen on the uplink's fixed port 8282, on addresses of the guest's own
# loopback; the relay's two servers take free ports.
#   uplink_sctp_test.sh BUILD_FOLDER        (runs against a kernel SCTP stack)
set -uo pipefail

build=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
relay=$build/plugin
gnb_sim=$build/tools/gnb_sim/gnb_sim
amf_sim=$build/tools/amf_sim/amf_sim
source "$source_dir/tests/support/e2e.sh"
require_tools "$relay" "$gnb_sim" "$amf_sim"

make_work_dir uplink-e2e
cd "$work" || exit 1

log_has() { grep -qF -- "$1" relay.out; }
log_count() { grep -cF -- "$1" relay.out; }

api_port=$(free_port tcp)
n2_port=$(free_port sctp)
write_relay_config plugin.conf "$n2_port" "$api_port"

"$relay" -c plugin.conf -o >relay.out 2>&1 &  # -o: the log, flushed line by line
relay_pid=$!
pids+=("$relay_pid")

start_amf 127.0.0.2 amf_a
start_amf 127.0.0.3 amf_b
start_amf 127.0.0.4 amf_c

api() { curl -s -m 5 "$@"; }
post_list() {  # post_list ADDRESS...
  local body="" a
  for a in "$@"; do body+="${body:+,}{\"ip\":\"$a\"}"; done
  api -X POST -d "[$body]" "http://127.0.0.1:$api_port/nplugin-dr/v1/create/AmfIpList"
}
wait_for 'log_has "Create pthread to receive sctp message"' || { cat relay.out >&2; exit 1; }
wait_for 'api -o /dev/null "http://127.0.0.1:$api_port/nplugin-dr/v1/modify/AMFIP/127.0.0.1/8282"' ||
  { echo "the relay's API does not answer" >&2; exit 1; }
check "address list accepted" test "$(post_list 127.0.0.2 127.0.0.3 127.0.0.4)" = '{"status":"True"}'

# --- six messages from one gNB: exact requests and the rotation A,B,C,A,B,C -------------------
hex=$(tr -d ' \n' <"$source_dir/tests/data/ngsetup_request.hex")
"$gnb_sim" --relay "127.0.0.1:$n2_port" --hex "$hex" --stream 1 --count 6 --quiet >gnb1.out 2>&1
check "gnb_sim sent six messages" grep -q "^sent=6 received=0" gnb1.out
assoc=$(sed -n 's/.*\[Assoc_id \([0-9]*\), Socket [0-9]*\] Received a msg.*/\1/p' relay.out | head -n 1)
check "the relay read the messages" test -n "$assoc"
requests() { echo $(($(lines_in amf_a.jsonl) + $(lines_in amf_b.jsonl) + $(lines_in amf_c.jsonl))); }
wait_for '(($(requests) >= 6))'
for amf in amf_a amf_b amf_c; do
  check "$amf got two requests" test "$(lines_in $amf.jsonl)" -eq 2
done
exact_requests() {  # exact_requests FILE HOST: how many requests are the exact uplink PUT
  jq -s --arg host "$2:8282" --arg path "/namf-comm/v1/plugin_n2/$assoc/1" --arg body "{\"n2_data\":\"$hex\"}" \
    '[.[] | select(.method == "PUT" and .headers.host == $host and .path == $path and .headers["content-type"] == "application/json"
                   and (.headers | has("expect") | not) and .body == $body)] | length' "$1"
}
check "requests to A are exact" test "$(exact_requests amf_a.jsonl 127.0.0.2)" = 2
check "requests to B are exact" test "$(exact_requests amf_b.jsonl 127.0.0.3)" = 2
check "requests to C are exact" test "$(exact_requests amf_c.jsonl 127.0.0.4)" = 2
rotation=$(grep -o 'AMF URL http://127\.0\.0\.[0-9]*' relay.out | sed 's/.*\.//' | tr '\n' ' ')
check "rotation A,B,C,A,B,C (got: $rotation)" test "$rotation" = "2 3 4 2 3 4 "
check "six successful answers logged" test "$(log_count "sending successful when calling http://127.0.0.")" -eq 6
check "one successful line per URL" log_has "sending successful when calling http://127.0.0.3:8282/namf-comm/v1/plugin_n2/$assoc/1"
check "six time stamp lines" test "$(grep -cE $'^time_stamp\t[0-9]+$' timestamps.txt)" -eq 6

# --- a foreign PPID is refused, nothing forwarded ------------------------------------------------
"$gnb_sim" --relay "127.0.0.1:$n2_port" --hex 00ff --ppid 61 --quiet >gnb2.out 2>&1
wait_for 'log_has "Received data from peer with unsolicited PPID (61), expecting (60)"'
check "PPID 61 refused" log_has "Received data from peer with unsolicited PPID (61), expecting (60)"
check "nothing forwarded for PPID 61" test "$(requests)" -eq 6

# --- large messages arrive whole at one AMF ---------------------------------------------------------
post_list 127.0.0.2 >/dev/null
for size in 10240 10241 30000 65535; do
  before=$(lines_in amf_a.jsonl)
  "$gnb_sim" --relay "127.0.0.1:$n2_port" --size "$size" --quiet >gnb3.out 2>&1
  wait_for '(($(lines_in amf_a.jsonl) > before))'
  expected=$(python3 -c "import sys; n=int(sys.argv[1]); print(bytes(i % 256 for i in range(n)).hex())" "$size")
  got=$(tail -n 1 amf_a.jsonl | jq -r '.body | fromjson | .n2_data')
  check "$size bytes forwarded whole in one request" test "$got" = "$expected"
  check "$size bytes: one request only" test "$(lines_in amf_a.jsonl)" -eq $((before + 1))
done

# --- the AMF's answers: 204, none (silent, then nobody listening) ----------------------------------
start_amf 127.0.0.5 amf_204 --status 204
start_amf 127.0.0.6 amf_silent --silent
for case in "127.0.0.5 HTTP Code: 204" "127.0.0.6 Cannot get response" "127.0.0.7 Cannot get response"; do
  address=${case%% *}
  post_list "$address" >/dev/null
  "$gnb_sim" --relay "127.0.0.1:$n2_port" --hex 0a0b --stream 2 --quiet >gnb4.out 2>&1
  url_line="calling http://$address:8282/namf-comm/v1/plugin_n2/"
  if [[ $case == *204 ]]; then
    wait_for 'log_has "HTTP Code: 204"'
    check "204 logs its code" log_has "Send NGAP message to AMF, response from AMF, HTTP Code: 204"
    check "204 is not logged as success" bash -c "! grep -qF 'sending successful when $url_line' relay.out"
  else
    wait_for 'log_has "Cannot get response when $url_line"'
    check "no answer from $address logged" log_has "Cannot get response when $url_line"
  fi
done

# --- a downlink answer reaches the gNB on its stream with PPID 60 ---------------------------------
response=$(tr -d ' \n' <"$source_dir/tests/data/ngsetup_response.hex")
start_amf 127.0.0.8 amf_echo --downlink-to "127.0.0.1:$api_port" --downlink-hex "$response"
post_list 127.0.0.8 >/dev/null
"$gnb_sim" --relay "127.0.0.1:$n2_port" --hex "$hex" --stream 1 --expect 1 --timeout 20 >gnb5.out 2>&1
check "gNB got the downlink (stream 1, PPID 60, exact bytes)" \
  grep -q "^recv assoc=[0-9]* stream=1 ppid=60 len=50 hex=$response\$" gnb5.out

# --- several associations at once ended with ABORT; a downlink that never comes --------------
post_list 127.0.0.2 >/dev/null
ended=$(log_count "Association ended, socket closed")
"$gnb_sim" --relay "127.0.0.1:$n2_port" --associations 3 --hex 00 --abort --quiet >gnb6.out 2>&1
check "three associations came up" test "$(grep -c '^up assoc=' gnb6.out)" -eq 3
check "the relay ended all three" wait_for '(($(log_count "Association ended, socket closed") >= ended + 3))'
"$gnb_sim" --relay "127.0.0.1:$n2_port" --hex 00 --expect 1 --timeout 1 --quiet >gnb7.out 2>&1
status=$?
check "a downlink that never comes is a time-out (status $status)" test "$status" -eq 1
check "the time-out says so" grep -q "time-out: received 0 of 1 expected" gnb7.out

# --- a relay address where nothing answers: the gNB simulator gives up at its connect time-out ----
# Every packet to 127.0.0.9 is lost (traffic control on the loopback), so its INIT never gets
# an answer; the outer bound only ends a simulator that would wait out the stack's retries.
modules=$(ls -d /usr/lib/uml/modules/*/kernel 2>/dev/null | sort -V | tail -n 1)
for module in sch_prio sch_netem cls_u32; do
  [[ -z $modules ]] || insmod "$modules/net/sched/$module.ko" 2>/dev/null
done
if tc qdisc add dev lo root handle 1: prio 2>/dev/null &&
  tc qdisc add dev lo parent 1:3 handle 30: netem loss 100% &&
  tc filter add dev lo parent 1: protocol ip u32 match ip dst 127.0.0.9/32 flowid 1:3; then
  timeout 60 "$gnb_sim" --relay "127.0.0.9:$n2_port" --hex 00 --connect-timeout 1 --quiet >gnb8.out 2>&1
  status=$?
  tc qdisc del dev lo root
  check "a connect without answer ends with status 2 (status $status)" test "$status" -eq 2
  check "and says why" grep -q "connect 127.0.0.9:$n2_port: no answer before the connect time-out" gnb8.out
else
  echo "skipped: no traffic control here to lose the INIT"
fi

# --- a gNB that leaves: its socket is closed and the relay goes idle -------------------------------
descriptors() { ls "/proc/$relay_pid/fd" | wc -l; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$relay_pid/stat"; }
before_fds=$(descriptors)
mkfifo hold.in
"$gnb_sim" --relay "127.0.0.1:$n2_port" --hold <hold.in >hold.out 2>&1 &
holder_pid=$!
pids+=("$holder_pid")
exec {hold_in}>hold.in
wait_for 'grep -q "^up assoc=" hold.out'
wait_for '(($(descriptors) > before_fds))'
ended=$(log_count "Association ended, socket closed")
exec {hold_in}>&-  # end of its standard input: the gNB shuts its association down
wait "$holder_pid" 2>/dev/null
check "the held gNB ended cleanly" grep -q "^sent=0 received=0" hold.out
wait_for '(($(log_count "Association ended, socket closed") > ended))'
check "the relay closed the gNB's socket" wait_for '(($(descriptors) == before_fds))'
ticks=$(cpu_ticks)
sleep 1  # measures CPU use over an idle second; not a synchronisation
check "the relay is idle after the gNB left ($(($(cpu_ticks) - ticks)) ticks)" test $(($(cpu_ticks) - ticks)) -lt 20

check "the relay is still running" kill -0 "$relay_pid"
finish_checks relay.out 40 "all uplink end-to-end checks passed"
