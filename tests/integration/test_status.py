"""The per-server status through the real collector binary.

RealServerLoss records the monitoring stream of two real XRootD data servers
(one restarted half-way, one pulling third-party copies so that it sends
g-stream packets), then replays the recording: whole, every server shows 0
lost; with chosen packets of each stream family of one server taken out,
/status.json shows exactly those losses for that server and none for the
others, and so do the counters.

StatusPage loads /status of a collector with three servers, one of them
stale, in Debian's headless Chromium: through --dump-dom, and through its
WebDriver to sort by a column, with screenshots kept as test artefacts.
"""

import base64
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest
import urllib.request

from corvane_testlib import (Collector, free_port, map_packet, packet, scrape, tmpdir, user_login,
                             wait_for)
from test_xrootd import Server, run, udp_ports_of, xrootd_workdir

HERE = os.path.dirname(os.path.abspath(__file__))
XRD = os.path.normpath(os.path.join(HERE, "..", "..", "scripts", "xrootd"))
PY = "/usr/bin/python3"  # owns the XRootD module


def status_json(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/status.json", timeout=5) as r:
        return json.loads(r.read().decode())


def family(code, data):
    """The stream whose sequence counter a packet advances: "f", each
    g-stream by its type, and everything else one map counter."""
    if code == "f":
        return "f"
    if code == "g":
        return "g" + chr(data[16])
    return "map"


class RestartingServer(Server):
    """A private XRootD server that can be stopped and started again on its
    port: a new start time and sending port, the same data."""

    def __init__(self, root, name, monitor, *opts):
        self.args = (root, name, monitor, *opts)
        super().__init__(*self.args)

    def restart(self):
        self.stop()
        super().__init__(*self.args, "--port", str(self.port))


class RealServerLoss(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = xrootd_workdir()
        cls.capture = os.path.join(cls.work, "stream.jsonl")
        cls.record()
        with open(cls.capture) as f:
            cls.lines = [json.loads(l) for l in f if l.strip()]
        cls.packets = []  # (server ID, family, line)
        for line in cls.lines:
            data = base64.b64decode(line["data"])
            code, _, _, start = struct.unpack(">cBHI", data[:8])
            start = start - (1 << 32) if start >= 1 << 31 else start
            cls.packets.append((f"{start}#{line['remote']}", family(code.decode(), data), line))

    @classmethod
    def record(cls):
        udp = free_port()
        ready = os.path.join(cls.work, "ready")
        cap = subprocess.Popen([PY, os.path.join(XRD, "udp-capture.py"), "--port", str(udp),
                                "--seconds", "300", "--out", cls.capture, "--ready", ready],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            if not wait_for(lambda: os.path.exists(ready), timeout=20):
                raise AssertionError("udp-capture.py did not start")
            monitor = f"127.0.0.1:{udp}"
            origin = RestartingServer(cls.work, "origin", monitor, "--tpc")
            second = None
            try:
                second = RestartingServer(cls.work, "second", monitor, "--tpc")
                src = os.path.join(cls.work, "a.in")
                with open(src, "wb") as f:
                    f.write(os.urandom(200000))
                for i in range(4):
                    run(["xrdcp", "-s", "-f", src, f"{origin.url}/store/a{i}.root"])
                    run(["xrdcp", "-s", "-f", src, f"{second.url}/store/b{i}.root"])
                run(["xrdcp", "-s", "-f", f"{origin.url}/store/a0.root", os.path.join(cls.work, "a.out")])
                # Third-party copies pulled by the second server, apart in
                # time so that each leaves in a g-stream packet of its own.
                for i in range(4):
                    run(["xrdcp", "-s", "-f", "--tpc", "only", f"{origin.url}/store/a{i}.root",
                         f"{second.url}/store/t{i}.root"], timeout=90)
                    time.sleep(1.5)
                # A restart: a new start time and a new sending port, so a
                # new server whose numbers begin again.
                cls.origin_ports = [udp_ports_of(origin.pid)]
                origin.restart()
                for i in range(3):
                    run(["xrdcp", "-s", "-f", src, f"{origin.url}/store/r{i}.root"])
                cls.origin_ports.append(udp_ports_of(origin.pid))
                time.sleep(3)  # the servers' flush intervals
            finally:
                origin.stop()
                if second:
                    second.stop()
            time.sleep(1)
        finally:
            cap.send_signal(signal.SIGTERM)
            cap.wait(timeout=20)

    def replay(self, lines, tail=None, pause=0, shards=2):
        """A collector replaying `lines` (following the file, so that it stays
        up); `tail`, when given, is appended `pause` seconds after the first
        part is in."""
        work = tmpdir()
        path = os.path.join(work, "replay.jsonl")
        with open(path, "w") as f:
            f.writelines(json.dumps(l) + "\n" for l in lines)
        port = free_port(socket.SOCK_STREAM)
        c = Collector(work, {
            "input": {"type": "file", "path": path, "follow": True},
            "output": {"type": "file", "path": os.path.join(work, "records.jsonl")},
            "metrics": {"enable": True, "port": port, "ip": "127.0.0.1"},
            "state": {"correlation_shards": shards},
            "status": {"per_server_metrics": True},
        })
        self.addCleanup(c.stop)

        def counted(n):
            try:
                return sum(s["packets"] for s in status_json(port)["servers"]) == n
            except OSError:
                return False
        self.assertTrue(wait_for(lambda: counted(len(lines)), timeout=30), c.log())
        if tail:
            time.sleep(pause)
            with open(path, "a") as f:
                f.writelines(json.dumps(l) + "\n" for l in tail)
            self.assertTrue(wait_for(lambda: counted(len(lines) + len(tail)), timeout=30), c.log())
        return {s["server_id"]: s for s in status_json(port)["servers"]}, port

    def servers(self):
        return sorted({sid for sid, _, _ in self.packets})

    def test_the_recording_has_what_the_proof_needs(self):
        ids = self.servers()
        # origin before and after its restart, and the second server.
        self.assertEqual(len(ids), 3, ids)

        def of_ports(ports):
            found = [sid for sid in ids if int(sid.rsplit(":", 1)[1]) in ports]
            self.assertEqual(len(found), 1, (ports, ids))
            return found[0]
        before, after = (of_ports(p) for p in self.origin_ports)
        self.assertNotEqual(before, after)
        self.assertGreater(int(after.split("#")[0]), int(before.split("#")[0]))
        kinds = {(sid, fam) for sid, fam, _ in self.packets}
        self.assertTrue(any(f == "gP" for _, f in kinds), kinds)

    def test_whole_stream_loses_nothing(self):
        status, _ = self.replay(self.lines)
        self.assertEqual(sorted(status), self.servers())
        for sid, s in status.items():
            with self.subTest(server=sid):
                self.assertEqual(s["packets_lost"], 0, s)
                self.assertEqual(s["lost_by_stream"], {"map": 0, "f": 0, "g": 0})
                self.assertEqual(s["packets"], sum(1 for i, _, _ in self.packets if i == sid))
                self.assertEqual(s["parse_errors"], 0)
                self.assertEqual((s["program"], s["version"][:2]), ("xrootd", "v5"), s)
                self.assertFalse(s["stale"])
        records = sum(s["records"] for s in status.values())
        self.assertGreaterEqual(records, 4 + 4 + 1 + 3)  # uploads, download, restarted uploads

    def test_removed_packets_are_lost_for_that_server_only(self):
        # The server with g-stream packets; of each of its families the
        # packets after the first and before the last can go unseen.
        target = next(sid for sid, fam, _ in self.packets if fam == "gP")
        by_family = {}
        for i, (sid, fam, _) in enumerate(self.packets):
            if sid == target:
                by_family.setdefault(fam, []).append(i)
        self.assertGreaterEqual(len(by_family["map"]), 5, by_family)
        self.assertGreaterEqual(len(by_family["f"]), 3, by_family)
        self.assertGreaterEqual(len(by_family["gP"]), 3, by_family)
        removed = {by_family["map"][1], by_family["map"][2], by_family["map"][-2],
                   by_family["f"][1], by_family["gP"][1]}
        kept = [line for i, (_, _, line) in enumerate(self.packets) if i not in removed]
        # Once the gaps have waited out reordering, one more packet of every
        # server (a duplicate of its last) lets each shard count them.
        last = {}
        for sid, _, line in self.packets:
            last[sid] = line
        status, port = self.replay(kept, tail=list(last.values()), pause=3)
        expected = {"map": 3, "f": 1, "g": 1}
        self.assertEqual(status[target]["lost_by_stream"], expected, status[target])
        self.assertEqual(status[target]["packets_lost"], 5)
        for sid, s in status.items():
            if sid != target:
                with self.subTest(server=sid):
                    self.assertEqual(s["packets_lost"], 0, s)
        m = scrape(port)
        self.assertEqual(m["corvane_packets_lost"], 5)
        self.assertEqual(m[f'corvane_server_packets_lost{{server="{target}"}}'], 5)
        for sid in status:
            self.assertEqual(m[f'corvane_server_packets{{server="{sid}"}}'], status[sid]["packets"])
            if sid != target:
                self.assertEqual(m[f'corvane_server_packets_lost{{server="{sid}"}}'], 0)


W3C_ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


def chromium_flags(profile):
    """Headless, and quiet on a machine without internet; --no-sandbox only
    for root, where Chromium refuses to start without it."""
    flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             f"--user-data-dir={profile}"]
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        flags.append("--no-sandbox")
    return flags


class WebDriver:
    """The few WebDriver commands the test needs, spoken to chromedriver."""

    def __init__(self, port, flags):
        self.base = f"http://127.0.0.1:{port}"
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": "chrome",
            "goog:chromeOptions": {"binary": shutil.which("chromium"), "args": flags}}}}
        self.session = self.call("POST", "/session", caps)["sessionId"]

    def call(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=60) as r:
            return json.loads(r.read().decode())["value"]

    def s(self, method, path, body=None):
        return self.call(method, f"/session/{self.session}{path}", body)

    def script(self, code):
        return self.s("POST", "/execute/sync", {"script": code, "args": []})

    def click(self, css):
        found = self.s("POST", "/element", {"using": "css selector", "value": css})
        assert W3C_ELEMENT in found, found
        el = found[W3C_ELEMENT]
        self.s("POST", f"/element/{el}/click", {})

    def screenshot(self, path):
        with open(path, "wb") as f:
            f.write(base64.b64decode(self.s("GET", "/screenshot")))

    def quit(self):
        try:
            self.s("DELETE", "")
        except OSError:
            pass


ROWS_JS = """return Array.from(document.querySelectorAll('#servers tbody tr')).map(tr => ({
  id: tr.dataset.serverId, stale: tr.classList.contains('stale'),
  cells: Array.from(tr.children).map(td => td.textContent)}));"""


class StatusPage(unittest.TestCase):
    """Three servers send to a collector over UDP; one stops and goes stale.
    Each has its own site and number of packets that fail to parse, so that
    sorting by either column gives a known order."""

    SERVERS = [("site-b", 3), ("site-a", 1), ("site-c", 2)]  # (site, parse errors); the last goes stale

    @classmethod
    def setUpClass(cls):
        for tool in ("chromium", "chromedriver"):
            if shutil.which(tool) is None:
                raise AssertionError(f"{tool} is not installed (scripts/install-deps.sh installs "
                                     "chromium and chromium-driver)")
        cls.work = tmpdir()
        cls.artefacts = os.environ.get("CORVANE_TEST_ARTEFACTS") or os.path.join(cls.work, "artefacts")
        os.makedirs(cls.artefacts, exist_ok=True)
        cls.udp = free_port()
        cls.mport = free_port(socket.SOCK_STREAM)
        cls.collector = Collector(cls.work, {
            "listen": {"ip": "127.0.0.1", "port": cls.udp},
            "output": {"type": "file", "path": os.path.join(cls.work, "records.jsonl")},
            "metrics": {"enable": True, "port": cls.mport, "ip": "127.0.0.1"},
            "status": {"stale_after": 3},
        })
        cls.addClassCleanup(cls.collector.stop)
        cls.socks = []
        for _ in cls.SERVERS:
            sk = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sk.bind(("127.0.0.1", 0))
            cls.socks.append(sk)
            cls.addClassCleanup(sk.close)
        cls.seq = [0] * len(cls.SERVERS)
        if not wait_for(lambda: cls.listed(0), timeout=20):
            raise AssertionError("collector did not come up:\n" + cls.collector.log())
        for i, (site, errors) in enumerate(cls.SERVERS):
            cls.send(i, map_packet("=", 0, f"=/root.1:2@host{i}.example.org\n&site={site}&port=1094&pgm=xrootd&ver=v5.5.3"))
            cls.send(i, user_login(7, f"xroot/alice.1:{i}@client.example.org"))
            for _ in range(errors):
                cls.send(i, packet("u", struct.pack(">I", 8)))  # no identity: does not parse
        if not wait_for(lambda: cls.listed(3), timeout=20):
            raise AssertionError("servers not listed:\n" + json.dumps(status_json(cls.mport)))
        # The last server falls silent; the others go on until it is stale.
        stale_id = cls.server_id(len(cls.SERVERS) - 1)

        def stale_now():
            cls.send(0, user_login(8, "xroot/bob.1:9@client.example.org"))
            cls.send(1, user_login(8, "xroot/bob.1:9@client.example.org"))
            s = {x["server_id"]: x for x in status_json(cls.mport)["servers"]}
            return s[stale_id]["stale"] and not any(v["stale"] for k, v in s.items() if k != stale_id)
        if not wait_for(stale_now, timeout=20, interval=0.5):
            raise AssertionError("no server went stale:\n" + json.dumps(status_json(cls.mport)))
        cls.stale_id = stale_id
        # The other two go on sending while the tests look.
        cls.quiet = threading.Event()

        def keep_sending():
            while not cls.quiet.wait(0.5):
                cls.send(0, user_login(8, "xroot/bob.1:9@client.example.org"))
                cls.send(1, user_login(8, "xroot/bob.1:9@client.example.org"))
        sender = threading.Thread(target=keep_sending)
        sender.start()
        cls.addClassCleanup(sender.join)
        cls.addClassCleanup(cls.quiet.set)
        cls.url = f"http://127.0.0.1:{cls.mport}/status"

    @classmethod
    def send(cls, i, data):
        # Headers carry the server's own sequence numbers.
        data = bytearray(data)
        data[1] = cls.seq[i] & 0xFF
        cls.seq[i] += 1
        cls.socks[i].sendto(bytes(data), ("127.0.0.1", cls.udp))

    @classmethod
    def server_id(cls, i):
        return f"1700000000#127.0.0.1:{cls.socks[i].getsockname()[1]}"

    @classmethod
    def listed(cls, n):
        try:
            return len(status_json(cls.mport)["servers"]) == n
        except OSError:
            return False

    def test_page_is_self_contained(self):
        with urllib.request.urlopen(self.url, timeout=5) as r:
            page = r.read().decode()
            csp = r.headers.get("Content-Security-Policy", "")
        self.assertIn("<table", page)
        for external in ("http://", "https://", "//fonts", "<link", "src=", "@import", "url("):
            self.assertNotIn(external, page)
        self.assertIn("default-src 'none'", csp)

    def test_dump_dom_shows_three_rows_one_stale(self):
        profile = os.path.join(self.work, "profile-dump")
        out = run([shutil.which("chromium"), *chromium_flags(profile), "--virtual-time-budget=5000",
                   "--dump-dom", self.url], timeout=120)
        with open(os.path.join(self.artefacts, "status-dom.html"), "w") as f:
            f.write(out)
        rows = out.split("<tbody>", 1)[1].split("</tbody>", 1)[0].split("<tr")[1:]
        self.assertEqual(len(rows), 3, out)
        stale = [r for r in rows if 'class="stale"' in r]
        self.assertEqual(len(stale), 1, out)
        self.assertIn(f'data-server-id="{self.stale_id}"', stale[0])
        for site, _ in self.SERVERS:
            self.assertIn(f">{site}<", out)

    def test_sorting_by_a_column_in_the_browser(self):
        port = free_port(socket.SOCK_STREAM)
        log = open(os.path.join(self.work, "chromedriver.log"), "wb")
        self.addCleanup(log.close)
        driver = subprocess.Popen([shutil.which("chromedriver"), f"--port={port}"], stdout=log,
                                  stderr=subprocess.STDOUT)
        self.addCleanup(driver.wait)
        self.addCleanup(driver.kill)
        self.assertTrue(wait_for(lambda: _accepts(port), timeout=20))
        wd = WebDriver(port, chromium_flags(os.path.join(self.work, "profile-wd")) + ["--window-size=1280,800"])
        self.addCleanup(wd.quit)
        wd.s("POST", "/url", {"url": self.url})
        self.assertTrue(wait_for(lambda: len(wd.script(ROWS_JS)) == 3, timeout=20))
        rows = wd.script(ROWS_JS)
        self.assertEqual([r["id"] for r in rows if r["stale"]], [self.stale_id])
        site_col, errors_col = 1, 7

        def column(i):
            return [r["cells"][i] for r in wd.script(ROWS_JS)]
        # By server ID at first; then by parse errors, up and down; then by site.
        wd.click('th[data-key="parse_errors"]')
        self.assertEqual(column(errors_col), ["1", "2", "3"])
        self.assertEqual(column(site_col), ["site-a", "site-c", "site-b"])
        wd.click('th[data-key="parse_errors"]')
        self.assertEqual(column(errors_col), ["3", "2", "1"])
        wd.click('th[data-key="site"]')
        self.assertEqual(column(site_col), ["site-a", "site-b", "site-c"])
        self.assertEqual(wd.script("return document.querySelector('th[data-key=site]').getAttribute('aria-sort')"),
                         "ascending")
        # The order and the marks hold through the page's own refresh.
        time.sleep(6)
        self.assertEqual(column(site_col), ["site-a", "site-b", "site-c"])
        self.assertEqual([r["id"] for r in wd.script(ROWS_JS) if r["stale"]], [self.stale_id])
        wd.screenshot(os.path.join(self.artefacts, "status-1280.png"))
        # On a phone's width the rows are cards, and still all there.
        wd.s("POST", "/window/rect", {"width": 390, "height": 844})
        self.assertEqual(wd.script("return getComputedStyle(document.querySelector('#servers thead')).display"), "none")
        self.assertEqual(len(wd.script(ROWS_JS)), 3)
        wd.screenshot(os.path.join(self.artefacts, "status-phone.png"))


def _accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


if __name__ == "__main__":
    unittest.main()
