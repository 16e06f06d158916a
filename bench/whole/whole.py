#!/usr/bin/env python3
"""Whole-process benchmarks of corvane-collector: capture replay, UDP intake
against a bare recvmmsg sink, and memory per open file.

Usage: whole.py BUILD_DIR [replay] [udp] [memory] [servers] [cpu]   (default: the first three)
       whole.py BUILD_DIR udp-at small|realistic RATE
       whole.py BUILD_DIR udp-stall small|realistic RATE
       whole.py BUILD_DIR expiry small|realistic RATE
       whole.py BUILD_DIR scaling
       whole.py BUILD_DIR overload small|realistic RATE LIMIT [NAME=JSON ...]
The second form runs one UDP step at a fixed rate: two builds run
alternately at the same rates compare better on a noisy machine than two
bisections minutes apart. udp-stall is that step with every correlation
shard paused for 500 ms one second in (the collector's test hook), the
listener reading on. In the udp form the sink and the collector take turns,
one step each. $WHOLE_SENDERS sets the sender processes (default 4),
$WHOLE_UDP_SOCKETS listen.sockets (default: the collector's own choice),
$WHOLE_SINK_SOCKETS the sink's sockets (default 1), $WHOLE_UDP_MIXES the
mixes of the udp form (default small,realistic) and $WHOLE_UDP_OUTPUT the
collector's output file there (default a scratch file; /dev/null takes the
disk out of the comparison). scaling replays the capture with 1, 2, 4 and 8 shards
and the default, one after another. $WHOLE_SHARDS sets
state.correlation_shards for every other run (default: the collector's own
choice). $WHOLE_SERVERS sets the servers of the replay's capture (default:
the generator's own, 8); a capture made with another count is kept under
its own name.
memory holds $WHOLE_OPENS open files (default 10,000,000) from
$WHOLE_OPEN_SERVERS servers (default 1,000). servers bisects the loss-free
rate with 8 servers and with 10,000 ($WHOLE_SERVER_COUNTS), each its own
sender, the collectors taking turns. expiry sends those open files over UDP
while the mix runs at RATE, lets them expire ($WHOLE_EXPIRY_TTL, default
30 s) and be swept, and reports every datagram lost and the packet loops'
longest pauses (the collector's CORVANE_TEST_LOOP_PAUSES hook);
$WHOLE_OPENS=0 gives the same run without them. cpu measures the CPU per
packet of the collector and of the bare sink at $WHOLE_CPU_RATE (default
50,000 realistic packets/s), in turns, and the collector's CPU while idle.
overload offers RATE (above the loss-free rate) for $WHOLE_STEP_SECONDS to
a collector without memory_limit and then to one with memory_limit LIMIT
(bytes), and reports each one's peak resident memory (VmHWM), the peaks of
the enrichment and g-stream queue gauges and every queue's drops; NAME=JSON
adds a run with those settings (e.g. 'small-enrich={"state":
{"enrichment_queue_size": 1000}}'), for the cost of one queued item.
Scratch files go under $WHOLE_BENCH_DIR (default a fresh temporary directory).
Every replay run and UDP step also prints the machine's steal over it: the
share of CPU time a virtual machine's host kept for others, which on a busy
host can take half of it; figures from such runs compare only within a run.
"""

import base64
import collections
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
WHAT = sys.argv[2:] or ["replay", "udp", "memory"]
# $WHOLE_COLLECTOR: another collector binary to measure with this build's tools.
COLLECTOR = os.environ.get("WHOLE_COLLECTOR") or os.path.join(BUILD, "src/app/corvane-collector")
STREAMGEN = os.path.join(BUILD, "tools/corvane-streamgen")
SINK = os.path.join(BUILD, "bench/whole/bench_udp_sink")
WORK = os.environ.get("WHOLE_BENCH_DIR") or tempfile.mkdtemp(prefix="corvane-whole-")
os.makedirs(WORK, exist_ok=True)
ACCESSES = int(os.environ.get("WHOLE_ACCESSES", "1000000"))
OPENS = int(os.environ.get("WHOLE_OPENS", "10000000"))
STEP_SECONDS = int(os.environ.get("WHOLE_STEP_SECONDS", "3"))
SENDERS = int(os.environ.get("WHOLE_SENDERS", "4"))
PROFILE_SECONDS = int(os.environ.get("WHOLE_PROFILE_SECONDS", "0"))
SHARDS = int(os.environ.get("WHOLE_SHARDS", "0"))
SERVERS = int(os.environ.get("WHOLE_SERVERS", "0"))
UDP_SOCKETS = int(os.environ.get("WHOLE_UDP_SOCKETS", "0"))
# $WHOLE_STREAMGEN_ARGS: further options for every sender (e.g. --gstream-every 0).
STREAMGEN_ARGS = os.environ.get("WHOLE_STREAMGEN_ARGS", "").split()

running = []  # every process started here, stopped by PID at exit


def free_port(kind=socket.SOCK_DGRAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def scrape(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=5) as r:
        text = r.read().decode()
    out = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            k, _, v = line.rpartition(" ")
            out[k] = float(v)
    return out


def wait_for(pred, timeout=30.0, interval=0.05):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(interval)
    return pred()


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def cpu_jiffies():
    """(steal, all) jiffies of the machine so far, from /proc/stat."""
    with open("/proc/stat") as f:
        fields = [int(x) for x in f.readline().split()[1:]]
    return fields[7] if len(fields) > 7 else 0, sum(fields[:8])


def steal_since(start):
    """The share of the machine's CPU time its host took (steal) since
    `start` (a cpu_jiffies() reading): on a virtual machine whose host is
    busy, a run's cores are not all its own, and its figures say little."""
    steal, total = cpu_jiffies()
    return 100 * (steal - start[0]) / max(total - start[1], 1)


def with_steal(step, *args):
    """step(*args), and the machine's steal over it (steal_since)."""
    start = cpu_jiffies()
    result = step(*args)
    return result, steal_since(start)


def write_config(name, settings):
    path = os.path.join(WORK, name + ".yaml")
    lines = []
    for section, values in settings.items():
        if isinstance(values, dict):
            lines.append(f"{section}:")
            lines += [f"  {k}: {json.dumps(v)}" for k, v in values.items()]
        else:
            lines.append(f"{section}: {json.dumps(values)}")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


def with_shards(settings, shards=None):
    shards = SHARDS if shards is None else shards
    if shards:
        settings.setdefault("state", {})["correlation_shards"] = shards
    return settings


def start_collector(name, settings, env=None):
    cfg = write_config(name, with_shards(settings))
    log = open(os.path.join(WORK, name + ".log"), "wb")
    p = subprocess.Popen([COLLECTOR, "-c", cfg], stdout=log, stderr=subprocess.STDOUT, cwd=WORK,
                         env={"PATH": "/usr/bin:/bin", "TZ": "UTC", "HOME": WORK, **(env or {})})
    running.append(p)
    return p


def stop(p):
    if p.poll() is None:
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(timeout=20)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def metrics_up(port):
    try:
        return scrape(port)
    except OSError:
        return None


# --- replay ------------------------------------------------------------------

def make_capture():
    cap = os.path.join(WORK, f"replay-{SERVERS}-servers.jsonl" if SERVERS else "replay.jsonl")
    if os.path.exists(cap):
        return cap
    t = time.monotonic()
    servers = ["--servers", str(SERVERS)] if SERVERS else []
    out = subprocess.run([STREAMGEN, "--capture", cap, "--accesses", str(ACCESSES)] + servers,
                         capture_output=True, text=True, check=True).stdout
    print(f"capture: {out.splitlines()[0]} ({os.path.getsize(cap) >> 20} MiB, "
          f"made in {time.monotonic() - t:.1f} s)")
    return cap


def replay(shards=None, runs=None):
    cap = make_capture()
    rec = os.path.join(WORK, "replay-records.jsonl")
    best = None
    for attempt in range(runs or int(os.environ.get("WHOLE_REPLAY_RUNS", "3"))):
        if os.path.exists(rec):
            os.unlink(rec)
        cfg = write_config("replay", with_shards({"input": {"type": "file", "path": cap},
                                                  "output": {"type": "file", "path": rec},
                                                  "metrics": {"enable": False}}, shards))
        t = time.monotonic()
        p, steal = with_steal(lambda: subprocess.run(
            ["/usr/bin/time", "-v", COLLECTOR, "-c", cfg], capture_output=True, text=True,
            cwd=WORK, env={"PATH": "/usr/bin:/bin", "TZ": "UTC", "HOME": WORK}))
        secs = time.monotonic() - t
        if p.returncode != 0:
            sys.exit(f"replay failed ({p.returncode}):\n{p.stderr[-3000:]}")
        hwm = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", p.stderr).group(1))
        cpu = re.search(r"Percent of CPU this job got: (\d+)%", p.stderr).group(1)
        records = events = 0
        with open(rec, "rb") as f:
            for line in f:
                if b'"HasFileCloseMsg"' in line or b'"file_lfn"' in line:
                    records += 1
                else:
                    events += 1
        print(f"replay run {attempt + 1} (shards {shards or SHARDS or 'default'}): "
              f"{records} records + {events} g-stream events in {secs:.2f} s "
              f"= {records / secs:,.0f} records/s; peak RSS {hwm / 1024:.0f} MiB; CPU {cpu}%; "
              f"steal {steal:.0f}%")
        if records != ACCESSES:
            print(f"  WARNING: {ACCESSES} accesses in the capture, {records} records out")
        if best is None or records / secs > best:
            best = records / secs
    print(f"replay best: {best:,.0f} records/s (target >= 500,000)")
    os.unlink(rec)
    return best


def scaling():
    runs = int(os.environ.get("WHOLE_REPLAY_RUNS", "1"))
    best = {}
    for shards in (1, 2, 4, 8, 0):
        best[shards] = replay(shards or None, runs)
    print("scaling: " + ", ".join(f"{k or 'default'} shards {v:,.0f}/s ({v / best[1]:.1f}x)"
                                  for k, v in best.items()))


# --- UDP -----------------------------------------------------------------------

def send(port, mix, rate, seconds, seed0, servers=0):
    """SENDERS streamgen processes, each at rate/SENDERS; returns (packets, records) sent.
    With `servers`, that many servers in all, dealt over the processes (fewer
    processes when there are fewer servers than SENDERS); otherwise each
    process sends for the generator's default 8. Every server sends from a
    socket of its own."""
    procs = []
    count = min(SENDERS, servers) if servers else SENDERS
    for i in range(count):
        share = ["--servers", str(servers // count + (1 if i < servers % count else 0))] if servers else []
        procs.append(subprocess.Popen(
            [STREAMGEN, "--send", f"127.0.0.1:{port}", "--mix", mix, "--seed", str(seed0 + i),
             "--rate", str(max(1, rate // count)), "--duration", str(seconds)] + share + STREAMGEN_ARGS,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True))
        running.append(procs[-1])
    packets = accesses = 0
    for p in procs:
        out, _ = p.communicate()
        m = re.search(r"packets=(\d+) file_accesses=(\d+)", out)
        if not m:
            sys.exit("streamgen: " + out)
        packets += int(m.group(1))
        accesses += int(m.group(2))
    return packets, accesses


def sink_step(mix, rate, seed, sockets=1):
    port = free_port()
    s = subprocess.Popen([SINK, str(port), "1000", str(sockets)], stdout=subprocess.PIPE, text=True)
    running.append(s)
    s.stdout.readline()
    t = time.monotonic()
    sent, acc = send(port, mix, rate, STEP_SECONDS, seed)
    secs = time.monotonic() - t
    out, _ = s.communicate(timeout=30)
    got = int(re.search(r"packets=(\d+)", out).group(1))
    return sent, got, acc, secs


class CollectorTarget:
    """A collector listening on UDP. `state` adds settings of the state
    section; `servers`, when set, is the server count every step sends for."""

    def __init__(self, mix, env=None, state=None, servers=0, name=None, top=None):
        self.name = name or f"udp-{mix}"
        self.servers = servers
        self.port = free_port()
        self.mport = free_port(socket.SOCK_STREAM)
        self.pport = free_port(socket.SOCK_STREAM)
        self.out = os.environ.get("WHOLE_UDP_OUTPUT") or os.path.join(WORK, f"{self.name}.jsonl")
        settings = {
            "listen": {"ip": "127.0.0.1", "port": self.port,
                       **({"sockets": UDP_SOCKETS} if UDP_SOCKETS else {})},
            "output": {"type": "file", "path": self.out},
            "metrics": {"enable": True, "port": self.mport},
            "profile": {"enable": PROFILE_SECONDS > 0, "port": self.pport}}
        if state:
            settings["state"] = dict(state)
        for k, v in (top or {}).items():
            settings[k] = {**settings[k], **v} if isinstance(v, dict) and k in settings else v
        self.started = time.monotonic()
        self.p = start_collector(self.name, settings, env)
        if not wait_for(lambda: metrics_up(self.mport)):
            sys.exit("collector did not start; see " + os.path.join(WORK, f"{self.name}.log"))

    def received(self):
        return scrape(self.mport).get("corvane_packets_received", 0)

    def settle(self):
        """The received count once it stops moving."""
        last = -1
        while True:
            time.sleep(0.3)
            now = self.received()
            if now == last:
                return now
            last = now

    def step(self, mix, rate, seed):
        before = self.received()
        t = time.monotonic()
        sent, acc = send(self.port, mix, rate, STEP_SECONDS, seed, self.servers)
        secs = time.monotonic() - t
        # Done when the count stops moving.
        now = self.settle()
        # The output file is not needed; keep the disk quiet between steps.
        if os.path.isfile(self.out):
            os.truncate(self.out, 0)
        return sent, int(now - before), acc, secs

    def close(self):
        stop(self.p)


class Bisection:
    """The highest loss-free rate of one target: rates rise by half until
    packets are lost, then bisect to within 5%. A rate counts as loss-free
    when every sent packet arrived. Driven one trial at a time, so that two
    targets can take turns and meet the same load on a shared machine."""

    def __init__(self, name, step, mix, start):
        self.name, self.step, self.mix = name, step, mix
        self.results = {}
        self.good, self.saturated, self.seed = 0, False, 1
        self.search = self._search(start)
        self.rate = next(self.search)

    def done(self):
        return self.rate is None

    def trial(self):
        r = self.rate
        (sent, got, acc, secs), steal = with_steal(self.step, self.mix, r, self.seed)
        self.seed += SENDERS
        self.results[r] = (sent, got, acc, secs)
        ok = got >= sent
        print(f"  {self.name:9s} {self.mix:9s} offered {r:>9,} pps: sent {sent:>9,}  received {got:>9,}  "
              f"({'no loss' if ok else f'lost {sent - got:,}'}) in {secs:.1f} s, load {os.getloadavg()[0]:.1f}, "
              f"steal {steal:.0f}%")
        try:
            self.rate = self.search.send(ok)
        except StopIteration:
            self.rate = None

    def _search(self, rate):
        good = None
        while (yield rate):
            good = rate
            sent, _, _, secs = self.results[rate]
            if sent / secs < rate * 0.8:  # the senders cannot go faster
                print(f"  ({self.name}: senders saturated)")
                self.good, self.saturated = good, True
                return
            rate = int(rate * 1.5)
        bad = rate
        while good is None or (bad - good) > 0.05 * bad:
            mid = ((good or 0) + bad) // 2
            if mid < 1000:
                break
            if (yield mid):
                good = mid
            else:
                bad = mid
        self.good = good or 0

    def per_second(self):
        if not self.good:
            return 0, 0
        sent, got, acc, secs = self.results[self.good]
        return got / secs, acc / secs


def udp():
    """The sink and the collector take turns, one step each, each bisecting
    towards its own loss-free rate. $WHOLE_SINK_SOCKETS sets the sink's
    socket count (default 1, the bare single-socket floor)."""
    sink_sockets = int(os.environ.get("WHOLE_SINK_SOCKETS", "1"))
    for mix in os.environ.get("WHOLE_UDP_MIXES", "small,realistic").split(","):
        print(f"-- {mix}: bare recvmmsg sink ({sink_sockets} socket(s)) and corvane-collector "
              f"(listen.sockets {UDP_SOCKETS or 'default'}), {SENDERS} senders, in turns")
        c = CollectorTarget(mix)
        try:
            if PROFILE_SECONDS:
                prof = os.path.join(WORK, f"udp-{mix}.prof")
                pf = subprocess.Popen(["curl", "-s", "-o", prof,
                                       f"http://127.0.0.1:{c.pport}/debug/pprof/profile?seconds={PROFILE_SECONDS}"])
                running.append(pf)
                print(f"  profiling {PROFILE_SECONDS} s into {prof} at a fixed {int(os.environ.get('WHOLE_PROFILE_RATE', '300000')):,} pps")
                send(c.port, mix, int(os.environ.get("WHOLE_PROFILE_RATE", "300000")), PROFILE_SECONDS, 999)
                pf.wait()
            sink = Bisection("sink", lambda m, r, seed: sink_step(m, r, seed, sink_sockets), mix, 100000)
            col = Bisection("collector", c.step, mix, 100000)
            while not (sink.done() and col.done()):
                for b in (sink, col):
                    if not b.done():
                        b.trial()
            rss = status_kib(c.p.pid, "VmHWM")
        finally:
            c.close()
        sp, sr = sink.per_second()
        cp, cr = col.per_second()
        print(f"== {mix}: loss-free sink {sp:,.0f} packets/s ({sr:,.0f} file accesses/s)"
              f"{' (sender-bound)' if sink.saturated else ''}; collector {cp:,.0f} packets/s "
              f"({cr:,.0f} records/s){' (sender-bound)' if col.saturated else ''}; "
              f"ratio {cp / sp if sp else 0:.0%}; collector peak RSS {rss / 1024:.0f} MiB")


# --- memory --------------------------------------------------------------------

OPEN_SERVERS = int(os.environ.get("WHOLE_OPEN_SERVERS", "1000"))


def open_server_addr(s):
    """The address open-only packets of server s come from (127.0.X.Y)."""
    return f"127.0.{s // 250}.{s % 250 + 1}"


def opens_capture(n, servers):
    """n open records with distinct file ids and names, no closes, 20 per
    packet, the packets dealt over `servers` servers in turn (each its own
    address and start time). Kept under WORK by count, so a kept scratch
    directory makes it once. Returns (path, packets)."""
    path = os.path.join(WORK, f"opens-{n}-{servers}.jsonl")
    packets = (n + 19) // 20
    if os.path.exists(path):
        return path, packets
    t = time.monotonic()
    server_start = 1767225600
    rec = struct.Struct(">BBHIqI")
    body_head = struct.Struct(">BBHhhiiq")
    head = struct.Struct(">cBHI")
    pseq = [0] * servers
    with open(path + ".part", "w") as f:
        fid = 0
        p = 0
        while fid < n:
            srv = p % servers
            p += 1
            recs = []
            for _ in range(min(20, n - fid)):
                fid += 1
                # 66 bytes with the terminating zero and padding, a multiple of 4.
                name = b"/store/mc/Run2026/Sample%02d/AODSIM/%08d/file%08d.root\0\0\0\0" % (fid % 97, fid, fid)
                recs.append(rec.pack(1, 0x01, 20 + len(name), fid, 4096, 1 + fid % 64) + name)
            body = body_head.pack(2, 1, 24, 0, len(recs), server_start + 10, server_start + 11, 7) \
                + b"".join(recs)
            pkt = head.pack(b"f", pseq[srv] & 0xFF, 8 + len(body), server_start + srv) + body
            pseq[srv] += 1
            f.write('{"remote":"%s:41000","version":"bench","data":"%s"}\n'
                    % (open_server_addr(srv), base64.b64encode(pkt).decode()))
    os.rename(path + ".part", path)
    print(f"opens capture: {n:,} opens in {packets:,} packets from {servers:,} servers "
          f"({os.path.getsize(path) >> 20} MiB, made in {time.monotonic() - t:.1f} s)")
    return path, packets


def memory():
    empty = os.path.join(WORK, "empty.jsonl")
    open(empty, "w").close()
    cap, packets = opens_capture(OPENS, OPEN_SERVERS)
    results = {}
    for name, path, want in (("baseline", empty, 0), ("opens", cap, packets)):
        mport = free_port(socket.SOCK_STREAM)
        p = start_collector("memory-" + name, {
            "input": {"type": "file", "path": path, "follow": True},
            "output": {"type": "file", "path": os.path.join(WORK, "memory-records.jsonl")},
            "metrics": {"enable": True, "port": mport},
            "state": {"entry_ttl": 3600}})
        try:
            t = time.monotonic()
            m = wait_for(lambda: (lambda s: s if s and s.get("corvane_packets_received", 0) >= want else None)
                         (metrics_up(mport)), timeout=900, interval=0.2)
            if not m:
                sys.exit(f"memory {name}: the collector did not take the capture")
            taken = time.monotonic() - t
            # The open-file gauge is published every 10 s; it proves the
            # opens are held, not just parsed.
            held = OPENS if want else 0
            if not wait_for(lambda: scrape(mport).get("corvane_state_size") == held, timeout=25, interval=0.5):
                print(f"  WARNING: corvane_state_size is {scrape(mport).get('corvane_state_size')}, not {held}")
            else:
                print(f"  {name}: corvane_state_size {held:,} (capture taken in {taken:.1f} s)")
            results[name] = status_kib(p.pid, "VmRSS")
            results[name + "-hwm"] = status_kib(p.pid, "VmHWM")
        finally:
            stop(p)
    per = (results["opens"] - results["baseline"]) * 1024 / OPENS
    per_hwm = (results["opens-hwm"] - results["baseline"]) * 1024 / OPENS
    print(f"memory: VmRSS empty {results['baseline'] / 1024:.1f} MiB, with {OPENS:,} open files over "
          f"{OPEN_SERVERS:,} servers {results['opens'] / 1024:.1f} MiB (peak {results['opens-hwm'] / 1024:.1f}): "
          f"{per:.0f} bytes per open file, {per_hwm:.0f} at the peak (target <= 250); load {os.getloadavg()[0]:.1f}")


# --- servers, expiry, CPU per packet ---------------------------------------------

def servers_form():
    """The loss-free rate with 8 servers and with 10,000 ($WHOLE_SERVER_COUNTS),
    every server a sender of its own, the same mix; the collectors take turns,
    one step each."""
    counts = [int(x) for x in os.environ.get("WHOLE_SERVER_COUNTS", "8,10000").split(",")]
    mix = os.environ.get("WHOLE_UDP_MIXES", "realistic").split(",")[0]
    print(f"-- {mix}: corvane-collector with {', '.join(f'{n:,}' for n in counts)} servers "
          f"(up to {SENDERS} sender processes each), in turns")
    targets = [CollectorTarget(mix, servers=n, name=f"udp-{mix}-{n}-servers") for n in counts]
    try:
        runs = [Bisection(f"{n} srv", t.step, mix, 100000) for n, t in zip(counts, targets)]
        while not all(b.done() for b in runs):
            for b in runs:
                if not b.done():
                    b.trial()
    finally:
        for t in targets:
            t.close()
    first = runs[0].per_second()[0]
    for n, b in zip(counts, runs):
        pk, rec = b.per_second()
        print(f"== {n:,} servers: loss-free {pk:,.0f} packets/s ({rec:,.0f} records/s)"
              f"{' (sender-bound)' if b.saturated else ''}; {pk / first if first else 0:.0%} of "
              f"{counts[0]:,} servers")


def send_opens(port, cap, rate):
    """Sends the open-only capture's datagrams, each from a socket bound to its
    server's address, at `rate` packets/s; returns the count sent."""
    socks = {}
    sent = 0
    t0 = time.monotonic()
    with open(cap, "rb") as f:
        for line in f:
            host = line[11:line.index(b":", 11)].decode()
            s = socks.get(host)
            if s is None:
                s = socks[host] = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                s.bind((host, 0))
            data = line[line.index(b'"data":"') + 8:line.rindex(b'"')]
            s.sendto(base64.b64decode(data), ("127.0.0.1", port))
            sent += 1
            if sent % 200 == 0:
                ahead = t0 + sent / rate - time.monotonic()
                if ahead > 0:
                    time.sleep(ahead)
    for s in socks.values():
        s.close()
    return sent, time.monotonic() - t0


def collector_log_line(name, text):
    with open(os.path.join(WORK, name + ".log"), errors="replace") as f:
        lines = [line.strip() for line in f if text in line]
    return lines[-1] if lines else "(no line with " + text + ")"


def expiry(mix, rate):
    """$WHOLE_OPENS open files from $WHOLE_OPEN_SERVERS servers sent over UDP
    while `mix` runs at `rate` (half the loss-free rate), all of them expiring
    ($WHOLE_EXPIRY_TTL seconds, default 30) and swept while it runs on. Every
    datagram must arrive; the collector measures its packet loops' longest
    pause (CORVANE_TEST_LOOP_PAUSES) and logs it at the end."""
    ttl = int(os.environ.get("WHOLE_EXPIRY_TTL", "30"))
    fill_rate = int(os.environ.get("WHOLE_FILL_RATE", "40000"))
    cap, packets = opens_capture(OPENS, OPEN_SERVERS)
    fill_secs = packets / fill_rate
    # Until the last open has expired and two sweeps have passed, and a margin.
    seconds = int(os.environ.get("WHOLE_EXPIRY_SECONDS", "0")) or \
        int(1 + fill_secs + ttl + 2 * max(ttl / 10, 1) + 5)
    if not os.environ.get("WHOLE_UDP_OUTPUT"):
        os.environ["WHOLE_UDP_OUTPUT"] = "/dev/null"  # tens of GB otherwise
    name = f"expiry-{mix}-{ttl}s"
    c = CollectorTarget(mix, env={"CORVANE_TEST_LOOP_PAUSES": "1"}, name=name,
                        state={"entry_ttl": ttl})
    import threading
    gauge = {"peak": 0, "last": 0}
    done = threading.Event()

    def watch():
        while not done.wait(1.0):
            try:
                v = scrape(c.mport).get("corvane_state_size", 0)
            except OSError:
                continue
            gauge["peak"] = max(gauge["peak"], v)
            gauge["last"] = v

    try:
        w = threading.Thread(target=watch)
        w.start()
        perf = None
        if os.environ.get("WHOLE_PERF_SWITCHES"):
            # Where the packet loops leave the CPU, with their stacks, over
            # $WHOLE_PERF_SECONDS (default 5) from $WHOLE_PERF_AT seconds
            # after the start (default: while the opens expire): a loop's
            # pause shows as its switches out inside a packet.
            tids = [t for t in os.listdir(f"/proc/{c.p.pid}/task")
                    if open(f"/proc/{c.p.pid}/task/{t}/comm").read().startswith("shard")]
            at = float(os.environ.get("WHOLE_PERF_AT", str(ttl + 3)))
            length = os.environ.get("WHOLE_PERF_SECONDS", "5")

            def record():
                time.sleep(max(0.0, c.started + at - time.monotonic()))
                subprocess.run(["perf", "record", "-q", "-e", "sched:sched_switch", "--call-graph", "dwarf,16384",
                                "-o", os.environ["WHOLE_PERF_SWITCHES"], "-t", ",".join(tids), "--", "sleep", length],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            perf = threading.Thread(target=record)
            perf.start()
        kernel = rcvbuf_errors()
        start = cpu_jiffies()
        t = time.monotonic()
        result = {}
        mixer = threading.Thread(target=lambda: result.update(
            zip(("sent", "acc"), send(c.port, mix, rate, seconds, 1))))
        mixer.start()
        time.sleep(1)
        fill_at = time.monotonic() - c.started
        fill_sent, fill_took = send_opens(c.port, cap, fill_rate)
        mixer.join()
        if perf is not None:
            perf.join()
        got = c.settle()
        secs = time.monotonic() - t
        steal = steal_since(start)
        kernel = rcvbuf_errors() - kernel
        # The gauge's last reading after the run: everything expired is swept.
        time.sleep(11)
        done.set()
        w.join()
        m = scrape(c.mport)
        dropped = m.get("corvane_udp_packets_dropped", 0)
        evicted = m.get("corvane_ttl_evictions", -1)
        hwm = status_kib(c.p.pid, "VmHWM")
    finally:
        c.close()
    sent = result["sent"] + fill_sent
    print(f"expiry: {fill_sent:,} open-only packets ({OPENS:,} opens, {OPEN_SERVERS:,} servers) in "
          f"{fill_took:.1f} s ({fill_at:.1f} to {fill_at + fill_took:.1f} s after start) beside {result['sent']:,} {mix} packets at {rate:,}/s over {secs:.0f} s, "
          f"entry_ttl {ttl} s: sent {sent:,} received {int(got):,} lost {sent - int(got):,} "
          f"(listener queue drops {dropped:,.0f}, kernel buffer drops on the machine {kernel:,}); "
          f"open-file gauge peak {gauge['peak']:,.0f}, last {gauge['last']:,.0f}; TTL evictions {evicted:,.0f}; "
          f"peak RSS {hwm / 1024:.0f} MiB; load {os.getloadavg()[0]:.1f}, steal {steal:.0f}%")
    print("  " + collector_log_line(name, "Longest packet loop pause"))
    sweep = max(ttl / 10, 0.001)
    print(f"  the mix ran from {t - c.started:.1f} to {t - c.started + seconds:.1f} s after start; the opens "
          f"expire from {fill_at + ttl:.1f} to {fill_at + fill_took + ttl:.1f} s, swept every {sweep:g} s")
    # Packets over 10 ms by phase: the sweeps of the opens run from their
    # first expiry to a sweep after the last.
    line = collector_log_line(name, "Packets that took over")
    phases = [("before the opens", 0, fill_at), ("while they arrive", fill_at, fill_at + fill_took),
              ("until they expire", fill_at + fill_took, fill_at + ttl),
              ("while they expire and are swept", fill_at + ttl, fill_at + fill_took + ttl + sweep),
              ("after", fill_at + fill_took + ttl + sweep, 1e9)]
    found = {p[0]: [0, 0.0] for p in phases}
    for sec, n, longest in re.findall(r" (\d+):(\d+)/([0-9.]+)", line.split("longest ms):", 1)[-1]):
        for label, lo, hi in phases:
            if lo <= int(sec) + 0.5 < hi:
                found[label][0] += int(n)
                found[label][1] = max(found[label][1], float(longest))
    print("  packets over 10 ms: " + "; ".join(f"{label} {found[label][0]} (longest {found[label][1]:.1f} ms)"
                                               for label, _, _ in phases))


def proc_cpu(pid):
    """(clock ticks of user + system time, nanoseconds on CPU summed over the
    live threads) of a process."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])
    ns = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                ns += int(f.read().split()[0])
        except OSError:
            pass
    return ticks, ns


def thread_cpu_ms(pid):
    """Milliseconds on CPU by thread name (threads of one name summed), from
    each thread's schedstat: a thread's ticks round its share of a tick
    away, the process's do not."""
    out = collections.Counter()
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                out[name] += int(f.read().split()[0]) / 1e6
        except OSError:
            continue
    return out


def cpu_form():
    """CPU per packet of the whole collector at a site's rate ($WHOLE_CPU_RATE,
    default 50,000 packets/s of the realistic mix, to a file), against the bare
    sink's at the same rate, in turns ($WHOLE_CPU_ROUNDS), and the collector's
    CPU over 10 s without packets, before and after the traffic."""
    rate = int(os.environ.get("WHOLE_CPU_RATE", "50000"))
    secs = int(os.environ.get("WHOLE_CPU_SECONDS", "10"))
    rounds = int(os.environ.get("WHOLE_CPU_ROUNDS", "2"))
    mix = "realistic"
    hz = os.sysconf("SC_CLK_TCK")
    for r in range(rounds):
        c = CollectorTarget(mix, name=f"cpu-{mix}")
        try:
            time.sleep(2)  # start-up done
            i0 = proc_cpu(c.p.pid)
            time.sleep(10)
            i1 = proc_cpu(c.p.pid)
            before = c.received()
            a = proc_cpu(c.p.pid)
            perf = None
            if os.environ.get("WHOLE_CPU_PERF") and r == 0:
                # A profile of the first round's traffic, by thread: read it
                # with bench/whole/perf_split.py.
                perf = subprocess.Popen(["perf", "record", "-q", "-F", "999", "-g", "-o", os.environ["WHOLE_CPU_PERF"],
                                         "-p", str(c.p.pid), "--", "sleep", str(max(1, secs - 2))],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                running.append(perf)
            sent, _ = send(c.port, mix, rate, secs, 1 + r * SENDERS)
            got = int(c.settle() - before)
            b = proc_cpu(c.p.pid)
            if perf is not None:
                perf.wait()
            time.sleep(1)
            j0 = proc_cpu(c.p.pid)
            t0 = thread_cpu_ms(c.p.pid)
            time.sleep(10)
            j1 = proc_cpu(c.p.pid)
            t1 = thread_cpu_ms(c.p.pid)
            busy = {k: t1[k] - t0.get(k, 0) for k in t1 if t1[k] - t0.get(k, 0) >= 0.05}
            threads = len(os.listdir(f"/proc/{c.p.pid}/task"))
        finally:
            c.close()
        port = free_port()
        s = subprocess.Popen([SINK, str(port), "60000", "1"], stdout=subprocess.PIPE, text=True)
        running.append(s)
        s.stdout.readline()
        try:
            sa = proc_cpu(s.pid)
            ssent, _ = send(port, mix, rate, secs, 1 + r * SENDERS)
            time.sleep(0.5)
            sb = proc_cpu(s.pid)
        finally:
            s.send_signal(signal.SIGTERM)
            out, _ = s.communicate(timeout=30)
        sgot = int(re.search(r"packets=(\d+)", out).group(1))
        col_us = (b[1] - a[1]) / 1000 / max(got, 1)
        sink_us = (sb[1] - sa[1]) / 1000 / max(sgot, 1)
        print(f"cpu round {r + 1}, {mix} at {rate:,} packets/s for {secs} s: collector received {got:,} of "
              f"{sent:,}, {b[0] - a[0]} ticks ({(b[0] - a[0]) / hz / secs:.2f} cores), {col_us:.2f} µs CPU per packet; "
              f"sink received {sgot:,} of {ssent:,}, {sb[0] - sa[0]} ticks, {sink_us:.2f} µs per packet; "
              f"collector / sink {col_us / sink_us if sink_us else 0:.1f}x; "
              f"idle 10 s: {i1[0] - i0[0]} ticks before the traffic, {j1[0] - j0[0]} after "
              f"({threads} threads{'; after, by thread: ' + ', '.join(f'{k} {v:.1f} ms' for k, v in sorted(busy.items())) if busy else ''}); "
              f"load {os.getloadavg()[0]:.1f}")


def rcvbuf_errors():
    """The machine's count of datagrams lost to full socket buffers (all sockets)."""
    with open("/proc/net/snmp") as f:
        rows = [line.split() for line in f if line.startswith("Udp:")]
    return int(rows[1][rows[0].index("RcvbufErrors")])


def udp_at(mix, rate):
    c = CollectorTarget(mix)
    try:
        kernel = rcvbuf_errors()
        (sent, got, _, secs), steal = with_steal(c.step, mix, rate, 1)
        kernel = rcvbuf_errors() - kernel
        dropped = scrape(c.mport).get("corvane_udp_packets_dropped", 0)
    finally:
        c.close()
    print(f"udp-at {mix} {rate:,} pps: sent {sent:,} received {got:,} lost {sent - got:,} "
          f"(listener queue drops {dropped:,.0f}, kernel buffer drops on the machine {kernel:,}) "
          f"in {secs:.1f} s, steal {steal:.0f}%")


def udp_stall(mix, rate):
    # Every shard pauses for 500 ms, 1 s after the first packet; the step
    # lasts STEP_SECONDS, so the pause falls in the middle of it.
    c = CollectorTarget(mix, {"CORVANE_TEST_SHARD_STALL": "1000:500"})
    try:
        (sent, got, _, secs), steal = with_steal(c.step, mix, rate, 1)
        dropped = scrape(c.mport).get("corvane_udp_packets_dropped", 0)
    finally:
        c.close()
    print(f"udp-stall {mix} {rate:,} pps, every shard paused 500 ms: sent {sent:,} received {got:,} "
          f"lost {sent - got:,} (listener queue drops {dropped:,.0f}) in {secs:.1f} s, steal {steal:.0f}%")


def overload(mix, rate, limit, extra):
    runs = [("no-limit", {}), (f"memory_limit-{limit}", {"memory_limit": limit})]
    runs += [(n, json.loads(v)) for n, v in (e.split("=", 1) for e in extra)]
    print(f"-- overload: {mix} at {rate:,} packets/s for {STEP_SECONDS} s, {SENDERS} senders; "
          f"{os.cpu_count()} CPUs")
    for name, settings in runs:
        # $WHOLE_HEAPPROFILE=PREFIX: jemalloc's heap profiles of each run,
        # one per 256 MiB allocated, read with jeprof --text COLLECTOR FILE.
        heap = os.environ.get("WHOLE_HEAPPROFILE")
        env = {"MALLOC_CONF": f"prof:true,prof_prefix:{heap}-{name},lg_prof_interval:28"} if heap else {}
        # $WHOLE_OVERLOAD_STALL=AFTER:LENGTH (ms): every shard pauses so, the
        # listener reading on, so that its queue fills with no correlation
        # state growing behind it: the peak is then the queue's own cost.
        if os.environ.get("WHOLE_OVERLOAD_STALL"):
            env["CORVANE_TEST_SHARD_STALL"] = os.environ["WHOLE_OVERLOAD_STALL"]
        c = CollectorTarget(mix, env=env, state=settings.get("state"), name=f"overload-{name}",
                            top={k: v for k, v in settings.items() if k != "state"})
        peaks = collections.Counter()
        done = []

        def watch():
            while not done:
                m = scrape(c.mport)
                for g in ("corvane_enrichment_queue_size", "corvane_gstream_queue_size"):
                    peaks[g] = max(peaks[g], m.get(g, 0))
                time.sleep(0.05)

        import threading
        w = threading.Thread(target=watch)
        w.start()
        try:
            base = status_kib(c.p.pid, "VmRSS")
            load = os.getloadavg()[0]
            (sent, got, _, secs), steal = with_steal(c.step, mix, rate, 1)
            hwm = status_kib(c.p.pid, "VmHWM")
            m = scrape(c.mport)
        finally:
            done.append(1)
            w.join()
            c.close()
        print(f"{name}: sent {sent:,} received {got:,} in {secs:.1f} s; RSS at rest {base / 1024:.0f} MiB, "
              f"peak {hwm / 1024:.0f} MiB ({hwm * 1024 / limit:.2f} of the limit); peak queued: enrichment "
              f"{peaks['corvane_enrichment_queue_size']:,.0f}, g-stream {peaks['corvane_gstream_queue_size']:,.0f}; "
              f"dropped: listener {m.get('corvane_udp_packets_dropped', 0):,.0f}, enrichment "
              f"{m.get('corvane_enrichment_queue_dropped', 0):,.0f}, g-stream "
              f"{m.get('corvane_gstream_queue_dropped', 0):,.0f}; load {load:.1f}, steal {steal:.0f}%")


def main():
    for p in (COLLECTOR, STREAMGEN, SINK):
        if not os.path.exists(p):
            sys.exit(f"missing {p}; build corvane-collector corvane-streamgen bench_udp_sink")
    print(f"scratch: {WORK}; {os.cpu_count()} CPUs; load {os.getloadavg()[0]:.1f}")
    try:
        if WHAT[0] == "udp-at":
            udp_at(WHAT[1], int(WHAT[2]))
            return
        if WHAT[0] == "udp-stall":
            udp_stall(WHAT[1], int(WHAT[2]))
            return
        if WHAT[0] == "overload":
            overload(WHAT[1], int(WHAT[2]), int(WHAT[3]), WHAT[4:])
            return
        if WHAT[0] == "expiry":
            expiry(WHAT[1], int(WHAT[2]))
            return
        for w in WHAT:
            {"replay": replay, "udp": udp, "memory": memory, "scaling": scaling,
             "servers": servers_form, "cpu": cpu_form}[w]()
    finally:
        for p in running:
            if p.poll() is None:
                p.kill()
                p.wait()
        if not os.environ.get("WHOLE_BENCH_DIR"):
            shutil.rmtree(WORK, ignore_errors=True)


if __name__ == "__main__":
    main()
