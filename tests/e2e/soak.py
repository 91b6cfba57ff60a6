#!/usr/bin/env python3
"""The soak run of the relay (run by soak_sctp_test.sh; see there).

One process drives the scenes with threads and sockets of its own, because starting programs is
slow inside user-mode Linux: only the simulators are separate programs.
"""

import http.client
import json
import os
import re
import resource
import select
import signal
import socket
import subprocess
import sys
import threading
import time

BUILD = os.path.abspath(sys.argv[1])
SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
RELAY = os.path.join(BUILD, "plugin")
GNB_LOAD = os.path.join(BUILD, "tools/gnb_sim/gnb_load")
GNB_SIM = os.path.join(BUILD, "tools/gnb_sim/gnb_sim")
LOAD_CHECK = os.path.join(BUILD, "tools/gnb_sim/load_check")
AMF_SIM = os.path.join(BUILD, "tools/amf_sim/amf_sim")

DURATION = int(os.environ.get("SOAK_SECONDS", "30"))
RATE = float(os.environ.get("SOAK_RATE", "20"))
ASSOCIATIONS, STREAMS = 100, 2
ROUND_SECONDS = 15  # the scenes take about 13 s
ROUNDS = max(3, DURATION // ROUND_SECONDS)  # the first is the warm-up; start, middle and end differ
STEADY_SECONDS = 2  # at least, at the end of a round
RELAY_DESCRIPTORS = 1024  # the relay's soft and hard limit: the idle flood is larger
FLOOD_CONNECTIONS = 1100
AMF_ADDRESS = "127.0.0.2"
AMF_DOWN_SECONDS = 1.5
# The relay closes API connections that complete no request for this long (its default: 60 s).
API_IDLE_SECONDS = int(os.environ.get("SOAK_API_IDLE", "60"))
CHURN_BOUND_SECONDS = 30  # a churn run (4 associations up, one message each, ended) takes well under 1 s
START = time.monotonic()


def say(text):
    print(f"soak: {text}", flush=True)


def clock():
    return int(time.monotonic() - START)


def wait_until(condition, timeout=20, what="condition"):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise RuntimeError(f"gave up waiting for {what}")
        time.sleep(0.05)


def free_port(protocol=0):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM, protocol) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_file(name):
    try:
        with open(name, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


class Soak:
    def __init__(self):
        self.n2_port = free_port(socket.IPPROTO_SCTP)
        self.api_port = free_port()
        self.processes = []
        self.stop = threading.Event()
        self.pause = threading.Event()
        self.paused = {"churn": threading.Event(), "bad_api": threading.Event()}
        self.scene = "setup"
        self.round = 0
        self.amf = None
        self.amf_runs = 0
        self.outages = []  # (log offset before the kill, log offset once the AMF listens again)
        self.samples = {}
        self.floods = []  # (start, end) on the monotonic clock, in ns
        self.counts = {"churn": 0, "churn_failed": 0, "churn_hung": 0, "churn_longest": 0, "stalled_pushed": 0, "flood_connected": []}
        self.bad_codes = {}
        self.bad_by_request = {}
        self.stalled_codes = {}
        self.ngsetup = open(os.path.join(SOURCE, "tests/data/ngsetup_request.hex")).read().split()
        self.ngsetup = "".join(self.ngsetup)

    # --- processes ------------------------------------------------------------------------------
    def spawn(self, args, out, **kw):
        p = subprocess.Popen(args, stdout=open(out, "ab"), stderr=subprocess.STDOUT, **kw)
        self.processes.append(p)
        return p

    def start_relay(self):
        api_group = f"  API: {{ IDLE_TIMEOUT = {API_IDLE_SECONDS}; }};\n" if API_IDLE_SECONDS != 60 else ""
        with open("plugin.conf", "w") as f:
            f.write(f"""PLUGIN:
{{
  ALGORITHM = "RR";
  TIMESTAMP_FILE = "{os.getcwd()}/timestamps.txt";
  INTERFACES:
  {{
    NGAP: {{ INTERFACE_NAME = "lo"; IPV4_ADDRESS = "127.0.0.1"; PORT = {self.n2_port}; }};
    SBI:  {{ INTERFACE_NAME = "lo"; IPV4_ADDRESS = "127.0.0.1"; PORT = {self.api_port}; }};
    NRF:  {{ INTERFACE_NAME = "lo"; IPV4_ADDRESS = "127.0.0.1"; PORT = 8282; }};
  }};
{api_group}}};
""")

        def limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (RELAY_DESCRIPTORS, RELAY_DESCRIPTORS))

        self.relay = self.spawn([RELAY, "-c", "plugin.conf", "-o"], "relay.out", preexec_fn=limit)
        wait_until(lambda: "Create pthread to receive sctp message" in read_file("relay.out"), what="the relay")

    def start_amf(self):
        self.amf_runs += 1
        out = f"amf.{self.amf_runs}.out"
        self.amf = self.spawn([AMF_SIM, "--listen", AMF_ADDRESS, "--record", f"amf.{self.amf_runs}.jsonl",
                               "--downlink-to", f"127.0.0.1:{self.api_port}"], out)
        wait_until(lambda: read_file(out).startswith("listening"), what="the AMF simulator")

    def kill_amf(self):
        before = os.path.getsize("relay.out")  # every failure after this may be a loss
        self.amf.kill()
        self.amf.wait()
        time.sleep(AMF_DOWN_SECONDS)  # the AMF stays down this long
        self.start_amf()
        self.outages.append((before, os.path.getsize("relay.out")))

    def api(self, method, path, body=None, timeout=5):
        c = http.client.HTTPConnection("127.0.0.1", self.api_port, timeout=timeout)
        try:
            c.request(method, "/nplugin-dr/v1" + path, body=body)
            r = c.getresponse()
            return r.status, r.read()
        finally:
            c.close()

    def rss_kib(self):
        for line in read_file(f"/proc/{self.relay.pid}/status").splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
        return 0

    def descriptors(self):
        try:
            return len(os.listdir(f"/proc/{self.relay.pid}/fd"))
        except OSError:
            return 0

    def sample(self, name):
        # The least count over one second: an uplink or downlink exchange of the running load may
        # hold a descriptor for a moment. Later samples wait for the count to come back to the
        # start's, at most until connections that a client left open have passed the API's idle
        # time-out, with room to spare.
        least, settle = 1 << 30, time.monotonic() + API_IDLE_SECONDS + 10
        while True:
            least = min([least] + [self.descriptors() for _ in range(20) if time.sleep(0.05) is None])
            if name == "start" or least <= self.samples["start"][1] or time.monotonic() > settle:
                break
        self.samples[name] = (self.rss_kib(), least)
        kinds = self.descriptor_kinds()
        say(f"{name:<6} relay rss={self.samples[name][0]} KiB descriptors={least} (at {clock()} s; now "
            f"{' '.join(f'{k}={v}' for k, v in sorted(kinds.items()))})")

    def descriptor_kinds(self):
        """The relay's descriptors by kind: SCTP, TCP by state, other sockets, files."""
        owner = {}
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            states = {"01": "established", "06": "time_wait", "08": "close_wait", "0A": "listen"}
            for row in read_file(table).splitlines()[1:]:
                f = row.split()
                if len(f) > 9:
                    owner[f[9]] = "tcp-" + states.get(f[3], f[3])
        for table in ("/proc/net/sctp/assocs", "/proc/net/sctp/eps"):
            rows = read_file(table).splitlines()
            if rows:
                at = rows[0].split().index("INODE")
                for row in rows[1:]:
                    f = row.split()
                    if len(f) > at:
                        owner[f[at]] = "sctp"
        kinds = {}
        for fd in os.listdir(f"/proc/{self.relay.pid}/fd"):
            try:
                target = os.readlink(f"/proc/{self.relay.pid}/fd/{fd}")
            except OSError:
                continue
            m = re.match(r"socket:\[(\d+)\]", target)
            kind = owner.get(m.group(1), "socket") if m else "file"
            kinds[kind] = kinds.get(kind, 0) + 1
        return kinds

    # --- background scenes ----------------------------------------------------------------------
    def pause_point(self, name):
        if self.pause.is_set():
            self.paused[name].set()
            while self.pause.is_set() and not self.stop.is_set():
                time.sleep(0.05)
            self.paused[name].clear()

    def churn(self):
        """Associations that come and go, ending by turns with SHUTDOWN and ABORT."""
        i = 0
        while not self.stop.is_set():
            self.pause_point("churn")
            ending = "--abort" if i % 2 else "--close"
            began = time.monotonic()
            with open("churn.out", "ab") as out:
                out.write(f"--- run {i} at {clock()} s {ending}\n".encode())
                out.flush()
                try:
                    r = subprocess.run([GNB_SIM, "--relay", f"127.0.0.1:{self.n2_port}", "--associations", "4",
                                        "--hex", self.ngsetup, "--count", "1", "--timeout", "5", "--quiet", ending],
                                       stdout=out, stderr=out, timeout=CHURN_BOUND_SECONDS)
                    self.counts["churn_failed"] += r.returncode != 0
                except subprocess.TimeoutExpired:
                    self.counts["churn_hung"] += 1
                    out.write(f"--- run {i} still going after {CHURN_BOUND_SECONDS} s: killed\n".encode())
            self.counts["churn"] += 4
            self.counts["churn_longest"] = max(self.counts["churn_longest"], round(time.monotonic() - began, 1))
            i += 1
            self.stop.wait(0.5)

    def raw(self, data, timeout=2):
        """Writes `data` to the API and returns the status of the answer ("000" for none)."""
        try:
            with socket.create_connection(("127.0.0.1", self.api_port), timeout=timeout) as s:
                s.sendall(data)
                answer = s.recv(200)
                return answer.split(b" ")[1].decode() if answer.startswith(b"HTTP/") else "000"
        except OSError:
            return "000"

    def bad_requests(self):
        a = self.load_assoc
        big = '{"n2_data":"' + "a" * 40000 + '"}'

        def http(method, path, body=""):
            return (f"{method} /nplugin-dr/v1{path} HTTP/1.1\r\nHost: relay\r\nContent-Length: {len(body)}\r\n"
                    f"Connection: close\r\n\r\n{body}").encode()

        head = f"PUT /nplugin-dr/v1/{a}/0 HTTP/1.1\r\nHost: relay\r\n"
        return [
            http("PUT", f"/{a}/0", '{"n2_data":"zz"}'),           # not hex
            http("PUT", f"/{a}/1", '{"n2_data":'),                # JSON cut short
            http("PUT", "/999999/0", '{"n2_data":"00"}'),         # no such association
            http("PUT", "/12345/0", '[{"ip":"127.0.0.9"}]'),      # ip members in a downlink body
            http("POST", "/7/algorithm/omf", '{"ip_address":'),
            http("POST", "/7/algorithm/omf", '[{"ip":"127.0.0.9"}]'),  # ip members in a load report
            http("POST", "/create/AmfIpList", "not json"),
            http("GET", "/nothing/here"),
            http("DELETE", f"/{a}/0"),
            http("PUT", "/abc/0", '{"n2_data":"00"}'),
            http("PUT", f"/{a}/0", big),                          # above the request limit
            (head + "Content-Length: -5\r\n\r\n").encode(),
            (head + "Content-Length: 99999999999\r\n\r\n").encode(),
            (head + "Content-Length: 2\r\nContent-Length: 9\r\n\r\n{}").encode(),
            b"\x00\x01GARBAGE\r\n\r\n",
        ]

    def bad_api(self):
        requests = self.bad_requests()
        i = 0
        while not self.stop.is_set():
            self.pause_point("bad_api")
            code = self.raw(requests[i % len(requests)])
            self.bad_codes[code] = self.bad_codes.get(code, 0) + 1
            key = f"{i % len(requests)} {code}"
            self.bad_by_request[key] = self.bad_by_request.get(key, 0) + 1
            i += 1
            self.stop.wait(0.2)

    def progress(self):
        while not self.stop.wait(3):
            lines = [l for l in read_file("load.log").splitlines() if re.match(r"gnb_load: [0-9]", l)]
            load = re.sub(r"^gnb_load: [0-9.]+ s ", "", lines[-1]) if lines else ""
            say(f"{clock():3d} s round {self.round}/{ROUNDS} {self.scene:<11} relay rss={self.rss_kib()} KiB "
                f"descriptors={self.descriptors()} | {load}")

    # --- scenes of a round ----------------------------------------------------------------------
    def flood(self, hold):
        """More idle connections to the API than the relay has descriptors, held `hold` seconds."""
        held = []
        began = time.monotonic_ns()
        for _ in range(FLOOD_CONNECTIONS):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", self.api_port))
            held.append(s)
        poller = select.poll()
        for s in held:
            poller.register(s, select.POLLOUT)
        connected, deadline = set(), time.monotonic() + 2
        while len(connected) < len(held) and time.monotonic() < deadline:
            for fd, _ in poller.poll(100):
                poller.unregister(fd)
                connected.add(fd)
        up = sum(1 for s in held if s.fileno() in connected and s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0)
        self.counts["flood_connected"].append(up)
        time.sleep(hold)
        for s in held:
            s.close()
        self.wait_for_api_room()
        self.floods.append((began, time.monotonic_ns()))

    def wait_for_api_room(self, bound=15):
        """The relay frees a flood's connections only as it reads their ends, and until then its
        connection cap may still refuse a request: on a slow build that takes a while. The flood
        lasts until a request gets past the cap (any answer but 503)."""
        deadline = time.monotonic() + bound
        while time.monotonic() < deadline:
            try:
                if self.api("GET", "/soak-probe", timeout=1)[0] != 503:
                    return
            except OSError:
                pass
            time.sleep(0.1)

    def records_from(self, offsets):
        """New AMF records since `offsets` (file -> byte offset), which it moves on."""
        found = []
        for n in range(1, self.amf_runs + 1):
            name = f"amf.{n}.jsonl"
            with open(name, "rb") as f:
                f.seek(offsets.get(name, 0))
                data = f.read()
            complete = data[: data.rfind(b"\n") + 1]
            offsets[name] = offsets.get(name, 0) + len(complete)
            found += complete.decode(errors="replace").splitlines()
        return found

    def stalled(self, seconds):
        """A gNB that sends one message and never reads, while three clients push 8000-byte
        downlinks to it for `seconds`."""
        offsets = {f"amf.{n}.jsonl": os.path.getsize(f"amf.{n}.jsonl") for n in range(1, self.amf_runs + 1)}
        gnb = subprocess.Popen([GNB_SIM, "--relay", f"127.0.0.1:{self.n2_port}", "--hold", "--no-read", "--quiet"],
                               stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=open("stalled.out", "ab"))
        # A message of its own (the NGSetupRequest of another node name), to learn its association.
        mark = f"2d{0x41 + self.round % 26:02x}"
        own = self.ngsetup[: self.ngsetup.rfind("2d31")] + mark + self.ngsetup[self.ngsetup.rfind("2d31") + 4:]
        gnb.stdin.write(f"send 1 {own}\n".encode())
        gnb.stdin.flush()
        seen = []

        def arrived():
            seen.extend(r for r in self.records_from(offsets) if own in r)
            return bool(seen)

        try:
            wait_until(arrived, what="the stalled gNB's message at the AMF")
            assoc = json.loads(seen[-1])["path"].split("/")[4]
            body = json.dumps({"n2_data": "00" * 8000})
            end = time.monotonic() + seconds

            def push():
                while time.monotonic() < end:
                    try:
                        code = str(self.api("PUT", f"/{assoc}/1", body, timeout=12)[0])
                    except OSError:
                        code = "000"
                    self.stalled_codes[code] = self.stalled_codes.get(code, 0) + 1

            pushers = [threading.Thread(target=push) for _ in range(3)]
            for t in pushers:
                t.start()
            for t in pushers:
                t.join()
        except RuntimeError as e:
            say(str(e))
        gnb.stdin.write(b"abort\n")
        gnb.stdin.close()
        gnb.wait()

    # --- the run --------------------------------------------------------------------------------
    def run(self):
        self.start_relay()
        self.start_amf()
        wait_until(lambda: self.raw(b"GET /nplugin-dr/v1/modify/AMFIP/127.0.0.1/8282 HTTP/1.1\r\n\r\n") == "200",
                   what="the API")
        status, answer = self.api("POST", "/create/AmfIpList", json.dumps([{"ip": AMF_ADDRESS}]))
        if answer != b'{"status":"True"}':
            raise RuntimeError(f"the AMF list was refused: {status} {answer}")

        say(f"{ASSOCIATIONS} associations x {STREAMS} streams at {RATE:g} msg/s; {ROUNDS} rounds of "
            f"{ROUND_SECONDS} s; relay descriptors {RELAY_DESCRIPTORS}")
        self.load = self.spawn([GNB_LOAD, "--relay", f"127.0.0.1:{self.n2_port}", "--associations", str(ASSOCIATIONS),
                                "--streams", str(STREAMS), "--rate", str(RATE), "--duration", "100000", "--echo",
                                "--drain", "30", "--lost-after", "12", "--progress", "1", "--report", "load.report"],
                               "load.log")
        wait_until(lambda: "associations up" in read_file("load.log"), timeout=60, what="the load's associations")
        wait_until(lambda: os.path.getsize("amf.1.jsonl") > 0, what="the first uplink at the AMF")
        with open("amf.1.jsonl") as f:
            self.load_assoc = json.loads(f.readline())["path"].split("/")[4]

        threads = [threading.Thread(target=f, daemon=True) for f in (self.churn, self.bad_api, self.progress)]
        for t in threads:
            t.start()
        middle = (ROUNDS + 1) // 2
        for self.round in range(1, ROUNDS + 1):
            round_end = time.monotonic() + ROUND_SECONDS
            self.scene = "amf-restart"
            self.kill_amf()
            self.scene = "idle-flood"
            self.flood(3)
            self.scene = "stalled-gnb"
            self.stalled(3)
            self.scene = "steady"
            time.sleep(max(STEADY_SECONDS, round_end - time.monotonic()))
            if self.round in (1, middle, ROUNDS):
                self.pause.set()
                wait_until(lambda: all(e.is_set() for e in self.paused.values()), timeout=CHURN_BOUND_SECONDS + 10,
                           what="the scenes to pause")
                self.sample("start" if self.round == 1 else "end" if self.round == ROUNDS else "middle")
                self.pause.clear()
        self.stop.set()
        self.scene = "drain"
        self.load.send_signal(signal.SIGINT)
        load_status = self.load.wait()
        return self.verdict(load_status)

    def verdict(self, load_status):
        relay_alive = self.relay.poll() is None
        final_api = self.raw(b"GET /nplugin-dr/v1/modify/AMFIP/127.0.0.1/8282 HTTP/1.1\r\n\r\n", timeout=5)
        records = [f"amf.{n}.jsonl" for n in range(1, self.amf_runs + 1)]
        check_run = subprocess.run([LOAD_CHECK, "--all", "--report", "load.report"] + records, capture_output=True)
        up = json.loads(check_run.stdout)
        down = json.loads(read_file("load.report"))

        # Failures of the uplink, and whether each came while no AMF was up: after the kill and
        # before the first success once the AMF listened again (the uplink is one exchange at a time).
        with open("relay.out", "rb") as f:
            log = f.read()
        successes = [m.start() for m in re.finditer(rb"sending successful when calling", log)]
        windows = []
        for down_at, up_at in self.outages:
            later = [s for s in successes if s > up_at]
            windows.append((down_at, later[0] if later else len(log)))
        failure = re.compile(rb"Cannot get response when calling http://[0-9.]+:[0-9]+/namf-comm/v1/plugin_n2/(\d+)/(\d+)")
        allowed, outside = {}, []
        for m in failure.finditer(log):
            key = (int(m.group(1)), int(m.group(2)))
            if any(d < m.start() <= s for d, s in windows):
                allowed[key] = allowed.get(key, 0) + 1
            else:
                line_start = log.rfind(b"\n", 0, m.start()) + 1
                outside.append(log[line_start: log.find(b"\n", m.start())].decode(errors="replace")[:200])
        unexplained = 0
        for p in up["per_stream"]:
            if p["lost"]:
                budget = allowed.get((p["relay_association"], p["stream"]), 0) if p["relay_association"] >= 0 \
                    else sum(allowed.values())
                unexplained += max(0, p["lost"] - budget)
        delivered = down["received"] - down["duplicates"] - down["misdelivered"] - down["untagged"]
        missing_downlinks = up["arrived"] - delivered
        kills = len(self.outages)
        accepted, refused_in_flood, refused_outside = self.downlink_answers(up, outside_lines := [])
        never_sent = up["arrived"] - accepted - refused_in_flood - len(outside_lines)

        s = self.samples
        rss_allowed = s["start"][0] + 2048 + s["start"][0] // 20
        faulty_up = sum(1 for p in up["per_stream"] if p["duplicates"] + p["reordered"] + p["misrouted"])
        faulty_down = sum(1 for p in down["per_stream"] if p[4] + p[5])
        codes = lambda d: " ".join(f"{k}x{v}" for k, v in sorted(d.items()))
        say(f"---- after {clock()} s: {ROUNDS} rounds, {down['sent']} uplinks sent at {down['send_rate']} msg/s")
        say(f"uplink   (AMF records) sent={up['sent']} arrived={up['arrived']} lost={up['lost']} "
            f"duplicated={up['duplicates']} reordered={up['reordered']} misrouted={up['misrouted']}")
        say(f"         the relay failed {sum(allowed.values())} uplinks in {kills} AMF outages; failures while an AMF "
            f"was up: {len(outside)}; losses not explained by the outages: {unexplained}")
        say(f"downlink (gNB side)    received={down['received']} missing={missing_downlinks} duplicated="
            f"{down['duplicates']} reordered={down['reordered']} misdelivered={down['misdelivered']} "
            f"untagged={down['untagged']}")
        say(f"         the AMF's downlinks: {accepted} accepted (200), {refused_in_flood} refused while the API "
            f"was flooded, {refused_outside} refused otherwise, {never_sent} never sent (AMF killed first)")
        say(f"per stream: {len(up['per_stream'])} (association, stream) pairs; with a duplicate, reordering or "
            f"misroute: {faulty_up} on the AMF side, {faulty_down} on the gNB side")
        say(f"scenes: churn {self.counts['churn']} associations ({self.counts['churn_failed']} runs failed, "
            f"{self.counts['churn_hung']} still going after {CHURN_BOUND_SECONDS} s, the longest "
            f"{self.counts['churn_longest']} s); bad API "
            f"requests {sum(self.bad_codes.values())} ({codes(self.bad_codes)}); AMF kills {kills}; idle floods "
            f"connected {self.counts['flood_connected']} of {FLOOD_CONNECTIONS}; downlinks pushed to the stalled "
            f"gNB {sum(self.stalled_codes.values())} ({codes(self.stalled_codes)})")
        say(f"relay: start rss={s['start'][0]} KiB fds={s['start'][1]}; middle rss={s['middle'][0]} KiB "
            f"fds={s['middle'][1]}; end rss={s['end'][0]} KiB fds={s['end'][1]}")
        say(f"growth criterion: after the first round, end RSS <= start RSS + 2 MiB + 5 % (<= {rss_allowed} KiB) "
            f"and end descriptors <= start descriptors")

        checks = [
            ("the relay is still running", relay_alive),
            (f"the API still answers (got {final_api})", final_api == "200"),
            (f"the load tool ended cleanly (status {load_status})", load_status == 0),
            ("no association of the load was ended", down["associations_ended"] == 0),
            ("uplink: no duplicate, no reordering, no misroute", up["duplicates"] + up["reordered"] + up["misrouted"] == 0),
            ("uplink: no failure while an AMF was up", not outside),
            ("uplink: every loss is an uplink tried while no AMF was up", unexplained == 0),
            ("downlink: no duplicate, no reordering, nothing misdelivered, nothing foreign",
             down["duplicates"] + down["reordered"] + down["misdelivered"] + down["untagged"] == 0),
            ("downlink: every downlink the relay accepted reached its gNB", delivered >= accepted),
            ("downlink: the relay refused downlinks only while the API was flooded", refused_outside == 0),
            ("downlink: at most one uplink per AMF kill was left without its downlink", never_sent <= kills),
            (f"RSS did not grow after warm-up ({s['start'][0]} -> {s['end'][0]} KiB)", s["end"][0] <= rss_allowed),
            (f"descriptors did not grow after warm-up ({s['start'][1]} -> {s['end'][1]})", s["end"][1] <= s["start"][1]),
        ]
        failed = 0
        for what, ok in checks:
            print(f"ok: {what}" if ok else f"FAILED: {what}", flush=True)
            failed += not ok
        for line in outside[:3]:
            say(f"failure while an AMF was up: {line}")
        for line in outside_lines[:3]:
            say(f"downlink refused while the API was not flooded: {line}")
        with open("bad_api.json", "w") as f:
            json.dump(self.bad_by_request, f, indent=1, sort_keys=True)
        if failed:
            say(f"{failed} check(s) failed")
            return 1
        say("passed")
        return 0

    def downlink_answers(self, up, outside_lines):
        """The relay's answers to the AMF's downlinks towards the load's associations: how many
        were accepted (200), refused during an idle flood, refused otherwise (kept in
        `outside_lines`). A downlink follows its uplink's record at once (at most 10 s later)."""
        load_assocs = {p["relay_association"] for p in up["per_stream"] if p["relay_association"] >= 0}
        accepted = in_flood = 0
        answer = re.compile(r"downlink PUT http://[^/]+/nplugin-dr/v1/(\d+)/\d+ -> (\d+)")
        for n in range(1, self.amf_runs + 1):
            records = []
            for line in read_file(f"amf.{n}.jsonl").splitlines():
                try:
                    records.append(json.loads(line)["received_ns"])
                except ValueError:
                    pass  # cut short by the kill
            k = -1
            for line in read_file(f"amf.{n}.out").splitlines():
                if line.startswith("PUT /namf-comm/"):
                    k += 1
                    continue
                m = answer.match(line)
                if not m or int(m.group(1)) not in load_assocs or not 0 <= k < len(records):
                    continue
                if m.group(2) == "200":
                    accepted += 1
                elif any(records[k] <= end and records[k] + 10 * 10**9 >= start for start, end in self.floods):
                    in_flood += 1
                else:
                    outside_lines.append(line[:200])
        return accepted, in_flood, len(outside_lines)

    def end(self):
        self.stop.set()
        for p in reversed(self.processes):
            if p.poll() is None:
                p.terminate()
        for p in self.processes:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()


def main():
    soak = Soak()
    try:
        return soak.run()
    except RuntimeError as e:
        say(f"FAILED: {e}")
        return 1
    finally:
        soak.end()


if __name__ == "__main__":
    sys.exit(main())
