#!/usr/bin/env bash
# The UE routing end to end on the pipelined uplink engine.
#   ue_routing_pipelined_sctp_test.sh BUILD_FOLDER   (runs against a kernel SCTP stack)
exec bash "$(dirname "$0")/ue_routing_sctp_test.sh" "$1" pipelined
