"""The collector against real XRootD data servers on loopback.

Three servers send their monitoring streams to one collector over UDP: an
origin with unix authentication and third-party copy, a second TPC server,
and a caching proxy in front of the origin. One workload (uploads, whole and
partial downloads, vector reads, a file opened several times, a second local
user, a client that goes away without closing, a third-party copy, reads
through the cache) runs once; each test then checks one aspect of the
records and events the collector wrote. Expected values come from what the
workload did, not from the collector.
"""

import collections
import os
import re
import shutil
import socket
import subprocess
import time
import unittest

from corvane_testlib import Collector, free_port, read_records, scrape, tmpdir, wait_for
from record_schemas import load_schemas, problems, read_lines

HERE = os.path.dirname(os.path.abspath(__file__))
XRD = os.path.normpath(os.path.join(HERE, "..", "..", "scripts", "xrootd"))
PY = "/usr/bin/python3"  # owns the XRootD module

# File sizes of the uploads; distinct so a record's numbers say which file it is.
SIZE_A = 1000000   # /store/mc/run1/a.root on the origin
SIZE_B = 300000    # /user/dteam/u1/b.dat
SIZE_C = 200000    # /data/other/c.bin (not WLCG)
SIZE_D = 1000      # /drop/me/d.bin (dropped by path)
SIZE_E = 50000     # /store/two/e.root on the second server
SIZE_F = 70000     # /data/two/f.bin on the second server

VECTOR = [(0, 100), (50000, 2000), (150000, 10)]  # 2110 bytes in three segments

APPINFO = "job42_wf/campaign/taskname_3"

WLCG_ONLY = {"file_lfn", "metadata", "unique_id", "fallback"}


# Member order of the two record forms, omit-if-empty members included.
PLAIN_ORDER = [
    "@timestamp", "start_time", "end_time", "operation_time", "serverID", "server_hostname", "server",
    "server_ip", "site", "user", "user_dn", "user_domain", "vo", "host", "token_subject",
    "token_username", "token_org", "token_role", "token_groups", "experiment", "activity", "filename",
    "dirname1", "dirname2", "logical_dirname", "protocol", "appinfo", "ipv6", "filesize",
    "read_operations", "read_single_operations", "read_vector_operations", "write_operations", "read",
    "read_single_bytes", "readv", "write", "read_min", "read_max", "read_average", "read_single_min",
    "read_single_max", "read_single_average", "read_vector_min", "read_vector_max",
    "read_vector_average", "write_min", "write_max", "write_average", "read_vector_count_min",
    "read_vector_count_max", "read_vector_count_average", "read_bytes_at_close",
    "write_bytes_at_close", "HasFileCloseMsg"]
PLAIN_OMITTABLE = {"user_domain", "vo", "token_subject", "token_username", "token_org", "token_role",
                   "token_groups", "experiment", "activity"}
WLCG_ORDER = [
    "site_name", "fallback", "user_dn", "user", "client_host", "client_domain", "server_host",
    "server_domain", "server_ip", "unique_id", "file_lfn", "file_size", "read_bytes",
    "read_single_bytes", "read_vector_bytes", "ipv6", "start_time", "end_time", "operation_time",
    "operation", "server_site", "user_protocol", "vo", "write_bytes", "read_average",
    "read_bytes_at_close", "read_max", "read_min", "read_operations", "read_sigma",
    "read_single_average", "read_single_max", "read_single_min", "read_single_operations",
    "read_single_sigma", "read_vector_average", "read_vector_count_average", "read_vector_count_max",
    "read_vector_count_min", "read_vector_count_sigma", "read_vector_max", "read_vector_min",
    "read_vector_operations", "read_vector_sigma", "write_average", "write_bytes_at_close",
    "write_max", "write_min", "write_operations", "write_sigma", "experiment", "activity", "CRAB_Id",
    "CRAB_Retry", "CRAB_Workflow", "metadata"]
WLCG_ALWAYS = {"site_name", "fallback", "user_dn", "client_host", "client_domain", "server_host",
               "server_domain", "server_ip", "unique_id", "file_lfn", "file_size", "read_bytes",
               "read_single_bytes", "read_vector_bytes", "ipv6", "start_time", "end_time",
               "operation_time", "operation", "server_site", "write_bytes", "metadata"}


def written(size):
    """What the server reports as written for an xrdcp upload: xrdcp sends
    page writes, and the server counts each 4 KiB page's 4-byte CRC32C too."""
    return size + 4 * (-(-size // 4096))


def run(cmd, timeout=60, **kw):
    p = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, **kw)
    if p.returncode != 0:
        raise AssertionError(f"{cmd!r} failed ({p.returncode}):\n{p.stdout}\n{p.stderr}")
    return p.stdout


def client_script(code, timeout=60):
    """Python client work in a process of its own, so its session ends with it."""
    run([PY, "-c", "from XRootD import client\n" + code], timeout=timeout)


def udp_ports_of(pid):
    """Local UDP ports held by a process: where a server's monitoring leaves from."""
    out = run(["ss", "-uanpH"])
    ports = set()
    for line in out.splitlines():
        if f"pid={pid}," in line:
            local = line.split()[3]
            ports.add(int(local.rsplit(":", 1)[1]))
    return ports


def xrootd_workdir():
    """A scratch directory for private servers and their clients' files."""
    if shutil.which("xrootd") is None or shutil.which("xrdcp") is None:
        # A missing peer is a missing install step, not a reason to pass.
        raise AssertionError("xrootd-server and xrootd-client are not installed "
                             "(scripts/install-deps.sh installs them)")
    work = tmpdir()
    os.chmod(work, 0o755)  # the servers run as the xrootd user
    return work


class Server:
    def __init__(self, root, name, monitor, *opts):
        self.dir = os.path.join(root, name)
        self.started_before = int(time.time())
        self.port = int(run(["bash", os.path.join(XRD, "start-xrootd.sh"), "--dir", self.dir,
                             "--monitor", monitor, *opts], timeout=60).strip())
        self.started_after = int(time.time()) + 1
        with open(os.path.join(self.dir, "xrootd.pid")) as f:
            self.pid = int(f.read().strip())
        self.url = f"root://127.0.0.1:{self.port}/"

    def stop(self):
        subprocess.run(["bash", os.path.join(XRD, "stop-xrootd.sh"), self.dir],
                       capture_output=True, timeout=30)


def plain(recs, filename):
    return [r for r in recs if r.get("filename") == filename]


def wlcg(recs, lfn):
    return [r for r in recs if r.get("file_lfn") == lfn]


class RealServers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = xrootd_workdir()
        cls.out = os.path.join(cls.work, "records.jsonl")
        cls.udp = free_port()
        cls.mport = free_port(socket.SOCK_STREAM)
        cls.collector = Collector(cls.work, {
            "listen": {"ip": "127.0.0.1", "port": cls.udp},
            "output": {"type": "file", "path": cls.out},
            "metrics": {"enable": True, "port": cls.mport},
            # Unix authentication gives no VO: user names must never count as one.
            "filter": {"drop_path_prefixes": ["/drop"], "drop_vos": ["root", "nobody"]},
        })
        cls.addClassCleanup(cls.collector.stop)
        if not wait_for(lambda: _metrics_up(cls.mport)):
            raise AssertionError("collector did not come up:\n" + cls.collector.log())
        monitor = f"127.0.0.1:{cls.udp}"
        cls.origin = Server(cls.work, "origin", monitor, "--auth-unix", "--tpc")
        cls.addClassCleanup(cls.origin.stop)
        cls.second = Server(cls.work, "second", monitor, "--auth-unix", "--tpc")
        cls.addClassCleanup(cls.second.stop)
        cls.proxy = Server(cls.work, "proxy", monitor, "--proxy-origin", f"127.0.0.1:{cls.origin.port}")
        cls.addClassCleanup(cls.proxy.stop)
        cls.workload()
        cls.wait_until_quiet()
        cls.recs = read_records(cls.out)

    @classmethod
    def workload(cls):
        w, o, s, p = cls.work, cls.origin.url, cls.second.url, cls.proxy.url
        files = {}
        for name, size in (("a", SIZE_A), ("b", SIZE_B), ("c", SIZE_C), ("d", SIZE_D),
                           ("e", SIZE_E), ("f", SIZE_F)):
            files[name] = os.path.join(w, name + ".in")
            with open(files[name], "wb") as f:
                f.write(os.urandom(size))
        for name, url in (("a", o + "/store/mc/run1/a.root"), ("b", o + "/user/dteam/u1/b.dat"),
                          ("c", o + "/data/other/c.bin"), ("d", o + "/drop/me/d.bin"),
                          ("e", s + "/store/two/e.root"), ("f", s + "/data/two/f.bin")):
            run(["xrdcp", "-s", "-f", "-p", files[name], url])
        run(["xrdcp", "-s", "-f", o + "/store/mc/run1/a.root", os.path.join(w, "a.out")])
        run(["xrdfs", f"127.0.0.1:{cls.origin.port}", "ls", "/"])
        # A second local user through unix authentication (runuser needs root).
        cls.as_nobody = os.geteuid() == 0
        if cls.as_nobody:
            run(["runuser", "-u", "nobody", "--", "xrdcp", "-s", "-f", o + "/data/other/c.bin", "/dev/null"],
                cwd="/")
        # Partial and vector reads of one open file.
        client_script(f"""
f = client.File()
st, _ = f.open({o + '/data/other/c.bin'!r}); assert st.ok, st
st, d = f.read(offset=1000, size=4096); assert st.ok and len(d) == 4096, st
st, _ = f.vector_read(chunks={VECTOR!r}); assert st.ok, st
st, _ = f.close(); assert st.ok, st
""")
        # One file opened three times in one session, a different amount read each time.
        client_script(f"""
for n in (10, 20, 30):
    f = client.File()
    st, _ = f.open({o + '/user/dteam/u1/b.dat'!r}); assert st.ok, st
    st, d = f.read(offset=0, size=n); assert st.ok and len(d) == n, st
    f.close()
""")
        # Application information, then a read in the same session.
        client_script(f"""
fs = client.FileSystem({o!r})
st, _ = fs.sendinfo({APPINFO!r}); assert st.ok, st
f = client.File()
st, _ = f.open({o + '/store/mc/run1/a.root'!r}); assert st.ok, st
st, d = f.read(offset=0, size=7); assert st.ok and len(d) == 7, st
f.close()
""")
        # A client that goes away with its file still open: the server closes it.
        client_script(f"""
import os
f = client.File()
st, _ = f.open({o + '/data/other/c.bin'!r}); assert st.ok, st
st, d = f.read(offset=0, size=1234); assert st.ok and len(d) == 1234, st
os._exit(0)
""")
        run(["xrdcp", "-s", "-f", "--tpc", "only", o + "/store/mc/run1/a.root", s + "/store/tpc/a.root"],
            timeout=90)
        for i in (1, 2):
            run(["xrdcp", "-s", "-f", p + "/store/mc/run1/a.root", os.path.join(w, f"proxy{i}.out")])
        run(["xrdcp", "-s", "-f", p + "/data/other/c.bin", os.path.join(w, "proxy3.out")])

    @classmethod
    def wait_until_quiet(cls):
        """Until the expected traffic is in: the last uploads' records and both
        cache events, then until nothing new has arrived for a few seconds."""
        def have_all():
            recs = read_records(cls.out)
            # A cache event comes when the proxy lets go of the file, which
            # on a loaded machine can be seconds after its client closed: wait
            # for one per proxied read (two of a.root, one of c.bin).
            closes = collections.Counter(r.get("lfn") or r.get("file_path") for r in recs
                                         if r.get("event") == "file_close" or "file_path" in r)
            return closes["/store/mc/run1/a.root"] >= 2 and closes["/data/other/c.bin"] >= 1 and \
                any(r.get("tpc_protocol") for r in recs)
        wait_for(have_all, timeout=120, interval=0.5)
        last, since = -1, time.monotonic()
        while time.monotonic() - since < 4:
            n = len(read_records(cls.out))
            if n != last:
                last, since = n, time.monotonic()
            time.sleep(0.5)

    # --- helpers -------------------------------------------------------------

    def fail_with(self, msg):
        return f"{msg}\nrecords:\n" + "\n".join(map(str, self.recs))

    def send_port_of(self, server):
        ports = udp_ports_of(server.pid)
        self.assertTrue(ports, f"no UDP socket of xrootd pid {server.pid}")
        return ports

    def assert_server(self, r, server):
        ports = self.send_port_of(server)
        m = re.fullmatch(r"(-?\d+)#127\.0\.0\.1:(\d+)", r["serverID"])
        self.assertIsNotNone(m, r["serverID"])
        self.assertIn(int(m.group(2)), ports, r)
        self.assertTrue(server.started_before <= int(m.group(1)) <= server.started_after, r)
        self.assertEqual((r["server"], r["server_ip"], r["server_hostname"], r["site"]),
                         ("127.0.0.1", "127.0.0.1", "127.0.0.1", "UNKNOWN"))

    # --- tests ---------------------------------------------------------------

    def test_uploads_are_writes(self):
        cases = [  # (form, path, size, server)
            ("wlcg", "/store/mc/run1/a.root", SIZE_A, self.origin),
            ("wlcg", "/user/dteam/u1/b.dat", SIZE_B, self.origin),
            ("plain", "/data/other/c.bin", SIZE_C, self.origin),
            ("wlcg", "/store/two/e.root", SIZE_E, self.second),
            ("plain", "/data/two/f.bin", SIZE_F, self.second),
        ]
        for form, path, size, server in cases:
            with self.subTest(path=path):
                size = written(size)
                if form == "plain":
                    rs = [r for r in plain(self.recs, path) if r["write"] > 0]
                    self.assertEqual(len(rs), 1, self.fail_with(path))
                    r = rs[0]
                    self.assertEqual({k: r[k] for k in ("write", "write_bytes_at_close", "read", "readv",
                                                        "write_operations", "read_operations", "filesize",
                                                        "user", "protocol", "HasFileCloseMsg")},
                                     {"write": size, "write_bytes_at_close": size, "read": 0, "readv": 0,
                                      "write_operations": 1, "read_operations": 0, "filesize": 0,
                                      "user": "root", "protocol": "xroot", "HasFileCloseMsg": 1})
                    self.assertEqual(r["write_average"], size)
                    self.assert_server(r, server)
                else:
                    rs = [r for r in wlcg(self.recs, path) if r["write_bytes"] > 0]
                    self.assertEqual(len(rs), 1, self.fail_with(path))
                    r = rs[0]
                    self.assertEqual({k: r.get(k) for k in ("write_bytes", "read_bytes", "operation",
                                                            "write_operations", "file_size",
                                                            "user_protocol", "server_host", "server_ip",
                                                            "site_name", "server_site", "fallback")},
                                     {"write_bytes": size, "read_bytes": 0, "operation": "write",
                                      "write_operations": 1, "file_size": 0, "user_protocol": "xroot",
                                      "server_host": "127.0.0.1", "server_ip": "127.0.0.1",
                                      "site_name": "UNKNOWN", "server_site": "UNKNOWN", "fallback": True})

    def test_two_servers_keep_apart(self):
        (c,) = [r for r in plain(self.recs, "/data/other/c.bin") if r["write"] > 0]
        (f,) = [r for r in plain(self.recs, "/data/two/f.bin") if r["write"] > 0]
        self.assert_server(c, self.origin)
        self.assert_server(f, self.second)
        self.assertNotEqual(c["serverID"], f["serverID"])

    def test_whole_download(self):
        rs = [r for r in wlcg(self.recs, "/store/mc/run1/a.root") if r["read_bytes"] == SIZE_A]
        # The plain download, the TPC pull and the proxy all read the whole
        # file. Records of different senders may come out in any order (a
        # server sends from more than one port, and each sender is correlated
        # on its own), and the three often start within the same second, so
        # neither place nor start time tells them apart: the download is the
        # one read as the local login, root (the pull reads as the second
        # server's own user, the proxy as none).
        downloads = [r for r in rs if r["user_dn"] == "root"]
        self.assertEqual(len(downloads), 1, self.fail_with("download"))
        r = downloads[0]
        self.assertEqual((r["operation"], r["file_size"], r["read_single_bytes"], r.get("read_vector_bytes"),
                          r["write_bytes"]), ("read", SIZE_A, SIZE_A, 0, 0))
        self.assertGreaterEqual(r["read_operations"], 1)
        self.assertEqual(r["client_host"], "[::ffff:127.0.0.1]")
        self.assertFalse(r["ipv6"])
        self.assertNotIn("user", r)  # a unix login name has no CN=

    def test_partial_and_vector_reads(self):
        rs = [r for r in plain(self.recs, "/data/other/c.bin") if r["readv"] > 0]
        self.assertEqual(len(rs), 1, self.fail_with("vector read"))
        r = rs[0]
        want = {
            "read": 4096, "read_single_bytes": 4096, "readv": 2110, "write": 0,
            "read_operations": 1, "read_single_operations": 1, "read_vector_operations": 1,
            "write_operations": 0, "read_min": 4096, "read_max": 4096, "read_average": 4096,
            "read_single_min": 4096, "read_single_max": 4096, "read_single_average": 4096,
            "read_vector_min": 2110, "read_vector_max": 2110, "read_vector_average": 2110,
            "read_vector_count_min": 3, "read_vector_count_max": 3, "read_vector_count_average": 3,
            "read_bytes_at_close": 4096, "filesize": SIZE_C,
            "filename": "/data/other/c.bin", "dirname1": "/data", "dirname2": "/data/other",
            "logical_dirname": "unknown directory",
            "user": "root", "user_dn": "root", "protocol": "xroot", "host": "[::ffff:127.0.0.1]",
            "ipv6": False,
        }
        self.assertEqual({k: r.get(k) for k in want}, want)
        self.assertNotIn("vo", r)
        self.assertNotIn("user_domain", r)
        self.assert_server(r, self.origin)
        self.assertEqual(r["end_time"] - r["start_time"], r["operation_time"])

    def test_file_opened_several_times(self):
        got = sorted(r["read_bytes"] for r in wlcg(self.recs, "/user/dteam/u1/b.dat") if r["read_bytes"])
        self.assertEqual(got, [10, 20, 30], self.fail_with("b.dat"))
        ids = [r["unique_id"] for r in wlcg(self.recs, "/user/dteam/u1/b.dat")]
        self.assertEqual(len(set(ids)), len(ids))
        for r in wlcg(self.recs, "/user/dteam/u1/b.dat"):
            self.assertEqual(r["metadata"]["_id"], r["unique_id"])
            self.assertEqual(r["metadata"]["type_prefix"], "raw")
            self.assertTrue(WLCG_ONLY <= set(r), r)
            self.assertNotIn("filename", r)

    def test_second_user_through_unix_authentication(self):
        if not self.as_nobody:
            self.skipTest("runuser needs root")
        rs = [r for r in plain(self.recs, "/data/other/c.bin") if r["user"] == "nobody"]
        self.assertEqual(len(rs), 1, self.fail_with("nobody"))
        r = rs[0]
        self.assertEqual((r["read"], r["user_dn"], r["protocol"], r["write"]), (SIZE_C, "nobody", "xroot", 0))
        self.assertEqual(r["host"], "[::ffff:127.0.0.1]")

    def test_client_that_goes_away_is_closed_by_the_server(self):
        rs = [r for r in plain(self.recs, "/data/other/c.bin") if r["read"] == 1234]
        self.assertEqual(len(rs), 1, self.fail_with("disconnect"))
        self.assertEqual((rs[0]["user"], rs[0]["read_operations"], rs[0]["readv"]), ("root", 1, 0))

    def test_application_info_reaches_the_record(self):
        rs = [r for r in wlcg(self.recs, "/store/mc/run1/a.root") if r["read_bytes"] == 7]
        self.assertEqual(len(rs), 1, self.fail_with("appinfo"))
        self.assertEqual((rs[0].get("CRAB_Id"), rs[0].get("CRAB_Workflow"), rs[0].get("CRAB_Retry")),
                         ("job42", "taskname", "3"))

    def test_drop_filter(self):
        names = {r.get("filename") or r.get("file_lfn") for r in self.recs}
        self.assertNotIn("/drop/me/d.bin", names)
        m = scrape(self.mport)
        self.assertEqual(m.get('corvane_records_dropped{reason="path_prefix"}'), 1)
        self.assertIsNone(m.get('corvane_records_dropped{reason="vo"}'))

    def test_listing_gives_no_record(self):
        # Every record is one of the workload's file accesses.
        names = {r.get("filename") or r.get("file_lfn") for r in self.recs if "event" not in r
                 and "tpc_protocol" not in r and "file_path" not in r}
        self.assertTrue(names <= {"/store/mc/run1/a.root", "/user/dteam/u1/b.dat", "/data/other/c.bin",
                                  "/store/two/e.root", "/data/two/f.bin", "/store/tpc/a.root"},
                        self.fail_with(str(names)))
        self.assertNotIn("unknown", names)

    def test_third_party_copy_event(self):
        evs = [r for r in self.recs if "tpc_protocol" in r]
        self.assertEqual(len(evs), 1, self.fail_with("tpc"))
        e = evs[0]
        ports = self.send_port_of(self.second)
        self.assertRegex(e["from"], r"^127\.0\.0\.1:\d+$")
        self.assertIn(int(e["from"].rsplit(":", 1)[1]), ports)
        self.assertEqual(e["server_ip"], "127.0.0.1")
        self.assertEqual(e["server_hostname"], "127.0.0.1")
        start = int(e["sid"].split("#")[0])
        self.assertEqual(e["sid"], f"{start}#{e['from']}")
        self.assertTrue(self.second.started_before <= start <= self.second.started_after)
        # The server sends its g-stream from the port of its file stream, so
        # the event and the server's records share one server ID.
        (f,) = [r for r in plain(self.recs, "/data/two/f.bin") if r["write"] > 0]
        self.assertEqual(e["sid"], f["serverID"])
        self.assertEqual(e["tpc_protocol"], "xroot")
        self.assertRegex(e["client"], r"^root\.\d+:\d+@\[::ffff:127\.0\.0\.1\]$")
        self.assertRegex(e["source"], rf"^xroot://\[::ffff:127\.0\.0\.1\]:{self.origin.port}//store/mc/run1/a\.root$")
        self.assertRegex(e["destination"], rf"^xroot://[^/]+:{self.second.port}//store/tpc/a\.root$")
        self.assertIn("size", e)
        for gone in ("TPC", "Client", "Src", "Dst", "Size", "Xeq"):
            self.assertNotIn(gone, e)
        x = e["xeq"]
        self.assertEqual((x["return_code"], x["flow_direction"], x["ip_version"], x["used_streams"]),
                         (0, "pull", 4, 1))
        self.assertRegex(x["begin_transfer"], r"Z$")
        self.assertRegex(x["end_transfer"], r"Z$")
        # A /store source selects the WLCG form: the event plus its metadata.
        md = e["metadata"]
        self.assertEqual(list(md), ["producer", "type", "timestamp", "type_prefix", "host", "_id"])
        self.assertEqual((md["producer"], md["type"], md["type_prefix"]), ("viv-ivovuz-odave", "tpc", "raw"))
        self.assertRegex(md["_id"], r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")

    def test_cache_events(self):
        evs = {}
        for r in self.recs:
            if "file_path" in r:
                evs.setdefault(r["file_path"], []).append(r)
        # One event per close of a cached file; the access count runs on.
        self.assertEqual({k: sorted(e["access_count"] for e in v) for k, v in evs.items()},
                         {"/store/mc/run1/a.root": [1, 2], "/data/other/c.bin": [1]},
                         self.fail_with("cache"))
        ports = self.send_port_of(self.proxy)
        (proxied,) = [r for r in plain(self.recs, "/data/other/c.bin") if r["user_dn"] == ""]
        for path, size in (("/store/mc/run1/a.root", SIZE_A), ("/data/other/c.bin", SIZE_C)):
            for e in evs[path]:
                with self.subTest(path=path, access=e["access_count"]):
                    self.assertEqual((e["event"], e["size"], e["block_size"], e["numbers_blocks"],
                                      e["numbers_blocks_done"], e["numbers_checksum_errors"]),
                                     ("file_close", size, 1048576, 1, 1, 0))
                    # Only the first close lists the origin it fetched from.
                    self.assertEqual(e["remotes"], [f"127.0.0.1:{self.origin.port}"]
                                     if e["access_count"] == 1 else [])
                    self.assertEqual(e["bytes_read_by_remote"],
                                     e["bytes_bypass_cache"] + e.get("bytes_to_disk", 0))
                    self.assertEqual(e["bytes_explicit_remote_read"],
                                     e["bytes_bypass_cache"] + e.get("bytes_to_disk", 0)
                                     - e.get("bytes_by_prefetch", 0))
                    self.assertIn("attach_time", e)
                    self.assertIn("detach_time", e)
                    for gone in ("lfn", "blk_size", "n_blks", "n_blks_done", "access_cnt", "attach_t",
                                 "detach_t", "b_hit", "b_miss", "b_bypass", "n_cks_errs"):
                        self.assertNotIn(gone, e)
                    self.assertIn(int(e["from"].rsplit(":", 1)[1]), ports)
                    start = int(e["sid"].split("#")[0])
                    self.assertEqual(e["sid"], f"{start}#{e['from']}")
                    self.assertEqual(e["sid"], proxied["serverID"])
                    self.assertTrue(self.proxy.started_before <= start <= self.proxy.started_after)
                    self.assertEqual((e["server_ip"], e["server_hostname"]), ("127.0.0.1", "127.0.0.1"))
                    # /store paths select the WLCG form, others stay as they are.
                    if path.startswith("/store"):
                        self.assertEqual((e["metadata"]["type"], e["metadata"]["producer"]),
                                         ("metric", "viv-ivovuz-odave"))
                    else:
                        self.assertNotIn("metadata", e)

    def test_reads_through_the_proxy_come_from_the_proxy(self):
        # The proxy serves its clients like any server: its own records, no authentication.
        rs = [r for r in plain(self.recs, "/data/other/c.bin") if r["read"] == SIZE_C and r["user"] == "root"
              and r["user_dn"] == ""]
        self.assertEqual(len(rs), 1, self.fail_with("proxy"))
        self.assert_server(rs[0], self.proxy)

    def test_members_and_their_order(self):
        file_recs = [r for r in self.recs if "file_path" not in r and "tpc_protocol" not in r]
        self.assertGreater(len(file_recs), 10)
        for r in file_recs:
            keys = list(r)
            if "file_lfn" in r:
                order, always = WLCG_ORDER, WLCG_ALWAYS
                self.assertEqual(list(r["metadata"]),
                                 ["_id", "host", "producer", "timestamp", "type", "type_prefix"])
                self.assertEqual((r["metadata"]["producer"], r["metadata"]["type"]), ("cms", "aaa-ng"))
                # The server host is an address here, and its "domain" its last two numbers.
                self.assertEqual(r["server_domain"], "0.1")
            else:
                order, always = PLAIN_ORDER, set(PLAIN_ORDER) - PLAIN_OMITTABLE
                self.assertRegex(r["@timestamp"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z$")
            with self.subTest(record=r):
                self.assertTrue(always <= set(keys), always - set(keys))
                self.assertEqual(keys, [k for k in order if k in r])
        # G-stream events are maps: members in ascending byte order.
        for e in (r for r in self.recs if "file_path" in r or "tpc_protocol" in r):
            self.assertEqual(list(e), sorted(e))

    def test_every_line_matches_its_schema(self):
        # docs/schema against what live servers made the collector write.
        schemas = load_schemas()
        lines = read_lines(self.out)
        kinds, bad = set(), []
        for line in lines:
            kind, errors = problems(schemas, line)
            kinds.add(kind)
            if errors:
                bad.append(f"{kind}: {errors}\n  {line!r}")
        self.assertEqual(bad, [])
        # Servers here make every kind but TCP events (no TCP monitor in
        # Debian's build) and the own form of third-party-copy events (the
        # copy is of a /store file).
        self.assertEqual(kinds, {"record", "wlcg-record", "cache", "cache-wlcg", "tpc-wlcg"})

    def test_packets_all_parse(self):
        m = scrape(self.mport)
        self.assertGreater(m["corvane_packets_received"], 0)
        self.assertEqual(m.get("corvane_parse_errors", 0), 0, self.collector.log())
        self.assertEqual(m["corvane_records_emitted"],
                         len([r for r in self.recs if "event" not in r and "tpc_protocol" not in r]))


def _metrics_up(port):
    try:
        scrape(port)
        return True
    except OSError:
        return False


if __name__ == "__main__":
    unittest.main()
