"""Spreadsheets through the real binary: the ledger export and the import template open in an
independent reader (openpyxl) with the expected cells, and /api/xlsx/parse turns a workbook
written by openpyxl (shared strings, numbers, several sheets) into tables."""

import datetime
import http.client
import io
import json
import urllib.parse

import openpyxl
import pytest

from conftest import free_port

PASS = "s3cret-pass"
INST = "第一人民医院"
XLSX_TYPE = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"

MAPPING = {
    "box-b": {"bed": "12", "dev_type": "东丽", "dev_model": "TR-8000", "inst_name": ""},
    "box-a": {"bed": "3", "dev_type": "费森尤斯", "dev_model": "4008S", "inst_name": "  分院  "},
    "box-0": {"bed": "", "dev_type": "", "dev_model": "", "inst_name": "", "note": "<&>"},
}
# box-b's MAC comes from its enrolment record, box-a's from its sightings, box-0 has none.
ACTIVATIONS = {
    "devices": {"box-b": {"at": 1765843200, "mac": "fca05a00000b"}},
    "seen": {
        "box-a": {"devid": "box-a", "first_at": 1765843200, "last_at": 1765843200, "source": "ingest",
                  "ip": "10.0.0.1", "mac": "fca05a00000a"},
        "box-b": {"devid": "box-b", "first_at": 1765843200, "last_at": 1765843200, "source": "ingest",
                  "ip": "10.0.0.2", "mac": "fca05a0000ff"},
    },
}
EXPORT_ROWS = [
    ["机构名", "床位号", "设备品牌", "设备类型", "MAC地址"],
    [INST, "", "", "", ""],  # every table cell is written, empty ones too
    ["分院", "3", "费森尤斯", "4008S", "FC:A0:5A:00:00:0A"],
    [INST, "12", "东丽", "TR-8000", "FC:A0:5A:00:00:0B"],
]
TEMPLATE_HEADER = ["床位号", "MAC地址", "设备品牌", "透析机型号", "医保编码", "设备序列号", "科室/区域", "备注"]


def call(port, method, path, body=None, cookie=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    headers = {"Cookie": cookie} if cookie else {}
    conn.request(method, path, body=body, headers=headers)
    resp = conn.getresponse()
    data = resp.read()
    out = resp.status, data, dict((k.lower(), v) for k, v in resp.getheaders())
    conn.close()
    return out


def login(port):
    status, body, headers = call(port, "POST", "/api/login", json.dumps({"pass": PASS}).encode())
    assert status == 200, body
    return headers["set-cookie"].split(";")[0]


@pytest.fixture
def gateway(start_gateway, write_config, workdir):
    (workdir / "mapping.json").write_text(json.dumps(MAPPING, ensure_ascii=False), encoding="utf-8")
    (workdir / "activations.json").write_text(json.dumps(ACTIVATIONS), encoding="utf-8")
    port = free_port()
    cfg = {"listen": "127.0.0.1:%d" % port, "admin_pass": PASS,
           "mapping_file": str(workdir / "mapping.json"),
           "hospital": {"adapter": "passthrough", "inst_id": "H001", "inst_name": INST}}
    gp = start_gateway("-c", write_config(cfg), env={"no_proxy": "*", "NO_PROXY": "*"})
    gp.wait_for_line("启动:监听")
    return port


def cells(ws):
    return [list(row) for row in ws.iter_rows(values_only=True)]


def test_ledger_export_opens_in_openpyxl(gateway):
    before = datetime.datetime.now().strftime("%Y%m%d")  # the binary runs with TZ=UTC too
    status, body, headers = call(gateway, "GET", "/api/ledger.xlsx")
    after = datetime.datetime.now().strftime("%Y%m%d")
    assert status == 200, body[:200]
    assert headers["content-type"] == XLSX_TYPE
    dispositions = {
        'attachment; filename="ledger-%s.xlsx"; filename*=UTF-8\'\'%s'
        % (d, urllib.parse.quote("设备台账-%s.xlsx" % d)) for d in (before, after)}
    assert headers["content-disposition"] in dispositions

    wb = openpyxl.load_workbook(io.BytesIO(body))
    assert wb.sheetnames == ["设备台账"]
    ws = wb["设备台账"]
    assert cells(ws) == EXPORT_ROWS
    widths = [ws.column_dimensions[c].width for c in "ABCDE"]
    assert widths == [28, 10, 14, 14, 20]


def test_import_template_opens_in_openpyxl(gateway):
    status, body, headers = call(gateway, "GET", "/api/import-template.xlsx")
    assert status == 200
    assert headers["content-type"] == XLSX_TYPE
    assert headers["content-disposition"] == (
        "attachment; filename=\"import-template.xlsx\"; filename*=UTF-8''"
        + urllib.parse.quote("装机台账导入模板.xlsx"))
    ws = openpyxl.load_workbook(io.BytesIO(body))["装机台账"]
    rows = cells(ws)
    assert len(rows) == 6
    assert rows[0][0] == "装机台账导入模板 · 岚台采集管理"
    assert rows[1][0].startswith("填写说明:①一台盒子填一行;") and rows[1][0].endswith("⑥最后那行示例,填写前请整行删除。")
    assert rows[2][0].startswith("提示:只有已上电")
    assert all(v is None for v in rows[3])
    assert rows[4] == TEMPLATE_HEADER
    example = rows[5]
    assert example[:4] == ["1床", "FC:A0:5A:00:00:01", "费森尤斯", "4008S"]
    assert example[4] and " " not in example[4] and len(example[4]) <= 100
    assert example[5:] == ["", "血透一区", "← 这是示例行,填写前请整行删除"]
    assert [ws.column_dimensions[c].width for c in "ABCDEFGH"] == [10, 22, 14, 16, 16, 20, 14, 34]


def openpyxl_workbook():
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "导入"
    ws.append(["床位号", "MAC地址", "透析机型号", "医保编码"])
    ws.append(["1", "FC:A0:5A:19:96:98", "4008S_V10", "YB-001"])
    ws.append([])
    ws.append([2, None, 3.5, True])
    ws["AA7"] = "远处"
    other = wb.create_sheet("备注 & <说明>")
    other["B2"] = "第二张"
    buf = io.BytesIO()
    wb.save(buf)
    return buf.getvalue()


def test_parse_reads_an_openpyxl_workbook(gateway):
    cookie = login(gateway)
    status, body, headers = call(gateway, "POST", "/api/xlsx/parse", openpyxl_workbook(), cookie)
    assert status == 200
    answer = json.loads(body)
    far = [""] * 26 + ["远处"]
    assert answer == {"ok": True, "sheets": [
        {"name": "导入", "rows": [["床位号", "MAC地址", "透析机型号", "医保编码"],
                                 ["1", "FC:A0:5A:19:96:98", "4008S_V10", "YB-001"],
                                 [],
                                 ["2", "", "3.5", "1"],
                                 [], [], far]},
        {"name": "备注 & <说明>", "rows": [[], ["", "第二张"]]},
    ]}


def test_parse_refusals_and_guard(gateway):
    # The method is checked before the guard.
    status, body, _ = call(gateway, "GET", "/api/xlsx/parse")
    assert (status, json.loads(body)) == (405, {"msg": "只支持 POST", "ok": False})
    status, body, _ = call(gateway, "POST", "/api/xlsx/parse", openpyxl_workbook())
    assert (status, json.loads(body)) == (403, {"msg": "未登录或会话已过期,请先登录", "ok": False})

    cookie = login(gateway)
    cases = [
        (b"", "没有收到文件内容"),
        (b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1" + b"\0" * 1024,
         "这不是 .xlsx 文件(老的 .xls 二进制格式请先用 Excel/WPS 另存为 .xlsx)"),
        (b"x" * (8 * 1024 * 1024 + 1), "文件读取失败或超过 8MB 上限"),
    ]
    for data, msg in cases:
        status, body, _ = call(gateway, "POST", "/api/xlsx/parse", data, cookie)
        assert (status, json.loads(body)) == (200, {"msg": msg, "ok": False}), msg


@pytest.mark.parametrize("path", ["/api/ledger.xlsx", "/api/import-template.xlsx"])
def test_downloads_are_get_only(gateway, path):
    status, body, _ = call(gateway, "POST", path, b"{}", login(gateway))
    assert (status, json.loads(body)) == (405, {"msg": "只支持 GET", "ok": False})
