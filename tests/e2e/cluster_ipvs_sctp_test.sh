#!/usr/bin/env bash
# Cluster mode behind the kernel's SCTP balancer: three relay instances, each in a network
# namespace of its own, behind an IPVS SCTP virtual service (round robin, NAT); 30 gNB
# associations through it; AMFs that send each downlink to a random instance. A list posted
# to one instance must reach all three. Part way, one instance is SIGKILLed (and taken out of
# the balancer, as its health check would): its gNBs must reconnect through the balancer to
# the others, do NG Setup again and go on. Every uplink and downlink must arrive once and in
# order per stream; only the killed instance's associations may lose messages, while they
# were down. Prints the scene's account (with the time from the kill to the first uplink of
# a reconnected gNB).
#   cluster_ipvs_sctp_test.sh BUILD_FOLDER   (inside the sandbox: needs IPVS, veth and ipvsadm)
set -uo pipefail

build=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
relay=$build/plugin
source "$source_dir/tests/support/e2e.sh"
require_tools "$relay" "$(command -v ipvsadm || echo ipvsadm)"
[[ $(id -u) -eq 0 ]] || { echo "needs root (the sandbox runs its command as root)" >&2; exit 1; }

make_work_dir cluster-ipvs
cd "$work" || exit 1

M=$(ls -d /usr/lib/uml/modules/*/kernel 2>/dev/null | sort -V | tail -n 1)
for m in net/ipv4/netfilter/nf_defrag_ipv4 net/ipv6/netfilter/nf_defrag_ipv6 net/netfilter/nf_conntrack \
         net/netfilter/ipvs/ip_vs net/netfilter/ipvs/ip_vs_rr drivers/net/veth; do
  [[ -n $M ]] && insmod "$M/$m.ko" 2>/dev/null || true
done

instances=(1 2 3)
vip=10.200.0.100
amf_port=$(free_port tcp)
# Namespace and link names are unique to this run, and removed at the end: /run is shared.
ns() { echo "c20-$$-$1"; }
link() { echo "c$$x$1"; }
before_cleanup() {
  [[ -n ${KEEP_DIR:-} ]] && cp -r "$work" "$KEEP_DIR"
  ipvsadm -D --sctp-service "$vip:38412" 2>/dev/null
  local i
  for i in "${instances[@]}"; do ip netns del "$(ns $i)" 2>/dev/null; ip link del "$(link $i)" 2>/dev/null; done
  ip addr del "$vip/32" dev lo 2>/dev/null
  ip addr del 10.200.0.2/32 dev lo 2>/dev/null
  ip addr del 10.200.0.3/32 dev lo 2>/dev/null
  ip addr del 10.200.0.50/32 dev lo 2>/dev/null
}
for i in "${instances[@]}"; do
  ip netns add "$(ns $i)" || exit 1
  ip link add "$(link $i)" type veth peer name "$(link $i)r" || exit 1
  ip link set "$(link $i)r" netns "$(ns $i)"
  ip addr add "10.200.$i.1/24" dev "$(link $i)"; ip link set "$(link $i)" up
  ip netns exec "$(ns $i)" ip addr add "10.200.$i.11/24" dev "$(link $i)r"
  ip netns exec "$(ns $i)" ip link set "$(link $i)r" up
  ip netns exec "$(ns $i)" ip link set lo up
  ip netns exec "$(ns $i)" ip route add default via "10.200.$i.1"
done
sysctl -qw net.ipv4.ip_forward=1
ip addr add "$vip/32" dev lo
ip addr add 10.200.0.2/32 dev lo   # the AMFs
ip addr add 10.200.0.3/32 dev lo
ip addr add 10.200.0.50/32 dev lo  # the gNBs' one address
ipvsadm -A --sctp-service "$vip:38412" -s rr || exit 1
for i in "${instances[@]}"; do ipvsadm -a --sctp-service "$vip:38412" -r "10.200.$i.11:38412" -m; done

declare -A relay_pid
for i in "${instances[@]}"; do
  peers=""
  for j in "${instances[@]}"; do
    ((j == i)) && continue
    peers+="${peers:+, }{ INSTANCE = $j; API = \"10.200.$j.11:8080\"; }"
  done
  cat >"relay$i.conf" <<CONF
PLUGIN:
{
  ALGORITHM = "RR";
  LOG_LEVEL = "warn";
  TIMESTAMP_FILE = "$PWD/timestamps$i.txt";
  AMF: { PORT = $amf_port; };
  CLUSTER: { INSTANCE = $i; PEERS = ( $peers ); };
  INTERFACES:
  {
    NGAP: { INTERFACE_NAME = "$(link $i)r"; IPV4_ADDRESS = "10.200.$i.11"; PORT = 38412; };
    SBI:  { INTERFACE_NAME = "$(link $i)r"; IPV4_ADDRESS = "10.200.$i.11"; PORT = 8080; };
    NRF:  { INTERFACE_NAME = "lo"; IPV4_ADDRESS = "127.0.0.1"; PORT = 8282; };
  };
};
CONF
  ip netns exec "$(ns $i)" "$relay" -c "relay$i.conf" -o >"relay$i.out" 2>&1 &
  relay_pid[$i]=$!
  pids+=($!)
done
for i in "${instances[@]}"; do
  wait_for 'curl -s -m 2 -o /dev/null "http://10.200.$i.11:8080/cluster/v1/state"' ||
    { echo "instance $i does not answer" >&2; tail -n 20 "relay$i.out" >&2; exit 1; }
done
check "the summary shows the cluster" grep -qF "    instance .............: 2" relay2.out

# --- a list posted to one instance reaches every one ------------------------------------------------
curl -s -m 5 -X POST -d '[{"ip":"10.200.0.2"},{"ip":"10.200.0.3"}]' \
  "http://10.200.1.11:8080/nplugin-dr/v1/create/AmfIpList" >/dev/null
list_of() { curl -s -m 2 "http://10.200.$1.11:8080/cluster/v1/state" | jq -c .amf_ip_list; }
for i in "${instances[@]}"; do
  wait_for '[[ $(list_of $i) == "[\"10.200.0.2\",\"10.200.0.3\"]" ]]'
  check "instance $i has the list posted to instance 1" test "$(list_of $i)" = '["10.200.0.2","10.200.0.3"]'
done

# --- the gNBs and AMFs; instance 1 is killed part way ------------------------------------------------
killed=1
settings=$(jq -nc --arg vip "$vip" --argjson amf_port "$amf_port" --argjson pid "${relay_pid[$killed]}" \
  --arg req "$source_dir/tests/data/ngsetup_request.hex" --arg resp "$source_dir/tests/data/ngsetup_response.hex" \
  '{vip: $vip, gnb_address: "10.200.0.50", n2_port: 38412, apis: {"1": "10.200.1.11:8080", "2": "10.200.2.11:8080", "3": "10.200.3.11:8080"},
    amfs: ["10.200.0.2", "10.200.0.3"], amf_port: $amf_port, gnbs: 30, pace_s: 1.5, run_s: 12, kill_at_s: 5,
    drain_s: 4, kill_pid: $pid, killed_instance: 1, setup_request: $req, setup_response: $resp}')
# The balancer's health check: the killed instance leaves the service at once.
( while kill -0 "${relay_pid[$killed]}" 2>/dev/null; do sleep 0.05; done
  ipvsadm -d --sctp-service "$vip:38412" -r "10.200.$killed.11:38412" ) &
pids+=($!)
timeout 60 python3 "$source_dir/tests/e2e/cluster_scene.py" "$settings" >scene.json 2>scene.err
cat scene.err >&2

python3 - scene.json <<'PY' >checks.txt
import json, sys
scene = json.load(open(sys.argv[1]))
killed = scene["killed_instance"]
def line(ok, what): print(("ok" if ok else "FAILED") + ": " + what)
gnbs = scene["gnbs"]
errors = sorted(set(g["error"] for g in gnbs if g["error"]))
line(len(gnbs) == 30 and not errors, "30 gNBs ran without error " + "; ".join(errors[:3]))
line(all(g["setups"] >= 1 for g in gnbs), "every gNB had its NG Setup answered")
# A gNB was on the killed instance when the AMFs saw its first association's id name it, or
# when that association ended (before any of its messages got through).
on_killed = [g for g in gnbs if g["instance"] == killed or g["reconnects"] > 0]
others = [g for g in gnbs if g not in on_killed]
line(all(g["instance"] is not None for g in others), "the other instances' gNBs' uplinks reached an AMF")
line(len(on_killed) > 0 and len(others) > 0, "gNBs on every side: %d on the killed instance" % len(on_killed))
line(all(s["uplinks_in_order_once"] and s["downlinks_in_order_once"] for g in gnbs for s in g["streams"]),
     "every uplink and downlink arrived at most once and in order per stream")
line(all(g["reconnects"] == 0 and all(s["uplinks"] == s["sent"] and s["downlinks"] == s["sent"] for s in g["streams"])
         for g in others), "the other instances' gNBs lost nothing")
line(all(g["reconnects"] >= 1 and g["setups"] >= 2 for g in on_killed),
     "the killed instance's gNBs reconnected, with NG Setup again")
line(all(any(s["epoch"] > 0 and s["downlinks"] > 0 and s["uplinks"] == s["sent"] and s["downlinks"] == s["sent"]
             for s in g["streams"]) for g in on_killed),
     "their traffic went on through the balancer, nothing lost after it")
line(scene["failover_ms"] is not None, "failover time measured: %s ms" % scene["failover_ms"])
lost_up = sum(s["sent"] - s["uplinks"] for g in on_killed for s in g["streams"])
lost_down = sum(s["sent"] - s["downlinks"] for g in on_killed for s in g["streams"])
sent = sum(s["sent"] for g in gnbs for s in g["streams"])
print("account: %d messages sent; lost on the killed instance's associations: %d uplinks, %d downlinks; "
      "failover %s ms (kill to first uplink of a reconnected gNB: first end seen after %s ms, first new NG Setup "
      "answered after %s ms), last reconnected gNB answered after %s ms; downlink PUTs not answered 200: %d"
      % (sent, lost_up, lost_down, scene["failover_ms"], scene["first_end_seen_ms"], scene["first_new_setup_ms"],
         scene["last_reconnected_ms"], scene["downlink_failure_count"]))
PY
cat checks.txt
failures=$((failures + $(grep -c '^FAILED' checks.txt)))
[[ -s checks.txt ]] || failures=$((failures + 1))
finish_checks relay2.out 30 "$(grep '^account' checks.txt)"
