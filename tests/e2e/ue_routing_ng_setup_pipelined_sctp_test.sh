#!/usr/bin/env bash
# The AMF pool with AMFs that require NG Setup, on the pipelined uplink engine.
#   ue_routing_ng_setup_pipelined_sctp_test.sh BUILD_FOLDER   (runs against a kernel SCTP stack)
exec bash "$(dirname "$0")/ue_routing_ng_setup_sctp_test.sh" "$1" pipelined
