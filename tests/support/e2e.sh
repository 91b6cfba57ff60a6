# Helpers of the end-to-end scripts (tests/e2e), sourced by them.

failures=0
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

# wait_for 'CONDITION': polls until the shell condition holds, at most 20 s.
wait_for() {
  local deadline=$((SECONDS + 20))
  until eval "$*"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.02
  done
}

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
