#!/usr/bin/env bash
# The soak run: the relay under steady load from 100 gNB associations (2 streams each, every
# uplink echoed back as a downlink), while peers misbehave around it, round after round of 10 s:
#   - the AMF simulator is killed and started again 1.5 s later;
#   - an idle-connection flood holds more connections to the API than the relay has descriptors
#     (the relay runs with 1024 of them);
#   - a gNB stops reading while three clients push downlinks to it;
#   - all along, gNB associations come and go (SHUTDOWN and ABORT) and bad API requests arrive.
# Every message carries a sequence number per (association, stream). The run fails on any
# duplicate, reordering or misdelivery in either direction, on a lost uplink other than one the
# relay tried while no AMF was up, on more missing downlinks than AMF kills, and on growth of
# the relay's RSS or descriptors after the first round. It prints a progress line every 3 s and
# the figures at the end. The scenes are driven by soak.py beside this script.
#
#   soak_sctp_test.sh BUILD_FOLDER        (against a kernel SCTP stack: tools/uml-run)
# Settings from the environment: SOAK_SECONDS (default 30; make soak: 120), SOAK_RATE (uplinks
# per second over all associations, default 20), SOAK_API_IDLE (the relay's API idle time-out
# in seconds, default its own 60), SOAK_KEEP (keep the run's files).
set -uo pipefail

build=$(cd "$1" && pwd)
script_dir=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/soak.XXXXXX)
cd "$work" || exit 1
python3 "$script_dir/soak.py" "$build"
status=$?
cd / || exit 1
if [[ -n ${SOAK_KEEP:-} ]]; then echo "soak: the run's files are in $work"; else rm -rf "$work"; fi
exit "$status"
