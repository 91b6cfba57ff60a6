#!/usr/bin/env bash
# Running out of descriptors: the relay raises its soft limit to the hard one at start and
# logs both; once a flood of idle API connections has taken every descriptor left, the gNB
# that is associated still gets its messages to the AMF, and the relay recovers when the
# flood ends.
#   descriptors_sctp_test.sh BUILD_FOLDER        (runs against a kernel SCTP stack)
set -uo pipefail

build=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
relay=$build/plugin
gnb_sim=$build/tools/gnb_sim/gnb_sim
amf_sim=$build/tools/amf_sim/amf_sim
source "$source_dir/tests/support/e2e.sh"
require_tools "$relay" "$gnb_sim" "$amf_sim"

before_cleanup() { exec {gnb_in}>&- 2>/dev/null; }  # the held gNB ends on its own first
make_work_dir descriptors-e2e
cd "$work" || exit 1

log_has() { grep -qF -- "$1" relay.out; }
open_descriptors() { ls "/proc/$1/fd" | wc -l; }

api_port=$(free_port tcp)
n2_port=$(free_port sctp)
cat >plugin.conf <<CONF
PLUGIN:
{
  ALGORITHM = "RR";
  TIMESTAMP_FILE = "$work/timestamps.txt";
  INTERFACES:
  {
    NGAP: { INTERFACE_NAME = "lo"; IPV4_ADDRESS = "127.0.0.1"; PORT = $n2_port; };
    SBI:  { INTERFACE_NAME = "lo"; IPV4_ADDRESS = "127.0.0.1"; PORT = $api_port; };
    NRF:  { INTERFACE_NAME = "lo"; IPV4_ADDRESS = "127.0.0.1"; PORT = 8282; };
  };
};
CONF

# --- at start: the soft limit is raised to the hard one, both logged --------------------------
hard=$(ulimit -Hn)
(ulimit -Sn 256 && exec "$relay" -c plugin.conf -o) >relay.out 2>&1 &
relay_pid=$!
pids+=("$relay_pid")
wait_for 'log_has "Create pthread to receive sctp message"' || { cat relay.out >&2; exit 1; }
if [[ $hard == unlimited ]]; then
  check "soft limit raised, both figures logged" log_has "Descriptor limit: soft 256 raised to "
else
  check "soft limit raised to the hard limit, both logged" log_has "Descriptor limit: soft 256 raised to $hard, hard $hard"
  check "the relay runs with the raised limit" grep -qE "^Max open files +$hard +$hard " "/proc/$relay_pid/limits"
fi

"$amf_sim" --listen 127.0.0.2 --record amf.jsonl >amf.out 2>&1 &
pids+=($!)
wait_for 'grep -q "^listening" amf.out' || { echo "amf_sim did not start" >&2; cat amf.out >&2; exit 1; }
api() { curl -s -m 5 "$@"; }
wait_for 'api -o /dev/null "http://127.0.0.1:$api_port/nplugin-dr/v1/modify/AMFIP/127.0.0.1/8282"' ||
  { echo "the relay's API does not answer" >&2; exit 1; }
check "address list accepted" \
  test "$(api -X POST -d '[{"ip":"127.0.0.2"}]' "http://127.0.0.1:$api_port/nplugin-dr/v1/create/AmfIpList")" = '{"status":"True"}'

mkfifo gnb.in
"$gnb_sim" --relay "127.0.0.1:$n2_port" --hold <gnb.in >gnb.out 2>&1 &
pids+=($!)
exec {gnb_in}>gnb.in
wait_for 'log_has "Add new association with id"' || { echo "no association" >&2; cat relay.out gnb.out >&2; exit 1; }
uplink() {  # uplink HEX: one message from the gNB, then wait for the AMF to have N requests
  local before
  before=$(lines_in amf.jsonl)
  echo "send 1 $1" >&"$gnb_in"
  wait_for '(($(lines_in amf.jsonl) > before))'
}
check "an uplink reaches the AMF" uplink 0a01

# --- descriptors run out -------------------------------------------------------------------------
# A lower soft limit, a few above what is open now, and idle API connections to take the rest.
limit=$(($(open_descriptors "$relay_pid") + 6))
prlimit --pid "$relay_pid" --nofile="$limit": || { echo "prlimit failed" >&2; exit 1; }
python3 - "$api_port" >flood.out 2>&1 <<'PY' &
import socket, sys, time
# Connections wait in the listener's backlog until the relay takes them: keep trying, a
# refused or timed-out attempt included, until the script ends this flood.
held = []
while True:
    if len(held) < 200:
        try:
            held.append(socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=1))
        except OSError:
            time.sleep(0.05)
    else:
        time.sleep(1)
PY
flood_pid=$!
pids+=("$flood_pid")
check "the flood took every descriptor" wait_for '(($(open_descriptors "$relay_pid") >= limit))'

check "an uplink still reaches the AMF while descriptors are out" uplink 0a02
check "the reserve was used, and said so" log_has "Out of descriptors: the uplink takes a reserved socket"
check "the relay is alive" kill -0 "$relay_pid"

# --- the flood ends: the relay serves as before ----------------------------------------------------
kill "$flood_pid"
wait "$flood_pid" 2>/dev/null
check "the descriptors come back" wait_for '(($(open_descriptors "$relay_pid") < limit - 2))'
check "an uplink after the flood" uplink 0a03
last=$(tail -n 1 amf.jsonl | jq -r '.body | fromjson | .n2_data')
check "the last message arrived as sent" test "$last" = 0a03

((failures == 0)) || { echo "relay log:" >&2; tail -n 40 relay.out >&2; }
exit $((failures > 0))
