"""Helpers for process-level tests: monitoring packets built byte by byte,
free loopback ports, and a running corvane-collector with its outputs."""

import atexit
import base64
import collections
import json
import os
import shutil
import signal
import socket
import stat
import struct
import subprocess
import tempfile
import time
import urllib.request

BIN = os.environ.get("CORVANE_COLLECTOR_BIN", "build/src/app/corvane-collector")
STREAMGEN = os.environ.get("CORVANE_STREAMGEN_BIN", "build/tools/corvane-streamgen")


# --- packets -----------------------------------------------------------------

def header(code, pseq, body_len, server_start):
    return struct.pack(">cBHI", code.encode(), pseq & 0xFF, 8 + body_len, server_start & 0xFFFFFFFF)


def packet(code, body, server_start=1700000000, pseq=0):
    return header(code, pseq, len(body), server_start) + body


def map_packet(code, dict_id, info, **kw):
    """"=", "d", "i", "U" and "u"/"T": a dictionary id and its text."""
    if isinstance(info, str):
        info = info.encode()
    return packet(code, struct.pack(">I", dict_id) + info, **kw)


def user_login(dict_id, ident, auth="", **kw):
    text = ident + ("\n" + auth if auth else "")
    return map_packet("u", dict_id, text, **kw)


def rec_time(tbeg, tend, nrecs0=0, nrecs1=0, sid=0):
    return struct.pack(">BBHhhiiq", 2, 0, 24, nrecs0, nrecs1, tbeg, tend, sid)


def rec_open(file_id, user_id, lfn, size=0):
    name = lfn.encode() + b"\0"
    name += b"\0" * ((-len(name)) % 4)
    return struct.pack(">BBHIqI", 1, 0x01, 20 + len(name), file_id, size, user_id) + name


def rec_close(file_id, read=0, readv=0, write=0, ops=None):
    """ops: (read, readv, write, rsmin, rsmax, rsegs, rdmin, rdmax, rvmin, rvmax, wrmin, wrmax)."""
    if ops is None:
        return struct.pack(">BBHIqqq", 0, 0, 32, file_id, read, readv, write)
    return (struct.pack(">BBHIqqq", 0, 0x02, 80, file_id, read, readv, write)
            + struct.pack(">iiihhqiiiiii", *ops))


def rec_disconnect(user_id):
    return struct.pack(">BBHI", 4, 0, 8, user_id)


def file_packet(records, **kw):
    return packet("f", b"".join(records), **kw)


def gstream_packet(stream_type, events, begin=0, end=0, server_start=1700000000, pseq=0):
    ident = (ord(stream_type) << 56) | 1
    body = struct.pack(">IIQ", begin, end, ident) + "\n".join(json.dumps(e) for e in events).encode() + b"\0"
    return packet("g", body, server_start=server_start, pseq=pseq)


def capture_line(data, remote="192.0.2.10:1094"):
    return json.dumps({"remote": remote, "version": "1", "data": base64.b64encode(data).decode()})


def login_open_close(server_start, user_id, file_id, lfn, read, write, user="alice", pid=100, sid=7,
                     host="node1.example.org", tbeg=1700000100, tend=1700000160):
    """The packets of one file access: login, then open and close in one file packet."""
    ident = f"xroot/{user}.{pid}:{sid}@{host}"
    return [
        user_login(user_id, ident, "&p=gsi&n=/DC=org/CN=" + user + "&o=atlas&I=4", server_start=server_start),
        file_packet([rec_time(tbeg, tend), rec_open(file_id, user_id, lfn, size=4096),
                     rec_close(file_id, read=read, write=write,
                               ops=(3, 0, 1, 0, 0, 0, 1, read, 0, 0, write, write))],
                    server_start=server_start),
    ]


def capture(path, accesses, seed=1, *options):
    """A generated stream as a capture file (corvane-streamgen --capture)."""
    subprocess.run([STREAMGEN, "--capture", path, "--accesses", str(accesses), "--seed", str(seed), *options],
                   check=True, stdout=subprocess.DEVNULL)
    return path


# --- processes ---------------------------------------------------------------

def free_port(kind=socket.SOCK_DGRAM, family=socket.AF_INET):
    with socket.socket(family, kind) as s:
        s.bind(("::1" if family == socket.AF_INET6 else "127.0.0.1", 0))
        return s.getsockname()[1]


def udp_bound(port):
    """Whether a UDP socket is bound to `port` (IPv4 or IPv6): metrics come up
    before the run mode has built its pipeline and bound the listener, so a
    test that sends right after them may send to nobody."""
    for table in ("/proc/net/udp", "/proc/net/udp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    if int(line.split()[1].rsplit(":", 1)[1], 16) == port:
                        return True
        except OSError:
            pass
    return False


def accepts(port, host="127.0.0.1"):
    """True when something accepts TCP connections on host:port."""
    try:
        socket.create_connection((host, port), timeout=2).close()
        return True
    except OSError:
        return False


def mode_of(path):
    """The permission bits of a file."""
    return stat.S_IMODE(os.stat(path).st_mode)


def read(path):
    """A file's bytes."""
    with open(path, "rb") as f:
        return f.read()


def wait_for(predicate, timeout=20.0, interval=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    return predicate()


def read_records(path):
    if not os.path.exists(path):
        return []
    with open(path, "rb") as f:
        data = f.read()
    lines = data.split(b"\n")
    # Only whole lines count: the last element is what follows the final line feed.
    return [json.loads(l) for l in lines[:-1]]


def comparable(record):
    """A record as comparable text: everything but what the collector takes
    from its own clock (when it made the record, and the arrival times that
    stand in for times a packet does not carry) or makes up afresh (WLCG
    unique ids), so that two runs over the same packets compare equal."""
    r = {k: v for k, v in record.items()
         if k not in ("@timestamp", "start_time", "end_time", "operation_time", "unique_id")}
    if "metadata" in r:
        r["metadata"] = {k: v for k, v in r["metadata"].items() if k not in ("timestamp", "_id")}
    return json.dumps(r, sort_keys=True)


def record_multiset(records):
    """Records compared in full but in any order (see comparable)."""
    return collections.Counter(map(comparable, records))


class Collector:
    """A corvane-collector started with a YAML configuration of the test's."""

    def __init__(self, workdir, settings, env=None):
        self.workdir = workdir
        self.config_path = os.path.join(workdir, "collector.yaml")
        with open(self.config_path, "w") as f:
            f.write(to_yaml(settings))
        self.stderr_path = os.path.join(workdir, "collector.log")
        self._stderr = open(self.stderr_path, "wb")
        full_env = {"PATH": "/usr/bin:/bin", "HOME": workdir, "TZ": "UTC"}
        full_env.update(env or {})
        self.proc = subprocess.Popen([os.path.abspath(BIN), "-c", self.config_path], cwd=workdir,
                                     stdout=self._stderr, stderr=subprocess.STDOUT, env=full_env)

    def log(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode(errors="replace")

    def wait(self, timeout=30):
        try:
            return self.proc.wait(timeout=timeout)
        finally:
            self._stderr.close()

    def signal(self, signo=signal.SIGTERM):
        self.proc.send_signal(signo)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if not self._stderr.closed:
            self._stderr.close()


def to_yaml(value, indent=0):
    """Enough YAML for nested dicts of scalars and lists."""
    pad = "  " * indent
    out = []
    for k, v in value.items():
        if isinstance(v, dict):
            out.append(f"{pad}{k}:")
            out.append(to_yaml(v, indent + 1))
        elif isinstance(v, list):
            out.append(f"{pad}{k}: [{', '.join(json.dumps(x) for x in v)}]")
        elif isinstance(v, bool):
            out.append(f"{pad}{k}: {'true' if v else 'false'}")
        else:
            out.append(f"{pad}{k}: {json.dumps(v) if isinstance(v, str) else v}")
    return "\n".join(out)


def scrape(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=5) as r:
        text = r.read().decode()
    values = {}
    for line in text.splitlines():
        if line.startswith("#") or not line.strip():
            continue
        name, _, val = line.rpartition(" ")
        values[name] = float(val)
    return values


_scratch_dirs = []


def _remove_scratch_dirs():
    # A whole suite makes hundreds of these, some holding captures of a hundred
    # megabytes: left behind they fill a build machine's disk within a day.
    # CORVANE_KEEP_TEST_DIRS=1 keeps them for a look after a failure.
    if os.environ.get("CORVANE_KEEP_TEST_DIRS"):
        return
    for d in _scratch_dirs:
        shutil.rmtree(d, ignore_errors=True)


atexit.register(_remove_scratch_dirs)


def tmpdir():
    """A scratch directory that goes when the test process ends."""
    d = tempfile.mkdtemp(prefix="corvane-it-")
    _scratch_dirs.append(d)
    return d
