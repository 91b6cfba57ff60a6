#!/usr/bin/env bash
# The relay locked down end to end: N2 only from allowed gNB addresses, the API only from
# allowed sources over mutual TLS, downlinks only from the AMFs, and the uplink over TLS to
# AMF simulators that check the relay's certificate. Once with the synchronous uplink on
# HTTP/1.1, once with the pipelined one on HTTP/2 (ALPN). Then the start's refusals of
# unusable credentials. Certificates are made fresh by tests/support/make_test_certs.sh.
#   security_sctp_test.sh BUILD_FOLDER        (runs against a kernel SCTP stack)
set -uo pipefail

build=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
relay=$build/plugin
gnb_sim=$build/tools/gnb_sim/gnb_sim
amf_sim=$build/tools/amf_sim/amf_sim
source "$source_dir/tests/support/e2e.sh"
require_tools "$relay" "$gnb_sim" "$amf_sim"

make_work_dir security-e2e
cd "$work" || exit 1
bash "$source_dir/tests/support/make_test_certs.sh" "$work/certs" || exit 1
certs=$work/certs
hex=$(tr -d ' \n' <"$source_dir/tests/data/ngsetup_request.hex")
# One set of ports for every relay of the script, each ended before the next starts (a free
# port costs a Python start, seconds in the sandbox).
api_port=$(free_port tcp)
n2_port=$(free_port sctp)
metrics_port=$(free_port tcp)

# write_config FILE N2_PORT API_PORT METRICS_PORT UPLINK_SETTINGS [API_KEY]
write_config() {
  cat >"$1" <<CONF
PLUGIN:
{
  ALGORITHM = "RR";
  TIMESTAMP_FILE = "$PWD/timestamps.txt";
  METRICS = { IPV4_ADDRESS = "127.0.0.1"; PORT = $4; };
  API:
  {
    ALLOWED_SOURCES = ["127.0.0.1", "127.0.0.6/32"];
    DOWNLINK_FROM_AMFS = true;
    TLS = { CERTIFICATE = "$certs/server.pem"; PRIVATE_KEY = "${6:-$certs/server.key}"; CLIENT_CA = "$certs/ca.pem"; };
  };
  UPLINK:
  {
    $5
    TLS = { CA = "$certs/ca.pem"; CERTIFICATE = "$certs/client.pem"; PRIVATE_KEY = "$certs/client.key"; };
  };
  INTERFACES:
  {
    NGAP: { INTERFACE_NAME = "lo"; IPV4_ADDRESS = "127.0.0.1"; PORT = $2; ALLOWED_SOURCES = ["127.0.0.2"]; };
    SBI:  { INTERFACE_NAME = "lo"; IPV4_ADDRESS = "127.0.0.1"; PORT = $3; };
    NRF:  { INTERFACE_NAME = "lo"; IPV4_ADDRESS = "127.0.0.1"; PORT = 8282; };
  };
};
CONF
}

api() {  # api FROM URL_PATH [CURL OPTIONS...]: the relay's API over mutual TLS, from FROM
  local from=$1 path=$2
  shift 2
  curl -s -m 5 --interface "$from" --cacert "$certs/ca.pem" --cert "$certs/client.pem" --key "$certs/client.key" \
    "$@" "https://127.0.0.1:$api_port/nplugin-dr/v1$path"
}
metric() { curl -s -m 5 "http://127.0.0.1:$metrics_port/metrics" | grep -F "$1" | awk '{print $2}'; }

run_locked_down() {  # run_locked_down NAME UPLINK_SETTINGS [AMF OPTIONS...]
  local name=$1 uplink=$2
  shift 2
  write_config "$name.conf" "$n2_port" "$api_port" "$metrics_port" "$uplink"
  "$relay" -c "$name.conf" -o >"$name.relay.out" 2>&1 &
  local relay_pid=$!
  pids+=("$relay_pid")
  # The AMF serves TLS and wants the relay's client certificate; its downlinks go over mutual
  # TLS too, from its own address, which is on the AMF list.
  start_amf 127.0.0.6 "$name.amf" --tls-cert "$certs/server.pem" --tls-key "$certs/server.key" \
    --tls-client-ca "$certs/ca.pem" --downlink-to "127.0.0.1:$api_port" --relay-ca "$certs/ca.pem" \
    --relay-cert "$certs/client.pem" --relay-key "$certs/client.key" --downlink-from-self "$@"
  local amf_pid=${pids[-1]}
  wait_for "grep -q 'Create pthread to receive sctp message' $name.relay.out" || { cat "$name.relay.out" >&2; exit 1; }
  wait_for 'api 127.0.0.1 /create/AmfIpList -o /dev/null -X POST -d "[]"' || { echo "no API over TLS" >&2; exit 1; }

  check "$name: an insider with a certificate replaces the AMF list" \
    test "$(api 127.0.0.1 /create/AmfIpList -X POST -d '[{"ip":"127.0.0.6"}]')" = '{"status":"True"}'
  # The API's own refusals do not depend on the uplink engine: checked on the first run only.
  if [[ $name == synchronous ]]; then
  check "$name: an outsider gets 403" \
    test "$(api 127.0.0.4 /create/AmfIpList -o /dev/null -w '%{http_code}' -X POST -d '[{"ip":"127.0.0.4"}]')" = 403
  check "$name: no client certificate, no answer" \
    test "$(curl -s -m 5 --cacert "$certs/ca.pem" -o /dev/null -w '%{http_code}' -X POST -d '[]' \
      "https://127.0.0.1:$api_port/nplugin-dr/v1/create/AmfIpList")" = 000
  check "$name: a downlink from an address not on the AMF list gets 403" \
    test "$(api 127.0.0.1 /1/0 -o /dev/null -w '%{http_code}' -X PUT -d "{\"n2_data\":\"$hex\"}")" = 403
  fi

  # The allowed gNB's message goes up over TLS and its answer comes back down over TLS.
  "$gnb_sim" --relay "127.0.0.1:$n2_port" --bind 127.0.0.2 --hex "$hex" --expect 1 --timeout 20 --quiet \
    >"$name.gnb_in.out" 2>&1
  check "$name: the allowed gNB got its downlink" grep -q "^sent=1 received=1" "$name.gnb_in.out"
  check "$name: the AMF got the uplink over TLS" test "$(lines_in "$name.amf.jsonl")" -eq 1
  check "$name: the uplink went to https" grep -q "sending successful when calling https://127.0.0.6:8282/" \
    "$name.relay.out"
  # Another gNB address is aborted at once.
  "$gnb_sim" --relay "127.0.0.1:$n2_port" --bind 127.0.0.3 --hex "$hex" --quiet >"$name.gnb_out.out" 2>&1
  check "$name: the other gNB got nothing" bash -c "! grep -q 'received=1' $name.gnb_out.out"
  wait_for "grep -q 'N2 association from 127.0.0.3 aborted' $name.relay.out"
  check "$name: its abort is logged" grep -q "N2 association from 127.0.0.3 aborted: not in PLUGIN.INTERFACES.NGAP.ALLOWED_SOURCES" \
    "$name.relay.out"
  check "$name: the AMF got nothing from it" test "$(lines_in "$name.amf.jsonl")" -eq 1
  check "$name: the N2 refusal counted" test "$(metric 'plugin_refused_total{side="n2",reason="source"}')" = 1
  if [[ $name == synchronous ]]; then
    check "$name: the API refusals counted by reason" test \
      "$(metric 'plugin_refused_total{side="api",reason="source"}')/$(metric 'plugin_refused_total{side="api",reason="not_an_amf"}')" = 1/1
    check "$name: the refused handshake counted" test "$(metric 'plugin_refused_total{side="api",reason="tls_handshake"}')" -ge 1
  fi
  kill "$relay_pid" "$amf_pid"
  wait "$relay_pid" "$amf_pid" 2>/dev/null
}

run_locked_down synchronous ''
run_locked_down pipelined 'MODE = "pipelined"; HTTP = "2";' --http2

# --- the start refuses credentials it cannot use, and warns of a key others can read -------------
write_config bad_key.conf "$n2_port" "$api_port" "$metrics_port" '' "$certs/wrong.key"
"$relay" -c bad_key.conf -o >bad_key.out 2>bad_key.err
check "a key that does not match ends the start with status 1" test $? -eq 1
check "and says so on standard error" grep -q "PLUGIN.API.TLS: the private key .*wrong.key does not match" bad_key.err
cp "$certs/server.key" open.key
chmod 644 open.key
write_config open_key.conf "$n2_port" "$api_port" "$metrics_port" '' "$PWD/open.key"
"$relay" -c open_key.conf -o >open_key.out 2>open_key.err &
open_pid=$!
pids+=("$open_pid")
wait_for "grep -q 'Create pthread to receive sctp message' open_key.out"
check "a key others can read gets a warning" grep -q "warning: The private key .*open.key of PLUGIN.API.TLS can be read" open_key.err
kill "$open_pid"

finish_checks synchronous.relay.out 40 "security end to end: ok"
