#!/usr/bin/env bash
# The metrics and health listener end to end: the relay binary with PLUGIN.METRICS, a gNB
# simulator on SCTP and an AMF simulator that answers each uplink with a downlink. Health before
# and after the AMF list; then traffic of every kind, read back from /metrics as a scraper would.
#   metrics_sctp_test.sh BUILD_FOLDER        (runs against a kernel SCTP stack)
set -uo pipefail

build=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
source "$source_dir/tests/support/e2e.sh"
relay=$build/plugin
gnb_sim=$build/tools/gnb_sim/gnb_sim
amf_sim=$build/tools/amf_sim/amf_sim
require_tools "$relay" "$gnb_sim" "$amf_sim"

make_work_dir metrics-e2e
cd "$work" || exit 1

n2_port=$(free_port sctp)
api_port=$(free_port)
metrics_port=$(free_port)
cat >plugin.conf <<CONF
PLUGIN:
{
  ALGORITHM = "OMF";
  TIMESTAMP_FILE = "$work/timestamps.txt";
  METRICS: { IPV4_ADDRESS = "127.0.0.1"; PORT = $metrics_port; };
  INTERFACES:
  {
    NGAP: { INTERFACE_NAME = "lo"; IPV4_ADDRESS = "127.0.0.1"; PORT = $n2_port; };
    SBI:  { INTERFACE_NAME = "lo"; IPV4_ADDRESS = "127.0.0.1"; PORT = $api_port; };
    NRF:  { INTERFACE_NAME = "lo"; IPV4_ADDRESS = "127.0.0.1"; PORT = 8282; };
  };
};
CONF
"$relay" -c plugin.conf -o >relay.out 2>relay.err &
pids+=($!)
"$amf_sim" --listen 127.0.0.2 --record amf.jsonl --downlink-to "127.0.0.1:$api_port" --quiet >amf.out 2>&1 &
pids+=($!)

api="http://127.0.0.1:$api_port/nplugin-dr/v1"
scrape() { curl -s -m 5 "http://127.0.0.1:$metrics_port/metrics"; }
health() { curl -s -m 5 -o health.body -w '%{http_code}' "http://127.0.0.1:$metrics_port/healthz"; }
# value 'SAMPLE': the value of one sample line, e.g. value 'plugin_uplink_received_total'.
value() { scrape | awk -v sample="$1" '$1 == sample { print $2 }'; }
is() { [[ "$(value "$1")" == "$2" ]]; }

wait_for 'grep -q "^listening" amf.out' || { echo "amf_sim did not start" >&2; exit 1; }
wait_for '[[ $(health) != 000 ]]' || { echo "no metrics listener" >&2; cat relay.out relay.err >&2; exit 1; }
check "the summary shows the metrics listener" grep -q "port .................: $metrics_port" relay.out
check "unhealthy while the AMF list is empty" test "$(health)" = 503
check "the reason is one line" test "$(cat health.body)" = "AMF list empty"
check "address list accepted" test "$(curl -s -m 5 -X POST -d '[{"ip":"127.0.0.2"}]' "$api/create/AmfIpList")" = '{"status":"True"}'
check "healthy with N2, the API and an AMF" test "$(health)" = 200
check "healthy says ok" test "$(cat health.body)" = ok
check "the text format's content type" \
  test "$(curl -s -m 5 -o /dev/null -w '%{content_type}' "http://127.0.0.1:$metrics_port/metrics")" = "text/plain; version=0.0.4"

# Three uplinks, each answered by the AMF with a downlink back to the gNB; one refused PPID.
check "three uplinks and their downlinks" \
  "$gnb_sim" --relay "127.0.0.1:$n2_port" --hex 0a0b0c --stream 1 --count 3 --expect 3 --quiet
check "a refused PPID" "$gnb_sim" --relay "127.0.0.1:$n2_port" --hex 00ff --ppid 61 --quiet
put() { curl -s -m 5 -o /dev/null -w '%{http_code}' -X PUT -d "$2" "$api/$1/0"; }
check "a downlink to an unknown association still answers 200" test "$(put 4000000000 '{"n2_data":"00"}')" = 200
check "a downlink that is not hex is refused" test "$(put 1 '{"n2_data":"zz"}')" = 400
for slot in 2 3 4 5; do
  curl -s -m 5 -o /dev/null -X POST -d "{\"n2_data\":\"\",\"ip_address\":\"127.0.0.$slot\",\"current_message_queue_len\":3,\"capability\":10}" \
    "$api/$slot/algorithm/omf"
done
# One gNB stays associated while the gauge is read.
mkfifo hold
"$gnb_sim" --relay "127.0.0.1:$n2_port" --hold --quiet <hold >gnb_hold.out 2>&1 &
pids+=($!)
exec 3>hold
wait_for 'grep -q "^up" gnb_hold.out'

wait_for "is plugin_downlink_sent_total 3" || echo "downlinks not all counted" >&2
scrape >metrics.txt
expect_sample() {  # expect_sample SAMPLE VALUE
  check "$1 is $2 (got: $(awk -v s="$1" '$1 == s { print $2 }' metrics.txt))" \
    test "$(awk -v s="$1" '$1 == s { print $2 }' metrics.txt)" = "$2"
}
expect_sample plugin_uplink_received_total 4
expect_sample 'plugin_uplink_sent_total{amf="127.0.0.2",code="200"}' 3
expect_sample 'plugin_uplink_dropped_total{reason="refused_ppid"}' 1
expect_sample plugin_uplink_duration_seconds_count 3
expect_sample 'plugin_uplink_duration_seconds_bucket{le="+Inf"}' 3
expect_sample plugin_downlink_received_total 5
expect_sample plugin_downlink_sent_total 3
expect_sample 'plugin_downlink_failed_total{reason="unknown_association"}' 1
expect_sample 'plugin_downlink_failed_total{reason="bad_request"}' 1
expect_sample plugin_amf_list_size 1
expect_sample plugin_load_report_rounds_total 1
expect_sample plugin_sctp_associations 1
expect_sample 'plugin_amf_up{amf="127.0.0.2"}' 1
expect_sample 'plugin_amf_ejections_total{amf="127.0.0.2"}' 0
expect_sample plugin_uplink_held 0
for series in plugin_sctp_associations:gauge plugin_uplink_received_total:counter plugin_uplink_sent_total:counter \
              plugin_uplink_dropped_total:counter plugin_uplink_duration_seconds:histogram \
              plugin_downlink_received_total:counter plugin_downlink_sent_total:counter \
              plugin_downlink_failed_total:counter plugin_amf_list_size:gauge plugin_load_report_rounds_total:counter \
              plugin_amf_up:gauge plugin_amf_ejections_total:counter plugin_uplink_held:gauge \
              plugin_uplink_oldest_held_seconds:gauge; do
  check "${series%%:*} is a ${series#*:}" grep -qx "# TYPE ${series%%:*} ${series#*:}" metrics.txt
done

exec 3>&-
wait_for "is plugin_sctp_associations 0" || true
check "the association gauge falls when the gNB leaves" is plugin_sctp_associations 0
check "nothing on standard error" test ! -s relay.err

finish_checks relay.out 30 "metrics end to end: all checks passed"
