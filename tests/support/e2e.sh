# Helpers of the end-to-end scripts (tests/e2e), sourced by them.

failures=0

# require_tools PROGRAM...: ends the script when one of the programs it runs is not built.
require_tools() {
  local tool
  for tool in "$@"; do
    [[ -x $tool ]] || { echo "missing $tool" >&2; exit 1; }
  done
}

# make_work_dir PREFIX: a new folder $work (PREFIX.XXXXXX in $TMPDIR, else /tmp) and an empty
# list $pids of the script's background processes. At exit the script's own before_cleanup
# runs (when it defines one), every process in $pids is stopped and waited for, and the
# folder is removed.
make_work_dir() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX") || { echo "cannot make a work folder" >&2; exit 1; }
  pids=()
  trap remove_work_dir EXIT
}
remove_work_dir() {
  if declare -F before_cleanup >/dev/null; then before_cleanup; fi
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
check() {  # check DESCRIPTION COMMAND...: counts a failure unless COMMAND succeeds
  local what=$1
  shift
  if "$@"; then
    echo "ok: $what"
  else
    echo "FAILED: $what" >&2
    failures=$((failures + 1))
  fi
}

# finish_checks LOG LINES TEXT: the end of a script. With a failed check, the last LINES lines
# of LOG on standard error and status 1; otherwise TEXT on standard output.
finish_checks() {
  if ((failures > 0)); then
    echo "$failures check(s) failed; the last lines of $1:" >&2
    tail -n "$2" "$1" >&2
    exit 1
  fi
  echo "$3"
}

# wait_within SECONDS PAUSE 'CONDITION': polls every PAUSE seconds until the shell condition
# holds, at most SECONDS.
wait_within() {
  local deadline=$((SECONDS + $1)) pause=$2
  shift 2
  until eval "$*"; do
    ((SECONDS < deadline)) || return 1
    sleep "$pause"
  done
}

# wait_for 'CONDITION': polls until the shell condition holds, at most 60 s. A pass never waits
# for the bound, and a sandbox on a loaded machine (make test runs two at once) can be slow.
wait_for() { wait_within 60 0.02 "$@"; }

# lines_in FILE: its number of lines, 0 while it does not exist.
lines_in() { [[ -f $1 ]] && wc -l <"$1" || echo 0; }

# free_port [tcp|sctp]: a port of 127.0.0.1 that nothing is bound to right now.
free_port() {
  python3 - "${1:-tcp}" <<'PY'
import socket, sys
protocol = socket.IPPROTO_SCTP if sys.argv[1] == "sctp" else 0
with socket.socket(socket.AF_INET, socket.SOCK_STREAM, protocol) as s:
    s.bind(("127.0.0.1", 0))
    print(s.getsockname()[1])
PY
}

# write_relay_config FILE N2_PORT API_PORT [SETTINGS]: a configuration of the relay on
# 127.0.0.1 with the rotation algorithm, its time stamp file in the current folder and
# SETTINGS (lines of the PLUGIN group) besides.
write_relay_config() {
  cat >"$1" <<CONF
PLUGIN:
{
  ALGORITHM = "RR";
  TIMESTAMP_FILE = "$PWD/timestamps.txt";
${4:-}
  INTERFACES:
  {
    NGAP: { INTERFACE_NAME = "lo"; IPV4_ADDRESS = "127.0.0.1"; PORT = $2; };
    SBI:  { INTERFACE_NAME = "lo"; IPV4_ADDRESS = "127.0.0.1"; PORT = $3; };
    NRF:  { INTERFACE_NAME = "lo"; IPV4_ADDRESS = "127.0.0.1"; PORT = 8282; };
  };
};
CONF
}

# start_amf ADDRESS NAME [OPTIONS...]: an AMF simulator ($amf_sim) on ADDRESS recording to
# NAME.jsonl, its output in NAME.out, its id added to $pids; returns once it listens.
start_amf() {
  local address=$1 name=$2
  shift 2
  "$amf_sim" --listen "$address" --record "$name.jsonl" "$@" >"$name.out" 2>&1 &
  pids+=($!)
  wait_for 'grep -q "^listening" "$name.out"' || { echo "amf_sim $name did not start" >&2; cat "$name.out" >&2; exit 1; }
}
