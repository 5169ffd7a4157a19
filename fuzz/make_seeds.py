#!/usr/bin/python3
"""Writes the seed inputs of the fuzz targets into OUTDIR/<target>/ (standard library only).

Workbooks are written both deflated and stored: in stored entries the fuzzer mutates the XML
itself, in deflated ones the archive and the inflater."""

import json
import os
import sys
import zipfile

MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PKG = "http://schemas.openxmlformats.org/package/2006/relationships"


def workbook(names):
    sheets = "".join('<sheet name="%s" sheetId="%d" r:id="rId%d"/>' % (n, i, i)
                     for i, n in enumerate(names, 1))
    return '<workbook xmlns="%s" xmlns:r="%s"><sheets>%s</sheets></workbook>' % (MAIN, REL, sheets)


def rels(targets):
    return '<Relationships xmlns="%s">%s</Relationships>' % (PKG, "".join(
        '<Relationship Id="rId%d" Type="%s/worksheet" Target="%s"/>' % (i, REL, t)
        for i, t in enumerate(targets, 1)))


def sheet(data):
    return '<worksheet xmlns="%s"><sheetData>%s</sheetData></worksheet>' % (MAIN, data)


SHARED = ('<sst xmlns="%s"><si><t>床位号</t></si><si><r><t>MAC</t></r><r><t xml:space="preserve">地址 </t></r>'
          '<rPh sb="0" eb="1"><t>ふ</t></rPh></si><si><t>1床</t></si></sst>' % MAIN)

BOOKS = {
    "shared": {
        "xl/workbook.xml": workbook(["台账"]),
        "xl/_rels/workbook.xml.rels": rels(["worksheets/sheet1.xml"]),
        "xl/sharedStrings.xml": SHARED,
        "xl/worksheets/sheet1.xml": sheet(
            '<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c></row>'
            '<row r="2"><c r="A2" t="s"><v>2</v></c><c r="B2"><v>3.5</v></c><c r="C2" t="b"><v>1</v></c></row>'),
    },
    "inline": {
        "[Content_Types].xml": "<Types/>",
        "xl/workbook.xml": workbook(["S1", "S2"]),
        "xl/_rels/workbook.xml.rels": rels(["/xl/worksheets/a.xml", "worksheets/b.xml"]),
        "xl/worksheets/a.xml": sheet(
            '<row><c t="inlineStr"><is><t>a</t></is></c><c><v>b</v></c><c r="AA7"><v>x</v></c></row>'
            '<row r="5001"><c r="BM5001"><f>SUM(A1)</f><v>1</v></c></row>'),
        "/xl/worksheets/b.xml": sheet('<row r="3"><c r="C3" t="inlineStr"><is><r><t>rich</t></r></is></c></row>'),
    },
}


def write_xlsx(outdir):
    os.makedirs(outdir, exist_ok=True)
    for name, parts in BOOKS.items():
        for method, tag in ((zipfile.ZIP_DEFLATED, "deflated"), (zipfile.ZIP_STORED, "stored")):
            with zipfile.ZipFile(os.path.join(outdir, "%s-%s.xlsx" % (name, tag)), "w", method) as z:
                for part, text in parts.items():
                    z.writestr(part, text)


ENVELOPES = [
    {"ver": "1", "dev": "box-01", "batch": [{"id": "a1", "ts": "2026-12-16T08:00:00+08:00", "type": "data",
                                             "port": "ttyS1", "data": {"state": "run", "bp": 120}}]},
    {"ver": None, "dev": "box-02", "batch": [None, {"id": "\u00e9\U0001F600", "bts": 1, "data": {"state": None}}]},
    {"dev": "x", "batch": [1, [], "s"]},
]

JSON_TEXTS = [
    '[1, -2.5e3, "a\\u00e9\\n", true, false, null, {"dev": "b", "x": [1, {"y": 2}]}]',
    '{"dev": {"id": "x"}, "dev2": [], "n": 1e-7}',
    '  [ ]  ',
    '{"d\\u0065v": "escaped key"}',
]


# Control envelopes: a mode byte, then the input (see control_fuzz.cpp). Mode 0 starts from
# the signed envelopes of the unit-test vectors; modes 1 and 2 from payloads and remote-assist
# orders for the target's own gateway and challenge.
FUZZ_GW = "GW-FUZZ"
FUZZ_CN = "AAECAwQFBgcICQoLDA0ODw"
CONTROL_PAYLOADS = [
    {"v": 1, "id": FUZZ_GW, "cn": FUZZ_CN, "iat": 1797000000,
     "dm": {"rev": 7, "items": [{"devid": "d1", "sn": "S"}, None]},
     "rj": {"id": "j", "devid": "d1", "from": "2026-12-01T00:00", "to": "x", "kind": "snpub", "devids": ["a"]},
     "lr": {"rev": 3, "src_gw": "GW-OLD", "at": 1, "items": [{"key": "fc:a0", "sn_draft": True, "treat_modes": ["HD"]}]}},
    {"v": 1, "id": FUZZ_GW, "cn": FUZZ_CN, "rp": {"n": "AAECAwQFBgcICQoL", "c": "AAAAAAAAAAAAAAAAAAAAAA=="},
     "ra": {"n": "AAECAwQFBgcICQoLDA0ODw==", "c": "AA=="}},
    {"v": 2, "id": "other", "cn": ""},
]
CONTROL_ORDERS = ['{"code": "c-1", "devid": "d-1"}', '{"code": null}', '"x"']


def control_seeds():
    out = []
    vectors = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "unit", "cloud",
                           "control_vectors.json")
    if os.path.exists(vectors):
        with open(vectors, encoding="utf-8") as f:
            out += [b"\0" + c["env"].encode() for c in json.load(f)["cases"]]
    out += [b"\1" + json.dumps(p, separators=(",", ":")).encode() for p in CONTROL_PAYLOADS]
    out += [b"\2" + o.encode() for o in CONTROL_ORDERS]
    return out


# Heartbeat answers as the cloud sends them, and near misses of each member's type.
BEAT_ANSWERS = [
    '{"ok":true,"now_ms":1765000000123}', '{"now":1765000000,"clock_set":1}',
    '{"now_ms":1.765e12,"clock_set":1.0,"sec":"eyJ2IjoxfQ.c2ln"}', '{"now_ms":-5,"sec":"  "}',
    '{"now":"1765000000","clock_set":true,"sec":5}', '{"now_ms":18446744073709551615}', '[1]',
]


def write_texts(outdir, texts):
    os.makedirs(outdir, exist_ok=True)
    for i, t in enumerate(texts):
        with open(os.path.join(outdir, "seed-%d.json" % i), "wb") as f:
            f.write(t.encode("utf-8") if isinstance(t, str) else t)


def main():
    out = sys.argv[1]
    write_xlsx(os.path.join(out, "fuzz_xlsx"))
    write_texts(os.path.join(out, "fuzz_envelope"), [json.dumps(e, ensure_ascii=False) for e in ENVELOPES] + [json.dumps(ENVELOPES[1])])
    write_texts(os.path.join(out, "fuzz_json_scan"), JSON_TEXTS)
    write_texts(os.path.join(out, "fuzz_control"), control_seeds())
    write_texts(os.path.join(out, "fuzz_beat_answer"), BEAT_ANSWERS)


if __name__ == "__main__":
    main()
