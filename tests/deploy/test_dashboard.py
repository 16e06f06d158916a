"""The Grafana dashboard and the alert rules against the collector itself:
every corvane_ name they use is one a running collector serves on /metrics,
and every dashboard query is PromQL that Prometheus accepts."""

import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "integration"))
from corvane_testlib import Collector, free_port, tmpdir, wait_for  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
DASHBOARD = os.path.join(ROOT, "deploy", "grafana", "corvane-collector.json")
RULES = os.path.join(ROOT, "deploy", "prometheus", "corvane-alerts.yml")

NAME = re.compile(r"\bcorvane_[a-z0-9_]+")
# Grafana's variables, replaced by values a query could take at run time.
VARIABLES = {"$__rate_interval": "5m", "${datasource}": "prom", "$job": "corvane", "$instance": ".*"}


def served_names():
    """The sample names of a live scrape: histogram families give _bucket, _sum and _count."""
    work = tmpdir()
    mport = free_port(socket.SOCK_STREAM)
    c = Collector(work, {
        "listen": {"ip": "127.0.0.1", "port": free_port()},
        "output": {"type": "file", "path": os.path.join(work, "records.jsonl")},
        "metrics": {"enable": True, "port": mport},
        # The per-server families are served only when asked for.
        "status": {"per_server_metrics": True},
    })
    try:
        def scrape():
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{mport}/metrics", timeout=5) as r:
                    return r.read().decode()
            except OSError:
                return None
        text = wait_for(scrape)
        if text is None:
            raise AssertionError("no /metrics from the collector:\n" + c.log())
    finally:
        c.stop()
    names = set()
    for line in text.splitlines():
        m = re.match(r"# TYPE (\S+) (\S+)", line)
        if not m:
            continue
        name, kind = m.groups()
        names.add(name)
        if kind == "histogram":
            names.update(name + s for s in ("_bucket", "_sum", "_count"))
    return names


def dashboard_queries(dash):
    """Every PromQL text of the dashboard: panel targets and query variables."""
    out = []

    def walk(panels):
        for p in panels:
            out.extend(t["expr"] for t in p.get("targets", []))
            walk(p.get("panels", []))
    walk(dash["panels"])
    for v in dash["templating"]["list"]:
        if v["type"] == "query":
            out.append(v["query"]["query"])
    return out


def substitute(expr):
    for k, v in VARIABLES.items():
        expr = expr.replace(k, v)
    return expr


class Dashboard(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(DASHBOARD) as f:
            cls.dash = json.load(f)  # invalid JSON fails here
        cls.served = served_names()

    def test_panels_are_well_formed(self):
        ids = []
        for p in self.dash["panels"]:
            ids.append(p["id"])
            if p["type"] == "row":
                continue
            self.assertTrue(p["targets"], p["title"])
            for t in p["targets"]:
                self.assertTrue(t["expr"].strip(), p["title"])
                self.assertEqual(t["datasource"], {"type": "prometheus", "uid": "${datasource}"}, p["title"])
            for k in ("x", "y", "w", "h"):
                self.assertIn(k, p["gridPos"], p["title"])
        self.assertEqual(len(ids), len(set(ids)), "panel ids repeat")
        self.assertEqual(self.dash["uid"], "corvane-collector")

    def test_names_only_served_metrics(self):
        self.assertIn("corvane_packets_received", self.served)
        with open(RULES) as f:
            rules = f.read()
        for what, text in (("dashboard", "\n".join(dashboard_queries(self.dash))), ("alert rules", rules)):
            unknown = sorted(set(NAME.findall(text)) - self.served)
            self.assertEqual(unknown, [], f"{what} name metrics the collector does not serve")

    def test_queries_are_promql(self):
        # promtool parses every expression of a rules file: one recording rule per query.
        queries = [substitute(q) for q in dashboard_queries(self.dash)]
        # A variable query is Grafana's own function around a selector; check the selector.
        queries = [re.sub(r"^label_values\((.*), \w+\)$", r"\1", q) for q in queries]
        lines = ["groups:", "  - name: dashboard", "    rules:"]
        for i, q in enumerate(queries):
            lines.append(f"      - record: dashboard:query{i}")
            lines.append(f"        expr: {json.dumps(q)}")
        with tempfile.NamedTemporaryFile("w", suffix=".yml", delete=False) as f:
            f.write("\n".join(lines) + "\n")
            path = f.name
        try:
            r = subprocess.run(["promtool", "check", "rules", path], capture_output=True, text=True)
        finally:
            os.remove(path)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn(f"SUCCESS: {len(queries)} rules found", r.stdout)


if __name__ == "__main__":
    unittest.main()
