#!/usr/bin/env bash
# The README's by-hand run, as a test: tools/by-hand with the sample configuration, its ports
# moved to free ones (nothing else changed); every step must work.
#   by_hand_sctp_test.sh BUILD_FOLDER        (runs against a kernel SCTP stack)
set -uo pipefail

build=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
source "$source_dir/tests/support/e2e.sh"

make_work_dir by-hand-test
sed -e "s|PORT = 38412;|PORT = $(free_port sctp);|" -e "s|PORT = 8090;|PORT = $(free_port);|" \
  "$source_dir/etc/plugin.conf" >"$work/plugin.conf"
check "the sample's ports could be moved" test "$(diff "$source_dir/etc/plugin.conf" "$work/plugin.conf" | grep -c '^>')" -eq 2
check "every step of the by-hand run works" bash "$source_dir/tools/by-hand/by-hand.sh" "$build" "$work/plugin.conf"
((failures == 0))
