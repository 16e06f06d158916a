"""The JSON Schemas of docs/schema and the kinds of document they describe,
for the tests that hold the collector's output to them.

A line of the file output does not say what it is; a consumer of the file
tells the kinds apart by their members, as kind_of does (docs/records.md,
"Telling the kinds apart")."""

import json
import os

import jsonschema

HERE = os.path.dirname(os.path.abspath(__file__))
SCHEMA_DIR = os.path.normpath(os.path.join(HERE, "..", "..", "docs", "schema"))

# Kind -> schema file.
SCHEMA_FILES = {
    "record": "record.schema.json",
    "wlcg-record": "wlcg-record.schema.json",
    "cache": "gstream-cache.schema.json",
    "cache-wlcg": "gstream-cache-wlcg.schema.json",
    "tpc": "gstream-tpc.schema.json",
    "tpc-wlcg": "gstream-tpc-wlcg.schema.json",
    "tcp": "gstream-tcp.schema.json",
}


def load_schemas():
    """Kind -> (schema, validator); a schema that is not valid draft 2020-12 fails here."""
    out = {}
    for kind, name in SCHEMA_FILES.items():
        with open(os.path.join(SCHEMA_DIR, name)) as f:
            schema = json.load(f)
        if schema.get("$schema") != "https://json-schema.org/draft/2020-12/schema":
            raise AssertionError(f"{name}: not a draft 2020-12 schema")
        jsonschema.Draft202012Validator.check_schema(schema)
        out[kind] = (schema, jsonschema.Draft202012Validator(schema))
    return out


def kind_of(doc):
    """The kind of one written document, or None when it is none of them."""
    if not isinstance(doc, dict):
        return None
    if "HasFileCloseMsg" in doc:
        return "record"
    if "unique_id" in doc and "file_lfn" in doc:
        return "wlcg-record"
    if "sid" not in doc:
        return None
    suffix = "-wlcg" if "metadata" in doc else ""
    if "bytes_read_by_remote" in doc:
        return "cache" + suffix
    if "tpc_protocol" in doc:
        return "tpc" + suffix
    return "tcp"


def _no_duplicates(pairs):
    seen = {}
    for k, v in pairs:
        if k in seen:
            raise ValueError(f"member {k!r} written twice")
        seen[k] = v
    return seen


def _no_constant(name):
    raise ValueError(f"{name} is not JSON")


def parse_line(line):
    """One line of the file output as the strictest reader takes it: UTF-8,
    one JSON value, no member twice, no NaN or Infinity."""
    return json.loads(line.decode("utf-8"), object_pairs_hook=_no_duplicates,
                      parse_constant=_no_constant)


def read_lines(path):
    """The whole lines of a file output (the part after the last line feed is
    still being written)."""
    with open(path, "rb") as f:
        return f.read().split(b"\n")[:-1]


def problems(schemas, line):
    """What is wrong with one written line: [] when it is a document of a
    known kind that its schema accepts. Returns (kind, [messages])."""
    try:
        doc = parse_line(line)
    except ValueError as e:
        return None, [f"not a JSON document: {e}"]
    kind = kind_of(doc)
    if kind is None:
        return None, ["of no known kind"]
    _, validator = schemas[kind]
    errors = sorted(validator.iter_errors(doc), key=lambda e: list(e.absolute_path))
    return kind, [f"{'/'.join(map(str, e.absolute_path)) or '(document)'}: {e.message}" for e in errors]
