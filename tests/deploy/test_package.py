"""The Debian package that `make package` builds, checked without touching
this machine: control fields, dependencies as linked, maintainer scripts, the
file list, what lintian says of it, the hardening of the binaries, the manual
pages against the programs' own usage, and the extracted collector and stream
generator with the packaged configuration turning packets into records. With
CI=true (a throw-away machine, as root) also the whole cycle: install, run,
remove, purge."""

import glob
import os
import pwd
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "integration"))
from corvane_testlib import accepts, free_port, read_records, udp_bound, wait_for  # noqa: E402

BUILD = os.environ.get("CORVANE_BUILD_DIR", "build")
EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples")
SCHEMAS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "schema")
NAME = "corvane-collector"
CONFIG = "/etc/xrootd-monitoring-corvane/config.yaml"
SPOOL = "/var/spool/xrootd-monitoring-corvane"
STATE = "/var/lib/xrootd-monitoring-corvane"

LOGROTATE = "/etc/logrotate.d/corvane-collector"

FILES = {
    CONFIG,
    LOGROTATE,
    "/lib/systemd/system/corvane-collector.service",
    "/usr/bin/corvane-collector",
    "/usr/bin/corvane-streamgen",
    "/usr/share/corvane-collector/prometheus/corvane-alerts.yml",
    "/usr/share/corvane-collector/grafana/corvane-collector.json",
    "/usr/share/doc/corvane-collector/README.md",
    "/usr/share/doc/corvane-collector/configuration.md",
    "/usr/share/doc/corvane-collector/metrics.md",
    "/usr/share/doc/corvane-collector/records.md",
    "/usr/share/doc/corvane-collector/copyright",
    "/usr/share/doc/corvane-collector/changelog.gz",
    "/usr/share/man/man8/corvane-collector.8.gz",
    "/usr/share/man/man1/corvane-streamgen.1.gz",
    "/usr/share/lintian/overrides/corvane-collector",
} | {"/usr/share/doc/corvane-collector/examples/" + os.path.relpath(os.path.join(d, f), EXAMPLES)
     for d, _, fs in os.walk(EXAMPLES) for f in fs
} | {"/usr/share/doc/corvane-collector/schema/" + f for f in os.listdir(SCHEMAS)}


def text(path):
    with open(path) as f:
        return f.read()


def run(*cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw).stdout


def build_package(outdir):
    run("cpack", "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", outdir)
    debs = glob.glob(os.path.join(outdir, "*.deb"))
    assert len(debs) == 1, debs
    return debs[0]


def package_of_library(soname):
    """The installed Debian package that provides a shared library, by its soname."""
    for line in run("ldconfig", "-p").splitlines():
        m = re.match(r"\s*(\S+) \(([^)]*)\) => (\S+)", line)
        if not m or m.group(1) != soname:
            continue
        path = os.path.realpath(m.group(3))
        for candidate in (m.group(3), path, path.replace("/lib/", "/usr/lib/", 1)):
            r = subprocess.run(["dpkg", "-S", candidate], capture_output=True, text=True)
            if r.returncode == 0:
                return r.stdout.split(":")[0]
    raise AssertionError(f"no package provides {soname}")


def names_of(package):
    """A package's own name and the virtual names it provides (libspdlog1.10 provides
    libspdlog1.10-fmt9, the name its shlibs file makes dependants use)."""
    provides = run("dpkg-query", "-W", "-f=${Provides}", package)
    return {package} | {p.strip().split(" ")[0] for p in provides.split(",") if p.strip()}


def processes_of(exe):
    pids = []
    for link in glob.glob("/proc/[0-9]*/exe"):
        try:
            if os.readlink(link) == exe:
                pids.append(link.split("/")[2])
        except OSError:
            pass  # gone, or not ours to look at
    return pids


def collector_env(udp_port, metrics_port, **extra):
    env = {"PATH": "/usr/bin:/bin", "TZ": "UTC",
           "COLLECTOR_LISTEN_IP": "127.0.0.1", "COLLECTOR_LISTEN_PORT": str(udp_port),
           "COLLECTOR_METRICS_PORT": str(metrics_port)}
    env.update(extra)
    return env


def take_packets(test, collector_cmd, streamgen, env, records_path, logdir, **popen):
    """Starts the collector, sends it a generated stream, and returns its records and log."""
    log_path = os.path.join(logdir, "collector.log")
    popen.setdefault("cwd", logdir)
    with open(log_path, "wb") as log:
        proc = subprocess.Popen(collector_cmd, env=env, stdout=log, stderr=subprocess.STDOUT, **popen)
    try:
        port = int(env["COLLECTOR_LISTEN_PORT"])
        mport = int(env["COLLECTOR_METRICS_PORT"])

        # Metrics answer before the listener is bound: wait for both.
        wait_for(lambda: (accepts(mport) and udp_bound(port)) or proc.poll() is not None)
        test.assertIsNone(proc.poll(), text(log_path))
        # 50 file accesses, each one record (32 of them in the plain form, 18 in the WLCG form).
        run(streamgen, "--send", f"127.0.0.1:{port}", "--accesses", "50", "--servers", "2",
            "--gstream-every", "0")
        wait_for(lambda: len(read_records(records_path)) >= 50)
        proc.send_signal(signal.SIGTERM)
        test.assertEqual(proc.wait(timeout=30), 0, text(log_path))
        return read_records(records_path), text(log_path)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="corvane-pkg-")
        cls.deb = build_package(os.path.join(cls.work, "out"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def field(self, name):
        return run("dpkg-deb", "-f", self.deb, name).strip()

    def extract(self):
        root = tempfile.mkdtemp(dir=self.work)
        run("dpkg-deb", "-x", self.deb, root)
        return root

    def test_control_fields(self):
        self.assertEqual(self.field("Package"), NAME)
        self.assertEqual(self.field("Architecture"), run("dpkg", "--print-architecture").strip())
        self.assertRegex(self.field("Version"), r"^[0-9][A-Za-z0-9.+~-]*$")
        self.assertEqual(self.field("Section"), "net")
        self.assertRegex(self.field("Maintainer"), r"^.+ <[^>]+>$")
        self.assertIn("XRootD", self.field("Description"))

    def test_depends_on_what_the_binaries_link(self):
        depends = {d.strip().split(" ")[0] for d in self.field("Depends").split(",")}
        self.assertIn("adduser", depends)  # postinst makes the user with it
        root = self.extract()
        needed = set()
        for exe in ("corvane-collector", "corvane-streamgen"):
            dump = run("objdump", "-p", os.path.join(root, "usr/bin", exe))
            needed |= set(re.findall(r"^\s*NEEDED\s+(\S+)", dump, re.M))
        self.assertIn("libyaml-cpp.so.0.7", needed)
        missing = sorted(f"{lib} ({package_of_library(lib)})" for lib in needed
                         if not names_of(package_of_library(lib)) & depends)
        self.assertEqual(missing, [], "linked libraries whose packages Depends lacks")

    def test_maintainer_scripts_and_conffiles(self):
        ctrl = tempfile.mkdtemp(dir=self.work)
        run("dpkg-deb", "-e", self.deb, ctrl)
        self.assertEqual(text(os.path.join(ctrl, "conffiles")).split(), [CONFIG, LOGROTATE])
        for script in ("postinst", "prerm", "postrm"):
            path = os.path.join(ctrl, script)
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o755, script)
            run("sh", "-n", path)
        # Nothing is started on install: no start, no enable, no restart of a
        # stopped collector (try-restart on upgrade only restarts a running one).
        code = "\n".join(l for l in text(os.path.join(ctrl, "postinst")).splitlines()
                         if not l.lstrip().startswith("#"))
        self.assertNotRegex(code, r"systemctl (start|enable|restart)\b|deb-systemd-invoke (start|restart)\b")
        self.assertRegex(code, r"deb-systemd-invoke try-restart 'corvane-collector\.service'")

    def test_lintian_finds_no_error_or_warning(self):
        # Informational tags stay (the unit has no init.d script beside it);
        # an error, a warning or a pedantic tag is a fault of the package, an
        # override that matches no tag's context (mismatched-override) too.
        out = subprocess.run(["lintian", "--pedantic", "--display-info", self.deb],
                             capture_output=True, text=True)
        self.assertIn(out.returncode, (0, 1), out.stderr)  # 1: tags of the severities failed on
        tags = [l for l in out.stdout.splitlines() if re.match(r"[EWP]: ", l)]
        self.assertEqual(tags, [], out.stdout)

    def test_copyright_changelog_and_maintainer(self):
        root = self.extract()
        doc = os.path.join(root, "usr/share/doc", NAME)
        copyright_ = text(os.path.join(doc, "copyright"))
        self.assertTrue(copyright_.startswith(
            "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"), copyright_)
        # One address answers for the package, in both places.
        maintainer = self.field("Maintainer")
        self.assertIn(f"\nUpstream-Contact: {maintainer}\n", copyright_)
        self.assertNotRegex(maintainer, r"@(localhost|[^.>]+)>")
        # The changelog's latest entry is for the version packaged, compressed
        # as policy asks: gzip -9 with no name or time stamp in the header.
        with open(os.path.join(doc, "changelog.gz"), "rb") as f:
            head = f.read(10)
        self.assertEqual((head[:3], head[4:8], head[8]), (b"\x1f\x8b\x08", b"\0\0\0\0", 2))
        self.assertEqual(head[3] & 0x08, 0, "a file name in the gzip header")
        changelog = run("gzip", "-dc", os.path.join(doc, "changelog.gz"))
        self.assertTrue(changelog.startswith(f"{NAME} ({self.field('Version')}) "), changelog)

    def test_binaries_are_hardened(self):
        root = self.extract()
        for exe in ("corvane-collector", "corvane-streamgen"):
            path = os.path.join(root, "usr/bin", exe)
            with self.subTest(exe):
                self.assertRegex(run("readelf", "-hW", path), r"Type:\s+DYN ")  # position-independent
                self.assertRegex(run("readelf", "-lW", path), r"(?m)^\s+GNU_RELRO ")
                dynamic = run("readelf", "-dW", path)
                self.assertRegex(dynamic, r"\(FLAGS_1\)\s+Flags:.*\bNOW\b.*\bPIE\b")
                symbols = run("readelf", "--dyn-syms", "-W", path)
                self.assertRegex(symbols, r"\b__stack_chk_fail\b")
                self.assertRegex(symbols, r"\b__\w+_chk\b")  # fortified libc calls (__memcpy_chk, ...)

    def test_manual_pages_cover_every_option(self):
        # The pages are written by hand: the options each program's usage
        # lists and those its page describes must be the same, less the
        # usage's own -h/--help.
        root = self.extract()
        pages = {"corvane-collector": "usr/share/man/man8/corvane-collector.8.gz",
                 "corvane-streamgen": "usr/share/man/man1/corvane-streamgen.1.gz"}
        for exe, page in pages.items():
            with self.subTest(exe):
                usage = subprocess.run([os.path.join(root, "usr/bin", exe), "--help"], capture_output=True,
                                       text=True, timeout=30)
                self.assertEqual(usage.returncode, 0, usage.stderr)
                listed = set(re.findall(r"(?m)^ {2,}(--?[A-Za-z][\w-]*)", usage.stdout + usage.stderr))
                self.assertGreater(len(listed), 5, usage.stdout + usage.stderr)
                shown = subprocess.run(["man", "--warnings", "-E", "ascii", "-l", os.path.join(root, page)],
                                       capture_output=True, text=True, env=dict(os.environ, MANWIDTH="200"))
                self.assertEqual((shown.returncode, shown.stderr), (0, ""), shown.stderr)
                options = re.search(r"(?ms)^OPTIONS\n(.*?)^\S", shown.stdout)
                self.assertIsNotNone(options, shown.stdout)
                described = set()
                for term in re.findall(r"(?m)^ {7}(-.*)$", options.group(1)):
                    described |= {part.split()[0] for part in term.split(", ")}
                self.assertEqual(listed - described, set(), "options missing from the page")
                self.assertEqual(described - listed - {"-h", "-help", "--help"}, set(),
                                 "options the program does not list")

    def test_file_list(self):
        listing = run("dpkg-deb", "-c", self.deb)
        files = set()
        for line in listing.splitlines():
            mode, path = line.split()[0], line.split()[-1]
            if not mode.startswith("d"):
                files.add(path[1:])  # "./usr/bin/x" -> "/usr/bin/x"
        self.assertEqual(files, FILES)
        # The unit starts programs the package installs.
        root = self.extract()
        unit = text(os.path.join(root, "lib/systemd/system/corvane-collector.service"))
        for cmd in re.findall(r"^ExecStart(?:Pre)?=[-+@!]*(\S+)", unit, re.M):
            self.assertIn(cmd, FILES)
        # A reload is the hang-up that reopens the file output, which log
        # rotation asks for after it moved the packaged output.path away.
        self.assertIn("\nExecReload=/bin/kill -HUP $MAINPID\n", unit)
        rotate = text(os.path.join(root, LOGROTATE.lstrip("/")))
        config = text(os.path.join(root, CONFIG.lstrip("/")))
        output = re.search(r"^  path: (\S+)", config, re.M).group(1)
        self.assertRegex(rotate, r"(?m)^" + re.escape(output) + r" \{")
        self.assertRegex(rotate, r"(?m)^\s+create ")
        self.assertNotRegex(rotate, r"(?m)^\s+copytruncate")
        self.assertRegex(rotate, r"systemctl reload corvane-collector\.service")

    def test_extracted_binary_and_configuration_write_records(self):
        root = self.extract()
        records = os.path.join(root, "records.jsonl")
        # The packaged configuration as it is; only the addresses and the
        # output path move, through the environment, off what an install owns.
        env = collector_env(free_port(), free_port(socket.SOCK_STREAM), COLLECTOR_OUTPUT_PATH=records,
                            HOME=root)
        # What the unit's ExecStartPre runs.
        check = subprocess.run([os.path.join(root, "usr/bin/corvane-collector"), "-t", "-c",
                                os.path.join(root, CONFIG[1:])], env=env, capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertIn(f"output.path = {records} (environment COLLECTOR_OUTPUT_PATH)\n", check.stdout)
        # The service says what it does in the journal.
        self.assertIn("log.level = info (file)\n", check.stdout)
        self.assertTrue(check.stdout.endswith("configuration check passed\n"), check.stdout)
        recs, log = take_packets(self, [os.path.join(root, "usr/bin/corvane-collector"), "-c",
                                        os.path.join(root, CONFIG[1:])],
                                 os.path.join(root, "usr/bin/corvane-streamgen"), env, records, root)
        self.assertEqual(len(recs), 50, log)
        self.assertIn(f'level=info msg="Outputs: file {records}"', log)
        self.assertEqual(sum(1 for r in recs if r.get("filename", "").startswith("/")), 32, recs[:3])


@unittest.skipUnless(os.environ.get("CI") == "true" and os.geteuid() == 0,
                     "installs a package: only with CI=true, as root, on a throw-away machine")
class InstallCycle(unittest.TestCase):
    def status(self):
        r = subprocess.run(["dpkg-query", "-W", "-f=${db:Status-Abbrev}", NAME], capture_output=True, text=True)
        return r.stdout.strip() if r.returncode == 0 else ""

    def test_install_run_remove_purge(self):
        if self.status().startswith("i"):
            self.skipTest(f"{NAME} is installed on this machine; the cycle would remove it")
        work = tempfile.mkdtemp(prefix="corvane-cycle-")
        deb = build_package(os.path.join(work, "out"))
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        try:
            run("apt-get", "install", "-y", "-qq", "--no-install-recommends", deb, env=env)
            self.assertEqual(self.status(), "ii")
            for f in FILES:
                self.assertTrue(os.path.exists(f), f)
            user = pwd.getpwnam("corvane")
            self.assertLess(user.pw_uid, 1000)  # a system user
            for d in (SPOOL, STATE):
                st = os.stat(d)
                self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (user.pw_uid, 0o750), d)
            # Nothing started on install.
            self.assertEqual(processes_of("/usr/bin/corvane-collector"), [])

            # The installed binary as the service user with the installed
            # configuration; the environment only moves it to free ports.
            records = os.path.join(SPOOL, "records.jsonl")
            as_service = dict(cwd="/", user="corvane", group="corvane", extra_groups=[])
            env = collector_env(free_port(), free_port(socket.SOCK_STREAM))
            check = subprocess.run(["/usr/bin/corvane-collector", "-t", "-c", CONFIG], env=env,
                                   capture_output=True, text=True, **as_service)
            self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
            cmd = ["/usr/bin/corvane-collector", "-c", CONFIG]
            recs, log = take_packets(self, cmd, "/usr/bin/corvane-streamgen", env, records, work,
                                     **as_service)
            self.assertEqual(len(recs), 50, log)
            self.assertEqual(os.stat(records).st_uid, user.pw_uid)

            run("apt-get", "remove", "-y", "-qq", NAME, env=env)
            self.assertEqual(self.status(), "rc")  # removed, configuration kept
            self.assertTrue(os.path.exists(CONFIG))
            self.assertFalse(os.path.exists("/usr/bin/corvane-collector"))

            run("dpkg", "--purge", NAME)
            self.assertEqual(self.status(), "")
            left = sorted(p for p in FILES | {SPOOL, STATE, os.path.dirname(CONFIG)} if os.path.exists(p))
            self.assertEqual(left, [])
            pwd.getpwnam("corvane")  # system users stay, as Debian keeps them
        finally:
            if self.status():
                subprocess.run(["dpkg", "--purge", NAME], capture_output=True)
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
