#!/usr/bin/env python3
"""Prints the packets of a capture file one per line, with the header and the
records decoded (map texts, file records, g-stream prefix and events).
Usage: dump-capture.py FILE.jsonl
"""
import base64, json, struct, sys
for line in open(sys.argv[1]):
    j = json.loads(line); d = base64.b64decode(j["data"])
    code, pseq, plen, stod = struct.unpack(">BBHI", d[:8])
    c = chr(code)
    s = f"{j['remote']} {c} seq={pseq} len={plen}/{len(d)} stod={stod}"
    if c in "=dium":
        did = struct.unpack(">I", d[8:12])[0]; s += f" id={did} info={d[12:]!r}"
    elif c == "f":
        p = 8; recs = []
        while p + 8 <= len(d):
            t, fl, sz, fid = struct.unpack(">BBHI", d[p:p+8])
            extra = ""
            if t == 1: extra = f" size={struct.unpack('>Q', d[p+8:p+16])[0]} rest={d[p+16:p+sz]!r}"
            if t == 0: extra = " xfr=" + str(struct.unpack(">QQQ", d[p+8:p+32]))
            if t == 2: extra = " " + str(struct.unpack(">HHIIQ", d[p+4:p+24]))
            recs.append(f"[t={t} fl={fl:#x} sz={sz} id={fid}{extra}]")
            if sz < 8: break
            p += sz
        s += " " + " ".join(recs)
    elif c == "g":
        b, e, ident = struct.unpack(">IIQ", d[8:24]); s += f" ident={ident:#x} type={chr(ident>>56)} body={d[24:]!r}"
    else:
        s += f" raw={d[8:80]!r}"
    print(s)
