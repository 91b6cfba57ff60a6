#!/usr/bin/env bash
# The AMF simulator as users run it: answers with the chosen status or not at all, records
# every request, sends a downlink for each uplink, refuses bad command lines, ends with 0.
# A second simulator stands in for the relay's API and records the downlinks.
set -euo pipefail

build=${1:?usage: amf_sim_test.sh BUILD_FOLDER}
sim="$build/tools/amf_sim/amf_sim"
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# start_sim FD NAME ARGS...: runs the simulator with its standard output readable on FD.
start_sim() {
  local fd=$1 name=$2
  shift 2
  mkfifo "$work/$name.out"
  "$sim" "$@" >"$work/$name.out" 2>"$work/$name.err" &
  pids+=($!)
  eval "exec $fd<\"$work/$name.out\""
}

# expect_line FD TEXT: the next lines on FD include one containing TEXT (within 10 s).
expect_line() {
  local fd=$1 text=$2 line
  while IFS= read -r -t 10 -u "$fd" line; do
    [[ "$line" == *"$text"* ]] && return 0
  done
  fail "no line with: $text"
}

# put URL BODY [CURL OPTIONS...]: prints the status of a PUT as the relay sends it.
put() {
  local url=$1 body=$2
  shift 2
  curl -s -o /dev/null -w '%{http_code}' -X PUT -H 'content-type: application/json' -H 'Expect:' \
    --data-binary "$body" "$@" "$url" || true
}

# listening_port FD: waits for the "listening ADDRESS:PORT" line on FD and prints the port.
listening_port() {
  local fd=$1 line
  while IFS= read -r -t 10 -u "$fd" line; do
    [[ "$line" == "listening "*:* ]] && { echo "${line##*:}"; return 0; }
  done
  fail "no listening line"
}

# expect_record FILE LINE TEXT...: line LINE of the record FILE contains every TEXT.
expect_record() {
  local file=$1 number=$2 line
  shift 2
  line=$(sed -n "${number}p" "$file")
  for text in "$@"; do
    [[ "$line" == *"$text"* ]] || fail "record $number of $(basename "$file") lacks $text: $line"
  done
}

uplink=/namf-comm/v1/plugin_n2

# --- an AMF that answers 200 and sends a fixed downlink; the "relay API" records it
# Every simulator listens on a port the system picks (":0") and says which.
start_sim 4 api --listen 127.0.2.11:0 --record "$work/api.jsonl"
api=127.0.2.11:$(listening_port 4)
start_sim 3 amf --listen 127.0.2.10:0 --record "$work/amf.jsonl" --downlink-to "$api" --downlink-hex 00FF0a
amf=127.0.2.10:$(listening_port 3)

status=$(put "http://$amf$uplink/5/1" '{"n2_data":"00ff"}')
[[ "$status" == 200 ]] || fail "answer $status, expected 200"
expect_line 3 "PUT $uplink/5/1 body={\"n2_data\":\"00ff\"}"
expect_line 3 "downlink PUT http://$api/nplugin-dr/v1/5/1 -> 200 body="
expect_record "$work/amf.jsonl" 1 '{"method":"PUT","path":"/namf-comm/v1/plugin_n2/5/1","headers":{' \
  '"content-type":"application/json"' '"content-length":"18"' '"body":"{\"n2_data\":\"00ff\"}"}'
[[ $(sed -n 1p "$work/amf.jsonl") != *'"expect"'* ]] || fail "an Expect header was recorded"
expect_record "$work/api.jsonl" 1 '"path":"/nplugin-dr/v1/5/1"' '"content-type":"application/json"' \
  '"body":"{\"n2_data\":\"00FF0a\"}"'

# A path that is not an uplink is answered and recorded, without a downlink.
status=$(put "http://$amf/elsewhere" '{}')
[[ "$status" == 200 ]] || fail "answer $status to another path"
expect_line 3 "PUT /elsewhere body={}"
status=$(put "http://$amf$uplink/6/2" '{"n2_data":"01"}')
expect_line 3 "PUT $uplink/6/2"
expect_line 3 "downlink PUT http://$api/nplugin-dr/v1/6/2 -> 200"
[[ $(wc -l <"$work/api.jsonl") == 2 ]] || fail "a downlink was sent for another path"

# --- an AMF that answers 204 and sends each uplink's own message back
start_sim 5 echo --listen 127.0.2.12:0 --status 204 --downlink-to "$api"
echo_amf=127.0.2.12:$(listening_port 5)
status=$(put "http://$echo_amf$uplink/7/3" '{"n2_data":"abcd"}')
[[ "$status" == 204 ]] || fail "answer $status, expected 204"
expect_line 5 "downlink PUT http://$api/nplugin-dr/v1/7/3 -> 200"
expect_record "$work/api.jsonl" 3 '"path":"/nplugin-dr/v1/7/3"' '"body":"{\"n2_data\":\"abcd\"}"'

# --- a silent AMF records the request and never answers
start_sim 6 silent --listen 127.0.2.13:0 --silent --record "$work/silent.jsonl"
silent_amf=127.0.2.13:$(listening_port 6)
status=$(put "http://$silent_amf$uplink/8/0" '{"n2_data":""}' --max-time 1)
[[ "$status" == 000 ]] || fail "a silent AMF answered $status"
expect_record "$work/silent.jsonl" 1 '"path":"/namf-comm/v1/plugin_n2/8/0"' '"body":"{\"n2_data\":\"\"}"'

# --- a late AMF answers only after its delay (a 3 s delay cannot come within 0.5 s)
start_sim 7 late --listen 127.0.2.15:0 --delay 3000 --record "$work/late.jsonl"
late_amf=127.0.2.15:$(listening_port 7)
status=$(put "http://$late_amf$uplink/9/0" '{"n2_data":"01"}' --max-time 0.5)
[[ "$status" == 000 ]] || fail "a late AMF answered $status at once"
status=$(put "http://$late_amf$uplink/9/1" '{"n2_data":"02"}')
[[ "$status" == 200 ]] || fail "a late AMF answered $status"
expect_record "$work/late.jsonl" 2 '"path":"/namf-comm/v1/plugin_n2/9/1"'

# --- an HTTP/2 AMF: prior knowledge, several requests on one connection; a blackholed one
start_sim 8 h2 --listen 127.0.2.16:0 --http2 --status 204 --record "$work/h2.jsonl"
h2_amf=127.0.2.16:$(listening_port 8)
for stream in 1 2; do
  answer=$(put "http://$h2_amf$uplink/10/$stream" '{"n2_data":"0a"}' --http2-prior-knowledge \
    -w '%{http_code} %{http_version}')
  [[ "$answer" == "204 2" ]] || fail "HTTP/2 answer: $answer"
done
expect_record "$work/h2.jsonl" 2 '"method":"PUT"' '"path":"/namf-comm/v1/plugin_n2/10/2"' \
  '"content-type":"application/json"' '"body":"{\"n2_data\":\"0a\"}"'
status=$(put "http://$h2_amf$uplink/10/3" '{}' --max-time 5)
[[ "$status" == 000 ]] || fail "an HTTP/2 AMF answered HTTP/1.1 with $status"
start_sim 9 hole --listen 127.0.2.17:0 --http2 --blackhole --record "$work/hole.jsonl"
hole_amf=127.0.2.17:$(listening_port 9)
status=$(put "http://$hole_amf$uplink/11/0" '{"n2_data":""}' --http2-prior-knowledge --max-time 1)
[[ "$status" == 000 ]] || fail "a blackholed AMF answered $status"
expect_record "$work/hole.jsonl" 1 '"path":"/namf-comm/v1/plugin_n2/11/0"'

# Without --require-ng-setup a record has no "dropped" member.
[[ $(cat "$work/amf.jsonl" "$work/h2.jsonl") != *'"dropped"'* ]] || fail "a record without the switch tells dropped"

# --- an AMF that requires NG Setup: per association, NGAP before an NGSetupRequest is answered
# 200 but dropped (no downlink, recorded as dropped); after it, it is taken as usual
ngap_tool="$build/tools/amf_sim/ngap_tool"
setup_hex=$(tr -d ' \n' <"$(dirname "$0")/../data/ngsetup_request.hex")
initial_hex() { "$ngap_tool" initial "$1" | cut -d' ' -f3; }
start_sim 10 gate --listen 127.0.2.18:0 --require-ng-setup --ngap-answers --downlink-to "$api" \
  --record "$work/gate.jsonl"
gate_amf=127.0.2.18:$(listening_port 10)
downlinks_before=$(wc -l <"$work/api.jsonl")
# path | n2_data | dropped | downlink answer
rows=(
  "$uplink/20/1|$(initial_hex 1)|true|"
  "$uplink/20/0|$setup_hex|false|NGSetupResponse"
  "$uplink/20/1|$(initial_hex 2)|false|DownlinkNASTransport"
  "$uplink/21/1|$(initial_hex 3)|true|"
  "$uplink/21/1|00|true|"
  "/elsewhere|00|false|"
)
number=0 answers=0
for row in "${rows[@]}"; do
  IFS='|' read -r path hex dropped answer <<<"$row"
  number=$((number + 1))
  status=$(put "http://$gate_amf$path" "{\"n2_data\":\"$hex\"}")
  [[ "$status" == 200 ]] || fail "row $number: answer $status, expected 200"
  if [[ "$dropped" == true ]]; then
    expect_line 10 "PUT $path body={\"n2_data\":\"$hex\"} dropped"
  else
    expect_line 10 "PUT $path body={\"n2_data\":\"$hex\"}"
  fi
  expect_record "$work/gate.jsonl" "$number" "\"path\":\"$path\"" "\"dropped\":$dropped}"
  if [[ -n "$answer" ]]; then
    answers=$((answers + 1))
    expect_line 10 "downlink PUT http://$api/nplugin-dr/v1/${path#"$uplink"/} -> 200"
  fi
done
# Hooks run one request at a time: the last downlink seen, none for a dropped row can follow.
[[ $(($(wc -l <"$work/api.jsonl") - downlinks_before)) == "$answers" ]] || fail "a dropped message had a downlink"
expect_record "$work/api.jsonl" $((downlinks_before + 1)) '"path":"/nplugin-dr/v1/20/0"' '"n2_data\":\"2015'
"$sim" --help | grep -q -- "--require-ng-setup" || fail "no --require-ng-setup in the help text"

# --- command lines that are refused, and an address already taken
for args in "" "--listen" "--listen 127.0.2.14 --status 99" "--listen 127.0.2.14 --status 2x0" \
  "--listen 127.0.2.14 --delay -1" "--listen 127.0.2.14 --delay 5ms" \
  "--listen 127.0.2.14:70000" "--listen 127.0.2.14 extra" "--listen 127.0.2.14 --downlink-file $work/none" \
  "--listen 127.0.2.14 --ngap-answers"; do
  # shellcheck disable=SC2086
  if "$sim" $args >/dev/null 2>"$work/refused.err"; then fail "accepted: $args"; fi
  grep -q "Usage: amf_sim" "$work/refused.err" || fail "no usage text for: $args"
done
if "$sim" --listen "$amf" >/dev/null 2>"$work/busy.err"; then fail "bound a taken address"; fi
grep -q "cannot bind $amf: Address already in use (98)" "$work/busy.err" || fail "$(cat "$work/busy.err")"
"$sim" --help >"$work/help.out" || fail "--help gave status $?"
grep -q -- "--downlink-to" "$work/help.out" || fail "no help text"
grep -q -- "--listen ADDRESS\[:PORT\] .*(port 8282 by default)" "$work/help.out" || fail "no default port in the help text"

# --- SIGTERM and SIGINT end the simulators with status 0
kill -TERM "${pids[1]}"
wait "${pids[1]}" || fail "SIGTERM gave status $?"
kill -INT "${pids[3]}"
wait "${pids[3]}" || fail "SIGINT gave status $?"
echo "amf_sim: all checks passed"
