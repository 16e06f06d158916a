"""The JSON Schemas of docs/schema against what the collector writes.

One collector replays a generated stream (corvane-streamgen: records in both
forms, cache and third-party-copy events in both forms), the same kind of
stream cut short at its start (closes whose opens and logins were never
seen: standalone records, users known only by id), and packets made here
for what the generator does not send: a user with every credential (token,
experiment and activity, application information, an IPv6 login), cache
events of a newer server, TCP events and a stream type nobody knows. Every
line it writes must be a document of one kind that its schema accepts, and
every member a schema lists must turn up at least once. A second collector
replays the packets a real XRootD server sent (tests/parser/fixtures/real);
test_xrootd.py holds the output of live servers to the same schemas.

The schemas must also refuse what the collector never writes: a member too
many, a required member missing, a value of the wrong type. And
docs/records.md must document exactly the members the schemas list.
"""

import copy
import glob
import os
import re
import unittest

from corvane_testlib import (Collector, capture, capture_line, file_packet, gstream_packet,
                             map_packet, rec_close, rec_open, rec_time, tmpdir, user_login)
from record_schemas import SCHEMA_DIR, SCHEMA_FILES, kind_of, load_schemas, parse_line, problems, read_lines

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))
REAL_PACKETS = os.path.join(REPO, "tests", "parser", "fixtures", "real")
RECORDS_MD = os.path.join(REPO, "docs", "records.md")

SERVER_START = 1700000000
IDENT = "https/alice.100:7@node1.example.org"


def made_packets():
    """What the generator does not send, as capture-file lines of one server."""
    kw = {"server_start": SERVER_START}
    packets = [
        map_packet("=", 1, "xrootd/root.1:1@srv\n&site=T2_TEST&port=1094&inst=anon&pgm=xrootd&ver=v5.5.3", **kw),
        # A login with a DN (two common names and a proxy part), three VO words, over IPv6.
        user_login(11, IDENT, "&p=gsi&n=/DC=org/CN=proxy/CN=alice::extra&o=cms CMS atlas&r=prod&g=/cms&I=6", **kw),
        # Its token, experiment and activity, and application information.
        map_packet("T", 12, IDENT + "\n&Uc=11&s=subject-1&n=alice&o=cms&r=production&g=/cms/analysis", **kw),
        map_packet("U", 13, IDENT + "\n&Uc=11&Ec=exp7&Ac=act9", **kw),
        map_packet("i", 14, IDENT + "\njob42_wf/campaign/taskname_3", **kw),
        # Two accesses with every count non-zero: one outside the WLCG paths
        # (own form, VO "cms atlas" is not "cms"), one under /store (WLCG form).
        file_packet([rec_time(SERVER_START + 100, SERVER_START + 160),
                     rec_open(21, 11, "/data/full/a.root", size=4096),
                     rec_close(21, read=1000, readv=300, write=10, ops=(3, 2, 1, 2, 5, 7, 100, 600, 100, 200, 10, 10)),
                     rec_open(22, 11, "/store/full/b.root", size=8192),
                     rec_close(22, read=2000, readv=600, write=20, ops=(4, 3, 2, 1, 6, 9, 50, 900, 150, 250, 10, 10))],
                    **kw),
    ]
    cache = {"event": "file_close", "size": 8192, "blk_size": 1048576, "n_blks": 1, "n_blks_done": 1,
             "access_cnt": 1, "attach_t": SERVER_START + 100, "detach_t": SERVER_START + 160,
             "remotes": ["origin.example.org:1094"], "b_hit": 100, "b_miss": 200, "b_bypass": 30,
             "b_todisk": 40, "b_prefetch": 50, "n_cks_errs": 0}
    packets += [
        # Cache events as newer servers send them (with b_todisk and b_prefetch),
        # one under /store (WLCG form, after leading blanks) and one not.
        gstream_packet("C", [dict(cache, lfn="  /store/full/b.root"), dict(cache, lfn="/data/full/a.root")], **kw),
        # TCP events pass as they come; so do events of a stream type nobody knows.
        gstream_packet("T", [{"link": "alice.100:7@node1.example.org", "rtt_us": 120, "cwnd": 10}], **kw),
        gstream_packet("X", [{"something": "else", "n": 1}], **kw),
    ]
    return [capture_line(p, remote="192.0.2.10:1094") for p in packets]


def replay(work, lines):
    """Runs a collector over capture-file lines to its end; the lines it wrote."""
    cap = os.path.join(work, "input.jsonl")
    with open(cap, "w") as f:
        f.write("\n".join(lines) + "\n")
    out = os.path.join(work, "records.jsonl")
    c = Collector(work, {"input": {"type": "file", "path": cap},
                         "output": {"type": "file", "path": out},
                         "metrics": {"enable": False}})
    try:
        status = c.wait(timeout=120)
    finally:
        c.stop()
    if status != 0:
        raise AssertionError(f"collector ended with {status}:\n{c.log()}")
    return read_lines(out)


# "Left out" texts of docs/records.md for members that are always there.
REQUIRED = {"never", "server's"}
# Kinds whose schema lets the server's own members through.
OPEN_KINDS = {"tcp"}
# A member value that belongs to the other form of the kind.
MISROUTED = {"cache": ("file_path", " /store/x.root"), "cache-wlcg": ("file_path", "/data/x.root")}


def documented_members():
    """docs/records.md's member tables: schema file -> member -> its columns.
    Each table names, in a comment above it, the schemas whose members it lists."""
    with open(RECORDS_MD) as f:
        text = f.read()
    out = {name: {} for name in SCHEMA_FILES.values()}
    for block in re.finditer(r"<!-- members: ([^>]*) -->\n((?:\|.*\n)+)", text):
        rows = {}
        for m in re.finditer(r"^\| `([^`]+)` \|([^|]*)\|[^|]*\|([^|]*)\|", block.group(2), re.M):
            rows[m.group(1)] = {"type": m.group(2).strip(), "left out": m.group(3).strip()}
        if not rows:
            raise AssertionError(f"no members in the table for {block.group(1)}")
        for schema_file in block.group(1).split():
            if schema_file not in out:
                raise AssertionError(f"records.md names an unknown schema {schema_file}")
            out[schema_file].update(rows)
    return out


def json_type(schema, name):
    """The JSON type a schema gives a (possibly nested) member, in the words
    of records.md's tables."""
    sub = schema
    for part in name.split("."):
        sub = sub["properties"][part]
    if "$ref" in sub:
        sub = dict(sub, **schema["$defs"][sub["$ref"].rsplit("/", 1)[1]])
    if "const" in sub:
        value = sub["const"]
        return {bool: "boolean", int: "integer", str: "string"}[type(value)]
    if "enum" in sub:
        kinds = {type(v) for v in sub["enum"]}
        return {int: "integer", str: "string"}[kinds.pop()] if len(kinds) == 1 else "mixed"
    if sub.get("type") == "array":
        return f"array of {sub['items']['type']}s"
    return sub.get("type")


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def flat_properties(schema):
    """A schema's member names, nested objects' members as parent.member."""
    names = set()
    for name, sub in schema.get("properties", {}).items():
        names.add(name)
        for inner in sub.get("properties", {}):
            names.add(f"{name}.{inner}")
    return names


def wrong_value(value):
    """A value of another JSON type than `value`'s."""
    if isinstance(value, bool):
        return 0
    if isinstance(value, (int, float)):
        return str(value)
    if isinstance(value, str):
        return 12345
    if isinstance(value, list):
        return {}
    if isinstance(value, dict):
        return []
    return "null"


def member_paths(doc, prefix=()):
    """Every member of a document, nested objects' members included."""
    for k, v in doc.items():
        yield prefix + (k,)
        if isinstance(v, dict):
            yield from member_paths(v, prefix + (k,))


def at(doc, path):
    for k in path[:-1]:
        doc = doc[k]
    return doc


class Schemas(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.schemas = load_schemas()
        work = tmpdir()
        generated = [l.decode() for l in read_lines(capture(os.path.join(work, "gen.jsonl"), 2000, 3,
                                                            "--gstream-every", "4"))]
        # The same kind of stream cut short: what it closes was opened before the cut.
        cut = [l.decode() for l in read_lines(capture(os.path.join(work, "cut.jsonl"), 400, 9))]
        cut = cut[len(cut) // 2:]
        cls.lines = replay(work, generated + cut + made_packets())
        cls.real_lines = replay(tmpdir(), [capture_line(read_bytes(p), remote="127.0.0.1:40001")
                                           for p in sorted(glob.glob(os.path.join(REAL_PACKETS, "*.bin")))])
        cls.docs = {}
        for line in cls.lines:
            doc = parse_line(line)
            cls.docs.setdefault(kind_of(doc), []).append(doc)

    def assert_all_valid(self, lines):
        bad = []
        for line in lines:
            kind, errors = problems(self.schemas, line)
            if errors:
                bad.append(f"{kind}: {errors}\n  {line[:2000]!r}")
        if bad:
            self.fail(f"{len(bad)} of {len(lines)} lines fail their schema:\n" + "\n".join(bad[:20]))

    def test_every_generated_line_matches_its_schema(self):
        self.assertGreater(len(self.lines), 2000)
        self.assert_all_valid(self.lines)
        self.assertEqual(set(self.docs), set(SCHEMA_FILES), "every kind appears in the stream")
        # The cut stream gave records of closes never seen opened.
        self.assertTrue(any(d["filename"] == "unknown" for d in self.docs["record"]))

    def test_every_listed_member_is_written(self):
        # A schema member the collector never writes is a schema fault too.
        for kind, docs in self.docs.items():
            with self.subTest(kind=kind):
                written = set()
                for d in docs:
                    written |= {".".join(p) for p in member_paths(d) if len(p) <= 2}
                schema, _ = self.schemas[kind]
                self.assertEqual(flat_properties(schema) - written, set())

    def test_real_server_packets(self):
        # An upload and a download of one file by a real server.
        self.assertGreaterEqual(len(self.real_lines), 2)
        self.assert_all_valid(self.real_lines)

    def test_schemas_refuse_what_is_never_written(self):
        # The cases come from a written document and from docs/records.md,
        # not from the schema under test: a schema that lets any of them
        # through is too lax.
        documented = documented_members()
        for kind, docs in sorted(self.docs.items()):
            schema, validator = self.schemas[kind]
            members = documented[SCHEMA_FILES[kind]]
            # The document with the most members of its kind, so every member is tried.
            sample = max(docs, key=lambda d: len(list(member_paths(d))))
            self.assertTrue(validator.is_valid(sample), kind)
            cases = []
            for path in member_paths(sample):
                name = ".".join(path)
                if name not in members:
                    continue  # a TCP event's own member, which its schema does not know
                wrong = copy.deepcopy(sample)
                at(wrong, path)[path[-1]] = wrong_value(at(sample, path)[path[-1]])
                cases.append((f"{name} of the wrong type", wrong))
                if members[name]["left out"] in REQUIRED:
                    missing = copy.deepcopy(sample)
                    del at(missing, path)[path[-1]]
                    cases.append((f"{name} missing", missing))
            objects = [()] + [p for p in member_paths(sample) if isinstance(at(sample, p)[p[-1]], dict)]
            for path in objects:
                if kind in OPEN_KINDS and not path:
                    continue
                extra = copy.deepcopy(sample)
                (at(extra, path)[path[-1]] if path else extra)["unexpected_member"] = 1
                cases.append((f"a member too many in {'.'.join(path) or 'the document'}", extra))
            # The form a cache event takes follows its path.
            if kind in MISROUTED:
                name, value = MISROUTED[kind]
                cases.append((f"{name} {value!r} in this form", dict(sample, **{name: value})))
            self.assertGreater(len(cases), 4, kind)
            for what, doc in cases:
                with self.subTest(kind=kind, case=what):
                    self.assertFalse(validator.is_valid(doc), f"{kind}: {what} was accepted")

    def test_what_the_schemas_cannot_say(self):
        # The invariants docs/records.md states beside the schemas: member
        # order, the WLCG identifier given twice, the server ID in sid.
        gstream_metadata = ["producer", "type", "timestamp", "type_prefix", "host", "_id"]
        for kind, docs in sorted(self.docs.items()):
            schema, _ = self.schemas[kind]
            field_order = list(schema["properties"])
            for d in docs:
                with self.subTest(kind=kind, doc=d):
                    if kind in ("record", "wlcg-record"):
                        self.assertEqual(list(d), [k for k in field_order if k in d])
                    else:
                        self.assertEqual(list(d), sorted(d))
                        self.assertRegex(d["sid"], r"^-?[0-9]+#")
                        self.assertEqual(d["sid"].split("#", 1)[1], d["from"])
                    if kind == "wlcg-record":
                        self.assertEqual(d["unique_id"], d["metadata"]["_id"])
                        self.assertEqual(list(d["metadata"]), sorted(d["metadata"]))
                    elif "metadata" in d:
                        self.assertEqual(list(d["metadata"]), gstream_metadata)
        ids = [d["unique_id"] for d in self.docs["wlcg-record"]]
        self.assertEqual(len(set(ids)), len(ids))

    def test_tcp_events_keep_the_servers_members(self):
        # The TCP schema is open on purpose: the collector passes the server's members through.
        _, validator = self.schemas["tcp"]
        (made,) = [d for d in self.docs["tcp"] if "rtt_us" in d]
        self.assertEqual((made["rtt_us"], made["cwnd"], made["from"]), (120, 10, "192.0.2.10:1094"))
        self.assertTrue(validator.is_valid(dict(made, anything_else=[1, 2])))

    def test_records_md_documents_the_schemas(self):
        documented = documented_members()
        for kind, schema_file in SCHEMA_FILES.items():
            schema = self.schemas[kind][0]
            members = documented[schema_file]
            with self.subTest(schema=schema_file):
                self.assertEqual(set(members), flat_properties(schema))
                required = set(schema.get("required", []))
                for name, sub in schema["properties"].items():
                    required |= {f"{name}.{inner}" for inner in sub.get("required", [])}
                self.assertEqual({m for m, d in members.items() if d["left out"] in REQUIRED}, required)
                for name, d in members.items():
                    self.assertEqual(d["type"], json_type(schema, name), name)
        self.assertEqual(sorted(os.listdir(SCHEMA_DIR)), sorted(SCHEMA_FILES.values()))

if __name__ == "__main__":
    unittest.main()
