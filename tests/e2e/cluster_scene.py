#!/usr/bin/env python3
"""The cluster scene's gNBs and AMFs, run by cluster_ipvs_sctp_test.sh.

gNBs: GNBS associations to the balancer's virtual address, each with its NG Setup, then
tagged messages on two streams at a steady pace. One relay instance is SIGKILLed part way;
a gNB whose association ends opens a new one through the balancer, does NG Setup again and
goes on. AMFs: HTTP servers taking the relays' uplinks; each answers an NGSetupRequest with
an NGSetupResponse and echoes every other message as a downlink, PUT to a random instance.

Prints one JSON line with what was sent and received, per gNB, and the failover time; the
shell script checks it.
  cluster_scene.py SETTINGS_JSON
"""
import http.client
import http.server
import json
import random
import signal
import socket
import struct
import sys
import threading
import time

settings = json.loads(sys.argv[1])
VIP, N2_PORT = settings["vip"], settings["n2_port"]
APIS = settings["apis"]              # instance -> "host:port"
AMF_ADDRESSES, AMF_PORT = settings["amfs"], settings["amf_port"]
GNBS, STREAMS, PACE = settings["gnbs"], 2, settings["pace_s"]
RUN_S, KILL_AT_S, KILL_PID = settings["run_s"], settings["kill_at_s"], settings["kill_pid"]
KILLED_INSTANCE = settings["killed_instance"]
SETUP_REQUEST = bytes.fromhex(open(settings["setup_request"]).read().replace(" ", "").replace("\n", ""))
SETUP_RESPONSE = bytes.fromhex(open(settings["setup_response"]).read().replace(" ", "").replace("\n", ""))

IPPROTO_SCTP, SCTP_SNDRCV, SCTP_EVENTS = 132, 1, 11
NGAP_PPID = 60
lock = threading.Lock()
start = time.monotonic()
killed_at = None
amf_uplinks = []          # (time, assoc id, gnb, stream, epoch, sequence) of tagged uplinks
downlink_failures = []    # (status, body) of downlink PUTs not answered 200


def now():
    return time.monotonic() - start


def tag(gnb, stream, epoch, sequence):
    return b"TG" + struct.pack("!HBBI", gnb, stream, epoch, sequence)


def untag(data):
    if len(data) != 10 or data[:2] != b"TG":
        return None
    return struct.unpack("!HBBI", data[2:])


# --- AMFs -------------------------------------------------------------------------------------
kept = threading.local()  # each AMF thread's kept-alive connections, by instance


def downlink_put(instance, path, body):
    connections = kept.__dict__.setdefault("by_instance", {})
    for attempt in (1, 2):
        c = connections.get(instance)
        if c is None:
            host, port = APIS[instance].rsplit(":", 1)
            c = connections[instance] = http.client.HTTPConnection(host, int(port), timeout=5)
        try:
            c.request("PUT", path, body, {"Content-Type": "application/json"})
            r = c.getresponse()
            return r.status, r.read().decode(errors="replace")
        except (OSError, http.client.HTTPException):
            c.close()
            del connections[instance]
            if attempt == 2:
                raise OSError("instance %s does not answer" % instance)


class amf_handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_PUT(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        parts = self.path.rstrip("/").split("/")
        assoc, stream = int(parts[-2]), int(parts[-1])
        data = bytes.fromhex(json.loads(body)["n2_data"])
        if data[:2] == b"\x00\x15":
            answer = SETUP_RESPONSE
        else:
            fields = untag(data)
            if fields is not None:
                with lock:
                    amf_uplinks.append((now(), assoc, fields[0], fields[1], fields[2], fields[3]))
            answer = data
        # The downlink goes to any instance before the uplink is answered, so that one
        # stream's downlinks keep their order. An instance that does not answer is passed
        # over for another, as a client of a balanced service does.
        order = list(APIS)
        random.shuffle(order)
        last = None
        for instance in order:
            try:
                r, text = downlink_put(instance, "/nplugin-dr/v1/%d/%d" % (assoc, stream),
                                       json.dumps({"n2_data": answer.hex()}))
            except OSError as e:
                last = (0, str(e), assoc, instance)
                continue
            last = None if r == 200 else (r, text, assoc, instance)
            break
        if last is not None:
            with lock:
                downlink_failures.append(last)
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()


amf_servers = []
for address in AMF_ADDRESSES:
    server = http.server.ThreadingHTTPServer((address, AMF_PORT), amf_handler)
    server.daemon_threads = True
    amf_servers.append(server)
    threading.Thread(target=server.serve_forever, daemon=True).start()


# --- gNBs -------------------------------------------------------------------------------------
def sctp_send(s, data, stream):
    info = struct.pack("=HHHxxIIIIIi", stream, 0, 0, socket.htonl(NGAP_PPID), 0, 0, 0, 0, 0)
    s.sendmsg([data], [(IPPROTO_SCTP, SCTP_SNDRCV, info)])


def sctp_recv(s):
    """(data, stream), or None when the association has ended."""
    data, ancillary, flags, _ = s.recvmsg(65536, socket.CMSG_SPACE(32))
    if not data:
        return None
    stream = 0
    for level, kind, value in ancillary:
        if level == IPPROTO_SCTP and kind == SCTP_SNDRCV:
            stream = struct.unpack("=H", value[:2])[0]
    return data, stream


class gnb:
    def __init__(self, index):
        self.index = index
        self.sent = {}          # (epoch, stream) -> messages sent
        self.received = {}      # (epoch, stream) -> sequences received, in order
        self.setups = 0
        self.epoch = 0
        self.first_after_failover = None  # when its first message after a new association was answered
        self.reconnects = 0
        self.ended_at = None    # when it first saw its association end
        self.setup_at = None    # when its first NG Setup after that was answered
        self.error = ""

    def connect(self):
        deadline = time.monotonic() + 30
        while True:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM, IPPROTO_SCTP)
            s.setsockopt(IPPROTO_SCTP, SCTP_EVENTS, bytes([1]) + bytes(9))  # data I/O events
            s.settimeout(10)
            # One local address only: a wildcard would list every address of this host in the
            # INIT, and the relay's heartbeats to the others would bypass the balancer's NAT.
            s.bind((settings["gnb_address"], 0))
            try:
                s.connect((VIP, N2_PORT))
            except OSError:
                s.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)  # a gNB's own retry timer, kept short
                continue
            try:
                sctp_send(s, SETUP_REQUEST, 0)
                got = sctp_recv(s)
            except OSError:
                got = None
            if got is None or got[0][:2] != b"\x20\x15":
                s.close()
                if time.monotonic() > deadline:
                    raise RuntimeError("no NGSetupResponse")
                continue
            self.setups += 1
            if self.ended_at is not None and self.setup_at is None:
                self.setup_at = now()
            return s

    def run(self):
        try:
            s = self.connect()
            sequence = {}
            reader_done = threading.Event()
            while now() < RUN_S:
                ended = threading.Event()
                threading.Thread(target=self.read, args=(s, self.epoch, ended), daemon=True).start()
                while now() < RUN_S and not ended.is_set():
                    for stream in range(STREAMS):
                        key = (self.epoch, stream)
                        n = sequence.get(key, 0)
                        try:
                            sctp_send(s, tag(self.index, stream, self.epoch, n), stream)
                        except OSError:
                            ended.set()
                            break
                        sequence[key] = n + 1
                        self.sent[key] = n + 1
                    ended.wait(PACE)
                if now() >= RUN_S:
                    break
                if self.ended_at is None:
                    self.ended_at = now()
                s.close()
                self.epoch += 1
                self.reconnects += 1
                s = self.connect()
            # The last downlinks, until each has come (or the bound has passed).
            deadline = time.monotonic() + settings["drain_s"]
            while time.monotonic() < deadline and not self.all_answered():
                time.sleep(0.05)
            s.close()
        except Exception as e:  # reported, and the check fails
            self.error = repr(e)

    def all_answered(self):
        with lock:
            return all(len(self.received.get(key, [])) >= count for key, count in self.sent.items()
                       if key[0] == self.epoch)

    def read(self, s, epoch, ended):
        while True:
            try:
                got = sctp_recv(s)
            except socket.timeout:
                continue
            except OSError:
                got = None
            if got is None:
                ended.set()
                return
            fields = untag(got[0])
            if fields is None:
                continue
            _, stream, e, n = fields
            with lock:
                self.received.setdefault((e, stream), []).append(n)
                if e > 0 and self.first_after_failover is None:
                    self.first_after_failover = now()


gnbs = [gnb(i) for i in range(GNBS)]
threads = [threading.Thread(target=g.run) for g in gnbs]
for t in threads:
    t.start()
time.sleep(KILL_AT_S)
killed_at = now()
import os
os.kill(KILL_PID, signal.SIGKILL)
for t in threads:
    t.join()

# --- the account ------------------------------------------------------------------------------
# The instance each gNB's first association was on, from the ids the AMFs saw.
first_instance = {}
for t, assoc, g, stream, epoch, n in amf_uplinks:
    if epoch == 0:
        first_instance[g] = assoc >> 24
per_gnb = []
for g in gnbs:
    entry = {"gnb": g.index, "instance": first_instance.get(g.index), "setups": g.setups,
             "reconnects": g.reconnects, "error": g.error, "streams": []}
    for (epoch, stream), count in sorted(g.sent.items()):
        up = [n for (_, _, gi, st, e, n) in amf_uplinks if gi == g.index and st == stream and e == epoch]
        down = g.received.get((epoch, stream), [])
        entry["streams"].append({"epoch": epoch, "stream": stream, "sent": count,
                                 "uplinks": len(up), "uplinks_in_order_once": up == sorted(set(up)),
                                 "downlinks": len(down), "downlinks_in_order_once": down == sorted(set(down))})
    per_gnb.append(entry)
def ms_after_kill(t):
    return None if t is None else round((t - killed_at) * 1000, 1)


reconnected = [g.first_after_failover for g in gnbs if g.first_after_failover is not None]
first_uplink_after = min((t for (t, _, _, _, e, _) in amf_uplinks if e > 0), default=None)
print(json.dumps({
    "killed_instance": KILLED_INSTANCE,
    "failover_ms": None if first_uplink_after is None else round((first_uplink_after - killed_at) * 1000, 1),
    "last_reconnected_ms": None if not reconnected else round((max(reconnected) - killed_at) * 1000, 1),
    "first_end_seen_ms": ms_after_kill(min((g.ended_at for g in gnbs if g.ended_at is not None), default=None)),
    "first_new_setup_ms": ms_after_kill(min((g.setup_at for g in gnbs if g.setup_at is not None), default=None)),
    "downlink_failures": downlink_failures[:20],
    "downlink_failure_count": len(downlink_failures),
    "gnbs": per_gnb,
}))
for server in amf_servers:
    server.shutdown()
