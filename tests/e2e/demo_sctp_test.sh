#!/usr/bin/env bash
# The README's end-to-end run, as a test: it ends with 0 only when every step of the account
# worked (NGSetup through the relay byte for byte, rotation, load-report weights, exit on SIGTERM).
set -euo pipefail
exec bash "$(dirname "$0")/../../tools/demo/demo.sh" "${1:?usage: demo_sctp_test.sh BUILD_FOLDER}"
