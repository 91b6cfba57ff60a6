#!/usr/bin/env bash
# The pool's selection by what the AMFs say of themselves, on the pipelined uplink engine.
#   pool_selection_pipelined_sctp_test.sh BUILD_FOLDER   (runs against a kernel SCTP stack)
exec bash "$(dirname "$0")/pool_selection_sctp_test.sh" "$1" pipelined
